#include "core/utils/file_io.hpp"

#include "runtime/blocking_check.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <random>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace pm::core::utils {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::string OpenFailure::text() const { return not_regular() ? std::string(kNotRegularFileText) : os_error_text(code); }

std::string OpenFailure::reason() const {
    return not_regular() ? std::string(kNotRegularFileText) : std::string(std::strerror(code));
}

namespace {

Result<UniqueFd, OpenFailure> open_regular_file_unchecked(int dir_fd, const char* name, int flags, mode_t mode) {
    using Failed = tl::unexpected<OpenFailure>;
    const bool creates_new = (flags & O_CREAT) && (flags & O_EXCL);
    // An exclusive create never opens what is already there; anything else is looked at first.
    if (!creates_new) {
        struct stat seen {};
        const int at_flags = (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0;
        // A link left by O_NOFOLLOW goes on to the open, which refuses it with its own error.
        if (::fstatat(dir_fd, name, &seen, at_flags) == 0 && !S_ISREG(seen.st_mode) && !S_ISLNK(seen.st_mode))
            return Failed(OpenFailure{});
    }
    const bool truncates = (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY;
    UniqueFd fd(::openat(dir_fd, name, (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd) {
        // ENXIO: a FIFO with no reader, or a socket; EISDIR: a folder opened for writing.
        if (errno == ENXIO || errno == EISDIR) return Failed(OpenFailure{});
        return Failed(OpenFailure{errno});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Failed(OpenFailure{errno});
    if (!S_ISREG(st.st_mode)) return Failed(OpenFailure{});
    if (truncates && ::ftruncate(fd.get(), 0) != 0) return Failed(OpenFailure{errno});
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return Failed(OpenFailure{errno});
    return fd;
}

Result<void, OpenFailure> create_private_folders_unchecked(const std::filesystem::path& folder) {
    using Failed = tl::unexpected<OpenFailure>;
    if (folder.empty()) return {};
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Failed(OpenFailure{ENOTDIR});
    }
    if (folder.has_parent_path() && folder.parent_path() != folder)
        if (auto above = create_private_folders_unchecked(folder.parent_path()); !above) return above;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Failed(OpenFailure{errno});
    return {};
}

} // namespace

Result<UniqueFd, OpenFailure> open_regular_file_at(int dir_fd, const char* name, int flags, mode_t mode) {
    runtime::assert_blocking_allowed("core::utils::open_regular_file_at");
    return open_regular_file_unchecked(dir_fd, name, flags, mode);
}

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
    runtime::assert_blocking_allowed("core::utils::read_file_if_present");
    auto fd = open_regular_file(path, O_RDONLY);
    if (!fd) {
        if (fd.error().code == ENOENT) return std::optional<std::string>{};
        return error(fd.error().text());
    }
    auto bytes = read_to_end(fd->get());
    if (!bytes) return error(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
}

Result<UniqueFd, OpenFailure> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
    runtime::assert_blocking_allowed("core::utils::open_regular_file");
    return open_regular_file_at(AT_FDCWD, path.c_str(), flags, mode);
}

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return error(os_error_text(errno));
        }
        if (n == 0) return error(std::string("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

Result<std::string> read_up_to(int fd, std::uint64_t limit, std::size_t reserve) {
    std::string bytes;
    bytes.reserve(reserve);
    char buf[65536];
    while (bytes.size() <= limit) {
        // limit + 1 - size, without overflowing at the largest limit.
        const std::uint64_t left = limit - bytes.size();
        const std::size_t want = left < sizeof buf ? static_cast<std::size_t>(left) + 1 : sizeof buf;
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error(os_error_text(errno));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

Result<std::string> read_to_end(int fd) {
    struct stat st {};
    // Without a length the read still goes to the end, only in a buffer that grows.
    if (::fstat(fd, &st) != 0) return read_up_to(fd);
    return read_to_end(fd, st);
}

Result<std::string> read_to_end(int fd, const struct stat& opened) {
    const std::size_t size = opened.st_size > 0 ? static_cast<std::size_t>(opened.st_size) : 0;
    return read_up_to(fd, std::numeric_limits<std::uint64_t>::max(), size);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    runtime::assert_blocking_allowed("core::utils::read_whole_file");
    auto read = read_file_if_present(path);
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
}

namespace {

std::atomic<std::uint64_t> g_temporary_serial{0};

// A temporary's name nobody can guess ahead: a name planted where the writer would look next
// (a link, a FIFO, a few thousand files) only makes it draw again.
std::string temporary_suffix() {
    static const std::uint64_t key = [] {
        std::random_device device;
        return (std::uint64_t(device()) << 32) ^ device() ^ std::uint64_t(::getpid());
    }();
    std::uint64_t x = key + 0x9E3779B97F4A7C15ull * (g_temporary_serial.fetch_add(1, std::memory_order_relaxed) + 1);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(x));
    return std::to_string(::getpid()) + "." + hex;
}

// Writes every piece at the descriptor's position, as many at a time as writev takes.
Result<void, int> write_pieces(int fd, std::span<const std::string_view> pieces) {
    std::vector<iovec> batch;
    batch.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
    std::size_t next = 0;
    while (next < pieces.size() || !batch.empty()) {
        while (batch.size() < IOV_MAX && next < pieces.size()) {
            const std::string_view piece = pieces[next++];
            if (!piece.empty()) batch.push_back({const_cast<char*>(piece.data()), piece.size()});
        }
        if (batch.empty()) break;
        const ssize_t n = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(errno);
        }
        if (n == 0) return tl::unexpected(0);
        // Drop what went out, keeping the rest of a piece cut short.
        auto left = static_cast<std::size_t>(n);
        std::size_t done = 0;
        while (done < batch.size() && left >= batch[done].iov_len) left -= batch[done++].iov_len;
        batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(done));
        if (left > 0) {
            batch.front().iov_base = static_cast<char*>(batch.front().iov_base) + left;
            batch.front().iov_len -= left;
        }
    }
    return {};
}

// 0, or the errno of the open or the flush.
int flush_folder_code(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

bool is_leftover_name(std::string_view name, const std::filesystem::path& target) {
    const std::string fixed = target.filename().string() + ".tmp";
    if (name == fixed) return true;
    return name.starts_with(temporary_name_prefix(target));
}

} // namespace

std::string WriteFailure::text() const {
    if (step == Step::refused) return message;
    if (code == 0) return step == Step::write ? std::string("failed to write whole buffer") : std::string(kNotRegularFileText);
    return os_error_text(code);
}

std::string WriteFailure::what() const {
    const char* doing = "";
    switch (step) {
    case Step::create: doing = "cannot create the temporary file"; break;
    case Step::write: doing = "cannot write the temporary file"; break;
    case Step::flush: doing = "cannot flush the temporary file"; break;
    case Step::refused: doing = "the write was refused"; break;
    case Step::rename: doing = "cannot rename the temporary file over the target"; break;
    case Step::flush_folder: doing = "cannot flush the folder"; break;
    }
    return std::string(doing) + ": " + text();
}

std::string WriteFailure::told(std::string_view creating, std::string_view writing, std::string_view committing) const {
    if (step == Step::refused) return message;
    const std::string_view words = step == Step::create ? creating : in_place() ? committing : writing;
    return std::string(words) + text();
}

std::string temporary_name_prefix(const std::filesystem::path& target) {
    // A name near the file system's limit of 255 bytes leaves no room for the suffix: the
    // temporary takes the name's first bytes, which only its own cleanup reads.
    constexpr std::size_t kNameRoom = 200;
    std::string name = target.filename().string();
    if (name.size() > kNameRoom) name.resize(kNameRoom);
    return name + ".tmp.";
}

Result<void, WriteFailure> replace_file_at(int dir_fd, const std::string& name, std::span<const std::string_view> pieces,
                                           const ReplaceOptions& options) {
    bool handed = false;
    const PieceSource once = [&]() -> std::span<const std::string_view> {
        if (std::exchange(handed, true)) return {};
        return pieces;
    };
    return replace_file_at(dir_fd, name, once, options);
}

Result<void, WriteFailure> replace_file_at(int dir_fd, const std::string& name, const PieceSource& next,
                                           const ReplaceOptions& options) {
    runtime::assert_blocking_allowed("core::utils::replace_file");
    using Failed = tl::unexpected<WriteFailure>;
    using Step = WriteFailure::Step;
    const std::string prefix = temporary_name_prefix(name);

    std::optional<mode_t> kept;
    if (options.keep_existing_mode) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) kept = st.st_mode & 07777;
    }
    const mode_t create_mode = options.keep_existing_mode ? 0666 : options.mode;

    std::string temporary;
    UniqueFd fd;
    // A name that is taken is passed over, never opened.
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        temporary = prefix + temporary_suffix();
        fd = UniqueFd(::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                               create_mode));
        if (!fd && errno != EEXIST) return Failed(WriteFailure{Step::create, errno, {}});
    }
    if (!fd) return Failed(WriteFailure{Step::create, EEXIST, {}});

    auto fail = [&](Step step, int code, std::string message = {}) {
        fd = UniqueFd();
        ::unlinkat(dir_fd, temporary.c_str(), 0);
        return Failed(WriteFailure{step, code, std::move(message)});
    };
    // The umask may only narrow a mode the caller named; a kept mode is the replaced file's own.
    if (kept) {
        if (::fchmod(fd.get(), *kept) != 0) return fail(Step::create, errno);
    } else if (!options.keep_existing_mode) {
        if (::fchmod(fd.get(), options.mode) != 0) return fail(Step::create, errno);
    }
    for (std::span<const std::string_view> pieces = next(); !pieces.empty(); pieces = next())
        if (auto written = write_pieces(fd.get(), pieces); !written) return fail(Step::write, written.error());
    if (::fsync(fd.get()) != 0) return fail(Step::flush, errno);
    if (::close(fd.release()) != 0) return fail(Step::flush, errno);
    if (options.before_rename)
        if (auto allowed = options.before_rename(); !allowed) return fail(Step::refused, 0, allowed.error());
    if (::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) return fail(Step::rename, errno);
    if (::fsync(dir_fd) != 0) return Failed(WriteFailure{Step::flush_folder, errno, {}});
    return {};
}

namespace {

// The target's folder opened for replace_file_at: a folder that cannot be opened fails the write's
// first step.
Result<UniqueFd, WriteFailure> open_target_folder(const std::filesystem::path& target) {
    runtime::assert_blocking_allowed("core::utils::replace_file");
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return tl::unexpected(WriteFailure{WriteFailure::Step::create, errno, {}});
    return dir;
}

} // namespace

Result<void, WriteFailure> replace_file(const std::filesystem::path& target, std::span<const std::string_view> pieces,
                                        const ReplaceOptions& options) {
    auto dir = open_target_folder(target);
    if (!dir) return tl::unexpected(dir.error());
    return replace_file_at(dir->get(), target.filename().string(), pieces, options);
}

Result<void, WriteFailure> replace_file(const std::filesystem::path& target, const PieceSource& next,
                                        const ReplaceOptions& options) {
    auto dir = open_target_folder(target);
    if (!dir) return tl::unexpected(dir.error());
    return replace_file_at(dir->get(), target.filename().string(), next, options);
}

Result<void, WriteFailure> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                        const ReplaceOptions& options) {
    return replace_file(target, std::span<const std::string_view>(&bytes, 1), options);
}

void remove_leftover_temporaries(const std::filesystem::path& target, std::chrono::seconds older_than) {
    runtime::assert_blocking_allowed("core::utils::remove_leftover_temporaries");
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    std::error_code ec;
    std::vector<std::string> found;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (is_leftover_name(entry, target)) found.push_back(entry);
    }
    const auto now = std::chrono::system_clock::now();
    for (const auto& entry : found) {
        struct stat st {};
        if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (older_than.count() > 0 && now - modified < older_than) continue;
        (void)::unlinkat(dir.get(), entry.c_str(), 0);
    }
}

Result<UniqueFd, OpenFailure> open_for_append(const std::filesystem::path& path, mode_t mode) {
    runtime::assert_blocking_allowed("core::utils::open_for_append");
    return open_for_append_anywhere(path, mode);
}

Result<UniqueFd, OpenFailure> open_for_append_anywhere(const std::filesystem::path& path, mode_t mode) {
    return open_regular_file_unchecked(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, mode);
}

Result<void> flush_folder(const std::filesystem::path& folder) {
    runtime::assert_blocking_allowed("core::utils::flush_folder");
    if (const int code = flush_folder_code(folder)) return error(os_error_text(code));
    return ok();
}

Result<void, OpenFailure> create_private_folders(const std::filesystem::path& folder) {
    runtime::assert_blocking_allowed("core::utils::create_private_folders");
    return create_private_folders_unchecked(folder);
}

Result<void, OpenFailure> create_private_folders_anywhere(const std::filesystem::path& folder) {
    return create_private_folders_unchecked(folder);
}

std::error_code move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    runtime::assert_blocking_allowed("core::utils::move_without_replacing");
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return {errno, std::generic_category()};
    // A link fails when `to` exists, as the rename would have; `from` goes once `to` holds it.
    if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
    if (::unlink(from.c_str()) != 0) {
        const int code = errno;
        (void)::unlink(to.c_str());
        return {code, std::generic_category()};
    }
    return {};
}

bool file_times_settled(const struct stat& st, const struct timespec& began) {
    const auto ns = [](const struct timespec& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
    };
    const std::int64_t before =
        ns(began) - std::chrono::duration_cast<std::chrono::nanoseconds>(kFileTimeSlack).count();
    return ns(st.st_ctim) < before && ns(st.st_mtim) < before;
}

std::error_code rename_or_remove(const std::filesystem::path& temp, const std::filesystem::path& target) {
    runtime::assert_blocking_allowed("core::utils::rename_or_remove");
    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
    }
    return ec;
}

} // namespace pm::core::utils
