/*
 * Moves a file or folder into a trash folder by renaming it, after writing a small record of its
 * old path and the time. The folder is chosen once by of_home and only checked for being absolute
 * when move_to_trash runs. Each move first claims a free name by creating the record in info/,
 * then renames the item to the same name in files/. Every failure after the claim removes the
 * record again, so it does not describe an item that never arrived.
 */
#include "platform/trash.hpp"

#include "pm/time_text.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace pm::platform {
namespace fs = std::filesystem;

namespace {

std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// The Path key is a URL-style escaped absolute path.
std::string escape_path(const std::string& path) {
    // Each byte outside the kept set becomes three characters, high half first: a space (0x20)
    // gives %20, and a two-byte UTF-8 letter gives two such groups. The loop variable is unsigned
    // because std::isalnum and the table index both need a non-negative value.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace

FreedesktopTrash FreedesktopTrash::of_home(const std::optional<fs::path>& home, const std::optional<std::string>& data_home) {
    // An empty or relative data_home is ignored and the home folder decides instead.
    if (data_home && data_home->starts_with('/')) return FreedesktopTrash(fs::path(*data_home) / "Trash");
    // Without a home the folder is relative, which every move refuses.
    return FreedesktopTrash(home.value_or(fs::path()) / ".local" / "share" / "Trash");
}

Result<void> FreedesktopTrash::move_to_trash(const fs::path& item) {
    const fs::path& trash = trash_dir_;
    if (!trash.is_absolute()) return pm::error("no home directory for the trash");
    std::error_code ec;
    fs::path absolute = fs::absolute(item, ec).lexically_normal();
    if (ec) return pm::error(ec.message());
    // A path written with a trailing slash, such as /a/b/, has an empty filename even after
    // normalising; its parent path is /a/b, which gives the name b.
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    const fs::path files = trash / "files";
    const fs::path info = trash / "info";
    fs::create_directories(files, ec);
    if (ec) return pm::error("cannot create " + files.string() + ": " + ec.message());
    fs::create_directories(info, ec);
    if (ec) return pm::error("cannot create " + info.string() + ": " + ec.message());

    const std::string base = absolute.filename().string();
    const std::string body = "[Trash Info]\nPath=" + escape_path(absolute.string()) +
                             "\nDeletionDate=" + local_strftime(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%S") + "\n";
    // The info file is created exclusively first: it reserves the name in files/ too.
    for (int n = 1; n < 10000; ++n) {
        // The first try uses the plain name, later ones add a number at the very end: notes.txt,
        // notes.txt.2, notes.txt.3.
        std::string name = n == 1 ? base : base + "." + std::to_string(n);
        fs::path info_file = info / (name + ".trashinfo");
        int fd = ::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return pm::error("cannot write " + info_file.string() + ": " + os_error(errno));
        }
        bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
        int write_errno = errno;
        ::close(fd);
        if (!written) {
            ::unlink(info_file.c_str());
            return pm::error("cannot write " + info_file.string() + ": " + os_error(write_errno));
        }
        fs::path target = files / name;
        // symlink_status does not follow links, so a dangling link also counts as taken. The check
        // matters because rename would silently replace an existing file.
        if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
            ::unlink(info_file.c_str());  // a leftover without info: leave it, take the next name
            continue;
        }
        if (::rename(absolute.c_str(), target.c_str()) != 0) {
            // Saved before unlink, which may change errno and spoil the EXDEV test below.
            int e = errno;
            ::unlink(info_file.c_str());
            if (e == EXDEV) return pm::error("the item is on another file system than the trash");
            return pm::error(os_error(e));
        }
        return pm::ok();
    }
    return pm::error("too many items of that name in the trash");
}

} // namespace pm::platform
