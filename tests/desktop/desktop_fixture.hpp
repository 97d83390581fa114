// A desktop state bound to a running headless shell (its recorders stand for tray, toasts and
// shortcuts) and to a recording event handle, in a fresh HOME.
#pragma once
#include "desktop/desktop_state.hpp"
#include "platform/wake_lock.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/recording_plugins.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace pm::test {

// Power assertions as a list of held reasons; acquisitions can be refused.
class RecordingWakeLocks final : public platform::WakeLocks {
public:
    struct Lock final : platform::HeldWakeLock {
        RecordingWakeLocks* owner;
        std::uint32_t cookie;
        bool released = false;
        Lock(RecordingWakeLocks* o, std::uint32_t c) : owner(o), cookie(c) {}
        ~Lock() override { (void)release(); }
        std::uint32_t id() const override { return cookie; }
        Result<void> release() override {
            if (released) return ok();
            released = true;
            std::lock_guard lock(owner->mutex);
            owner->held.erase(cookie);
            return ok();
        }
    };
    Result<std::unique_ptr<platform::HeldWakeLock>> acquire(const std::string& reason) override {
        std::lock_guard lock(mutex);
        ++acquisitions;
        if (refuse) return error("refused by the test");
        auto cookie = next++;
        held[cookie] = reason;
        return std::unique_ptr<platform::HeldWakeLock>(new Lock(this, cookie));
    }
    std::size_t held_count() {
        std::lock_guard lock(mutex);
        return held.size();
    }
    std::mutex mutex;
    std::map<std::uint32_t, std::string> held;
    std::size_t acquisitions = 0;
    bool refuse = false;
    std::uint32_t next = 1;
};

class DesktopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        shell::HeadlessSettings settings;
        settings.print_address = false;
        auto started = shell::HeadlessShell::start(settings);
        ASSERT_TRUE(started) << started.error();
        shell_ = std::move(*started);
        events = std::make_shared<RecordingAppHandle>();
        state = std::make_shared<desktop::DesktopState>(home.data_dir());
        state->wake_locks = wake_locks;
        state->bind_shell(shell_.get(), events);
        loop_ = std::thread(pm::runtime::entering_this_runtime([this] { shell_->run(); }));
        on_main([] {});
        shell::WindowOptions main;
        main.label = "main";
        main.visible = false;
        on_main([&] { ASSERT_TRUE(shell_->windows().create_window(main)); });
    }

    void TearDown() override {
        state->unbind_shell();
        shell_->request_exit(0);
        if (loop_.joinable()) loop_.join();
        shell_.reset();
    }

    // Runs fn on the shell's main thread and waits for it.
    template <class F>
    void on_main(F&& fn) {
        std::promise<void> done;
        auto future = done.get_future();
        shell_->run_on_main_thread([&] {
            fn();
            done.set_value();
        });
        ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    // Waits until the main thread has run everything queued so far.
    void settle() { on_main([] {}); }

    void write_config(const std::string& text) {
        std::filesystem::create_directories(home.data_dir());
        std::ofstream(home.data_dir() / "config.json", std::ios::binary | std::ios::trunc) << text;
    }

    shell::RecordingTray& tray() { return shell_->recorded_tray(); }
    shell::RecordingNotifications& toasts() { return dynamic_cast<shell::RecordingNotifications&>(shell_->notifications()); }
    shell::RecordingGlobalShortcuts& shortcuts() {
        return dynamic_cast<shell::RecordingGlobalShortcuts&>(shell_->global_shortcuts());
    }
    shell::WindowState main_window() {
        shell::WindowState st;
        on_main([&] { st = *shell_->windows().window_state("main"); });
        return st;
    }

    TempHome home;
    std::shared_ptr<RecordingWakeLocks> wake_locks = std::make_shared<RecordingWakeLocks>();
    std::shared_ptr<RecordingAppHandle> events;
    std::shared_ptr<desktop::DesktopState> state;
    std::unique_ptr<shell::HeadlessShell> shell_;
    std::thread loop_;
};

} // namespace pm::test
