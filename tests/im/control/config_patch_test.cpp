/*
 * Checks how a partial change to a bot is merged into config.json, first on a document in memory
 * and then through the file. apply_bot_config_patch finds the entry by id and edits the document
 * in place; persist_bot_config_patch brings the same change to disk and leaves a backup when
 * something changed. Empty values in a patch carry meaning: an empty provider id removes the key,
 * while an empty list is stored as a list. The last test reads the available providers from the
 * same file.
 */
#include "im/control/config_patch.hpp"

#include "pm/json.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace pm::im {
namespace {

namespace fs = std::filesystem;

// The entries differ by design: shared is both a legacy bot and a channel, c1 has its provider
// fields at the top level and no overrides, c2 has them inside overrides, and c3 has a string
// there. The tests address entries by index, c1 as channels/1 and c2 as channels/2, so an entry
// inserted ahead of them breaks the pointers.
Json settings_fixture() {
    return Json::parse(R"({
      "imBotConfigs": [{"id": "shared", "model": "m0", "providerId": "p0", "groupToolsDeny": ["x"]}],
      "agents": [
        {"id": "a1", "channels": [
          {"id": "shared", "model": "agent-copy"},
          {"id": "c1", "model": "top", "permissionMode": "plan", "groupToolsDeny": ["old"],
           "heartbeat": {"enabled": true}, "openclawPluginConfig": {"k": 1}},
          {"id": "c2", "overrides": {"model": "kept", "providerId": "pid"}}
        ]},
        {"id": "a2", "channels": [{"id": "c3", "overrides": "custom"}]}
      ]
    })");
}

// One row: a patch, the id it is aimed at and the places to look at afterwards. Paths that are not
// listed are not checked.
struct PatchCase {
    const char* name;
    const char* id;
    BotConfigPatch patch;
    // JSON pointer -> expected value; a null Json means "absent".
    std::vector<std::pair<const char*, Json>> expect;
};

TEST(BotConfigPatchTest, AppliesEachRuleToTheRightEntry) {
    const Json absent;  // null: the key must not exist
    std::vector<PatchCase> cases;
    {
        BotConfigPatch p;
        // An empty list that is set counts as a change and is written as [].
        p.group_permissions = std::vector<GroupPermission>{};
        // The legacy bot is found first; the agent channel of the same id is left alone.
        cases.push_back({"legacy bot first", "shared", p,
                         {{"/imBotConfigs/0/groupPermissions", Json::array()},
                          {"/imBotConfigs/0/model", "m0"},
                          {"/agents/0/channels/0/model", "agent-copy"},
                          {"/agents/0/channels/0/overrides", absent}}});
    }
    {
        BotConfigPatch p;
        // Removes the stored p0. A legacy entry takes these fields directly, so the deny list
        // replaces ["x"] under groupToolsDeny, while a channel gets its list as toolsDeny inside
        // overrides.
        p.provider_id = "";
        p.model = "m1";
        p.tools_deny = std::vector<std::string>{"t"};
        cases.push_back({"legacy provider fields on the entry", "shared", p,
                         {{"/imBotConfigs/0/providerId", absent},
                          {"/imBotConfigs/0/model", "m1"},
                          {"/imBotConfigs/0/groupToolsDeny", Json::array({"t"})}}});
    }
    {
        // c1 begins with model top and permissionMode plan. The patch names neither, yet both are
        // removed and an empty overrides object appears.
        BotConfigPatch p;
        p.allowed_users = std::vector<std::string>{"u1"};
        // Top-level provider keys go; nothing moves into overrides but the patch's own values.
        cases.push_back({"first channel patch moves nothing", "c1", p,
                         {{"/agents/0/channels/1/model", absent},
                          {"/agents/0/channels/1/permissionMode", absent},
                          {"/agents/0/channels/1/overrides", Json::object()},
                          {"/agents/0/channels/1/allowedUsers", Json::array({"u1"})}}});
    }
    {
        BotConfigPatch p;
        // c2 already has overrides, so the new model replaces kept in there, and the empty
        // provider id removes pid from the same object.
        p.model = "m2";
        p.provider_id = "";
        p.tools_deny = std::vector<std::string>{"a", "b"};
        cases.push_back({"channel provider and tools placement", "c2", p,
                         {{"/agents/0/channels/2/overrides/model", "m2"},
                          {"/agents/0/channels/2/overrides/providerId", absent},
                          {"/agents/0/channels/2/overrides/toolsDeny", Json::array({"a", "b"})}}});
    }
    {
        BotConfigPatch p;
        // Even an empty list replaces the older key: ["old"] goes, and overrides/toolsDeny holds
        // [].
        p.tools_deny = std::vector<std::string>{};
        cases.push_back({"toolsDeny drops groupToolsDeny", "c1", p,
                         {{"/agents/0/channels/1/overrides/toolsDeny", Json::array()},
                          {"/agents/0/channels/1/groupToolsDeny", absent}}});
    }
    {
        BotConfigPatch p;
        // The heartbeat travels as JSON text, so the word null in it asks for removal, as the JSON
        // null does for the plugin config.
        p.heartbeat = "null";
        p.openclaw_plugin_config = JsonValue(Json(nullptr));
        // c1 has no name to begin with, so this shows that an empty name is not stored as an empty
        // string.
        p.name = "";
        cases.push_back({"removals", "c1", p,
                         {{"/agents/0/channels/1/heartbeat", absent},
                          {"/agents/0/channels/1/openclawPluginConfig", absent},
                          {"/agents/0/channels/1/name", absent}}});
    }
    {
        BotConfigPatch p;
        // Text that does not parse leaves the stored heartbeat as it was and does not fail the
        // patch; the other fields are still written.
        p.heartbeat = "{not json";
        p.enabled = false;
        p.dingtalk_use_ai_card = true;
        p.group_activation = "always";
        p.group_permissions = std::vector<GroupPermission>{
            {"g1", "Group", ImPlatform::telegram(), GroupPermissionStatus::Approved, "2026-01-01T00:00:00Z", std::nullopt}};
        cases.push_back({"bad heartbeat skipped, rest written", "c1", p,
                         {{"/agents/0/channels/1/heartbeat", Json{{"enabled", true}}},
                          {"/agents/0/channels/1/enabled", false},
                          {"/agents/0/channels/1/dingtalkUseAiCard", true},
                          {"/agents/0/channels/1/groupActivation", "always"},
                          {"/agents/0/channels/1/groupPermissions/0/groupId", "g1"},
                          {"/agents/0/channels/1/groupPermissions/0/status", "approved"}}});
    }
    {
        BotConfigPatch p;
        // The text is parsed before it is stored, which is why the check can point at
        // intervalMinutes inside it.
        p.heartbeat = R"({"enabled":false,"intervalMinutes":30})";
        p.openclaw_plugin_config = JsonValue(Json{{"x", 2}});
        cases.push_back({"values set", "c1", p,
                         {{"/agents/0/channels/1/heartbeat/intervalMinutes", 30},
                          {"/agents/0/channels/1/openclawPluginConfig", Json{{"x", 2}}}}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh document for each row, since the patch edits it in place and several rows aim at
        // c1.
        Json doc = settings_fixture();
        auto applied = apply_bot_config_patch(doc, c.id, c.patch);
        ASSERT_TRUE(applied) << applied.error();
        for (const auto& [pointer, expected] : c.expect) {
            SCOPED_TRACE(pointer);
            const Json::json_pointer at(pointer);
            // A row cannot expect a stored JSON null, as null stands for absence here. With other
            // values a missing path reads as null, so the comparison fails without throwing.
            if (expected.is_null())
                EXPECT_FALSE(doc.contains(at));
            else
                EXPECT_EQ(doc.value(at, Json()), expected);
        }
    }
}

TEST(BotConfigPatchTest, RefusesUnknownIdsAndOverridesOfAnotherKind) {
    Json doc = settings_fixture();
    const Json before = doc;
    BotConfigPatch p;
    // A channel's model belongs in overrides, so for c3 this patch runs into the string "custom"
    // found there.
    p.model = "m";
    auto missing = apply_bot_config_patch(doc, "nobody", p);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "[im] Bot nobody not found in config.json");
    auto odd = apply_bot_config_patch(doc, "c3", p);
    ASSERT_FALSE(odd);
    EXPECT_NE(odd.error().find("overrides"), std::string::npos);
    // Checked after both refusals, so neither may leave a partly edited document behind.
    EXPECT_EQ(doc, before);
}

class PersistPatchTest : public ::pm::test::TempHomeTest {
protected:
    fs::path config() const { return home.data_dir() / "config.json"; }
    void write(const Json& value) {
        fs::create_directories(home.data_dir());
        // The stream is a temporary: it closes at the end of the statement, so the text is on disk
        // before the next step reads it.
        std::ofstream(config()) << value.dump(2);
    }
    Json read() const {
        std::ifstream in(config());
        return Json::parse(in);
    }
};

TEST_F(PersistPatchTest, WritesWithBackupAndLeavesAnUnchangedFileAlone) {
    write(settings_fixture());
    BotConfigPatch p;
    p.model = "m9";
    ASSERT_TRUE(persist_bot_config_patch(home.data_dir(), "c2", p));
    EXPECT_EQ(read()["agents"][0]["channels"][2]["overrides"]["model"], "m9");
    ASSERT_TRUE(fs::exists(home.data_dir() / "config.json.bak"));
    // Removed so that a backup seen later could come only from a later write.
    fs::remove(home.data_dir() / "config.json.bak");
    const auto stamp = fs::last_write_time(config());

    ASSERT_TRUE(persist_bot_config_patch(home.data_dir(), "c2", p));  // same value again: nothing to write
    EXPECT_FALSE(fs::exists(home.data_dir() / "config.json.bak"));
    EXPECT_EQ(fs::last_write_time(config()), stamp);

    auto missing = persist_bot_config_patch(home.data_dir(), "ghost", p);
    ASSERT_FALSE(missing);
    // The text of apply_bot_config_patch with a [config-io] prefix in front, so the two functions
    // report an unknown id differently.
    EXPECT_EQ(missing.error(), "[config-io] [im] Bot ghost not found in config.json");
    EXPECT_FALSE(fs::exists(home.data_dir() / "config.json.bak"));
    // Without a data directory the call returns an error before any file comes into play.
    EXPECT_EQ(persist_bot_config_patch(std::nullopt, "c2", p).error(), "[im] Home dir not found");
}

TEST_F(PersistPatchTest, AvailableProvidersReadsOnlyAText) {
    // No file yet, which gives no value and not an error.
    EXPECT_FALSE(read_available_providers_from_disk(home.data_dir()));
    fs::create_directories(home.data_dir());
    // The file opens with a UTF-8 byte order mark, which must not upset the parser. The value is a
    // string that itself holds JSON; it comes back unescaped but unparsed, as [{"id":"p"}].
    std::ofstream(config()) << "\xEF\xBB\xBF" << R"({"availableProvidersJson": "[{\"id\":\"p\"}]"})";
    EXPECT_EQ(read_available_providers_from_disk(home.data_dir()), std::optional<std::string>(R"([{"id":"p"}])"));
    // A real array under the same key is not converted to text. Opening the stream truncates the
    // file, so nothing of the previous content remains.
    std::ofstream(config()) << R"({"availableProvidersJson": [1]})";
    EXPECT_FALSE(read_available_providers_from_disk(home.data_dir()));
    std::ofstream(config()) << "{broken";
    EXPECT_FALSE(read_available_providers_from_disk(home.data_dir()));
}

} // namespace
} // namespace pm::im
