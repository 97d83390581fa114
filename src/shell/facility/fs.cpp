#include "shell/facility/fs.hpp"

#include "platform/fs_watcher.hpp"
#include "pm/json.hpp"
#include "shell/facility/fs_scope.hpp"
#include "shell/path_scope.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::shell::facility {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFsDefaultFileMode = 0666;
constexpr std::uint32_t kFsDefaultDirMode = 0777;
constexpr std::size_t kFsLineBatchBytes = 1u << 20;

std::string fs_os_error(const std::string& what, const fs::path& path, int err = errno) {
    return what + " " + path.string() + ": " + std::strerror(err);
}

std::optional<std::int64_t> fs_millis(const statx_timestamp& t, bool present) {
    if (!present) return std::nullopt;
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

FileInfo fs_info_of(const struct statx& st) {
    FileInfo info;
    auto type = st.stx_mode & S_IFMT;
    info.is_file = type == S_IFREG;
    info.is_directory = type == S_IFDIR;
    info.is_symlink = type == S_IFLNK;
    info.size = st.stx_size;
    info.mtime_ms = fs_millis(st.stx_mtime, st.stx_mask & STATX_MTIME);
    info.atime_ms = fs_millis(st.stx_atime, st.stx_mask & STATX_ATIME);
    info.birthtime_ms = fs_millis(st.stx_btime, st.stx_mask & STATX_BTIME);
    info.mode = st.stx_mode;
    info.readonly = (st.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    info.uid = st.stx_uid;
    info.gid = st.stx_gid;
    info.ino = st.stx_ino;
    info.dev = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
    info.nlink = st.stx_nlink;
    return info;
}

Result<FileInfo> fs_statx_at(int dirfd, const char* path, int flags, const fs::path& shown) {
    struct statx st {};
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return error(fs_os_error("cannot stat", shown));
    return fs_info_of(st);
}

// Nothing beneath `root` may lie outside the scope: a recursive remove or a folder move would
// otherwise take a denied file with it.
Result<void> fs_subtree_in_scope(const FileSystemScope& scope, const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) return ok();
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!scope.is_allowed(it->path())) return error("forbidden path: " + it->path().string());
    }
    if (ec) return error("cannot list " + root.string() + ": " + ec.message());
    return ok();
}

int fs_open_flags(const OpenOptions& o) {
    int flags = O_CLOEXEC | O_NOFOLLOW;
    bool writes = o.write || o.append;
    flags |= o.read && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    if (o.append) flags |= O_APPEND;
    if (o.truncate) flags |= O_TRUNC;
    if (o.create || o.create_new) flags |= O_CREAT;
    if (o.create_new) flags |= O_EXCL;
    return flags;
}

// Opens the checked path itself; O_NOFOLLOW refuses a link put there after the check.
Result<int> fs_open_checked(const FileSystemScope& scope, std::string_view path, const OpenOptions& options) {
    if (!options.read && !options.write && !options.append) return error("a file is opened for reading, writing or appending");
    if ((options.truncate || options.create || options.create_new) && !options.write && !options.append)
        return error("creating or truncating a file needs write or append");
    auto checked = PM_TRY(check_scoped_path(scope, path));
    int fd = ::open(checked.resolved.c_str(), fs_open_flags(options), options.mode.value_or(kFsDefaultFileMode));
    if (fd < 0) return error(fs_os_error("cannot open", checked.resolved));
    return fd;
}

std::string_view fs_strip_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

} // namespace

// ---- Handles

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::string> FileHandle::read(std::uint64_t length) {
    std::lock_guard lock(mutex_);
    std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxFileTransfer)), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = ::read(fd_, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return error(std::string("cannot read the file: ") + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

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
    int whence = from == SeekFrom::Start ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
    auto at = ::lseek(fd_, offset, whence);
    if (at < 0) return error(std::string("cannot seek in the file: ") + std::strerror(errno));
    return static_cast<std::uint64_t>(at);
}

Result<void> FileHandle::truncate(std::uint64_t length) {
    std::lock_guard lock(mutex_);
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
        return error(std::string("cannot truncate the file: ") + std::strerror(errno));
    return ok();
}

Result<FileInfo> FileHandle::stat() {
    std::lock_guard lock(mutex_);
    return fs_statx_at(fd_, "", AT_EMPTY_PATH, "the open file");
}

Result<LineReader::Lines> LineReader::next(std::size_t max_lines) {
    std::lock_guard lock(mutex_);
    Lines out;
    std::size_t bytes = 0;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    while (!done_ && out.lines.size() < std::max<std::size_t>(max_lines, 1) && bytes < kFsLineBatchBytes) {
        errno = 0;
        auto n = ::getline(&buffer, &capacity, file_.get());
        if (n < 0) {
            int err = errno;
            done_ = true;
            if (err != 0 && !std::feof(file_.get())) {
                std::free(buffer);
                return error(std::string("cannot read the file: ") + std::strerror(err));
            }
            break;
        }
        out.lines.emplace_back(fs_strip_line_end(std::string_view(buffer, static_cast<std::size_t>(n))));
        bytes += static_cast<std::size_t>(n);
    }
    std::free(buffer);
    if (!done_) {
        // Whether anything follows, so the last batch says so and no empty one is needed.
        int c = std::fgetc(file_.get());
        if (c == EOF) done_ = true;
        else std::ungetc(c, file_.get());
    }
    out.done = done_;
    return out;
}

// ---- Operations by path

Result<std::shared_ptr<FileHandle>> open_file(const FileSystemScope& scope, std::string_view path, const OpenOptions& options) {
    int fd = PM_TRY(fs_open_checked(scope, path, options));
    return std::make_shared<FileHandle>(fd);
}

Result<std::string> read_file(const FileSystemScope& scope, std::string_view path) {
    auto handle = PM_TRY(open_file(scope, path, OpenOptions{}));
    auto info = PM_TRY(handle->stat());
    if (info.is_directory) return error("cannot read " + std::string(path) + ": it is a folder");
    if (info.size > kMaxFileTransfer) return error("cannot read " + std::string(path) + ": larger than 512 MiB");
    std::string out;
    for (;;) {
        auto piece = PM_TRY(handle->read(1u << 20));
        if (piece.empty()) break;
        out += piece;
        if (out.size() > kMaxFileTransfer) return error("cannot read " + std::string(path) + ": larger than 512 MiB");
    }
    return out;
}

Result<std::shared_ptr<LineReader>> read_text_file_lines(const FileSystemScope& scope, std::string_view path) {
    int fd = PM_TRY(fs_open_checked(scope, path, OpenOptions{}));
    std::FILE* file = ::fdopen(fd, "r");
    if (!file) {
        ::close(fd);
        return error(fs_os_error("cannot open", fs::path(path)));
    }
    return std::make_shared<LineReader>(std::unique_ptr<std::FILE, int (*)(std::FILE*)>(file, &std::fclose));
}

Result<void> write_file(const FileSystemScope& scope, std::string_view path, std::string_view bytes,
                        const WriteOptions& options) {
    OpenOptions open;
    open.read = false;
    open.write = true;
    open.append = options.append;
    open.truncate = !options.append;
    open.create = options.create;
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
        std::error_code type_ec;
        entry.is_symlink = it->is_symlink(type_ec);
        entry.is_directory = it->is_directory(type_ec);
        entry.is_file = it->is_regular_file(type_ec);
        out.push_back(std::move(entry));
    }
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

Result<void> make_dir(const FileSystemScope& scope, std::string_view path, bool recursive, std::optional<std::uint32_t> mode) {
    auto checked = PM_TRY(check_scoped_path(scope, path));
    std::vector<fs::path> missing{checked.resolved};
    std::error_code ec;
    if (recursive) {
        if (fs::is_directory(checked.resolved, ec)) return ok();
        for (auto parent = checked.resolved.parent_path(); !parent.empty() && !fs::exists(parent, ec);
             parent = parent.parent_path()) {
            if (!scope.is_allowed(parent)) return error("forbidden path: " + parent.string());
            missing.push_back(parent);
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), mode.value_or(kFsDefaultDirMode)) != 0 && !(recursive && errno == EEXIST))
            return error(fs_os_error("cannot create the folder", *it));
    return ok();
}

Result<void> copy_file(const FileSystemScope& scope, std::string_view from, std::string_view to) {
    auto source = PM_TRY(check_scoped_path(scope, from));
    auto target = PM_TRY(check_scoped_path(scope, to));
    std::error_code ec;
    fs::copy_file(source.resolved, target.resolved, fs::copy_options::overwrite_existing, ec);
    if (ec) return error("cannot copy " + std::string(from) + " to " + std::string(to) + ": " + ec.message());
    return ok();
}

Result<void> remove_path(const FileSystemScope& scope, std::string_view path, bool recursive) {
    auto checked = PM_TRY(check_scoped_path(scope, path));
    const auto& entry = checked.entry;
    std::error_code ec;
    auto status = fs::symlink_status(entry, ec);
    if (ec || !fs::exists(status)) return error("cannot remove " + std::string(path) + ": no such file or folder");
    if (fs::is_directory(status) && recursive) {
        PM_TRY_VOID(fs_subtree_in_scope(scope, entry));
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
    PM_TRY_VOID(fs_subtree_in_scope(scope, source.entry));
    std::error_code ec;
    fs::rename(source.entry, target.entry, ec);
    if (ec) return error("cannot rename " + std::string(from) + " to " + std::string(to) + ": " + ec.message());
    return ok();
}

Result<void> truncate_file(const FileSystemScope& scope, std::string_view path, std::uint64_t length) {
    OpenOptions open;
    open.read = false;
    open.write = true;
    auto handle = PM_TRY(open_file(scope, path, open));
    return handle->truncate(length);
}

Result<FileInfo> stat_path(const FileSystemScope& scope, std::string_view path, bool follow_links) {
    auto checked = PM_TRY(check_scoped_path(scope, path));
    if (follow_links) return fs_statx_at(AT_FDCWD, checked.resolved.c_str(), 0, checked.resolved);
    return fs_statx_at(AT_FDCWD, checked.entry.c_str(), AT_SYMLINK_NOFOLLOW, checked.entry);
}

Result<bool> path_exists(const FileSystemScope& scope, std::string_view path) {
    auto checked = PM_TRY(check_scoped_path(scope, path));
    std::error_code ec;
    return fs::exists(fs::symlink_status(checked.entry, ec));
}

// ---- Watches

std::string_view change_kind_name(ChangeKind kind) {
    switch (kind) {
    case ChangeKind::Create: return "create";
    case ChangeKind::Modify: return "modify";
    case ChangeKind::Remove: return "remove";
    }
    return "modify";
}

struct PathWatch::Impl {
    std::unique_ptr<platform::FsWatcher> watcher;
};

PathWatch::PathWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PathWatch::~PathWatch() { stop(); }

void PathWatch::stop() {
    if (impl_->watcher) impl_->watcher->stop();
}

Result<std::shared_ptr<PathWatch>> PathWatch::start(const FileSystemScope& scope, const std::vector<std::string>& paths,
                                                    const WatchOptions& options, Sink sink) {
    if (paths.empty()) return error("no path to watch");
    struct Target {
        fs::path folder;
        std::optional<fs::path> file;  // a watched file: only its own changes
    };
    std::vector<Target> targets;
    for (const auto& path : paths) {
        auto checked = PM_TRY(check_scoped_path(scope, path));
        std::error_code ec;
        if (fs::is_directory(checked.resolved, ec)) targets.push_back({checked.resolved, std::nullopt});
        else if (fs::exists(checked.resolved, ec)) targets.push_back({checked.resolved.parent_path(), checked.resolved});
        else return error("cannot watch " + path + ": no such file or folder");
    }
    auto kind_of = [](platform::FsEventKind k) {
        return k == platform::FsEventKind::Created ? ChangeKind::Create
               : k == platform::FsEventKind::Removed ? ChangeKind::Remove
                                                     : ChangeKind::Modify;
    };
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
    auto watcher = PM_TRY(platform::FsWatcher::create(
        options.delay, [&scope, wanted, kind_of, sink = std::move(sink)](platform::FsWatchBatch batch) {
            std::vector<PathChange> changes;
            for (const auto& event : batch.events)
                if (wanted(event.path) && scope.is_allowed(event.path))
                    changes.push_back(PathChange{event.path.string(), kind_of(event.kind)});
            if (!changes.empty() || !batch.errors.empty()) sink(std::move(changes), std::move(batch.errors));
        }));
    for (const auto& t : targets) {
        auto added = watcher->watch(t.folder, options.recursive && !t.file);
        if (!added) return error("cannot watch " + t.folder.string() + ": " + added.error());
    }
    auto impl = std::make_unique<Impl>();
    impl->watcher = std::move(watcher);
    return std::make_shared<PathWatch>(std::move(impl));
}

// ---- The facility

Result<fs::path> scoped_path(const Request& r, const char* key) {
    auto raw = PM_TRY(r.required_text(key));
    auto checked = PM_TRY(check_scoped_path(r.shell.file_system(), raw));
    return checked.resolved;
}

void register_fs_facility(Registrar& r) {
    r.add("fs|exists", PluginKind::FileSystem, [](const Request& req) -> std::optional<Answer> {
        auto path = req.required_text("path");
        if (!path) return failure(path.error());
        auto exists = path_exists(req.shell.file_system(), *path);
        return exists ? value(*exists) : failure(exists.error());
    });
    r.add("fs|read_text_file", PluginKind::FileSystem, [](const Request& req) -> std::optional<Answer> {
        auto path = req.required_text("path");
        if (!path) return failure(path.error());
        auto text = read_file(req.shell.file_system(), *path);
        return text ? value(*text) : failure(text.error());
    });
    r.add("fs|read_file", PluginKind::FileSystem, [](const Request& req) -> std::optional<Answer> {
        auto path = req.required_text("path");
        if (!path) return failure(path.error());
        auto bytes = read_file(req.shell.file_system(), *path);
        return bytes ? ipc::Reply::raw(std::move(*bytes)) : failure(bytes.error());
    });
}

} // namespace pm::shell::facility
