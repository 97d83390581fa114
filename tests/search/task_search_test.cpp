/*
 * Runs task and thought search over stores in a temporary home and compares the hits by id,
 * snippet and order. make_snippet is tested by itself first, since the task expectations further
 * down depend on its 90-and-91 byte window. The fixture gathers task lines in memory and
 * open_store writes them out, so tasks have to be added before the store is opened; the thought
 * test hands its store a ready index instead.
 */
#include "search/search_engine.hpp"

#include "../tasks/tasks_test_util.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "search_fixture.hpp"
#include "tasks/task_docs.hpp"
#include "tasks/thought_store.hpp"

#include <gtest/gtest.h>

namespace pm::search {
namespace {

namespace fs = std::filesystem;
using pm::tasks::test::run;

// The window keeps 90 bytes before the match and 91 after it, whatever the match's own length: the
// first text loses 30 of its 120 a's and 29 of its 120 b's. An ellipsis marks only a side that was
// cut.
TEST(MakeSnippet, Windows) {
    std::string before(120, 'a'), after(120, 'b');
    std::string text = before + "MATCH" + after;
    std::string s = make_snippet(text, "match", 180);
    EXPECT_EQ(s, "\u2026" + std::string(90, 'a') + "MATCH" + std::string(91, 'b') + "\u2026");
    EXPECT_EQ(make_snippet("short MATCH here", "match", 180), "short MATCH here");
    // Both sides of the limit: 91 b's after the match fit exactly and get no ellipsis, while a
    // 92nd is dropped and replaced by one. The 50 a's lie within the 90 allowed, so the start
    // stays whole.
    EXPECT_EQ(make_snippet(std::string(50, 'a') + "x" + std::string(91, 'b'), "x", 180), std::string(50, 'a') + "x" + std::string(91, 'b'));
    EXPECT_EQ(make_snippet(std::string(50, 'a') + "x" + std::string(92, 'b'), "x", 180),
              std::string(50, 'a') + "x" + std::string(91, 'b') + "\u2026");
    // No query or no match: the first `width` characters, no ellipsis.
    std::string chinese;
    for (int i = 0; i < 200; ++i) chinese += "中";
    EXPECT_EQ(core::text::char_count(make_snippet(chinese, "", 180)), 180u);
    EXPECT_EQ(core::text::char_count(make_snippet(chinese, "zz", 180)), 180u);
    // Three-byte characters: 30 before the match, 31 after.
    std::string window = make_snippet(chinese + "文" + chinese, "文", 180);
    // 30 characters are 90 bytes. 91 bytes would end inside the 31st character after the match, so
    // the window runs on to its end, 93 bytes.
    EXPECT_EQ(window, "\u2026" + std::string(core::text::first_chars(chinese, 30)) + "文" +
                          std::string(core::text::first_chars(chinese, 31)) + "\u2026");
}

class TaskSearchTest : public ::testing::Test {
protected:
    pm::test::TempHome home;
    fs::path data = home.data_dir();

    void add_task(std::string id, std::string name, std::int64_t updated, std::vector<std::string> tags = {},
                  std::optional<std::string> description = std::nullopt, std::string workspace = "w1",
                  tasks::TaskStatus status = tasks::TaskStatus::todo, bool deleted = false) {
        tasks::Task t;
        t.id = std::move(id);
        t.name = std::move(name);
        t.tags = std::move(tags);
        t.description = std::move(description);
        t.workspace_id = std::move(workspace);
        t.status = status;
        t.created_at = 1;
        t.updated_at = updated;
        t.deleted = deleted;
        lines += tasks::task_to_compact_json(t) + "\n";
    }
    std::shared_ptr<tasks::TaskStore> open_store() {
        test::write_file(data / "tasks.jsonl", lines);
        return tasks::TaskStore::open(data);
    }
    std::string lines;
};

TEST_F(TaskSearchTest, RulesInOrder) {
    add_task("t1", "Quarterly report", 50);
    add_task("t2", "Groceries", 40, {"alpha", "Beta"});
    add_task("t3", "Plan", 30, {}, "Write the REPORT outline");
    add_task("t4", "Doc only", 20);
    // t6 and t5 are the newest matches by name; t5 is left out for being deleted, while t6 heads
    // the results because no workspace was asked for.
    add_task("t5", "Gone report", 60, {}, std::nullopt, "w1", tasks::TaskStatus::todo, true);
    add_task("t6", "Other workspace report", 70, {}, std::nullopt, "w2", tasks::TaskStatus::done);
    auto store = open_store();
    auto doc_dir = tasks::task_docs_dir(data, "t4").value();
    test::write_file(doc_dir / "task.md", std::string(100, 'x') + " the report is here " + std::string(100, 'y'));
    test::write_file(tasks::task_docs_dir(data, "t2").value() / "task.md", "\xFF\xFE report");  // not UTF-8: no match

    test::LogCapture logs;
    auto r = run(search_tasks(store, "  Report ", std::nullopt, 50));
    std::vector<std::string> got;
    for (const auto& h : r.hits) got.push_back(h.id + "=" + h.snippet);
    // Newest first by updated_at: 70, 50, 30, 20. For t4 the match starts at byte 105, so the
    // window opens at 15 and keeps 85 x's; of the 91 bytes after the match 9 are " is here ",
    // which leaves 82 y's.
    EXPECT_EQ(got, (std::vector<std::string>{"t6=Other workspace report", "t1=Quarterly report",
                                             "t3=Write the REPORT outline",
                                             "t4=\u2026" + std::string(90 - 5, 'x') + " the report is here " +
                                                 std::string(82, 'y') + "\u2026"}));
    EXPECT_EQ(r.total, 4u);
    EXPECT_EQ(r.hits[0].status, "done");
    EXPECT_EQ(logs.matching("[search] task query=\"  Report \" \u2192 4 hits (").size(), 1u);

    r = run(search_tasks(store, "beta", std::nullopt, 50));
    ASSERT_EQ(r.hits.size(), 1u);
    // A tag match shows the whole tag list in its stored case, not just the tag that matched.
    EXPECT_EQ(r.hits[0].snippet, "tags: alpha, Beta");

    r = run(search_tasks(store, "report", std::string("w1"), 50));
    EXPECT_EQ(r.total, 3u);
    // An empty workspace is still a filter, and no task here passes it; std::nullopt is what
    // searches across workspaces.
    r = run(search_tasks(store, "report", std::string(""), 50));
    EXPECT_EQ(r.total, 0u);
    r = run(search_tasks(store, "", std::nullopt, 2));
    ASSERT_EQ(r.hits.size(), 2u);
    EXPECT_EQ(r.hits[0].id, "t6");
    EXPECT_EQ(r.hits[0].snippet, "");
    EXPECT_EQ(run(search_tasks(store, "report", std::nullopt, 0)).total, 0u);
    EXPECT_EQ(run(search_tasks(nullptr, "report", std::nullopt, 5)).total, 0u);

    OrderedJson j = run(search_tasks(store, "groceries", std::nullopt, 5));
    EXPECT_EQ(j.dump(), R"({"hits":[{"id":"t2","name":"Groceries","snippet":"Groceries","status":"todo","workspaceId":"w1","updatedAt":40}],"total":1})");
}

TEST(ThoughtSearch, ContentTagsAndArchived) {
    pm::test::TempHome home;
    tasks::ThoughtStore::Index index;
    // id is copied into the thought, not moved, because the map key and the file path still need
    // it.
    auto add = [&](std::string id, std::string content, std::vector<std::string> tags, std::int64_t updated, bool archived) {
        tasks::Thought t;
        t.id = id;
        t.content = std::move(content);
        t.tags = std::move(tags);
        t.updated_at = updated;
        t.archived = archived;
        index.emplace(id, tasks::ThoughtStore::Entry{t, home.path() / (id + ".md")});
    };
    add("a", "Buy milk and bread", {"shopping"}, 10, false);
    add("b", "Old idea about milk", {}, 20, true);
    add("c", std::string(300, 'z'), {"Milky"}, 5, false);
    auto store = std::make_shared<tasks::ThoughtStore>(home.path(), std::move(index));
    auto r = run(search_thoughts(store, "MILK", 50));
    std::vector<std::string> ids;
    for (const auto& h : r.hits) ids.push_back(h.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));  // archived included, newest first
    EXPECT_EQ(r.hits[2].snippet, std::string(180, 'z'));         // a tag match shows the content's start
    EXPECT_EQ(r.hits[2].tags, std::vector<std::string>{"Milky"});
    // total counts the hits returned, not the matches: three thoughts match milk, but a limit of 1
    // gives 1.
    EXPECT_EQ(run(search_thoughts(store, "milk", 1)).total, 1u);
    EXPECT_EQ(run(search_thoughts(store, "", 50)).total, 3u);
    EXPECT_EQ(run(search_thoughts(nullptr, "milk", 50)).total, 0u);
}

} // namespace
} // namespace pm::search
