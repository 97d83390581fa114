// Shared fixture of the bridge tests: a fresh HOME, the runtime, a recording app handle and the
// captured log lines.
#pragma once
#include "support/command_call.hpp"
#include "support/scoped_env.hpp"
#include "core/app_handle.hpp"
#include "core/logger.hpp"
#include "runtime/runtime.hpp"
#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pm::bridges::test {

using ::pm::test::call_command;
using ::pm::test::ScopedEnv;

class BridgeTest : public pm::test::TempHomeTest {
protected:
    void SetUp() override {
        core::set_diagnostic_sink([this](core::LogLevel, std::string_view message) {
            std::lock_guard lock(mutex_);
            logs_.emplace_back(message);
        });
    }
    void TearDown() override {
        core::set_diagnostic_sink(nullptr);
    }

    void write_config(const std::string& json) {
        std::filesystem::create_directories(home.data_dir());
        std::ofstream(home.data_dir() / "config.json") << json;
    }
    std::vector<std::string> logs() const {
        std::lock_guard lock(mutex_);
        return logs_;
    }
    bool logged(const std::string& text) const {
        auto all = logs();
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    std::shared_ptr<pm::test::RecordingAppHandle> handle_ = std::make_shared<pm::test::RecordingAppHandle>();
    // The state's application handle, holding the recorder.
    core::SharedAppHandle app_ = std::make_shared<core::AppHandleSlot>(handle_);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> logs_;
};

// A headless shell serving on loopback, with a main window and no page connected.
inline std::unique_ptr<shell::HeadlessShell> start_headless_shell() {
    shell::HeadlessSettings settings;
    settings.print_address = false;
    auto started = shell::HeadlessShell::start(settings);
    if (!started) return nullptr;
    shell::WindowOptions main;
    main.label = "main";
    if (!(*started)->windows().create_window(std::move(main))) return nullptr;
    return std::move(*started);
}

// Runs a shell's loop on a thread of its own (scheme requests and page calls are handled there)
// and ends it when destroyed.
class ShellLoop {
public:
    explicit ShellLoop(shell::Shell& shell) : shell_(shell), thread_(pm::runtime::entering_this_runtime([this] { shell_.run(); })) {}
    ~ShellLoop() {
        shell_.set_run_event_handler({});
        shell_.request_exit(0);
        thread_.join();
    }
    ShellLoop(const ShellLoop&) = delete;
    ShellLoop& operator=(const ShellLoop&) = delete;

private:
    shell::Shell& shell_;
    std::thread thread_;
};

} // namespace pm::bridges::test
