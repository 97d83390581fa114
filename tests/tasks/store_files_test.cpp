// What lies at the names the task and thought stores wrote through before (their fixed temporary
// names) never stops or redirects a write.
#include "tasks/task_store.hpp"
#include "tasks/thought_store.hpp"

#include "pm/json.hpp"
#include "support/nonregular_files.hpp"
#include "tasks_test_util.hpp"

#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace pm::tasks {
namespace {

namespace fs = std::filesystem;
using test::make_task;
using test::read_file;
using test::run;

class StoreFilesTest : public test::TaskStoreFixture {
protected:
    Result<void> update_prompt(TaskStore& store, const std::string& id, const std::string& prompt) {
        auto input = task_update_input_from_json(Json{{"id", id}, {"prompt", prompt}});
        if (!input) return error(input.error());
        auto updated = run(store.update(std::move(*input)));
        if (!updated) return error(updated.error());
        return ok();
    }
    static Result<void> add(TaskStore& store, const Task& task) {
        return run([](TaskStore* s, Task t) -> runtime::awaitable<Result<void>> {
            auto write = co_await s->lock_write();
            co_return co_await s->commit_task_locked(write, t);
        }(&store, task));
    }
    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
};

// A FIFO nobody reads, a link to a file of the user's and a folder, each planted at a name a store
// wrote through before: tasks.jsonl.tmp (after the start and before it, where it stays, being
// young), a task document's "task.tmp" and a thought's "<id>.md.tmp". Each write succeeds at once
// without opening it, the user's file keeps its text, what was stored is all there when read
// again, and what the stores made is the user's alone: folders 0700, files 0600.
TEST_F(StoreFilesTest, WritesGoNeitherIntoNorThroughWhatLiesAtTheirFormerTemporaryNames) {
    const fs::path victim = home.path() / "victim.txt";
    const std::string victim_text = "the user's own words\n";
    struct Case {
        const char* name;
        bool planted_before_open;
        std::function<fs::path()> where;
        // The write, on stores opened in this case's data folder, and what must read back.
        std::function<Result<void>(TaskStore&, ThoughtStore&)> write;
        std::function<void(TaskStore&, ThoughtStore&)> check;
    };
    std::optional<Thought> thought;
    fs::path thought_file;
    const Case cases[] = {
        {"tasks.jsonl.tmp", false, [&] { return dir() / "tasks.jsonl.tmp"; },
         [&](TaskStore& s, ThoughtStore&) -> Result<void> {
             auto changed = run(s.update_status(to("a", TaskStatus::running)));
             if (!changed) return error(changed.error());
             return update_prompt(s, "b", "b's prompt");
         },
         [&](TaskStore& s, ThoughtStore&) {
             EXPECT_EQ(run(s.get("a"))->status, TaskStatus::running);
             EXPECT_TRUE(run(s.get("b")));
             EXPECT_EQ(read_file(docs("b") / "task.md"), "b's prompt");
             EXPECT_EQ(mode_of(file()), 0600u);
             EXPECT_EQ(mode_of(docs("b") / "task.md"), 0600u);
             EXPECT_EQ(mode_of(docs("b")), 0700u);
             EXPECT_EQ(mode_of(dir() / "tasks"), 0700u);
         }},
        {"tasks.jsonl.tmp left before the start", true, [&] { return dir() / "tasks.jsonl.tmp"; },
         [&](TaskStore& s, ThoughtStore&) { return add(s, make_task("c", TaskStatus::todo, 3)); },
         [&](TaskStore& s, ThoughtStore&) {
             EXPECT_TRUE(run(s.get("a")));
             EXPECT_TRUE(run(s.get("c")));
             EXPECT_EQ(mode_of(file()), 0600u);
         }},
        {"task.tmp", false, [&] { return docs("a") / "task.tmp"; },
         [&](TaskStore& s, ThoughtStore&) { return update_prompt(s, "a", "new prompt"); },
         [&](TaskStore&, ThoughtStore&) {
             EXPECT_EQ(read_file(docs("a") / "task.md"), "new prompt");
             EXPECT_EQ(mode_of(docs("a") / "task.md"), 0600u);
         }},
        {"<id>.md.tmp", false,
         [&] { return thought_file.parent_path() / (thought->id + ".md.tmp"); },
         [&](TaskStore&, ThoughtStore& t) -> Result<void> {
             ThoughtUpdateInput edit;
             edit.content = "edited";
             auto updated = run(t.update(thought->id, edit));
             if (!updated) return error(updated.error());
             return ok();
         },
         [&](TaskStore&, ThoughtStore&) {
             auto reopened = ThoughtStore::open(dir() / "thoughts");
             EXPECT_EQ(run(reopened->get(thought->id))->content, "edited");
             EXPECT_EQ(mode_of(thought_file), 0600u);
             EXPECT_EQ(mode_of(thought_file.parent_path()), 0700u);
             EXPECT_EQ(mode_of(dir() / "thoughts"), 0700u);
         }},
    };
    for (const auto& c : cases) {
        for (std::string_view kind : pm::test::kPlantedKinds) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::string(kind));
            fs::remove_all(dir());
            test::write_file(victim, victim_text);
            test::write_file(file(), test::lines_of({make_task("a", TaskStatus::todo, 1), make_task("b", TaskStatus::todo, 2)}));
            {
                auto first = ThoughtStore::open(dir() / "thoughts");
                thought = run(first->create({"first", {}})).value();
                thought_file = first->file_path_for(*thought);
            }
            if (c.planted_before_open) pm::test::plant(kind, c.where(), victim);
            auto store = open();
            auto thoughts = ThoughtStore::open(dir() / "thoughts");
            if (!c.planted_before_open) pm::test::plant(kind, c.where(), victim);

            const auto start = std::chrono::steady_clock::now();
            auto written = c.write(*store, *thoughts);
            const auto took = std::chrono::steady_clock::now() - start;
            ASSERT_TRUE(written) << written.error();
            EXPECT_LT(took, std::chrono::milliseconds(500));
            EXPECT_EQ(read_file(victim), victim_text);
            // Nothing was taken away from what lies there either.
            EXPECT_TRUE(fs::exists(fs::symlink_status(c.where())));

            c.check(*store, *thoughts);
            auto reopened = open();
            c.check(*reopened, *thoughts);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
        }
    }
}

} // namespace
} // namespace pm::tasks
