#include "core/utils/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace pm::core::utils {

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

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return error(os_error_text(errno));
    }
    auto bytes = read_up_to(fd);
    ::close(fd);
    if (!bytes) return error(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    auto read = read_file_if_present(path);
    if (!read || !*read) return std::nullopt;
    return std::move(**read);
}

} // namespace pm::core::utils
