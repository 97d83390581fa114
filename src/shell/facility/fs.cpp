/*
 * Carries out the pages' file operations within the shell's file scope. An operation reads its
 * arguments on the main thread, then its work runs on the blocking pool and replies from there;
 * watches are set up on the main thread instead. The path functions first pass through
 * check_scoped_path(), and the functions that open a file also have the opened descriptor admitted
 * by the scope. Open files, line readers and watches are kept as handles of the page that asked.
 * Shutdown waits for the work under way, since that work refers to the scope and the handle table.
 */
#include "shell/facility/fs.hpp"

#include "core/utils/file_io.hpp"
#include "platform/fs_watcher.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "runtime/runtime.hpp"
#include "shell/facility/facilities.hpp"
#include "shell/path_scope.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::shell::facility {

namespace fs = std::filesystem;

namespace {

// Used when a call names no mode; it matters when the open creates the file, as an existing file
// keeps its bits.
constexpr std::uint32_t kDefaultFileMode = 0666;
// mkdir takes the process umask away from this: with a umask of 022 a new folder gets 0755.
constexpr std::uint32_t kDefaultFolderMode = 0777;
// Limits the bytes one batch of lines gathers, so that a large line count does not build one huge
// reply.
constexpr std::size_t kLineBatchBytes = 1u << 20;

// The default argument reads errno at the call, so call this straight after the system call that
// failed, before anything else can change errno.
std::string system_error_text(const std::string& what, const fs::path& path, int err = errno) {
    return what + " " + path.string() + ": " + std::strerror(err);
}

// Seconds become milliseconds and the nanoseconds are cut down to whole ones: 2 s and 345678901 ns
// give 2345. A time before 1970 works too, as tv_nsec counts forward: -1 s and 500000000 ns give
// -500.
std::optional<std::int64_t> millis_since_epoch(const statx_timestamp& t, bool present) {
    if (!present) return std::nullopt;
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

FileInfo file_info_of(const struct statx& st) {
    FileInfo info;
    auto type = st.stx_mode & S_IFMT;
    info.is_file = type == S_IFREG;
    info.is_directory = type == S_IFDIR;
    info.is_symlink = type == S_IFLNK;
    info.size = st.stx_size;
    // The mask tells which fields statx filled in. A file system that keeps no birth time leaves
    // its bit clear, and the time stays none rather than becoming 1970.
    info.mtime_ms = millis_since_epoch(st.stx_mtime, st.stx_mask & STATX_MTIME);
    info.atime_ms = millis_since_epoch(st.stx_atime, st.stx_mask & STATX_ATIME);
    info.birthtime_ms = millis_since_epoch(st.stx_btime, st.stx_mask & STATX_BTIME);
    // The whole mode word, type bits included: a regular file with 0644 gives 0100644.
    info.mode = st.stx_mode;
    // Looks at the permission bits alone: 0444 counts as read-only and 0644 does not, whoever runs
    // the program.
    info.readonly = (st.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    info.uid = st.stx_uid;
    info.gid = st.stx_gid;
    info.ino = st.stx_ino;
    // Packs both halves of the device number into one value, with the major part in the high 32
    // bits: major 8, minor 1 gives 34359738369.
    info.dev = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
    info.nlink = st.stx_nlink;
    return info;
}

// Serves an open descriptor, a path and a link itself, depending on dirfd and flags. `shown` goes
// into the error text alone, since `path` is empty for an open descriptor.
Result<FileInfo> stat_at(int dirfd, const char* path, int flags, const fs::path& shown) {
    struct statx st {};
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return error(system_error_text("cannot stat", shown));
    return file_info_of(st);
}

// Nothing beneath `root` may lie outside the scope: a recursive remove or a folder move would
// otherwise take a denied file with it.
Result<void> check_subtree_in_scope(const FileSystemScope& scope, const fs::path& root) {
    std::error_code ec;
    // symlink_status does not follow a link, so a link to a folder is not walked: removing or
    // moving the link leaves the folder's content where it is. A plain file has nothing beneath
    // it, and the callers have already checked the root's own path.
    if (!fs::is_directory(fs::symlink_status(root, ec))) return ok();
    // The walk does not go through links to folders, which count as entries of their own. A folder
    // that cannot be listed ends the walk with an error, so a tree that was not seen whole is
    // refused.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!scope.is_allowed(it->path())) return error("forbidden path: " + it->path().string());
    }
    if (ec) return error("cannot list " + root.string() + ": " + ec.message());
    return ok();
}

int open_flags_of(const OpenOptions& o) {
    // O_CLOEXEC keeps the descriptor out of programs started later. O_NOFOLLOW concerns the last
    // part of the path; links in the folders above it are still followed.
    int flags = O_CLOEXEC | O_NOFOLLOW;
    bool writes = o.write || o.append;
    // Appending counts as writing, so read with append opens O_RDWR with O_APPEND, and append
    // alone opens O_WRONLY with O_APPEND.
    flags |= o.read && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    if (o.append) flags |= O_APPEND;
    if (o.truncate) flags |= O_TRUNC;
    // O_EXCL has a defined meaning only together with O_CREAT, so create_new sets both and then
    // fails when the name exists.
    if (o.create || o.create_new) flags |= O_CREAT;
    if (o.create_new) flags |= O_EXCL;
    return flags;
}

// Opens the checked path itself; O_NOFOLLOW refuses a link put there after the check. Only a
// regular file opens: a FIFO, a socket, a device or a folder is refused at once.
Result<int> open_in_scope(const FileSystemScope& scope, std::string_view path, const OpenOptions& options) {
    if (!options.read && !options.write && !options.append) return error("a file is opened for reading, writing or appending");
    // Linux leaves O_TRUNC with O_RDONLY unspecified, so this combination is refused before a flag
    // is built.
    if ((options.truncate || options.create || options.create_new) && !options.write && !options.append)
        return error("creating or truncating a file needs write or append");
    auto checked = PM_TRY(check_scoped_path(scope, path));
    // Truncated only once admitted: a hard link to a protected file is refused with its bytes intact.
    auto fd = core::utils::open_regular_file(checked.resolved, open_flags_of(options) & ~O_TRUNC,
                                             options.mode.value_or(kDefaultFileMode));
    // A file of the wrong kind has no errno of its own to report, so it gets a fixed text. Other
    // failures carry their errno in `code`.
    if (!fd && fd.error().not_regular())
        return error("cannot open " + checked.resolved.string() + ": " + std::string(core::utils::kNotRegularFileText));
    if (!fd) return error(system_error_text("cannot open", checked.resolved, fd.error().code));
    // The opened file itself passes the scope's guard: the name checked may lead elsewhere by now,
    // and a hard link gives a protected file an allowed name.
    PM_TRY_VOID(scope.admit_opened(fd->get()));
    // Takes the place of the O_TRUNC flag masked out above, now that the descriptor has been
    // admitted.
    if (options.truncate && ::ftruncate(fd->get(), 0) != 0) return error(system_error_text("cannot open", checked.resolved));
    // From here the caller owns the bare descriptor and must close it or hand it to an object that
    // does, as open_file() and read_text_file_lines() do.
    return fd->release();
}

// Takes off one line end at most: "a\r\n" and "a\n" give "a", and "a\r\r\n" gives "a\r". A last
// line without a newline still loses a trailing "\r".
std::string_view without_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

} // namespace

// ---- Handles

FileHandle::~FileHandle() {
    // Runs when the last holder lets go. Calls under way hold the handle too, so a page that
    // closes its handle does not close the descriptor beneath a running read.
    if (fd_ >= 0) ::close(fd_);
}

// Reads until `length` bytes are there or the file ends, so a shorter result means the end was
// reached or the length was above kMaxFileTransfer. An empty result marks the end for read_file().
// The lock keeps calls on the pool from sharing out one stretch of the file between them.
Result<std::string> FileHandle::read(std::uint64_t length) {
    std::lock_guard lock(mutex_);
    std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxFileTransfer)), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = ::read(fd_, out.data() + got, out.size() - got);
        // A signal arrived before a byte was read; nothing is lost by asking again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return error(std::string("cannot read the file: ") + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// The system may take fewer bytes than offered, so the loop offers the rest: of 10 bytes with 6
// taken, the next round starts at byte 6 with 4 left. On success the result equals bytes.size().
// The lock keeps two writes on one handle from mixing their pieces.
Result<std::uint64_t> FileHandle::write(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return error(std::string("cannot write the file: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<std::uint64_t> FileHandle::seek(std::int64_t offset, SeekFrom from) {
    std::lock_guard lock(mutex_);
    // The offset may be negative: -10 from the end of a 100-byte file lands on 90. A position
    // before the start makes lseek fail, and past the end is allowed.
    int whence = from == SeekFrom::Start ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
    auto at = ::lseek(fd_, offset, whence);
    if (at < 0) return error(std::string("cannot seek in the file: ") + std::strerror(errno));
    return static_cast<std::uint64_t>(at);
}

Result<void> FileHandle::truncate(std::uint64_t length) {
    // A greater length extends the file with zero bytes. The position does not move, so a write
    // after a cut may begin past the new end and leave a gap that reads as zeros.
    std::lock_guard lock(mutex_);
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
        return error(std::string("cannot truncate the file: ") + std::strerror(errno));
    return ok();
}

Result<FileInfo> FileHandle::stat() {
    std::lock_guard lock(mutex_);
    // With AT_EMPTY_PATH and an empty path, statx describes the descriptor itself, so the answer
    // stays about this file even after its name was moved or given to another.
    return stat_at(fd_, "", AT_EMPTY_PATH, "the open file");
}

// Gives the next batch of lines and says whether it is the last. A batch ends at the line count,
// at the byte limit or at the end of the file. In a three-line file with max_lines 2, the first
// batch holds two lines and is not done; the second holds one and is. An empty file gives no lines
// and done at once.
Result<LineReader::Lines> LineReader::next(std::size_t max_lines) {
    std::lock_guard lock(mutex_);
    Lines out;
    std::size_t bytes = 0;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    // The byte count is tested before a line is read, so one line longer than the limit still
    // comes through whole. A max_lines of 0 is taken as 1, since a batch that reads nothing would
    // make no progress.
    while (!done_ && out.lines.size() < std::max<std::size_t>(max_lines, 1) && bytes < kLineBatchBytes) {
        // getline returns -1 both at the end and on failure. Clearing errno first lets the two be
        // told apart below.
        errno = 0;
        auto n = ::getline(&buffer, &capacity, file_.get());
        if (n < 0) {
            int err = errno;
            // Set for a failure too: later calls then give an empty batch marked done instead of
            // reading the broken stream again.
            done_ = true;
            if (err != 0 && !std::feof(file_.get())) {
                std::free(buffer);
                return error(std::string("cannot read the file: ") + std::strerror(err));
            }
            break;
        }
        // The length comes from getline, so a line with a zero byte in it is not cut short. It
        // counts the line end, which is taken off here.
        out.lines.emplace_back(without_line_end(std::string_view(buffer, static_cast<std::size_t>(n))));
        bytes += static_cast<std::size_t>(n);
    }
    // getline allocates and grows one buffer across the rounds, and the caller has to free it. It
    // may still be null when no round ran, which free accepts.
    std::free(buffer);
    if (!done_) {
        // Whether anything follows, so the last batch says so and no empty one is needed.
        int c = std::fgetc(file_.get());
        // The character read to look ahead is the first of the next line, so it is put back for
        // the next getline.
        if (c == EOF) done_ = true;
        else std::ungetc(c, file_.get());
    }
    out.done = done_;
    return out;
}

// ---- Operations by path

Result<std::shared_ptr<FileHandle>> open_file(const FileSystemScope& scope, std::string_view path, const OpenOptions& options) {
    // The new handle takes over the descriptor and closes it in its destructor.
    int fd = PM_TRY(open_in_scope(scope, path, options));
    return std::make_shared<FileHandle>(fd);
}

Result<std::string> read_file(const FileSystemScope& scope, std::string_view path) {
    auto handle = PM_TRY(open_file(scope, path, OpenOptions{}));
    auto info = PM_TRY(handle->stat());
    // Refuses a file known to be too large before reading a byte of it. The size is only a first
    // look: the file may grow meanwhile, and files under /proc report 0, so the loop below counts
    // what really arrives.
    if (info.size > kMaxFileTransfer) return error("cannot read " + std::string(path) + ": larger than 512 MiB");
    std::string out;
    for (;;) {
        // Reads a piece of 1 MiB at most; an empty piece means the end.
        auto piece = PM_TRY(handle->read(1u << 20));
        if (piece.empty()) break;
        out += piece;
        if (out.size() > kMaxFileTransfer) return error("cannot read " + std::string(path) + ": larger than 512 MiB");
    }
    return out;
}

Result<std::shared_ptr<LineReader>> read_text_file_lines(const FileSystemScope& scope, std::string_view path) {
    int fd = PM_TRY(open_in_scope(scope, path, OpenOptions{}));
    // On success the stream owns the descriptor, and fclose closes both. On failure the descriptor
    // is still this function's to close.
    std::FILE* file = ::fdopen(fd, "r");
    if (!file) {
        ::close(fd);
        return error(system_error_text("cannot open", fs::path(path)));
    }
    return std::make_shared<LineReader>(std::unique_ptr<std::FILE, int (*)(std::FILE*)>(file, &std::fclose));
}

Result<void> write_file(const FileSystemScope& scope, std::string_view path, std::string_view bytes,
                        const WriteOptions& options) {
    OpenOptions open;
    open.read = false;
    open.write = true;
    open.append = options.append;
    // The file is either appended to or emptied first. With both flags off, a short text written
    // over a long one would leave the old tail behind.
    open.truncate = !options.append;
    open.create = options.create;
    // Sets O_EXCL on the open, so an existing file makes the call fail before its content is
    // touched.
    open.create_new = options.create_new;
    open.mode = options.mode;
    auto handle = PM_TRY(open_file(scope, path, open));
    PM_TRY(handle->write(bytes));
    return ok();
}

Result<std::vector<DirEntry>> read_dir(const FileSystemScope& scope, std::string_view path) {
    auto checked = PM_TRY(check_scoped_path(scope, path));
    std::error_code ec;
    std::vector<DirEntry> out;
    fs::directory_iterator it(checked.resolved, ec);
    if (ec) return error("cannot list " + std::string(path) + ": " + ec.message());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return error("cannot list " + std::string(path) + ": " + ec.message());
        DirEntry entry;
        entry.name = it->path().filename().string();
        // A type that cannot be read leaves the flags false and the entry in the list; one odd
        // entry does not fail the whole listing.
        std::error_code type_ec;
        // is_symlink looks at the entry itself, while the next two follow it. A link to a folder
        // is therefore both a symlink and a directory, and a link to nothing is a symlink alone.
        entry.is_symlink = it->is_symlink(type_ec);
        entry.is_directory = it->is_directory(type_ec);
        entry.is_file = it->is_regular_file(type_ec);
        out.push_back(std::move(entry));
    }
    // The system lists entries in no set order. The names are compared by bytes, so "B" comes
    // before "a".
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

// A recursive make is judged by the path asked for: the missing folders above it are made as the
// way to it (a page's own data folder on a home without ~/.local/share), not checked on their own.
Result<void> make_dir(const FileSystemScope& scope, std::string_view path, bool recursive, std::optional<std::uint32_t> mode) {
    auto checked = PM_TRY(check_scoped_path(scope, path));
    // Folders to make, deepest first. For /a/b/c where just /a exists, the list is /a/b/c, /a/b.
    std::vector<fs::path> missing{checked.resolved};
    std::error_code ec;
    if (recursive) {
        // A recursive make of an existing folder succeeds, while a plain make of it fails in mkdir
        // with EEXIST.
        if (fs::is_directory(checked.resolved, ec)) return ok();
        for (auto parent = checked.resolved.parent_path(); !parent.empty() && !fs::exists(parent, ec);
             parent = parent.parent_path())
            missing.push_back(parent);
    }
    // Walks the list backwards, so that a parent exists before its child is made. A given mode
    // goes to the parents made on the way as well as to the last folder.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), mode.value_or(kDefaultFolderMode)) != 0 && !(recursive && errno == EEXIST))
            return error(system_error_text("cannot create the folder", *it));
    return ok();
}

// Both ends open as regular files only, so a FIFO at either never holds the thread. The copy takes
// the source's permission bits, a replaced file too.
Result<void> copy_file(const FileSystemScope& scope, std::string_view from, std::string_view to) {
    auto source = PM_TRY(check_scoped_path(scope, from));
    auto target = PM_TRY(check_scoped_path(scope, to));
    // Puts both paths as the page gave them in front of the reason, so that the failures of either
    // end read alike.
    auto failed = [&](const std::string& reason) {
        return error("cannot copy " + std::string(from) + " to " + std::string(to) + ": " + reason);
    };
    auto reason = [](const core::utils::OpenFailure& f) {
        return f.not_regular() ? std::string(core::utils::kNotRegularFileText) : std::string(std::strerror(f.code));
    };
    // The source is opened and admitted before the target, so a source that is missing or refused
    // does not leave a new empty target behind.
    auto in = core::utils::open_regular_file(source.resolved, O_RDONLY);
    if (!in) return failed(reason(in.error()));
    struct stat st {};
    if (::fstat(in->get(), &st) != 0) return failed(std::strerror(errno));
    PM_TRY_VOID(scope.admit_opened(in->get()));
    // Opened without O_TRUNC, because until the checks below have passed the target may be a file
    // that must keep its bytes.
    auto out = core::utils::open_regular_file(target.resolved, O_WRONLY | O_CREAT, st.st_mode & 07777);
    if (!out) return failed(reason(out.error()));
    struct stat existing {};
    if (::fstat(out->get(), &existing) != 0) return failed(std::strerror(errno));
    PM_TRY_VOID(scope.admit_opened(out->get()));
    // A copy onto itself would otherwise empty the file.
    if (existing.st_dev == st.st_dev && existing.st_ino == st.st_ino) return failed(std::strerror(EEXIST));
    // The mode given at the open counts for a new file alone and is reduced by the umask. fchmod
    // sets the exact bits in both cases: a 0755 source makes an existing 0644 target 0755.
    if (::ftruncate(out->get(), 0) != 0 || ::fchmod(out->get(), st.st_mode & 07777) != 0) return failed(std::strerror(errno));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(in->get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(std::strerror(errno));
        if (n == 0) break;
        // The buffer must be written out whole before the next read fills it again.
        if (auto written = core::utils::write_all(out->get(), std::string_view(buffer, static_cast<std::size_t>(n))); !written)
            return failed(written.error());
    }
    // Some file systems report a failed write as late as the close, so the close is made by hand
    // and its result checked. release() keeps the owner from closing the descriptor a second time.
    if (::close(out->release()) != 0) return failed(std::strerror(errno));
    return ok();
}

Result<void> remove_path(const FileSystemScope& scope, std::string_view path, bool recursive) {
    auto checked = PM_TRY(check_scoped_path(scope, path));
    // `entry` names the item itself, where `resolved` follows a final link. Removing a link thus
    // removes the link and leaves its target.
    const auto& entry = checked.entry;
    std::error_code ec;
    // Does not follow links, so a link whose target is gone still counts as present and can be
    // removed.
    auto status = fs::symlink_status(entry, ec);
    if (ec || !fs::exists(status)) return error("cannot remove " + std::string(path) + ": no such file or folder");
    // Without `recursive` a folder goes to fs::remove, which fails unless the folder is empty.
    if (fs::is_directory(status) && recursive) {
        // The whole tree is checked before the first removal, so a forbidden path deep inside
        // leaves the tree untouched.
        PM_TRY_VOID(check_subtree_in_scope(scope, entry));
        fs::remove_all(entry, ec);
    } else {
        fs::remove(entry, ec);
    }
    if (ec) return error("cannot remove " + std::string(path) + ": " + ec.message());
    return ok();
}

Result<void> rename_path(const FileSystemScope& scope, std::string_view from, std::string_view to) {
    auto source = PM_TRY(check_scoped_path(scope, from));
    auto target = PM_TRY(check_scoped_path(scope, to));
    // A folder moves with everything in it, so the content is checked as well as the folder's own
    // path.
    PM_TRY_VOID(check_subtree_in_scope(scope, source.entry));
    std::error_code ec;
    // An existing file at the target is replaced. A move between file systems fails, as rename
    // does not copy.
    fs::rename(source.entry, target.entry, ec);
    if (ec) return error("cannot rename " + std::string(from) + " to " + std::string(to) + ": " + ec.message());
    return ok();
}

Result<void> truncate_file(const FileSystemScope& scope, std::string_view path, std::uint64_t length) {
    // `create` stays off, so a missing file is an error. `truncate` stays off too: it would empty
    // the file at the open, and a cut to 10 bytes has to keep the first 10.
    OpenOptions open;
    open.read = false;
    open.write = true;
    auto handle = PM_TRY(open_file(scope, path, open));
    return handle->truncate(length);
}

Result<FileInfo> stat_path(const FileSystemScope& scope, std::string_view path, bool follow_links) {
    auto checked = PM_TRY(check_scoped_path(scope, path));
    // The links were already followed when `resolved` was worked out, so no flag is needed. The
    // other form describes a final link itself.
    if (follow_links) return stat_at(AT_FDCWD, checked.resolved.c_str(), 0, checked.resolved);
    return stat_at(AT_FDCWD, checked.entry.c_str(), AT_SYMLINK_NOFOLLOW, checked.entry);
}

Result<bool> path_exists(const FileSystemScope& scope, std::string_view path) {
    auto checked = PM_TRY(check_scoped_path(scope, path));
    std::error_code ec;
    // A link to nothing exists by this test, since the link itself is looked at. A path outside
    // the scope gives an error above rather than false, so the page can tell "refused" from "not
    // there".
    return fs::exists(fs::symlink_status(checked.entry, ec));
}

// ---- Watches

std::string_view change_kind_name(ChangeKind kind) {
    switch (kind) {
    case ChangeKind::Create: return "create";
    case ChangeKind::Modify: return "modify";
    case ChangeKind::Remove: return "remove";
    }
    // Reached only by a value outside the enum; it keeps the function returning a name.
    return "modify";
}

struct PathWatch::Impl {
    std::unique_ptr<platform::FsWatcher> watcher;
};

PathWatch::PathWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PathWatch::~PathWatch() { stop(); }

void PathWatch::stop() {
    // The destructor calls this too, so a watch stopped by hand stops its watcher a second time.
    if (impl_->watcher) impl_->watcher->stop();
}

Result<std::shared_ptr<PathWatch>> PathWatch::start(const FileSystemScope& scope, const std::vector<std::string>& paths,
                                                    const WatchOptions& options, Sink sink) {
    if (paths.empty()) return error("no path to watch");
    // What to watch and what to report from it: the platform watcher is given folders, and a file
    // is picked out of its folder's events by path.
    struct Target {
        fs::path folder;
        std::optional<fs::path> file;  // a watched file: only its own changes
    };
    std::vector<Target> targets;
    for (const auto& path : paths) {
        auto checked = PM_TRY(check_scoped_path(scope, path));
        std::error_code ec;
        // A file is watched through its parent: /d/a.txt gives the folder /d and the file
        // /d/a.txt, and a change to /d/b.txt is dropped by `wanted`. The file is thus still
        // followed after being removed and made again under the same name.
        if (fs::is_directory(checked.resolved, ec)) targets.push_back({checked.resolved, std::nullopt});
        else if (fs::exists(checked.resolved, ec)) targets.push_back({checked.resolved.parent_path(), checked.resolved});
        else return error("cannot watch " + path + ": no such file or folder");
    }
    // Kinds other than created and removed are reported as a modification.
    auto kind_of = [](platform::FsEventKind k) {
        return k == platform::FsEventKind::Created ? ChangeKind::Create
               : k == platform::FsEventKind::Removed ? ChangeKind::Remove
                                                     : ChangeKind::Modify;
    };
    // Holds its own copy of the targets, because the watcher calls it after start() has returned.
    // The "/" added to the folder keeps a recursive watch on /data/log from reporting
    // /data/logs/x, which begins with the same letters.
    auto wanted = [targets, recursive = options.recursive](const fs::path& changed) {
        for (const auto& t : targets) {
            if (t.file) {
                if (changed == *t.file) return true;
            } else if (changed.parent_path() == t.folder || changed == t.folder ||
                       (recursive && changed.string().rfind(t.folder.string() + "/", 0) == 0)) {
                return true;
            }
        }
        return false;
    };
    // The callback keeps a reference to the scope, so the scope must outlive the watch. Each event
    // is checked against it, since an allowed folder may hold denied files. A batch of nothing but
    // errors is still passed on; one left empty by the filter is not.
    auto watcher = PM_TRY(platform::FsWatcher::create(
        options.delay, [&scope, wanted, kind_of, sink = std::move(sink)](platform::FsWatchBatch batch) {
            std::vector<PathChange> changes;
            for (const auto& event : batch.events)
                if (wanted(event.path) && scope.is_allowed(event.path))
                    changes.push_back(PathChange{event.path.string(), kind_of(event.kind)});
            if (!changes.empty() || !batch.errors.empty()) sink(std::move(changes), std::move(batch.errors));
        }));
    for (const auto& t : targets) {
        // A file's parent folder is watched without its subfolders even when `recursive` is set,
        // as nothing below them can be the file. The first failure gives up the whole watch, so
        // the page does not get one that covers part of its paths.
        auto added = watcher->watch(t.folder, options.recursive && !t.file);
        if (!added) return error("cannot watch " + t.folder.string() + ": " + added.error());
    }
    auto impl = std::make_unique<Impl>();
    impl->watcher = std::move(watcher);
    return std::make_shared<PathWatch>(std::move(impl));
}

// ---- The facility

namespace {

// The calls under way in one shell's run. Their work runs on the blocking pool; the shell's stop
// waits for it, so none outlives the scope it checks against.
class CallsUnderWay {
public:
    // The test and the count share one lock, so no call can slip in after close() has found the
    // count at zero. Each success must be matched by one leave().
    bool enter() {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        ++running_;
        return true;
    }
    // Notifies on each call; the wait in close() tests the count again by itself.
    void leave() {
        std::lock_guard lock(mutex_);
        --running_;
        idle_.notify_all();
    }
    // Blocks the shutting-down main thread until the last call has left, so the work of a call
    // must not wait for the main thread. New calls are turned away from the moment closed_ is set.
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        idle_.wait(lock, [&] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
    bool closed_ = false;
};

// Leaves the work when the task ends, ran or dropped unrun.
struct CallTicket {
    std::shared_ptr<CallsUnderWay> work;
    CallTicket(std::shared_ptr<CallsUnderWay> w) : work(std::move(w)) {}
    // The moved-from ticket is left with a null pointer, which its destructor skips, so one
    // enter() is answered by one leave() however often the ticket moves. Declaring the move also
    // rules out copies.
    CallTicket(CallTicket&& other) noexcept : work(std::move(other.work)) {}
    ~CallTicket() {
        if (work) work->leave();
    }
};

// The parameters are taken by value because they live in the coroutine's frame, after the caller
// has returned. The ticket goes with the frame, so the call counts as under way until its reply
// has been sent, and CallsUnderWay::close() waits for that as well.
runtime::awaitable<void> run_blocking_call(CallTicket ticket, std::function<Answer()> work, ipc::ReplyFn reply) {
    auto answer = co_await runtime::blocking(std::move(work));
    reply(std::move(answer));
    (void)ticket;
}

// Hands the work to the pool and returns none, which tells Facilities::answer() to send no reply
// of its own. After shutdown it answers with a failure at once.
std::optional<Answer> answer_when_done(const Request& req, const std::shared_ptr<CallsUnderWay>& work, std::function<Answer()> fn) {
    if (!work->enter()) return failure("the window shell has stopped");
    // The ticket takes over the enter() made above. The reply function is passed on its own, since
    // the request ends when the operation returns.
    runtime::spawn(run_blocking_call(CallTicket(work), std::move(fn), req.call.reply), "fs-call");
    return std::nullopt;
}

// A time the file system did not give becomes null, not 0, which would read as 1970.
OrderedJson file_info_json(const FileInfo& info) {
    return OrderedJson{{"isFile", info.is_file},
                       {"isDirectory", info.is_directory},
                       {"isSymlink", info.is_symlink},
                       {"size", info.size},
                       {"mtime", json_or_null<OrderedJson>(info.mtime_ms)},
                       {"atime", json_or_null<OrderedJson>(info.atime_ms)},
                       {"birthtime", json_or_null<OrderedJson>(info.birthtime_ms)},
                       {"readonly", info.readonly},
                       {"mode", info.mode},
                       {"uid", info.uid},
                       {"gid", info.gid},
                       {"ino", info.ino},
                       {"dev", info.dev},
                       {"nlink", info.nlink}};
}

Answer done_answer(const Result<void>& r) { return from(r); }
Answer file_info_answer(const Result<FileInfo>& info) { return info ? value(file_info_json(*info)) : failure(info.error()); }

// The call's options, read on the main thread before the work leaves it: the "options" object,
// none when absent. An option given beside the arguments is refused by name: taken for absent, it
// would run the call with the option's default (a write_file that truncates instead of appending).
Result<const Json*> options_argument(const Request& r, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (r.find(name)) return error(std::string("unexpected key ") + name + ": options go in \"options\"");
    // Static because its address is returned. In the other case the pointer leads into the call's
    // arguments, so callers read the values out before they return.
    static const Json kNone = Json::object();
    auto* v = r.find("options");
    if (!v || v->is_null()) return &kNone;
    if (!v->is_object()) return error(invalid_argument("options", "an object"));
    return v;
}

// Null counts as absent. A value of another type is an error and does not fall back: "append":
// "yes" is refused, not read as false.
Result<bool> option_flag(const Json& options, const char* key, bool fallback) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) return error(invalid_argument(key, "a boolean"));
    return it->get<bool>();
}

// Both bounds are included. Floats are refused, even whole ones such as 5.0, which
// Request::integer() would take.
Result<std::optional<std::int64_t>> option_integer(const Json& options, const char* key, std::int64_t low, std::int64_t high,
                                                      std::string_view what) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) return std::optional<std::int64_t>();
    if (!it->is_number_integer() || it->get<std::int64_t>() < low || it->get<std::int64_t>() > high)
        return error(invalid_argument(key, what));
    return std::optional<std::int64_t>(it->get<std::int64_t>());
}

Result<std::optional<std::uint32_t>> option_mode(const Json& options) {
    // JSON has no octal numbers, so a page sends 0644 as 420. The highest value, 07777, is 4095
    // and takes in the permission, set-id and sticky bits.
    auto mode = PM_TRY(option_integer(options, "mode", 0, 07777, "a file mode"));
    if (!mode) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*mode));
}

// Another spelling of a key, refused by name rather than taken for an absent one.
Result<void> refuse_other_spelling(const Request& r, const char* wrong, const char* right) {
    if (r.find(wrong)) return error(std::string("unexpected key ") + wrong + ": expected " + right);
    return ok();
}

// "len": a length of zero or more.
Result<std::uint64_t> length_argument(const Request& r, std::optional<std::uint64_t> fallback) {
    // A wrong "length" would otherwise look like an absent "len", and a truncate would fall back
    // to 0 and empty the file.
    PM_TRY_VOID(refuse_other_spelling(r, "length", "len"));
    // Without a fallback an absent or null "len" goes on to integer(), which reports it as
    // missing.
    if (fallback && (!r.find("len") || r.find("len")->is_null())) return *fallback;
    auto n = PM_TRY(r.integer("len"));
    if (n < 0) return error(invalid_argument("len", "a length of zero or more"));
    return static_cast<std::uint64_t>(n);
}

// "data": the bytes as an array of numbers 0..255 (what Array.from gives for a Uint8Array).
Result<std::string> bytes_argument(const Request& r) {
    auto* v = r.find("data");
    if (!v || v->is_null()) return error("missing required key data");
    if (!v->is_array()) return error(invalid_argument("data", "an array of bytes"));
    std::string out;
    out.reserve(v->size());
    for (const auto& b : *v) {
        // Negative numbers and floats are not unsigned and are refused, so 65 passes while -1 and
        // 65.0 do not. One bad element refuses the call before the file is opened or written.
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return error(invalid_argument("data", "an array of bytes"));
        // The string is a byte buffer here, not text: 200 becomes the byte 0xC8.
        out.push_back(static_cast<char>(b.get<std::uint64_t>()));
    }
    return out;
}

Result<WriteOptions> write_options_argument(const Request& r) {
    const auto& options = *PM_TRY(options_argument(r, {"append", "create", "createNew", "mode"}));
    WriteOptions o;
    o.append = PM_TRY(option_flag(options, "append", false));
    // Writing makes a missing file unless told not to, whereas open_options_argument() needs
    // "create" to be asked for.
    o.create = PM_TRY(option_flag(options, "create", true));
    o.create_new = PM_TRY(option_flag(options, "createNew", false));
    o.mode = PM_TRY(option_mode(options));
    return o;
}

Result<OpenOptions> open_options_argument(const Request& r) {
    const auto& options = *PM_TRY(options_argument(r, {"read", "write", "append", "truncate", "create", "createNew", "mode"}));
    OpenOptions o;
    o.write = PM_TRY(option_flag(options, "write", false));
    o.append = PM_TRY(option_flag(options, "append", false));
    // Read after the other two because its default depends on them: no options open for reading,
    // {"write": true} for writing alone, and reading has to be named to get both.
    o.read = PM_TRY(option_flag(options, "read", !o.write && !o.append));
    o.truncate = PM_TRY(option_flag(options, "truncate", false));
    o.create = PM_TRY(option_flag(options, "create", false));
    o.create_new = PM_TRY(option_flag(options, "createNew", false));
    o.mode = PM_TRY(option_mode(options));
    return o;
}

Result<std::vector<std::string>> watch_paths_argument(const Request& r) {
    // One text under "path" wins over "paths" and becomes a list of one.
    if (auto one = r.text("path")) return std::vector<std::string>{*one};
    auto* v = r.find("paths");
    if (!v || v->is_null()) return error("missing required key paths");
    std::vector<std::string> out;
    if (v->is_array())
        for (const auto& item : *v)
            if (item.is_string()) out.push_back(item.get<std::string>());
    // Elements that are not texts were skipped above, so a shorter copy betrays them: ["a", 3]
    // gives one of two and is refused. An empty list passes here and is refused by
    // PathWatch::start().
    if (!v->is_array() || out.size() != v->size()) return error(invalid_argument("paths", "a list of texts"));
    return out;
}

// Where a seek counts from: 0 (the start), 1 (the current position), 2 (the end).
Result<SeekFrom> whence_argument(const Request& r) {
    auto* v = r.find("whence");
    if (!v || v->is_null()) return SeekFrom::Start;
    // The index is the number the page sends, so the order of this array is part of the call's
    // format. The range is tested before indexing.
    const SeekFrom kFroms[] = {SeekFrom::Start, SeekFrom::Current, SeekFrom::End};
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() < 3)
        return kFroms[v->get<std::int64_t>()];
    return error(invalid_argument("whence", "0 (start), 1 (current) or 2 (end)"));
}

// An operation whose arguments are read first (an error answers at once) and whose work then
// runs off the main thread.
using PreparedCall = Result<std::function<Answer()>>;
// Joins the two halves of an operation. `prepare` runs during the call and may use the request;
// the job it returns runs later on the pool and must own its data. The scope and the handle table
// are the exceptions, held by reference and kept valid by the wait at shutdown.
Operation blocking_operation(std::shared_ptr<CallsUnderWay> work, std::function<PreparedCall(const Request&)> prepare) {
    return [work = std::move(work), prepare = std::move(prepare)](const Request& req) -> std::optional<Answer> {
        auto job = prepare(req);
        if (!job) return failure(job.error());
        return answer_when_done(req, work, std::move(*job));
    };
}

} // namespace

void register_fs_facility(Registrar& r) {
    // One counter shared by the shutdown hook and the operations that run on the pool, and kept
    // alive by their copies.
    auto work = std::make_shared<CallsUnderWay>();
    r.on_shutdown([work] { work->close(); });
    // Captures this function's locals by reference, so it may be used during registration only;
    // what it stores holds its own copy of `work`.
    auto add = [&](std::string_view op, std::function<PreparedCall(const Request&)> prepare) {
        r.add(op, PluginKind::FileSystem, blocking_operation(work, std::move(prepare)));
    };
    // A handle goes to the page that opened it.
    auto handed = [](Resources& resources, PageId page, const auto& opened) -> Answer {
        if (!opened) return failure(opened.error());
        // Runs on the pool thread, so the handle table is reached from outside the main thread
        // here. The id is looked up together with the page, as in Request::resource().
        return value(OrderedJson{{"rid", resources.add(page, *opened)}});
    };

    add("fs|open", [handed](const Request& req) -> PreparedCall {
        auto path = PM_TRY(req.required_text("path"));
        auto options = PM_TRY(open_options_argument(req));
        return std::function<Answer()>([&scope = req.shell.file_system(), &resources = req.resources, page = req.page(), path,
                                        options, handed] { return handed(resources, page, open_file(scope, path, options)); });
    });
    add("fs|create", [handed](const Request& req) -> PreparedCall {
        auto path = PM_TRY(req.required_text("path"));
        // The same as an open for writing with create and truncate: an existing file is emptied,
        // and the handle cannot be read from.
        OpenOptions options;
        options.read = false;
        options.write = options.create = options.truncate = true;
        return std::function<Answer()>([&scope = req.shell.file_system(), &resources = req.resources, page = req.page(), path,
                                        options, handed] { return handed(resources, page, open_file(scope, path, options)); });
    });
    add("fs|read", [](const Request& req) -> PreparedCall {
        // The handle is looked up during the call and then held by the job, so the file stays open
        // even if the page closes its id before the job runs.
        auto file = PM_TRY(req.resource<FileHandle>("an open file"));
        auto length = PM_TRY(length_argument(req, std::nullopt));
        return std::function<Answer()>([file, length] {
            auto bytes = file->read(length);
            // The bytes go back as a raw body rather than as JSON.
            return bytes ? ipc::Reply::raw(std::move(*bytes)) : failure(bytes.error());
        });
    });
    add("fs|write", [](const Request& req) -> PreparedCall {
        auto file = PM_TRY(req.resource<FileHandle>("an open file"));
        auto bytes = PM_TRY(bytes_argument(req));
        return std::function<Answer()>([file, bytes = std::move(bytes)] {
            auto written = file->write(bytes);
            // The answer is the number of bytes written, which on success is the number sent.
            return written ? value(*written) : failure(written.error());
        });
    });
    add("fs|seek", [](const Request& req) -> PreparedCall {
        auto file = PM_TRY(req.resource<FileHandle>("an open file"));
        auto offset = PM_TRY(req.integer("offset"));
        auto from = PM_TRY(whence_argument(req));
        return std::function<Answer()>([file, offset, from] {
            auto at = file->seek(offset, from);
            // Answers with the new position counted from the start, whichever way the offset was
            // given.
            return at ? value(*at) : failure(at.error());
        });
    });
    add("fs|ftruncate", [](const Request& req) -> PreparedCall {
        auto file = PM_TRY(req.resource<FileHandle>("an open file"));
        // Without "len" the file is cut to nothing.
        auto length = PM_TRY(length_argument(req, 0));
        return std::function<Answer()>([file, length] { return done_answer(file->truncate(length)); });
    });
    add("fs|fstat", [](const Request& req) -> PreparedCall {
        auto file = PM_TRY(req.resource<FileHandle>("an open file"));
        return std::function<Answer()>([file] { return file_info_answer(file->stat()); });
    });
    add("fs|read_file", [](const Request& req) -> PreparedCall {
        auto path = PM_TRY(req.required_text("path"));
        return std::function<Answer()>([&scope = req.shell.file_system(), path] {
            auto bytes = read_file(scope, path);
            return bytes ? ipc::Reply::raw(std::move(*bytes)) : failure(bytes.error());
        });
    });
    add("fs|read_text_file", [](const Request& req) -> PreparedCall {
        auto path = PM_TRY(req.required_text("path"));
        return std::function<Answer()>([&scope = req.shell.file_system(), path] {
            auto text = read_file(scope, path);
            // The same read as fs|read_file, answered as a JSON text instead of a raw body.
            return text ? value(std::move(*text)) : failure(text.error());
        });
    });
    add("fs|read_text_file_lines", [handed](const Request& req) -> PreparedCall {
        auto path = PM_TRY(req.required_text("path"));
        // The page gets a reader's id here and no lines yet; it then fetches them in batches with
        // fs|read_text_file_lines_next until "done" is true.
        return std::function<Answer()>([&scope = req.shell.file_system(), &resources = req.resources, page = req.page(), path,
                                        handed] { return handed(resources, page, read_text_file_lines(scope, path)); });
    });
    add("fs|read_text_file_lines_next", [](const Request& req) -> PreparedCall {
        auto reader = PM_TRY(req.resource<LineReader>("a line reader"));
        auto count = req.find("count") ? PM_TRY(req.integer("count")) : 256;
        // Tested before the cast to an unsigned type below, where -1 would turn into a huge count.
        if (count < 1) return error(invalid_argument("count", "one or more"));
        return std::function<Answer()>([reader, count] {
            // A count of 5000000 is brought down to 1048576. With long lines the byte limit in
            // LineReader::next() ends the batch sooner.
            auto lines = reader->next(static_cast<std::size_t>(std::min<std::int64_t>(count, 1 << 20)));
            if (!lines) return failure(lines.error());
            return value(OrderedJson{{"lines", lines->lines}, {"done", lines->done}});
        });
    });
    add("fs|write_file", [](const Request& req) -> PreparedCall {
        auto path = PM_TRY(req.required_text("path"));
        auto bytes = PM_TRY(bytes_argument(req));
        auto options = PM_TRY(write_options_argument(req));
        return std::function<Answer()>([&scope = req.shell.file_system(), path, bytes = std::move(bytes), options] {
            return done_answer(write_file(scope, path, bytes, options));
        });
    });
    add("fs|write_text_file", [](const Request& req) -> PreparedCall {
        auto path = PM_TRY(req.required_text("path"));
        // Refused by name, so the page learns which key is expected instead of hearing that "data"
        // is missing.
        PM_TRY_VOID(refuse_other_spelling(req, "text", "data"));
        auto text = PM_TRY(req.required_text("data"));
        auto options = PM_TRY(write_options_argument(req));
        return std::function<Answer()>([&scope = req.shell.file_system(), path, text = std::move(text), options] {
            return done_answer(write_file(scope, path, text, options));
        });
    });
    add("fs|read_dir", [](const Request& req) -> PreparedCall {
        auto path = PM_TRY(req.required_text("path"));
        return std::function<Answer()>([&scope = req.shell.file_system(), path] {
            auto entries = read_dir(scope, path);
            if (!entries) return failure(entries.error());
            OrderedJson list = OrderedJson::array();
            for (const auto& e : *entries)
                list.push_back(OrderedJson{{"name", e.name}, {"isDirectory", e.is_directory}, {"isFile", e.is_file},
                                           {"isSymlink", e.is_symlink}});
            return value(std::move(list));
        });
    });
    add("fs|mkdir", [](const Request& req) -> PreparedCall {
        auto path = PM_TRY(req.required_text("path"));
        // The reference leads into the call's arguments, so the flags are read out of it here and
        // the job captures plain values.
        const auto& options = *PM_TRY(options_argument(req, {"recursive", "mode"}));
        auto recursive = PM_TRY(option_flag(options, "recursive", false));
        auto mode = PM_TRY(option_mode(options));
        return std::function<Answer()>([&scope = req.shell.file_system(), path, recursive, mode] {
            return done_answer(make_dir(scope, path, recursive, mode));
        });
    });
    add("fs|copy_file", [](const Request& req) -> PreparedCall {
        auto from = PM_TRY(req.required_text("fromPath"));
        auto to = PM_TRY(req.required_text("toPath"));
        return std::function<Answer()>([&scope = req.shell.file_system(), from, to] { return done_answer(copy_file(scope, from, to)); });
    });
    add("fs|remove", [](const Request& req) -> PreparedCall {
        auto path = PM_TRY(req.required_text("path"));
        const auto& options = *PM_TRY(options_argument(req, {"recursive"}));
        auto recursive = PM_TRY(option_flag(options, "recursive", false));
        return std::function<Answer()>([&scope = req.shell.file_system(), path, recursive] {
            return done_answer(remove_path(scope, path, recursive));
        });
    });
    add("fs|rename", [](const Request& req) -> PreparedCall {
        auto from = PM_TRY(req.required_text("oldPath"));
        auto to = PM_TRY(req.required_text("newPath"));
        return std::function<Answer()>([&scope = req.shell.file_system(), from, to] { return done_answer(rename_path(scope, from, to)); });
    });
    add("fs|truncate", [](const Request& req) -> PreparedCall {
        auto path = PM_TRY(req.required_text("path"));
        auto length = PM_TRY(length_argument(req, 0));
        return std::function<Answer()>([&scope = req.shell.file_system(), path, length] {
            return done_answer(truncate_file(scope, path, length));
        });
    });
    // Both operations share one body and differ in `follow`: for a link, stat describes what it
    // leads to and lstat the link itself.
    for (auto [op, follow] : {std::pair{"fs|stat", true}, std::pair{"fs|lstat", false}}) {
        add(op, [follow](const Request& req) -> PreparedCall {
            auto path = PM_TRY(req.required_text("path"));
            return std::function<Answer()>([&scope = req.shell.file_system(), path, follow] {
                return file_info_answer(stat_path(scope, path, follow));
            });
        });
    }
    add("fs|exists", [](const Request& req) -> PreparedCall {
        auto path = PM_TRY(req.required_text("path"));
        return std::function<Answer()>([&scope = req.shell.file_system(), path] {
            auto exists = path_exists(scope, path);
            return exists ? value(*exists) : failure(exists.error());
        });
    });

    // Watches are set up on the main thread; their changes reach the page that asked as
    // "fs:watch" {"rid", "events": [{"kind", "path"}], "errors"}, until the watch or the page ends.
    r.add("fs|watch", PluginKind::FileSystem, [](const Request& req) -> std::optional<Answer> {
        // The errors are passed on by hand in this operation, as it returns an optional Answer
        // rather than a Result.
        auto paths = watch_paths_argument(req);
        if (!paths) return failure(paths.error());
        auto given = options_argument(req, {"recursive", "delayMs"});
        if (!given) return failure(given.error());
        WatchOptions options;
        auto recursive = option_flag(**given, "recursive", false);
        if (!recursive) return failure(recursive.error());
        options.recursive = *recursive;
        auto delay = option_integer(**given, "delayMs", 0, 60000, "milliseconds up to 60000");
        if (!delay) return failure(delay.error());
        // Without "delayMs" the default of WatchOptions stays in force; 0 is a value of its own
        // and is passed on.
        if (*delay) options.delay = std::chrono::milliseconds(**delay);
        // The callback is needed to start the watch, and the id exists only once the watch has
        // been added. The shared cell lets the callback read an id that is stored later, and being
        // atomic it may be read on another thread.
        auto rid = std::make_shared<std::atomic<ResourceId>>(0);
        auto emitter = req.emitter();
        auto watch = PathWatch::start(req.shell.file_system(), *paths, options,
                                      [rid, emitter](std::vector<PathChange> changes, std::vector<std::string> errors) {
                                          OrderedJson events = OrderedJson::array();
                                          for (const auto& c : changes)
                                              events.push_back(OrderedJson{{"kind", change_kind_name(c.kind)}, {"path", c.path}});
                                          // The emitter may be used from other threads and sends
                                          // nothing once the shell has stopped, so the callback
                                          // needs no check of its own.
                                          emitter.emit("fs:watch", OrderedJson{{"rid", rid->load()},
                                                                               {"events", std::move(events)},
                                                                               {"errors", std::move(errors)}});
                                      });
        if (!watch) return failure(watch.error());
        rid->store(req.resources.add(req.page(), *watch));
        return value(OrderedJson{{"rid", rid->load()}});
    });
    r.add("fs|unwatch", PluginKind::FileSystem, [](const Request& req) -> std::optional<Answer> {
        auto id = req.rid();
        if (!id) return failure(id.error());
        // Looked up by type first, so that the id of an open file or a line reader is refused and
        // not closed by this call.
        auto watch = req.resources.get_as<PathWatch>(req.page(), *id, "a watch");
        if (!watch) return failure(watch.error());
        return from(req.resources.close(req.page(), *id));
    });
}

} // namespace pm::shell::facility
