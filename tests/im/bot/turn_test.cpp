#include "im/bot/turn.hpp"

#include "core/utils/file_io.hpp"
#include "im/adapter/recording_clients.hpp"
#include "im/bot/approvals.hpp"
#include "im/bot/turn_end.hpp"
#include "pm/base64.hpp"
#include "pm/json.hpp"
#include "sidecar_task_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

namespace pm::im::bot {
namespace {

using namespace std::chrono_literals;
using pm::test::eventually;
using pm::test::run_sync;

// A stand-alone Telegram bot's context over the fixture's supervisor and a recording client.
class TurnTest : public test::SidecarFixture {
protected:
    void SetUp() override {
        SidecarFixture::SetUp();
        ctx = std::make_shared<BotContext>();
        ctx->app = events;
        ctx->sidecars = supervisor;
        ctx->bot_id = "b1";
        ctx->configured_name = "Helper";
        ctx->adapter = std::make_shared<AnyAdapter>(AnyAdapter::Telegram(telegram));
        ctx->health = std::make_shared<HealthManager>(home.path() / "bot" / "state.json");
        ctx->router = std::make_shared<SharedSessionRouter>(SessionRouter(home.path() / "ws"));
        ctx->inbox = std::make_shared<ChannelInbox>(ctx->queues.inbound);
        ctx->work_gate = std::make_shared<ChannelModelWorkGate>();
        ctx->agent_link = make_cell<std::optional<AgentChannelLink>>();
    }
    void TearDown() override {
        // The consumers hold the callbacks that hold the router: cancel them before the fixture goes.
        run_sync([](std::shared_ptr<ConsumerMap> consumers) -> runtime::awaitable<bool> {
            auto guard = co_await consumers->mutex.lock();
            for (auto& [key, handle] : consumers->map) handle.cancel.cancel();
            for (auto& [key, handle] : consumers->map) co_await handle.task.join();
            consumers->map.clear();
            co_return true;
        }(ctx->consumers));
        EXPECT_TRUE(eventually([&] { return ctx->work_gate->in_flight.load() == 0; }, 10s));
        ctx.reset();
        SidecarFixture::TearDown();
    }

    ImMessage message(std::string chat, std::string text, ImSourceType kind = ImSourceType::Private) {
        ImMessage m;
        m.chat_id = std::move(chat);
        m.message_id = std::to_string(next_message_id++);
        m.text = std::move(text);
        m.sender_id = "u1";
        m.sender_name = "Ann";
        m.source_type = kind;
        return m;
    }
    TurnStart start_of(ImMessage m) {
        TurnStart start;
        start.session_key = ctx->router->router.session_key(m);
        start.chat_id = m.chat_id;
        start.message_id = m.message_id;
        start.permission_mode = "auto";
        start.runtime = runtime_kind;
        start.message = std::move(m);
        start.admission = std::make_unique<ModelWorkInFlight>(ctx->work_gate);
        return start;
    }
    void turn(ImMessage m) {
        run_sync([](BotContextPtr c, TurnStart s) -> runtime::awaitable<bool> {
            co_await message_turn(std::move(c), std::move(s));
            co_return true;
        }(ctx, start_of(std::move(m))));
    }
    runtime::TaskHandle spawn_turn(ImMessage m) { return runtime::spawn(message_turn(ctx, start_of(std::move(m))), "turn"); }
    static void join(const runtime::TaskHandle& t) {
        run_sync([](runtime::TaskHandle t) -> runtime::awaitable<bool> {
            co_await t.join();
            co_return true;
        }(t));
    }

    std::optional<std::uint16_t> port_of(const std::string& key) {
        return run_sync([](SessionRouterHandle r, std::string key) -> runtime::awaitable<std::optional<std::uint16_t>> {
            auto guard = co_await r->mutex.lock();
            const auto* peer = r->router.get_peer_session(key);
            co_return peer && peer->sidecar_port ? std::optional<std::uint16_t>(peer->sidecar_port) : std::nullopt;
        }(ctx->router, key));
    }
    std::optional<PeerSession> peer(const std::string& key) {
        return run_sync([](SessionRouterHandle r, std::string key) -> runtime::awaitable<std::optional<PeerSession>> {
            auto guard = co_await r->mutex.lock();
            co_return r->router.peer_session_snapshot(key);
        }(ctx->router, key));
    }
    Json standin_get(std::uint16_t port, const std::string& path) {
        auto r = run_sync(net::LoopbackClient().get(port, path, 5s));
        return r ? Json::parse(r->body, nullptr, false) : Json();
    }
    void configure(std::uint16_t port, const Json& body) {
        auto r = run_sync(net::LoopbackClient().post(port, "/__test/config", "application/json", body.dump(), 5s));
        ASSERT_TRUE(r && r->status == 200);
    }
    std::vector<std::string> enqueued_messages(std::uint16_t port) {
        std::vector<std::string> out;
        const Json state = standin_get(port, "/__test/im/state");
        if (state.is_object())
            for (const auto& body : state["enqueued"]) out.push_back(body["message"]);
        return out;
    }
    bool telegram_shows(const std::string& line, std::chrono::milliseconds limit = 10s) {
        return testing::log_shows(telegram->log, line, limit);
    }
    std::size_t buffered() { return ctx->inbox->size(); }

    std::shared_ptr<test::RecordingTelegram> telegram = std::make_shared<test::RecordingTelegram>();
    BotContextPtr ctx;
    std::string runtime_kind = "builtin";
    int next_message_id = 40;
};

TEST_F(TurnTest, AMessageIsAcknowledgedEnqueuedAndItsEndIsBookedOnTheChannel) {
    pm::test::LogCapture logs;
    auto m = message("7", "hello there");
    const std::string key = ctx->router->router.session_key(m);
    turn(m);
    const auto port = port_of(key);
    ASSERT_TRUE(port);
    // The mark first; the typing sign goes out beside the steps, before the turn ends.
    const auto lines = telegram->log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "react 7 40 [⚡]");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "typing 7"), lines.end());

    const auto state = standin_get(*port, "/__test/im/state");
    ASSERT_EQ(state["enqueued"].size(), 1u);
    const Json body = state["enqueued"][0];
    EXPECT_EQ(body["message"], "hello there");
    EXPECT_EQ(body["source"], "telegram_private");
    EXPECT_EQ(body["botId"], "b1");
    EXPECT_EQ(body["botName"], "Helper");
    EXPECT_EQ(body["metadataBirthPending"], true);
    const std::string rid = body["requestId"];
    EXPECT_TRUE(std::regex_match(rid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << rid;
    EXPECT_TRUE(logs.has("[im] Dispatch requestId=" + rid + " session_key=" + key + " sender=Ann chars=11"));
    EXPECT_TRUE(logs.has("[im] Enqueued requestId=" + rid + " session_key=" + key));

    // The reply streams back; its end counts the message and tells the front end.
    EXPECT_TRUE(telegram_shows("send 7 echo: hello there"));
    const auto ended = events->wait_for_events("im:status-changed", 1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].ordered_payload.dump(), R"({"event":"sessions_updated"})");
    ASSERT_TRUE(eventually([&] { return peer(key)->message_count == 1; }));
    EXPECT_FALSE(peer(key)->metadata_birth_pending);
    // The chat's turn lock is forgotten once nobody waits on it.
    EXPECT_TRUE(ctx->session_turn_locks->locks.empty());
    EXPECT_EQ(ctx->turn_semaphore->available(), kTurnPermits);
}

TEST_F(TurnTest, AnAgentChannelRecordsWhereItsAgentWasLastActive) {
    AgentChannelLink link{"a1", "c1", make_cell<std::optional<LastActiveChannel>>(),
                          make_cell<std::optional<LastActivePrivateTarget>>(), nullptr};
    run_sync([](SharedCellPtr<std::optional<AgentChannelLink>> cell, AgentChannelLink l) -> runtime::awaitable<bool> {
        co_await cell->set(std::move(l));
        co_return true;
    }(ctx->agent_link, link));
    pm::test::LogCapture logs;
    auto group = message("g1", "hi group", ImSourceType::Group);
    const std::string group_key = ctx->router->router.session_key(group);
    turn(group);
    ASSERT_EQ(events->wait_for_events("agent:status-changed", 1).size(), 1u);
    ASSERT_TRUE(eventually([&] { return run_sync(link.last_active_channel->get()).has_value(); }));
    EXPECT_EQ(run_sync(link.last_active_channel->get())->session_key, group_key);
    EXPECT_FALSE(run_sync(link.last_active_private_target->get()));  // a group message

    turn(message("7", "hi"));
    ASSERT_EQ(events->wait_for_events("agent:status-changed", 2).size(), 2u);
    ASSERT_TRUE(eventually([&] { return run_sync(link.last_active_private_target->get()).has_value(); }));
    const auto target = *run_sync(link.last_active_private_target->get());
    EXPECT_EQ(target.channel_id, "c1");
    EXPECT_TRUE(std::regex_match(target.last_active_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << target.last_active_at;
    ASSERT_TRUE(logs.wait_for("[agent] Updated lastActiveChannel: agent=a1 channel=c1 session=" + target.session_key));
    const auto texts = logs.texts();
    const auto private_line = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
        return t.find("Updated lastActivePrivateTarget") != std::string::npos;
    });
    const auto channel_line = std::find_if(texts.rbegin(), texts.rend(), [](const std::string& t) {
        return t.find("Updated lastActiveChannel") != std::string::npos;
    });
    ASSERT_NE(private_line, texts.end());
    EXPECT_LT(private_line - texts.begin(), texts.rend() - channel_line - 1);  // private target logged first
}

TEST_F(TurnTest, TurnsOfOneChatAreEnqueuedOneAfterTheOther) {
    turn(message("7", "first"));  // starts the sidecar
    const auto port = *port_of("im:telegram:private:7");
    configure(port, Json{{"imEnqueueDelayMs", 1000}});
    auto a = spawn_turn(message("7", "second"));
    ASSERT_TRUE(eventually([&] { return standin_get(port, "/__test/im/turns")["openEnqueues"] == 1; }));
    auto b = spawn_turn(message("7", "third"));
    // The second turn waits for the chat's lock holding no permit.
    ASSERT_TRUE(eventually([&] { return ctx->session_turn_locks->locks.begin()->second.use_count() == 3; }));
    EXPECT_EQ(ctx->turn_semaphore->available(), kTurnPermits - 1);
    join(a);
    join(b);
    const auto turns = standin_get(port, "/__test/im/turns");
    EXPECT_EQ(turns["maxOpenEnqueues"], 1);
    EXPECT_EQ(enqueued_messages(port), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(TurnTest, PermitsBoundTheTurnsOfDifferentChats) {
    ctx->turn_semaphore = std::make_shared<TurnSemaphore>(2);
    standin.control("IM_ENQUEUE_DELAY_MS", "400");
    std::vector<runtime::TaskHandle> tasks;
    for (const char* chat : {"1", "2", "3"}) tasks.push_back(spawn_turn(message(chat, "hi")));
    // Each sidecar's open and answered enqueues. A sweep reads the three one after another, so an
    // enqueue ending while a later one starts could be summed as both open: only a sweep that the
    // next one repeats exactly is counted, since each chat's counts change only forward.
    auto sweep = [&] {
        std::vector<std::pair<long, std::size_t>> seen;
        for (const char* chat : {"1", "2", "3"}) {
            auto port = port_of(std::string("im:telegram:private:") + chat);
            auto turns = port ? standin_get(*port, "/__test/im/turns") : Json();
            if (!turns.is_object()) {
                seen.emplace_back(-1, 0);
                continue;
            }
            seen.emplace_back(turns["openEnqueues"].get<long>(), enqueued_messages(*port).size());
        }
        return seen;
    };
    std::size_t most = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto first = sweep();
        if (first != sweep()) continue;
        std::size_t open = 0, done = 0;
        for (const auto& [o, d] : first) {
            if (o > 0) open += static_cast<std::size_t>(o);
            done += d;
        }
        most = std::max(most, open);
        if (done == 3) break;
        std::this_thread::sleep_for(20ms);
    }
    for (auto& t : tasks) join(t);
    EXPECT_LE(most, 2u);
    EXPECT_EQ(ctx->turn_semaphore->available(), 2u);
    for (const char* chat : {"1", "2", "3"})
        EXPECT_EQ(enqueued_messages(*port_of(std::string("im:telegram:private:") + chat)).size(), 1u) << chat;
}

TEST_F(TurnTest, UndeliveredMessagesWaitInTheBufferAndGoFirstNextTime) {
    const auto stored = home.path() / "bot" / "buffer.json";
    ctx->inbox = std::make_shared<ChannelInbox>(MessageBuffer::load_from_disk(stored), ctx->queues.inbound, std::nullopt);
    const auto stored_texts = [&] {
        run_sync(ctx->inbox->journal_written());
        std::vector<std::string> texts;
        for (const auto& m : MessageBuffer::read_from_disk(stored).snapshot().messages) texts.push_back(m.text);
        return texts;
    };
    turn(message("7", "one"));
    const auto port = *port_of("im:telegram:private:7");
    ASSERT_TRUE(telegram_shows("send 7 echo: one"));

    // The connection breaks: the chat is told, the message waits; a refused status is not kept.
    configure(port, Json{{"imEnqueueReplies", {{{"close", true}}, {{"status", 500}, {"raw", "B"}}, {{"status", 200}, {"body", {{"sessionId", nullptr}}}}}}});
    pm::test::LogCapture logs;
    telegram->log.take();
    turn(message("7", "two"));
    EXPECT_EQ(buffered(), 1u);
    // Kept on disk (its line written right behind the change) and counted at once, not only when
    // the channel stops.
    EXPECT_EQ(stored_texts(), std::vector<std::string>{"two"});
    EXPECT_EQ(run_sync(ctx->health->get_state()).buffered_messages, 1u);
    const auto lines = telegram->log.take();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("send 7 ⚠️ Sidecar unavailable: ")) << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "react 7 " + std::to_string(next_message_id - 1) + " []");  // acknowledgement cleared
    EXPECT_TRUE(logs.has("[im] Enqueue failed requestId="));

    // The replay of "two" is refused with 500: dropped, not kept; the live message still goes.
    turn(message("7", "three"));
    EXPECT_EQ(buffered(), 0u);
    EXPECT_TRUE(logs.has("[im] Buffer replay failed requestId="));
    EXPECT_EQ(enqueued_messages(port), (std::vector<std::string>{"one", "two", "two", "three"}));
    EXPECT_EQ(run_sync(ctx->health->get_state()).buffered_messages, 0u);
    EXPECT_TRUE(stored_texts().empty());

    // A refused status on a live message: the sidecar's own text, nothing buffered.
    configure(port, Json{{"imEnqueueReplies", {{{"status", 500}, {"raw", "B"}}}}});
    telegram->log.take();
    turn(message("7", "four"));
    EXPECT_TRUE(telegram_shows("send 7 ⚠️ B"));
    EXPECT_EQ(buffered(), 0u);
}

// A chat's messages reach the agent in the order they came, each under the request id it had
// from the start: one that cannot follow an earlier undelivered message waits behind it unsent,
// and a message sent again ahead of the chat's later waiting ones (as a full buffer retries its
// oldest) brings them along after it.
TEST_F(TurnTest, TheChatsMessagesReachTheAgentInTheirOrder) {
    const std::string key = "im:telegram:private:7";
    turn(message("7", "one"));  // starts the sidecar
    const auto port = *port_of(key);
    const auto with_id = [&](std::string text) {
        auto m = message("7", text);
        m.request_id = "rid-" + text;
        return m;
    };
    const auto sent = [&] {
        std::vector<std::string> out;
        const Json state = standin_get(port, "/__test/im/state");
        for (const auto& body : state["enqueued"])
            out.push_back(body["message"].get<std::string>() + "@" + body["requestId"].get<std::string>());
        return out;
    };
    configure(port, Json{{"imEnqueueReplies", {{{"close", true}}}}});
    turn(with_id("two"));
    turn(with_id("three"));  // "two" still cannot go: "three" is not sent
    EXPECT_EQ(buffered(), 2u);
    configure(port, Json{{"imEnqueueReplies", Json::array()}});
    turn(with_id("four"));
    EXPECT_EQ(buffered(), 0u);

    configure(port, Json{{"imEnqueueReplies", {{{"close", true}}}}});
    turn(with_id("five"));
    turn(with_id("six"));
    configure(port, Json{{"imEnqueueReplies", Json::array()}});
    auto again = ctx->inbox->take_waiting(key, "");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->text, "five");
    turn(*again);
    EXPECT_EQ(buffered(), 0u);
    auto attempts = sent();
    ASSERT_FALSE(attempts.empty());
    attempts.erase(attempts.begin());  // "one", under an id of its own
    EXPECT_EQ(attempts, (std::vector<std::string>{"two@rid-two", "two@rid-two", "two@rid-two", "three@rid-three",
                                                  "four@rid-four", "five@rid-five", "five@rid-five", "five@rid-five",
                                                  "six@rid-six"}));
    EXPECT_TRUE(telegram_shows("send 7 echo: six"));
}

// A full buffer sends a waiting message again behind a later message of its chat: the later
// one's turn takes the waiting one along first, and the copy's turn then sends nothing, so the
// agent never gets the older message after the newer.
TEST_F(TurnTest, ACopySentAgainBehindALaterMessageIsNotSentAfterIt) {
    const std::string key = "im:telegram:private:7";
    turn(message("7", "one"));  // starts the sidecar
    const auto port = *port_of(key);
    configure(port, Json{{"imEnqueueReplies", {{{"close", true}}}}});
    auto two = message("7", "two");
    two.request_id = "rid-two";
    turn(two);
    ASSERT_EQ(ctx->inbox->waiting(), 1u);
    configure(port, Json{{"imEnqueueReplies", Json::array()}});
    pm::test::LogCapture logs;
    turn(message("7", "three"));
    auto copy = two;
    copy.sent_again = true;
    turn(copy);
    EXPECT_TRUE(logs.has("[im] Message sent again was delivered meanwhile requestId=rid-two"));
    auto sent = enqueued_messages(port);
    ASSERT_FALSE(sent.empty());
    sent.erase(sent.begin());
    EXPECT_EQ(sent, (std::vector<std::string>{"two", "two", "three"}));  // refused once, then replayed
    EXPECT_EQ(buffered(), 0u);
}

// A message that waits keeps its attachments: one that waited before its turn reached them is
// replayed with its files saved and its pictures inline, one whose files were saved already is
// replayed with its pictures and no second copy of its files.
TEST_F(TurnTest, WaitingMessagesAreReplayedWithTheirAttachments) {
    const auto stored = home.path() / "bot" / "buffer.json";
    ctx->inbox = std::make_shared<ChannelInbox>(MessageBuffer::load_from_disk(stored), ctx->queues.inbound, std::nullopt);
    turn(message("7", "one"));
    const auto port = *port_of("im:telegram:private:7");
    const auto with_files = [&](std::string text, std::string picture, std::string document) {
        auto m = message("7", text);
        m.attachments.emplace_back(picture, text + ".png", "image/png", MediaType::Image);
        m.attachments.emplace_back(document, text + ".txt", "text/plain", MediaType::File);
        EXPECT_EQ(run_sync(ctx->inbox->record(m)), ChannelInbox::Intake::Recorded);
        return m;
    };
    configure(port, Json{{"imEnqueueReplies", {{{"close", true}}}}});
    turn(with_files("two", "png two", "doc two"));    // saved, then not delivered
    turn(with_files("three", "png three", "doc three"));  // waits behind "two" untouched
    EXPECT_EQ(buffered(), 2u);
    configure(port, Json{{"imEnqueueReplies", Json::array()}});
    turn(message("7", "four"));
    EXPECT_EQ(buffered(), 0u);

    std::map<std::string, Json> last;  // the last attempt of each message, by its first line
    const Json state = standin_get(port, "/__test/im/state");
    for (const auto& body : state["enqueued"]) {
        const auto text = body["message"].get<std::string>();
        last[text.substr(0, text.find('\n'))] = body;
    }
    ASSERT_TRUE(last.contains("two") && last.contains("three")) << ::testing::PrintToString(last);
    EXPECT_EQ(last["two"]["message"], "two\n@brantovo_files/two.txt");
    EXPECT_EQ(last["three"]["message"], "three\n@brantovo_files/three.txt");
    for (const char* text : {"two", "three"}) {
        SCOPED_TRACE(text);
        ASSERT_EQ(last[text]["images"].size(), 1u);
        EXPECT_EQ(last[text]["images"][0]["data"], base64_encode(std::string("png ") + text));
    }
    std::vector<std::string> saved;
    for (const auto& e : std::filesystem::directory_iterator(home.path() / "ws" / "brantovo_files"))
        saved.push_back(e.path().filename());
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, (std::vector<std::string>{"three.txt", "two.txt"}));
    EXPECT_EQ(core::utils::read_whole_file(home.path() / "ws" / "brantovo_files" / "three.txt"), "doc three");
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(MessageBuffer::files_path(stored)); }));
}

// A new sidecar's consumer may connect only after the chat's buffered message went out: it
// replays the session's events from that message on, so both answers reach the chat, in order.
TEST_F(TurnTest, ABufferedMessagesAnswerSurvivesAConsumerThatConnectsLate) {
    standin.control("IM_EVENTS_DELAY_MS", "500");
    ImMessage kept = message("7", "kept");
    ctx->inbox->defer(kept, ctx->router->router.session_key(kept));
    turn(message("7", "live"));
    ASSERT_TRUE(telegram_shows("send 7 echo: live"));
    ASSERT_TRUE(telegram_shows("send 7 echo: kept", 2s));
    const auto lines = telegram->log.lines();
    const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(at("send 7 echo: kept"), at("send 7 echo: live"));
    EXPECT_EQ(buffered(), 0u);
}

// A sidecar that cannot start: the acknowledgement is cleared, then the chat is told why, once for
// the outage, and every message waits. The chat's later messages wait at once, with no start of
// their own, even once the agent is back: the chat's resend starts it and brings them all, in
// order. That delivered turn ends the outage: the next one (the connection breaks) is told once
// again. A request-scoped message is never kept: it tries a start, and its dispatch is aborted.
TEST_F(TurnTest, MessagesThatCannotGoWaitAndTheChatIsToldOnceAnOutage) {
    const std::string key = "im:telegram:private:7";
    const auto shown = [&] {
        auto lines = telegram->log.take();
        std::erase(lines, "typing 7");
        return lines;
    };
    const auto starts = [&] { return standin.entries_of("start").size(); };
    standin.control("EXIT_CODE", "3");
    turn(message("7", "one"));
    auto lines = shown();
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "react 7 40 [⚡]");
    EXPECT_EQ(lines[1], "react 7 40 []");
    EXPECT_TRUE(lines[2].starts_with("send 7 ⚠️ ")) << lines[2];
    ASSERT_EQ(starts(), 1u);
    turn(message("7", "two"));
    EXPECT_EQ(shown(), std::vector<std::string>{});
    EXPECT_EQ(starts(), 1u);
    auto scoped = message("7", "scoped");
    scoped.request_id = "rid-scoped";
    scoped.delivery_protocol = true;
    turn(scoped);
    EXPECT_EQ(starts(), 2u);
    EXPECT_EQ(ctx->inbox->waiting(), 2u);
    EXPECT_EQ(buffered(), 2u);

    standin.clear("EXIT_CODE");
    turn(message("7", "three"));
    EXPECT_EQ(starts(), 2u);
    EXPECT_FALSE(port_of(key));
    EXPECT_EQ(ctx->inbox->waiting(), 3u);
    // The chat's resend: its oldest waiting message, sent again.
    std::optional<ImMessage> resent;
    ASSERT_TRUE(eventually([&] { return (resent = ctx->queues.inbound->try_recv()).has_value(); }, 10s));
    EXPECT_EQ(resent->text, "one");
    EXPECT_TRUE(resent->sent_again);
    turn(*resent);
    const auto port = *port_of(key);
    EXPECT_EQ(starts(), 3u);
    EXPECT_EQ(enqueued_messages(port), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(buffered(), 0u);

    configure(port, Json{{"imEnqueueReplies", {{{"close", true}}}}});
    telegram->log.take();
    turn(message("7", "four"));
    turn(message("7", "five"));
    lines = telegram->log.lines();
    const auto told =
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("send 7 ⚠️ "); });
    EXPECT_EQ(told, 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(ctx->inbox->waiting(), 2u);
}

// Two chats whose starts failed: a start that succeeds for one of them ends the other's wait, whose
// next message then starts its sidecar, of the session its failed start tried, and brings what it
// held first.
TEST_F(TurnTest, AStartThatSucceedsForOneChatEndsTheOthersWait) {
    const std::string key7 = "im:telegram:private:7";
    standin.control("EXIT_CODE", "3");
    turn(message("7", "a1"));
    turn(message("8", "b1"));
    turn(message("7", "a2"));
    turn(message("8", "b2"));
    const auto failed = standin.entries_of("start");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(ctx->inbox->waiting(), 4u);

    standin.clear("EXIT_CODE");
    // Chat 8's resend starts its sidecar.
    std::optional<ImMessage> resent;
    ASSERT_TRUE(eventually([&] {
        while (auto m = ctx->queues.inbound->try_recv())
            if (m->chat_id == "8") resent = std::move(m);
        return resent.has_value();
    }, 10s));
    turn(*resent);
    EXPECT_EQ(standin.entries_of("start").size(), 3u);
    turn(message("7", "a3"));
    const auto starts = standin.entries_of("start");
    ASSERT_EQ(starts.size(), 4u);
    const auto port = port_of(key7);
    ASSERT_TRUE(port);
    EXPECT_EQ(enqueued_messages(*port), (std::vector<std::string>{"a1", "a2", "a3"}));
    // Chat 7's failed start and the one that worked started one session, the one it is bound to.
    const auto session = peer(key7)->session_id;
    std::vector<std::string> started;
    for (const auto& start : starts) started.push_back(start["env"].value("BRANTOVO_SIDECAR_ID", ""));
    EXPECT_EQ(std::count(started.begin(), started.end(), session), 2) << ::testing::PrintToString(started);
}

// A start under way (its child never listens) holds up no other chat of the channel: the router
// is not locked while the child starts. The child's exit ends that start at once.
TEST_F(TurnTest, AStartUnderWayHoldsUpNoOtherChat) {
    turn(message("8", "first"));
    ASSERT_TRUE(telegram_shows("send 8 echo: first"));
    standin.control("NO_LISTEN", "1");
    auto slow = spawn_turn(message("7", "slow"));
    ASSERT_TRUE(eventually([&] { return standin.entries_of("start").size() == 2; }, 10s));
    turn(message("8", "second"));
    EXPECT_TRUE(telegram_shows("send 8 echo: second"));
    EXPECT_FALSE(slow.is_finished());
    standin.clear("NO_LISTEN");
    const pid_t child = standin.entries_of("start")[1].value("pid", 0);
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    join(slow);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
    const auto lines = telegram->log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("send 7 ⚠️ Failed to ensure Sidecar: Sidecar process exited during health check");
    })) << ::testing::PrintToString(lines);
}

TEST_F(TurnTest, ASessionWhoseRuntimeChangedStartsAFreshSessionWithANotice) {
    auto first = message("g1", "one", ImSourceType::Group);
    const std::string key = ctx->router->router.session_key(first);
    turn(first);
    const auto old_id = peer(key)->session_id;
    ASSERT_TRUE(telegram_shows("send g1 echo: one"));
    // The session's stored identity says another runtime ran it.
    std::filesystem::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "sessions.json") << Json::array({{{"id", old_id}, {"runtime", "codex"}}}).dump();
    run_sync([](std::shared_ptr<SharedGroupHistory> h, std::string key) -> runtime::awaitable<bool> {
        auto guard = co_await h->mutex.lock();
        h->history.push(key, group_history_entry_now("Bob", "earlier"));
        co_return true;
    }(ctx->group_history, key));

    turn(message("g1", "two", ImSourceType::Group));
    const auto now = peer(key);
    ASSERT_TRUE(now);
    ASSERT_NE(now->session_id, old_id);
    EXPECT_TRUE(telegram_shows("send g1 🔁 运行环境已切换为 Pellomarix内置 SDK,已自动创建新对话 (" +
                               now->session_id.substr(0, 8) + ")"));
    // The cleared history did not reach the new session's first turn.
    const auto port = *port_of(key);
    const auto state = standin_get(port, "/__test/im/state");
    const Json last = state["enqueued"].back();
    EXPECT_EQ(last["message"], "two");
    EXPECT_FALSE(last.contains("pendingHistory"));
}

TEST_F(TurnTest, ATurnEndingAfterTheChatMovedOnLeavesTheNewSessionAlone) {
    struct Case {
        std::string turn_session;
        bool counts;
    };
    for (const auto& c : {Case{"old-session", false}, Case{"new-session", true}}) {
        SCOPED_TRACE(c.turn_session);
        const std::string key = "im:telegram:private:7";
        run_sync([](SessionRouterHandle r, std::string key) -> runtime::awaitable<bool> {
            auto guard = co_await r->mutex.lock();
            PeerSession fresh;
            fresh.session_key = key;
            fresh.session_id = "new-session";
            fresh.metadata_birth_pending = true;
            r->router.insert_peer_session(std::move(fresh));
            co_return true;
        }(ctx->router, key));
        run_sync([](TurnEndScope scope, std::shared_ptr<ChannelModelWorkGate> gate, std::string id) -> runtime::awaitable<bool> {
            co_await turn_end_task(std::move(scope), id, "rid", std::make_unique<ModelWorkInFlight>(gate));
            co_return true;
        }(TurnEndScope::of(*ctx, key, false, c.turn_session), ctx->work_gate, c.turn_session));
        const auto now = peer(key);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->session_id, "new-session");
        EXPECT_EQ(now->metadata_birth_pending, !c.counts);
        EXPECT_EQ(now->metadata_indexed, c.counts);
        EXPECT_EQ(now->message_count, c.counts ? 1u : 0u);
    }
}

TEST_F(TurnTest, TheLastMessageTimeIsStoredInUtcWithItsOffsetAndNoIdleDigits) {
    struct Case {
        std::chrono::milliseconds since_epoch;
        const char* stored;
    };
    for (const auto& c : {Case{std::chrono::milliseconds(1797673974420), "2026-12-19T09:52:54.420+00:00"},
                          Case{std::chrono::milliseconds(1797673974000), "2026-12-19T09:52:54+00:00"}}) {
        SCOPED_TRACE(c.stored);
        pm::test::ScopedRuntime clock(
            {.time_scale = 0.02, .wall_clock = [at = c.since_epoch] { return std::chrono::system_clock::time_point(at); }});
        run_sync([](TurnEndScope scope, std::shared_ptr<ChannelModelWorkGate> gate) -> runtime::awaitable<bool> {
            co_await turn_end_task(std::move(scope), std::nullopt, "rid", std::make_unique<ModelWorkInFlight>(gate));
            co_return true;
        }(TurnEndScope::of(*ctx, "im:telegram:private:7", false, "s1"), ctx->work_gate));
        // Written with the chat's activity, shortly after the turn.
        Json saved;
        EXPECT_TRUE(pm::test::eventually([&] {
            saved = Json::parse(core::utils::read_whole_file(home.path() / "bot" / "state.json").value_or(""), nullptr, false);
            return saved.is_object() && saved["lastMessageAt"] == c.stored;
        })) << saved.dump();
    }
}

TEST_F(TurnTest, TheAgentsToolRequestIsDecidedInTheChatAndItsAnswerComesBack) {
    ctx->settings.allowed_users = make_cell<std::vector<std::string>>();
    auto approvals = runtime::spawn(
        run_approval_task(ApprovalTaskArgs{ctx->shutdown, ctx->queues.approvals, ctx->pending_approvals,
                                           ctx->settings.allowed_users, net::LoopbackClient(), *ctx->adapter}),
        "approval-task");
    turn(message("7", "__pm_test__ permission"));
    // The prompt was posted and the request recorded for the user who asked.
    std::string request_id;
    ASSERT_TRUE(eventually([&] {
        return run_sync([](PendingApprovals p, std::string* out) -> runtime::awaitable<bool> {
            auto guard = co_await p->mutex.lock();
            if (p->map.empty()) co_return false;
            *out = p->map.begin()->first;
            co_return p->map.begin()->second.requester == std::optional<std::string>("u1");
        }(ctx->pending_approvals, &request_id));
    }, 10s));
    EXPECT_TRUE(telegram_shows("approval 7 " + request_id + " Bash {\"command\":\"ls\"}"));

    ASSERT_TRUE(run_sync(ctx->queues.approvals->send(ApprovalCallback{request_id, "allow_once", "u1"})));
    EXPECT_TRUE(telegram_shows("send 7 permission: allow_once"));
    ctx->shutdown.cancel();
    join(approvals);
}

} // namespace
} // namespace pm::im::bot
