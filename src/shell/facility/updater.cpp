// The updater facility: the pages' update check, on the same feed as the program's own.
#include "shell/facility/facility.hpp"

#include "ipc/shell_commands.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "shell/update_service.hpp"

namespace pm::shell::facility {

namespace {

OrderedJson update_json(const UpdateInfo& info) {
    return OrderedJson{{"version", info.version}, {"currentVersion", info.current_version}, {"body", info.notes}, {"date", info.date}};
}

// The feed is asked from the runtime: the main thread never waits on the network.
std::optional<Answer> check_for_update(const Request& r) {
    UpdaterOptions options;
    options.target = std::string(ipc::build_platform());
    auto session = r.shell.updater().build(options);
    if (!session) return failure(session.error());
    runtime::spawn([](std::unique_ptr<UpdateSession> session, ipc::ReplyFn reply) -> runtime::awaitable<void> {
        auto update = co_await session->check();
        reply(!update ? failure(update.error()) : *update ? value(update_json(**update)) : null_value());
    }(std::move(*session), r.call.reply), "updater-check");
    return std::nullopt;
}

} // namespace

void register_updater_facility(Registrar& r) { r.add("updater|check", PluginKind::Updater, check_for_update); }

} // namespace pm::shell::facility
