#include "workspace_files/protected_paths.hpp"

#include "core/app_dirs.hpp"
#include "core/utils/file_io.hpp"

#include <array>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_set>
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

namespace {

// `home / entry`, compared without being built: the home's components, then the entry's.
Result<void> reject_at_or_under_home_entry(const fs::path& path, const fs::path& home) {
    auto after_home = path.begin();
    if (!match_components(after_home, path.end(), home)) return pm::ok();
    for (const auto& entry : home_entries()) {
        auto it = after_home;
        if (match_components(it, path.end(), entry.relative)) return pm::error(std::string(entry.text));
    }
    return pm::ok();
}

// The home as given and, when a link leads to it, its real form: a real path is compared with both.
std::vector<fs::path> home_forms(const fs::path& home) {
    std::vector<fs::path> out{home};
    std::error_code ec;
    fs::path real = fs::canonical(home, ec);
    if (!ec && real != home) out.push_back(std::move(real));
    return out;
}

std::size_t component_count(const fs::path& p) {
    std::size_t n = 0;
    for (const auto& c : p)
        if (!c.empty()) ++n;
    return n;
}

// `folder` lies above `inner`: a prefix of it, component by component, and shorter.
bool holds(const fs::path& folder, const fs::path& inner) {
    return path_starts_with(inner, folder) && component_count(folder) < component_count(inner);
}

} // namespace

namespace {

// Under a home entry of either form of the home: a real location names the home by its real form
// when a link leads to the home itself.
Result<void> reject_under_home_entries(const fs::path& path, const fs::path& home) {
    for (const auto& form : home_forms(home)) PM_TRY_VOID(reject_at_or_under_home_entry(path, form));
    return pm::ok();
}

} // namespace

Result<void> reject_blacklisted_path_with_home(const fs::path& path, const fs::path& home) {
    for (const auto& entry : absolute_entry_paths()) {
        if (path_starts_with(path, entry)) return pm::error(std::string(kSystemText));
    }
    if (home.empty()) return pm::ok();
    return reject_under_home_entries(path, home);
}

Result<void> reject_home_entries(const fs::path& path, const fs::path& home) {
    if (home.empty()) return pm::ok();
    const fs::path normalised = normalize_by_name(path);
    PM_TRY_VOID(reject_under_home_entries(normalised, home));
    const fs::path real = real_location(normalised);
    if (real.empty()) return pm::ok();
    return reject_under_home_entries(real, home);
}

Result<void> reject_folder_holding_protected(const fs::path& path, const fs::path& home) {
    if (home.empty()) return pm::ok();
    const fs::path normalised = normalize_by_name(path);
    // The item itself is not followed: a link is removed or moved as a link, and takes nothing along.
    fs::path real;
    if (normalised.has_relative_path()) {
        if (fs::path folder = real_location(normalised.parent_path()); !folder.empty()) real = folder / normalised.filename();
    } else {
        real = normalised;
    }
    const auto homes = home_forms(home);
    for (const auto& entry : home_entries()) {
        const fs::path as_written = home / entry.relative;
        if (holds(normalised, as_written)) return pm::error(std::string(entry.text));
        if (real.empty()) continue;
        for (const auto& form : homes)
            if (holds(real, form / entry.relative)) return pm::error(std::string(entry.text));
    }
    return pm::ok();
}

// ---- Identities

namespace {

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};
struct IdentityHash {
    std::size_t operator()(const Identity& id) const noexcept {
        return std::hash<ino_t>{}(id.ino) ^ (std::hash<dev_t>{}(id.dev) << 1);
    }
};

// One place the set was gathered from, as it stood then: a protected entry (followed, as the
// check by path follows it) or a folder met below one (not followed, as the walk does not).
struct Looked {
    fs::path path;
    bool follow = false;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;
    timespec mtime{};
};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A folder changed this close to the gathering might change again within the same tick of its
// clock, which its time would not show: a set gathered then serves one operation only.
bool changed_lately(const struct stat& st, const timespec& gathered) { return !core::utils::file_times_settled(st, gathered); }

bool stat_of(const fs::path& path, bool follow, struct stat& st) {
    return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

} // namespace

struct ProtectedIdentities::Snapshot {
    std::unordered_set<Identity, IdentityHash> files;
    bool over_cap = false;
    bool reusable = true;
    bool watched = false;  // what it was gathered from is recorded, to see later whether it changed
    std::vector<Looked> looked;

    void look(const fs::path& path, bool follow, const struct stat* st, const timespec& gathered) {
        if (!watched) return;
        Looked seen{path, follow, st != nullptr};
        if (st) {
            seen.dev = st->st_dev;
            seen.ino = st->st_ino;
            seen.type = st->st_mode & S_IFMT;
            seen.mtime = st->st_mtim;
            if (S_ISDIR(st->st_mode) && changed_lately(*st, gathered)) reusable = false;
        }
        looked.push_back(std::move(seen));
    }

    // Every entry, a name more or less in a folder and any file replaced under its name changes
    // a folder's time or an entry's identity.
    bool still_current() const {
        if (!reusable) return false;
        for (const auto& seen : looked) {
            struct stat st {};
            const bool present = stat_of(seen.path, seen.follow, st);
            if (present != seen.present) return false;
            if (!present) continue;
            if (st.st_dev != seen.dev || st.st_ino != seen.ino || (st.st_mode & S_IFMT) != seen.type) return false;
            if (S_ISDIR(st.st_mode) && !same_time(st.st_mtim, seen.mtime)) return false;
        }
        return true;
    }

    static std::unique_ptr<Snapshot> gather(const fs::path& home, bool watched) {
        auto s = std::make_unique<Snapshot>();
        s->watched = watched;
        timespec gathered{};
        ::clock_gettime(CLOCK_REALTIME, &gathered);
        std::size_t seen = 0;
        for (const auto& entry : home_entries()) {
            const fs::path top = home / entry.relative;
            struct stat st {};
            if (!stat_of(top, true, st)) {
                s->look(top, true, nullptr, gathered);
                continue;
            }
            s->look(top, true, &st, gathered);
            if (S_ISREG(st.st_mode)) s->files.insert({st.st_dev, st.st_ino});
            if (!S_ISDIR(st.st_mode)) continue;
            std::vector<fs::path> folders{top};
            while (!folders.empty()) {
                const fs::path folder = std::move(folders.back());
                folders.pop_back();
                std::error_code ec;
                fs::directory_iterator it(folder, ec);
                for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
                    if (++seen > kMaxProtectedEntries) {
                        s->over_cap = true;
                        return s;
                    }
                    struct stat child {};
                    if (!stat_of(it->path(), false, child)) continue;
                    if (S_ISREG(child.st_mode)) {
                        s->files.insert({child.st_dev, child.st_ino});
                    } else if (S_ISDIR(child.st_mode)) {
                        s->look(it->path(), false, &child, gathered);
                        folders.push_back(it->path());
                    }
                }
                // What could not be listed is looked at again next time rather than trusted.
                if (ec) s->reusable = false;
            }
        }
        return s;
    }
};

ProtectedIdentities::ProtectedIdentities(fs::path home, Reuse reuse) : home_(std::move(home)), reuse_(reuse) {}

ProtectedIdentities::~ProtectedIdentities() = default;

const ProtectedIdentities::Snapshot& ProtectedIdentities::current() {
    if (!snapshot_ || (reuse_ == Reuse::WhileUnchanged && !snapshot_->still_current())) snapshot_ = Snapshot::gather(home_, reuse_ == Reuse::WhileUnchanged);
    return *snapshot_;
}

Result<void> ProtectedIdentities::check(const struct stat& opened) {
    // A file with one name is judged by that name, which the checks by path have seen.
    if (!S_ISREG(opened.st_mode) || opened.st_nlink <= 1 || home_.empty()) return pm::ok();
    std::lock_guard lock(mutex_);
    const Snapshot& s = current();
    if (s.over_cap || s.files.contains({opened.st_dev, opened.st_ino})) return pm::error(std::string(kCredentialText));
    return pm::ok();
}

Result<void> ProtectedIdentities::check_descriptor(int fd) {
    struct stat st {};
    // A descriptor that cannot say what it is cannot be shown to be harmless.
    if (::fstat(fd, &st) != 0) return pm::error(std::string(kCredentialText));
    return check(st);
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
