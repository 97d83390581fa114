#include "bridges/proxy_spill.hpp"

#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "pm/base64.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::bridges {

namespace fs = std::filesystem;
using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a < b ? 0 : a - b; }

using core::utils::os_error_text;
using core::utils::write_all;

std::int64_t ms_until(runtime::Clock::time_point when) {
    auto now = runtime::now();
    if (when <= now) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
}

bool is_ref_id(std::string_view id) { return id.size() == 32 && is_hex_stem(id); }

// The stem of "<hex stem><suffix>", the names a spill writes beside its ref.
std::optional<std::string> hex_stem_before(std::string_view name, std::string_view suffix) {
    if (!name.ends_with(suffix)) return std::nullopt;
    auto stem = name.substr(0, name.size() - suffix.size());
    if (!is_hex_stem(stem)) return std::nullopt;
    return std::string(stem);
}

// One spill in progress; the file descriptor stays open until the commit closes it.
struct SpillState {
    std::string id;
    fs::path part_path, body_path, meta_part_path, meta_path;
    std::vector<fs::path> cleanup_paths;
    int fd = -1;
    std::uint64_t reserved_bytes = 0;
};

void close_fd(SpillState& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
}

enum class Exists { Yes, No };
Result<Exists> path_exists(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return Exists::Yes;
    if (errno == ENOENT) return Exists::No;
    return error(os_error_text(errno));
}

// Claims an id: exclusive creation of <id>.part, then none of the other three names may exist.
Result<SpillState> claim_spill(const ProxySpillManager& manager) {
    for (unsigned attempt = 0; attempt < kRefIdAttempts; ++attempt) {
        auto id = manager.next_ref_id();
        if (!is_ref_id(id)) return error(std::string("[proxy] ref id source returned a non-32-hex id"));
        SpillState s;
        s.id = id;
        s.part_path = manager.refs_dir() / (id + ".part");
        s.body_path = manager.refs_dir() / id;
        s.meta_part_path = manager.refs_dir() / (id + ".meta.json.part");
        s.meta_path = manager.refs_dir() / (id + ".meta.json");
        s.fd = ::open(s.part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (s.fd < 0) {
            if (errno == EEXIST) continue;
            return error("[proxy] failed to claim spill part " + s.part_path.string() + ": " + os_error_text(errno));
        }
        bool collided = false;
        for (const auto* target : {&s.body_path, &s.meta_part_path, &s.meta_path}) {
            auto exists = path_exists(*target);
            if (!exists) {
                close_fd(s);
                ::unlink(s.part_path.c_str());
                return error("[proxy] failed to inspect spill target " + target->string() + ": " + exists.error());
            }
            if (*exists == Exists::Yes) {
                collided = true;
                break;
            }
        }
        if (collided) {
            close_fd(s);
            ::unlink(s.part_path.c_str());
            continue;
        }
        s.cleanup_paths.push_back(s.part_path);
        return s;
    }
    return error("[proxy] ref commit collided " + std::to_string(kRefIdAttempts) + " times");
}

// Runs with the budget lock held (blocking).
void retry_orphans_locked(BudgetState& budget) {
    const auto now = runtime::now();
    const std::size_t count = std::min<std::size_t>(budget.orphans.size(), kOrphanRetriesPerSpill);
    for (std::size_t i = 0; i < count && !budget.orphans.empty(); ++i) {
        OrphanGroup group = std::move(budget.orphans.front());
        budget.orphans.pop_front();
        if (group.next_attempt > now) {
            budget.orphans.push_back(std::move(group));
            continue;
        }
        auto removed = remove_paths(group.paths, group.bytes);
        budget.debt_bytes = sat_sub(budget.debt_bytes, group.bytes);
        if (removed.left.empty()) continue;
        group.paths = std::move(removed.left);
        group.bytes = removed.bytes;
        if (group.attempt < std::numeric_limits<std::uint32_t>::max()) ++group.attempt;
        const auto delay = orphan_retry_delay(group.attempt);
        group.next_attempt = now + delay;
        budget.debt_bytes = sat_add(budget.debt_bytes, group.bytes);
        unified_log(LogLevel::Warn, "[proxy] orphan cleanup still blocked paths=" + std::to_string(group.paths.size()) +
                                        " bytes=" + std::to_string(group.bytes) + " attempt=" +
                                        std::to_string(group.attempt) + " retry_ms=" +
                                        std::to_string(std::chrono::milliseconds(delay).count()));
        budget.orphans.push_back(std::move(group));
    }
}

awaitable<Result<SpillState>> init_spill(ProxySpillManager& manager) {
    auto make_dir = [&manager]() -> Result<void> {
        if (auto made = core::utils::create_private_folders(manager.refs_dir()); !made)
            return error("[proxy] failed to create refs directory: " + made.error().reason());
        return ok();
    };
    auto prepared = co_await runtime::blocking(std::move(make_dir));
    PM_CO_TRY_VOID(prepared);
    {
        auto guard = co_await manager.budget_mutex().lock();
        auto& budget = manager.budget_locked();
        if (!budget.inventory_complete)
            co_return error(std::string("[proxy] startup ref inventory is incomplete; refusing new spill"));
        auto retry = [&budget] { retry_orphans_locked(budget); };
        if (!budget.orphans.empty()) co_await runtime::blocking(std::move(retry));
    }
    auto claim = [&manager] { return claim_spill(manager); };
    co_return co_await runtime::blocking(std::move(claim));
}

awaitable<Result<void>> write_reserved(ProxySpillManager& manager, SpillState& state, std::string_view chunk) {
    PM_CO_TRY_VOID(co_await manager.reserve(chunk.size()));
    state.reserved_bytes = sat_add(state.reserved_bytes, chunk.size());
    const int fd = state.fd;
    auto write = [fd, chunk] { return write_all(fd, chunk); };
    auto written = co_await runtime::blocking(std::move(write));
    if (!written) co_return error("[proxy] failed to write spill body: " + written.error());
    co_return ok();
}

// Abandons a spill: its files go, or become debt; the reservation is released. Gives `text` back.
awaitable<std::string> fail_spill(ProxySpillManager& manager, SpillState& state, std::string text) {
    auto clean = [&state] {
        close_fd(state);
        return remove_paths(state.cleanup_paths, state.reserved_bytes);
    };
    auto removed = co_await runtime::blocking(std::move(clean));
    std::optional<OrphanGroup> group;
    if (!removed.left.empty())
        group = OrphanGroup{std::move(removed.left), runtime::now() + std::chrono::seconds(1), removed.bytes, 1};
    co_await manager.finish(state.reserved_bytes, std::move(group));
    co_return text;
}

std::uint64_t expires_at_ms() {
    auto since = runtime::wall_now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return sat_add(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), kRefLifetimeMs);
}

Result<void> sync_and_close(int& fd, const char* what) {
    if (::fdatasync(fd) != 0) {
        int code = errno;
        return error(std::string("[proxy] failed to sync ") + what + ": " + os_error_text(code));
    }
    ::close(fd);
    fd = -1;
    return ok();
}

awaitable<Result<SpilledBody>> commit_spill(ProxySpillManager& manager, SpillState& state,
                                            const std::string& content_type, const std::string& request_url,
                                            const std::string& preview, std::uint64_t body_length) {
    // Body: durable first, then published under its final name without clobbering anything.
    auto publish_body = [&state]() -> Result<void> {
        PM_TRY_VOID(sync_and_close(state.fd, "spill body"));
        if (::link(state.part_path.c_str(), state.body_path.c_str()) != 0)
            return error("[proxy] failed to expose spill body without clobber: " + os_error_text(errno));
        state.cleanup_paths.push_back(state.body_path);
        return ok();
    };
    auto body = co_await runtime::blocking(std::move(publish_body));
    PM_CO_TRY_VOID(body);
    const std::string mimetype = content_type.empty() ? std::string("application/octet-stream") : content_type;
    const std::string meta = ref_metadata_text(state.id, mimetype, preview, body_length, expires_at_ms());
    PM_CO_TRY_VOID(co_await manager.reserve(meta.size()));
    state.reserved_bytes = sat_add(state.reserved_bytes, meta.size());
    auto publish_meta = [&state, &meta]() -> Result<void> {
        int fd = ::open(state.meta_part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return error("[proxy] failed to claim ref metadata part: " + os_error_text(errno));
        state.cleanup_paths.push_back(state.meta_part_path);
        if (auto w = write_all(fd, meta); !w) {
            ::close(fd);
            return error("[proxy] failed to write ref metadata: " + w.error());
        }
        if (auto s = sync_and_close(fd, "ref metadata"); !s) {
            ::close(fd);
            return s;
        }
        if (::link(state.meta_part_path.c_str(), state.meta_path.c_str()) != 0)
            return error("[proxy] failed to expose ref metadata without clobber: " + os_error_text(errno));
        (void)remove_paths({state.part_path, state.meta_part_path}, 0);
        return ok();
    };
    auto published = co_await runtime::blocking(std::move(publish_meta));
    PM_CO_TRY_VOID(published);
    std::optional<OrphanGroup> no_group;
    co_await manager.finish(state.reserved_bytes, std::move(no_group));
    state.reserved_bytes = 0;
    auto origin = origin_of(request_url);
    SpilledBody out;
    out.url = (origin ? *origin : std::string("http://127.0.0.1")) + "/refs/" + state.id;
    out.mimetype = mimetype;
    out.size_bytes = body_length;
    co_return out;
}

awaitable<Result<SpilledBody>> finish_spill(ProxySpillManager& manager, SpillState& state,
                                            const std::string& content_type, const std::string& request_url,
                                            const std::string& preview, std::uint64_t body_length) {
    auto committed = co_await commit_spill(manager, state, content_type, request_url, preview, body_length);
    if (committed) co_return committed;
    co_return error(co_await fail_spill(manager, state, std::move(committed).error()));
}

StreamedBody failed(std::string text) {
    StreamedBody out;
    out.kind = StreamedBody::Kind::Failed;
    out.error = std::move(text);
    return out;
}

struct IdentityGroup {
    dev_t device = 0;
    ino_t inode = 0;
    int fd = -1;   // pins the identity while the measurement runs
    std::uint64_t size = 0;
    bool committed = false;
};

} // namespace

// ---- Manager ----

ProxySpillManager::ProxySpillManager(fs::path refs_dir, ProxySpillOptions options)
    : refs_dir_(std::move(refs_dir)), limit_bytes_(options.limit_bytes), id_source_(std::move(options.id_source)) {}

std::string ProxySpillManager::next_ref_id() const {
    if (id_source_) return id_source_();
    return replace_all(uuid_v4(), "-", "");
}

awaitable<Result<void>> ProxySpillManager::reserve(std::uint64_t n) {
    auto guard = co_await budget_mutex_.lock();
    if (budget_.in_use_bytes > kMax64 - budget_.debt_bytes) co_return error(std::string("[proxy] spill budget overflow"));
    const std::uint64_t used = budget_.in_use_bytes + budget_.debt_bytes;
    if (used > kMax64 - n) co_return error(std::string("[proxy] spill budget overflow"));
    if (used + n > limit_bytes_) {
        co_return error("[proxy] spill budget exceeded: requested " + std::to_string(n) + " bytes with " +
                        std::to_string(used) + " of " + std::to_string(limit_bytes_) + " bytes in use");
    }
    budget_.in_use_bytes += n;
    co_return ok();
}

awaitable<void> ProxySpillManager::finish(std::uint64_t bytes, std::optional<OrphanGroup> group) {
    auto guard = co_await budget_mutex_.lock();
    budget_.in_use_bytes = sat_sub(budget_.in_use_bytes, bytes);
    if (!group) co_return;
    unified_log(LogLevel::Warn, "[proxy] spill cleanup became debt paths=" + std::to_string(group->paths.size()) +
                                    " bytes=" + std::to_string(group->bytes) + " attempt=" +
                                    std::to_string(group->attempt) + " retry_ms=" +
                                    std::to_string(ms_until(group->next_attempt)));
    budget_.debt_bytes = sat_add(budget_.debt_bytes, group->bytes);
    budget_.orphans.push_back(std::move(*group));
}

awaitable<BudgetState> ProxySpillManager::budget_snapshot() {
    auto guard = co_await budget_mutex_.lock();
    co_return budget_;
}

awaitable<Result<std::size_t>> ProxySpillManager::recover_startup_orphans() {
    auto guard = co_await budget_mutex_.lock();
    auto inventory = [this]() -> Result<std::size_t> {
        if (budget_.inventory_complete) return std::size_t{0};
        std::error_code ec;
        fs::directory_iterator it(refs_dir_, ec);
        if (ec) {
            if (ec == std::errc::no_such_file_or_directory) {
                budget_.inventory_complete = true;
                return std::size_t{0};
            }
            return error("[proxy] failed to scan refs directory " + refs_dir_.string() + ": " + ec.message());
        }
        std::vector<std::string> names;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            names.push_back(it->path().filename().string());
        }
        if (ec) return error("[proxy] failed to enumerate refs directory " + refs_dir_.string() + ": " + ec.message());
        std::sort(names.begin(), names.end());
        auto listed = [&names](const std::string& name) { return std::binary_search(names.begin(), names.end(), name); };
        std::vector<fs::path> doomed;
        for (const auto& name : names) {
            // A body without its metadata, and the temporary names of an unfinished spill.
            const bool remove = is_hex_stem(name) ? !listed(name + ".meta.json")
                                                  : hex_stem_before(name, ".meta.json.part") ||
                                                        hex_stem_before(name, ".part");
            if (remove) doomed.push_back(refs_dir_ / name);
        }
        std::uint64_t total = 0;
        for (const auto& path : doomed) {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0)
                return error("[proxy] failed to measure incomplete ref " + path.string() + ": " + os_error_text(errno));
            total = sat_add(total, static_cast<std::uint64_t>(st.st_size));
        }
        auto removed = remove_paths(doomed, total);
        const std::size_t count = doomed.size() - removed.left.size();
        if (!removed.left.empty()) {
            unified_log(LogLevel::Warn, "[proxy] startup orphan cleanup blocked paths=" +
                                            std::to_string(removed.left.size()) + " bytes=" +
                                            std::to_string(removed.bytes) + " attempt=1 retry_ms=1000");
            budget_.debt_bytes = sat_add(budget_.debt_bytes, removed.bytes);
            budget_.orphans.push_back(OrphanGroup{std::move(removed.left), runtime::now() + std::chrono::seconds(1),
                                                  removed.bytes, 1});
        }
        budget_.inventory_complete = true;
        return count;
    };
    co_return co_await runtime::blocking(std::move(inventory));
}

// ---- Streaming ----

awaitable<StreamedBody> stream_response_body(BodySource& body, SpillLimits limits, std::string content_type,
                                             std::string request_url, ProxySpillManager& manager) {
    std::string memory;
    std::string preview;
    std::uint64_t total = 0;
    std::optional<SpillState> spill;
    if (limits.spill_from_start && limits.spill_enabled) {
        auto started = co_await init_spill(manager);
        if (!started) co_return failed(std::move(started).error());
        spill = std::move(*started);
    }
    std::optional<std::string> failure;
    for (;;) {
        auto piece = co_await body.next();
        if (!piece) {
            failure = "[proxy] upstream stream error: " + piece.error();
            break;
        }
        if (piece->empty()) break;
        const std::uint64_t n = piece->size();
        if (total > kMax64 - n || total + n > limits.max_bytes) {
            failure = "[proxy] response body exceeds " + std::to_string(limits.max_bytes) + " byte limit";
            break;
        }
        total += n;
        if (preview.size() < kSpillPreviewBytes)
            preview.append(piece->substr(0, kSpillPreviewBytes - preview.size()));
        if (!spill) {
            if (!limits.spill_enabled || sat_add(memory.size(), n) <= limits.memory_limit) {
                memory.append(*piece);
                continue;
            }
            auto started = co_await init_spill(manager);
            if (!started) co_return failed(std::move(started).error());
            spill = std::move(*started);
            auto flushed = co_await write_reserved(manager, *spill, memory);
            if (!flushed) {
                failure = std::move(flushed).error();
                break;
            }
            std::string().swap(memory);
        }
        auto written = co_await write_reserved(manager, *spill, *piece);
        if (!written) {
            failure = std::move(written).error();
            break;
        }
    }
    if (failure) {
        if (spill) co_return failed(co_await fail_spill(manager, *spill, std::move(*failure)));
        co_return failed(std::move(*failure));
    }
    if (!spill) {
        StreamedBody out;
        out.bytes = std::move(memory);
        co_return out;
    }
    auto committed = co_await finish_spill(manager, *spill, content_type, request_url, preview, total);
    if (!committed) co_return failed(std::move(committed).error());
    StreamedBody out;
    out.kind = StreamedBody::Kind::Spilled;
    out.spilled = std::move(*committed);
    co_return out;
}

// ---- Pieces ----

std::optional<std::string> origin_of(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme = lower_ascii(url.substr(0, colon));
    if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
        !std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }))
        return std::nullopt;
    auto rest = url.substr(colon + 3);
    auto authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host, port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        auto c = authority.rfind(':');
        host = authority.substr(0, c);
        if (c != std::string_view::npos) port = authority.substr(c + 1);
    }
    if (host.empty()) return std::nullopt;
    std::string host_text = lower_ascii(host);
    if (host_text.find(':') != std::string::npos) host_text = "[" + host_text + "]";
    std::string out = scheme + "://" + host_text;
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const unsigned number = static_cast<unsigned>(std::stoul(std::string(port)));
        if (number > 65535) return std::nullopt;
        const unsigned fallback = scheme == "http" || scheme == "ws"    ? 80
                                  : scheme == "https" || scheme == "wss" ? 443
                                  : scheme == "ftp"                      ? 21
                                                                         : 0;
        if (number != fallback) out += ":" + std::to_string(number);
    }
    return out;
}

bool is_hex_stem(std::string_view text) {
    return text.size() >= 8 && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string ref_metadata_text(std::string_view id, std::string_view mimetype, std::string_view preview_bytes,
                              std::uint64_t size_bytes, std::uint64_t expires_at_ms) {
    Json meta = Json::object();
    meta["expiresAt"] = expires_at_ms;
    meta["id"] = std::string(id);
    meta["kind"] = "ref";
    meta["mimetype"] = std::string(mimetype);
    meta["preview"] = base64_encode(preview_bytes);
    meta["sizeBytes"] = size_bytes;
    return dump_compact(meta);
}

RemovedPaths remove_paths(const std::vector<fs::path>& paths, std::uint64_t fallback) {
    RemovedPaths out;
    for (const auto& path : paths) {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
        out.left.push_back(path);
    }
    out.bytes = out.left.empty() ? 0 : measure_remaining_debt(out.left).value_or(fallback);
    return out;
}

std::optional<std::uint64_t> measure_remaining_debt(const std::vector<fs::path>& paths) {
    std::vector<IdentityGroup> groups;
    auto close_all = [&groups] {
        for (auto& g : groups)
            if (g.fd >= 0) ::close(g.fd);
    };
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            close_all();
            return std::nullopt;
        }
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat id {};
        if (fd < 0 || ::fstat(fd, &id) != 0) {
            if (fd >= 0) ::close(fd);
            close_all();
            return std::nullopt;
        }
        const std::string name = path.filename().string();
        std::optional<std::pair<fs::path, fs::path>> twins;
        if (auto stem = hex_stem_before(name, ".meta.json.part")) {
            twins = std::pair{path.parent_path() / (*stem + ".meta.json"), path.parent_path() / *stem};
        } else if (auto body_stem = hex_stem_before(name, ".part")) {
            twins = std::pair{path.parent_path() / *body_stem, path.parent_path() / (*body_stem + ".meta.json")};
        }
        bool committed = false;
        if (twins) {
            auto first = path_exists(twins->first);
            auto second = path_exists(twins->second);
            if (!first || !second) {
                ::close(fd);
                close_all();
                return std::nullopt;
            }
            if (*first == Exists::Yes && *second == Exists::Yes) {
                struct stat twin {};
                if (::stat(twins->first.c_str(), &twin) != 0) {
                    ::close(fd);
                    close_all();
                    return std::nullopt;
                }
                committed = twin.st_dev == id.st_dev && twin.st_ino == id.st_ino;
            }
        }
        auto same = std::find_if(groups.begin(), groups.end(), [&id](const IdentityGroup& g) {
            return g.device == id.st_dev && g.inode == id.st_ino;
        });
        if (same != groups.end()) {
            same->size = std::max<std::uint64_t>(same->size, static_cast<std::uint64_t>(st.st_size));
            same->committed = same->committed || committed;
            ::close(fd);
        } else {
            groups.push_back(IdentityGroup{id.st_dev, id.st_ino, fd, static_cast<std::uint64_t>(st.st_size), committed});
        }
    }
    std::uint64_t total = 0;
    for (const auto& g : groups)
        if (!g.committed) total = sat_add(total, g.size);
    close_all();
    return total;
}

std::chrono::seconds orphan_retry_delay(std::uint32_t attempt) {
    const std::uint32_t exponent = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 9);
    return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << exponent, 300));
}

} // namespace pm::bridges
