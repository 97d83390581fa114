/*
 * Drives the task store through its creation paths (direct, system-managed, from an alignment
 * folder, attached to a session, migrated under a given id) and checks the returned task, the
 * files on disk and the events sent. The fixtures build on one shared store fixture and differ
 * mainly in how they prepare input, which mostly starts as JSON and passes through the store's own
 * readers. Refusal tests take one valid input, change it slightly, and then check that the store
 * file, the tasks folder and the event list are untouched. Several tests open a second store on
 * the same file, so equality with the first result shows that the data reached the disk.
 */
#include "tasks/task_store.hpp"

#include "core/legacy_upgrade.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "tasks/task_docs.hpp"
#include "tasks_test_util.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace pm::tasks {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::make_task;
using test::one_id;
using test::read_file;
using test::run;
using test::write_file;

// The tests change this valid input one step at a time, so a refusal can be pinned to that step.
// It leaves out optional fields such as tags and runtime, which lets the tests see what the store
// puts in their place.
Json direct_json() {
    return Json{{"name", "Write the report"}, {"executor", "agent"},       {"workspaceId", "ws-1"},
                {"workspacePath", "/home/u/ws"}, {"taskMdContent", "Do it"}, {"executionMode", "once"}};
}

// Goes through the JSON reader instead of filling the struct by hand, so fields absent from the
// JSON hold what a real caller would get.
TaskCreateDirectInput direct_input() { return task_create_direct_input_from_json(direct_json()).value(); }

// Entries of the tasks folder: creation leaves exactly the folders of the tasks it made.
std::vector<std::string> folders_under(const fs::path& root) {
    std::vector<std::string> out;
    // With an error code the iterator doesn't throw on a missing folder but compares equal to the
    // end, so a tasks folder that was never made gives an empty list, the same as an empty one.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) out.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; the callers compare against fixed lists.
    std::sort(out.begin(), out.end());
    return out;
}

// Base of the fixtures further down, which reuse its store, fake cron checker and event recorder,
// inherited in turn from the shared fixture.
class TaskCreateTest : public test::TaskStoreFixture {
protected:
    // Waits for the store's coroutine and hands back its plain result. Message, actor and source
    // are fixed here, so the tests can spell out the first history entry and event exactly.
    Result<Task> create(TaskStore& store, TaskCreateDirectInput input) {
        return run(store.create_direct_internal(std::move(input), "created (direct)", TransitionActor::user,
                                                TransitionSource::ui));
    }
};

// ---- Direct creation ----
TEST_F(TaskCreateTest, DirectInputReading) {
    struct Case {
        std::function<void(Json&)> change;
        std::string expected;  // empty: readable; else the start of the reader's error
    };
    // Null isn't treated alike for all fields: tags and executor refuse it, description takes it.
    // Unknown keys are ignored, the number 1 doesn't pass for a boolean, and mode names are
    // case-sensitive, so "Once" is refused where "once" is read.
    const Case cases[] = {
        {[](Json&) {}, ""},
        {[](Json& j) { j.erase("taskMdContent"); }, "input.taskMdContent"},
        {[](Json& j) { j["tags"] = nullptr; }, "input.tags"},
        {[](Json& j) { j["executor"] = nullptr; }, "input.executor"},
        {[](Json& j) { j["description"] = nullptr; }, ""},
        {[](Json& j) { j["somethingElse"] = 1; }, ""},
        {[](Json& j) { j["notification"] = {{"desktop", 1}}; }, "input.notification.desktop"},
        {[](Json& j) { j["executionMode"] = "Once"; }, "input.executionMode"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The cases are lambdas with nothing printable in them, so the index tells which one
        // failed.
        SCOPED_TRACE(i);
        Json j = direct_json();
        cases[i].change(j);
        // The second argument is the prefix of the field path in errors: a bad tags field is
        // reported as "input.tags".
        auto read = task_create_direct_input_from_json(j, "input");
        if (cases[i].expected.empty()) {
            EXPECT_TRUE(read) << read.error();
        } else {
            // Has to stop the test here, since the next line reads an error that exists only on
            // failure.
            ASSERT_FALSE(read);
            EXPECT_THAT(read.error(), StartsWith(cases[i].expected));
        }
    }
    // Leaving tags out gives an empty list, although an explicit null was refused above.
    EXPECT_TRUE(direct_input().tags.empty());
    Json with_config = direct_json();
    // The config is kept as compact text with sorted keys: b is put in before a, yet the text
    // starts with a. The same config thus gives the same text whatever order its keys came in.
    with_config["runtimeConfig"] = {{"b", 1}, {"a", {1, 2}}};
    EXPECT_EQ(task_create_direct_input_from_json(with_config)->runtime_config, R"({"a":[1,2],"b":1})");
}

TEST_F(TaskCreateTest, DirectRefusalsChangeNothing) {
    auto store = open();
    // The fake checker turns down the time zones listed here; the last case below depends on it.
    cron->refused = {"Mars/Base"};
    std::string cjk_121;
    // Each of these characters takes three bytes in UTF-8, so the name is 121 characters but 363
    // bytes. The limit counts characters: the creation test below gets 120 of them, 360 bytes,
    // accepted.
    for (int i = 0; i < 121; ++i) cjk_121 += "字";
    using In = TaskCreateDirectInput;
    struct Case {
        std::function<void(In&)> change;
        std::string expected;
    };
    // The first case breaks two rules at once and so fixes their order: the retired loop mode is
    // reported before the empty name. The errors quote trimmed values, as in "rel/ws" and
    // "Memory_molt". A preselected id such as "pending-42" is refused just like a missing one,
    // because it doesn't name a session that exists yet.
    const Case cases[] = {
        {[](In& in) { in.execution_mode = TaskExecutionMode::loop; in.name = ""; },
         "Loop task mode is retired; use a Session Goal"},
        {[](In& in) { in.workspace_path = "   "; }, "workspacePath is empty"},
        {[](In& in) { in.workspace_path = " rel/ws "; }, "workspacePath must be absolute: rel/ws"},
        {[](In& in) { in.name = " \t "; }, "task name is empty"},
        {[&](In& in) { in.name = cjk_121; }, "task name exceeds 120 chars"},
        {[](In& in) { in.run_mode = TaskRunMode::single_session; in.preselected_session_id = "pending-42"; },
         "single-session Task creation requires a materialized preselectedSessionId"},
        {[](In& in) { in.run_mode = TaskRunMode::single_session; },
         "single-session Task creation requires a materialized preselectedSessionId"},
        {[](In& in) { in.provider_id = "p"; },
         "providerId 必须与 model 配对设置 — 选了 provider 后请同时选择该 provider 下的具体 model"},
        {[](In& in) { in.provider_id = "p"; in.model = "m"; in.runtime = "codex"; },
         "外部 runtime 'codex' 自管 provider — 不允许同时指定 providerId（请在该 runtime 自身的设置中切换 provider）"},
        {[](In& in) { in.managed_kind = " Memory_molt "; }, "unsupported managedKind: Memory_molt"},
        {[](In& in) { in.cron_expression = "0 9 * * *"; in.cron_timezone = "Mars/Base"; },
         "cron expression invalid: Invalid timezone 'Mars/Base' for cron expression"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // A fresh input per case keeps one change from leaking into the next; only the store is
        // shared.
        In in = direct_input();
        cases[i].change(in);
        auto refused = create(*store, std::move(in));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), cases[i].expected);
    }
    // Checked once after the loop, because the store file, folders and events would still show the
    // trace of an earlier case.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(folders_under(dir() / "tasks").empty());
    EXPECT_TRUE(task_events().empty());

    // Opening a store on unreadable content still yields a store, but one that refuses writes. The
    // input here is valid, so the refusal can only come from the state of the store.
    write_file(file(), "not a task\n");
    auto read_only = open();
    EXPECT_THAT(create(*read_only, direct_input()).error(),
                StartsWith("Task store is read-only because startup validation failed: "));
}

TEST_F(TaskCreateTest, DirectCreationStoresDocumentAndAnnounces) {
    auto store = open();
    // The blanks and duplicates set below tell trimmed fields from untouched ones. The workspace
    // path loses its outer blanks; name, cron expression and preselected session id keep theirs,
    // and tags keep their order and the repeated "b".
    TaskCreateDirectInput in = direct_input();
    in.name = " R ";
    in.workspace_path = "  /home/u/ws  ";
    in.provider_id = "p";
    in.model = "m";
    in.tags = {"b", "a", "b"};
    in.cron_expression = "   ";  // blank: not checked, stored as given
    in.cron_timezone = "Asia/Shanghai";
    in.interval_minutes = 30;
    in.dispatch_at = 99;
    in.run_mode = TaskRunMode::single_session;
    in.preselected_session_id = " sess-1 ";
    in.task_md_content = "# Report\n";

    // Passes a copy, since the same input is used again at the end of the test.
    auto created = create(*store, in);
    ASSERT_TRUE(created) << created.error();
    const Task& t = *created;
    EXPECT_EQ(t.id.size(), 36u);
    EXPECT_EQ(t.name, " R ");
    EXPECT_EQ(t.workspace_path, "/home/u/ws");
    // The input named no runtime; the stored task carries the default by name instead of leaving
    // it open.
    EXPECT_EQ(t.runtime, "builtin");
    EXPECT_EQ(t.tags, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(t.cron_expression, "   ");
    EXPECT_EQ(t.preselected_session_id, " sess-1 ");
    EXPECT_EQ(t.interval_minutes, 30u);
    EXPECT_EQ(t.dispatch_at, 99);
    // Shows that the blank expression never reached the checker, even though a time zone was set
    // beside it.
    EXPECT_TRUE(cron->asked.empty());
    EXPECT_EQ(t.status, TaskStatus::todo);
    EXPECT_EQ(t.dispatch_origin, TaskDispatchOrigin::direct);
    EXPECT_EQ(t.execution_count, 0u);
    // The two times, and the time in the history entry below, must be equal, so creation has to
    // use a single clock reading for all of them.
    EXPECT_EQ(t.created_at, t.updated_at);
    ASSERT_EQ(t.status_history.size(), 1u);
    // The first entry has no earlier status, so its origin is empty; the event below sends this as
    // an explicit null and doesn't drop the key.
    EXPECT_EQ(t.status_history[0], (StatusTransition{std::nullopt, TaskStatus::todo, t.created_at,
                                                     TransitionActor::user, "created (direct)", TransitionSource::ui}));
    // A new store reads the file again, so this compares what was written with what was returned,
    // field by field.
    EXPECT_EQ(run(open()->get(t.id)).value(), t);
    EXPECT_EQ(read_file(docs(t.id) / "task.md"), "# Report\n");
    // Lists the whole folder, so a temporary file left over from writing the document would fail
    // the test.
    EXPECT_EQ(folders_under(docs(t.id)), (std::vector<std::string>{"task.md"}));

    auto events = app->events_named("task:status-changed");
    ASSERT_EQ(events.size(), 1u);
    // Compares the serialized text and not the parsed value, which pins the order of the keys as
    // well as their content.
    EXPECT_EQ(events[0].ordered_payload.dump(),
              R"({"actor":"user","at":)" + std::to_string(t.created_at) +
                  R"x(,"event":"created","from":null,"message":"created (direct)","source":"ui","taskId":")x" + t.id +
                  R"(","to":"todo"})");

    std::string cjk_120;
    for (int i = 0; i < 120; ++i) cjk_120 += "字";
    // Only the name changes, now exactly at the limit. Success also shows that a second task may
    // carry the same preselected session id, and that it gets an id of its own.
    in.name = cjk_120;
    auto second = create(*store, in);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->id, t.id);
}

TEST_F(TaskCreateTest, SystemManagedJobs) {
    auto store = open();
    // This entry point insists on a managed kind, while the ordinary direct path accepts an input
    // without one.
    auto refused = run(store->create_system_managed_direct(direct_input()));
    EXPECT_EQ(refused.error(), "system managed task requires a supported managedKind");

    TaskCreateDirectInput in = direct_input();
    // Surrounding blanks are trimmed before the kind is checked and stored.
    in.managed_kind = "  memory_gardener ";
    in.execution_mode = TaskExecutionMode::recurring;
    // The caller passes no message, actor or source here; the store supplies them itself, as the
    // checks below show.
    auto created = run(store->create_system_managed_direct(std::move(in)));
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->managed_kind, "memory_gardener");
    EXPECT_EQ(created->status_history[0].actor, TransitionActor::system);
    EXPECT_EQ(created->status_history[0].source, TransitionSource::scheduler);
    EXPECT_EQ(created->status_history[0].message, "created (system-managed)");
    // The event is sent even though the task is left out of the ordinary list.
    auto event = app->events_named("task:status-changed").at(0).payload;
    EXPECT_EQ(event["actor"], "system");
    EXPECT_EQ(event["source"], "scheduler");
    EXPECT_TRUE(run(store->list({})).empty());  // hidden from the ordinary list
}

// Whatever the path, a creation whose store rewrite fails leaves no task and no folder behind.
TEST_F(TaskCreateTest, FailedPersistLeavesNoTaskAndNoFolder) {
    // The attached path checks that its session exists before it writes. Without this entry it
    // would be refused there and never get as far as the broken rewrite.
    write_file(dir() / "sessions.json", R"([{"id":"sess-1"}])");
    auto store = open();
    // Broken only after opening, so that the store itself starts normally and the failure falls on
    // the write made by each creation.
    break_rewrites();

    auto direct = create(*store, direct_input());
    ASSERT_FALSE(direct);
    EXPECT_THAT(direct.error(), StartsWith(kBrokenRewrite));

    auto attached_input = task_create_attached_input_from_json(
        Json{{"name", "Fix"}, {"workspaceId", "ws"}, {"workspacePath", "/ws"}, {"taskMdContent", "go"},
             {"currentSessionId", "sess-1"}, {"source", "space-issue"}, {"sourceIssueId", "I-1"}});
    auto attached = run(store->create_attached(std::move(*attached_input)));
    ASSERT_FALSE(attached);
    EXPECT_THAT(attached.error(), StartsWith(kBrokenRewrite));

    // Here the folder name is known in advance, as the caller chooses the id; the cleanup has to
    // cover this path as well as those with generated ids.
    auto migrated = run(store->create_migrated_with_id("legacy-1", direct_input(), "migrated", TaskStatus::running));
    ASSERT_FALSE(migrated);
    EXPECT_THAT(migrated.error(), StartsWith(kBrokenRewrite));

    // One look after the three attempts is enough: a folder left by an earlier one would still be
    // listed.
    EXPECT_TRUE(folders_under(dir() / "tasks").empty());
    EXPECT_TRUE(run(store->list({})).empty());
    mend_rewrites();
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(task_events().empty());
}

// ---- From an alignment session ----
class AlignmentTest : public TaskCreateTest {
protected:
    // Builds a session's folder in the same place where task folders live, so creating the task
    // amounts to renaming it to the task's id. The nested file shows whether a move takes
    // subfolders along. Without metadata no metadata.json is written, and the workspace must then
    // come from the input.
    fs::path prepare(const std::string& session, std::optional<std::string> metadata) {
        auto folder = docs(session);
        write_file(folder / "task.md", "aligned task");
        write_file(folder / "alignment.md", "we agreed");
        write_file(folder / "notes" / "deep.txt", "keep me");
        if (metadata) write_file(folder / "metadata.json", *metadata);
        return folder;
    }
    // Holds no workspace and no document text: the first is looked up in the folder's metadata,
    // the second is the task.md already lying there.
    static Json input(const std::string& session) {
        return Json{{"name", "Aligned"}, {"executor", "agent"}, {"alignmentSessionId", session},
                    {"executionMode", "once"}};
    }
    // Marks errors of the JSON reader with "reader: ", so a test can tell them from refusals by
    // the store.
    Result<Task> create_from(TaskStore& store, const Json& json) {
        auto in = task_create_from_alignment_input_from_json(json);
        if (!in) return error("reader: " + in.error());
        return run(store.create_from_alignment(std::move(*in)));
    }
};

TEST_F(AlignmentTest, CreatesTheTaskAndMovesTheFolder) {
    auto store = open();
    AlignmentSessionMetadata metadata{"ws-m", "/m/ws/", "thought-1", 5};
    // The input below names no workspace, so the workspace id, path and source thought checked
    // further down can only have come from this metadata.
    auto source = prepare("align-1", alignment_metadata_to_text(metadata));
    Json json = input("align-1");
    json["runMode"] = "new-session";
    json["providerId"] = "p";
    json["model"] = "m";
    json["endConditions"] = {{"maxExecutions", 2}};

    auto created = create_from(*store, json);
    ASSERT_TRUE(created) << created.error();
    const Task& t = *created;
    EXPECT_EQ(t.workspace_id, "ws-m");
    // The path is taken over as written, with its trailing slash.
    EXPECT_EQ(t.workspace_path, "/m/ws/");
    EXPECT_EQ(t.source_thought_id, "thought-1");
    EXPECT_EQ(t.runtime, "builtin");
    EXPECT_EQ(t.run_mode, TaskRunMode::new_session);
    EXPECT_EQ(t.end_conditions->max_executions, 2u);
    EXPECT_EQ(t.execution_mode, TaskExecutionMode::once);
    EXPECT_EQ(t.dispatch_origin, TaskDispatchOrigin::ai_aligned);
    ASSERT_EQ(t.status_history.size(), 1u);
    EXPECT_EQ(t.status_history[0].actor, TransitionActor::agent);
    EXPECT_EQ(t.status_history[0].source, TransitionSource::cli);
    EXPECT_EQ(t.status_history[0].message, "created (ai-aligned)");

    // The folder is moved and not copied: the old place is gone, while nested files and the
    // metadata turn up under the task's id.
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(read_file(docs(t.id) / "notes" / "deep.txt"), "keep me");
    EXPECT_TRUE(fs::exists(docs(t.id) / "metadata.json"));
    EXPECT_TRUE(build_task_docs(dir(), t.id)->alignment_md);
    EXPECT_EQ(run(open()->get(t.id)).value(), t);
    // An aligned task is dispatched by a command carrying its id, and the text of task.md isn't
    // part of the prompt.
    EXPECT_EQ(compose_dispatch_prompt(dir(), t).value(), "/task-implement " + t.id);
    // Compared as parsed JSON, so the order of the keys doesn't matter here.
    auto event = app->events_named("task:status-changed").at(0).payload;
    EXPECT_EQ(event, Json::parse(R"x({"actor":"agent","event":"created","from":null,"message":"created (ai-aligned)",)x"
                                 R"("source":"cli","to":"todo","taskId":")" + t.id +
                                 R"(","at":)" + std::to_string(t.created_at) + "}"));

    // The input's values win over the metadata's.
    prepare("align-2", alignment_metadata_to_text(metadata));
    // Sets the workspace id and the thought but no path. Each field falls back by itself, so the
    // path still comes from the metadata.
    json = input("align-2");
    json["workspaceId"] = "ws-in";
    json["sourceThoughtId"] = "thought-in";
    auto second = create_from(*store, json);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->workspace_id, "ws-in");
    EXPECT_EQ(second->workspace_path, "/m/ws/");
    EXPECT_EQ(second->source_thought_id, "thought-in");
}

TEST_F(AlignmentTest, RefusalsLeaveTheFolderAndTheStore) {
    auto store = open();
    auto source = prepare("align-1", std::nullopt);
    // Metadata without createdAt counts as no metadata at all: the matching case is told that the
    // workspace id is missing, although this file contains one.
    prepare("no-created-at", R"({"workspaceId":"w","workspacePath":"/w"})");
    struct Case {
        Json json;
        std::string expected;
    };
    // Takes the JSON by value and returns the changed copy, so calls can be nested to set several
    // keys.
    auto with = [](Json j, const char* key, Json value) {
        j[key] = std::move(value);
        return j;
    };
    // Ends in the middle of the sentence; each case adds the rejected mode, which the store spells
    // with a capital ("scheduled" is reported as "Scheduled").
    const std::string once_only =
        "create-from-alignment only supports executionMode=once; to set a schedule, create the task and then "
        "`brantovo task update <id> --cronExpression <expr>` or use `create-direct` (got ";
    // The workspace cases fill in one field after the other: with nothing given the id is missing,
    // with the id given the path is missing, and with both given the path "w" fails because it
    // isn't absolute. The id "../up" is refused for its leading dot and not as a folder that can't
    // be found.
    const Case cases[] = {
        {with(input("align-1"), "executionMode", "scheduled"), once_only + "Scheduled)"},
        {with(input("align-1"), "executionMode", "loop"), once_only + "Loop)"},
        {with(input("align-1"), "runMode", "single-session"),
         "single-session Task creation requires a materialized preselectedSessionId"},
        {input("../up"), "alignmentSessionId may not start with '.'"},
        {input("nowhere"), "alignment dir not found: " + docs("nowhere").string()},
        {input("no-created-at"), "workspaceId missing — pass --workspaceId or ensure alignment metadata.json exists"},
        {with(input("align-1"), "workspaceId", "w"),
         "workspacePath missing — pass --workspacePath or ensure alignment metadata.json exists"},
        {with(with(input("align-1"), "workspaceId", "w"), "workspacePath", "w"), "workspacePath must be absolute: w"},
        {[&] {
             // Built in place because the helper above can set a key but not remove one.
             Json j = input("align-1");
             j.erase("executor");
             return j;
         }(),
         "reader: executor: missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json.dump());
        auto refused = create_from(*store, c.json);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.expected);
    }
    EXPECT_EQ(read_file(source / "alignment.md"), "we agreed");
    // Both prepared folders keep their names and nothing has joined them. Most cases share
    // "align-1", so a refusal that moved it would also turn the following errors into "alignment
    // dir not found".
    EXPECT_EQ(folders_under(dir() / "tasks"), (std::vector<std::string>{"align-1", "no-created-at"}));
    EXPECT_FALSE(fs::exists(file()));
}

// The folder moves before the store is written; a failed write moves it back, so the session's
// documents are never stranded under a task that does not exist.
TEST_F(AlignmentTest, FailedPersistMovesTheFolderBack) {
    auto store = open();
    // Complete metadata, createdAt included, so the creation passes its checks and fails only at
    // the write.
    auto source = prepare("align-1", R"({"workspaceId":"w","workspacePath":"/w","createdAt":1})");
    break_rewrites();
    auto failed = create_from(*store, input("align-1"));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith(kBrokenRewrite));
    // The session's folder is back under its own name, and none is left under the id of the failed
    // task.
    EXPECT_EQ(folders_under(dir() / "tasks"), (std::vector<std::string>{"align-1"}));
    EXPECT_EQ(read_file(source / "notes" / "deep.txt"), "keep me");
    EXPECT_TRUE(run(store->list({})).empty());
    EXPECT_TRUE(task_events().empty());

    mend_rewrites();
    // The same session can be used again once writing works, so the failed attempt left nothing
    // behind that blocks a retry.
    EXPECT_TRUE(create_from(*store, input("align-1")));
}

TEST_F(AlignmentTest, MoveFallsBackToACopyOfFoldersAndFilesOnly) {
    pm::test::TempHome other;
    auto source = other.path() / "src";
    write_file(source / "a" / "b.txt", "nested");
    write_file(source / "run.sh", "#!/bin/sh\n");
    // A mode unlike the usual default for new files, so the check below notices a copy that
    // carries over the content but loses the permissions.
    fs::permissions(source / "run.sh", fs::perms(0750), fs::perm_options::replace);
    // An existing, non-empty destination makes the rename fail.
    auto destination = other.path() / "dst";
    write_file(destination / "old.txt", "old");
    // The call still succeeds, since it falls back to copying into the existing folder and then
    // removes the source.
    ASSERT_TRUE(move_alignment_dir(source, destination));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(read_file(destination / "a" / "b.txt"), "nested");
    EXPECT_EQ(fs::status(destination / "run.sh").permissions(), fs::perms(0750));

    // The first move removed the source folder, so this creates it anew.
    write_file(source / "x.txt", "x");
    // The fallback copies folders and regular files only. A symbolic link is refused by its path,
    // and the source must survive, so it may not be removed before the whole copy has succeeded.
    fs::create_symlink(source / "x.txt", source / "link");
    auto refused = move_alignment_dir(source, destination);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "copy: unsupported file type in alignment dir: " + (source / "link").string());
    EXPECT_TRUE(fs::exists(source / "x.txt"));
}

// ---- Attached to a live session ----
class AttachedTest : public TaskCreateTest {
protected:
    // The blanks are there on purpose. Workspace path, document text and issue id are trimmed; the
    // blank space id becomes no value at all; the claim id " c1 " is kept as it is. No executor is
    // given, and the task gets the agent.
    static Json input() {
        return Json{{"name", "Fix issue"},         {"workspaceId", "ws"},       {"workspacePath", " /ws "},
                    {"taskMdContent", "  do it \n"}, {"currentSessionId", "sess-1"}, {"source", "space-issue"},
                    {"sourceIssueId", " ISS-1 "},    {"sourceSpaceId", "  "},      {"sourceClaimId", " c1 "}};
    }
};

TEST_F(AttachedTest, RunsInTheSessionFromTheStart) {
    // The wanted session comes second, so a lookup that stopped at the first entry would fail.
    write_file(dir() / "sessions.json", R"([{"id":"other"},{"id":"sess-1","runtime":"builtin"}])");
    auto store = open();
    auto created = run(store->create_attached(task_create_attached_input_from_json(input()).value()));
    ASSERT_TRUE(created) << created.error();
    const Task& t = *created;
    EXPECT_EQ(t.executor, TaskExecutor::agent);
    EXPECT_EQ(t.workspace_path, "/ws");
    EXPECT_EQ(t.status, TaskStatus::running);
    EXPECT_EQ(t.execution_mode, TaskExecutionMode::once);
    EXPECT_EQ(t.session_ids, (std::vector<std::string>{"sess-1"}));
    // The task has a start time but an execution count of zero: attaching marks it as running now
    // without counting that as an execution.
    EXPECT_EQ(t.last_executed_at, t.created_at);
    EXPECT_EQ(t.execution_count, 0u);
    EXPECT_EQ(t.dispatch_origin, TaskDispatchOrigin::attached_session);
    EXPECT_EQ(t.external_source, (TaskExternalSource{TaskExternalSourceType::space_issue, std::nullopt, "ISS-1",
                                                     " c1 ", std::nullopt}));
    ASSERT_EQ(t.status_history.size(), 2u);
    EXPECT_EQ(t.status_history[1], (StatusTransition{TaskStatus::todo, TaskStatus::running, t.created_at,
                                                     TransitionActor::agent, "attached to current session",
                                                     TransitionSource::cli}));
    EXPECT_EQ(read_file(docs(t.id) / "task.md"), "do it");
    // Since the task is already running, its session is reported as protected straight from
    // creation.
    EXPECT_EQ(task_protected_session_ids(t), (std::vector<std::string>{"sess-1"}));

    auto events = task_events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].payload["event"], "created");
    EXPECT_EQ(events[0].payload["message"], "created (attached-session)");
    EXPECT_EQ(events[1].ordered_payload.dump(),
              R"({"actor":"agent","at":)" + std::to_string(t.created_at) +
                  R"(,"from":"todo","message":"attached to current session","source":"cli","taskId":")" + t.id +
                  R"(","to":"running"})");
    EXPECT_EQ(events[2].event, "task:session-appended");
    EXPECT_EQ(events[2].payload, (Json{{"taskId", t.id}, {"sessionId", "sess-1"}}));

    ASSERT_TRUE(run(store->update_status(to(t.id, TaskStatus::done))));
    EXPECT_THAT(run(store->update_status(to(t.id, TaskStatus::todo))).error(),
                StartsWith("attached-session Tasks cannot be rerun"));
}

TEST_F(AttachedTest, RefusalsWriteNothing) {
    auto store = open();
    int probes = 0;
    // Stands in for the real session lookup and counts its calls, so the cases can tell whether a
    // refusal came before or after the lookup.
    TaskStore::SessionProbe probe = [&probes](const std::string& id) {
        ++probes;
        return id == "alive";
    };
    struct Case {
        std::function<void(Json&)> change;
        std::string expected;
        // The running total after the case, not the number of calls it made. It stays 0 through
        // the four input errors and becomes 1 with the unchanged input, so the session is looked
        // up only once the input has passed.
        int probes_after;
    };
    const std::string gone =
        "the attached Session no longer exists; reopen or reclaim the Space work before creating a Task";
    const Case cases[] = {
        {[](Json& j) { j["workspacePath"] = "ws"; }, "workspacePath must be absolute: ws", 0},
        {[](Json& j) { j["currentSessionId"] = "a b"; }, "currentSessionId contains invalid character ' '", 0},
        {[](Json& j) { j["taskMdContent"] = " \n "; }, "taskMdContent is empty", 0},
        {[](Json& j) { j["sourceIssueId"] = "  "; }, "sourceIssueId is empty", 0},
        {[](Json&) {}, gone, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Json j = input();
        c.change(j);
        auto refused = run(store->create_attached_with_session_probe(task_create_attached_input_from_json(j).value(),
                                                                     probe));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.expected);
        EXPECT_EQ(probes, c.probes_after);
    }
    // Without sessions.json the production probe finds no session.
    EXPECT_EQ(run(store->create_attached(task_create_attached_input_from_json(input()).value())).error(), gone);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(folders_under(dir() / "tasks").empty());
    EXPECT_TRUE(task_events().empty());

    // These are turned down by the reader before a store is involved: null for executor or tags,
    // and a source spelled with an underscore in place of the hyphen.
    for (auto [key, value] : {std::pair<const char*, Json>{"executor", nullptr}, {"source", "space_issue"},
                              {"tags", nullptr}}) {
        Json j = input();
        j[key] = value;
        EXPECT_FALSE(task_create_attached_input_from_json(j)) << key;
    }
    // Same input, same probe, only the session id differs, so the refusal of the unchanged input
    // above was due to the missing session.
    Json alive = input();
    alive["currentSessionId"] = "alive";
    EXPECT_TRUE(run(store->create_attached_with_session_probe(task_create_attached_input_from_json(alive).value(), probe)));
}

// ---- Legacy migration ----
class MigrationTest : public TaskCreateTest {
protected:
    // A legacy row as the scheduled-task layer reads it, turned into the store's creation input.
    static MigratedTaskCreation legacy_row(std::string workspace) {
        core::legacy_upgrade::LegacyCronTask row;
        row.workspace_path = std::move(workspace);
        row.session_id = "sess-legacy";
        // The blank first line and the indent test how the name is derived: it is the first line
        // with text, trimmed, here "Daily report". The document keeps the prompt unchanged, blank
        // line included.
        row.prompt = "\n  Daily report  \nwith details";
        row.permission_mode = "auto";
        // An interval of 45 minutes with the daily window given as JSON text; the store's task
        // later holds it as a time zone, a start and an end.
        row.schedule = core::legacy_upgrade::LegacyScheduleEvery{45, std::string("2025-01-01T08:00:00Z"),
                                                                 std::string(R"({"timezone":"Asia/Shanghai",)"
                                                                             R"("start":"08:00","end":"20:00"})")};
        // Written with extra spaces, which are gone from the stored text.
        row.runtime_config = R"({ "source": "system-cli" })";
        row.notify_enabled = true;
        row.delivery = core::legacy_upgrade::LegacyDelivery{"bot-1", "chat-9"};
        row.run_mode = core::legacy_upgrade::RunMode::NewSession;
        // Two conversions, as in a real migration: the legacy row to a neutral migration input,
        // then that to the creation input with its message and target status.
        auto migration = core::legacy_upgrade::migration_input(row, "ws-legacy");
        return migrated_task_creation(migration).value();
    }
};

TEST_F(MigrationTest, RunningTheMigrationTwiceChangesNothing) {
    // The two steps of one migration run: create under the legacy id, then import the execution
    // state. The fixed id lets a second run find the task made by the first. If the import fails,
    // an empty task is returned, so the comparisons that follow fail as well.
    auto first_start = [&](TaskStore& store, const std::string& workspace) {
        auto row = legacy_row(workspace);
        auto created = run(store.create_migrated_with_id("legacy_1", row.input, row.message, row.status));
        EXPECT_TRUE(created) << created.error();
        auto imported = run(store.import_legacy_execution_state("legacy_1", 1'000, std::string("sess-old"), 4));
        EXPECT_TRUE(imported) << imported.error();
        return imported.value_or(Task{});
    };
    auto store = open();
    Task after_first = first_start(*store, "/Users/a/Project");
    EXPECT_EQ(after_first.name, "Daily report");
    EXPECT_EQ(after_first.executor, TaskExecutor::agent);
    EXPECT_EQ(after_first.status, TaskStatus::running);
    EXPECT_EQ(after_first.execution_mode, TaskExecutionMode::recurring);
    EXPECT_EQ(after_first.interval_minutes, 45u);
    EXPECT_EQ(after_first.recurring_window, (RecurringWindow{"Asia/Shanghai", "08:00", "20:00"}));
    EXPECT_EQ(after_first.runtime_config, R"({"source":"system-cli"})");
    EXPECT_EQ(after_first.notification->bot_channel_id, "bot-1");
    EXPECT_EQ(after_first.execution_count, 4u);
    EXPECT_EQ(after_first.last_executed_at, 1'000);
    // The import takes one last-run time and fills both the executed and the scheduled time from
    // it.
    EXPECT_EQ(after_first.last_scheduled_at, 1'000);
    EXPECT_EQ(after_first.session_ids, (std::vector<std::string>{"sess-old"}));
    // Importing the old counters adds no history entry; the single one is from creation.
    ASSERT_EQ(after_first.status_history.size(), 1u);
    EXPECT_EQ(after_first.status_history[0].source, TransitionSource::migration);
    EXPECT_EQ(after_first.status_history[0].message, "migrated from legacy cron (running)");
    EXPECT_EQ(read_file(docs("legacy_1") / "task.md"), "\n  Daily report  \nwith details");
    auto created_event = app->events_named("task:status-changed").at(0).payload;
    EXPECT_EQ(created_event["actor"], "system");
    EXPECT_EQ(created_event["source"], "migration");
    EXPECT_EQ(created_event["to"], "running");

    // Kept as text and as a count, so the second run is checked for a changed file and for extra
    // events, beyond the task it returns.
    const std::string file_after_first = read_file(file());
    const auto events_after_first = task_events().size();
    // The next start: a fresh store from the file, the same row (its path now written with a
    // trailing slash).
    auto restarted = open();
    Task after_second = first_start(*restarted, "/Users/a/Project/");
    // Equality of the whole task shows that the import doesn't add up: 4 stored and 4 given stay
    // 4, not 8. It also shows that the path with the slash is taken for the same workspace and
    // doesn't replace the stored one.
    EXPECT_EQ(after_second, after_first);
    EXPECT_EQ(read_file(file()), file_after_first);
    EXPECT_EQ(task_events().size(), events_after_first);
}

TEST_F(MigrationTest, RefusalsAndCollisions) {
    // Carries a legacy-looking id but was not made by a migration, so creating under that id must
    // be refused and the task left as it is.
    auto direct = make_task("legacy_2");
    auto store = open_with({direct});
    const std::string before = read_file(file());
    auto row = legacy_row("/w");
    struct Case {
        std::string id;
        TaskStatus status;
        std::string expected;
    };
    const Case cases[] = {
        {"a.b", TaskStatus::running, "legacy cron id contains invalid character '.'"},
        {"x", TaskStatus::verifying, "invalid migration target status: verifying"},
        {"x", TaskStatus::archived, "invalid migration target status: archived"},
        {"x", TaskStatus::deleted, "invalid migration target status: deleted"},
        {"legacy_2", TaskStatus::running, "Legacy cron id legacy_2 collides with an unrelated Task"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto refused = run(store->create_migrated_with_id(c.id, row.input, row.message, c.status));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.expected);
    }
    // The file is compared with the text from before the loop, so even a rewrite that added only a
    // history entry would show.
    EXPECT_EQ(read_file(file()), before);
    EXPECT_EQ(run(store->get("legacy_2")).value(), direct);

    // Migrated for another workspace: a collision too.
    ASSERT_TRUE(run(store->create_migrated_with_id("legacy_3", row.input, row.message, TaskStatus::stopped)));
    // The same row apart from its workspace. A repeated migration is recognised by more than the
    // id, so a different workspace makes it a collision and not a harmless second run.
    auto elsewhere = legacy_row("/other");
    EXPECT_EQ(run(store->create_migrated_with_id("legacy_3", elsewhere.input, row.message, TaskStatus::stopped)).error(),
              "Legacy cron id legacy_3 collides with an unrelated Task");

    // Checks of direct creation that migration leaves out: the loop mode and an empty document.
    TaskCreateDirectInput loop = row.input;
    loop.execution_mode = TaskExecutionMode::loop;
    loop.task_md_content.clear();
    ASSERT_TRUE(run(store->create_migrated_with_id("legacy_4", loop, "m", TaskStatus::todo)));
    EXPECT_EQ(read_file(docs("legacy_4") / "task.md"), "");
}

TEST_F(MigrationTest, ImportNeverLowersAndWritesOnlyChanges) {
    // One task has a count and a session but no run times, the other has run times only; the cases
    // below raise each of these values separately.
    auto t = make_task("a");
    t.execution_count = 5;
    t.session_ids = {"s1"};
    auto later = make_task("b");
    later.last_executed_at = 500;
    later.last_scheduled_at = 600;
    auto store = open_with({t, later});
    struct Case {
        std::string id;
        std::optional<std::int64_t> last_run;
        std::optional<std::string> session;
        std::uint32_t count;
        bool writes;
    };
    // The cases share one store and run in order, those without a write first. For "a" with count
    // 5, a 3 is lower, a known session and an equal 5 add nothing, and an empty session id is
    // ignored; for "b" 100 is below both of its times. Afterwards 7 exceeds 5, 50 fills empty
    // times, "s2" is new, and 550 exceeds 500.
    const Case cases[] = {
        {"a", std::nullopt, std::nullopt, 3, false},
        {"a", std::nullopt, std::string("s1"), 5, false},
        {"a", std::nullopt, std::string(""), 0, false},
        {"b", 100, std::nullopt, 0, false},
        {"a", std::nullopt, std::nullopt, 7, true},
        {"a", 50, std::nullopt, 0, true},
        {"a", std::nullopt, std::string("s2"), 0, true},
        {"b", 550, std::nullopt, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + std::to_string(c.count));
        const std::string before = read_file(file());
        // Read before the import, because a call that changes nothing must still return the task
        // as stored, not an error or an empty one.
        auto stored_before = run(store->get(c.id)).value();
        auto imported = run(store->import_legacy_execution_state(c.id, c.last_run, c.session, c.count));
        ASSERT_TRUE(imported) << imported.error();
        EXPECT_EQ(read_file(file()) != before, c.writes);
        if (!c.writes) {
            EXPECT_EQ(*imported, stored_before);
        }
    }
    auto a = run(store->get("a")).value();
    EXPECT_EQ(a.execution_count, 7u);
    EXPECT_EQ(a.last_executed_at, 50);
    EXPECT_EQ(a.last_scheduled_at, 50);
    // The new session is appended after the old one, and the empty id from the third case is not
    // in the list.
    EXPECT_EQ(a.session_ids, (std::vector<std::string>{"s1", "s2"}));
    auto b = run(store->get("b")).value();
    EXPECT_EQ(b.last_executed_at, 550);
    // The two times are raised separately: 550 replaces the executed time of 500, but is below the
    // scheduled 600, which stays.
    EXPECT_EQ(b.last_scheduled_at, 600);
    EXPECT_EQ(code_of(run(store->import_legacy_execution_state("zz", 1, std::nullopt, 1)).error()), "not_found");
}

// A migrated task created running in one session holds that session's lifecycle lock while it
// is written; one created stopped protects nothing and waits for nobody.
TEST_F(MigrationTest, ProtectedSessionIsLockedWhileMigrating) {
    auto store = open();
    // Takes the lifecycle lock of "sess-1" for the test itself, so a creation that needs the same
    // lock has to wait until it is released below.
    SessionLifecycleGuard held = run([](LockTable locks) -> runtime::awaitable<SessionLifecycleGuard> {
        co_return co_await acquire_session_lifecycle(locks, one_id("sess-1"));
    }(session_locks));
    TaskCreateDirectInput in = direct_input();
    in.run_mode = TaskRunMode::single_session;
    in.preselected_session_id = "sess-1";

    // Runs while the lock is held. If a stopped task asked for it too, this call would never
    // return.
    ASSERT_TRUE(run(store->create_migrated_with_id("stopped_row", in, "m", TaskStatus::stopped)));

    // Atomic because it is set by the spawned task and polled by the test's own thread.
    std::atomic<bool> done{false};
    // The values go in as parameters and not as captures: a coroutine copies its parameters into
    // its own frame, while captures live in the lambda object and are not kept alive by the
    // coroutine.
    auto migrate = [](std::shared_ptr<TaskStore> s, TaskCreateDirectInput input,
                      std::atomic<bool>* flag) -> runtime::awaitable<void> {
        std::string message = "m";
        auto created = co_await s->create_migrated_with_id("running_row", std::move(input), std::move(message),
                                                            TaskStatus::running);
        EXPECT_TRUE(created) << created.error();
        *flag = true;
    };
    auto handle = runtime::spawn(migrate(store, in, &done));
    // Gives the spawned task time to reach the lock; a migration that didn't wait for it would
    // normally be finished by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_FALSE(done.load()) << "the migration went ahead without the session's lock";
    // Must come before the join, which would otherwise wait for a task that is itself waiting for
    // this lock.
    held.release();
    // Waits for the task to end before the flag is read. The flag is a local variable that the
    // task writes through a pointer, so the test may not return before the task is done.
    runtime::block_on([](runtime::TaskHandle h) -> runtime::awaitable<void> { co_await h.join(); }(handle));
    EXPECT_TRUE(done.load());
}

} // namespace
} // namespace pm::tasks
