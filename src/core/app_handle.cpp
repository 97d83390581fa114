#include "core/app_handle.hpp"

#include "core/logger.hpp"

#include <mutex>

namespace pm::core {

namespace {
std::mutex g_handle_mutex;
std::shared_ptr<AppHandle> g_handle;  // GLOBAL_APP_HANDLE
} // namespace

void init_app_handle(std::shared_ptr<AppHandle> handle) {
    {
        std::lock_guard lock(g_handle_mutex);
        if (!g_handle) {
            g_handle = std::move(handle);
            return;
        }
    }
    diagnostic_log(LogLevel::Warn, "Global AppHandle already initialized");
}

std::shared_ptr<AppHandle> app_handle() {
    std::lock_guard lock(g_handle_mutex);
    return g_handle;
}

void reset_app_handle_for_tests() {
    std::lock_guard lock(g_handle_mutex);
    g_handle.reset();
}

} // namespace pm::core
