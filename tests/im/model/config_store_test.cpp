/*
 * Runs the config readers against real files in a temporary home and checks what they return, what
 * they log and what they leave on disk. A fixture test writes config.json and, where needed, its
 * .bak, .tmp or projects.json into dir(), calls a reader and compares the result. The log member
 * gathers lines for a whole test, so counts add up over all reads in it and exact counts depend on
 * the order of the reads. The last test needs no files and runs the repair functions on JSON
 * values in memory.
 */
#include "im/model/config_store.hpp"

#include "core/logger.hpp"
#include "pm/json.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

namespace pm::im {
namespace {

namespace fs = std::filesystem;

// Collects diagnostic lines for as long as it lives. The sink holds a pointer to this object, so
// it must stay at one address; the mutex member already rules out copies and moves. The destructor
// clears the sink instead of restoring an earlier one, so keep one instance alive at a time.
class StoreLogLines {
public:
    StoreLogLines() {
        core::set_diagnostic_sink([this](core::LogLevel, std::string_view m) {
            std::lock_guard lock(mutex_);
            // Stores a copy, because the view need not outlive this call.
            lines_.emplace_back(m);
        });
    }
    ~StoreLogLines() { core::set_diagnostic_sink(nullptr); }
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    std::size_t count(std::string_view text) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }
    std::string all() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Replaces the file's content and creates missing directories, which matters after a test has
// removed dir(). The temporary stream closes at the end of its statement, so the text is written
// out before a reader opens the file.
void store_write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}
// Returns the bytes unchanged; a file that cannot be opened gives an empty string.
std::string store_slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Builds one complete agent: "a" gives id "a" and workspacePath "/ws/a". Nothing is escaped, and
// extra goes in just before the closing brace, so it has to start with a comma.
std::string store_agent(std::string_view id, std::string_view extra = "") {
    return R"({"id":")" + std::string(id) + R"(","name":"N","enabled":true,"workspacePath":"/ws/)" + std::string(id) +
           "\"" + std::string(extra) + "}";
}
std::vector<std::string> store_ids(const std::vector<AgentConfig>& agents) {
    std::vector<std::string> out;
    for (const auto& a : agents) out.push_back(a.id);
    return out;
}

class ConfigStoreTest : public pm::test::TempHomeTest {
protected:
    fs::path dir() const { return home.data_dir(); }
    void config(std::string_view text) { store_write(dir() / "config.json", text); }
    // Each test gets a new fixture object, so counts start at zero in each test.
    StoreLogLines log;
};

// Text that does not parse, or agents that cannot be used, send the reader on to the next file. A
// main file that parses and merely has no agents is taken as the answer, even with a good backup
// beside it.
TEST_F(ConfigStoreTest, FallsBackThroughBackupAndTmpAndNeverLogsTheTornText) {
    struct Row {
        const char* main;  // nullptr: no file
        const char* bak;
        const char* tmp;
        std::vector<std::string> ids;
        const char* line;  // a line that must appear
    };
    // These strings need names because the rows keep only their c_str() pointers.
    const std::string good_bak = R"({"agents":[)" + store_agent("fromBak") + "]}";
    const std::string good_tmp = R"({"agents":[)" + store_agent("fromTmp") + "]}";
    // Cut off inside the token, so the parser fails right at the secret and an error message
    // quoting its input would leak it.
    const std::string torn = R"({"agents":[{"id":"a","botToken":"SECRET-TOKEN-123)";
    // Neither entry can be used, so the list as a whole counts as unusable and the backup is read.
    const std::string all_broken = R"({"agents":[{"id":"x"},{"name":"y"}]})";
    const Row rows[] = {
        {torn.c_str(), good_bak.c_str(), nullptr, {"fromBak"}, "[agent] Recovered config from bak file"},
        {torn.c_str(), "nonsense", good_tmp.c_str(), {"fromTmp"}, "[agent] Config bak file corrupted (invalid JSON)"},
        {R"({"agents":{}})", good_bak.c_str(), nullptr, {"fromBak"}, "[agent] main config has no usable agents"},
        {all_broken.c_str(), good_bak.c_str(), nullptr, {"fromBak"}, "[agent] Skipping malformed agent[1]: agents[1].id: missing"},
        {R"({"agents":[]})", good_bak.c_str(), nullptr, {}, nullptr},
        {R"({"other":1})", good_bak.c_str(), nullptr, {}, nullptr},
        {R"([1,2])", good_bak.c_str(), nullptr, {}, nullptr},
        {nullptr, good_bak.c_str(), nullptr, {"fromBak"}, "Recovered config from bak file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.main ? row.main : "(none)");
        // Clears the previous row's files; otherwise an old .bak or .tmp could supply the agents.
        fs::remove_all(dir());
        if (row.main) store_write(dir() / "config.json", row.main);
        if (row.bak) store_write(dir() / "config.json.bak", row.bak);
        if (row.tmp) store_write(dir() / "config.json.tmp", row.tmp);
        EXPECT_EQ(store_ids(read_agent_configs_from_disk(dir())), row.ids);
        // Only a lower bound is possible, since the log still holds the lines of earlier rows.
        if (row.line) EXPECT_GE(log.count(row.line), 1u) << log.all();
    }
    EXPECT_EQ(log.count("SECRET-TOKEN"), 0u) << log.all();
    // The message gives the position of the error but not the text found there.
    EXPECT_GE(log.count("[agent] Config main file corrupted (invalid JSON), trying next: invalid JSON at line 1"), 1u);
    // The bot reader falls back the same way, and keeps the torn token out of its lines too.
    fs::remove_all(dir());
    store_write(dir() / "config.json", torn);
    store_write(dir() / "config.json.bak",
                R"({"imBotConfigs":[{"id":"b","botToken":"t","allowedUsers":[],"permissionMode":"p","enabled":true}]})");
    auto bots = read_im_configs_from_disk(dir());
    ASSERT_EQ(bots.size(), 1u);
    EXPECT_EQ(bots[0].first, "b");
    // Exactly one, although the rows above logged the same words, because those lines carry the
    // [agent] tag.
    EXPECT_EQ(log.count("[im] Recovered config from bak file"), 1u);
    EXPECT_EQ(log.count("SECRET-TOKEN"), 0u) << log.all();
}

TEST_F(ConfigStoreTest, SkipsBrokenAgentsKeepsTheRestAndReadsThroughABom) {
    // The byte order mark sits in an ordinary literal because raw strings do not process escapes.
    // Agent b lacks "enabled" and d lacks a workspace, so a and c remain.
    config("\xEF\xBB\xBF" R"({"agents":[)" + store_agent("a") + "," +
           R"({"id":"b","name":"N","workspacePath":"/ws/b","botToken":"TOPSECRET"})" + "," + store_agent("c") + "," +
           R"({"id":"d","name":"N","enabled":true})" + "]}");
    auto agents = read_agent_configs_from_disk(dir());
    EXPECT_EQ(store_ids(agents), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(agents[0].workspace_path, "/ws/a");
    // The index is the position in the file's list, counted from zero, so b is agent[1].
    EXPECT_EQ(log.count("[agent] Skipping malformed agent[1]: agents[1].enabled: missing"), 1u) << log.all();
    EXPECT_EQ(log.count("TOPSECRET"), 0u);
    EXPECT_EQ(log.count("agent[3]"), 0u);  // no workspace: dropped silently
}

// One claiming project overrides the agent's own path: solo moves from /ws/solo to /p/solo. Two
// claims drop the agent, as with twice, and so does a claimed path that another project also uses,
// as with dupclaim.
TEST_F(ConfigStoreTest, WorkspacesComeFromTheOneProjectThatClaimsTheAgent) {
    config(R"({"agents":[)" + store_agent("solo") + "," + store_agent("twice") + "," +
           R"({"id":"slash","name":"N","enabled":true,"workspacePath":" /Users/a/ws/ "})" + "," +
           R"({"id":"amb","name":"N","enabled":true,"workspacePath":"/dup"})" + "," +
           R"({"id":"claimed","name":"N","enabled":true})" + "," +
           R"({"id":"dupclaim","name":"N","enabled":true})" + "]}");
    // The two /dup entries name no agent and differ only by a slash, so amb keeps its own path. A
    // null archivedAt does not stop a project from counting for claimed.
    store_write(dir() / "projects.json",
                R"([{"agentId":"solo","path":"/p/solo"},{"agentId":"twice","path":"/p/1"},{"agentId":"twice","path":"/p/2"},)"
                R"({"path":"/Users/a/ws"},{"path":"/dup"},{"path":"/dup/"},{"agentId":"claimed","path":"/p/c","archivedAt":null},)"
                R"({"agentId":"dupclaim","path":"/same"},{"path":"/same"}])");
    auto agents = read_agent_configs_from_disk(dir());
    ASSERT_EQ(store_ids(agents), (std::vector<std::string>{"solo", "slash", "amb", "claimed"}));
    EXPECT_EQ(agents[0].workspace_path, "/p/solo");
    // The file has " /Users/a/ws/ "; the blanks and the trailing slash are gone.
    EXPECT_EQ(agents[1].workspace_path, "/Users/a/ws");
    EXPECT_EQ(agents[2].workspace_path, "/dup");
    EXPECT_EQ(agents[3].workspace_path, "/p/c");
    EXPECT_EQ(log.count("[agent] Agent twice is claimed by multiple Projects; skipping this target"), 1u);
    EXPECT_EQ(log.count("[agent] Agent dupclaim belongs to a duplicate Project workspace; skipping this target"), 1u);

    // With no claims left, twice is no longer in conflict and returns with its own path.
    store_write(dir() / "projects.json", R"({"not":"a list"})");
    // No projects: only agents with their own workspacePath remain (claimed and dupclaim have none).
    EXPECT_EQ(store_ids(read_agent_configs_from_disk(dir())), (std::vector<std::string>{"solo", "twice", "slash", "amb"}));
    EXPECT_EQ(log.count("[agent] projects.json parse failed while resolving Agent workspaces"), 1u);
}

TEST_F(ConfigStoreTest, RepairsAreSavedOnceWithForeignKeysKeptAndABackupOfMode0600) {
    // Holds several things to repair: providerEnvJson as an object instead of a string, a boolean
    // mcpServersJson, and a channel override and an agent that name a provider without an
    // environment. The keys theme, foreign and unknownKey play no part in the repairs.
    config(R"({"theme":"dark","foreign":{"keep":true},"providerApiKeys":{"deepseek":"sk-DEEP"},)"
           R"("agents":[{"id":"a","name":"N","enabled":true,"workspacePath":"/w","unknownKey":1,)"
           R"("providerEnvJson":{"baseUrl":"u","apiKey":"k"},"mcpServersJson":true,)"
           R"("channels":[{"id":"c","type":"telegram","enabled":true,"overrides":{"providerId":"deepseek"}}]},)"
           R"({"id":"b","name":"N","enabled":true,"workspacePath":"/w2","providerId":"deepseek"}]})");
    ::chmod((dir() / "config.json").c_str(), 0644);
    auto agents = read_agent_configs_from_disk(dir());
    ASSERT_EQ(agents.size(), 2u);
    // The object became a string with its keys sorted; the file had baseUrl first.
    EXPECT_EQ(agents[0].provider_env_json, R"({"apiKey":"k","baseUrl":"u"})");
    EXPECT_FALSE(agents[0].mcp_servers_json);
    ASSERT_TRUE(agents[1].provider_env_json);
    EXPECT_NE(agents[1].provider_env_json->find(R"("authType":"auth_token")"), std::string::npos);
    EXPECT_EQ(log.count("[agent] Persisted config read-time heal: stringified JSON normalization + providerEnvJson migration"), 1u)
        << log.all();
    EXPECT_EQ(log.count("sk-DEEP"), 0u);

    auto saved = Json::parse(store_slurp(dir() / "config.json"));
    EXPECT_EQ(saved["foreign"], Json({{"keep", true}}));
    EXPECT_EQ(saved["agents"][0]["unknownKey"], 1);
    EXPECT_TRUE(saved["agents"][0]["providerEnvJson"].is_string());
    EXPECT_FALSE(saved["agents"][0].contains("mcpServersJson"));
    EXPECT_TRUE(saved["agents"][0]["channels"][0]["overrides"]["providerEnvJson"].is_string());
    struct stat st {};
    ASSERT_EQ(::stat((dir() / "config.json.bak").c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir() / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The backup holds the text from before the repair, with the boolean still in it.
    EXPECT_NE(store_slurp(dir() / "config.json.bak").find(R"("mcpServersJson":true)"), std::string::npos);

    // Taken before the second read, which must find nothing to repair. The time is compared as
    // well as the text, since rewriting identical text would change only the time.
    auto before = fs::last_write_time(dir() / "config.json");
    auto text_before = store_slurp(dir() / "config.json");
    EXPECT_EQ(read_agent_configs_from_disk(dir()).size(), 2u);
    EXPECT_EQ(store_slurp(dir() / "config.json"), text_before);
    EXPECT_EQ(fs::last_write_time(dir() / "config.json"), before);
    EXPECT_EQ(log.count("Persisted config read-time heal"), 1u);
}

// A repair made on data from the backup reaches the caller only: the broken main file and the
// backup both keep their exact text.
TEST_F(ConfigStoreTest, RepairsOfABackupAreNotSaved) {
    store_write(dir() / "config.json", "{");
    const std::string bak = R"({"agents":[{"id":"a","name":"N","enabled":true,"workspacePath":"/w","providerEnvJson":{"x":1}}]})";
    store_write(dir() / "config.json.bak", bak);
    auto agents = read_agent_configs_from_disk(dir());
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].provider_env_json, R"({"x":1})");
    EXPECT_EQ(store_slurp(dir() / "config.json"), "{");
    EXPECT_EQ(store_slurp(dir() / "config.json.bak"), bak);
}

TEST_F(ConfigStoreTest, StandAloneBotsLeaveOutAgentChannelsAndMigrateTheirProvider) {
    // The required bot fields without an id, so that each use can put its own id in front or leave
    // it out.
    const std::string bot = R"("botToken":"t","allowedUsers":[],"permissionMode":"p","enabled":true)";
    // "owned" is left out because an agent's channel has that id, even though agent and channel
    // are disabled. "single" is ignored because the list is present. That leaves b1, b2 and the
    // bot without an id.
    config(R"({"providerApiKeys":{"zhipu":"k1","custom":"k2"},)"
           R"("agents":[{"id":"a","name":"N","enabled":false,"channels":[{"id":"owned","type":"feishu","enabled":false}]}],)"
           R"("imBotConfigs":[{"id":"owned",)" + bot + R"(},{"id":"b1","providerId":"zhipu",)" + bot +
           R"(},{"id":"b2","providerId":"custom",)" + bot + R"(},{)" + bot + R"(}],"imBotConfig":{"id":"single",)" + bot + "}}");
    auto first = read_im_configs_from_disk(dir());
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].first, "b1");
    ASSERT_TRUE(first[0].second.provider_env_json);
    EXPECT_NE(first[0].second.provider_env_json->find("open.bigmodel.cn"), std::string::npos);
    // "custom" has a key but is not a known provider, so the bot is still returned, without an
    // environment.
    EXPECT_FALSE(first[1].second.provider_env_json);
    EXPECT_EQ(log.count("[im] Migrated providerEnvJson for provider 'zhipu' from providerApiKeys"), 1u);
    EXPECT_EQ(log.count("[im] Cannot migrate providerEnvJson for unknown provider 'custom'"), 1u);
    EXPECT_EQ(first[2].first.size(), 36u);
    // The made-up id is not kept between reads, so the second read gives a different one.
    auto second = read_im_configs_from_disk(dir());
    EXPECT_NE(second[2].first, first[2].first);

    struct Row {
        std::string config;
        std::vector<std::string> ids;
    };
    // In order: an empty list still hides the single bot; the single bot counts when there is no
    // list; an agent channel with its id removes it; a provider key that is not a string leaves no
    // bots, even a complete one; a bot without its required fields is dropped.
    const Row rows[] = {
        {R"({"imBotConfigs":[],"imBotConfig":{"id":"single",)" + bot + "}}", {}},
        {R"({"imBotConfig":{"id":"single",)" + bot + "}}", {"single"}},
        {R"({"agents":[{"id":"a","name":"N","enabled":true,"channels":[{"id":"single","type":"telegram","enabled":true}]}],"imBotConfig":{"id":"single",)" +
             bot + "}}",
         {}},
        {R"({"providerApiKeys":{"x":1},"imBotConfigs":[{"id":"k",)" + bot + "}]}", {}},
        {R"({"imBotConfigs":[{"id":"nobot","allowedUsers":[]}]})", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.config);
        config(row.config);
        std::vector<std::string> ids;
        for (const auto& [id, cfg] : read_im_configs_from_disk(dir())) ids.push_back(id);
        EXPECT_EQ(ids, row.ids);
    }
}

TEST(ConfigRepairsTest, ToolServersArePromotedOnceAndLarkFlagsBecomeBooleans) {
    // Only s1 can be promoted: s2 is stdio despite its url, s3 has an empty url, s4 is built in,
    // and s5 is in no agent's enabled list.
    auto servers = Json::array({
        {{"id", "s1"}, {"type", "sse"}, {"name", "S"}, {"url", "http://x"}},
        {{"id", "s2"}, {"type", "stdio"}, {"name", "S"}, {"url", "http://x"}},
        {{"id", "s3"}, {"type", "http"}, {"name", "S"}, {"url", ""}},
        {{"id", "s4"}, {"type", "http"}, {"name", "S"}, {"url", "u"}, {"isBuiltin", true}},
        {{"id", "s5"}, {"type", "http"}, {"name", "S"}, {"url", "u"}},
    });
    // mcpServers starts as an object and must end up as a list. Both agents enable s1, which must
    // still be added only once.
    Json settings = {{"mcpServers", Json::object()},
                     {"agents", Json::array({{{"mcpEnabledServers", {"s1", "s2", "s3", "s4"}}, {"mcpServersJson", servers.dump()}},
                                             {{"mcpEnabledServers", {"s1"}}, {"mcpServersJson", servers.dump()}}})}};
    Json agents_before = settings["agents"];
    EXPECT_TRUE(promote_agent_mcp_json_to_global_value(settings));
    ASSERT_EQ(settings["mcpServers"].size(), 1u);
    EXPECT_EQ(settings["mcpServers"][0]["id"], "s1");
    EXPECT_EQ(settings["mcpServers"][0]["isBuiltin"], false);
    EXPECT_EQ(settings["mcpEnabledServers"], Json({"s1"}));
    EXPECT_EQ(settings["agents"], agents_before);
    // The second run finds s1 already there and reports no change.
    EXPECT_FALSE(promote_agent_mcp_json_to_global_value(settings));

    // Only the exact strings "true" and "false" are converted; "TRUE" stays as it is. The result
    // lists the changed entries by id, with "<missing>" for the first channel, which has none.
    Json lark = {{"agents", Json::array({{{"channels", Json::array({{{"openclawPluginId", "openclaw-lark"},
                                                                      {"openclawPluginConfig", {{"streaming", "true"}}}},
                                                                     {{"id", "c2"},
                                                                      {"openclawPluginId", "openclaw-lark"},
                                                                      {"openclawPluginConfig", {{"streaming", "TRUE"}}}}})}}})},
                 {"imBotConfigs", Json::array({{{"id", "b"},
                                                {"openclawPluginId", "openclaw-lark"},
                                                {"openclawPluginConfig", {{"streaming", "false"}}}}})}};
    EXPECT_EQ(migrate_openclaw_lark_streaming_value(lark), (std::vector<std::string>{"<missing>", "b"}));
    EXPECT_EQ(lark["agents"][0]["channels"][0]["openclawPluginConfig"]["streaming"], true);
    EXPECT_EQ(lark["agents"][0]["channels"][1]["openclawPluginConfig"]["streaming"], "TRUE");
    EXPECT_EQ(lark["imBotConfigs"][0]["openclawPluginConfig"]["streaming"], false);

    // Only google-gemini gives a result: anthropic-sub gets none despite its key, deepseek has an
    // empty key and nopreset has no preset.
    ProviderKeyMap keys{{"google-gemini", "g"}, {"anthropic-sub", "s"}, {"deepseek", ""}, {"nopreset", "k"}};
    auto gemini = provider_env_json_for_provider("google-gemini", keys);
    ASSERT_TRUE(gemini);
    EXPECT_NE(gemini->find(R"("apiProtocol":"openai")"), std::string::npos);
    EXPECT_FALSE(provider_env_json_for_provider("anthropic-sub", keys));
    EXPECT_FALSE(provider_env_json_for_provider("deepseek", keys));
    EXPECT_FALSE(provider_env_json_for_provider("nopreset", keys));
    // Pins the size of the table, so adding or removing a preset means changing this number.
    EXPECT_EQ(preset_providers().size(), 12u);
}

} // namespace
} // namespace pm::im
