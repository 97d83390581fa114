#include "workspace_files/protected_paths.hpp"

#include "core/app_dirs.hpp"
#include "core/config_io.hpp"
#include "core/utils/file_io.hpp"
#include "runtime/blocking_check.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace pm::workspace_files {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 12> kAbsoluteEntries = {
    "/etc", "/var", "/usr", "/bin", "/sbin", "/boot", "/root", "/sys", "/proc", "/dev", "/private/etc", "/private/var",
};

// Under the home: the credential stores of other programs.
constexpr std::array<std::string_view, 6> kHomeCredentialStores = {
    ".ssh", ".gnupg", ".aws", ".kube", ".docker", ".config/op",
};
// Under the data folder: the Codex sign-in, the stored credentials (a folder), the token files of
// this run's management API and headless shell, and the Space session and registered agents'
// tokens of both environments.
constexpr std::array<std::string_view, 8> kDataFolderSecrets = {
    "codex/auth.json",           "credentials",
    core::kManagementApiFileName, core::kHeadlessShellFileName,
    "space/session.json",        "space/dev/session.json",
    "space/registered_agents.json", "space/dev/registered_agents.json",
};
// Beside the settings: the sessions' record, which names every chat's permissions.
constexpr std::string_view kSessionRecords = "sessions.json";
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

const std::vector<ProtectedEntry>& protected_home_entries() {
    static const auto entries = [] {
        std::vector<ProtectedEntry> out;
        const fs::path data(core::kDataFolderName);
        for (auto store : kHomeCredentialStores) out.push_back({fs::path(store), kProtectedCredentialText});
        for (auto secret : kDataFolderSecrets) out.push_back({data / secret, kProtectedCredentialText});
        out.push_back({data / core::kConfigFileName, kProtectedCredentialText, true});
        for (auto sibling : core::kConfigSiblingNames) out.push_back({data / sibling, kProtectedCredentialText, true});
        for (auto prefix : core::kConfigTemporaryPrefixes) out.push_back({data / prefix, kProtectedCredentialText, true, true});
        out.push_back({data / kSessionRecords, kProtectedCredentialText, true});
        // What a write of the session records leaves beside them while it runs.
        out.push_back({data / core::utils::temporary_name_prefix(fs::path(kSessionRecords)), kProtectedCredentialText, true, true});
        for (auto folder : kHomeSystemFolders) out.push_back({fs::path(folder), kProtectedSystemText});
        return out;
    }();
    return entries;
}

namespace {

bool closed_to(const ProtectedEntry& entry, Door door) { return !(entry.settings && door == Door::PageFileSystem); }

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

// Whether the components from `it` on lie at or under `entry`.
bool at_or_under(fs::path::iterator it, const fs::path::iterator& end, const ProtectedEntry& entry) {
    if (!entry.name_prefix) return match_components(it, end, entry.relative);
    if (!match_components(it, end, entry.relative.parent_path())) return false;
    while (it != end && it->empty()) ++it;
    return it != end && it->native().starts_with(entry.relative.filename().native());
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

} // namespace

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
    auto it = path.begin();
    return match_components(it, path.end(), prefix);
}

std::vector<std::string> protected_path_patterns(const fs::path& home, Door door) {
    std::vector<std::string> out;
    for (const auto& entry : protected_home_entries()) {
        if (!closed_to(entry, door)) continue;
        std::string at = (home / entry.relative).string();
        if (entry.name_prefix) at += "*";
        out.push_back(at);
        out.push_back(at + "/**");
    }
    return out;
}

namespace {

// `home / entry`, compared without being built: the home's components, then the entry's.
Result<void> reject_at_or_under_home_entry(const fs::path& path, const fs::path& home, Door door) {
    auto after_home = path.begin();
    if (!match_components(after_home, path.end(), home)) return pm::ok();
    for (const auto& entry : protected_home_entries()) {
        if (closed_to(entry, door) && at_or_under(after_home, path.end(), entry)) return pm::error(std::string(entry.text));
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

// Under a home entry of either form of the home: a real location names the home by its real form
// when a link leads to the home itself.
Result<void> reject_under_home_entries(const fs::path& path, const std::vector<fs::path>& homes, Door door) {
    for (const auto& form : homes) PM_TRY_VOID(reject_at_or_under_home_entry(path, form, door));
    return pm::ok();
}

Result<void> reject_under_home_entries(const fs::path& path, const fs::path& home) {
    return reject_under_home_entries(path, home_forms(home), Door::Any);
}

} // namespace

Result<void> reject_blacklisted_path_with_home(const fs::path& path, const fs::path& home) {
    for (const auto& entry : absolute_entry_paths()) {
        if (path_starts_with(path, entry)) return pm::error(std::string(kProtectedSystemText));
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
    for (const auto& entry : protected_home_entries()) {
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
    auto operator<=>(const Identity&) const = default;
};

// One place an entry was gathered from, as it stood then: the entry itself (followed, as the
// check by path follows it) or a folder met below it (not followed, as the walk does not).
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
// clock, which its time would not show: what was gathered from it is gathered again at the next look.
bool changed_lately(const struct stat& st, const timespec& gathered) { return !core::utils::file_times_settled(st, gathered); }

// How often the walked folders are looked at again, at most: a file with other names costs a few
// stats between looks, however many files the protected folders hold.
constexpr auto kLookInterval = std::chrono::seconds(1);

bool stat_of(const fs::path& path, bool follow, struct stat& st) {
    return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

Looked looked_at(fs::path path, bool follow, const struct stat* st) {
    Looked seen{std::move(path), follow, st != nullptr};
    if (st) {
        seen.dev = st->st_dev;
        seen.ino = st->st_ino;
        seen.type = st->st_mode & S_IFMT;
        seen.mtime = st->st_mtim;
    }
    return seen;
}

// Everything one table entry holds: its files' identities (sorted) and where they were found.
struct Part {
    bool gathered = false;
    bool trusted = false;
    bool over_cap = false;
    // A tree was walked for it; otherwise a few stats (a file entry, one folder's names) tell
    // whether it changed, and it is looked at on every check.
    bool walked = false;
    std::vector<Identity> files;
    std::vector<Looked> looked;
    std::size_t folders = 0;

    // Every name more or less in a folder, and any file replaced under its name, changes a
    // folder's time or an entry's identity.
    bool still_current() const {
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

    bool holds(const Identity& id) const { return std::binary_search(files.begin(), files.end(), id); }
};

// One gathering of a part, within what the other parts left of the limits.
class Gathering {
public:
    Gathering(Part& part, std::size_t identities_left, std::size_t folders_left, std::chrono::system_clock::time_point now)
        : part_(part), identities_left_(identities_left), folders_left_(folders_left) {
        const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        started_.tv_sec = static_cast<time_t>(since_epoch / 1'000'000'000);
        started_.tv_nsec = static_cast<long>(since_epoch % 1'000'000'000);
    }

    // The entry at `path` (followed): a file is one identity, a folder everything beneath it.
    void entry(const fs::path& path) {
        struct stat st {};
        if (!stat_of(path, true, st)) {
            part_.looked.push_back(looked_at(path, true, nullptr));
            return;
        }
        if (S_ISREG(st.st_mode)) {
            part_.looked.push_back(looked_at(path, true, &st));
            file({st.st_dev, st.st_ino});
        } else if (S_ISDIR(st.st_mode)) {
            part_.walked = true;
            walk(path, "");
        } else {
            part_.looked.push_back(looked_at(path, true, &st));
        }
    }

    // The entries of the folder at `path` (followed) whose names begin with `prefix`.
    void names_in(const fs::path& path, const std::string& prefix) {
        struct stat st {};
        const bool present = stat_of(path, true, st);
        if (!present || !S_ISDIR(st.st_mode)) {
            part_.looked.push_back(looked_at(path, true, present ? &st : nullptr));
            return;
        }
        walk(path, prefix);
    }

    void finish() {
        std::sort(part_.files.begin(), part_.files.end());
        part_.files.erase(std::unique(part_.files.begin(), part_.files.end()), part_.files.end());
    }

private:
    void file(const Identity& id) {
        if (part_.files.size() >= identities_left_) {
            part_.over_cap = true;
            return;
        }
        part_.files.push_back(id);
    }

    bool folder_allowed() {
        if (part_.folders >= folders_left_) {
            part_.over_cap = true;
            return false;
        }
        ++part_.folders;
        return true;
    }

    // The tree below `top` (followed; nothing below it is), or at its first level only the names
    // beginning with `prefix` when one is given.
    void walk(const fs::path& top, const std::string& prefix) {
        struct Pending {
            fs::path path;
            bool top = false;
        };
        std::vector<Pending> pending{{top, true}};
        while (!pending.empty() && !part_.over_cap) {
            Pending folder = std::move(pending.back());
            pending.pop_back();
            if (!folder_allowed()) return;
            const int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.top ? 0 : O_NOFOLLOW));
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0) {
                if (fd >= 0) ::close(fd);
                // What could not be listed is looked at again next time rather than trusted.
                part_.looked.push_back(looked_at(folder.path, folder.top, nullptr));
                part_.trusted = false;
                continue;
            }
            part_.looked.push_back(looked_at(folder.path, folder.top, &st));
            if (changed_lately(st, started_)) part_.trusted = false;
            DIR* dir = ::fdopendir(fd);
            if (!dir) {
                ::close(fd);
                part_.trusted = false;
                continue;
            }
            const bool filtered = folder.top && !prefix.empty();
            for (;;) {
                errno = 0;
                const dirent* e = ::readdir(dir);
                if (!e) {
                    if (errno != 0) part_.trusted = false;
                    break;
                }
                const std::string_view name(e->d_name);
                if (name == "." || name == "..") continue;
                if (filtered && !name.starts_with(prefix)) continue;
                struct stat child {};
                if (::fstatat(::dirfd(dir), e->d_name, &child, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISREG(child.st_mode)) {
                    file({child.st_dev, child.st_ino});
                } else if (S_ISDIR(child.st_mode)) {
                    part_.walked = true;
                    pending.push_back({folder.path / e->d_name, false});
                }
                if (part_.over_cap) break;
            }
            ::closedir(dir);
        }
    }

    Part& part_;
    std::size_t identities_left_;
    std::size_t folders_left_;
    timespec started_{};
};


} // namespace

std::optional<fs::path> descriptor_location(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    // A file no name leads to any more: its last name is no evidence of what it is.
    if (text.empty() || text.front() != '/' || text.ends_with(" (deleted)")) return std::nullopt;
    return fs::path(std::string(text));
}

struct ProtectedIdentities::Kept {
    std::vector<Part> parts;  // one per table entry, in table order
    bool looked = false;
    runtime::Clock::time_point looked_at{};
    std::uint64_t gatherings = 0;

    bool over_cap() const {
        return std::any_of(parts.begin(), parts.end(), [](const Part& p) { return p.over_cap; });
    }
};

ProtectedIdentities::ProtectedIdentities(fs::path home, ProtectedLimits limits)
    : home_(std::move(home)), home_forms_{home_}, limits_(std::move(limits)), kept_(std::make_unique<Kept>()) {
    kept_->parts.resize(protected_home_entries().size());
}

std::vector<fs::path> ProtectedIdentities::both_home_forms() {
    std::lock_guard lock(forms_mutex_);
    if (!forms_resolved_) {
        std::error_code ec;
        fs::path real = fs::canonical(home_, ec);
        if (!ec) {
            forms_resolved_ = true;
            if (real != home_) home_forms_.push_back(std::move(real));
        }
    }
    return home_forms_;
}

ProtectedIdentities::~ProtectedIdentities() = default;

std::uint64_t ProtectedIdentities::gatherings() const {
    std::lock_guard lock(mutex_);
    return kept_->gatherings;
}

Result<void> ProtectedIdentities::check_descriptor(int fd, Door door) {
    struct stat st {};
    // A descriptor that cannot say what it is cannot be shown to be harmless.
    if (::fstat(fd, &st) != 0) return pm::error(std::string(kProtectedCredentialText));
    if (!S_ISREG(st.st_mode) || home_.empty()) return pm::ok();
    bool by_identity = st.st_nlink > 1;
    if (auto location = descriptor_location(fd)) {
        PM_TRY_VOID(reject_under_home_entries(*location, both_home_forms(), door));
        struct stat named {};
        if (!by_identity && (::stat(location->c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino))
            by_identity = true;
    } else {
        by_identity = true;
    }
    if (!by_identity) return pm::ok();

    std::lock_guard lock(mutex_);
    const auto& entries = protected_home_entries();
    const auto now = limits_.clock ? limits_.clock() : runtime::now();
    const bool look_at_walked = !kept_->looked || now - kept_->looked_at >= kLookInterval;
    {
        runtime::assert_blocking_allowed("workspace_files::ProtectedIdentities (gathering the protected files)");
        for (std::size_t i = 0; i < entries.size(); ++i) {
            Part& part = kept_->parts[i];
            // The single files (the settings and token files are replaced by every write) are
            // looked at every time; a walked tree at most once a second.
            if (part.gathered && part.walked && !look_at_walked) continue;
            if (part.gathered && part.trusted && part.still_current()) continue;
            std::size_t files = 0, folders = 0;
            for (std::size_t j = 0; j < entries.size(); ++j) {
                if (j == i) continue;
                files += kept_->parts[j].files.size();
                folders += kept_->parts[j].folders;
            }
            part = Part{};
            part.gathered = part.trusted = true;
            Gathering gathering(part, limits_.identities - std::min(files, limits_.identities),
                                limits_.folders - std::min(folders, limits_.folders),
                                limits_.wall_clock ? limits_.wall_clock() : runtime::wall_now());
            const ProtectedEntry& entry = entries[i];
            if (entry.name_prefix) gathering.names_in(home_ / entry.relative.parent_path(), entry.relative.filename().string());
            else gathering.entry(home_ / entry.relative);
            gathering.finish();
            ++kept_->gatherings;
        }
        if (look_at_walked) {
            kept_->looked = true;
            kept_->looked_at = now;
        }
    }
    if (kept_->over_cap()) return pm::error(std::string(kProtectedCredentialText));
    const Identity id{st.st_dev, st.st_ino};
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (closed_to(entries[i], door) && kept_->parts[i].holds(id)) return pm::error(std::string(kProtectedCredentialText));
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
