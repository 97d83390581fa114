/*
 * Keeps ids with their times in two files, an append-only log in front of a whole JSON object.
 * append writes through a descriptor that it opens on first use and keeps, while fold_locked
 * merges both files, drops expired ids, replaces the object and only then removes the log. The
 * mutex covers the descriptor, the byte count and the fold threshold, and the methods ending in
 * _locked expect the caller to hold it.
 */
#include "im/adapter/dedup_file.hpp"

#include "core/logger.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <sys/stat.h>

namespace pm::im {

using core::LogLevel;
using core::unified_log;

namespace {

// Negative, fractional and non-numeric values give nothing, so a damaged entry is left out and
// cannot turn into a huge unsigned time.
std::optional<std::uint64_t> seconds_of(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::vector<DedupFile::Entry> entries_of_journal(const std::string& text) {
    std::vector<DedupFile::Entry> entries;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        auto parsed = parse_json(line);
        // Each line stands alone: one that is not an object with exactly one key is dropped, and
        // the lines after it are still read.
        if (!parsed || !parsed->is_object() || parsed->size() != 1) continue;
        const auto only = parsed->begin();
        if (auto seen = seconds_of(only.value())) entries.emplace_back(only.key(), *seen);
    }
    return entries;
}

std::uint64_t unix_seconds() {
    const auto since = runtime::wall_now().time_since_epoch();
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

} // namespace

DedupFile::DedupFile(std::filesystem::path path, std::string tag, std::uint64_t lifetime_seconds)
    : path_(std::move(path)), tag_(std::move(tag)), lifetime_(lifetime_seconds) {}

std::filesystem::path DedupFile::journal_path(const std::filesystem::path& path) {
    auto journal = path;
    journal.replace_extension(".journal");
    return journal;
}

std::vector<DedupFile::Entry> DedupFile::journal_entries() const {
    std::lock_guard lock(mutex_);
    auto text = core::utils::read_file_if_present(journal_path(path_));
    // An unreadable journal gives the same empty list as an absent one.
    if (!text || !*text) return {};
    return entries_of_journal(**text);
}

Result<void> DedupFile::open_journal_locked() {
    const auto journal = journal_path(path_);
    if (auto made = core::utils::create_private_folders(journal.parent_path()); !made) return error(made.error().text());
    // A line cut short before the last start would swallow the next one.
    auto before = core::utils::read_file_if_present(journal);
    if (!before) return error(before.error());
    auto opened = core::utils::open_for_append(journal, 0600);
    if (!opened) return error(opened.error().text());
    const std::string_view existing = *before ? std::string_view(**before) : std::string_view();
    if (!existing.empty() && existing.back() != '\n') {
        if (auto ended = core::utils::write_all(opened->get(), "\n"); !ended) return error(ended.error());
    }
    // Measured after the newline above, so the count includes it. append uses this figure both to
    // decide when to fold and to know where to cut back a partial line.
    struct stat st {};
    journal_bytes_ = ::fstat(opened->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    journal_ = std::move(*opened);
    return ok();
}

Result<void> DedupFile::append(const std::string& id, std::uint64_t seen) {
    std::lock_guard lock(mutex_);
    // The count is 0 until the journal is opened, so a long journal from an earlier run is folded
    // at the second append, not the first. If a fold fails at 65,600 bytes, the next try comes at
    // 131,136.
    if (journal_bytes_ >= fold_at_) {
        // A fold that cannot write is tried again only once as much more has been appended.
        if (!fold_locked()) fold_at_ = journal_bytes_ + kFoldJournalBytes;
    }
    auto failed = [&](const std::string& why) -> Result<void> {
        if (!warned_) unified_log(LogLevel::Warn, tag_ + " Failed to write dedup journal: " + why);
        warned_ = true;
        return error(why);
    };
    if (!journal_) {
        if (auto opened = open_journal_locked(); !opened) return failed(opened.error());
    }
    Json entry = Json::object();
    entry[id] = seen;
    const std::string line = dump_compact(entry) + "\n";
    if (auto written = core::utils::write_all(journal_.get(), line); !written) {
        // A piece of a line would spoil the next one.
        (void)::ftruncate(journal_.get(), static_cast<off_t>(journal_bytes_));
        return failed(written.error());
    }
    // Grows only after a whole line is written, so during a write it still marks the end of the
    // last complete line, where a failed write is cut back to.
    journal_bytes_ += line.size();
    warned_ = false;
    return ok();
}

Result<std::size_t> DedupFile::fold() {
    std::lock_guard lock(mutex_);
    return fold_locked();
}

Result<std::size_t> DedupFile::fold_locked() {
    std::map<std::string, std::uint64_t> entries;
    // What cannot be read here was refused at the load already: the fold starts over without it.
    if (auto saved = core::utils::read_file_if_present(path_); saved && *saved) {
        if (auto parsed = parse_json(**saved); parsed && parsed->is_object()) {
            for (const auto& [id, value] : parsed->items())
                if (auto seen = seconds_of(value)) entries[id] = *seen;
        }
    }
    const auto journal = journal_path(path_);
    if (auto text = core::utils::read_file_if_present(journal); text && *text) {
        // Journal entries go in second and replace the saved time of the same id, even with a
        // smaller one.
        for (auto& [id, seen] : entries_of_journal(**text)) entries[id] = seen;
    }
    const auto now = unix_seconds();
    // An id stamped later than the clock has age 0, where a plain subtraction would wrap to a huge
    // age. With a lifetime of 86,400 and the clock at 1,000,000, an id seen at 913,600 goes and
    // one seen at 913,601 stays.
    std::erase_if(entries, [&](const auto& entry) { return (now > entry.second ? now - entry.second : 0) >= lifetime_; });
    const std::string text = dump_compact(Json(entries));
    if (auto made = core::utils::create_private_folders(path_.parent_path()); !made) {
        unified_log(LogLevel::Warn, tag_ + " Failed to write dedup cache tmp: " + made.error().text());
        return error(made.error().text());
    }
    if (auto written = core::utils::replace_file(path_, text, {.mode = 0600}); !written) {
        unified_log(LogLevel::Warn,
                    tag_ + written.error().told(" Failed to write dedup cache tmp: ", " Failed to rename dedup cache: "));
        return error(written.error().what());
    }
    // The new dedup.json is in place by now; a crash before the removal only means the same
    // entries are merged again. Letting go of the descriptor makes the next append open a fresh
    // journal and not write to the removed one.
    journal_ = core::utils::UniqueFd();
    journal_bytes_ = 0;
    fold_at_ = kFoldJournalBytes;
    std::error_code ec;
    std::filesystem::remove(journal, ec);
    return entries.size();
}

} // namespace pm::im
