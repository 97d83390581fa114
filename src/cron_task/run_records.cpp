#include "cron_task/run_records.hpp"

#include "core/config_io.hpp"
#include "core/utils/file_io.hpp"
#include "core/logger.hpp"
#include "core/utils/file_lock.hpp"
#include "pm/ids.hpp"
#include "tasks/task_docs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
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

// Writes the whole file through a flushed sibling and a rename (the folder flushed too), so
// the history is never seen half-written after a crash or a full disk.
Result<void> replace_record_file(const fs::path& path, std::string_view content) {
    fs::path tmp = path;
    tmp += ".tmp-" + uuid_v4();
    if (auto written = core::write_all_synced(tmp, content); !written) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return written;
    }
    if (auto ec = core::utils::rename_or_remove(tmp, path)) return error("rename " + tmp.string() + ": " + ec.message());
    (void)core::fsync_parent_dir(path);
    return ok();
}

// "<name>.jsonl.tmp-<uuid>": the sibling a trim or a merge writes before its rename.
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

// What a trim or a merge cut off by a kill leaves in cron_runs/; a young one may still be written.
void remove_leftover_record_temporaries(const fs::path& data_dir) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator files(data_dir / "cron_runs", ec), end; !ec && files != end; files.increment(ec))
        if (is_record_temporary_name(files->path().filename().string()) &&
            tasks::remove_leftover_temporary(files->path()))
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
    std::error_code ec;
    fs::create_directories(run_file.parent_path(), ec);
    if (ec) return error("create " + run_file.parent_path().string() + ": " + ec.message());
    int fd = ::open(run_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return error("open " + run_file.string() + ": " + core::utils::os_error_text(errno));
    auto written = core::utils::write_all(fd, line);
    ::close(fd);
    if (!written) return written;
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
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return error("create " + destination.parent_path().string() + ": " + ec.message());
    return replace_record_file(destination, content);
}

runtime::awaitable<Result<void>> record_cron_run(fs::path data_dir, std::string task_id, CronRunRecord record) {
    fs::path file = run_record_path(data_dir, task_id);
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
