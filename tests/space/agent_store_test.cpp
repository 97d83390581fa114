// The registered agents file: identity matches, runnable agents, replacement of twins, the locked
// steps, the device completion racing a writer, and a lock held by someone else.
#include "agents_fixture.hpp"

#include <sys/stat.h>

namespace pm::test {
namespace {

using space::LocalRegisteredAgent;

// Runs the agent store against a real file in a temporary home and reads the file back after each
// step. Calls that take the cloud object filter records by the current session and device, while
// those that take a path work on the file under a lock directory beside it. Replacing a record
// moves it to the end, so the tests check positions as well as values. Several cases hand in a
// copy that differs from the file, because the record as stored under the lock has to decide.
class AgentStore : public SpaceAgentsTest {};

TEST_F(AgentStore, RequireLocalAgentFindsOnlyActiveAgentsOfThisUserDeviceAndSpace) {
    // Each edit changes an agent that would otherwise match, so a refusal can be traced to that
    // one field.
    struct Case {
        const char* name;
        std::function<void(LocalRegisteredAgent&)> edit;
        bool found;
    };
    const Case cases[] = {
        {"active here", [](LocalRegisteredAgent&) {}, true},
        {"disabled", [](LocalRegisteredAgent& a) { a.status = "disabled"; }, false},
        {"other user", [](LocalRegisteredAgent& a) { a.owner_user_id = "user-2"; }, false},
        {"other device", [](LocalRegisteredAgent& a) { a.device_id = "device-2"; }, false},
        {"other Space", [](LocalRegisteredAgent& a) { a.space_id = "space-2"; }, false},
        {"padded ids", [](LocalRegisteredAgent& a) { a.owner_user_id = " user-1 "; a.device_id = " device-1"; }, true},
        {"other service", [](LocalRegisteredAgent& a) { a.base_url = "https://other.test"; }, false},
        {"slash twin", [this](LocalRegisteredAgent& a) { a.base_url = fake->base_url() + "/ "; }, true},
    };
    // Nobody signed in: the same text, not a session error.
    store({agent("a-1")});
    EXPECT_EQ(space::require_local_agent(*cloud, "a-1").error(), "Registered Agent not found locally: a-1");
    sign_in();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = agent("a-1");
        c.edit(a);
        // Overwrites the file with a single record, so no case sees one left by the case before.
        store({a});
        auto got = space::require_local_agent(*cloud, "a-1");
        EXPECT_EQ(got.has_value(), c.found) << (got ? "" : got.error());
        // Each refusal gives the same text, whichever field did not match.
        if (!c.found) EXPECT_EQ(got.error(), "Registered Agent not found locally: a-1");
    }
    // Stored owner and device ids are trimmed for comparison, but the requested agent id is not;
    // the text repeats it with its space.
    EXPECT_EQ(space::require_local_agent(*cloud, "a-1 ").error(), "Registered Agent not found locally: a-1 ");
}

TEST_F(AgentStore, RunnableAgentsCoverEverySpaceOfThisUserAndDevice) {
    auto scope = space::SpaceRuntimeScope{fake->base_url(), space_dir()};
    store({agent("a-1")});
    // Without a session the result is an empty list, not an error, so a caller can carry on while
    // nobody is signed in.
    EXPECT_TRUE(space::read_current_runnable_local_agents_for_scope(*cloud, scope)->empty());  // no session
    sign_in();
    auto other_space = agent("a-2");
    other_space.space_id = "space-2";
    auto other_user = agent("a-3");
    other_user.owner_user_id = "user-2";
    auto revoked = agent("a-4");
    revoked.status = "revoked";
    auto elsewhere = agent("a-5");
    elsewhere.device_id = "device-9";
    // Of five records two remain, in file order. The other Space is kept here, unlike in the
    // lookup of a single agent; user, status and device still filter.
    store({agent("a-1"), other_space, other_user, revoked, elsewhere});
    auto runnable = space::read_current_runnable_local_agents_for_scope(*cloud, scope);
    ASSERT_TRUE(runnable.has_value()) << runnable.error();
    ASSERT_EQ(runnable->size(), 2u);
    EXPECT_EQ((*runnable)[0].id, "a-1");
    EXPECT_EQ((*runnable)[1].id, "a-2");
}

TEST_F(AgentStore, UpsertReplacesTrailingSlashTwinsAndKeepsOtherServices) {
    auto twin = agent("a-1");
    twin.base_url = " " + fake->base_url() + "/";
    auto other = agent("a-1");
    other.base_url = "https://other.test";
    // The first two share an id with the new record. Only the first is on the same service once
    // the space and slash are ignored.
    store({twin, other, agent("a-2")});
    auto fresh = agent("a-1");
    fresh.display_name = "New";
    ASSERT_TRUE(space::upsert_local_agent_at_path(agents_file(), fresh).has_value());
    auto now = stored();
    // One record went and one came, so the count stays 3: the other service's record and a-2 move
    // up and the new one is last.
    ASSERT_EQ(now.size(), 3u);
    EXPECT_EQ(now[0].base_url, "https://other.test");
    EXPECT_EQ(now[1].id, "a-2");
    EXPECT_EQ(now[2].display_name, "New");
    struct stat st {};
    ASSERT_EQ(::stat(agents_file().c_str(), &st), 0);
    // The records hold tokens, so the file must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The lock directory has to be gone after a successful write, or the next writer would wait
    // for it.
    EXPECT_FALSE(std::filesystem::exists(space_dir() / "registered_agents.lock"));
}

// The steps run on one file and build on each other, so their order matters: each relies on the
// texts, revisions and positions left by the one before.
TEST_F(AgentStore, TheFourLockedSteps) {
    auto a = agent("a-1");
    a.instruction = "stored";
    a.instruction_revision = 5;
    // Padded on purpose; the issue session step further down expects it back trimmed.
    a.issue_session_ids["issue-1"] = "  kept-session ";
    store({a, agent("a-2")});

    // Snapshot merge: local sessions survive, a lower revision loses, the record moves last.
    auto snapshot = agent("a-1");
    snapshot.delivery_session_id = "other";
    snapshot.instruction = "older";
    snapshot.instruction_revision = 4;
    snapshot.display_name = "Renamed";
    // Revision 4 is below the stored 5, so the stored instruction wins, and the local delivery
    // session is kept over "other". The display name has no such rule and is taken from the
    // snapshot.
    auto merged = space::merge_managed_agent_snapshot_at_path(snapshot, agents_file());
    ASSERT_TRUE(merged.has_value()) << merged.error();
    EXPECT_EQ(merged->delivery_session_id, "session-a-1");
    EXPECT_EQ(merged->instruction, "stored");
    EXPECT_EQ(merged->display_name, "Renamed");
    EXPECT_EQ(stored().back().id, "a-1");
    snapshot.instruction = "equal";
    snapshot.instruction_revision = 5;
    // At an equal revision the incoming text replaces the stored one; only a lower revision loses.
    EXPECT_EQ(space::merge_managed_agent_snapshot_at_path(snapshot, agents_file())->instruction, "equal");

    // Instruction merge: a lower revision changes nothing, an equal one replaces; a stranger is none.
    auto lower = space::merge_polled_agent_contract_at_path(a, std::string("poll"), 4, agents_file());
    // The agent passed in still says "stored", but the answer is "equal": the step returns the
    // record from the file, not the caller's copy.
    EXPECT_EQ((*lower)->instruction, "equal");
    // At an equal revision even an absent instruction applies, and it clears the text.
    auto equal = space::merge_polled_agent_contract_at_path(a, std::nullopt, 5, agents_file());
    EXPECT_FALSE((*equal)->instruction.has_value());
    // An unknown agent is a successful call with no record inside, so the inner value is what is
    // tested.
    EXPECT_FALSE(space::merge_polled_agent_contract_at_path(agent("ghost"), std::nullopt, 9, agents_file())->has_value());

    // Delivery session: a blank one is allocated once, a present one is returned unchanged.
    auto blank = agent("a-2");
    blank.delivery_session_id = "   ";
    auto before = read_text(agents_file());
    auto kept = space::ensure_agent_delivery_session_at_path(agent("a-2"), agents_file());
    EXPECT_EQ(kept->delivery_session_id, "session-a-2");
    // Equal bytes show that an existing session leaves the file unchanged.
    EXPECT_EQ(read_text(agents_file()), before);
    auto stored_now = stored();
    // Index 0 is a-2, because the merges above moved a-1 to the end.
    stored_now[0].delivery_session_id = " ";
    store(stored_now);
    auto allocated = space::ensure_agent_delivery_session_at_path(blank, agents_file());
    ASSERT_TRUE(allocated.has_value()) << allocated.error();
    EXPECT_EQ(allocated->delivery_session_id->size(), 36u);
    // Allocating a session counts as a change of the record, so its time moves on from the
    // fixture's value.
    EXPECT_NE(allocated->updated_at, "2026-01-01T00:00:00Z");
    auto ghost = agent("ghost");
    ghost.delivery_session_id.reset();
    // The fault arises inside the locked step, and so its text carries the lock's prefix.
    EXPECT_EQ(space::ensure_agent_delivery_session_at_path(ghost, agents_file()).error(),
              "[file-lock] I/O error: Registered Agent disappeared before Session allocation: ghost");

    // Issue session: single_session uses the delivery session; new_session keeps one per Issue.
    auto single = agent("a-1");
    single.delivery_session_id = "  ";
    // In single session mode a blank delivery session is an error; this call does not allocate
    // one.
    EXPECT_EQ(space::resolve_issue_delivery_session(single, "issue-1", agents_file()).error(),
              "Registered Agent a-1 is missing deliverySessionId");
    auto modes = stored();
    for (auto& r : modes) r.issue_subscription_run_mode = space::SpaceIssueSubscriptionRunMode::new_session;
    store(modes);
    // The last record is a-1, the one that already holds a session for issue-1.
    auto per_issue = modes.back();
    EXPECT_EQ(space::resolve_issue_delivery_session(per_issue, "issue-1", agents_file()).value(), "kept-session");
    auto first = space::resolve_issue_delivery_session(per_issue, "issue-2", agents_file());
    ASSERT_TRUE(first.has_value()) << first.error();
    // The new id is also put into the caller's agent, so the copy in memory agrees with the file.
    EXPECT_EQ(per_issue.issue_session_ids.at("issue-2"), *first);
    // Asking again returns the same id, which keeps one Issue in one session.
    EXPECT_EQ(space::resolve_issue_delivery_session(per_issue, "issue-2", agents_file()).value(), *first);
    auto records = stored();
    // Only the file is changed; per_issue still says active. The refusal below therefore comes
    // from the stored status, read under the lock.
    for (auto& r : records)
        if (r.id == "a-1") r.status = "disabled";
    store(records);
    EXPECT_EQ(space::resolve_issue_delivery_session(per_issue, "issue-3", agents_file()).error(),
              "[file-lock] I/O error: Registered Agent is no longer active: a-1");
}

TEST_F(AgentStore, DeviceCompletionFillsBlankFieldsOnTheRecordAsItStandsUnderTheLock) {
    sign_in();
    auto blank = agent("a-1");
    blank.device_id.reset();
    blank.device_name = " ";
    blank.device_platform.reset();
    blank.device_os_version.reset();
    blank.device_app_version.reset();
    blank.delivery_session_id.reset();
    // Lacks a device too, but belongs to another user, so completion must leave it alone.
    auto stranger = agent("a-2");
    stranger.owner_user_id = "user-2";
    stranger.device_id.reset();
    store({blank, stranger});
    // A writer changes the record between the unlocked read and the completion: the identity is
    // read in between, so it stands in for that writer.
    bool raced = false;
    rebind(available_capability(fake->base_url()));
    cloud = std::make_shared<space::SpaceCloud>(available_capability(fake->base_url()), home.dirs(), http, opener, [&, this] {
        // The flag limits the write to the first identity read. Without it the later read would
        // change the file again and spoil the comparison at the end.
        if (!raced) {
            raced = true;
            auto records = stored();
            // Index 0 is still a-1, since the completion has not yet moved it.
            records[0].delivery_session_id = "written-meanwhile";
            store(records);
        }
        return Result<core::device_identity::DeviceIdentity>(agents_test_identity());
    });
    auto agents = space::read_current_local_agents_for_base_url(*cloud, fake->base_url(), space_dir());
    ASSERT_TRUE(agents.has_value()) << agents.error();
    auto now = stored();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].id, "a-2");  // untouched; the completed record moved last
    EXPECT_FALSE(now[0].device_id.has_value());
    EXPECT_EQ(now[1].device_id, "device-1");
    // The stored name was a single space, so blank counts as unfilled just like absent.
    EXPECT_EQ(now[1].device_name, "Ada's Mac");
    EXPECT_EQ(now[1].device_platform, "darwin-aarch64");
    EXPECT_EQ(now[1].device_os_version, "14.5");
    EXPECT_EQ(now[1].device_app_version, "0.4.4");
    // The other writer's session survives. Completing the copy read earlier and writing it back
    // would have lost it.
    EXPECT_EQ(now[1].delivery_session_id, "written-meanwhile");
    // Filling in device fields does not touch the update time, unlike allocating a session.
    EXPECT_EQ(now[1].updated_at, "2026-01-01T00:00:00Z");
    auto text = read_text(agents_file());
    ASSERT_TRUE(space::read_current_local_agents_for_base_url(*cloud, fake->base_url(), space_dir()).has_value());
    EXPECT_EQ(read_text(agents_file()), text);  // nothing left to fill: no write
}

TEST_F(AgentStore, ALockHeldByAnotherProcessGivesTheBusyTextAndLeavesTheFile) {
    store({agent("a-1")});
    auto before = read_text(agents_file());
    auto lock = space_dir() / "registered_agents.lock";
    // The lock is a directory with an owner file inside, so making both by hand stands in for
    // another holder.
    std::filesystem::create_directories(lock);
    write_text(lock / "owner", "node:1:0\n");
    auto upsert = space::upsert_local_agent_at_path(agents_file(), agent("a-2"));
    ASSERT_FALSE(upsert.has_value());
    // The text names the lock path and the time waited, and tells the caller to retry.
    EXPECT_EQ(upsert.error(), "[file-lock] File busy: could not acquire lock " + lock.string() + " within 5000ms; retry");
    EXPECT_EQ(read_text(agents_file()), before);
    // Needs to go before the next call, which would otherwise end in the busy text again instead
    // of reaching the file.
    std::filesystem::remove_all(lock);
    write_text(agents_file(), "{}");
    // Two prefixes stack: the reader's complaint about the missing items is wrapped by the locked
    // step that ran it.
    EXPECT_EQ(space::upsert_local_agent_at_path(agents_file(), agent("a-2")).error().rfind(
                  "[file-lock] I/O error: Invalid local Space agents file: ", 0),
              0u);
    // An unreadable file is left as it is. Treating it as empty would replace its records with the
    // new one alone.
    EXPECT_EQ(read_text(agents_file()), "{}");
}

} // namespace
} // namespace pm::test
