/*
 * Checks how agent settings are read as patches and written into config.json. Each test writes a
 * whole file into a temporary home, applies a change through the functions under test and reads
 * the file again from disk, so the assertions see what was persisted and not an in-memory copy.
 * The same file is carried from step to step within a test, so later expectations build on earlier
 * writes.
 */
#include "im/model/agent_writes.hpp"

#include "pm/json.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace pm::im {
namespace {

namespace fs = std::filesystem;

// Gives each test its own config.json in a temporary data directory, with helpers to replace it,
// parse it back and build patches from JSON text.
class AgentWritesTest : public pm::test::TempHomeTest {
protected:
    fs::path file() const { return home.data_dir() / "config.json"; }
    void write(const Json& value) {
        fs::create_directories(home.data_dir());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the code under test opens it.
        std::ofstream(file()) << value.dump(2);
    }
    Json read() const {
        std::ifstream in(file());
        return Json::parse(in);
    }
    AgentConfigPatch patch(const char* json) {
        auto p = read_agent_config_patch(Json::parse(json), "patch");
        // A patch that cannot be read marks the test as failed but does not stop it; the empty
        // patch returned then avoids dereferencing an error.
        EXPECT_TRUE(p) << p.error();
        return p ? *p : AgentConfigPatch{};
    }
};

TEST_F(AgentWritesTest, PatchWritesOnlyItsKeysIntoTheFirstMatchingAgent) {
    // Two agents share the id "a" on purpose: the change has to land in the first and leave the
    // second as it is. The "other" key shows that unrelated settings survive the rewrite.
    write({{"other", 1},
           {"agents",
            Json::array({{{"id", "a"}, {"name", "A"}, {"providerId", "p"}, {"runtimeConfig", {{"x", 1}}},
                          {"heartbeat", {{"intervalMinutes", 5}}}, {"workspacePath", "/w"}},
                         {{"id", "a"}, {"name", "second"}}})}});
    ASSERT_TRUE(persist_agent_config_patch(home.data_dir(), "a", patch(R"({"runtimeConfig":null,"providerId":null})")));
    Json after = read();
    // A null in the patch has two meanings depending on the key: it removes `runtimeConfig`
    // altogether, but is stored as a literal null for `providerId`.
    EXPECT_FALSE(after["agents"][0].contains("runtimeConfig"));
    EXPECT_TRUE(after["agents"][0]["providerId"].is_null());
    EXPECT_EQ(after["agents"][0]["workspacePath"], "/w");
    EXPECT_EQ(after["agents"][1]["name"], "second");
    EXPECT_EQ(after["other"], 1);

    // These three values ("null", empty and malformed JSON) are accepted as patches and leave the
    // stored heartbeat untouched, so a bad string cannot wipe the interval of 5.
    for (const char* kept : {R"({"heartbeatConfigJson":"null"})", R"({"heartbeatConfigJson":""})", R"({"heartbeatConfigJson":"{bad"})"}) {
        ASSERT_TRUE(persist_agent_config_patch(home.data_dir(), "a", patch(kept)));
        EXPECT_EQ(read()["agents"][0]["heartbeat"], Json({{"intervalMinutes", 5}})) << kept;
    }
    ASSERT_TRUE(persist_agent_config_patch(
        home.data_dir(), "a",
        patch(R"({"heartbeatConfigJson":"{\"enabled\":false}","channels":[{"id":"c","type":"telegram","enabled":true}]})")));
    after = read();
    // A valid heartbeat replaces the stored object and is not merged into it: `intervalMinutes` is
    // gone.
    EXPECT_EQ(after["agents"][0]["heartbeat"], Json({{"enabled", false}}));
    // The patch named three keys of the channel, but the file gets its full form with 25 keys.
    EXPECT_EQ(after["agents"][0]["channels"][0].size(), 25u);

    auto missing = persist_agent_config_patch(home.data_dir(), "zz", patch(R"({"name":"x"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "[config-io] [agent] Agent zz not found in config.json");
    // Without an `agents` array the error differs from that of an unknown id, so the two causes
    // can be told apart.
    write(Json::object());
    auto none = persist_agent_config_patch(home.data_dir(), "a", patch(R"({"name":"x"})"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "[config-io] [agent] No agents[] in config.json");

    auto bad = read_agent_config_patch(Json::parse(R"({"providerId":3})"), "patch");
    ASSERT_FALSE(bad);
    // The error names the path of the faulty value, starting with the label passed by the caller;
    // for arrays it includes the index, as in `channels[0]` below.
    EXPECT_NE(bad.error().find("patch.providerId"), std::string::npos) << bad.error();
    auto bad_channel = read_agent_config_patch(Json::parse(R"({"channels":[{"id":"c","type":"telegram"}]})"), "patch");
    ASSERT_FALSE(bad_channel);
    EXPECT_NE(bad_channel.error().find("patch.channels[0].enabled"), std::string::npos) << bad_channel.error();
}

TEST_F(AgentWritesTest, ChatModelGoesWhereTheChannelsModelIsDefined) {
    // Three channels for three places of the model: "ov" has it in its overrides, "own" directly
    // on the channel, and "none" has an override that is null, which counts as no definition.
    write({{"agents", Json::array({{{"id", "a"},
                                    {"name", "A"},
                                    {"enabled", true},
                                    {"channels", Json::array({{{"id", "ov"}, {"type", "telegram"}, {"enabled", true},
                                                               {"overrides", {{"model", "old"}}}},
                                                              {{"id", "own"}, {"type", "telegram"}, {"enabled", true}, {"model", "m"}},
                                                              {{"id", "none"}, {"type", "telegram"}, {"enabled", true},
                                                               {"overrides", {{"model", nullptr}}}}})}}})}});
    auto ov = persist_agent_channel_model(home.data_dir(), "a", "ov", "new");
    ASSERT_TRUE(ov) << ov.error();
    // The returned patch holds only the level that changed: the channels here, with the agent's
    // model unset. For "none" below it is the reverse.
    ASSERT_TRUE(ov->channels);
    EXPECT_FALSE(ov->model);
    EXPECT_EQ((*ov->channels)[0].overrides->model, "new");

    auto own = persist_agent_channel_model(home.data_dir(), "a", "own", "n2");
    ASSERT_TRUE(own);
    EXPECT_EQ(read()["agents"][0]["channels"][1]["model"], "n2");

    auto agent_level = persist_agent_channel_model(home.data_dir(), "a", "none", "n3");
    ASSERT_TRUE(agent_level);
    EXPECT_EQ(agent_level->model, "n3");
    EXPECT_FALSE(agent_level->channels);
    Json after = read();
    EXPECT_EQ(after["agents"][0]["model"], "n3");
    // The null override is kept as it was; the new model went to the agent and not into the
    // channel.
    EXPECT_TRUE(after["agents"][0]["channels"][2]["overrides"]["model"].is_null());

    auto gone = persist_agent_channel_model(home.data_dir(), "a", "elsewhere", "x");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "[config-io] [agent] Channel elsewhere not found for Agent a");
}

} // namespace
} // namespace pm::im
