// The updater facility: the pages' update check, on the same feed as the program's own, and the
// download and install of what it offered. An offered update is a handle of the page that checked;
// its download's progress reaches that page as "updater:download" events
// ({"rid", "event": "Started", "contentLength"} | {"rid", "event": "Progress", "chunkLength"} |
// {"rid", "event": "Finished"}).
#include "shell/facility/facility.hpp"

#include "ipc/shell_commands.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "runtime/runtime.hpp"
#include "shell/facility/facilities.hpp"
#include "shell/update_service.hpp"

#include <mutex>

namespace pm::shell::facility {

namespace {

// An update a page was offered: the session that found it, and its verified archive once
// downloaded.
class OfferedUpdate final : public Resource {
public:
    OfferedUpdate(std::shared_ptr<UpdateSession> s, UpdateInfo i) : session(std::move(s)), info(std::move(i)) {}
    const std::shared_ptr<UpdateSession> session;
    const UpdateInfo info;

    // One download or install at a time.
    bool begin() {
        std::lock_guard lock(mutex_);
        if (busy_) return false;
        busy_ = true;
        return true;
    }
    void end() {
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    void keep(std::string bytes) {
        std::lock_guard lock(mutex_);
        bytes_ = std::make_shared<const std::string>(std::move(bytes));
    }
    std::shared_ptr<const std::string> bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    mutable std::mutex mutex_;
    bool busy_ = false;
    std::shared_ptr<const std::string> bytes_;
};

// The handle table while the shell lives: a check that ends after the shell stopped files nothing.
struct UpdaterLink {
    std::mutex mutex;
    Resources* resources = nullptr;
};

OrderedJson offer_json(const UpdateInfo& info, ResourceId rid) {
    return OrderedJson{{"rid", rid},
                       {"version", info.version},
                       {"currentVersion", info.current_version},
                       {"body", info.notes},
                       {"date", info.date}};
}

// The feed is asked from the runtime: the main thread never waits on the network.
std::optional<Answer> check_for_update(const Request& r, const std::shared_ptr<UpdaterLink>& link) {
    UpdaterOptions options;
    options.target = std::string(ipc::build_platform());
    auto session = r.shell.updater().build(options);
    if (!session) return failure(session.error());
    runtime::spawn([](std::shared_ptr<UpdateSession> session, std::shared_ptr<UpdaterLink> link, PageId page,
                      ipc::ReplyFn reply) -> runtime::awaitable<void> {
        auto update = co_await session->check();
        if (!update) co_return reply(failure(update.error()));
        if (!*update) co_return reply(null_value());
        std::lock_guard lock(link->mutex);
        if (!link->resources) co_return reply(failure("the window shell has stopped"));
        auto rid = link->resources->add(page, std::make_shared<OfferedUpdate>(session, **update));
        reply(value(offer_json(**update, rid)));
    }(std::move(*session), link, r.page(), r.call.reply), "updater-check");
    return std::nullopt;
}

runtime::awaitable<Result<void>> download_update(OfferedUpdate& update, ResourceId rid, PageEmitter emitter) {
    auto started = std::make_shared<bool>(false);
    auto start = [started, rid, emitter](std::optional<std::uint64_t> total) {
        if (*started) return;
        *started = true;
        emitter.emit("updater:download", OrderedJson{{"rid", rid}, {"event", "Started"},
                                                     {"contentLength", json_or_null<OrderedJson>(total)}});
    };
    auto bytes = co_await update.session->download(update.info, [start, rid, emitter](std::uint64_t chunk,
                                                                                      std::optional<std::uint64_t> total) {
        start(total);
        emitter.emit("updater:download", OrderedJson{{"rid", rid}, {"event", "Progress"}, {"chunkLength", chunk}});
    });
    if (!bytes) co_return error(bytes.error());
    start(std::nullopt);
    emitter.emit("updater:download", OrderedJson{{"rid", rid}, {"event", "Finished"}});
    update.keep(std::move(*bytes));
    co_return ok();
}

enum class UpdateStep { Download, Install, Both };

std::optional<Answer> run_update_step(const Request& r, UpdateStep step) {
    auto rid = r.rid();
    if (!rid) return failure(rid.error());
    auto update = r.resource<OfferedUpdate>("an update");
    if (!update) return failure(update.error());
    if (step == UpdateStep::Install && !(*update)->bytes())
        return failure("the update has not been downloaded yet");
    if (!(*update)->begin()) return failure("this update is being downloaded or installed already");
    runtime::spawn([](std::shared_ptr<OfferedUpdate> update, ResourceId rid, UpdateStep step, PageEmitter emitter,
                      ipc::ReplyFn reply) -> runtime::awaitable<void> {
        Result<void> outcome = ok();
        if (step != UpdateStep::Install) outcome = co_await download_update(*update, rid, emitter);
        if (outcome && step != UpdateStep::Download) {
            auto bytes = update->bytes();
            outcome = co_await update->session->install(update->info, std::string(*bytes));
        }
        update->end();
        reply(from(outcome));
    }(std::move(*update), *rid, step, r.emitter(), r.call.reply), "updater-step");
    return std::nullopt;
}

} // namespace

void register_updater_facility(Registrar& r) {
    auto link = std::make_shared<UpdaterLink>();
    link->resources = &r.layer().resources();
    r.on_shutdown([link] {
        std::lock_guard lock(link->mutex);
        link->resources = nullptr;
    });
    r.add("updater|check", PluginKind::Updater, [link](const Request& req) { return check_for_update(req, link); });
    r.add("updater|download", PluginKind::Updater,
          [](const Request& req) { return run_update_step(req, UpdateStep::Download); });
    r.add("updater|install", PluginKind::Updater,
          [](const Request& req) { return run_update_step(req, UpdateStep::Install); });
    r.add("updater|download_and_install", PluginKind::Updater,
          [](const Request& req) { return run_update_step(req, UpdateStep::Both); });
}

} // namespace pm::shell::facility
