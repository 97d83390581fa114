/*
 * Keeps one full-text index per workspace folder and answers file searches from it or from a
 * direct scan of the tree. A refresh walks the workspace, compares sizes and modification times
 * with the map kept from the last run, and in one transaction deletes the rows of changed and
 * removed files and inserts the changed ones again. The map in memory and the manifest on disk
 * follow after the commit, so neither runs ahead of the database. Refresh, search and invalidation
 * meet at a per-workspace slot with its own mutex; a search that finds it taken scans directly
 * instead of waiting.
 */
#include "search/file_indexer.hpp"

#include "core/app_dirs.hpp"
#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"
#include "runtime/runtime.hpp"
#include "search/schema.hpp"
#include "workspace_files/protected_paths.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <sched.h>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace pm::search {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using Clock = std::chrono::steady_clock;

namespace {

// A file is one row in each table, with files.id equal to the rowid in files_text; search and
// deletion both join on that. The index on path is not unique, so a file's old rows must be
// deleted before it is inserted again. The last statement makes a match in the name weigh twice as
// much as one in the content.
constexpr std::string_view kFileSchema =
    "CREATE TABLE files(id INTEGER PRIMARY KEY, path TEXT NOT NULL, ext TEXT NOT NULL);"
    "CREATE INDEX files_path ON files(path);"
    "CREATE VIRTUAL TABLE files_text USING fts5(name, content, tokenize='chinese');"
    "INSERT INTO files_text(files_text, rank) VALUES('rank', 'bm25(2.0, 1.0)')";

// Lower case and without the dot, as file_extension returns them. The array size must equal the
// number of entries: a larger one would be filled up with empty strings, and a file without an
// extension, such as Makefile, would then count as non-text.
constexpr std::array<std::string_view, 51> kNonText = {
    "png", "jpg", "jpeg", "gif", "bmp", "ico", "webp", "svg", "avif", "mp3", "mp4", "avi", "mov",
    "wav", "ogg", "webm", "flac", "zip", "tar", "gz", "rar", "7z", "bz2", "xz", "zst", "pdf",
    "doc", "docx", "xls", "xlsx", "ppt", "pptx", "woff", "woff2", "ttf", "eot", "otf", "exe", "dll",
    "so", "dylib", "a", "lib", "sqlite", "db", "sqlite3", "pyc", "pyo", "class", "o", "obj"};

// Matched by name alone at any depth below the workspace. The workspace folder itself is not
// tested, so one that is called "build" is still walked. As above, the size must equal the number
// of entries.
constexpr std::array<std::string_view, 13> kSkippedDirs = {
    ".git", "dist", "venv", ".next", "build", ".venv", ".turbo", ".cache", "target", ".claude",
    "__pycache__", core::kDataFolderName, "node_modules"};

} // namespace

// Size and time in whole milliseconds are all that tells a changed file from an unchanged one. 12
// s and 345,678,901 ns become 12345; a rewrite of the same length within the same millisecond
// looks unchanged.
FileState file_state_from_metadata(const struct stat& st) {
    FileState s;
    s.size = static_cast<std::uint64_t>(st.st_size);
    // A time before 1970 has negative seconds, which the cast to unsigned would turn into a huge
    // number, so mtime_ms keeps its initial value.
    if (st.st_mtim.tv_sec >= 0)
        s.mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    return s;
}

namespace {

// With root "/w", "/w/src/a.cpp" gives "src/a.cpp". The prefix is compared byte by byte and not by
// path component, so the path passed in must have been built by joining names onto root. A path
// that does not begin with root comes back whole.
std::string relative_text(const fs::path& root, const fs::path& path) {
    std::string r = root.string(), p = path.string();
    if (p.size() > r.size() && p.compare(0, r.size(), r) == 0) {
        // The separator is skipped after the prefix instead of being counted into it, so a root of
        // "/w" and one of "/w/" give the same result.
        std::size_t cut = r.size();
        while (cut < p.size() && p[cut] == '/') ++cut;
        return core::text::to_valid_utf8(std::string_view(p).substr(cut));
    }
    return core::text::to_valid_utf8(p);
}

// The name holds the raw bytes from the disk, which are needed to open the file again; callers
// convert it to UTF-8 where it becomes text.
struct DirEntry {
    std::string name;
    // Describes a symbolic link itself and not its target, so a linked folder is not S_ISDIR and
    // the walks cannot run in circles through links.
    struct stat st;
};

// Entries of a folder with their link-not-followed metadata; unreadable ones are left out.
bool list_dir(const fs::path& dir, std::vector<DirEntry>& out) {
    // Cleared before anything can fail, so a false return leaves an empty list and not the entries
    // of an earlier folder.
    out.clear();
    // Opened as a descriptor first so that fstatat below resolves names against this very folder,
    // even if its path is renamed or replaced during the listing.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    // A failed fdopendir leaves the descriptor with us, so it is closed here; after success
    // closedir closes it as well.
    if (!d) {
        ::close(fd);
        return false;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        DirEntry entry;
        entry.name = std::string(name);
        if (::fstatat(fd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    return true;
}

// The test on metadata alone that the index walk and the direct scan share, so both consider the
// same files. Hidden files, links and special files are out; a file of exactly
// kMaxIndexedFileBytes is still in.
bool is_candidate(const DirEntry& e) {
    if (!S_ISREG(e.st.st_mode)) return false;
    if (e.name.starts_with('.')) return false;
    if (is_non_text_extension(file_extension(e.name))) return false;
    return static_cast<std::uint64_t>(e.st.st_size) <= kMaxIndexedFileBytes;
}

// Written piece by piece: an ordered JSON object finds each key by a linear search, so building
// the manifest of a large tree as one value took time quadratic in its files.
std::string manifest_text(std::string_view workspace, const std::unordered_map<std::string, FileState>& files) {
    auto append_string = [](std::string& out, std::string_view text) {
        append_json_string(out, text);
    };
    // Gives {"schemaVersion":N,"workspace":"...","files":{"a.txt":{"mtimeMs":1,"size":2}}}, the
    // files in the map's unspecified order. The key names must stay the same as those
    // read_manifest looks up.
    std::string out = "{\"schemaVersion\":" + std::to_string(kFileSchemaVersion) + ",\"workspace\":";
    // A guess of 64 bytes per file that spares most regrowth; longer paths just make the string
    // grow.
    out.reserve(64 + files.size() * 64);
    append_string(out, workspace);
    out += ",\"files\":{";
    bool first = true;
    for (const auto& [path, state] : files) {
        if (!first) out += ',';
        first = false;
        append_string(out, path);
        out += ":{\"mtimeMs\":";
        out += std::to_string(state.mtime_ms);
        out += ",\"size\":";
        out += std::to_string(state.size);
        out += '}';
    }
    out += "}}";
    return out;
}

struct Manifest {
    std::uint64_t schema_version = 0;
    std::string workspace;
    std::unordered_map<std::string, FileState> files;
};

// All or nothing: a file that cannot be read, broken JSON or a field of the wrong type gives no
// manifest at all, and load_existing_index then has the index built anew. The values of version
// and workspace are left for that caller to compare.
std::optional<Manifest> read_manifest(const fs::path& file) {
    auto text = core::utils::read_whole_file(file);
    if (!text) return std::nullopt;
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& j = *parsed;
    auto v = j.find("schemaVersion");
    auto w = j.find("workspace");
    auto f = j.find("files");
    if (v == j.end() || !v->is_number_unsigned() || w == j.end() || !w->is_string() || f == j.end() || !f->is_object())
        return std::nullopt;
    Manifest m;
    m.schema_version = v->get<std::uint64_t>();
    m.workspace = w->get<std::string>();
    for (const auto& [path, state] : f->items()) {
        // One bad entry rejects the whole manifest. If it were skipped and its file had since been
        // deleted, a refresh would not list the file as removed, and its rows would stay in the
        // index.
        if (!state.is_object()) return std::nullopt;
        auto t = state.find("mtimeMs");
        auto s = state.find("size");
        if (t == state.end() || !t->is_number_unsigned() || s == state.end() || !s->is_number_unsigned()) return std::nullopt;
        m.files[path] = FileState{t->get<std::uint64_t>(), s->get<std::uint64_t>()};
    }
    return m;
}

std::string_view file_name_of(std::string_view rel) {
    auto slash = rel.rfind('/');
    return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

// Writes the row in files first because its generated id becomes the rowid of the text row. It
// does not look for existing rows of the same path; callers have deleted them or begin with an
// empty database.
EngineResult<void> add_file_document(Connection& w, std::string_view rel, std::string_view content) {
    const std::string_view name = file_name_of(rel);
    // OR FAIL, as for the session documents: no statement savepoint, so the text table keeps its
    // pending terms in memory instead of writing a segment per file. The id is read back as
    // there, without RETURNING's temporary table.
    Statement* insert = PM_TRY(w.cached("INSERT OR FAIL INTO files(path, ext) VALUES(?1, ?2)"));
    // A named local and not a temporary, because bind_view keeps only a view that run() still
    // reads.
    const std::string ext = file_extension(name);
    insert->bind_view(1, rel).bind_view(2, ext);
    PM_TRY_VOID(insert->run());
    // Taken right after its own insert, since a later insert on this connection would replace the
    // value.
    const std::int64_t id = w.last_insert_rowid();
    Statement* text = PM_TRY(w.cached("INSERT INTO files_text(rowid, name, content) VALUES(?1, ?2, ?3)"));
    text->bind(1, id).bind_view(2, name).bind_view(3, content);
    return text->run();
}

// The affinity mask can allow fewer CPUs than the machine has, as under taskset or a container's
// cpuset. The call fails when the kernel's mask does not fit into cpu_set_t; the fallback may
// report 0, hence the minimum of 1.
unsigned usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Borrows the path strings from the caller's container, which must stay alive and keep its
// elements in place until add_files returns.
struct FileJob {
    const std::string* rel;
    const fs::path* path;
    FileState state;
};

// The file's text read and cut, for its insert.
struct PreparedFile {
    // Empty when the file turned out not to be indexable; `ready` tells that apart from a file not
    // yet read.
    std::optional<std::string> text;
    CutDocument cut;
    std::exception_ptr failure;  // what the helper threw, rethrown by the inserting thread
    // Guarded by the mutex in add_files. Until it is set the rest of the slot belongs to the
    // helper that claimed the file, afterwards to the inserting thread, so neither needs the lock
    // to work on the text.
    bool ready = false;
};

// Text read ahead of the inserts, at most: it and its tokens wait in memory.
constexpr std::uint64_t kAheadBytes = 4u << 20;
// A second bound beside the bytes, since empty and tiny files hardly add to those. It also caps
// the length of the ring.
constexpr std::size_t kAheadFiles = 512;
// Fewer files are read and cut on the inserting thread alone.
constexpr std::size_t kFilesForHelpers = 32;
// The inserts stay on one thread, so the number of helpers is capped even where more CPUs are
// free.
constexpr unsigned kMaxHelpers = 3;
// Idle helpers are woken once this many files were taken off, not for each: a wake-up is a
// hand-off between threads, which costs more than a file's insert on a busy machine.
constexpr std::size_t kWakeStride = 16;

// Indexes the files in the jobs' order; `done(i, indexed)` for each (not indexed: unreadable,
// changed since the walk, or not UTF-8). The inserts stay on this thread, as the connection's
// work must; a few helper threads read and cut the files a bounded stretch ahead, and the
// tokenizer replays their cuts, so the segmentation of one file overlaps the inserts of others.
void add_files(Connection& w, const Segmenter& segmenter, const std::vector<FileJob>& jobs,
               workspace_files::ProtectedIdentities& protect, const std::function<void(std::size_t, bool)>& done) {
    // The plain path, for short lists and single CPUs, and also for the case that no helper thread
    // could be started.
    auto one_by_one = [&] {
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            auto text = read_indexable_file(*jobs[i].path, jobs[i].state, protect);
            if (text) (void)add_file_document(w, *jobs[i].rel, *text);
            done(i, text.has_value());
        }
    };
    const unsigned cpus = usable_cpu_count();
    if (jobs.size() < kFilesForHelpers || cpus < 2) return one_by_one();
    const std::size_t window = std::min(kAheadFiles, jobs.size());
    // File i uses slot i % window. With a window of 512, file 512 shares slot 0 with file 0; the
    // limit claimed < consumed + window holds it back until file 0 has been inserted and its slot
    // emptied.
    std::vector<PreparedFile> ring(window);
    std::mutex mutex;
    std::condition_variable made, taken;
    // Guarded by the mutex. `claimed` is the next file a helper takes and `consumed` the number of
    // files finished, so the files from consumed up to claimed are being read or waiting.
    // `woken_at` is the value of consumed at the last wake-up, `idle` the number of helpers
    // asleep.
    std::size_t claimed = 0, consumed = 0, woken_at = 0, idle = 0;
    std::size_t awaited = jobs.size();  // the file the inserting thread waits for; none
    // Sum of the sizes seen by the walk, not of the bytes read. The same figure is added at the
    // claim and subtracted after the insert, so it returns to zero even when a file could not be
    // read.
    std::uint64_t ahead_bytes = 0;
    bool stopping = false;
    auto helper = [&] {
        for (;;) {
            std::size_t i;
            {
                std::unique_lock lock(mutex);
                // With 3 MiB ahead a 2 MiB file has to wait, as the sum would pass 4 MiB. Without
                // the exception for claimed == consumed, a file larger than the whole budget would
                // never be claimed and the inserts would wait for it forever.
                auto may_claim = [&] {
                    // The end of the work also counts as true, so that a sleeping helper gets out
                    // of the wait; the test after the wait then ends it.
                    if (stopping || claimed == jobs.size()) return true;
                    // The file the inserts need next is always taken; others while there is room.
                    return claimed < consumed + window &&
                           (claimed == consumed || ahead_bytes + jobs[claimed].state.size <= kAheadBytes);
                };
                // `idle` covers the actual sleep alone, which lets the inserting thread leave out
                // the notification when nobody is waiting.
                if (!may_claim()) {
                    ++idle;
                    taken.wait(lock, may_claim);
                    --idle;
                }
                if (stopping || claimed == jobs.size()) return;
                i = claimed++;
                ahead_bytes += jobs[i].state.size;
            }
            PreparedFile& slot = ring[i % window];
            // An exception leaving a thread function would end the process, so it is stored and
            // thrown again on the inserting thread.
            try {
                slot.text = read_indexable_file(*jobs[i].path, jobs[i].state, protect);
                // These must be the very texts that add_file_document binds, the bare name and the
                // content, because the tokenizer replays a cut only for an equal text. The cut may
                // refer to slot.text, which therefore stays untouched until the insert is done.
                if (slot.text) slot.cut.cut(segmenter, {file_name_of(*jobs[i].rel), *slot.text});
            } catch (...) {
                slot.failure = std::current_exception();
            }
            bool wake;
            {
                // Setting the flag under the lock also publishes the text and the cut written
                // without it. A notification is needed only if the inserting thread is waiting for
                // exactly this file.
                std::lock_guard lock(mutex);
                slot.ready = true;
                wake = awaited == i;
            }
            if (wake) made.notify_one();
        }
    };
    std::vector<std::thread> helpers;
    // Stops and joins the helpers on each way out, exceptions included; destroying a joinable
    // std::thread would terminate the process. It is declared after everything the helpers refer
    // to, so it is destroyed first, while the ring, the mutex and the counters still exist.
    struct Joiner {
        std::mutex& mutex;
        std::condition_variable& taken;
        bool& stopping;
        std::vector<std::thread>& threads;
        ~Joiner() {
            {
                // Without the lock the flag could change between a helper's test of the condition
                // and its sleep, and that helper would miss the notification and hold up the join.
                std::lock_guard lock(mutex);
                stopping = true;
            }
            taken.notify_all();
            for (auto& t : threads) t.join();
        }
    } joiner{mutex, taken, stopping, helpers};
    // Leaves one CPU to the inserting thread: 2 CPUs give 1 helper, 4 or more give 3.
    for (unsigned h = 0, n = std::min(cpus - 1, kMaxHelpers); h < n; ++h) {
        try {
            helpers.emplace_back(runtime::entering_this_runtime(helper));
        } catch (const std::system_error&) {
            break;  // as many helpers as the system gives
        }
    }
    // Without a helper nothing would ever set `ready`, and the loop below would wait forever.
    if (helpers.empty()) return one_by_one();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        PreparedFile& slot = ring[i % window];
        {
            std::unique_lock lock(mutex);
            if (!slot.ready) {
                // Set while holding the lock that the helper takes to set `ready`, so either the
                // flag is already seen here or the helper sees that it must notify.
                awaited = i;
                made.wait(lock, [&] { return slot.ready; });
                // Back to an index no job has, so helpers do not notify for nothing.
                awaited = jobs.size();
            }
        }
        // Unwinding from here makes the joiner stop the helpers, and the caller's uncommitted
        // transaction is rolled back.
        if (slot.failure) std::rethrow_exception(slot.failure);
        if (slot.text) {
            // Must live on this thread for the whole insert, since the tokenizer looks for the
            // cuts while FTS5 runs.
            ReplayCuts replay(slot.cut);
            (void)add_file_document(w, *jobs[i].rel, *slot.text);
        }
        // Called on the inserting thread and outside the lock, so callbacks may change the
        // caller's maps without locking.
        done(i, slot.text.has_value());
        // The slot must be empty before `consumed` goes up below: from then on a helper may claim
        // file i + window and write into the same slot.
        slot.text.reset();
        slot.cut.clear();
        bool wake;
        {
            std::lock_guard lock(mutex);
            slot.ready = false;
            ++consumed;
            ahead_bytes -= jobs[i].state.size;
            // At 16 files per wake-up, a wake at 512 is followed by the next at 528. Waking is
            // urgent only when claimed == consumed; before that the files already claimed keep the
            // inserts going, so helpers that sleep on cannot stall the loop.
            wake = idle > 0 && (claimed == consumed || consumed - woken_at >= kWakeStride);
            if (wake) woken_at = consumed;
        }
        if (wake) taken.notify_all();
    }
}

// The text rows go first because they are found through the ids in files; the other order would
// leave them behind with nothing pointing to them. A path without rows is no error.
EngineResult<void> delete_file_documents(Connection& w, std::string_view rel) {
    for (const char* sql : {"DELETE FROM files_text WHERE rowid IN (SELECT id FROM files WHERE path = ?1)",
                            "DELETE FROM files WHERE path = ?1"}) {
        Statement* stmt = PM_TRY(w.cached(sql));
        stmt->bind(1, rel);
        PM_TRY_VOID(stmt->run());
    }
    return {};
}

// Follows links, and gives false instead of throwing when the path does not exist or cannot be
// examined.
bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

} // namespace

// The 64-bit FNV-1a hash: each byte is XORed in before the multiplication, which wraps modulo
// 2^64. The result names folders on disk, so a change here would cut off the indexes already
// built.
std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

// 16 hex digits plus the terminating zero fill the 17 bytes. The workspace text is hashed as
// given, so "/w" and "/w/" get different folders. Should two workspaces share a hash, the
// workspace name in the manifest tells load_existing_index that the folder is not its own.
fs::path index_dir_for_workspace(const fs::path& index_root, std::string_view workspace) {
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(fnv1a64(workspace)));
    return index_root / name;
}

// The test for a leading dot already covers the dotted names in the list, and other hidden folders
// too.
bool should_skip_dir(std::string_view name) {
    if (name.starts_with('.')) return true;
    return std::find(kSkippedDirs.begin(), kSkippedDirs.end(), name) != kSkippedDirs.end();
}

bool is_non_text_extension(std::string_view lowered_ext) {
    return std::find(kNonText.begin(), kNonText.end(), lowered_ext) != kNonText.end();
}

// "a.tar.GZ" gives "gz"; "Makefile", ".bashrc" and "notes." give an empty string, which
// is_non_text_extension does not hold for non-text.
std::string file_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return core::text::to_lower_full(name.substr(dot + 1));
}

namespace {

// Whether the device's mount is a devtmpfs, which statfs reports as a tmpfs.
bool is_devtmpfs(dev_t dev) {
    // The mount table is needed because both file systems report the same magic number. If it
    // cannot be read, the answer is no and the folder is treated as an ordinary tmpfs.
    auto table = core::utils::read_whole_file("/proc/self/mountinfo");
    if (!table) return false;
    const std::string id = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    std::string_view rest = *table;
    while (!rest.empty()) {
        // A last line without a newline is still taken: find gives npos, the line is all that
        // remains, and `rest` becomes empty and ends the loop.
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // "<id> <parent> <major:minor> <root> <mount point> <options> [tags] - <type> ..."
        std::size_t a = line.find(' '), b = a == std::string_view::npos ? a : line.find(' ', a + 1);
        std::size_t c = b == std::string_view::npos ? b : line.find(' ', b + 1);
        // The number of optional tags varies, so the type is found through the separator and not
        // by counting fields. In "25 30 0:6 / /dev rw shared:2 - devtmpfs udev rw" the third field
        // is "0:6" and the type "devtmpfs". Spaces inside mount points are written as \040, so
        // they cannot imitate the separator.
        std::size_t dash = line.find(" - ");
        if (c == std::string_view::npos || dash == std::string_view::npos || line.substr(b + 1, c - b - 1) != id) continue;
        std::string_view type = line.substr(dash + 3);
        return type.substr(0, type.find(' ')) == "devtmpfs";
    }
    return false;
}

// A folder where the device changes (the top of a walk, a mount point) is looked at again.
bool enters_pseudo_file_system(const fs::path& dir, dev_t dev, dev_t parent_dev) {
    // The comparison comes first so that folders on the same device as their parent cost no
    // further system calls.
    return dev != parent_dev && is_pseudo_file_system(dir);
}

// `rel_dir`: the folder's path below the root with a trailing "/", or "" for the root; carried
// down the walk so that no file's path is cut out of its full path again. `dev`: its device.
void walk_below(const fs::path& dir, dev_t dev, const std::string& rel_dir, WalkedFiles& files) {
    std::vector<DirEntry> entries;
    // A folder that cannot be listed adds nothing and raises no error; a refresh then sees its
    // earlier files as removed.
    if (!list_dir(dir, entries)) return;
    for (const auto& e : entries) {
        fs::path path = dir / e.name;
        if (S_ISDIR(e.st.st_mode)) {
            // At a mount point fstatat reports the device of the mounted file system, so
            // e.st.st_dev differs from `dev` exactly where the closer look is wanted.
            if (!should_skip_dir(core::text::to_valid_utf8(e.name)) && !enters_pseudo_file_system(path, e.st.st_dev, dev))
                walk_below(path, e.st.st_dev, rel_dir + e.name + "/", files);
            continue;
        }
        if (S_ISLNK(e.st.st_mode)) continue;
        if (!is_candidate(e)) continue;
        // The key is the UTF-8 text stored in the index and manifest; the path beside it keeps the
        // raw bytes for opening the file.
        files[core::text::to_valid_utf8(rel_dir + e.name)] = {std::move(path), file_state_from_metadata(e.st)};
    }
}
} // namespace

// `dir` may be the root or a folder below it, and the keys are relative to the root either way:
// root "/w" and dir "/w/src" start with "src/". A dir that does not begin with root adds nothing.
void walk_dir(const fs::path& root, const fs::path& dir, WalkedFiles& files) {
    std::string rel_dir;
    if (dir != root) {
        std::string r = root.string(), d = dir.string();
        if (d.size() <= r.size() || d.compare(0, r.size(), r) != 0) return;
        std::size_t cut = r.size();
        while (cut < d.size() && d[cut] == '/') ++cut;
        rel_dir = d.substr(cut) + "/";
    }
    struct stat st {};
    // stat follows links, so a workspace that is itself a link is walked. The top has no parent
    // device to compare with, so its file system is checked without that shortcut.
    if (::stat(dir.c_str(), &st) != 0 || is_pseudo_file_system(dir)) return;
    walk_below(dir, st.st_dev, rel_dir, files);
}

bool is_pseudo_file_system(const fs::path& dir) {
    struct statfs info {};
    // If the file system cannot be queried it counts as ordinary, and the walk goes on.
    if (::statfs(dir.c_str(), &info) != 0) return false;
    switch (info.f_type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case TRACEFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC: return true;
    // An ordinary tmpfs, often mounted at /tmp, may hold a workspace, so the magic number alone
    // does not decide; only a devtmpfs is refused.
    case TMPFS_MAGIC:
    case RAMFS_MAGIC: {
        struct stat st {};
        return ::stat(dir.c_str(), &st) == 0 && is_devtmpfs(st.st_dev);
    }
    default: return false;
    }
}

// Returns the text only if the file still has the state the walk saw, so what is indexed belongs
// to the size and time recorded for it. A file that changed in between gives nothing, is left out
// of the map, and so counts as changed at the next refresh.
std::optional<std::string> read_indexable_file(const fs::path& path, const FileState& expected,
                                               workspace_files::ProtectedIdentities& protect) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxIndexedFileBytes || !(file_state_from_metadata(st) == expected)) return std::nullopt;
    // Neither the open (a FIFO put in the file's place) nor a read (/proc/kmsg while it has
    // nothing: EAGAIN) may wait; either makes the file not indexable.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat opened {};
    // The path may have come to name another file between lstat and open, so type and state are
    // checked again on the descriptor, which is the file the bytes come from. The check for
    // protected files uses the descriptor for the same reason.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !(file_state_from_metadata(opened) == expected) ||
        !protect.check_descriptor(fd)) {
        ::close(fd);
        return std::nullopt;
    }
    auto bytes = core::utils::read_up_to(fd, kMaxIndexedFileBytes, static_cast<std::size_t>(st.st_size));
    ::close(fd);
    // A file can grow while it is being read, so the limit is applied once more to the bytes
    // obtained.
    if (!bytes || bytes->size() > kMaxIndexedFileBytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// Callers run this after the database commit. If it fails, the older manifest stands for a newer
// database; the next load then sees the difference as changed files and indexes them again, which
// deletes their rows first and so adds no duplicates.
Result<void> persist_manifest(const fs::path& index_root, std::string_view workspace,
                              const std::unordered_map<std::string, FileState>& files) {
    fs::path dir = index_dir_for_workspace(index_root, workspace);
    if (auto made = core::utils::create_private_folders(dir); !made)
        return error("Failed to create file index dir: " + made.error().text());
    std::string text;
    try {
        text = manifest_text(workspace, files);
    } catch (const std::exception& e) {
        return error("Failed to serialize file index manifest: " + std::string(e.what()));
    }
    if (auto written = core::utils::replace_file(dir / ".file_index_manifest.json", text, {.mode = 0600}); !written)
        return error(written.error().told("Failed to write file index manifest temp file: ",
                                          "Failed to replace file index manifest: "));
    if (auto written = core::utils::replace_file(dir / ".schema_version", std::to_string(kFileSchemaVersion), {.mode = 0600});
        !written)
        return error("Failed to write file index schema version: " + written.error().text());
    return ok();
}

// Three outcomes: an index; an empty optional, meaning there is nothing usable and the caller may
// build or scan; or an error, which is kept for a reader that fails after all other checks have
// passed.
Result<std::optional<WorkspaceFileIndex>> load_existing_index(const fs::path& index_root, std::string_view workspace,
                                                              const std::shared_ptr<const Segmenter>& segmenter) {
    using Loaded = std::optional<WorkspaceFileIndex>;
    IndexFolder folder{index_dir_for_workspace(index_root, workspace)};
    if (!folder.exists()) return Loaded{};
    auto stored = read_schema_version(folder.folder);
    if (stored != kFileSchemaVersion) {
        unified_log(LogLevel::Warn, "[search] Workspace index schema version mismatch for " + std::string(workspace) +
                                        " (stored=" + debug_optional(stored) + ", current=" +
                                        std::to_string(kFileSchemaVersion) + "); rebuilding");
        return Loaded{};
    }
    auto manifest = read_manifest(folder.folder / ".file_index_manifest.json");
    if (!manifest) {
        unified_log(LogLevel::Warn, "[search] Workspace index manifest missing or invalid for " + std::string(workspace) +
                                        "; rebuilding");
        return Loaded{};
    }
    if (manifest->schema_version != kFileSchemaVersion || manifest->workspace != workspace) {
        unified_log(LogLevel::Warn, "[search] Workspace index manifest mismatch for " + std::string(workspace) + "; rebuilding");
        return Loaded{};
    }
    // Opened merely to learn whether the database can be used, then closed on return; the 1 MiB
    // cache is enough for that.
    auto probe = folder.open(Connection::Mode::ReadWrite, segmenter, 1 << 20);
    if (!probe) {
        unified_log(LogLevel::Warn, "[search] Failed to open persisted workspace index for " + std::string(workspace) + ": " +
                                        probe.error().detail + "; rebuilding");
        return Loaded{};
    }
    // The pool sits behind a unique_ptr because leases keep its address and its mutex cannot be
    // moved; the index itself can then be moved into the slot.
    WorkspaceFileIndex index{folder, std::make_unique<ReaderPool>(folder, segmenter), std::move(manifest->files)};
    if (auto reader = index.readers->acquire(); !reader)
        return error("Failed to create file index reader: " + reader.error().detail);
    unified_log(LogLevel::Info, "[search] Loaded persisted workspace index: " + std::to_string(index.files.size()) +
                                    " files for " + std::string(workspace));
    return Loaded(std::move(index));
}

// A root that cannot be created is not reported here; it shows up as an error when build_index
// fails to create a database below it.
FileIndexManager::FileIndexManager(fs::path index_root, std::shared_ptr<const Segmenter> segmenter, fs::path home)
    : index_root_(std::move(index_root)), segmenter_(std::move(segmenter)), home_(std::move(home)) {
    (void)core::utils::create_private_folders(index_root_);
}

// The table lock covers the lookup alone. The shared pointer keeps the slot alive for its user
// even if invalidate_index puts another in its place meanwhile.
Result<std::shared_ptr<FileIndexManager::Slot>> FileIndexManager::slot_for(const std::string& workspace) {
    std::lock_guard lock(table_mutex_);
    auto& slot = slots_[workspace];
    if (!slot) slot = std::make_shared<Slot>();
    return slot;
}

// The caller holds the slot's mutex. The slot receives the index at the very end, so a failure on
// the way leaves it without one.
Result<void> FileIndexManager::build_index(Slot& slot, const std::string& workspace) {
    IndexFolder folder{index_dir_for_workspace(index_root_, workspace)};
    std::error_code ec;
    (void)core::utils::create_private_folders(folder.folder);
    auto made = folder.create(kFileSchema, segmenter_);
    if (!made) {
        // A database file left by an earlier or damaged index makes create fail, so the folder is
        // emptied and creation tried once more; a second failure is final.
        fs::remove_all(folder.folder, ec);
        (void)core::utils::create_private_folders(folder.folder);
        made = folder.create(kFileSchema, segmenter_);
        if (!made) return error("Failed to create file index: " + made.error().detail);
    }
    std::unordered_map<std::string, FileState> files;
    {
        auto writer = folder.open(Connection::Mode::ReadWrite, segmenter_, kFileWriterBudgetBytes);
        if (!writer) return error("Failed to create file index writer for initial build: " + writer.error().detail);
        // Declared after the writer, so on an early return it rolls back while the connection is
        // still open.
        auto tx = Transaction::begin(**writer);
        if (!tx) return error("Failed to create file index writer for initial build: " + tx.error().detail);
        // A workspace that is not a folder gives an empty index and not an error.
        if (is_dir(workspace)) {
            WalkedFiles walked;
            walk_dir(workspace, workspace, walked);
            std::vector<FileJob> jobs;
            jobs.reserve(walked.size());
            for (const auto& [rel, entry] : walked) jobs.push_back({&rel, &entry.first, entry.second});
            workspace_files::ProtectedIdentities protect(home_);
            add_files(**writer, *segmenter_, jobs, protect, [&](std::size_t i, bool indexed) {
                // Files that could not be indexed get no entry and are therefore tried again by
                // the next refresh.
                if (indexed) files[*jobs[i].rel] = jobs[i].state;
            });
        }
        if (auto done = tx->commit(); !done) return error("commit failed: " + done.error().detail);
    }
    WorkspaceFileIndex index{folder, std::make_unique<ReaderPool>(folder, segmenter_), {}};
    if (auto reader = index.readers->acquire(); !reader)
        return error("Failed to create file index reader: " + reader.error().detail);
    if (auto saved = persist_manifest(index_root_, workspace, files); !saved)
        return error("Failed to persist workspace index manifest after build: " + saved.error());
    unified_log(LogLevel::Info, "[search] Indexed " + std::to_string(files.size()) + " files for workspace: " + workspace);
    index.files = std::move(files);
    slot.index = std::move(index);
    return ok();
}

// Returns the number of files and how many of them were changed, new or removed. If of 100 files
// two are edited, one is added and one deleted, the result is {100, 4}.
Result<std::pair<std::uint64_t, std::uint64_t>> FileIndexManager::refresh_or_create(const std::string& workspace) {
    auto slot = PM_TRY(slot_for(workspace));
    std::lock_guard lock(slot->mutex);
    // Set when an exception broke off earlier work and the slot's state is no longer known.
    // Refresh and search then refuse the slot; invalidate_index puts a fresh one in its place.
    if (slot->poisoned) return error("file index slot mutex poisoned: " + runtime::detail::poisoned_lock_message());
    try {
        if (!slot->index) {
            auto loaded = PM_TRY(load_existing_index(index_root_, workspace, segmenter_));
            if (loaded) slot->index = std::move(*loaded);
            else PM_TRY_VOID(build_index(*slot, workspace));
        }
        // A workspace folder that has gone, perhaps an unmounted disk, leaves the index as it was
        // instead of emptying it.
        if (!is_dir(workspace)) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
        auto start = Clock::now();
        WorkspaceFileIndex& index = *slot->index;
        WalkedFiles walked;
        walk_dir(workspace, workspace, walked);
        // Most refreshes find nothing changed, which is told without building a new table.
        bool same = walked.size() == index.files.size();
        for (auto it = walked.begin(); same && it != walked.end(); ++it) {
            auto old = index.files.find(it->first);
            same = old != index.files.end() && old->second == it->second.second;
        }
        if (same) return std::pair<std::uint64_t, std::uint64_t>{walked.size(), 0};
        std::unordered_map<std::string, FileState> fresh;
        fresh.reserve(walked.size());
        std::vector<std::pair<std::string, fs::path>> changed;
        for (const auto& [rel, entry] : walked) {
            auto old = index.files.find(rel);
            // Files refused last time have no entry in the map, so they land here at each refresh
            // and are tried again.
            if (old == index.files.end() || !(old->second == entry.second)) changed.emplace_back(rel, entry.first);
            fresh[rel] = entry.second;
        }
        std::vector<std::string> removed;
        for (const auto& [rel, state] : index.files)
            if (!fresh.contains(rel)) removed.push_back(rel);
        // Taken before add_files erases the files it could not index, so these are still part of
        // the total.
        const std::uint64_t total = fresh.size();
        if (changed.empty() && removed.empty()) {
            index.files = std::move(fresh);
            return std::pair<std::uint64_t, std::uint64_t>{total, 0};
        }
        {
            auto writer = index.folder.open(Connection::Mode::ReadWrite, segmenter_, kFileWriterBudgetBytes);
            if (!writer) return error("Failed to create file index writer for refresh: " + writer.error().detail);
            auto tx = Transaction::begin(**writer);
            if (!tx) return error("Failed to create file index writer for refresh: " + tx.error().detail);
            // Must come before the inserts, because add_file_document would put a second row
            // beside the old one. For a new file it deletes nothing.
            for (const auto& [rel, path] : changed) (void)delete_file_documents(**writer, rel);
            for (const auto& rel : removed) (void)delete_file_documents(**writer, rel);
            std::vector<FileJob> jobs;
            jobs.reserve(changed.size());
            for (const auto& [rel, path] : changed) jobs.push_back({&rel, &path, fresh[rel]});
            workspace_files::ProtectedIdentities protect(home_);
            add_files(**writer, *segmenter_, jobs, protect, [&](std::size_t i, bool indexed) {
                // The old rows are already gone, so the entry must go too. The jobs point into
                // `changed` and not into `fresh`, so erasing here leaves their pointers valid.
                if (!indexed) fresh.erase(*jobs[i].rel);
            });
            if (auto done = tx->commit(); !done) return error("commit failed: " + done.error().detail);
        }
        // Follows the commit directly and comes before the manifest is written, so the map in
        // memory matches the database even if that write fails.
        index.files = std::move(fresh);
        if (auto saved = persist_manifest(index_root_, workspace, index.files); !saved)
            return error("Failed to persist workspace index manifest after refresh: " + saved.error());
        const std::uint64_t count = changed.size() + removed.size();
        unified_log(LogLevel::Info, "[search] Refreshed workspace index: " + std::to_string(count) + " changed, " +
                                        std::to_string(total) + " total for " + workspace + " (" +
                                        std::to_string(static_cast<long long>(ms_since(start) + 0.5)) + "ms)");
        return std::pair<std::uint64_t, std::uint64_t>{total, count};
    } catch (...) {
        slot->poisoned = true;
        throw;
    }
}

Result<void> FileIndexManager::invalidate_index(const std::string& workspace) {
    // The table lock is never held while waiting for a slot: a long refresh of this workspace
    // would stop every other workspace's search and refresh with it. In the meantime a fresh slot,
    // held here until the folder is gone, stands for the workspace: a search of it scans directly
    // and a refresh waits, so nothing is built into the folder being removed.
    auto standing = std::make_shared<Slot>();
    // Locked before the slot is put into the table, so no refresh can get hold of it first.
    std::unique_lock hold(standing->mutex);
    // Declared before old_lock, so the mutex is released before the slot that contains it can be
    // destroyed.
    std::shared_ptr<Slot> old;
    {
        std::lock_guard table(table_mutex_);
        auto& entry = slots_[workspace];
        old = std::exchange(entry, standing);
    }
    // The old slot stays held until the folder is gone too: a caller that took it before the swap
    // must not build into the folder being removed either.
    std::unique_lock<std::mutex> old_lock;
    if (old) {
        // Waits for a refresh or search still running on the old slot. Invalidations at the same
        // time form a chain, each waiting for the slot it replaced, so they cannot block one
        // another in a circle.
        old_lock = std::unique_lock(old->mutex);
        if (old->poisoned) return error("file index slot mutex poisoned: " + runtime::detail::poisoned_lock_message());
        // Drops the pool with its idle connections before the files under them are deleted.
        old->index.reset();
    }
    fs::path dir = index_dir_for_workspace(index_root_, workspace);
    return remove_index_path(dir, {"Failed to stat workspace file index dir", "Failed to remove workspace file index dir",
                                   "Failed to remove workspace file index path"});
}

Result<FileSearchResult> FileIndexManager::search(std::string_view query, const std::string& workspace, std::size_t limit,
                                                  std::size_t lines_per_file) {
    auto start = Clock::now();
    FileSearchResult result;
    if (limit == 0) return result;
    auto slot = PM_TRY(slot_for(workspace));
    // Never waits: a refresh may hold the slot for long. Another search of the same workspace
    // holds it as well, so of two overlapping searches one scans directly.
    std::unique_lock lock(slot->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        unified_log(LogLevel::Info, "[search] Workspace index busy for " + workspace + "; using direct scan fallback");
        return direct_search_workspace_files(query, workspace, limit, lines_per_file, start, home_);
    }
    if (slot->poisoned) return error("file index slot mutex poisoned: " + runtime::detail::poisoned_lock_message());
    if (!slot->index) {
        // Loads an index found on disk but does not build one; building is left to
        // refresh_or_create.
        auto loaded = PM_TRY(load_existing_index(index_root_, workspace, segmenter_));
        if (!loaded) {
            unified_log(LogLevel::Info, "[search] No warm workspace index for " + workspace + "; using direct scan fallback");
            return direct_search_workspace_files(query, workspace, limit, lines_per_file, start, home_);
        }
        slot->index = std::move(*loaded);
    }
    auto match = build_match_query(query, *segmenter_);
    if (!match) return error("Query parse error: " + match.error());
    const std::string lowered = core::text::to_lower_full(query);
    // A query that leaves no words to match has no match text and ends as an empty result, not as
    // an error.
    if (*match) {
        auto reader = slot->index->readers->acquire();
        if (!reader) return error("Search error: " + reader.error().detail);
        // The inner query ranks and limits first, so content is fetched for at most `limit` files.
        // The join does not promise to keep that order, hence the second ORDER BY.
        auto stmt = (*reader)->cached(
            "WITH top AS (SELECT rowid AS id, rank FROM files_text WHERE files_text MATCH ?1 ORDER BY rank LIMIT ?2) "
            "SELECT f.path, t.name, t.content FROM top JOIN files f ON f.id = top.id "
            "JOIN files_text t ON t.rowid = top.id ORDER BY top.rank");
        if (!stmt) return error("Search error: " + stmt.error().detail);
        Statement& s = **stmt;
        // Clamped because a larger value would turn negative in the cast, and SQLite takes a
        // negative LIMIT as no limit.
        s.bind(1, **match).bind(2, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
        while (true) {
            auto row = s.step();
            if (!row) {
                // The statement is kept with the pooled connection; left unreset it would hold its
                // read transaction open and go on seeing the old snapshot.
                s.reset();
                return error("Search error: " + row.error().detail);
            }
            if (!*row) break;
            FileSearchHit hit;
            hit.path = s.text(0);
            hit.name = s.text(1);
            hit.matches = find_matching_lines(s.text(2), lowered, lines_per_file);
            // The index matches any one part of the query, whereas this keeps a hit only if it has
            // matching lines or its name contains the whole lowered query. As the LIMIT was
            // applied earlier, fewer than `limit` hits can remain.
            if (hit.matches.empty() && core::text::to_lower_full(hit.name).find(lowered) == std::string::npos) continue;
            // A hit by name alone shows a count of 1 but adds nothing to total_matches; with three
            // matching lines both figures go up by 3.
            hit.match_count = std::max<std::uint64_t>(1, hit.matches.size());
            result.total_matches += hit.matches.size();
            result.hits.push_back(std::move(hit));
        }
        s.reset();
    }
    result.total_files = result.hits.size();
    result.query_time_ms = ms_since(start);
    return result;
}

namespace {

struct DirectScan {
    const fs::path& root;
    workspace_files::ProtectedIdentities& protect;
    std::string lowered;
    std::size_t limit;
    std::size_t lines_per_file;
    std::vector<FileSearchHit> hits;
    std::uint64_t total_matches = 0;
    std::size_t scanned = 0;

    // Bounds the work as well as the result: a rare word in a huge tree stops at
    // kDirectScanFileLimit files, however few hits there are.
    bool full() const { return hits.size() >= limit || scanned >= kDirectScanFileLimit; }

    // True when it stopped early. `dev`: the folder's device.
    bool walk(const fs::path& dir, dev_t dev) {
        if (full()) return true;
        std::vector<DirEntry> entries;
        if (!list_dir(dir, entries)) return false;
        // readdir gives no fixed order; since the scan can stop early, sorting keeps the same
        // query on the same tree giving the same hits.
        std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
        for (const auto& e : entries) {
            if (full()) return true;
            fs::path path = dir / e.name;
            if (S_ISDIR(e.st.st_mode)) {
                if (!should_skip_dir(core::text::to_valid_utf8(e.name)) &&
                    !enters_pseudo_file_system(path, e.st.st_dev, dev) && walk(path, e.st.st_dev))
                    return true;
                continue;
            }
            if (!is_candidate(e)) continue;
            // Counted before reading, so files that cannot be read use up the budget too.
            ++scanned;
            std::string name = core::text::to_valid_utf8(e.name);
            bool name_match = core::text::to_lower_full(name).find(lowered) != std::string::npos;
            std::vector<FileMatchLine> matches;
            // A file that cannot be read just has no matching lines; it can still be a hit by its
            // name.
            if (auto text = read_indexable_file(path, file_state_from_metadata(e.st), protect)) matches = find_matching_lines(*text, lowered, lines_per_file);
            if (!name_match && matches.empty()) continue;
            FileSearchHit hit;
            hit.path = relative_text(root, path);
            hit.name = std::move(name);
            hit.match_count = std::max<std::uint64_t>(1, matches.size());
            total_matches += matches.size();
            hit.matches = std::move(matches);
            hits.push_back(std::move(hit));
        }
        return false;
    }
};

} // namespace

// Uses no tokenizer: the trimmed query is looked for as one piece, lower case against lower case,
// so its words are not OR-ed as in the index. `start` comes from the caller, so the time reported
// includes the attempt to use the index.
FileSearchResult direct_search_workspace_files(std::string_view query, std::string_view workspace, std::size_t limit,
                                               std::size_t lines_per_file, Clock::time_point start,
                                               const fs::path& home) {
    FileSearchResult result;
    std::string_view trimmed = core::text::trim(query);
    fs::path root{std::string(workspace)};
    struct stat st {};
    // An empty query must stop here, as an empty string is found in each file name and would make
    // everything a hit.
    if (limit == 0 || trimmed.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        result.query_time_ms = ms_since(start);
        return result;
    }
    workspace_files::ProtectedIdentities protect(home);
    DirectScan scan{root, protect, core::text::to_lower_full(trimmed), limit, lines_per_file, {}, 0, 0};
    // A pseudo file system at the top is not walked and reports no hits. Inside the walk the check
    // is made just where the device changes, so the root needs its own.
    bool stopped = !is_pseudo_file_system(root) && scan.walk(root, st.st_dev);
    unified_log(LogLevel::Info, "[search] Direct workspace scan for " + debug_quoted(trimmed) + " in " + std::string(workspace) +
                                    " -> " + std::to_string(scan.hits.size()) + " hits, " + std::to_string(scan.scanned) +
                                    " files scanned" + (stopped ? " (stopped early)" : "") + " (" +
                                    one_decimal(ms_since(start)) + "ms)");
    result.hits = std::move(scan.hits);
    result.total_files = result.hits.size();
    result.total_matches = scan.total_matches;
    result.query_time_ms = ms_since(start);
    return result;
}

} // namespace pm::search
