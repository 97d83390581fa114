/*
 * Exercises the documents a task keeps on disk: which ids may serve as folder names, where the
 * folder and its markdown files lie, how a listing mirrors the disk, how text is written
 * atomically, and how a dispatch prompt is derived from task.md. The tests that touch the disk
 * each build their own TempHome, so they share no state and need no order. Error texts are pinned
 * in full where they are fixed, and by prefix where the tail comes from the operating system.
 */
#include "tasks/task_docs.hpp"

#include "pm/json.hpp"
#include "support/temp_home.hpp"
#include "tasks_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace pm::tasks {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::read_file;
using test::write_file;

TEST(TaskDocs, SafeIds) {
    struct Case {
        std::string value;
        std::string expected;  // empty: accepted
    };
    // The rows sit on both sides of each limit: 128 characters pass and 129 fail, lpt3 is reserved
    // while LPT10 and COM0 are not. "../etc" breaks two rules, and its expected text pins that the
    // leading dot is reported before the slash. An offending character is quoted whole, so the two
    // UTF-8 bytes C3 A9 appear together as one character.
    const Case cases[] = {
        {"3f0c1e2a-7b4d-4c1e-9a2b-0123456789ab", ""},
        {"", "taskId is empty or too long"},
        {std::string(128, 'a'), ""},
        {std::string(129, 'a'), "taskId is empty or too long"},
        {".hidden", "taskId may not start with '.'"},
        {"../etc", "taskId may not start with '.'"},
        {"a/b", "taskId contains invalid character '/'"},
        {"a'b", "taskId contains invalid character '\\''"},
        {"a\\b", "taskId contains invalid character '\\\\'"},
        {"a\nb", "taskId contains invalid character '\\n'"},
        {"a\x01", "taskId contains invalid character '\\u{1}'"},
        {"caf\xC3\xA9", "taskId contains invalid character '\xC3\xA9'"},
        {"lpt3", "taskId matches a Windows reserved device name (LPT3)"},
        {"con", "taskId matches a Windows reserved device name (CON)"},
        {"COM0", ""},
        {"LPT10", ""},
        {"CONX", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto checked = validate_safe_id(c.value, "taskId");
        if (c.expected.empty()) {
            // The streamed error() is evaluated only when the expectation fails, so it is not
            // called on an accepted id.
            EXPECT_TRUE(checked) << checked.error();
        } else {
            // ASSERT rather than EXPECT, because the next line reads error(), which needs a failed
            // result.
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), c.expected);
        }
    }
}

TEST(TaskDocs, FolderAndDocumentNames) {
    pm::test::TempHome home;
    const std::string id = "3f0c1e2a-7b4d-4c1e-9a2b-0123456789ab";
    EXPECT_EQ(task_docs_dir(home.data_dir(), id).value(), home.data_dir() / "tasks" / id);
    // The id is checked before a path is handed out: "../x" gives an error, not a path that climbs
    // out of tasks.
    EXPECT_EQ(task_docs_dir(home.data_dir(), "../x").error(), "taskId may not start with '.'");
    // The id is valid here, so the error can only come from the absent data dir.
    EXPECT_EQ(task_docs_dir(std::nullopt, id).error(), "cannot resolve brantovo data dir for task docs");

    EXPECT_EQ(task_doc_filename("alignment").value(), "alignment.md");
    // Names match exactly: a capital letter or an added extension makes them unknown.
    EXPECT_EQ(task_doc_filename("Task").error(), "unknown doc name: Task (expected task|verify|progress|alignment)");
    EXPECT_EQ(task_doc_filename("task.md").error(),
              "unknown doc name: task.md (expected task|verify|progress|alignment)");
}

TEST(TaskDocs, ListingFollowsTheDisk) {
    pm::test::TempHome home;
    auto folder = home.data_dir() / "tasks" / "t1";
    auto json_of = [](const TaskDocs& docs) {
        OrderedJson out;
        task_docs_to_ordered(docs, out);
        return out.dump();
    };
    // Nothing has been written for t1 yet, but dir and taskMd are listed all the same; the other
    // documents get no key until they are found. Comparing the dumped string also pins the key
    // order.
    EXPECT_EQ(json_of(build_task_docs(home.data_dir(), "t1").value()),
              R"({"dir":")" + folder.string() + R"(","taskMd":")" + (folder / "task.md").string() + R"("})");

    write_file(folder / "progress.md", "50%");
    write_file(home.path() / "elsewhere.md", "x");
    // A link to an existing file counts as a document, and the listing gives the link's own path
    // rather than its target's.
    fs::create_symlink(home.path() / "elsewhere.md", folder / "verify.md");
    fs::create_symlink(home.path() / "missing.md", folder / "alignment.md");
    auto docs = build_task_docs(home.data_dir(), "t1").value();
    EXPECT_EQ(docs.progress_md, (folder / "progress.md").string());
    EXPECT_EQ(docs.verify_md, (folder / "verify.md").string());
    EXPECT_FALSE(docs.alignment_md);  // a dangling link is no document

    TaskWithDocs with{test::make_task("t1"), docs, TaskExecutionState::stop_failed, std::string("stuck")};
    auto reply = task_with_docs_to_json(with);
    EXPECT_EQ(reply["id"], "t1");
    EXPECT_EQ(reply["docs"]["progressMd"], (folder / "progress.md").string());
    EXPECT_EQ(reply["executionState"], "stop_failed");
    EXPECT_EQ(reply["executionError"], "stuck");
}

TEST(TaskDocs, AtomicTextWrites) {
    pm::test::TempHome home;
    // Neither a nor b exists, so the first write must create both; the second must replace an
    // existing file.
    auto target = home.path() / "a" / "b" / "alignment.md";
    ASSERT_TRUE(write_atomic_text(target, "first"));
    ASSERT_TRUE(write_atomic_text(target, "second"));
    EXPECT_EQ(read_file(target), "second");
    // Nothing beside it but the document: no temporary stays.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
    // Modes are 0600 for the document and 0700 for the folder the write created. Masking with
    // perms::all keeps the set-id and sticky bits in the comparison.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(target.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    // The target cannot be replaced: the write fails at its rename and leaves no temporary.
    const auto folder = home.path() / "a" / "b" / "verify.md";
    // The child makes verify.md a non-empty directory, which a rename cannot replace with a file.
    fs::create_directories(folder / "blocker");
    auto failed = write_atomic_text(folder, "third");
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith("rename: "));
    EXPECT_THAT(failed.error(), HasSubstr("(os error "));
    EXPECT_EQ(read_file(target), "second");
    // The two entries are alignment.md and the verify.md directory; a temporary left behind would
    // make three.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 2);

    // A regular file stands where the parent directory should be, so the write already fails at
    // creating the directory.
    write_file(home.path() / "file", "");
    EXPECT_THAT(write_atomic_text(home.path() / "file" / "task.md", "x").error(), StartsWith("Failed to create dir: "));
}

// Writes of one document at the same time never meet in a temporary: the document is one of
// them whole.
TEST(TaskDocs, ConcurrentWritesOfOneDocumentNeverInterleave) {
    pm::test::TempHome home;
    auto target = home.path() / "task.md";
    std::vector<std::string> contents;
    // Each content repeats its own letter at its own length, from 200000 of 'a' to 200005 of 'f',
    // so a mixed or truncated file equals none of the six.
    for (int i = 0; i < 6; ++i) contents.push_back(std::string(200'000 + i, static_cast<char>('a' + i)));
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (const auto& content : contents) {
        // Each thread copies its content, while target and failures are shared by reference; the
        // joins below keep both alive for as long as the threads use them.
        writers.emplace_back([&, content] {
            for (int round = 0; round < 10; ++round) {
                if (!write_atomic_text(target, content)) ++failures;
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string now = read_file(target);
    // Which writer renames last is not determined, so any one of the six is accepted. The message
    // prints the size instead of some 200 kB of text.
    EXPECT_NE(std::find(contents.begin(), contents.end(), now), contents.end()) << now.size() << " bytes";
    for (const auto& entry : fs::directory_iterator(home.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("task.md.tmp")) << entry.path();
}

TEST(TaskDocs, DispatchPrompt) {
    pm::test::TempHome home;
    auto task = test::make_task("t1");
    auto md = home.data_dir() / "tasks" / "t1" / "task.md";

    auto missing = compose_dispatch_prompt(home.data_dir(), task);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), StartsWith("Failed to read task.md for t1 (" + md.string() + "): "));

    struct Case {
        std::string content;
        std::string expected;
    };
    // Surrounding whitespace is trimmed, and a file of whitespace alone counts as empty. The byte
    // FF can never occur in valid UTF-8, so the third row fails at decoding.
    const Case cases[] = {
        {"\n  Fix the build  \n", "执行任务：Fix the build"},
        {"  \n\n \t", "error: task.md is empty for direct-dispatch task t1"},
        {"bad \xFF bytes", "error: Failed to read task.md for t1 (" + md.string() + "): stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(md, c.content);
        auto prompt = compose_dispatch_prompt(home.data_dir(), task);
        // Value and error are folded into one string, so a single expected field covers both
        // outcomes.
        EXPECT_EQ(prompt ? *prompt : "error: " + prompt.error(), c.expected);
    }

    auto aligned = test::make_task("t2");
    aligned.dispatch_origin = TaskDispatchOrigin::ai_aligned;
    // No task.md was written for t2, and the prompt still succeeds: for this origin it is built
    // from the id, not from the document.
    EXPECT_EQ(compose_dispatch_prompt(home.data_dir(), aligned).value(), "/task-implement t2");
    auto attached = test::make_task("t3");
    attached.dispatch_origin = TaskDispatchOrigin::attached_session;
    EXPECT_EQ(compose_dispatch_prompt(home.data_dir(), attached).error(),
              "attached-session task t3 is already bound to a live session and cannot be dispatched");
}

} // namespace
} // namespace pm::tasks
