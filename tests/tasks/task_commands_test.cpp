// The task commands through the IPC registry: replies, error texts, documents, the alignment
// metadata file and binding sessions.
#include "scheduler_fixture.hpp"

#include "ipc/registry.hpp"
#include "pm/json_write.hpp"
#include "support/command_call.hpp"
#include "support/recording_opener.hpp"
#include "tasks/task_commands.hpp"
#include "tasks/task_docs.hpp"

#include <fstream>

namespace pm::tasks {
namespace {

using namespace std::chrono_literals;
using pm::test::call_command;
using pm::test::error_of;
using test::run;

// Calls the task commands by name through a registry and checks the replies, the error texts and
// what they leave in the store, on disk and among the events. Set-up registers the commands on the
// store, scheduler and sidecars of the base fixture, so a test can prepare state directly and then
// look at it through a command, or the other way round. Two helpers split the outcomes: one
// expects success and gives the parsed reply, the other gives the error text. Folder openings go
// to a recorder instead of the desktop.
class TaskCommandsTest : public test::SchedulerFixture {
protected:
    // The base set-up comes first because its members are passed to the registration. The opener
    // is passed by address and has to stay where it is while commands can be called.
    void SetUp() override {
        test::SchedulerFixture::SetUp();
        register_task_commands(registry_, {store_, nullptr, scheduler_, sidecars_, &opener_});
    }
    // Uses EXPECT because an ASSERT can't return from a function with a result. After a failure
    // the caller gets a JSON null, which an is_null check would accept, but the test has been
    // marked as failed by then.
    nlohmann::json ok(const std::string& command, nlohmann::json args) {
        auto reply = call_command(registry_, command, std::move(args));
        EXPECT_EQ(reply.kind, ipc::Reply::Kind::Ok) << command << ": " << error_of(reply);
        return reply.kind == ipc::Reply::Kind::Ok ? nlohmann::json::parse(reply.value_text()) : nlohmann::json();
    }
    std::string fails(const std::string& command, nlohmann::json args) {
        return error_of(call_command(registry_, command, std::move(args)));
    }
    // Goes through the store because the create command refuses a managedKind from its caller, as
    // the table of refusals shows.
    Task managed() {
        TaskCreateDirectInput in;
        in.name = "memory";
        in.workspace_id = "agent-1";
        in.workspace_path = workspace_;
        in.managed_kind = "memory_molt";
        auto made = run(store_->create_system_managed_direct(std::move(in)));
        EXPECT_TRUE(made.has_value());
        return *made;
    }
    ipc::Registry registry_;
    pm::test::RecordingOpener opener_;
};

// An unknown id and a hidden one are answered differently: the first reads as null, the second is
// an error.
TEST_F(TaskCommandsTest, ReadsGiveRecordsAndNullsAsDocumented) {
    auto task = create();
    auto hidden = managed();
    EXPECT_TRUE(ok("cmd_task_get", {{"id", "missing"}}).is_null());
    EXPECT_EQ(fails("cmd_task_get", {{"id", hidden.id}}), kManagedRefusal);
    auto got = ok("cmd_task_get", {{"id", task.id}});
    EXPECT_EQ(got["id"], task.id);
    EXPECT_TRUE(got.contains("docs"));
    // Without a run in flight the execution fields are left out entirely, not sent as null.
    EXPECT_FALSE(got.contains("executionState"));
    EXPECT_FALSE(got.contains("executionError"));

    auto listed = ok("cmd_task_list", nlohmann::json::object());
    auto nulled = ok("cmd_task_list", {{"filter", nullptr}});
    // The caller may ask for managed tasks, but the command must not honour it: the list stays the
    // same as without a filter.
    auto with_managed = ok("cmd_task_list", {{"filter", {{"includeManaged", true}}}});
    EXPECT_EQ(listed, nulled);
    EXPECT_EQ(listed, with_managed);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], task.id);

    // Run statistics are given for a managed task although reading its record is refused. The text
    // is compared whole, so fields without a value must appear as null and in this order.
    auto stats = call_command(registry_, "cmd_task_get_run_stats", {{"id", hidden.id}});
    ASSERT_TRUE(stats.value);
    EXPECT_EQ(stats.value->dump(), R"({"executionCount":0,"lastExecutedAt":null,"lastSuccess":null,"lastDurationMs":null,)"
                                   R"("schedulerStatus":"todo","sessionCount":0,"nextExecutionAt":null})");
    // Unlike the plain read, statistics for an unknown id are an error.
    EXPECT_EQ(fails("cmd_task_get_run_stats", {{"id", "missing"}}), TaskOpError::not_found("missing").text());
}

// The list's reply is written from the stored lines; it stays byte for byte the array of the
// tasks' records, with the execution fields after a record's own where a run is in flight.
TEST_F(TaskCommandsTest, ListReplyIsTheArrayOfTheRecords) {
    // The name mixes characters that JSON must escape with ones that may stand as they are, so any
    // difference in escaping between the stored line and a fresh dump breaks the comparison.
    auto plain = create([](TaskCreateDirectInput& in) {
        in.name = "quote \" back\\slash\ttab\nline 名字 \x7f";
        in.tags = {"Weekly", "週報"};
        // The length is needed: built from the literal alone, the string would end at the NUL
        // after 4 characters instead of holding all 12.
        in.description = std::string("nul \0 inside", 12);
    });
    // The key z stands before a on purpose; a route that sorts the keys would change the text.
    auto running = create([](TaskCreateDirectInput& in) { in.runtime_config = R"({"z":1,"a":[1.5,"x"]})"; });
    auto failing = create();
    // Adds a record that must stay out of the reply; the count of 3 below confirms it.
    managed();
    // Writes the claims straight into the map, under its write lock, so that both states exist at
    // once without any run having to be timed.
    runtime::block_on([](SharedSchedulerCore core, std::string running_id, std::string failing_id) -> runtime::awaitable<void> {
        auto write = co_await core->executions_lock.write();
        // Indexing creates the entry, and its state is left at the default, which the list reports
        // as running.
        core->executions[running_id].execution_id = "e-1";
        auto& failed = core->executions[failing_id];
        failed.execution_id = "e-2";
        failed.state = TaskExecutionState::stop_failed;
        failed.error = "kill \"sidecar\" failed:\n名字";
    }(scheduler_->core(), running.id, failing.id));

    auto reply = call_command(registry_, "cmd_task_list", nlohmann::json::object());
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Ok) << error_of(reply);
    OrderedJson expected = OrderedJson::array();
    // Takes the order and the records from the store itself, so what is under test is how the
    // reply is written and not which tasks are chosen.
    for (const auto& task : run(store_->list(TaskListFilter{}))) {
        OrderedJson item;
        task_to_ordered(*task, item);
        if (task->id == running.id) item["executionState"] = "running";
        if (task->id == failing.id) {
            item["executionState"] = "stop_failed";
            // The error text comes with the failed claim alone; a running one adds just its state.
            // Both fields follow the record's own.
            item["executionError"] = "kill \"sidecar\" failed:\n名字";
        }
        expected.push_back(std::move(item));
    }
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(reply.value_text(), pm::dump_compact(expected));

    // Filters still apply; nothing listed is an empty array.
    auto none = call_command(registry_, "cmd_task_list", {{"filter", {{"workspaceId", "elsewhere"}}}});
    EXPECT_EQ(none.value_text(), "[]");
    // These entries have no worker that would ever settle them, so the test removes them itself
    // before the fixture is taken down.
    runtime::block_on([](SharedSchedulerCore core) -> runtime::awaitable<void> {
        auto write = co_await core->executions_lock.write();
        core->executions.clear();
    }(scheduler_->core()));
}

// Each row names a call that must be turned down and the full text it must give.
TEST_F(TaskCommandsTest, WritesRefuseWhatTheRulesRefuse) {
    auto task = create();
    auto hidden = managed();
    struct Case {
        std::string command;
        nlohmann::json args;
        std::string error;
    };
    // Some rows also fix which check comes first: writing the progress document of an unknown task
    // reports who owns the document, not the missing task. An alignment session id must be neither
    // hidden, nor a reserved device name, nor 129 characters long, and the last gets the same text
    // as an empty one.
    const Case cases[] = {
        {"cmd_task_update_status", {{"input", {{"id", "missing"}, {"status", "stopped"}}}}, "task not found: missing"},
        {"cmd_task_archive", {{"id", hidden.id}}, kManagedRefusal},
        {"cmd_task_delete", {{"id", hidden.id}}, kManagedRefusal},
        {"cmd_task_update", {{"input", {{"id", "missing"}, {"name", "x"}}}}, "task not found: missing"},
        {"cmd_task_append_session", {{"id", hidden.id}, {"sessionId", "s"}}, kManagedRefusal},
        {"cmd_task_append_session", {{"id", "missing"}, {"sessionId", "s"}}, "task not found: missing"},
        {"cmd_task_create_direct",
         {{"input",
           {{"name", "n"}, {"executor", "user"}, {"workspaceId", "w"}, {"workspacePath", workspace_}, {"taskMdContent", "x"}, {"executionMode", "once"},
            {"managedKind", "other"}}}},
         kManagedRefusal},
        {"cmd_task_read_doc", {{"id", task.id}, {"doc", "notes"}},
         "unknown doc name: notes (expected task|verify|progress|alignment)"},
        {"cmd_task_write_doc", {{"id", "missing"}, {"doc", "progress"}, {"content", "x"}},
         "progress.md is AI-owned and not writable via this API"},
        {"cmd_task_write_doc", {{"id", hidden.id}, {"doc", "task"}, {"content", "x"}}, kManagedRefusal},
        {"cmd_task_write_alignment_metadata",
         {{"alignmentSessionId", ".hidden"}, {"workspaceId", "w"}, {"workspacePath", "/p"}},
         "alignmentSessionId may not start with '.'"},
        {"cmd_task_write_alignment_metadata",
         {{"alignmentSessionId", "CON"}, {"workspaceId", "w"}, {"workspacePath", "/p"}},
         "alignmentSessionId matches a Windows reserved device name (CON)"},
        {"cmd_task_write_alignment_metadata",
         {{"alignmentSessionId", std::string(129, 'a')}, {"workspaceId", "w"}, {"workspacePath", "/p"}},
         "alignmentSessionId is empty or too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        EXPECT_EQ(fails(c.command, c.args), c.error);
    }
    // The whole record is compared with the one from before the calls, so a refusal that still
    // touched the task would show.
    EXPECT_EQ(get(task.id), task);  // nothing changed
}

// Walks one task through its whole life: run, stop, archive, delete and delete again.
TEST_F(TaskCommandsTest, StatusArchiveAndDelete) {
    auto task = create();
    // Stopping a settled task changes nothing and still stops what may run.
    ASSERT_TRUE(run(app().run(task.id)).has_value());
    // Waits for the done status and for the second value to be empty, so the run is fully over
    // before the events are cleared.
    ASSERT_TRUE(wait_until(task.id, [](const Task& t, const auto& p) { return t.status == TaskStatus::done && !p; }));
    // From here on, a task-stopped event can come from the stop command alone.
    events_->clear();
    auto before = get(task.id);
    auto same = ok("cmd_task_update_status", {{"input", {{"id", task.id}, {"status", "stopped"}}}});
    // The history must not grow, since the task had already settled, but the event is still sent.
    EXPECT_EQ(same["statusHistory"].size(), before.status_history.size());
    EXPECT_FALSE(events_->events_named("cron:task-stopped").empty());
    auto archived = ok("cmd_task_archive", {{"id", task.id}, {"message", "tidy"}});
    EXPECT_EQ(archived["status"], "archived");
    // The caller gave just a message; the actor and the source are filled in by the command.
    EXPECT_EQ(archived["statusHistory"].back()["actor"], "user");
    EXPECT_EQ(archived["statusHistory"].back()["source"], "ui");
    EXPECT_TRUE(ok("cmd_task_delete", {{"id", task.id}}).is_null());
    // Deletion marks the record and keeps it, so it can still be read here and through the get
    // command.
    auto gone = get(task.id);
    EXPECT_TRUE(gone.deleted);
    EXPECT_EQ(gone.status_history.back().message, "deleted");
    // Deleting again succeeds without a second transition.
    EXPECT_TRUE(ok("cmd_task_delete", {{"id", task.id}}).is_null());
    // An equal length shows that the repeated delete added no further entry to the history.
    EXPECT_EQ(get(task.id).status_history.size(), gone.status_history.size());
    auto deleted = ok("cmd_task_get", {{"id", task.id}});
    EXPECT_EQ(deleted["deleted"], true);
}

TEST_F(TaskCommandsTest, DocumentsAndTheirFolder) {
    auto task = create();
    // A document that hasn't been written reads as empty text, not as an error.
    EXPECT_EQ(ok("cmd_task_read_doc", {{"id", task.id}, {"doc", "verify"}}), "");
    EXPECT_EQ(ok("cmd_task_read_doc", {{"id", task.id}, {"doc", "task"}}), "say hello");
    EXPECT_TRUE(ok("cmd_task_write_doc", {{"id", task.id}, {"doc", "verify"}, {"content", "check it"}}).is_null());
    EXPECT_EQ(ok("cmd_task_read_doc", {{"id", task.id}, {"doc", "verify"}}), "check it");
    // Not strictly greater, because the creation and the write can fall on the same clock value.
    EXPECT_GE(get(task.id).updated_at, task.updated_at);

    standin_.control("CRON_REPLIES", R"([{"hold":true}])");
    ASSERT_TRUE(run(app().run(task.id)).has_value());
    // The task document can't be changed during a run, though the verify document could be written
    // while the task was idle.
    EXPECT_EQ(fails("cmd_task_write_doc", {{"id", task.id}, {"doc", "task"}, {"content", "x"}}),
              TaskOpError::update_rejected_while_running().text());
    // Makes sure that the turn has reached the sidecar before the list is asked for the execution
    // state.
    ASSERT_TRUE(wait_for_requests("/cron/execute-sync", 1));
    auto listed = ok("cmd_task_list", nlohmann::json::object());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["executionState"], "running");

    // A second task is used because the first one is still running.
    auto fresh = create();
    auto dir = *task_docs_dir(home_.data_dir(), fresh.id);
    // With the folder gone, the command has to create it again before it opens it; the recorder
    // must then have exactly one request, for that path.
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(ok("cmd_task_open_docs_dir", {{"id", fresh.id}}).is_null());
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    auto opened = opener_.requests();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].target, dir.string());
}

TEST_F(TaskCommandsTest, AlignmentMetadataFile) {
    EXPECT_TRUE(ok("cmd_task_write_alignment_metadata",
                   {{"alignmentSessionId", "align-1"}, {"workspaceId", "w"}, {"workspacePath", "/p"}})
                    .is_null());
    std::ifstream in(*task_docs_dir(home_.data_dir(), "align-1") / "metadata.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The creation time can't be known beforehand, so it is read from the file and put back into
    // the expected text. Everything else is fixed: the order of the keys, two spaces of
    // indentation, an explicit null for the absent thought and no newline at the end.
    auto created = nlohmann::json::parse(text)["createdAt"].get<std::int64_t>();
    EXPECT_EQ(text, "{\n  \"workspaceId\": \"w\",\n  \"workspacePath\": \"/p\",\n  \"sourceThoughtId\": null,\n"
                    "  \"createdAt\": " + std::to_string(created) + "\n}");
}

// Binding the same session twice must leave one entry and one event; the second call still
// succeeds and returns the record.
TEST_F(TaskCommandsTest, AppendingASessionBindsItOnce) {
    auto task = create();
    auto bound = ok("cmd_task_append_session", {{"id", task.id}, {"sessionId", "s-1"}});
    EXPECT_EQ(bound["sessionIds"], nlohmann::json::array({"s-1"}));
    EXPECT_EQ(events_->events_named("task:session-appended").size(), 1u);
    auto again = ok("cmd_task_append_session", {{"id", task.id}, {"sessionId", "s-1"}});
    EXPECT_EQ(again["sessionIds"], nlohmann::json::array({"s-1"}));
    // Still one in total, the event of the first call, as the recorder isn't cleared in between.
    EXPECT_EQ(events_->events_named("task:session-appended").size(), 1u);
}

TEST_F(TaskCommandsTest, InboxDeliverNeverResumes) {
    auto reply = ok("cmd_inbox_deliver", {{"message",
                                           {{"messageId", "m"}, {"fromSessionId", "a"}, {"toSessionId", "b"},
                                            {"text", "t"}, {"replyBack", false}}}});
    // An unknown recipient is a normal reply with a status, not an error.
    EXPECT_EQ(reply.dump(), R"({"status":"session_not_found"})");
    // A message that lacks required fields does fail, and the text must name the command. The rest
    // of the wording is left open.
    EXPECT_NE(fails("cmd_inbox_deliver", {{"message", {{"messageId", "m"}}}}).find("cmd_inbox_deliver"),
              std::string::npos);
}

} // namespace
} // namespace pm::tasks
