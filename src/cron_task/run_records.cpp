#include "cron_task/run_records.hpp"

#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/file_lock.hpp"
#include "tasks/task_docs.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::cron_task {

namespace fs = std::filesystem;

namespace {

const core::utils::FileLockOptions kRunLockOptions{std::chrono::milliseconds(5000), std::chrono::milliseconds(30000),
                                                   std::chrono::milliseconds(50)};

// Lines split at "\n" with a trailing "\r" removed; the final "\n" makes no empty line.
std::vector<std::string_view> split_record_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::optional<std::string> read_record_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    return core::utils::read_whole_file(path);
}

// Writes the whole file through replace_file, so the history is never seen half-written after a
// crash or a full disk.
Result<void> replace_record_file(const fs::path& path, std::string_view content) {
    auto written = core::utils::replace_file(path, content, {.mode = 0600});
    if (!written && written.error().step != core::utils::WriteFailure::Step::flush_folder)
        return error("write " + path.string() + ": " + written.error().what());
    return ok();
}

// "<name>.jsonl.tmp-<uuid>": the sibling a trim or a merge of earlier versions wrote before its
// rename.
bool is_record_temporary_name(std::string_view name) {
    constexpr std::string_view kMiddle = ".jsonl.tmp-";
    constexpr std::size_t kUuidLength = 36;
    if (name.size() < kMiddle.size() + kUuidLength) return false;
    const auto uuid = name.substr(name.size() - kUuidLength);
    if (name.substr(name.size() - kUuidLength - kMiddle.size(), kMiddle.size()) != kMiddle) return false;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Whether the entry at `path` was last changed at least tasks::kLeftoverTemporaryAge ago; false for
// a folder, which is never a leftover.
bool old_enough_to_remove(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return std::chrono::system_clock::now() - changed >= tasks::kLeftoverTemporaryAge;
}

// What a trim or a merge cut off by a kill leaves in cron_runs/; a young one may still be written.
void remove_leftover_record_temporaries(const fs::path& data_dir) {
    const fs::path folder = data_dir / "cron_runs";
    std::size_t removed =
        tasks::remove_leftover_temporaries_in(folder, [](std::string_view name) { return name.ends_with(".jsonl"); });
    std::error_code ec;
    for (fs::directory_iterator files(folder, ec), end; !ec && files != end; files.increment(ec))
        if (is_record_temporary_name(files->path().filename().string()) && old_enough_to_remove(files->path()) &&
            ::unlink(files->path().c_str()) == 0)
            ++removed;
    if (removed > 0)
        core::unified_log(core::LogLevel::Info,
                          "[cron-runs] removed " + std::to_string(removed) + " leftover temporary file(s)");
}

} // namespace

std::string file_safe_task_name(std::string_view task_id) {
    std::string cleaned;
    for (char c : task_id)
        if (c != '/' && c != '\\' && c != '\0') cleaned += c;
    std::string out;
    for (std::size_t i = 0; i < cleaned.size();) {
        if (cleaned.compare(i, 2, "..") == 0) {
            i += 2;
            continue;
        }
        out += cleaned[i++];
    }
    return out;
}

fs::path run_record_path(const fs::path& data_dir, std::string_view task_id) {
    return data_dir / "cron_runs" / (file_safe_task_name(task_id) + ".jsonl");
}

fs::path run_record_lock_path(const fs::path& run_file) {
    fs::path lock = run_file;
    lock += ".lock";
    return lock;
}

std::vector<CronRunRecord> read_cron_runs(const fs::path& data_dir, std::string_view task_id, std::size_t limit) {
    std::vector<CronRunRecord> out;
    std::size_t budget = std::min(limit, kRunReadCap);
    if (budget == 0) return out;
    auto text = read_record_file(run_record_path(data_dir, task_id));
    if (!text) return out;
    auto lines = split_record_lines(*text);
    for (auto it = lines.rbegin(); it != lines.rend() && budget > 0; ++it, --budget)
        if (auto record = parse_run_record(*it)) out.push_back(std::move(*record));
    std::reverse(out.begin(), out.end());
    return out;
}

Result<void> append_run_record_locked(const fs::path& run_file, const CronRunRecord& record) {
    const std::string line = run_record_line(record) + "\n";
    if (auto made = core::utils::create_private_folders(run_file.parent_path()); !made)
        return error("create " + run_file.parent_path().string() + ": " + made.error().text());
    // Never waits on a FIFO put there, never writes through a link.
    auto file = core::utils::open_for_append(run_file, 0600);
    if (!file) return error("open " + run_file.string() + ": " + file.error().text());
    PM_TRY_VOID(core::utils::write_all(file->get(), line));
    truncate_run_file_if_needed(run_file, kRunFileMaxLines);
    return ok();
}

void truncate_run_file_if_needed(const fs::path& run_file, std::size_t max_lines) {
    auto text = read_record_file(run_file);
    if (!text) return;
    auto lines = split_record_lines(*text);
    if (lines.size() <= max_lines) return;
    std::string kept;
    for (std::size_t i = lines.size() - max_lines; i < lines.size(); ++i) {
        kept.append(lines[i]);
        kept += '\n';
    }
    (void)replace_record_file(run_file, kept);
}

Result<void> merge_run_files_locked(const fs::path& destination, const fs::path& source) {
    std::vector<CronRunRecord> records;
    for (const fs::path& file : {destination, source}) {
        auto text = read_record_file(file);
        if (!text) continue;
        for (auto line : split_record_lines(*text))
            if (auto record = parse_run_record(line)) records.push_back(std::move(*record));
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const CronRunRecord& a, const CronRunRecord& b) { return a.ts < b.ts; });
    std::vector<std::string> lines;
    std::set<std::string> seen;
    for (const auto& r : records) {
        std::string line = run_record_line(r);
        if (seen.insert(line).second) lines.push_back(std::move(line));
    }
    if (lines.size() > kRunFileMaxLines) lines.erase(lines.begin(), lines.end() - std::ptrdiff_t(kRunFileMaxLines));
    std::string content;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) content += '\n';
        content += lines[i];
    }
    content += '\n';
    if (auto made = core::utils::create_private_folders(destination.parent_path()); !made)
        return error("create " + destination.parent_path().string() + ": " + made.error().text());
    return replace_record_file(destination, content);
}

namespace {

// cron_runs/ before its lock's folder is made in it: the folder is the user's alone.
runtime::awaitable<Result<void>> make_history_folder(const fs::path& run_file) {
    const fs::path folder = run_file.parent_path();
    auto made = co_await runtime::blocking([&folder] { return core::utils::create_private_folders(folder); });
    if (!made) co_return error("create " + folder.string() + ": " + made.error().text());
    co_return ok();
}

} // namespace

runtime::awaitable<Result<void>> record_cron_run(fs::path data_dir, std::string task_id, CronRunRecord record) {
    fs::path file = run_record_path(data_dir, task_id);
    PM_CO_TRY_VOID(co_await make_history_folder(file));
    auto locked = co_await core::utils::with_file_lock(run_record_lock_path(file), kRunLockOptions,
                                                       [file, record] { return append_run_record_locked(file, record); });
    if (!locked) co_return error(locked.error().text());
    co_return ok();
}

runtime::awaitable<Result<void>> migrate_cron_run_history(fs::path data_dir, std::string old_id, std::string new_id) {
    if (old_id == new_id) co_return ok();
    fs::path source = run_record_path(data_dir, old_id);
    fs::path destination = run_record_path(data_dir, new_id);
    auto source_exists = [&source] {
        std::error_code ec;
        return fs::exists(source, ec);
    };
    if (!co_await runtime::blocking(source_exists)) co_return ok();
    PM_CO_TRY_VOID(co_await make_history_folder(destination));
    auto locked = co_await core::utils::with_file_lock(
        run_record_lock_path(destination), kRunLockOptions,
        [destination, source] { return merge_run_files_locked(destination, source); });
    if (!locked) co_return error(locked.error().text());
    co_return ok();
}

namespace {

class FileRunHistory final : public tasks::RunHistory {
public:
    explicit FileRunHistory(fs::path data_dir) : data_dir_(std::move(data_dir)) {}
    runtime::awaitable<Result<void>> append(std::string task_id, CronRunRecord record) override {
        co_return co_await record_cron_run(data_dir_, std::move(task_id), std::move(record));
    }
    runtime::awaitable<std::optional<CronRunRecord>> latest(std::string task_id) override {
        auto runs = co_await runtime::blocking([&] { return read_cron_runs(data_dir_, task_id, 1); });
        if (runs.empty()) co_return std::nullopt;
        co_return runs.back();
    }

private:
    fs::path data_dir_;
};

} // namespace

std::shared_ptr<tasks::RunHistory> run_history(fs::path data_dir) {
    remove_leftover_record_temporaries(data_dir);
    return std::make_shared<FileRunHistory>(std::move(data_dir));
}

} // namespace pm::cron_task
