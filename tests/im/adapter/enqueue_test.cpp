/*
 * Follows a chat message into a sidecar: the JSON body built for it, the request that carries it,
 * and the reply that returns through an event consumer to a recording Telegram client. The first
 * test calls the body builder directly; the fixture tests work with a sidecar obtained through a
 * session router and the supervisor. Their order matters: ensure the sidecar, ensure a consumer
 * for its port and generation, register a reply slot under the consumer's lock, then enqueue. The
 * completion callback collects request ids, and the tests wait for these before they read the
 * client's log.
 */
#include "im/adapter/enqueue.hpp"

#include "core/utils/file_io.hpp"
#include "im/adapter/message_buffer.hpp"
#include "im/router/health.hpp"
#include "im/router/sidecar_ensure.hpp"
#include "im/router/sidecar_fixture.hpp"
#include "recording_clients.hpp"
#include "sidecar/runtime_identity.hpp"

#include <gtest/gtest.h>

namespace pm::im {
namespace {

using namespace std::chrono_literals;
using pm::test::eventually;
using pm::test::run_sync;

// Leaves platform and source type at their defaults, which the body test sees as
// "telegram_private". The sender "u1" is the id later listed as owner.
ImMessage chat_message(std::string text) {
    ImMessage m;
    m.chat_id = "7";
    m.message_id = "42";
    m.text = std::move(text);
    m.sender_id = "u1";
    m.request_id = "r1";
    // Set but empty: the body must then have no replyToBody key.
    m.reply_to_body = "";
    return m;
}

TEST(EnqueueBodyTest, KeysFollowTheirConditions) {
    auto m = chat_message("hi");
    EnqueueTurn turn;
    // For this runtime the provider environment and the model are set and must still be left out
    // of the body. The same turn switched to "builtin" below does carry providerEnv.
    turn.runtime = "claude-code";
    turn.provider_env = Json{{"K", "v"}};
    turn.model = "m";
    Json body = enqueue_body(std::nullopt, m, turn, nullptr);
    EXPECT_EQ(body["senderName"], nullptr);
    EXPECT_EQ(body["source"], "telegram_private");
    EXPECT_EQ(body["hostInteraction"], (Json{{"askUserQuestion", "none"}}));
    for (const char* absent : {"providerEnv", "model", "sourceType", "groupName", "replyToBody", "senderId", "senderIsOwner"})
        EXPECT_FALSE(body.contains(absent)) << absent;
    turn.runtime = "builtin";
    m.platform = ImPlatform::openclaw("wx");
    m.source_type = ImSourceType::Group;
    GroupStreamContext group{"Team", {}, std::nullopt, m.platform, 3, true, false, true};
    body = enqueue_body(BridgeEnqueueContext{"wx", 5000, {}}, m, turn, &group);
    // The source is the platform's name joined to the kind of chat: "openclaw:wx" and "_group"
    // here, "telegram" and "_private" above.
    EXPECT_EQ(body["source"], "openclaw:wx_group");
    EXPECT_EQ(body["providerEnv"], (Json{{"K", "v"}}));
    EXPECT_EQ(body["groupPlatform"], "wx");
    EXPECT_EQ(body["groupActivation"], "always");
    EXPECT_FALSE(body.contains("groupToolsDeny"));
    EXPECT_EQ(body["senderIsOwner"], false);  // no owner ids given
    // An empty set of tool groups is sent as an empty array, not dropped like the other empty
    // values.
    EXPECT_EQ(body["bridgeEnabledToolGroups"], Json::array());
    turn.owner_ids = std::vector<std::string>{"u1"};
    // The owner list now holds the sender's id, so the answer turns from false to true. Without a
    // bridge context, as in the first body, the key is absent altogether.
    EXPECT_EQ(enqueue_body(BridgeEnqueueContext{"wx", 5000, {}}, m, turn, nullptr)["senderIsOwner"], true);
    // A status error shows the sidecar's own body as it is; an unreachable sidecar has no body, so
    // the reason gets a prefix instead.
    EXPECT_EQ(enqueue_failure_detail(RouteError::sidecar_status(500, "B")), "B");
    EXPECT_EQ(enqueue_failure_detail(RouteError::unavailable("refused")), "Sidecar unavailable: refused");
}

class EnqueueTest : public test::SidecarFixture {};

TEST_F(EnqueueTest, ConsumerThenEnqueueDeliversTheReply) {
    const std::string key = "agent:a1:telegram:private:7";
    auto ensured = run_sync(ensure_sidecar_with_runtime_identity(router, key, std::nullopt, std::nullopt, supervisor));
    ASSERT_TRUE(ensured) << ensured.error();
    // Read after the ensure call, which is what gives the router a session for this key; the
    // dereference relies on that.
    const auto session_id = router.get_peer_session(key)->session_id;

    auto tg = std::make_shared<test::RecordingTelegram>();
    std::mutex mutex;
    std::vector<std::string> done;
    // The callback holds mutex and done by reference and runs on the consumer's side. Hence the
    // lock, and hence the drop of the consumer at the end, before these locals go away.
    ConsumerChannel channel{AnyAdapter{AnyAdapter::Telegram(tg)}, net::LoopbackClient(),
                            std::make_shared<SharedMap<PendingApproval>>(), std::make_shared<SharedMap<PendingQuestion>>(),
                            std::make_shared<std::function<void(std::string, ReplyOutcome)>>([&](std::string rid, ReplyOutcome) {
                                std::lock_guard lock(mutex);
                                done.push_back(rid);
                            })};
    ConsumerMap consumers;
    auto r = run_sync(ensure_im_consumer(consumers, key, ensured->port, session_id, ensured->generation, "r1", channel, supervisor));
    ASSERT_TRUE(r);
    // The same instance reuses the consumer; another generation is refused (not live).
    auto same = run_sync(ensure_im_consumer(consumers, key, ensured->port, session_id, ensured->generation, "r2", channel, supervisor));
    EXPECT_EQ(same, r);
    pm::test::LogCapture logs;
    // One above the generation just returned, so it names an instance the supervisor does not have
    // running.
    auto stale = run_sync(ensure_im_consumer(consumers, key, ensured->port, session_id, ensured->generation + 1, "r2", channel, supervisor));
    EXPECT_FALSE(stale);
    EXPECT_TRUE(logs.has("no longer live. Caller should abort and retry on next message."));
    // The right generation must still be accepted after the refusal. r is taken anew from this
    // answer, and the slot below is registered on this consumer.
    r = run_sync(ensure_im_consumer(consumers, key, ensured->port, session_id, ensured->generation, "r1", channel, supervisor));
    ASSERT_TRUE(r);

    test::run_void([&]() -> runtime::awaitable<void> {
        // The consumer handles events under this same mutex. The slot has to exist before the
        // enqueue, as the reply's events are matched to it by request id.
        auto guard = co_await (*r)->mutex.lock();
        (*r)->router.register_slot("r1", "7", "42", false, std::string("u1"), std::nullopt, false);
    }());
    auto m = chat_message("a message longer than twenty characters");
    EnqueueTurn turn;
    // Makes this turn the one that writes the session's metadata, which is looked up on disk
    // further down.
    turn.metadata_birth_pending = true;
    auto sent = run_sync(enqueue_to_sidecar(std::nullopt, router.client(), m, turn, nullptr, ensured->port));
    ASSERT_TRUE(sent);
    // The reply arrives asynchronously; the callback's id is the signal that the turn is over and
    // the log can be read.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return done.size() == 1;
    }, 10s));
    const auto lines = tg->log.lines();
    EXPECT_EQ(lines.front(), "draft 7 <id> 思考中…");
    // The final text is next to last because one more client call follows it.
    EXPECT_EQ(lines[lines.size() - 2], "send 7 echo: a message longer than twenty characters");
    // The birth-pending turn created the session in sessions.json.
    EXPECT_TRUE(sidecar::resolve_session_runtime_identity_full(home.data_dir(), session_id));

    // Refusals: a status with a body, a reset connection.
    const auto post = [&](const Json& body) {
        return run_sync(net::LoopbackClient().post(ensured->port, "/__test/config", "application/json", body.dump(), 5s));
    };
    // The scripted replies are used up in order, one per enqueue: the first call gets status 500
    // with the raw body "B", the second has its connection closed without an answer.
    ASSERT_TRUE(post(Json{{"imEnqueueReplies", {{{"status", 500}, {"raw", "B"}}, {{"close", true}}}}}));
    auto refused = run_sync(enqueue_to_sidecar(std::nullopt, router.client(), m, turn, nullptr, ensured->port));
    ASSERT_FALSE(refused);
    // An answer with a bad status and no answer at all must stay distinct kinds: the first keeps
    // the sidecar's text for the user, the second is the kind the restart test buffers a message
    // after.
    EXPECT_EQ(refused.error().kind, RouteError::Kind::SidecarStatus);
    EXPECT_EQ(enqueue_failure_detail(refused.error()), "B");
    auto reset = run_sync(enqueue_to_sidecar(std::nullopt, router.client(), m, turn, nullptr, ensured->port));
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().kind, RouteError::Kind::SidecarUnavailable);
    test::run_void(drop_im_consumer(consumers, key));
    EXPECT_TRUE(consumers.map.empty());
}

// The bot instance's turn, played by the test: the binding reaches state.json, a message the sidecar
// never took waits in buffer.json, and after the channel restarts the binding comes back and the
// waiting message is answered before the new one.
TEST_F(EnqueueTest, ARestartRestoresTheBindingAndReplaysTheBufferedMessageFirst) {
    const std::string key = "agent:a1:telegram:private:7";
    const auto dir = home.path() / "agents" / "a1" / "channels" / "c1";
    auto handle = std::make_shared<SharedSessionRouter>(SessionRouter{home.path() / "ws", "a1"});
    auto health = std::make_shared<HealthManager>(dir / "state.json");
    auto ensured = run_sync(ensure_sidecar_with_runtime_identity(handle->router, key, std::nullopt, std::nullopt, supervisor));
    ASSERT_TRUE(ensured) << ensured.error();
    const auto session_id = handle->router.get_peer_session(key)->session_id;
    // Writes the router's sessions into the health state, the only route by which the binding
    // survives the new router made below.
    test::run_void(persist_router_active_sessions(*health, *handle, "test"));
    const auto saved = core::utils::read_whole_file(dir / "state.json");
    ASSERT_TRUE(saved);
    // Searches the raw text, so the check also depends on the key's spelling and on the space
    // after the colon.
    EXPECT_NE(saved->find("\"sessionId\": \"" + session_id + "\""), std::string::npos) << *saved;

    const auto post = [&](const Json& body) {
        return run_sync(net::LoopbackClient().post(ensured->port, "/__test/config", "application/json", body.dump(), 5s));
    };
    // One scripted entry, so just the next enqueue loses its connection.
    ASSERT_TRUE(post(Json{{"imEnqueueReplies", {{{"close", true}}}}}));
    auto waiting = chat_message("the first message, sent while the sidecar was away");
    waiting.request_id = "r-first";
    auto lost = run_sync(enqueue_to_sidecar(std::nullopt, handle->router.client(), waiting, EnqueueTurn{}, nullptr, ensured->port));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, RouteError::Kind::SidecarUnavailable);
    {
        // The buffer lives only in this block. What is replayed later is loaded again from
        // buffer.json, so it proves the file and not the memory.
        auto buffer = MessageBuffer::load_from_disk(dir / "buffer.json");
        buffer.defer(waiting, key);
        ASSERT_TRUE(buffer.save_to_disk());
    }
    // Clears the scripted replies so that the enqueues after the restart are answered normally.
    ASSERT_TRUE(post(Json{{"imEnqueueReplies", Json::array()}}));

    // The channel restarts: its router and health come back from disk.
    handle = std::make_shared<SharedSessionRouter>(SessionRouter{home.path() / "ws", "a1"});
    // Built on the same state.json as before. Router and health are replaced, while the supervisor
    // stays the same.
    health = std::make_shared<HealthManager>(dir / "state.json");
    const auto state = run_sync(health->get_state());
    ASSERT_EQ(state.active_sessions.size(), 1u);
    // Has to come before the next ensure call, which would otherwise find no session for this key
    // in the new router.
    handle->router.restore_sessions_with_metadata_lookup(state.active_sessions, home.data_dir());
    ASSERT_TRUE(handle->router.get_peer_session(key));
    EXPECT_EQ(handle->router.get_peer_session(key)->session_id, session_id);
    auto again = run_sync(ensure_sidecar_with_runtime_identity(handle->router, key, std::nullopt, std::nullopt, supervisor));
    ASSERT_TRUE(again) << again.error();
    // Ensuring the sidecar must keep the restored session and not open a new one, or the
    // conversation would lose its history.
    EXPECT_EQ(handle->router.get_peer_session(key)->session_id, session_id);

    auto tg = std::make_shared<test::RecordingTelegram>();
    std::mutex mutex;
    std::vector<std::string> done;
    ConsumerChannel channel{AnyAdapter{AnyAdapter::Telegram(tg)}, net::LoopbackClient(),
                            std::make_shared<SharedMap<PendingApproval>>(), std::make_shared<SharedMap<PendingQuestion>>(),
                            std::make_shared<std::function<void(std::string, ReplyOutcome)>>([&](std::string rid, ReplyOutcome) {
                                std::lock_guard lock(mutex);
                                done.push_back(rid);
                            })};
    ConsumerMap consumers;
    auto buffer = MessageBuffer::load_from_disk(dir / "buffer.json");
    ASSERT_EQ(buffer.waiting(), 1u);
    auto replay = buffer.take_waiting(key, "")->to_im_message();
    EXPECT_EQ(replay.request_id, "r-first");  // the id it was sent with before
    auto fresh = chat_message("the second message, after the restart");
    fresh.request_id = "r-second";
    // Port and generation come from the second ensure call, and the request id is that of the
    // replayed message, the first to be sent.
    auto r = run_sync(ensure_im_consumer(consumers, key, again->port, session_id, again->generation, replay.request_id, channel,
                                         supervisor));
    ASSERT_TRUE(r);
    // Replay first, then fresh: this order is what done and the final texts are compared with.
    // Each slot is registered before its own enqueue, so neither reply arrives without a slot.
    for (const auto* m : {&replay, &fresh}) {
        test::run_void([&]() -> runtime::awaitable<void> {
            auto guard = co_await (*r)->mutex.lock();
            (*r)->router.register_slot(m->request_id, "7", m->message_id, false, std::string("u1"), std::nullopt, false);
        }());
        ASSERT_TRUE(run_sync(enqueue_to_sidecar(std::nullopt, handle->router.client(), *m, EnqueueTurn{}, nullptr, again->port)));
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return done.size() == 2;
    }, 10s));
    EXPECT_EQ(done, (std::vector<std::string>{replay.request_id, "r-second"}));
    std::vector<std::string> finals;
    // Keeps only the final texts; drafts and other client calls also land in this log and would
    // upset the comparison.
    for (const auto& l : tg->log.lines())
        if (l.starts_with("send 7 echo: ")) finals.push_back(l);
    EXPECT_EQ(finals, (std::vector<std::string>{"send 7 echo: the first message, sent while the sidecar was away",
                                                "send 7 echo: the second message, after the restart"}));
    test::run_void(drop_im_consumer(consumers, key));
}

} // namespace
} // namespace pm::im
