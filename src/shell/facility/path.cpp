/*
 * Answers the path operations a page asks for, with the path_ functions working on text alone and
 * refusing a NUL before anything else. Normalizing, joining and resolving all end in
 * normalized_components, while the extension and base name start from last_component. The handlers
 * registered at the end read arguments from the request, call one function and turn its Result
 * into an Answer. Only the "path|resolve" handler reads the process's working directory, and it
 * passes that in, so path_resolve depends on nothing but its arguments.
 */
#include "shell/facility/path.hpp"

#include "pm/json.hpp"
#include "shell/facility/facilities.hpp"
#include "shell/folders.hpp"

#include "shell/path_scope.hpp"

namespace pm::shell::facility {

namespace fs = std::filesystem;

namespace {

// The components of a POSIX path text with "." and ".." applied; ".." stays at the start of a
// relative one.
std::string normalized_components(std::string_view path, bool allow_above_root) {
    // The parts are views into `path`; text is copied only when `out` is built.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The loop leaves through the break on the last part. After a trailing slash `start` equals
    // size(), where substr still gives a valid empty part.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        auto end = slash == std::string_view::npos ? path.size() : slash;
        auto part = path.substr(start, end - start);
        // Empty parts come from leading, doubled and trailing slashes, so "//a/./b/" leaves just
        // "a" and "b". The caller has to put back a root or trailing slash.
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // A ".." removes a real component but not an earlier kept "..", so "../../a" keeps
            // both. With nothing to remove, it is kept in a relative path and dropped at the root:
            // "a/../../b" becomes "../b", while "/a/../../b" becomes "b" here and "/b" in the
            // caller.
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (allow_above_root) parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    std::string out;
    for (auto part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// The last component, trailing slashes ignored; empty for "/" and "".
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // The loop above stops at one character, so "///" also ends up here as "/".
    if (path == "/") return {};
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

// Root and trailing slash are noted first because normalized_components drops both: "/a//b/../c/"
// gives the body "a/c" and then "/a/c/".
std::string normalize_path_text(std::string_view path) {
    // Besides giving "." for empty text, this keeps front() and back() below from being called on
    // an empty view.
    if (path.empty()) return ".";
    bool absolute = path.front() == '/';
    bool trailing = path.back() == '/';
    auto body = normalized_components(path, !absolute);
    // Nothing is left when all components cancel out: "/.." gives "/", "a/.." gives "." and
    // "a/../" gives "./".
    if (body.empty()) return absolute ? "/" : trailing ? "./" : ".";
    if (trailing) body += '/';
    return absolute ? "/" + body : body;
}

Result<std::string> path_normalize(std::string_view path) {
    PM_TRY_VOID(refuse_nul(path));
    return normalize_path_text(path);
}

Result<std::string> path_join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        PM_TRY_VOID(refuse_nul(part));
        // Skipping empty parts keeps a separator from being added for them. A later part with a
        // leading slash does not restart the path, unlike in path_resolve: "a" and "/b" give
        // "a//b", then "a/b". No parts at all give ".".
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return normalize_path_text(joined);
}

Result<std::string> path_resolve(const std::vector<std::string>& parts, const fs::path& cwd) {
    // All parts are checked up front, since the loop below stops at the first absolute one from
    // the right and would leave those before it unchecked.
    for (const auto& part : parts) PM_TRY_VOID(refuse_nul(part));
    std::string resolved;
    bool absolute = false;
    for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
        if (it->empty()) continue;
        // Each part goes in front of what is gathered so far. For "/a", "b", "../c" the text grows
        // from "../c" to "b/../c" to "/a/b/../c", which is absolute and normalizes to "/a/c".
        resolved = resolved.empty() ? *it : *it + "/" + resolved;
        absolute = it->front() == '/';
    }
    // With no parts, or only empty ones, the result is the working directory itself.
    if (!absolute) resolved = cwd.string() + (resolved.empty() ? "" : "/" + resolved);
    // The text counts as absolute from here on, so a ".." above the root is dropped. No trailing
    // slash is put back, unlike in path_normalize: "/a/" resolves to "/a".
    auto body = normalized_components(resolved, false);
    return "/" + body;
}

Result<std::string> path_dirname(std::string_view path) {
    PM_TRY_VOID(refuse_nul(path));
    if (path.empty()) return std::string(".");
    bool root = path.front() == '/';
    // The end of the last separator run before the last component.
    std::size_t end = std::string_view::npos;
    bool in_component = false;
    // Scans from the right, passing trailing slashes until a component has been seen; the next
    // slash ends the directory part. In "/a/b//" that is the slash at index 2, giving "/a". Index
    // 0 is not visited, so a root slash is no separator and "/a" falls through to "/".
    for (std::size_t i = path.size(); i-- > 1;) {
        if (path[i] == '/') {
            if (in_component) {
                end = i;
                break;
            }
        } else {
            in_component = true;
        }
    }
    if (end == std::string_view::npos) return std::string(root ? "/" : ".");
    while (end > 1 && path[end - 1] == '/') --end;
    // The loop above has dropped repeated separators, so "a//b" gives "a"; it keeps at least one
    // character.
    return std::string(path.substr(0, end));
}

Result<std::string> path_extname(std::string_view path) {
    PM_TRY_VOID(refuse_nul(path));
    // Looking only at the last component keeps a dot in a directory name out of it: "a.b/c" has no
    // extension.
    auto base = last_component(path);
    auto dot = base.rfind('.');
    // A leading dot names a hidden file, not an extension; "." and ".." have none.
    if (dot == std::string_view::npos || dot == 0 || base == "..") return std::string();
    // The dot is part of the result, and only the last one counts: "a.tar.gz" gives ".gz" and "a."
    // gives ".".
    return std::string(base.substr(dot));
}

Result<std::string> path_basename(std::string_view path, std::optional<std::string_view> suffix) {
    PM_TRY_VOID(refuse_nul(path));
    if (suffix) PM_TRY_VOID(refuse_nul(*suffix));
    auto base = last_component(path);
    // The suffix is compared as plain text and needs no dot: "report.txt" without "txt" is
    // "report.". A name equal to the suffix stays whole, so the result does not become empty that
    // way.
    if (suffix && !suffix->empty() && base.size() > suffix->size() && base.ends_with(*suffix))
        base.remove_suffix(suffix->size());
    return std::string(base);
}

Result<bool> path_is_absolute(std::string_view path) {
    PM_TRY_VOID(refuse_nul(path));
    return !path.empty() && path.front() == '/';
}

namespace {

// "paths": a list of texts.
Result<std::vector<std::string>> text_list_argument(const Request& r, const char* key) {
    auto* v = r.find(key);
    if (!v || v->is_null()) return error(std::string("missing required key ") + key);
    if (!v->is_array()) return error(invalid_argument(key, "a list of texts"));
    std::vector<std::string> out;
    // One item that is not a text refuses the whole list. An empty list passes, and path_join and
    // path_resolve both have an answer for it.
    for (const auto& item : *v) {
        if (!item.is_string()) return error(invalid_argument(key, "a list of texts"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

Answer text_answer(const Result<std::string>& text) { return text ? value(*text) : failure(text.error()); }

// An operation on the "path" argument alone.
Operation on_path(Result<std::string> (*op)(std::string_view)) {
    return [op](const Request& req) -> std::optional<Answer> {
        auto path = req.required_text("path");
        if (!path) return failure(path.error());
        return text_answer(op(*path));
    };
}

} // namespace

void register_path_facility(Registrar& r) {
    r.add("path|resolve_directory", [](const Request& req) -> std::optional<Answer> {
        auto directory = req.required_text("directory");
        if (!directory) return failure(directory.error());
        auto relative = req.text("path");
        auto folders = req.layer.folders();
        return text_answer(resolve_directory(folders, *directory,
                                             relative ? std::optional<std::string_view>(*relative) : std::nullopt));
    });
    r.add("path|resolve", [](const Request& req) -> std::optional<Answer> {
        auto parts = text_list_argument(req, "paths");
        if (!parts) return failure(parts.error());
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        // Where the working directory cannot be read, relative parts are resolved against the
        // root, so the request still gets an answer.
        return text_answer(path_resolve(*parts, ec ? fs::path("/") : cwd));
    });
    r.add("path|join", [](const Request& req) -> std::optional<Answer> {
        auto parts = text_list_argument(req, "paths");
        if (!parts) return failure(parts.error());
        return text_answer(path_join(*parts));
    });
    r.add("path|normalize", on_path(&path_normalize));
    r.add("path|dirname", on_path(&path_dirname));
    r.add("path|extname", on_path(&path_extname));
    r.add("path|basename", [](const Request& req) -> std::optional<Answer> {
        auto path = req.required_text("path");
        if (!path) return failure(path.error());
        auto ext = req.text("ext");
        return text_answer(path_basename(*path, ext ? std::optional<std::string_view>(*ext) : std::nullopt));
    });
    r.add("path|is_absolute", [](const Request& req) -> std::optional<Answer> {
        auto path = req.required_text("path");
        if (!path) return failure(path.error());
        auto absolute = path_is_absolute(*path);
        return absolute ? value(*absolute) : failure(absolute.error());
    });
}

} // namespace pm::shell::facility
