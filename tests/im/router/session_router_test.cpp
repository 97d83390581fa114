/*
 * Checks the routing table that ties chat keys to sessions and sidecar ports. The key tests cover
 * the text form in both directions, built from a message and parsed back into a kind and a chat.
 * The router tests then follow bindings through lookup, idle collection, replies and release, and
 * through a restart, where a saved record is moved to a new key, kept or given a new session id.
 * What sessions.json lists and what a goal owns decide between keeping and rotating.
 */
#include "im/router/session_router.hpp"

#include "pm/json.hpp"
#include "sidecar/manager.hpp"
#include "sidecar/neighbours.hpp"
#include "sidecar/support/standin.hpp"
#include "support/blocking.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace pm::im {
namespace {

using pm::test::run_sync;

TEST(SessionKeysTest, BuildParseAndLabel) {
    const auto telegram = ImPlatform::telegram();
    const auto bridge = ImPlatform::openclaw("wx");
    ImMessage m;
    m.chat_id = "g:1";
    m.platform = bridge;
    m.source_type = ImSourceType::Group;
    // A bridge platform takes two segments, openclaw:wx, and the chat id is appended whole, so its
    // own colon ends up in the key.
    EXPECT_EQ(SessionRouter("/w", "a1").session_key(m), "agent:a1:openclaw:wx:group:g:1");
    m.platform = telegram;
    m.source_type = ImSourceType::Private;
    m.chat_id = "123";
    // Without an agent id the key starts with im instead of agent and the id.
    EXPECT_EQ(SessionRouter("/w").session_key(m), "im:telegram:private:123");
    // The chat is everything after the group or private segment, colons included, so
    // agent:a1:telegram:group:-100:7 gives -100:7. A key with neither segment comes back whole as
    // a private chat, as abc and im:x:y:z do.
    struct Row {
        const char* key;
        ImSourceType kind;
        const char* chat;
    } rows[] = {
        {"im:telegram:private:123", ImSourceType::Private, "123"},
        {"agent:a1:telegram:group:-100:7", ImSourceType::Group, "-100:7"},
        {"agent:a1:openclaw:wx:private:u:1", ImSourceType::Private, "u:1"},
        {"im:dingtalk:private:", ImSourceType::Private, ""},
        {"abc", ImSourceType::Private, "abc"},
        {"a:b:c", ImSourceType::Private, "a:b:c"},
        {"agent:private:x:y", ImSourceType::Private, "x:y"},
        {"im:x:y:z", ImSourceType::Private, "im:x:y:z"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        const auto [kind, chat] = parse_session_key(row.key);
        EXPECT_EQ(kind, row.kind);
        EXPECT_EQ(chat, row.chat);
    }
    // Labels go by text found anywhere in the key, not by segment. The chat id telegram1 turns a
    // feishu group into telegram_group, and private_room makes a telegram group private. The
    // dingtalk and openclaw keys get telegram_private even though they name groups.
    const std::pair<const char*, const char*> labels[] = {
        {"im:dingtalk:group:1", "telegram_private"}, {"agent:a:openclaw:x:group:1", "telegram_private"},
        {"im:feishu:group:telegram1", "telegram_group"}, {"im:telegram:group:private_room", "telegram_private"},
        {"im:feishu:private:1", "feishu_private"}, {"im:feishu:group:1", "feishu_group"},
    };
    for (const auto& [key, label] : labels) EXPECT_EQ(session_key_to_source_str(key), label) << key;
    EXPECT_EQ(RouteError::sidecar_status(500, "boom").display(), "Sidecar returned 500: boom");
    EXPECT_EQ(RouteError::unavailable("refused").display(), "Sidecar unavailable: refused");
}

// Each binding starts out just active and pending birth; the tests change the age afterwards
// through set_last_active.
PeerSession peer(std::string key, std::string id, ImSourceType kind, std::uint16_t port) {
    PeerSession p;
    p.session_key = std::move(key);
    p.session_id = std::move(id);
    p.source_type = kind;
    p.sidecar_port = port;
    p.last_active = runtime::now();
    p.metadata_birth_pending = true;
    return p;
}

// Members are built in this order, and the router's workspace comes from home, so home has to stay
// first. The agent id a7 decides which key form counts as the router's own.
class SessionRouterTest : public ::testing::Test {
protected:
    pm::test::TempHome home;
    sidecar::SidecarRegistry supervisor;
    SessionRouter router{home.path() / "ws", "a7"};
};

TEST_F(SessionRouterTest, LookupsUpdatesAndIdleCollection) {
    EXPECT_TRUE(router.active_sessions().empty());
    EXPECT_FALSE(router.most_recent_peer_session_key());
    // Taken once, so that the ages set below keep exact distances from each other.
    const auto now = runtime::now();
    router.insert_peer_session(peer("k-old", "s1", ImSourceType::Private, 4001));
    router.insert_peer_session(peer("k-group", "s2", ImSourceType::Group, 4002));
    router.insert_peer_session(peer("k-new", "s1", ImSourceType::Private, 0));
    router.set_last_active("k-old", now - std::chrono::seconds(1800));
    router.set_last_active("k-group", now - std::chrono::seconds(1790));
    router.set_last_active("k-new", now - std::chrono::hours(5));
    // k-old and k-new are bound to the same session, which is listed once.
    EXPECT_EQ(router.bound_session_ids(), (std::vector<std::string>{"s1", "s2"}));
    // k-group is the youngest at 1790 s but is no private chat, so the private lookups pass it
    // over. Of the private ones k-old, at 1800 s, beats k-new at five hours.
    EXPECT_EQ(router.most_recent_peer_session_key(), "k-group");
    EXPECT_EQ(router.latest_private_peer_session_target()->session_key, "k-old");
    EXPECT_EQ(router.latest_active_private_peer_session_port(), 4001);
    EXPECT_FALSE(router.get_private_peer_session_target("k-group"));
    // Port 0 means that no sidecar is attached, so k-new has no active port although the binding
    // exists.
    EXPECT_FALSE(router.active_private_peer_session_port("k-new"));
    const auto sessions = router.active_sessions();
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0].session_key, "k-group");
    EXPECT_EQ(sessions[2].session_key, "k-new");

    // 1800 s idle is collected, a little less is not (a loaded machine may take some ms to get
    // here), and port 0 never.
    EXPECT_EQ(router.collect_idle_sessions(supervisor), std::vector<std::string>{"k-old"});
    // Collection detaches the sidecar but keeps the binding, so the chat still belongs to session
    // s1.
    EXPECT_EQ(router.get_peer_session("k-old")->sidecar_port, 0);
    EXPECT_EQ(router.get_peer_session("k-old")->session_id, "s1");

    // The mark is cleared only when the id matches and birth is still pending. A notice for
    // another session leaves it alone, and a repeated one reports false.
    EXPECT_FALSE(router.mark_metadata_birth_consumed_if_session("k-new", "other"));
    EXPECT_TRUE(router.mark_metadata_birth_consumed_if_session("k-new", "s1"));
    EXPECT_FALSE(router.mark_metadata_birth_consumed_if_session("k-new", "s1"));
    // A reply counts one message and also proves that the session exists, so it sets
    // metadata_indexed and ends the pending state. An unknown key is ignored.
    router.record_response("k-group");
    router.record_response("missing");
    EXPECT_EQ(router.get_peer_session("k-group")->message_count, 1u);
    EXPECT_TRUE(router.get_peer_session("k-group")->metadata_indexed);
    EXPECT_FALSE(router.get_peer_session("k-group")->metadata_birth_pending);

    ImMessage names;
    // A name of spaces counts as no name: the display name falls back to the sender id, and no
    // last sender is recorded.
    names.sender_name = "   ";
    names.sender_id = "u9";
    names.chat_id = "c";
    router.update_peer_metadata_from_message("k-new", names);
    EXPECT_EQ(router.get_peer_session("k-new")->source_display_name, "u9");
    EXPECT_EQ(router.get_peer_session("k-new")->last_sender_name, std::nullopt);
    names.source_type = ImSourceType::Group;
    names.sender_name = " Ann ";
    names.sender_id = "u1";
    // In a group the display name is the group's, and the sender is kept apart as the last sender.
    // Both are trimmed.
    names.hint_group_name = " Team ";
    names.chat_id = "g";
    router.update_peer_metadata_from_message("k-group", names);
    EXPECT_EQ(router.get_peer_session("k-group")->source_display_name, "Team");
    EXPECT_EQ(router.get_peer_session("k-group")->last_sender_name, "Ann");

    // The count is of bindings removed, not of sidecars stopped: k-group alone still has a port
    // here, yet the result is 3.
    EXPECT_EQ(router.release_all(supervisor).value(), 3u);
    EXPECT_EQ(router.size(), 0u);
    EXPECT_EQ(router.release_all(supervisor).value(), 0u);
}

TEST_F(SessionRouterTest, RestoreMigratesKeepsOrRotates) {
    // sessions.json knows "known" only.
    std::filesystem::create_directories(home.data_dir());
    std::ofstream(home.data_dir() / "sessions.json") << R"([{"id":"known","runtime":"builtin"}])";
    auto record = [](std::string key, std::string id, bool pending, bool indexed) {
        ImActiveSession s;
        s.session_key = std::move(key);
        s.session_id = std::move(id);
        // A count other than zero shows later whether a record was kept, with 4, or rotated, which
        // starts again at 0.
        s.message_count = 4;
        s.metadata_birth_pending = pending;
        s.metadata_indexed = indexed;
        s.source_display_name = "Ann";
        return s;
    };
    pm::test::LogCapture logs;
    // The first record has an old key form and an id that sessions.json lists, so it moves to the
    // a7 key and stays. The second is missing there but still unborn, so it stays too. The third
    // was already indexed and is missing, so its id is replaced.
    router.restore_sessions_with_metadata_lookup({
        record("im:feishu:group:oc_1", "known", false, false),
        record("agent:a7:telegram:private:1", "unborn", true, false),
        record("agent:a7:telegram:private:2", "stale-id-1", true, true),
    }, home.data_dir());
    EXPECT_TRUE(logs.has("[im-router] Migrated session key: im:feishu:group:oc_1 → agent:a7:feishu:group:oc_1"));
    const auto* known = router.get_peer_session("agent:a7:feishu:group:oc_1");
    ASSERT_TRUE(known);
    EXPECT_EQ(known->source_type, ImSourceType::Group);
    EXPECT_EQ(known->source_id, "oc_1");
    EXPECT_EQ(known->message_count, 4u);
    // The record said false; finding the id in sessions.json sets it.
    EXPECT_TRUE(known->metadata_indexed);
    EXPECT_EQ(known->workspace, home.path() / "ws");
    EXPECT_EQ(known->source_display_name, "Ann");
    const auto* unborn = router.get_peer_session("agent:a7:telegram:private:1");
    EXPECT_EQ(unborn->session_id, "unborn");
    EXPECT_EQ(unborn->message_count, 4u);
    EXPECT_TRUE(unborn->metadata_birth_pending);
    const auto* stale = router.get_peer_session("agent:a7:telegram:private:2");
    EXPECT_NE(stale->session_id, "stale-id-1");
    EXPECT_EQ(stale->session_id.size(), 36u);
    EXPECT_EQ(stale->message_count, 0u);
    // The log shortens ids: stale-id-1 appears as its first eight characters.
    EXPECT_TRUE(logs.has("Rotated stale restored peer session: stale-id -> "));
    EXPECT_TRUE(logs.has("[im-router] Restored 3 peer session(s) from previous run"));

    // A session a task or goal owns keeps its identity even though sessions.json lacks it.
    sidecar::SidecarNeighbours n;
    n.data_dir = home.data_dir();
    // The id is taken by value, so it lives in the coroutine's own frame for as long as the
    // coroutine runs.
    n.goal_keeps_session = [](std::string id) -> runtime::awaitable<Result<bool>> { co_return id == "goal-owned"; };
    n.task_running_in_session = [](std::string) -> runtime::awaitable<bool> { co_return false; };
    n.task_protects_session = [](std::string) -> runtime::awaitable<bool> { co_return false; };
    // Without an agent id the im form is this router's own, so the key is not migrated and is
    // looked up unchanged.
    SessionRouter other(home.path() / "ws");
    runtime::block_on(other.restore_sessions({record("im:telegram:private:9", "goal-owned", false, true)}, n));
    EXPECT_EQ(other.get_peer_session("im:telegram:private:9")->session_id, "goal-owned");
}

} // namespace
} // namespace pm::im
