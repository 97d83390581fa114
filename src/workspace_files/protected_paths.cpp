#include "workspace_files/protected_paths.hpp"

#include "core/app_dirs.hpp"

#include <array>
#include <optional>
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

// Under the home, in the order they are checked: the credential stores of other programs, the
// data folder's own secrets (one list with the other doors), then the system's private folders.
constexpr std::array<std::string_view, 6> kHomeCredentialStores = {
    ".ssh", ".gnupg", ".aws", ".kube", ".docker", ".config/op",
};
constexpr std::array<std::string_view, 5> kHomeSystemFolders = {
    "Library/Keychains", "Library/Cookies", "Library/Mail", "Library/Messages", "Library/Safari",
};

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

constexpr int kMaxLinkHops = 40;  // the system's own limit

// Where the link at `at` points, read from the link's folder; nothing when `at` is no link.
std::optional<fs::path> link_step(const fs::path& at) {
    std::error_code ec;
    if (fs::symlink_status(at, ec).type() != fs::file_type::symlink) return std::nullopt;
    fs::path target = fs::read_symlink(at, ec);
    if (ec) return std::nullopt;
    return target.is_absolute() ? target : at.parent_path() / target;
}

} // namespace

Result<void> refuse_nul(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return pm::error("Path contains a NUL byte");
    return pm::ok();
}


namespace {

// Moves `it` past the components of `prefix` (empty ones skipped on both sides); false when
// `path` ends first or differs. Walks the paths' own components: nothing is allocated.
bool match_components(fs::path::iterator& it, const fs::path::iterator& end, const fs::path& prefix) {
    for (auto p = prefix.begin(), p_end = prefix.end();; ++it, ++p) {
        while (p != p_end && p->empty()) ++p;
        if (p == p_end) return true;
        while (it != end && it->empty()) ++it;
        if (it == end || it->native() != p->native()) return false;
    }
}

// The protected entries as paths, made once: the checks run for every path from outside.
const std::array<fs::path, kAbsoluteEntries.size()>& absolute_entry_paths() {
    static const auto paths = [] {
        std::array<fs::path, kAbsoluteEntries.size()> out;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = fs::path(kAbsoluteEntries[i]);
        return out;
    }();
    return paths;
}

struct HomeEntry {
    fs::path relative;
    std::string_view text;
};

const std::vector<HomeEntry>& home_entries() {
    static const auto entries = [] {
        std::vector<HomeEntry> out;
        for (auto store : kHomeCredentialStores) out.push_back({fs::path(store), kCredentialText});
        for (const auto& secret : core::kSecretEntries)
            out.push_back({fs::path(core::kDataFolderName) / secret.relative, kCredentialText});
        for (auto folder : kHomeSystemFolders) out.push_back({fs::path(folder), kSystemText});
        return out;
    }();
    return entries;
}

} // namespace

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
    auto it = path.begin();
    return match_components(it, path.end(), prefix);
}

Result<void> reject_blacklisted_path_with_home(const fs::path& path, const fs::path& home) {
    for (const auto& entry : absolute_entry_paths()) {
        if (path_starts_with(path, entry)) return pm::error(std::string(kSystemText));
    }
    if (home.empty()) return pm::ok();
    // `home / entry`, compared without being built: the home's components, then the entry's.
    auto after_home = path.begin();
    if (!match_components(after_home, path.end(), home)) return pm::ok();
    for (const auto& entry : home_entries()) {
        auto it = after_home;
        if (match_components(it, path.end(), entry.relative)) return pm::error(std::string(entry.text));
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

fs::path link_destination(const fs::path& path) {
    fs::path at = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        auto next = link_step(at);
        if (!next) break;
        at = std::move(*next);
    }
    return at;
}

fs::path real_location(const fs::path& path) {
    std::vector<fs::path> rest;
    fs::path current = path;
    int hops = 0;
    while (true) {
        std::error_code ec;
        fs::path canonical = fs::canonical(current, ec);
        if (!ec) {
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) canonical /= *it;
            // `..` left among the missing components steps up from the real folder they follow.
            return normalize_by_name(canonical);
        }
        // A dangling link is judged by the place it would create, not by the folder it lies in.
        if (hops < kMaxLinkHops) {
            if (auto next = link_step(current)) {
                ++hops;
                current = std::move(*next);
                continue;
            }
        }
        if (!current.has_relative_path()) return {};
        rest.push_back(current.filename());
        current = current.parent_path();
    }
}

Result<fs::path> validate_write_target_with_home(const fs::path& path, const fs::path& home) {
    fs::path destination = link_destination(path);
    PM_TRY(validate_file_path_with_home(destination.native(), home));
    return destination;
}

} // namespace pm::workspace_files
