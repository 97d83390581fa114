// A DingTalk adapter wired to the fake open API, its own queues, a captured log and a faster clock.
#pragma once
#include "core/logger.hpp"
#include "fakes/dingtalk_open_api.hpp"
#include "im/dingtalk/adapter.hpp"
#include "im/recording_http_client.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "support/blocking.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pm::im::dingtalk::testing {

inline constexpr double kTimeScale = 0.01;  // one program second lasts 10 ms

class DingtalkTest : public pm::test::TempHomeTest {
protected:
    // The fixture's program time. A test that needs other time options asks for them with
    // use_time(): what it starts from then on runs on a runtime of its own. Both go after the
    // rest of the fixture.
    pm::test::ScopedRuntime runtime_{kTimeScale};
    std::optional<pm::test::ScopedRuntime> own_time_;
    void use_time(runtime::RuntimeOptions options) { own_time_.emplace(std::move(options)); }

    void SetUp() override {
        config.platform = ImPlatform{ImPlatform::Kind::Dingtalk, {}};
        config.dingtalk_client_id = "ding-client-1234";
        config.dingtalk_client_secret = "ding-secret-xyz";
        dedup_path = home.data_dir() / "im_bots" / "b1" / "dedup.json";
        make_adapter();
    }
    void TearDown() override {
        // Secrets, tokens and stream tickets never reach the log.
        for (const auto& line : log_lines()) {
            EXPECT_EQ(line.find("ding-secret-xyz"), std::string::npos) << line;
            EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
            EXPECT_EQ(line.find("tkt-"), std::string::npos) << line;
            EXPECT_EQ(line.find("/connect"), std::string::npos) << line;
        }
    }

    // `buffer`: the inbox keeps its messages in that file.
    void make_adapter(std::size_t capacity = 256, std::optional<std::filesystem::path> buffer = std::nullopt) {
        messages = std::make_shared<runtime::Channel<ImMessage>>(capacity);
        queues.inbox = buffer ? std::make_shared<ChannelInbox>(MessageBuffer::load_from_disk(*buffer), messages, std::nullopt)
                              : std::make_shared<ChannelInbox>(messages);
        queues.approvals = std::make_shared<runtime::Channel<ApprovalCallback>>(32);
        queues.group_events = std::make_shared<runtime::Channel<GroupEvent>>(32);
        queues.allowed_users = allowed;
        adapter = std::make_shared<DingtalkAdapter>(config, queues, dedup_path, http, home.data_dir(), api.base_url());
    }

    template <class T>
    T run(runtime::awaitable<T> task) {
        return pm::test::run_sync(std::move(task));
    }
    void run(runtime::awaitable<void> task) { runtime::block_on(std::move(task)); }
    template <class T>
    std::optional<T> next(runtime::Channel<T>& queue, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        auto got = run(runtime::with_timeout(queue.recv(), limit));
        if (!got) return std::nullopt;
        return *got;
    }

    std::vector<std::string> log_lines() const { return log_.texts(); }
    std::size_t logged(std::string_view text) const { return log_.count(text); }

    fakes::FakeDingtalkApi api;
    std::shared_ptr<pm::test::RecordingHttpClient> http = std::make_shared<pm::test::RecordingHttpClient>();
    ImConfig config;
    std::optional<std::filesystem::path> dedup_path;
    SharedCellPtr<std::vector<std::string>> allowed = make_cell<std::vector<std::string>>();
    std::shared_ptr<runtime::Channel<ImMessage>> messages;  // what the inbox hands on
    PlatformQueues queues;
    std::shared_ptr<DingtalkAdapter> adapter;

private:
    pm::test::LogCapture log_;
};

} // namespace pm::im::dingtalk::testing
