// Registered agents and the delivery connector against the TLS fake of the cloud, in a temporary
// HOME, with a fixed device identity. The inbox hand-off goes to the stand-in runtime in the
// end-to-end test; here a recorder takes the messages, so each test can script the outcome.
#pragma once
#include "account_fixture.hpp"

#include "core/utils/file_io.hpp"
#include "space/agents/commands.hpp"
#include "space/agents/connector.hpp"
#include "space/agents/delivery_log.hpp"
#include "space/agents/store.hpp"
#include "desktop/i18n.hpp"

#include <filesystem>
#include <fstream>

namespace pm::test {

// The id, name and OS version are repeated in agent(), so agents stored by a test belong to this
// device. Change both places together.
inline core::device_identity::DeviceIdentity agents_test_identity() {
    core::device_identity::DeviceIdentity id;
    id.device_id = "device-1";
    id.device_name = "Ada's Mac";
    id.os_version = "14.5";
    return id;
}

class SpaceAgentsTest : public SpaceAccountTest {
protected:
    // The base SetUp comes first because rebind() needs the fake's URL, the temporary HOME and the
    // HTTP client. The workspace folder must really exist, since every agent() points at it.
    void SetUp() override {
        SpaceAccountTest::SetUp();
        rebind(available_capability(fake->base_url()));
        std::filesystem::create_directories(workspace());
    }

    // Builds a new cloud, connector and registry over the same HOME. A test may call it again with
    // another capability: files on disk, recorded messages and scripted outcomes all carry over.
    void rebind(space::SpaceBuildCapability capability) {
        cloud = std::make_shared<space::SpaceCloud>(std::move(capability), home.dirs(), http, opener,
                                                    [] { return Result<core::device_identity::DeviceIdentity>(agents_test_identity()); });
        clouds_made.push_back(cloud);
        // Stands in for the inbox. The body never awaits, so the lock is taken and released on one
        // thread. It captures the fixture by pointer, so no delivery may still run once the
        // fixture is gone.
        auto recorder = [this](tasks::inbox::PendingInboxMessage message,
                               std::optional<std::string> workspace) -> runtime::awaitable<tasks::inbox::DeliverOutcome> {
            std::lock_guard lock(delivered_mutex);
            delivered.push_back(message);
            // Grows in step with delivered, so the same index in both vectors means the same
            // hand-off. A missing workspace is recorded as an empty string.
            delivered_workspaces.push_back(workspace.value_or(""));
            // Scripted outcomes are used up in order, one per hand-off. With one outcome scripted
            // and two messages, the first gets the scripted one and the second falls through to a
            // plain delivered with its own message id.
            if (!outcomes.empty()) {
                auto outcome = outcomes.front();
                outcomes.erase(outcomes.begin());
                co_return outcome;
            }
            co_return tasks::inbox::DeliverOutcome{tasks::inbox::DeliverOutcome::Status::delivered, message.message_id, {}};
        };
        // Made after the cloud, which it shares with the account commands, so a sign-in through a
        // command is seen by the connector. The fixed locale keeps message texts the same on every
        // machine.
        connector = std::make_shared<space::SpaceConnector>(cloud, recorder, [] { return desktop::Locale::En; });
        registry = std::make_unique<ipc::Registry>();
        space::register_space_account_commands(*registry, cloud);
        space::register_space_agent_commands(*registry, connector);
    }

    std::filesystem::path space_dir() const { return home.data_dir() / "space"; }
    std::filesystem::path agents_file() const { return space_dir() / "registered_agents.json"; }
    std::filesystem::path log_file() const { return space_dir() / "delivery_log.json"; }
    std::string workspace() const { return (home.path() / "workspace").string(); }

    // The folder may not exist before the first write. The temporary stream is closed at the end
    // of its statement, so the text is in the file when this returns.
    void write_text(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // A failed read also gives an empty string, so a test that must tell a missing file from an
    // empty one has to check existence itself.
    std::string read_text(const std::filesystem::path& path) { return core::utils::read_whole_file(path).value_or(""); }

    // An active agent of user-1 on device-1 in space-1, under the fake's base URL.
    space::LocalRegisteredAgent agent(std::string id, std::string token = {}) {
        space::LocalRegisteredAgent a;
        a.id = id;
        a.base_url = fake->base_url();
        a.space_id = "space-1";
        a.owner_user_id = "user-1";
        a.device_id = "device-1";
        a.device_name = "Ada's Mac";
        a.device_platform = "darwin-aarch64";
        a.device_os_version = "14.5";
        a.device_app_version = "0.4.4";
        a.local_workspace_id = "ws-1";
        a.workspace_id = "ws-1";
        a.display_name = "Agent " + id;
        a.workspace_path = workspace();
        a.delivery_session_id = "session-" + id;
        // Without a token argument the id supplies one: agent("agent-1") carries "token-agent-1".
        // Passing a token lets two records share an id and still be told apart.
        a.token = token.empty() ? "token-" + id : token;
        a.status = "active";
        a.created_at = "2026-01-01T00:00:00Z";
        a.updated_at = "2026-01-01T00:00:00Z";
        return a;
    }
    // Replaces the whole file, so an agent left out of the vector is gone from disk.
    void store(const std::vector<space::LocalRegisteredAgent>& agents) {
        write_text(agents_file(), space::agents_file_text(agents));
    }
    // A file that cannot be parsed fails the test, but EXPECT lets it run on, so an empty list is
    // returned instead of touching a missing value.
    std::vector<space::LocalRegisteredAgent> stored() {
        auto read = space::read_local_agents_unlocked(agents_file());
        EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
        return read ? *read : std::vector<space::LocalRegisteredAgent>{};
    }
    // Rewrites config.json with this one key; any other setting a test put there earlier is lost.
    void switch_on(bool on = true) {
        write_text(home.data_dir() / "config.json", on ? R"({"teamSpaceEnabled":true})" : R"({"teamSpaceEnabled":false})");
    }

    // The poll package of `agent` (revision 2 with an instruction).
    static std::string package(const space::LocalRegisteredAgent& a, std::string poll = R"({"nextAfterSeconds":60})") {
        // The text is joined without escaping. Ids and names must therefore hold no quotes or
        // backslashes, and poll must itself be a complete JSON value.
        return R"({"protocolVersion":2,"space":{"id":")" + a.space_id +
               R"(","name":"Ada's Space","slug":"ada-space"},"registeredAgent":{"id":")" + a.id +
               R"(","displayName":")" + a.display_name +
               R"(","instruction":"Triage bugs","instructionRevision":2},"poll":)" + poll + "}";
    }
    // One valid item of protocol v2.
    static nlohmann::json item(const space::LocalRegisteredAgent& a, std::string id, std::string kind = "assignment",
                               std::string issue = "issue-1") {
        // The kind decides which link is filled: "subscription" sets subscriptionId,
        // "claim_followup" sets claimId, and the default "assignment" leaves both null. The
        // version range excludes 4 and includes 5, so it covers version 5 alone.
        nlohmann::json delivery = {{"id", id},
                                   {"protocolVersion", 2},
                                   {"status", "pending"},
                                   {"spaceId", a.space_id},
                                   {"registeredAgentId", a.id},
                                   {"issueId", issue},
                                   {"deliveryKind", kind},
                                   {"deliveryReason", "issue_update"},
                                   {"subscriptionId", kind == "subscription" ? nlohmann::json("sub-1") : nlohmann::json(nullptr)},
                                   {"claimId", kind == "claim_followup" ? nlohmann::json("claim-1") : nlohmann::json(nullptr)},
                                   {"targetSessionId", nullptr},
                                   {"sourceIssueUpdateId", "update-" + id},
                                   {"fromNotificationVersionExclusive", 4},
                                   {"toNotificationVersionInclusive", 5},
                                   {"createdAt", "2026-12-01T10:00:00Z"}};
        nlohmann::json meta = {{"id", issue},        {"number", 42},
                               {"title", "Fix the login"}, {"state", "todo"},
                               {"updatedAt", "2026-12-01T10:00:00Z"}, {"assignee", nullptr}};
        // This id must equal sourceIssueUpdateId above, just as the id in meta equals issueId. To
        // test a mismatch, edit the returned JSON.
        nlohmann::json update = {{"id", "update-" + id},
                                 {"version", 3},
                                 {"type", "comment"},
                                 {"createdAt", "2026-12-01T10:00:00Z"},
                                 {"actor", {{"type", "user"}, {"id", "user-2"}, {"name", "Grace"}}},
                                 {"commentId", "comment-1"},
                                 {"attachmentIds", nlohmann::json::array()}};
        return {{"delivery", delivery}, {"issueMeta", meta}, {"goalMeta", nullptr}, {"sourceUpdate", update}};
    }

    // Runs one delivery pass to its end. An error is recorded as a test failure and a default
    // result is returned, so later checks still run.
    space::SpaceProcessDeliveryResult pass(bool force = true) {
        auto result = run(connector->process_due_deliveries(force));
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
        return result ? *result : space::SpaceProcessDeliveryResult{};
    }
    // Copies under the recorder's lock, so a test can look while a delivery runs on another
    // thread.
    std::vector<tasks::inbox::PendingInboxMessage> messages() {
        std::lock_guard lock(delivered_mutex);
        return delivered;
    }
    std::vector<space::SpaceDeliveryLogEntry> receipts() {
        auto read = space::read_delivery_log_unlocked(log_file());
        EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
        return read ? *read : std::vector<space::SpaceDeliveryLogEntry>{};
    }
    // Whether the log on disk holds a receipt for the delivery (the fake asks at each ACK).
    bool receipt_on_disk(const std::string& delivery_id) {
        // An unreadable log counts as no receipt and does not fail the test by itself, unlike
        // receipts().
        auto read = space::read_delivery_log_unlocked(log_file());
        if (!read) return false;
        for (const auto& e : *read)
            if (e.delivery_id == delivery_id) return true;
        return false;
    }

    std::shared_ptr<space::SpaceConnector> connector;
    // The recorder holds this while it touches delivered, delivered_workspaces and outcomes. Fill
    // outcomes before starting a pass, or take the lock.
    std::mutex delivered_mutex;
    std::vector<tasks::inbox::PendingInboxMessage> delivered;
    std::vector<std::string> delivered_workspaces;
    std::vector<tasks::inbox::DeliverOutcome> outcomes;
};

} // namespace pm::test
