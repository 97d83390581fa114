/*
 * Pins how JSON configuration for chat platforms, channels, bots and agents becomes typed values,
 * and which error text a refusal carries. Most cases parse a literal with imt_parse, hand it to a
 * read_ function with a path prefix such as "heartbeat" or "c", and check the fields read or a
 * fragment of the error. Several tests also write the value out and read it again, so reader and
 * writer have to agree on key names, nulls and defaults. Duplicate keys are tested through the
 * parse_ functions, which take raw text. The tests share no state and can run in any order.
 */
#include "im/model/types.hpp"

#include "pm/json.hpp"

#include <gtest/gtest.h>

namespace pm::im {
namespace {

// Parsing happens before the reader is called, so a literal passed here has to be well-formed
// JSON; the refusals under test then come from the reader and not from the syntax.
Json imt_parse(std::string_view text) { return Json::parse(text); }

// Rows are filled by position: input first, expected outcome second. Tables named refused are
// looped over without a null check, so their rows need a non-null error; passing nullptr to find
// would be undefined behaviour.
struct ImtCase {
    const char* json;
    const char* error;  // nullptr: reads; else a piece of the error text
};

// Names are matched exactly: case counts and nothing is trimmed, so "Telegram" and " telegram" are
// both refused. For the openclaw form, what follows the first colon is kept as it stands:
// "openclaw:a:b " reads with its second colon and its trailing space. Only an empty rest is
// refused, with its own message.
TEST(ImPlatformTest, ReadsExactFormsAndRefusesTheRest) {
    // Each row sets one of text and error and leaves the other nullptr. The loop branches on text,
    // so a row with neither would reach find with a null pointer.
    struct Row {
        const char* json;
        const char* text;   // the written form when it reads
        const char* error;  // a piece of the error when it does not
    };
    const Row rows[] = {
        {R"("telegram")", "telegram", nullptr},
        {R"("feishu")", "feishu", nullptr},
        {R"("dingtalk")", "dingtalk", nullptr},
        {R"("openclaw:lark")", "openclaw:lark", nullptr},
        {R"("openclaw:a:b ")", "openclaw:a:b ", nullptr},
        {R"("openclaw: x")", "openclaw: x", nullptr},
        {R"("openclaw:")", nullptr, "openclaw: missing channel ID"},
        {R"("openclaw")", nullptr, "unknown variant \"openclaw\""},
        {R"("Telegram")", nullptr, "`telegram`, `feishu`, `dingtalk`, `openclaw:<id>`"},
        {R"(" telegram")", nullptr, "unknown variant"},
        {R"("OpenClaw:x")", nullptr, "unknown variant"},
        {R"(null)", nullptr, "expected string, found null"},
        {R"(3)", nullptr, "expected string, found number"},
        {R"({"telegram":null})", nullptr, "expected string, found object"},
    };
    for (const auto& row : rows) {
        // An ASSERT that fails leaves the whole test, and the rows after it do not run. The trace
        // adds the row's JSON to the failure output, which is the only way to tell which row
        // broke.
        SCOPED_TRACE(row.json);
        auto got = read_im_platform(imt_parse(row.json), "type");
        if (row.text) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->text(), row.text);
        } else {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().find(row.error), std::string::npos) << got.error();
            // rfind with position 0 can match only at the start, so this is a prefix test: the
            // message has to open with the path that was passed in, not just mention it somewhere.
            EXPECT_EQ(got.error().rfind("type", 0), 0u) << got.error();
        }
    }
}

// A missing key and a null are different inputs. Without ackMaxChars the value is 300; with an
// explicit null it is empty. That holds for the optional fields only: intervalMinutes and enabled
// refuse null.
TEST(HeartbeatConfigTest, DefaultsNullsAndIntegerWidths) {
    auto empty = read_heartbeat_config(Json::object(), "heartbeat");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, HeartbeatConfig{});
    EXPECT_EQ(empty->active_hours, default_hb_active_hours());
    EXPECT_EQ(empty->ack_max_chars, 300u);

    // An empty path is accepted as well, and the unknown key "x" does not make the read fail.
    auto nulls = read_heartbeat_config(imt_parse(R"({"activeHours":null,"ackMaxChars":null,"x":1})"), "");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->active_hours);
    EXPECT_FALSE(nulls->ack_max_chars);

    // The interval has to fit an unsigned 32-bit integer: 4294967295 (2^32 - 1) reads and
    // 4294967296 is out of range. A number written with a fraction is refused even when its value
    // is whole, as 240.0 shows. The active hours are checked for presence and type but not for
    // meaning, so "9am", an empty end and an unknown time zone all read.
    const ImtCase cases[] = {
        {R"({"intervalMinutes":1})", nullptr},
        {R"({"intervalMinutes":4294967295})", nullptr},
        {R"({"intervalMinutes":4294967296})", "out of range"},
        {R"({"intervalMinutes":2.5})", "expected integer"},
        {R"({"intervalMinutes":240.0})", "expected integer"},
        {R"({"intervalMinutes":-1})", "heartbeat.intervalMinutes"},
        {R"({"intervalMinutes":null})", "found null"},
        {R"({"enabled":null})", "heartbeat.enabled: expected boolean, found null"},
        {R"({"enabled":false})", nullptr},
        {R"({"activeHours":"9-5"})", "struct ActiveHours"},
        {R"({"activeHours":{"start":"09:00","end":"17:00"}})", "heartbeat.activeHours.timezone: missing"},
        {R"({"activeHours":{}})", "heartbeat.activeHours.start: missing"},
        {R"({"activeHours":{"start":"9am","end":"","timezone":"Nowhere/Else"}})", nullptr},
        {R"([])", "struct HeartbeatConfig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto got = read_heartbeat_config(imt_parse(c.json), "heartbeat");
        if (!c.error) {
            EXPECT_TRUE(got) << got.error();
        } else {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
        }
    }
    // The repeated key has to go in as raw text, because a parsed object holds one value per key
    // and can no longer show the repetition.
    auto twice = parse_heartbeat_config(R"({"enabled":true,"enabled":false})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().find("duplicate key enabled"), std::string::npos) << twice.error();
}

// Covers two settings objects: the automatic update, with its write-back, and the evolution jobs,
// whose status can be spelled in two ways.
TEST(MemoryJobSettingsTest, ReadsRefusesAndWritesAllEightKeys) {
    auto empty = read_memory_auto_update_config(Json::object(), "m");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, MemoryAutoUpdateConfig{});
    // Comparing the whole dump pins the key names, their alphabetical order and every default at
    // once. Unset optionals are written as null, not left out, so a new field or a changed default
    // has to be reflected in this string.
    EXPECT_EQ(memory_auto_update_to_json(*empty).dump(),
              R"({"enabled":true,"intervalHours":24,"lastBatchAt":null,"lastBatchSessionCount":null,)"
              R"("queryThreshold":3,"updateWindowEnd":"21:00","updateWindowStart":"09:00","updateWindowTimezone":null})");

    auto full = read_memory_auto_update_config(
        imt_parse(R"({"updateWindowTimezone":null,"lastBatchSessionCount":0,"lastBatchAt":"2026-01-01T00:00:00+00:00"})"), "m");
    ASSERT_TRUE(full);
    // A count of 0 has to survive as a present value. An empty optional does not compare equal to
    // 0u, so this line also proves that zero was not turned into "unset".
    EXPECT_EQ(full->last_batch_session_count, 0u);
    EXPECT_FALSE(full->update_window_timezone);
    // The round trip uses a value with a set time, a zero count and a null time zone, so a writer
    // that dropped or merged any of these would be caught by the comparison.
    auto back = read_memory_auto_update_config(memory_auto_update_to_json(*full), "m");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *full);

    // The window start has a default when its key is missing, yet null is refused: it is a plain
    // string, unlike the time zone.
    const ImtCase refused[] = {
        {R"({"updateWindowStart":null})", "m.updateWindowStart: expected string, found null"},
        {R"({"intervalHours":-1})", "m.intervalHours"},
        {R"({"enabled":"yes"})", "m.enabled: expected boolean, found string"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.json);
        auto got = read_memory_auto_update_config(imt_parse(c.json), "m");
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }

    auto evo = read_memory_evolution_config(Json::object(), "e");
    ASSERT_TRUE(evo);
    EXPECT_EQ(*evo, MemoryEvolutionConfig{});
    // Each word goes from text to enumerator and back to text, so the reading table and the
    // writing table cannot drift apart for these four.
    for (auto word : {"completed", "skipped", "error", "timeout"}) {
        auto got = read_memory_evolution_config(Json{{"lastMoltStatus", word}}, "e");
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(memory_evolution_job_status_text(*got->last_molt_status), word);
    }
    // A status may also come as an object whose single key is the variant and whose value is null;
    // {"skipped":null} means the same as "skipped".
    auto object_form = read_memory_evolution_config(imt_parse(R"({"lastGardenerStatus":{"skipped":null}})"), "e");
    ASSERT_TRUE(object_form) << object_form.error();
    EXPECT_EQ(object_form->last_gardener_status, MemoryEvolutionJobStatus::skipped);
    // Case counts here too, and the refusal lists the accepted words.
    auto capital = read_memory_evolution_config(imt_parse(R"({"lastGardenerStatus":"Completed"})"), "e");
    ASSERT_FALSE(capital);
    EXPECT_NE(capital.error().find("`completed`, `skipped`, `error`, `timeout`"), std::string::npos);
}

// Status is read in two forms but written in one. The object form has to hold exactly one key with
// a null value, so {"approved":1} and an object with two keys are refused.
TEST(GroupPermissionTest, StatusFormsRequiredKeysAndWriteBack) {
    // The text stops after a comma on purpose: each row appends its last member and the closing
    // brace. "not a time" shows that discoveredAt is kept as text and not parsed as a date.
    const char* base = R"({"groupId":"g1","groupName":"Team","platform":"openclaw:lark","discoveredAt":"not a time",)";
    struct Row {
        std::string json;
        const char* error;
    };
    const Row rows[] = {
        {std::string(base) + R"("status":"pending"})", nullptr},
        {std::string(base) + R"("status":{"approved":null}})", nullptr},
        {std::string(base) + R"("status":{"approved":1}})", "expected null"},
        {std::string(base) + R"("status":{"approved":null,"pending":null}})", "single key"},
        {std::string(base) + R"("status":"Approved"})", "expected `pending` or `approved`"},
        {std::string(base) + R"("status":"rejected"})", "unknown variant \"rejected\""},
        {std::string(base) + R"("x":1})", "g.status: missing"},
        {R"({"groupId":"g","status":"pending"})", "g.groupName: missing"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        auto got = read_group_permission(imt_parse(row.json), "g");
        if (!row.error) {
            ASSERT_TRUE(got) << got.error();
            // The plugin ID is the part behind the prefix, so "openclaw:lark" gives "lark".
            EXPECT_EQ(got->platform.plugin_id, "lark");
            Json written = group_permission_to_json(*got);
            EXPECT_TRUE(written.contains("addedBy") && written["addedBy"].is_null());
            // One accepted row came in as {"approved":null}; it still has to leave as a plain
            // string. The absent addedBy is written as an explicit null.
            EXPECT_TRUE(written["status"].is_string());
            auto again = read_group_permission(written, "g");
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, *got);
        } else {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().find(row.error), std::string::npos) << got.error();
        }
    }
}

// Goes from the smallest channel that reads to one with nested blocks, then through the refusals.
TEST(ChannelConfigTest, MinimalChannelWritesAllMembersAndReadsBack) {
    auto minimal = read_channel_config(imt_parse(R"({"id":"c1","type":"telegram","enabled":true,"note":"x"})"), "c");
    ASSERT_TRUE(minimal) << minimal.error();
    Json written = channel_config_to_json(*minimal);
    // The writer emits all 25 members even for a minimal channel; 20 are null, which leaves five
    // with a value. A new member changes the first number, and a new optional one changes both.
    // The unknown "note" is not carried over.
    EXPECT_EQ(written.size(), 25u);
    int nulls = 0;
    for (const auto& [k, v] : written.items()) nulls += v.is_null() ? 1 : 0;
    EXPECT_EQ(nulls, 20);
    EXPECT_FALSE(written.contains("note"));
    EXPECT_TRUE(written["allowedUsers"].is_array());
    EXPECT_TRUE(written["overrides"].is_null());

    // An empty overrides object is not the same as none: it stays an object and is written with 7
    // members, where the minimal channel wrote null. The plugin config and manifest take any JSON
    // value, here the number 5 and a string.
    auto with_block = read_channel_config(
        imt_parse(R"({"id":"c","type":"openclaw:p","enabled":false,"overrides":{},"openclawPluginConfig":5,)"
                  R"("openclawManifest":"x","botToken":"123:abc","groupActivation":"Always",)"
                  R"("groupPermissions":[{"groupId":"g","groupName":"n","platform":"feishu","status":"approved","discoveredAt":"t","addedBy":"u"}]})"),
        "c");
    ASSERT_TRUE(with_block) << with_block.error();
    Json block = channel_config_to_json(*with_block);
    EXPECT_EQ(block["overrides"].size(), 7u);
    EXPECT_EQ(block["openclawPluginConfig"], 5);
    EXPECT_EQ(block["openclawManifest"], "x");
    auto back = read_channel_config(block, "c");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *with_block);

    // Errors carry the full path with zero-based indexes, so the 1 in ["a",1] is reported at
    // c.allowedUsers[1]. The last row lacks an id and has a wrong enabled; the type error is the
    // one reported, so a missing key does not hide it.
    const ImtCase refused[] = {
        {R"({"id":"c","type":"telegram"})", "c.enabled: missing"},
        {R"({"id":"c","type":"telegram","enabled":null})", "c.enabled: expected boolean, found null"},
        {R"({"id":"c","type":"telegram","enabled":true,"allowedUsers":null})", "c.allowedUsers"},
        {R"({"id":"c","type":"telegram","enabled":true,"groupPermissions":null})", "c.groupPermissions"},
        {R"({"id":"c","type":"telegram","enabled":true,"telegramUseDraft":"true"})", "c.telegramUseDraft"},
        {R"({"id":"c","type":"Telegram","enabled":true})", "c.type: unknown variant"},
        {R"({"id":"c","type":"openclaw:","enabled":true})", "c.type: openclaw: missing channel ID"},
        {R"({"id":"c","type":"telegram","enabled":true,"allowedUsers":["a",1]})", "c.allowedUsers[1]"},
        {R"({"id":"c","type":"telegram","enabled":true,"groupPermissions":[{}]})", "c.groupPermissions[0].groupId: missing"},
        {R"({"type":"telegram","enabled":7})", "c.enabled: expected boolean"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.json);
        auto got = read_channel_config(imt_parse(c.json), "c");
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
    auto dup = parse_channel_config(R"({"id":"a","id":"b","type":"telegram","enabled":true})");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().find("duplicate key id"), std::string::npos);
}

// Empty id and name are accepted, since only presence and type are checked. A channel list may be
// left out but may not be null.
TEST(AgentConfigTest, DefaultsNullsAndRefusals) {
    auto minimal = read_agent_config(imt_parse(R"({"id":"","name":"","enabled":true,"workspacePath":"/w"})"), "a");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->permission_mode, "plan");
    EXPECT_TRUE(minimal->channels.empty());
    // The input does carry workspacePath "/w", yet the field stays empty: the reader takes no
    // value from that key, and the key causes no error.
    EXPECT_TRUE(minimal->workspace_path.empty());
    EXPECT_FALSE(minimal->heartbeat);

    // For these optional members null counts as not set. In particular a null runtimeConfig gives
    // an empty optional, not a stored JSON null, while any other JSON value, such as 7, is kept as
    // it is.
    auto nulls = read_agent_config(
        imt_parse(R"({"id":"a","name":"n","enabled":false,"icon":null,"heartbeat":null,"runtimeConfig":null,)"
                  R"("setupCompleted":null})"),
        "a");
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_FALSE(nulls->runtime_config);
    auto number = read_agent_config(imt_parse(R"({"id":"a","name":"n","enabled":false,"runtimeConfig":7})"), "a");
    ASSERT_TRUE(number);
    EXPECT_EQ(number->runtime_config->get(), 7);

    // Nested readers extend the path they were given, so a bad type in the first channel surfaces
    // as a.channels[0].type and a bad interval as a.heartbeat.intervalMinutes. A change to a
    // nested reader's messages therefore shows up here too.
    const ImtCase refused[] = {
        {R"({"id":"a","name":"n"})", "a.enabled: missing"},
        {R"({"id":"a","name":"n","enabled":true,"permissionMode":null})", "a.permissionMode"},
        {R"({"id":"a","name":"n","enabled":true,"channels":null})", "a.channels: expected array"},
        {R"({"id":"a","name":"n","enabled":true,"setupCompleted":"true"})", "a.setupCompleted"},
        {R"({"id":"a","name":"n","enabled":true,"mcpEnabledServers":["x",2]})", "a.mcpEnabledServers[1]"},
        {R"({"id":"a","name":"n","enabled":true,"lastActiveChannel":{"channelId":"c","sessionKey":"k"}})",
         "a.lastActiveChannel.lastActiveAt: missing"},
        {R"({"id":"a","name":"n","enabled":true,"providerEnvJson":{"apiKey":"k"}})", "a.providerEnvJson: expected string"},
        {R"({"id":"a","name":"n","enabled":true,"channels":[{"id":"c","type":"x","enabled":true}]})",
         "a.channels[0].type: unknown variant \"x\""},
        {R"({"id":"a","name":"n","enabled":true,"heartbeat":{"intervalMinutes":240.0}})", "a.heartbeat.intervalMinutes"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.json);
        auto got = read_agent_config(imt_parse(c.json), "a");
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
}

// A bot without a platform is taken as a Telegram bot and its group lists start empty. An explicit
// null is refused for platform and for groupToolsDeny, so the defaults apply to missing keys only.
// An empty botToken reads.
TEST(BotEntryTest, ReadsStandAloneBotsWithTheirDefaults) {
    auto minimal = read_partial_bot_entry(
        imt_parse(R"({"id":"b1","botToken":"","allowedUsers":[],"permissionMode":"default","enabled":true,"future":1})"), "bot");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->id, "b1");
    EXPECT_EQ(minimal->config.platform, ImPlatform::telegram());
    EXPECT_TRUE(minimal->config.group_permissions.empty());
    EXPECT_TRUE(minimal->config.group_tools_deny.empty());

    // The id is optional and null leaves it unset, but a number is refused, as the last row of the
    // table below shows.
    auto no_id = read_partial_bot_entry(
        imt_parse(R"({"id":null,"botToken":"t","allowedUsers":[],"permissionMode":"p","enabled":true,"runtimeConfig":"x"})"), "bot");
    ASSERT_TRUE(no_id);
    EXPECT_FALSE(no_id->id);
    EXPECT_EQ(no_id->config.runtime_config->get(), "x");

    // Unlike in an agent's channel, allowedUsers and permissionMode are given in every accepted
    // bot here. The first row lacks both botToken and allowedUsers, and the error names botToken.
    const ImtCase refused[] = {
        {R"({"permissionMode":"p","enabled":true})", "bot.botToken: missing"},
        {R"({"botToken":"t","allowedUsers":[],"permissionMode":"p"})", "bot.enabled: missing"},
        {R"({"botToken":"t","allowedUsers":[],"permissionMode":"p","enabled":true,"platform":null})", "bot.platform"},
        {R"({"botToken":"t","allowedUsers":[],"permissionMode":"p","enabled":true,"groupToolsDeny":null})", "bot.groupToolsDeny"},
        {R"({"botToken":"t","allowedUsers":[],"permissionMode":"p","enabled":true,"telegramUseDraft":"true"})", "bot.telegramUseDraft"},
        {R"({"botToken":"t","allowedUsers":[],"permissionMode":"p","enabled":true,"openclawEnabledToolGroups":[1]})",
         "bot.openclawEnabledToolGroups[0]"},
        {R"({"id":7,"botToken":"t","allowedUsers":[],"permissionMode":"p","enabled":true})", "bot.id: expected string"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.json);
        auto got = read_partial_bot_entry(imt_parse(c.json), "bot");
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
}

} // namespace
} // namespace pm::im
