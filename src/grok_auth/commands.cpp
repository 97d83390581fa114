#include "grok_auth/commands.hpp"

#include "grok_auth/manager.hpp"
#include "grok_auth/status.hpp"
#include "grok_auth/verification.hpp"
#include "ipc/registry.hpp"
#include "pm/json.hpp"

namespace pm::grok_auth {

using runtime::awaitable;

namespace {

template <class T>
using CommandOutcome = Result<T, ipc::RecordError>;

ipc::RecordError commands_record(const GrokAuthError& error) { return ipc::RecordError(grok_error_to_json(error)); }

template <class T>
CommandOutcome<T> commands_outcome(GrokResult<T> result) {
    if (!result) return tl::unexpected(commands_record(result.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

} // namespace

void register_grok_auth_commands(ipc::Registry& r, std::shared_ptr<GrokAuthService> service,
                                 sidecar::SharedSidecarState sidecars) {
    r.async("cmd_grok_login_start", ipc::args(), [service]() -> awaitable<CommandOutcome<OrderedJson>> {
        auto manager = service->manager();
        if (!manager) co_return tl::unexpected(commands_record(manager.error()));
        co_return commands_outcome(co_await (*manager)->start_device_login());
    });
    r.async("cmd_grok_login_status", ipc::args(ipc::str("sessionId")),
            [service](std::string session_id) -> awaitable<CommandOutcome<OrderedJson>> {
                auto manager = service->manager();
                if (!manager) co_return tl::unexpected(commands_record(manager.error()));
                co_return commands_outcome(co_await (*manager)->login_status(std::move(session_id)));
            });
    r.async("cmd_grok_login_cancel", ipc::args(ipc::str("sessionId")),
            [service](std::string session_id) -> awaitable<CommandOutcome<void>> {
                auto manager = service->manager();
                if (!manager) co_return tl::unexpected(commands_record(manager.error()));
                co_return commands_outcome(co_await (*manager)->cancel_login(std::move(session_id)));
            });
    r.async("cmd_grok_auth_status", ipc::args(), [service]() -> awaitable<CommandOutcome<OrderedJson>> {
        auto manager = service->manager();
        if (!manager) co_return tl::unexpected(commands_record(manager.error()));
        auto store = co_await (*manager)->load_store_safely();
        if (!store) co_return tl::unexpected(commands_record(store.error()));
        co_return grok_status_to_json(grok_status_of(*store));
    });
    r.async("cmd_grok_fetch_models", ipc::args(), [service]() -> awaitable<CommandOutcome<Json>> {
        auto manager = service->manager();
        if (!manager) co_return tl::unexpected(commands_record(manager.error()));
        co_return commands_outcome(co_await fetch_models_command(**manager));
    });
    r.async("cmd_grok_verify_account", ipc::args(), [service, sidecars]() -> awaitable<CommandOutcome<OrderedJson>> {
        auto manager = service->manager();
        if (!manager) co_return tl::unexpected(commands_record(manager.error()));
        auto result = co_await verify_account(**manager, sidecars);
        if (!result) co_return tl::unexpected(commands_record(result.error()));
        co_return grok_verification_to_json(*result);
    });
    r.async("cmd_grok_logout", ipc::args(), [service]() -> awaitable<CommandOutcome<void>> {
        auto manager = service->manager();
        if (!manager) co_return tl::unexpected(commands_record(manager.error()));
        co_return commands_outcome(co_await (*manager)->logout());
    });
}

} // namespace pm::grok_auth
