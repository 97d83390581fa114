/*
 * Binds seven argument-free asynchronous commands whose work blocks, so each body hands its work
 * to the blocking pool through one shared helper and awaits the outcome there. A Result the work
 * returns passes through unchanged, while an exception becomes an error text that starts with the
 * command's own prefix. The bodies share one service, and every closure holds a shared_ptr to it,
 * which keeps it alive while a task runs.
 */
#include "managed_codex/commands.hpp"

#include "ipc/registry.hpp"
#include "managed_codex/install.hpp"
#include "managed_codex/login.hpp"
#include "managed_codex/status.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"

namespace pm::managed_codex {

using runtime::awaitable;

namespace {

// Runs `work` on the blocking pool; an escaping exception becomes `failed_text` + its message.
template <class T, class F>
awaitable<Result<T>> commands_on_pool(std::string failed_text, F work) {
    // The text and the work are taken by value because a coroutine's frame outlives the caller's
    // temporaries across the suspension.
    try {
        co_return co_await runtime::blocking(std::move(work));
    } catch (const std::exception& e) {
        // For example, a download that throws "disk full" answers "[managed-codex] download task
        // failed: disk full".
        co_return error(failed_text + e.what());
    } catch (...) {
        co_return error(failed_text + "unknown error");
    }
}

} // namespace

void register_managed_codex_commands(ipc::Registry& r, std::shared_ptr<ManagedCodexService> service) {
    r.async("cmd_managed_codex_status", ipc::args(), [service]() -> awaitable<Result<ManagedCodexStatus>> {
        // The inner lambda copies the pointer, so the work on the pool thread owns its own
        // reference to the service.
        co_return co_await commands_on_pool<ManagedCodexStatus>(
            "[managed-codex] status task failed: ", [service] { return current_status_blocking(service->data_dir(), service->children()); });
    });
    // The same computation: no server is asked for a newer runtime.
    r.async("cmd_managed_codex_check_update", ipc::args(), [service]() -> awaitable<Result<ManagedCodexStatus>> {
        co_return co_await commands_on_pool<ManagedCodexStatus>(
            "[managed-codex] status task failed: ", [service] { return current_status_blocking(service->data_dir(), service->children()); });
    });
    // The install may hold its pool thread for about half an hour; its lock lets one run at a time.
    r.async("cmd_managed_codex_download", ipc::args(), [service]() -> awaitable<Result<ManagedCodexStatus>> {
        co_return co_await commands_on_pool<ManagedCodexStatus>("[managed-codex] download task failed: ", [service] {
            // The context borrows settings and the HTTP client by pointer from the service, so it
            // must not outlive this lambda, whose captured pointer keeps the service alive.
            InstallContext context{&service->settings(), &service->http(), {}, service->children(), service->data_dir()};
            return with_runtime_install_lock(service->data_dir(), [&] { return download_and_install_runtime(context); });
        });
    });
    r.async("cmd_managed_codex_login", ipc::args(), [service]() -> awaitable<Result<ManagedCodexStatus>> {
        co_return co_await commands_on_pool<ManagedCodexStatus>("[managed-codex] login task failed: ",
                                                                [service] { return managed_codex_login_blocking(*service); });
    });
    r.async("cmd_managed_codex_login_start", ipc::args(), [service]() -> awaitable<Result<ManagedCodexLoginState>> {
        // Passes the shared_ptr itself rather than a reference to the service, so the callee can
        // share ownership beyond this call.
        co_return co_await commands_on_pool<ManagedCodexLoginState>(
            "[managed-codex] login start task failed: ", [service] { return managed_codex_login_start(service); });
    });
    r.async("cmd_managed_codex_login_status", ipc::args(), [service]() -> awaitable<Result<ManagedCodexLoginState>> {
        // The explicit return type makes the snapshot a Result, the type the helper's coroutine
        // returns.
        co_return co_await commands_on_pool<ManagedCodexLoginState>(
            "[managed-codex] login status task failed: ",
            [service]() -> Result<ManagedCodexLoginState> { return service->login_state_snapshot(); });
    });
    r.async("cmd_managed_codex_logout", ipc::args(), [service]() -> awaitable<Result<ManagedCodexStatus>> {
        co_return co_await commands_on_pool<ManagedCodexStatus>("[managed-codex] logout task failed: ",
                                                                [service] { return managed_codex_logout(service->data_dir(), service->children()); });
    });
}

} // namespace pm::managed_codex
