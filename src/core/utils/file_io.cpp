#include "core/utils/file_io.hpp"

#include "runtime/blocking_check.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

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

Result<UniqueFd, OpenFailure> open_regular_file_at(int dir_fd, const char* name, int flags, mode_t mode) {
    runtime::assert_blocking_allowed("core::utils::open_regular_file_at");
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
