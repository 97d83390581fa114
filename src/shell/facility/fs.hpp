// shell/facility/fs.hpp: the file-system operations pages call, inside the file-system scope.
// Every path passes check_scoped_path (a NUL, a relative path or a place outside the scope is
// refused, links resolved first); operations through a handle rely on the check made when it was
// opened. A recursive remove or a folder rename first makes sure nothing beneath lies outside the
// scope, so no denied file is removed or moved out from under its deny pattern.
#pragma once
#include "pm/result.hpp"
#include "shell/facility/resources.hpp"
#include "shell/plugins.hpp"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::platform {
class FsWatcher;
}

namespace pm::shell::facility {

// A whole-file read or write, and one read through a handle, is held in memory up to this.
inline constexpr std::uint64_t kMaxFileTransfer = 512ull << 20;

struct FileInfo {
    bool is_file = false;
    bool is_directory = false;
    bool is_symlink = false;
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime_ms, atime_ms, birthtime_ms;  // since the epoch
    bool readonly = false;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0, gid = 0;
    std::uint64_t ino = 0, dev = 0, nlink = 0;
};

struct OpenOptions {
    bool read = true;
    bool write = false;
    bool append = false;
    bool truncate = false;
    bool create = false;
    bool create_new = false;  // fails when the file exists
    std::optional<std::uint32_t> mode;  // for a new file; the umask applies
};

enum class SeekFrom { Start, Current, End };

// An open file, shared by the calls of the page that opened it; closed once its handle is released
// and no call uses it any more.
class FileHandle final : public Resource {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() override;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // Up to `length` bytes (fewer at the end of the file; none there).
    Result<std::string> read(std::uint64_t length);
    Result<std::uint64_t> write(std::string_view bytes);
    Result<std::uint64_t> seek(std::int64_t offset, SeekFrom from);
    Result<void> truncate(std::uint64_t length);
    Result<FileInfo> stat();

private:
    std::mutex mutex_;
    int fd_;
};

// A text file read a batch of lines at a time.
class LineReader final : public Resource {
public:
    explicit LineReader(std::unique_ptr<std::FILE, int (*)(std::FILE*)> file) : file_(std::move(file)) {}
    struct Lines {
        std::vector<std::string> lines;  // without their "\n" (or "\r\n")
        bool done = false;               // nothing follows
    };
    // At most `max_lines` lines, or fewer once about 1 MiB is gathered.
    Result<Lines> next(std::size_t max_lines);

private:
    std::mutex mutex_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_;
    bool done_ = false;
};

Result<std::shared_ptr<FileHandle>> open_file(const FileSystemScope& scope, std::string_view path, const OpenOptions& options);
Result<std::string> read_file(const FileSystemScope& scope, std::string_view path);
Result<std::shared_ptr<LineReader>> read_text_file_lines(const FileSystemScope& scope, std::string_view path);

struct WriteOptions {
    bool append = false;
    bool create = true;
    bool create_new = false;
    std::optional<std::uint32_t> mode;
};
Result<void> write_file(const FileSystemScope& scope, std::string_view path, std::string_view bytes,
                        const WriteOptions& options);

struct DirEntry {
    std::string name;
    bool is_directory = false;
    bool is_file = false;
    bool is_symlink = false;
};
// Sorted by name.
Result<std::vector<DirEntry>> read_dir(const FileSystemScope& scope, std::string_view path);
// `recursive` also makes missing parents, each of which must lie in the scope as well.
Result<void> make_dir(const FileSystemScope& scope, std::string_view path, bool recursive, std::optional<std::uint32_t> mode);
Result<void> copy_file(const FileSystemScope& scope, std::string_view from, std::string_view to);
// A link is removed itself, never its target.
Result<void> remove_path(const FileSystemScope& scope, std::string_view path, bool recursive);
Result<void> rename_path(const FileSystemScope& scope, std::string_view from, std::string_view to);
Result<void> truncate_file(const FileSystemScope& scope, std::string_view path, std::uint64_t length);
// stat follows links; lstat describes a link itself.
Result<FileInfo> stat_path(const FileSystemScope& scope, std::string_view path, bool follow_links);
Result<bool> path_exists(const FileSystemScope& scope, std::string_view path);

// Changes below watched paths. A watched file is watched through its folder, so only its own
// changes are reported; changes of paths outside the scope are never reported.
enum class ChangeKind { Create, Modify, Remove };
struct PathChange {
    std::string path;
    ChangeKind kind = ChangeKind::Modify;
};
std::string_view change_kind_name(ChangeKind kind);
struct WatchOptions {
    bool recursive = false;
    std::chrono::milliseconds delay{50};  // a batch goes out once no change has come for this long
};
class PathWatch final : public Resource {
public:
    // Called on the watch's own thread, one batch at a time.
    using Sink = std::function<void(std::vector<PathChange> changes, std::vector<std::string> errors)>;
    static Result<std::shared_ptr<PathWatch>> start(const FileSystemScope& scope, const std::vector<std::string>& paths,
                                                    const WatchOptions& options, Sink sink);
    ~PathWatch() override;
    // Ends the deliveries (idempotent); once it returns, the sink is not called again.
    void stop();
    void released() override { stop(); }

    struct Impl;
    explicit PathWatch(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace pm::shell::facility
