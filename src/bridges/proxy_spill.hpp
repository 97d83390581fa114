// bridges/proxy_spill.hpp: proxied response bodies too large for an IPC reply go to files under
// <data>/refs/, and the reply carries a reference to them. Names are claimed exclusively
// and published by hard links that never overwrite; a process-wide budget bounds the bytes being
// spilled plus the leftovers whose deletion failed (debt, retried with back-off whenever a spill
// starts). Spilling stays closed until the start-up inventory has established the directory.
#pragma once
#include "pm/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::bridges {

inline constexpr std::uint64_t kSpillLimitBytes = 1ull << 30;
inline constexpr std::size_t kSpillPreviewBytes = 8192;
inline constexpr unsigned kRefIdAttempts = 8;
inline constexpr unsigned kOrphanRetriesPerSpill = 16;
inline constexpr std::uint64_t kRefLifetimeMs = 3'600'000;

// Files of one failed spill (or of the start-up inventory) whose deletion failed.
struct OrphanGroup {
    std::vector<std::filesystem::path> paths;
    runtime::Clock::time_point next_attempt{};   // program time
    std::uint64_t bytes = 0;
    std::uint32_t attempt = 0;
};

struct BudgetState {
    std::deque<OrphanGroup> orphans;
    std::uint64_t in_use_bytes = 0;
    std::uint64_t debt_bytes = 0;
    bool inventory_complete = false;
};

struct SpilledBody {
    std::string url;
    std::string mimetype;
    std::uint64_t size_bytes = 0;
};

struct StreamedBody {
    enum class Kind { Memory, Spilled, Failed } kind = Kind::Memory;
    std::string bytes;     // Memory
    SpilledBody spilled;   // Spilled
    std::string error;     // Failed
};

struct ProxySpillOptions {
    // The bytes all spills together may hold on disk, debts of blocked leftovers included.
    std::uint64_t limit_bytes = kSpillLimitBytes;
    // Where ref ids come from; none: random ones.
    std::function<std::string()> id_source;
};

class ProxySpillManager {
public:
    explicit ProxySpillManager(std::filesystem::path refs_dir, ProxySpillOptions options = {});
    ProxySpillManager(const ProxySpillManager&) = delete;
    ProxySpillManager& operator=(const ProxySpillManager&) = delete;

    const std::filesystem::path& refs_dir() const { return refs_dir_; }
    std::uint64_t limit_bytes() const { return limit_bytes_; }

    // Admits `n` bytes against the budget.
    runtime::awaitable<Result<void>> reserve(std::uint64_t n);
    // Releases `bytes`; a group becomes debt and joins the retry queue.
    runtime::awaitable<void> finish(std::uint64_t bytes, std::optional<OrphanGroup> group);
    // Start-up only: removes the unfinished spill files of an earlier run and opens spilling.
    // Gives the number of files removed.
    runtime::awaitable<Result<std::size_t>> recover_startup_orphans();

    // The budget lock with the state it guards (the lock is the innermost one wherever taken).
    runtime::AsyncMutex& budget_mutex() { return budget_mutex_; }
    BudgetState& budget_locked() { return budget_; }

    // A fresh ref id: 32 lower-case hex digits, unless the options' source says otherwise.
    std::string next_ref_id() const;
    runtime::awaitable<BudgetState> budget_snapshot();

private:
    std::filesystem::path refs_dir_;
    std::uint64_t limit_bytes_;
    runtime::AsyncMutex budget_mutex_;
    BudgetState budget_;
    std::function<std::string()> id_source_;
};

// A response body read piece by piece; an empty piece ends it.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual runtime::awaitable<Result<std::string_view>> next() = 0;
};

struct SpillLimits {
    std::uint64_t max_bytes = 0;
    std::uint64_t memory_limit = 0;
    bool spill_enabled = false;
    bool spill_from_start = false;
};

// Reads the whole body: in memory up to `memory_limit`, else to disk (when allowed). Logs nothing;
// failures come back as Failed with their text.
runtime::awaitable<StreamedBody> stream_response_body(BodySource& body, SpillLimits limits, std::string content_type,
                                                      std::string request_url, ProxySpillManager& manager);

// ---- Pieces, public for the start-up inventory and tests ----
// "<scheme>://<host>[:<port>]" with the port only when it is not the scheme's default.
std::optional<std::string> origin_of(std::string_view url);

// 8 to 32 characters of 0-9 and a-f.
bool is_hex_stem(std::string_view text);

// The compact metadata text, keys sorted.
std::string ref_metadata_text(std::string_view id, std::string_view mimetype, std::string_view preview_bytes,
                              std::uint64_t size_bytes, std::uint64_t expires_at_ms);

struct RemovedPaths {
    std::vector<std::filesystem::path> left;
    std::uint64_t bytes = 0;
};
// Blocking. Deletes each path (not-found counts as done) and measures what is left.
RemovedPaths remove_paths(const std::vector<std::filesystem::path>& paths, std::uint64_t fallback);
// Blocking. Bytes still held by `paths`: hard links counted once, leftover temporary names of a
// committed ref not at all. Nothing when a status, open or identity call fails.
std::optional<std::uint64_t> measure_remaining_debt(const std::vector<std::filesystem::path>& paths);

// 2^min(attempt - 1, 9) s, at most 300 s.
std::chrono::seconds orphan_retry_delay(std::uint32_t attempt);

} // namespace pm::bridges
