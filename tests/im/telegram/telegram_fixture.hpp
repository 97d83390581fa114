// A Telegram adapter wired to the fake Bot API, its own queues, a captured log and a faster clock.
#pragma once
#include "core/logger.hpp"
#include "fakes/telegram_bot_api.hpp"
#include "im/telegram/adapter.hpp"
#include "im/recording_http_client.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "support/blocking.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pm::im::telegram::testing {

inline constexpr double kTimeScale = 0.01;  // one program second lasts 10 ms

class TelegramTest : public pm::test::TempHomeTest {
protected:
    // The fixture's program time. A test that needs other time options asks for them with
    // use_time(): what it starts from then on runs on a runtime of its own. Both go after the
    // rest of the fixture, the loops a test started having ended.
    pm::test::ScopedRuntime runtime_{kTimeScale};
    std::optional<pm::test::ScopedRuntime> own_time_;
    void use_time(runtime::RuntimeOptions options) { own_time_.emplace(std::move(options)); }

    void SetUp() override {
        config.bot_token = api.token();
        make_adapter();
    }
    void TearDown() override {
        // Not one line of any test may show the bot token.
        for (const auto& line : log_lines()) EXPECT_EQ(line.find(api.token()), std::string::npos) << line;
    }

    void make_adapter() {
        messages = std::make_shared<runtime::Channel<ImMessage>>(256);
        queues.inbox = buffer_file ? std::make_shared<ChannelInbox>(MessageBuffer::load_from_disk(*buffer_file), messages,
                                                                    std::nullopt)
                                   : std::make_shared<ChannelInbox>(messages);
        queues.approvals = std::make_shared<runtime::Channel<ApprovalCallback>>(32);
        queues.group_events = std::make_shared<runtime::Channel<GroupEvent>>(32);
        queues.allowed_users = allowed;
        adapter = std::make_shared<TelegramAdapter>(config, queues, http, home.data_dir(), api.base_url());
    }

    template <class T>
    T run(runtime::awaitable<T> task) {
        return pm::test::run_sync(std::move(task));
    }
    void run(runtime::awaitable<void> task) { runtime::block_on(std::move(task)); }

    std::vector<std::string> log_lines() const { return log_.texts(); }
    bool logged(std::string_view text) const { return log_.count(text) > 0; }

    static Json body_of(const fakes::FakeTelegramApi::Call& call) { return Json::parse(call.body); }
    // Real milliseconds between two calls.
    static long gap_ms(const fakes::FakeTelegramApi::Call& a, const fakes::FakeTelegramApi::Call& b) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at).count());
    }

    fakes::FakeTelegramApi api;
    std::shared_ptr<pm::test::RecordingHttpClient> http = std::make_shared<pm::test::RecordingHttpClient>();
    ImConfig config;
    SharedCellPtr<std::vector<std::string>> allowed = make_cell<std::vector<std::string>>();
    std::shared_ptr<runtime::Channel<ImMessage>> messages;  // what the inbox hands on
    std::optional<std::filesystem::path> buffer_file;       // where it keeps them; none: memory only
    PlatformQueues queues;
    std::shared_ptr<TelegramAdapter> adapter;

private:
    pm::test::LogCapture log_;
};

} // namespace pm::im::telegram::testing
