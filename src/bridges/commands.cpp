// bridges/commands.cpp: the IPC bindings of the web-view bridges.
#include "bridges/commands.hpp"

#include "bridges/proxy_config.hpp"
#include "bridges/http_proxy.hpp"
#include "bridges/sse_proxy.hpp"
#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "runtime/poison.hpp"
#include "sidecar/registry.hpp"
#include "sidecar/proxy.hpp"

namespace pm::bridges {

using runtime::awaitable;

// The returned callable owns a share of the registry, so it stays usable after the caller drops
// its own pointer.
SessionPortLookup session_port_lookup(std::shared_ptr<sidecar::SidecarRegistry> registry) {
    return [registry = std::move(registry)](std::string_view session_id) -> std::optional<std::uint16_t> {
        if (!registry) return std::nullopt;
        // Folds two levels into one: a failed lookup and a successful one without a port both come
        // back as an empty optional, so the caller can't tell them apart.
        return registry->get_session_port(session_id).value_or(std::nullopt);
    };
}

namespace {

// ---- chat path: event relay and request proxy ----
void register_chat_commands(ipc::Registry& r, BridgeState& state) {
    // The handlers in this function hold `state` by reference and read its pointers when a command
    // runs, so a pointer replaced after binding is picked up by the next call. The argument list
    // has to follow the order of the lambda's parameters: all four here are strings, so a swapped
    // pair would still compile.
    r.async("start_sse_proxy",
            ipc::args(ipc::str("connectionKey"), ipc::str("sessionIdHint"), ipc::str("sidecarOwnerType"),
                      ipc::str("sidecarOwnerId")),
            [&state](std::string key, std::string hint, std::string owner_type,
                     std::string owner_id) -> awaitable<Result<void>> {
                std::shared_ptr<core::AppHandle> stored_handle;   // the one set at start-up
                co_return co_await start_sse_proxy(state.sse_proxy, state.sidecars, std::move(stored_handle), std::move(key),
                                                   std::move(hint), std::move(owner_type), std::move(owner_id));
            });
    r.async("stop_sse_proxy", ipc::args(ipc::str("connectionKey")), [&state](std::string key) -> awaitable<void> {
        co_await stop_sse_proxy(state.sse_proxy, std::move(key));
    });
    r.async("stop_all_sse_proxies", ipc::args(), [&state]() -> awaitable<void> {
        co_await stop_all_sse_proxies(state.sse_proxy);
    });
    r.async("global_sidecar_http_request",
            ipc::args(ipc::RecordArg<SidecarHttpRequest>{"request", read_sidecar_http_request}),
            [&state](SidecarHttpRequest request) -> awaitable<Result<HttpResponse>> {
                // The callee takes the shared pointers by value, so a request that is waiting
                // keeps its own hold on the spill manager even if `state` is given another one
                // meanwhile.
                co_return co_await global_sidecar_http_request(state.sidecars, state.spill, std::move(request));
            });
    r.async("session_sidecar_http_request",
            ipc::args(ipc::str("sessionIdHint"), ipc::str("sidecarOwnerType"), ipc::str("sidecarOwnerId"),
                      ipc::RecordArg<SidecarHttpRequest>{"request", read_sidecar_http_request}),
            [&state](std::string hint, std::string owner_type, std::string owner_id,
                     SidecarHttpRequest request) -> awaitable<Result<HttpResponse>> {
                co_return co_await session_sidecar_http_request(state.sidecars, state.spill, std::move(hint),
                                                                std::move(owner_type), std::move(owner_id),
                                                                std::move(request));
            });
    r.async("proxy_analytics_http_request", ipc::args(ipc::RecordArg<HttpRequest>{"request", read_http_request}),
            [&state](HttpRequest request) -> awaitable<Result<HttpResponse>> {
                // A null `state.http` is answered by the callee with an error. `data_dir` goes
                // along because the proxy settings are read from disk while the request runs, not
                // at binding time.
                co_return co_await proxy_analytics_http_request(state.http, state.spill, state.data_dir, std::move(request));
            });
}
// ---- end chat path ----

} // namespace

void register_bridge_commands(ipc::Registry& r, BridgeState& state) {
    register_chat_commands(r, state);
    r.async("cmd_terminal_create",
            ipc::args(ipc::str("workspacePath"), ipc::u16("rows"), ipc::u16("cols"), ipc::opt_str("sessionId"),
                      ipc::opt_str("terminalId")),
            [&state](std::string workspace, std::uint16_t rows, std::uint16_t cols, std::optional<std::string> session_id,
                     std::optional<std::string> terminal_id) -> awaitable<Result<std::string>> {
                co_return co_await state.terminals->create_terminal(std::move(workspace), rows, cols,
                                                                    std::move(session_id), std::move(terminal_id));
            });
    r.async("cmd_terminal_write", ipc::args(ipc::str("terminalId"), ipc::u8_list("data")),
            [&state](std::string terminal_id, std::vector<std::uint8_t> data) -> awaitable<Result<void>> {
                co_return co_await state.terminals->write(std::move(terminal_id), std::move(data));
            });
    r.async("cmd_terminal_resize", ipc::args(ipc::str("terminalId"), ipc::u16("rows"), ipc::u16("cols")),
            [&state](std::string terminal_id, std::uint16_t rows, std::uint16_t cols) -> awaitable<Result<void>> {
                // Resizing has nothing to await: the result comes straight from the call, and the
                // id is lent to it instead of moved.
                co_return state.terminals->resize(terminal_id, rows, cols);
            });
    r.async("cmd_terminal_close", ipc::args(ipc::str("terminalId")),
            [&state](std::string terminal_id) -> awaitable<void> {
                // The command has no result value, so its reply doesn't tell the web view whether
                // the id named an open terminal.
                co_await state.terminals->close(std::move(terminal_id));
            });
}

TerminalCleanupReport close_all_terminals(BridgeState& state) {
    // Without a terminal manager there is nothing to kill, and the exit step gets a default
    // report.
    if (!state.terminals) return {};
    return state.terminals->close_all_blocking();
}

// ---- Proxy propagation ----

namespace {

// The stored settings as the sidecar payload needs them; read from disk on every call.
std::optional<sidecar::ProxyPayloadSettings> read_proxy_payload_settings(const std::optional<std::filesystem::path>& data_dir) {
    // When the disk read gives no settings, the empty optional is passed on as such and not
    // replaced by a payload that says "disabled".
    auto settings = read_proxy_settings_from_disk(data_dir);
    if (!settings) return std::nullopt;
    sidecar::ProxyPayloadSettings out;
    out.enabled = settings->enabled;
    out.protocol = settings->protocol;
    out.host = settings->host;
    out.port = settings->port;
    // Records whether a URL can be formed, not the URL itself. Settings that give no URL still
    // reach the payload, with this flag false.
    out.url_buildable = get_proxy_url(*settings).has_value();
    auto scope = normalized_proxy_scope(*settings);
    // Without a normalized scope, `written` keeps its defaults and those are serialized, so the
    // JSON text is filled in either way. With a scope, the mode must be set together with the two
    // lists, or they would go out under the default mode.
    ProxyScopeSettings written;
    if (scope) {
        written.mode = ProxyScopeSettings::Mode::Custom;
        written.general_requests = scope->general_requests;
        written.provider_ids = scope->provider_ids;
    }
    out.normalized_scope_json = dump_compact(proxy_scope_to_json(written));
    return out;
}

} // namespace

void register_proxy_propagation_command(ipc::Registry& r,
                                        std::shared_ptr<sidecar::SidecarRegistry> registry,
                                        std::shared_ptr<sidecar::ProxyPropagation> propagation,
                                        std::shared_ptr<sidecar::GeneralProxyOwners> owners,
                                        std::optional<std::filesystem::path> data_dir) {
    // The handler owns shares of the three objects and its own copy of the directory, so it
    // doesn't depend on the caller's variables after binding. The settings are handed over as a
    // callable, not as a value, which leaves the moment of reading them to the propagation.
    r.async("cmd_propagate_proxy", ipc::args(ipc::boolean("restartGeneralOwners")),
            [registry = std::move(registry), propagation = std::move(propagation), owners = std::move(owners),
             data_dir = std::move(data_dir)](bool restart) -> awaitable<Result<Json>> {
                auto run = sidecar::propagate_proxy(*propagation, *registry, *owners, restart,
                                                    [data_dir] { return read_proxy_payload_settings(data_dir); });
                // A failed propagation leaves the handler here with its error; a finished one goes
                // on to be turned into JSON.
                PM_CO_TRY(auto result, co_await std::move(run));
                co_return sidecar::propagation_result_json(result);
            });
}

} // namespace pm::bridges
