// Runtime identities: normalisation, the readers of sessions.json / config.json / projects.json,
// the reuse check and the restore question.
#include "sidecar/runtime_identity.hpp"

#include "pm/json.hpp"
#include "sidecar/cron_execute.hpp"
#include "sidecar/neighbours.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace pm::sidecar {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(RuntimeIdentity, Normalisation) {
    struct Case {
        std::optional<std::string> runtime, source;
        RuntimeIdentity expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, {"builtin", std::nullopt}},
        {"", std::nullopt, {"builtin", std::nullopt}},
        {"codex", "system-cli", {"codex", "system-cli"}},
        {"codex", "whatever", {"codex", "system-cli"}},
        {"builtin", "system-cli", {"builtin", std::nullopt}},
        {"gemini", "managed-provider", {"codex", "managed-provider"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime.value_or("<none>"));
        EXPECT_EQ(RuntimeIdentity::make(c.runtime, c.source), c.expected);
    }
    EXPECT_TRUE(runtime_identities_equal("codex", "system-cli", "codex", std::nullopt));
    EXPECT_FALSE(runtime_identities_equal("codex", "managed-provider", "codex", std::nullopt));
}

TEST(RuntimeIdentity, ReuseCheckNamesBothSides) {
    EXPECT_TRUE(validate_sidecar_runtime_invariant("s", {"builtin", std::nullopt}, std::nullopt, std::nullopt, "x"));
    auto r = validate_sidecar_runtime_invariant("s", {"builtin", std::nullopt}, "codex", std::nullopt,
                                                "reuse-healthy-precheck");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "session=s site=reuse-healthy-precheck sidecar_runtime=codex sidecar_runtime_source=system-cli "
                         "expected_runtime=builtin expected_runtime_source=builtin");
}

class RuntimeIdentityFiles : public test::TempHomeTest {
protected:
    const SidecarNeighbours kNeighbours = [this] {
        auto n = default_sidecar_neighbours();
        n.data_dir = home.data_dir();
        return n;
    }();
};

TEST_F(RuntimeIdentityFiles, SessionsJsonWithBomAndWrongShapes) {
    write(home.data_dir() / "sessions.json",
          "\xEF\xBB\xBF[{\"id\":\"a\",\"runtime\":\"codex\",\"agentDir\":\"" + home.path().string() + "\"},{\"id\":\"b\"}]");
    EXPECT_EQ(resolve_session_runtime_identity_full(home.data_dir(), "a"), (RuntimeIdentity{"codex", "system-cli"}));
    EXPECT_EQ(resolve_session_runtime_identity_full(home.data_dir(), "b"), RuntimeIdentity{});   // listed, builtin
    EXPECT_FALSE(resolve_session_runtime_identity_full(home.data_dir(), "c"));
    EXPECT_TRUE(cmd_can_restore_session(kNeighbours, "a", home.path().string()));
    EXPECT_FALSE(cmd_can_restore_session(kNeighbours, "a", home.path().string() + "/"));
    EXPECT_FALSE(cmd_can_restore_session(kNeighbours, "b", home.path().string()));
    write(home.data_dir() / "sessions.json", "{\"id\":\"a\"}");
    EXPECT_FALSE(resolve_session_runtime_identity_full(home.data_dir(), "a"));
    EXPECT_FALSE(cmd_can_restore_session(kNeighbours, "a", home.path().string()));
}

TEST_F(RuntimeIdentityFiles, RestoreNeedsAnExistingFolder) {
    const auto missing = (home.path() / "missing").string();
    write(home.data_dir() / "sessions.json", "[{\"id\":\"a\",\"agentDir\":\"" + missing + "\"}]");
    EXPECT_FALSE(cmd_can_restore_session(kNeighbours, "a", missing));
}

TEST_F(RuntimeIdentityFiles, AgentBoundToWorkspace) {
    const auto ws = (home.path() / "ws").string();
    const auto other = (home.path() / "other").string();
    write(home.data_dir() / "config.json", R"({"multiAgentRuntime":true,"agents":[
        {"id":"a1","runtime":"codex","runtimeConfig":{"source":"managed-provider"}},
        {"id":"a2","runtime":"builtin"},
        {"id":"a3","providerId":"codex-sub","runtime":"gemini"}],
        "managedCodexProviderDevGate":false})");
    write(home.data_dir() / "projects.json",
          "[{\"path\":\"" + ws + "\",\"agentId\":\"a1\"},{\"path\":\"" + other + "\",\"agentId\":\"a2\"}]");
    EXPECT_EQ(resolve_agent_runtime_identity_from_config(home.data_dir(), ws), (RuntimeIdentity{"codex", "managed-provider"}));
    EXPECT_FALSE(resolve_agent_runtime_identity_from_config(home.data_dir(), other));   // builtin gives nothing
    EXPECT_EQ(resolve_agent_runtime_identity_by_id_from_config(home.data_dir(), "a3"), (RuntimeIdentity{"gemini", "system-cli"}));

    // The same agent bound twice, or the same path listed twice, resolves to nothing.
    write(home.data_dir() / "projects.json",
          "[{\"path\":\"" + ws + "\",\"agentId\":\"a1\"},{\"path\":\"" + other + "\",\"agentId\":\"a1\"}]");
    EXPECT_FALSE(resolve_agent_runtime_identity_from_config(home.data_dir(), ws));
    write(home.data_dir() / "projects.json",
          "[{\"path\":\"" + ws + "\",\"agentId\":\"a1\"},{\"path\":\"" + ws + "\",\"agentId\":\"a2\"}]");
    EXPECT_FALSE(resolve_agent_runtime_identity_from_config(home.data_dir(), ws));
}

TEST(AgentIdentity, ManagedProviderNeedsEveryCondition) {
    auto config = nlohmann::json::parse(R"({"agents":[{"id":"a","providerId":"codex-sub","runtime":"codex"}],
        "managedCodexProviderDevGate":true,"managedCodexRuntimeInstall":{"usable":true},
        "managedCodexAuth":{"status":"valid","authMethod":"chatgpt"},"multiAgentRuntime":false})");
    EXPECT_EQ(resolve_agent_runtime_identity_by_id_from_value(config, "a"), (RuntimeIdentity{"codex", "managed-provider"}));
    config["managedCodexAuth"]["authMethod"] = "password";
    EXPECT_EQ(resolve_agent_runtime_identity_by_id_from_value(config, "a"), RuntimeIdentity{});
    config["managedCodexAuth"]["authMethod"] = "access-token";
    config["disabledProviderIds"] = {"codex-sub"};
    EXPECT_EQ(resolve_agent_runtime_identity_by_id_from_value(config, "a"), RuntimeIdentity{});
    EXPECT_FALSE(resolve_agent_runtime_identity_by_id_from_value(config, "zz"));
}

TEST(BackgroundTurnPayloads, KeyOrderOmissionAndReplies) {
    CronExecutePayload cron;
    cron.task_id = "t1";
    cron.queue_id = "q1";
    cron.prompt = "hi";
    EXPECT_EQ(serialize_cron_execute_payload(cron).value(),
              R"({"taskId":"t1","queueId":"q1","prompt":"hi","initializeSession":false})");
    cron.ai_can_exit = false;
    cron.session_id = "s";
    cron.runtime_config_json = R"({"source":"system-cli"})";
    EXPECT_EQ(serialize_cron_execute_payload(cron).value(),
              R"({"taskId":"t1","queueId":"q1","prompt":"hi","initializeSession":false,"sessionId":"s",)"
              R"("aiCanExit":false,"runtimeConfig":{"source":"system-cli"}})");
    EXPECT_EQ(serialize_goal_execute_payload({"g", "o", "s", 2, true, "auto", "q", 7}),
              R"({"goalId":"g","objective":"o","sessionId":"s","turnNumber":2,"aiCanExit":true,)"
              R"("permissionMode":"auto","queueId":"q","expectedControlRevision":7})");

    auto ok = parse_background_turn_response(R"({"success":true,"aiRequestedExit":null,"extra":1})");
    ASSERT_TRUE(ok) << ok.error();
    BackgroundTurnResponse expected;
    expected.success = true;
    EXPECT_EQ(*ok, expected);
    EXPECT_FALSE(parse_background_turn_response(R"({"error":"x"})"));
    EXPECT_FALSE(parse_background_turn_response(R"({"success":true,"success":false})"));
    EXPECT_FALSE(parse_background_turn_response(R"({"success":"yes"})"));
    auto stand_in = unconfirmed_transport_response("s", "boom");
    EXPECT_FALSE(stand_in.success);
    EXPECT_TRUE(stand_in.termination_unconfirmed);
    EXPECT_EQ(stand_in.error, "boom");
    EXPECT_EQ(stand_in.session_id, "s");
}

} // namespace
} // namespace pm::sidecar
