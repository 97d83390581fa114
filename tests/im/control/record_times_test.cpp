// Every time text the channels store, by writer, in one table: records take UTC written "+00:00"
// with the fewest fraction digits, a remembered chat takes local time without offset, and a frozen
// session's snapshot milliseconds with "Z". Each writer runs under a fixed wall clock.
#include "../bot/loop_harness.hpp"

#include "im/adapter/message_buffer.hpp"
#include "im/bot/turn_end.hpp"
#include "im/control/file_lock_freeze.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/time_text.hpp"
#include "runtime/runtime.hpp"
#include "support/blocking.hpp"
#include "support/temp_home.hpp"
#include "support/scoped_runtime.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>

namespace pm::im {
namespace {

namespace fs = std::filesystem;
using pm::test::run_sync;
using namespace std::chrono_literals;

Json read_json(const fs::path& path) {
    std::ifstream in(path);
    auto parsed = parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
    return parsed ? *parsed : Json();
}

// What the writers left, one run at one instant.
struct Written {
    Json group_entry;    // the groupPermissions entry that goes to config.json
    Json state;          // state.json once a turn ended
    std::string fresh_persisted;
    std::string last_active_at;
    Json buffer;         // buffer.json
    Json sessions;       // sessions.json after a freeze
};

Written write_all(const fs::path& dir) {
    Written w;
    {
        bot::loop_test::LoopHarness h(dir / "bot", AnyAdapter(AnyAdapter::Telegram(std::make_shared<bot::loop_test::RecordingTelegram>())),
                                      ImPlatform::telegram());
        h.start();
        h.push_event(GroupEvent::bot_added("g1", "Team", "Bob", ImPlatform::telegram()));
        h.stop();
        const auto patches = h.wait_for_patches(1);
        if (!patches.empty()) w.group_entry = Json::parse(patches[0].substr(patches[0].find(' ') + 1))["groupPermissions"][0];
    }
    {
        const std::string key = "im:telegram:private:7";
        auto router = std::make_shared<SharedSessionRouter>(SessionRouter(dir / "ws"));
        PeerSession peer;
        peer.session_key = key;
        peer.session_id = "s1";
        peer.source_id = "7";
        router->router.insert_peer_session(peer);
        router->router.set_last_active(key, runtime::now());
        AgentChannelLink link{"a1", "c1", make_cell<std::optional<LastActiveChannel>>(),
                              make_cell<std::optional<LastActivePrivateTarget>>(), nullptr};
        auto agent_link = make_cell<std::optional<AgentChannelLink>>(link);
        auto gate = std::make_shared<ChannelModelWorkGate>();
        bot::TurnEndScope scope{nullptr, router, nullptr, std::make_shared<HealthManager>(dir / "channel" / "state.json"),
                                agent_link, gate, key, false, "s1"};
        run_sync(bot::turn_end_task(scope, std::nullopt, "r1", std::make_unique<ModelWorkInFlight>(gate)));
        w.state = read_json(dir / "channel" / "state.json");
        if (auto last = run_sync(link.last_active_channel->get())) w.last_active_at = last->last_active_at;
    }
    w.fresh_persisted = run_sync(std::make_shared<HealthManager>(dir / "none" / "state.json")->get_state()).last_persisted;
    {
        auto buffer = MessageBuffer::load_from_disk(dir / "buffer.json");
        auto held = bot::loop_test::chat_message(ImPlatform::telegram(), ImSourceType::Private, "7", "u1", "held");
        held.timestamp = runtime::wall_now();  // as each adapter stamps what it receives
        buffer.defer(held, "im:telegram:private:7");
        EXPECT_TRUE(buffer.save_to_disk());
        w.buffer = read_json(dir / "buffer.json");
    }
    {
        fs::create_directories(dir / "data");
        std::ofstream(dir / "data" / "sessions.json") << R"([{"id":"s1"}])";
        OwnedSessionSnapshot snapshot;
        snapshot.runtime = "builtin";
        snapshot.permission_mode = "plan";
        auto frozen = run_sync(freeze_via_file_lock_status(dir / "data", "s1", snapshot));
        EXPECT_TRUE(frozen) << frozen.error();
        w.sessions = read_json(dir / "data" / "sessions.json");
    }
    return w;
}

std::string text_at(const Json& value, std::initializer_list<std::string> path) {
    const Json* at = &value;
    for (const auto& step : path) {
        if (at->is_array() && !at->empty()) at = &(*at)[std::stoul(step)];
        else if (at->is_object() && at->contains(step)) at = &(*at)[step];
        else return "<missing>";
    }
    return at->is_string() ? at->get<std::string>() : "<not a text>";
}

enum class Form {
    Record,        // exactly the instant, UTC, "+00:00", fewest fraction digits
    RecordBefore,  // the same form, of a moment shortly before the instant
    LocalSeconds,  // local "YYYY-MM-DDTHH:MM:SS"
    MillisZ,       // exactly the instant, UTC, three fraction digits, "Z"
};

struct Row {
    std::string_view writer;
    Form form;
    std::string (*text)(const Written&);
};
const Row kRows[] = {
    {"handle_bot_added: groupPermissions[].discoveredAt", Form::Record,
     [](const Written& w) { return text_at(w.group_entry, {"discoveredAt"}); }},
    {"turn_end_task: state.json lastMessageAt", Form::Record,
     [](const Written& w) { return text_at(w.state, {"lastMessageAt"}); }},
    {"HealthManager write: state.json lastPersisted", Form::Record,
     [](const Written& w) { return text_at(w.state, {"lastPersisted"}); }},
    {"ImHealthState::fresh: lastPersisted", Form::Record, [](const Written& w) { return w.fresh_persisted; }},
    {"SessionRouter::active_sessions: state.json activeSessions[].lastActive", Form::RecordBefore,
     [](const Written& w) { return text_at(w.state, {"activeSessions", "0", "lastActive"}); }},
    {"turn_end_task: lastActiveChannel.lastActiveAt", Form::LocalSeconds, [](const Written& w) { return w.last_active_at; }},
    {"MessageBuffer::save_to_disk: buffer.json messages[].timestamp", Form::Record,
     [](const Written& w) { return text_at(w.buffer, {"messages", "0", "timestamp"}); }},
    {"freeze_via_file_lock_status: sessions.json configSnapshotAt", Form::MillisZ,
     [](const Written& w) { return text_at(w.sessions, {"0", "configSnapshotAt"}); }},
};

// 2026-12-28T06:24:04Z, with a fraction of nanoseconds, of milliseconds, and none.
struct Instant {
    std::chrono::nanoseconds since_epoch;
    std::string_view record;
    std::string_view millis_z;
};
constexpr std::chrono::seconds kBase{1798439044};
const Instant kInstants[] = {
    {kBase + 353389148ns, "2026-12-28T06:24:04.353389148+00:00", "2026-12-28T06:24:04.353Z"},
    {kBase + 250ms, "2026-12-28T06:24:04.250+00:00", "2026-12-28T06:24:04.250Z"},
    {kBase, "2026-12-28T06:24:04+00:00", "2026-12-28T06:24:04.000Z"},
};

class RecordTimesTest : public pm::test::TempHomeTest {};

TEST_F(RecordTimesTest, EachWriterStoresItsTimeInItsForm) {
    const std::regex record_form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
    const std::regex local_form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:04)");
    int run = 0;
    for (const auto& instant : kInstants) {
        SCOPED_TRACE(instant.record);
        const WallTime at{std::chrono::duration_cast<WallTime::duration>(instant.since_epoch)};
        const Written written = [&] {
            pm::test::ScopedRuntime clock({.wall_clock = [at] { return at; }});
            return write_all(home.path() / std::to_string(run++));
        }();
        for (const auto& row : kRows) {
            SCOPED_TRACE(row.writer);
            const std::string text = row.text(written);
            switch (row.form) {
            case Form::Record: EXPECT_EQ(text, instant.record); break;
            case Form::RecordBefore: {
                EXPECT_TRUE(std::regex_match(text, record_form)) << text;
                auto parsed = parse_rfc3339_exact(text);
                ASSERT_TRUE(parsed) << parsed.error();
                EXPECT_LE(*parsed, at);
                EXPECT_GT(*parsed, at - 1min);
                break;
            }
            case Form::LocalSeconds: EXPECT_TRUE(std::regex_match(text, local_form)) << text; break;
            case Form::MillisZ: EXPECT_EQ(text, instant.millis_z); break;
            }
        }
    }
}

} // namespace
} // namespace pm::im
