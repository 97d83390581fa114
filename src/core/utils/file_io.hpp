// core/utils/file_io.hpp: whole reads and writes of files and descriptors, and the one text an
// operating-system error is reported in.
#pragma once
#include "pm/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <time.h>
#include <utility>

namespace pm::core::utils {

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// "<description> (os error <number>)"; a code of another category gives its own message.
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& ec);

// Writes all of `bytes`, retrying interrupted writes. Errors: os_error_text(errno), or
// "failed to write whole buffer" when the descriptor takes nothing.
Result<void> write_all(int fd, std::string_view bytes);

// Reads to the end, retrying interrupted reads, but never more than `limit` + 1 bytes: a result
// longer than `limit` tells the caller the source is over it. `reserve` sizes the buffer once.
// Error: os_error_text(errno).
Result<std::string> read_up_to(int fd, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
                               std::size_t reserve = 0);

// All of an open file, retrying interrupted reads, in a buffer sized once by its length: grown read
// by read, a large file would be copied into buffers of twice the size over and over. The length is
// the descriptor's fstat, or `opened` when the caller holds that already. Error: os_error_text(errno).
Result<std::string> read_to_end(int fd);
Result<std::string> read_to_end(int fd, const struct stat& opened);

// What a path that is there but is no regular file (a folder, a FIFO, a socket, a device) reads
// or writes as.
inline constexpr std::string_view kNotRegularFileText = "Not a regular file";

// Why open_regular_file gave no descriptor: the failed call's errno, or 0 when what lies at the
// path is no regular file.
struct OpenFailure {
    int code = 0;
    bool not_regular() const { return code == 0; }
    std::string text() const;    // kNotRegularFileText, or os_error_text(code)
    std::string reason() const;  // kNotRegularFileText, or strerror(code) alone
};

// Opens a file that a person or an agent named, for reading or writing (`flags` as open(2) takes
// them), and refuses anything but a regular file without ever waiting on it: a plain open of a
// FIFO sleeps until its other end opens, and a thread of the blocking pool would sleep with it.
// What lies at the path is looked at first (links followed unless O_NOFOLLOW), so a device is not
// opened at all; the open itself is O_NONBLOCK (a FIFO without a reader then fails with ENXIO, as
// a socket does) and checked with fstat. O_TRUNC is applied once the file is known to be regular;
// O_CLOEXEC and O_NOCTTY are always added, and the descriptor blocks again as usual when returned.
Result<UniqueFd, OpenFailure> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);
// The same for `name` relative to the open folder `dir_fd` (or AT_FDCWD).
Result<UniqueFd, OpenFailure> open_regular_file_at(int dir_fd, const char* name, int flags, mode_t mode = 0666);

// The bytes of a regular file, or nothing when it does not exist; any other failure is an error
// (os_error_text, or kNotRegularFileText for a folder, a FIFO, a socket or a device).
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);
// The same without the reason: none when the file is missing or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Why a whole-file replace failed: the step and its errno (0 when what lay in the way is no
// regular file, or the descriptor took nothing).
struct WriteFailure {
    // `refused`: the caller's check before the rename said no (its text in `message`).
    enum class Step { create, write, flush, refused, rename, flush_folder };
    Step step = Step::create;
    int code = 0;
    std::string message;
    std::string text() const;  // os_error_text(code), kNotRegularFileText, "failed to write whole buffer", or `message`
    std::string what() const;  // the step, then text(): "cannot create the temporary file: …"
    // The new bytes were whole on disk and only putting them in place failed.
    bool in_place() const { return step == Step::rename || step == Step::flush_folder; }
    // A caller's own words for it: `creating`, `writing` (its write and flush) or `committing`
    // (in_place()), then text(); a check before the rename that said no reads as its own text.
    std::string told(std::string_view creating, std::string_view writing, std::string_view committing) const;
    std::string told(std::string_view writing, std::string_view committing) const { return told(writing, writing, committing); }
};

struct ReplaceOptions {
    // The new file's mode: every file of the data folder is 0600.
    mode_t mode = 0600;
    // A user's file (a workspace's, an export): a replaced regular file keeps its mode, and a new
    // one is 0666 less the umask; `mode` is not used.
    bool keep_existing_mode = false;
    // Runs once the new bytes are durable, just before they replace the target (a check that the
    // file did not change meanwhile, that its folder is still the one opened); an error leaves
    // the target as it was.
    std::function<Result<void>()> before_rename;
};

// Replaces `target` whole with `pieces`, in order: a temporary sibling created exclusively and
// without following links ("<name>.tmp.<pid>.<random>"), all of it written (gathered, so a caller
// need not join its pieces into one buffer), flushed, renamed over the target, and the folder
// flushed. Whatever lies at the target (a link, a FIFO) is replaced, never written through; a
// folder there fails the rename. A failed step removes the temporary.
Result<void, WriteFailure> replace_file(const std::filesystem::path& target, std::span<const std::string_view> pieces,
                                        const ReplaceOptions& options = {});
Result<void, WriteFailure> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                        const ReplaceOptions& options = {});
// The same for `name` in the open folder `dir_fd`, for a caller that reached that folder without
// following links: the temporary and the rename stay in it.
Result<void, WriteFailure> replace_file_at(int dir_fd, const std::string& name, std::span<const std::string_view> pieces,
                                           const ReplaceOptions& options = {});
// The pieces in turns: each call of `next` hands the next ones (valid until the next call), an
// empty span ends them; so a caller can write a large file in bounded chunks of a buffer it
// keeps, filled again for each.
using PieceSource = std::function<std::span<const std::string_view>()>;
Result<void, WriteFailure> replace_file(const std::filesystem::path& target, const PieceSource& next,
                                        const ReplaceOptions& options = {});
Result<void, WriteFailure> replace_file_at(int dir_fd, const std::string& name, const PieceSource& next,
                                           const ReplaceOptions& options = {});

// What every temporary of replace_file for `target` starts with: "<name>.tmp." in its folder.
std::string temporary_name_prefix(const std::filesystem::path& target);

// Removes the temporaries replace_file left for `target` (a crash between create and rename),
// and the fixed "<name>.tmp" older versions wrote, when they are older than `older_than` (zero:
// all, for a caller that holds the lock every writer of `target` takes). Whatever the entry is,
// a FIFO or a link included, it goes, but for a folder, which is left where it is.
void remove_leftover_temporaries(const std::filesystem::path& target, std::chrono::seconds older_than);

// Opens `path` for appending, for journals and run records: created with `mode` when missing,
// never through a link, never waited on, and a regular file only (O_APPEND|O_CREAT|O_NOFOLLOW|
// O_NONBLOCK, then the check of open_regular_file).
Result<UniqueFd, OpenFailure> open_for_append(const std::filesystem::path& path, mode_t mode = 0600);

// The same opener and folder maker without the event-loop check, for the log (it writes from
// every thread, the loops included, and a line must not abort the program) and the crash report.
Result<UniqueFd, OpenFailure> open_for_append_anywhere(const std::filesystem::path& path, mode_t mode = 0600);
Result<void, OpenFailure> create_private_folders_anywhere(const std::filesystem::path& folder);

// Flushes a folder, so that a rename or create inside it is durable. Error: os_error_text.
Result<void> flush_folder(const std::filesystem::path& folder);

// Creates `folder` and any missing folder above it with mode 0700 (the data folder and the
// folders the program makes in it); folders already there keep their mode. The failure's text()
// or reason() is what a caller reports (a file in the way is ENOTDIR).
Result<void, OpenFailure> create_private_folders(const std::filesystem::path& folder);

// Moves `from` to `to` only when nothing is at `to` (renameat2 with RENAME_NOREPLACE; where the
// file system has no such rename, a hard link to `to` and then the removal of `from`): a copy
// kept aside is never replaced by the next. Empty on success; EEXIST when `to` is taken, else the
// failed call's error.
std::error_code move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// How far a file's times may lag a change to it: some file systems keep whole seconds (ext4 with
// 128-byte inodes, FAT, network file systems), and the clock they take them from moves in ticks.
inline constexpr std::chrono::seconds kFileTimeSlack{2};
// True when both the change and the modification time in `st` lie more than kFileTimeSlack
// before `began`, the time a read of the file began: only then can no change made since hide in
// the same times, and an outcome read from the file be kept while its stat stays as it was.
bool file_times_settled(const struct stat& st, const struct timespec& began);

// Renames a written temporary over its target; when the rename fails the temporary is removed
// and the rename's error comes back (empty on success).
std::error_code rename_or_remove(const std::filesystem::path& temp, const std::filesystem::path& target);

} // namespace pm::core::utils
