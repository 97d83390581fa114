// A Feishu channel against the loopback fake: the adapter with its queues, a temporary HOME, the
// log lines it wrote, and a clock the test moves.
#pragma once
#include "core/logger.hpp"
#include "fakes/feishu_open_platform.hpp"
#include "im/feishu/adapter.hpp"
#include "im/recording_http_client.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>

namespace pm::feishu_test {

namespace feishu = pm::im::feishu;
namespace rt = pm::runtime;

// Drives the awaitable returned by f to completion and hands back its value. R is read from
// value_type of that awaitable; decltype does not evaluate f, so f runs once, inside the
// coroutine. The optional means R needs no default constructor.
template <class F>
auto run(F f) {
    using R = typename decltype(f())::value_type;
    std::optional<R> out;
    // The lambda is a temporary that holds the coroutine's captures. It lives until the end of
    // this statement, so the call to block_on has to stay in the same expression.
    rt::block_on([&]() -> rt::awaitable<void> { out.emplace(co_await f()); }());
    return std::move(*out);
}

// f is taken by value, so the closure and its captures stay alive until block_on returns.
inline void run_void(std::function<rt::awaitable<void>()> f) { rt::block_on(f()); }

using LogLines = pm::test::LogCapture;

class FeishuTest : public ::testing::Test {
protected:
    test::TempHome home;
    LogLines log;
    fakes::FakeFeishu fake;
    std::shared_ptr<pm::test::RecordingHttpClient> http = std::make_shared<pm::test::RecordingHttpClient>();
    // The adapter's inbox receives this pointer in make_adapter. A test that wants another
    // capacity must replace the channel before that call, or the adapter keeps using the old one.
    std::shared_ptr<rt::Channel<im::ImMessage>> messages = std::make_shared<rt::Channel<im::ImMessage>>(256);
    std::shared_ptr<rt::Channel<feishu::ApprovalCallback>> approvals = std::make_shared<rt::Channel<feishu::ApprovalCallback>>(32);
    std::shared_ptr<rt::Channel<feishu::QuestionCallback>> questions = std::make_shared<rt::Channel<feishu::QuestionCallback>>(32);
    std::shared_ptr<rt::Channel<feishu::GroupEvent>> groups = std::make_shared<rt::Channel<feishu::GroupEvent>>(32);
    // Shared with the adapter, so a test can fill the list after the adapter exists.
    im::SharedCellPtr<std::vector<std::string>> allowed = im::make_cell<std::vector<std::string>>();
    // Where the adapter's inbox keeps its messages; none: in memory only.
    std::optional<std::filesystem::path> buffer_file;
    // Program time as the adapter sees it: real steady time plus what the test added.
    std::shared_ptr<std::atomic<std::int64_t>> offset_seconds = std::make_shared<std::atomic<std::int64_t>>(0);

    im::ImConfig config() const {
        im::ImConfig c;
        c.platform.kind = im::ImPlatform::Kind::Feishu;
        c.feishu_app_id = "cli_app";
        c.feishu_app_secret = "app-secret";
        return c;
    }

    // Reads buffer_file and the channel pointers at the moment of the call, so set them first. A
    // given cfg replaces config() as a whole; nothing is merged.
    std::shared_ptr<feishu::FeishuAdapter> make_adapter(std::optional<std::filesystem::path> dedup_path = std::nullopt,
                                                        std::optional<im::ImConfig> cfg = std::nullopt) {
        feishu::FeishuAdapterOptions o;
        o.inbox = buffer_file ? std::make_shared<im::ChannelInbox>(im::MessageBuffer::load_from_disk(*buffer_file),
                                                                   messages, std::nullopt)
                              : std::make_shared<im::ChannelInbox>(messages);
        o.approval_tx = approvals;
        o.question_tx = questions;
        o.group_event_tx = groups;
        o.allowed_users = allowed;
        o.dedup_path = std::move(dedup_path);
        o.host = fake.origin();
        o.client = http;
        o.data_dir = home.data_dir();
        // Captures the shared pointer and not the fixture, so the clock stays valid for an adapter
        // that outlives the test object.
        auto offset = offset_seconds;
        o.now = [offset] { return rt::now() + std::chrono::seconds(offset->load()); };
        return feishu::FeishuAdapter::create(cfg ? *cfg : config(), std::move(o));
    }

    // Shifts the clock handed over as o.now without sleeping; calls add up, so 10 s and then 5 s
    // give 15 s.
    void advance(std::chrono::seconds s) { *offset_seconds += s.count(); }

    // Bad JSON records a failure and yields a default Json, so the test goes on to its next check.
    static Json parse(const std::string& text) {
        auto v = parse_json(text);
        EXPECT_TRUE(v) << text;
        return v ? *v : Json();
    }
};

} // namespace pm::feishu_test
