/*
 * Rewrites the text alone, without asking the file system, so "C:\Work\App\" and "c:/work/app"
 * both give "c:/work/app".
 */
#include "core/workspace_path.hpp"

namespace pm::core::workspace_path {

std::string normalize_workspace_path_identity(std::string_view path) {
    std::string out(path);
    bool drive = out.size() >= 2 && out[1] == ':';
    if (drive || out.starts_with("\\\\") || out.starts_with("//")) {
        for (char& c : out)
            if (c == '\\') c = '/';
    }
    // Number of leading characters the slash trimming may not touch; "C:\" has become "C:/" by now
    // and keeps all three.
    std::size_t keep = 0;
    if (out.size() >= 3 && out[1] == ':' && out[2] == '/') keep = 3;
    else if (out.starts_with("//")) keep = 2;
    else if (out.starts_with("/")) keep = 1;
    while (out.size() > keep && out.back() == '/') out.pop_back();
    if (out.size() > 1 && (out[1] == ':' || out.starts_with("//"))) {
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

} // namespace pm::core::workspace_path
