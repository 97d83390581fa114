// bridges/commands.cpp: the IPC bindings of the web-view bridges.
#include "bridges/commands.hpp"

#include "ipc/registry.hpp"
#include "runtime/poison.hpp"
#include "sidecar/manager.hpp"

namespace pm::bridges {

using ipc::awaitable;

SessionPortLookup session_port_lookup(std::shared_ptr<runtime::Poisonable<sidecar::SidecarManager>> registry) {
    return [registry = std::move(registry)](std::string_view session_id) -> std::optional<std::uint16_t> {
        if (!registry) return std::nullopt;
        auto guard = registry->lock();
        if (!guard) return std::nullopt;
        return (*guard)->get_session_port(session_id);
    };
}

void register_bridge_commands(ipc::Registry& r, BridgeState& state) {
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
                co_return state.terminals->resize(terminal_id, rows, cols);
            });
    r.async("cmd_terminal_close", ipc::args(ipc::str("terminalId")),
            [&state](std::string terminal_id) -> awaitable<void> {
                co_await state.terminals->close(std::move(terminal_id));
            });
}

TerminalCleanupReport close_all_terminals(BridgeState& state) {
    if (!state.terminals) return {};
    return state.terminals->close_all_blocking();
}

} // namespace pm::bridges
