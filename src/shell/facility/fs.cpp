// The file-system facility: whole-file reads inside the scope.
#include "shell/facility/fs_scope.hpp"

#include "pm/json.hpp"

#include <fstream>
#include <sstream>

namespace pm::shell::facility {

namespace fs = std::filesystem;

Result<fs::path> scoped_path(const Request& r, const char* key) {
    auto raw = r.text(key);
    if (!raw) return error(std::string("missing required key ") + key);
    fs::path path(*raw);
    std::error_code ec;
    auto canonical = fs::weakly_canonical(path, ec);
    if (!ec) path = canonical;
    if (!r.shell.file_system().is_allowed(path)) return error("forbidden path: " + *raw);
    return path;
}

namespace {

Result<std::string> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return error("failed to open file at path: " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

void register_fs_facility(Registrar& r) {
    r.add("fs|exists", PluginKind::FileSystem, [](const Request& req) -> std::optional<Answer> {
        auto path = scoped_path(req);
        if (!path) return failure(path.error());
        std::error_code ec;
        return value(fs::exists(*path, ec));
    });
    r.add("fs|read_text_file", PluginKind::FileSystem, [](const Request& req) -> std::optional<Answer> {
        auto path = scoped_path(req);
        if (!path) return failure(path.error());
        auto text = read_whole(*path);
        return text ? value(*text) : failure(text.error());
    });
    r.add("fs|read_file", PluginKind::FileSystem, [](const Request& req) -> std::optional<Answer> {
        auto path = scoped_path(req);
        if (!path) return failure(path.error());
        auto bytes = read_whole(*path);
        return bytes ? ipc::Reply::raw(std::move(*bytes)) : failure(bytes.error());
    });
}

} // namespace pm::shell::facility
