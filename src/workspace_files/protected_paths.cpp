#include "workspace_files/protected_paths.hpp"

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

namespace pm::workspace_files {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSystemText = "Access denied: protected system directory";
constexpr std::string_view kCredentialText = "Access denied: protected credential path";

constexpr std::array<std::string_view, 12> kAbsoluteEntries = {
    "/etc", "/var", "/usr", "/bin", "/sbin", "/boot", "/root", "/sys", "/proc", "/dev", "/private/etc", "/private/var",
};

struct HomeEntry {
    std::string_view relative;
    std::string_view text;
};
constexpr std::array<HomeEntry, 13> kHomeEntries = {{
    {".ssh", kCredentialText},
    {".gnupg", kCredentialText},
    {".aws", kCredentialText},
    {".kube", kCredentialText},
    {".docker", kCredentialText},
    {".config/op", kCredentialText},
    {".pelloMarix/codex/auth.json", kCredentialText},
    {".pelloMarix/credentials", kCredentialText},
    {"Library/Keychains", kSystemText},
    {"Library/Cookies", kSystemText},
    {"Library/Mail", kSystemText},
    {"Library/Messages", kSystemText},
    {"Library/Safari", kSystemText},
}};

// Components without the empty ones a trailing separator leaves.
std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        if (!c.empty()) out.push_back(c.string());
    }
    return out;
}

fs::path normalize_by_name(const fs::path& p) {
    fs::path out;
    for (const auto& c : p) {
        const std::string s = c.string();
        if (s.empty() || s == ".") continue;
        if (s == "/") {
            out = "/";
        } else if (s == "..") {
            if (out.has_relative_path()) out = out.parent_path();
        } else {
            out /= c;
        }
    }
    return out;
}

// The canonical form of the deepest existing ancestor with the rest appended; empty when none.
fs::path real_location(const fs::path& normalised) {
    std::vector<fs::path> rest;
    fs::path current = normalised;
    while (true) {
        std::error_code ec;
        fs::path canonical = fs::canonical(current, ec);
        if (!ec) {
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) canonical /= *it;
            return canonical;
        }
        if (!current.has_relative_path()) return {};
        rest.push_back(current.filename());
        current = current.parent_path();
    }
}

} // namespace

Result<void> refuse_nul(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return pm::error("Path contains a NUL byte");
    return pm::ok();
}

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    return fs::path(home);
}

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
    auto a = components(path);
    auto b = components(prefix);
    if (b.size() > a.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

Result<void> reject_blacklisted_path_with_home(const fs::path& path, const fs::path& home) {
    for (auto entry : kAbsoluteEntries) {
        if (path_starts_with(path, fs::path(entry))) return pm::error(std::string(kSystemText));
    }
    if (home.empty()) return pm::ok();
    for (const auto& entry : kHomeEntries) {
        if (path_starts_with(path, home / fs::path(entry.relative))) return pm::error(std::string(entry.text));
    }
    return pm::ok();
}

Result<fs::path> validate_file_path_with_home(std::string_view text, const fs::path& home) {
    // The system would cut the text at its NUL while these checks read all of it.
    PM_TRY_VOID(refuse_nul(text));
    fs::path input{std::string(text)};
    if (text.empty() || !input.is_absolute()) return pm::error("Path must be absolute");
    fs::path normalised = normalize_by_name(input);
    PM_TRY_VOID(reject_blacklisted_path_with_home(normalised, home));
    fs::path real = real_location(normalised);
    if (!real.empty()) PM_TRY_VOID(reject_blacklisted_path_with_home(real, home));
    return normalised;
}

Result<fs::path> validate_file_path(std::string_view text) { return validate_file_path_with_home(text, home_dir()); }

} // namespace pm::workspace_files
