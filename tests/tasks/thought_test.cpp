/*
 * Checks thoughts at three levels: the text format of a single file, the store that keeps the
 * files in folders below one root, and the commands that reach the store through the IPC registry.
 * The format tests work on strings and touch no disk. The store tests run in a temporary home and
 * compare what the store answers with what lies on disk, in places by opening a second store on
 * the same root. The command fixture extends the store fixture and sends JSON through the
 * registry, so it also covers how arguments are read and replies are shaped.
 */
#include "tasks/thought.hpp"

#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "support/temp_home.hpp"
#include "tasks/task_store.hpp"
#include "tasks/thought_commands.hpp"
#include "tasks/thought_store.hpp"
#include "tasks_test_util.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>

namespace pm::tasks {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::run;
using V = std::vector<std::string>;

// ---- Record and file format ----
TEST(ThoughtTags, Parsing) {
    struct Case {
        std::string_view text;
        V tags;
    };
    // A tag needs a hash at the start or after a character that cannot belong to a word: "(#idea)"
    // counts, "note#idea" does not, and in "#a#b" the second hash follows a letter. Repeats are
    // dropped, but "Idea" and "idea" are two tags. Chinese characters and kana continue a tag,
    // whereas the é of "#café" ends it at "caf".
    const Case cases[] = {
        {"#idea at start", {"idea"}},
        {"note#idea", {}},
        {"(#idea)", {"idea"}},
        {"#a#b", {"a"}},
        {"#a #b #a", {"a", "b"}},
        {"#Idea #idea", {"Idea", "idea"}},
        {"#中文标签 rest", {"中文标签"}},
        {"#café", {"caf"}},
        {"#", {}},
        {"# a", {}},
        {"##a", {}},
        {"#ab.c", {"ab"}},
        {"x，#全角", {"全角"}},
        {"a\n#next-line_1", {"next-line_1"}},
        {"【#ひらがな】", {"ひらがな"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_tags(c.text), c.tags);
    }
}

TEST(ThoughtFile, RoundTripWithTagsAndLists) {
    Thought t;
    t.id = "11111111-2222-4333-8444-555555555555";
    t.content = "Plan #work and #家 \"quoted\"";
    t.tags = parse_tags(t.content);
    // The comma inside the second name shows that the list is read as quoted strings and not split
    // at commas.
    t.images = {"img/a.png", "b,c.png"};
    t.converted_task_ids = {"task-1"};
    t.created_at = 1'700'000'000'000;
    t.updated_at = 1'700'000'000'500;
    t.archived = true;
    const std::string text = serialize_thought(t);
    // Compares the full text, so the order of the fields and the blank line after the front matter
    // are part of the format. The quotes in the content are written without escaping.
    EXPECT_EQ(text, "---\nid: 11111111-2222-4333-8444-555555555555\ncreatedAt: 1700000000000\n"
                    "updatedAt: 1700000000500\ntags: [\"work\",\"家\"]\nimages: [\"img/a.png\",\"b,c.png\"]\n"
                    "convertedTaskIds: [\"task-1\"]\narchived: true\n---\n\nPlan #work and #家 \"quoted\"\n");
    EXPECT_EQ(parse_thought_file(text).value(), t);

    std::string crlf;
    // Turns each line end into CR LF; a file saved that way has to read back as the same thought.
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(parse_thought_file(crlf).value(), t);
}

TEST(ThoughtFile, ContentLineEnds) {
    Thought t;
    t.id = "x";
    t.created_at = t.updated_at = 1;
    t.content = "a";
    EXPECT_THAT(serialize_thought(t), ::testing::EndsWith("---\n\na\n"));
    t.content = "a\n";
    // A content that already ends its line gets no second line end, so "a" and "a\n" are written
    // alike and both read back as "a".
    EXPECT_THAT(serialize_thought(t), ::testing::EndsWith("---\n\na\n"));
    EXPECT_EQ(parse_thought_file(serialize_thought(t))->content, "a");
    t.content = "\n\n  indented  \n\t";
    // Reading drops the blank lines in front and the white space at the end, but keeps the
    // indentation of the first line with text.
    EXPECT_EQ(parse_thought_file(serialize_thought(t))->content, "  indented");
    t.content = "";
    EXPECT_THAT(serialize_thought(t), ::testing::EndsWith("---\n\n\n"));
}

TEST(ThoughtFile, LenientReading) {
    struct Case {
        std::string text;
        std::string error;  // empty: readable
    };
    // An opening fence without a closing one counts as no front matter, and a createdAt that is no
    // number counts as missing. The last case is readable in spite of its flaws: unknown lines are
    // skipped and list entries may lack quotes.
    const Case cases[] = {
        {"no front matter", "missing frontmatter"},
        {"---\nid: a\ncreatedAt: 1\n", "missing frontmatter"},
        {"---\ncreatedAt: 1\n---\n", "missing id"},
        {"---\nid: a\ncreatedAt: soon\n---\n", "missing createdAt"},
        {"---\nid: a\ncreatedAt: +5\nupdatedAt: x\narchived:  true \ntags: [a, \"b\", c]\nimages: nonsense\n"
         "junk line\nother: 1\n---\nbody",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parse_thought_file(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error(), c.error);
            // The checks below are written for the one readable case, so the refused ones stop
            // here.
            continue;
        }
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(t->created_at, 5);
        // The updatedAt of "x" is unreadable, so the value falls back to createdAt, which was read
        // as 5 from "+5".
        EXPECT_EQ(t->updated_at, 5);
        EXPECT_TRUE(t->archived);
        EXPECT_EQ(t->tags, (V{"a", "b", "c"}));
        // A list that cannot be read becomes an empty one instead of failing the whole file.
        EXPECT_TRUE(t->images.empty());
        EXPECT_EQ(t->content, "body");
    }
    // A value other than true, here "yes", leaves the thought unarchived and is no error.
    EXPECT_FALSE(parse_thought_file("---\nid: a\ncreatedAt: 1\narchived: yes\n---\n")->archived);
    // Decoding keeps repeated entries; removing them is the separate step tested two lines down.
    EXPECT_EQ(decode_string_list(R"(["a","","a"])"), (V{"a", "", "a"}));
    EXPECT_EQ(encode_string_list({}), "[]");
    // The first occurrence decides the position, and the comparison is case-sensitive: the second
    // "b" goes, "A" stays beside "a".
    EXPECT_EQ(dedup_preserving_order({"b", "a", "b", "A"}), (V{"b", "a", "A"}));
}

// ---- Store ----
class ThoughtStoreTest : public pm::test::TempHomeTest {
protected:
    fs::path root() const { return home.data_dir() / "thoughts"; }
    static std::string read_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static void write_file(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // Creates a thought without images and returns it as the store made it, with its id, tags and
    // times filled in.
    Thought create(ThoughtStore& store, std::string content) {
        return run(store.create({std::move(content), {}})).value();
    }
};

TEST_F(ThoughtStoreTest, LoadsOnlyMonthFolderMarkdownFiles) {
    // The least a file needs to be readable. The body repeats the id.
    auto good = [](std::string id) { return "---\nid: " + id + "\ncreatedAt: 1\n---\n\n" + id + "\n"; };
    // Of these files only the first two load: they sit exactly one folder below the root and end
    // in lower-case ".md". The folder's name need not look like a month, and the id comes from the
    // front matter, not from the file name.
    write_file(root() / "2025-01" / "a.md", good("a"));
    write_file(root() / "elsewhere" / "named-otherwise.md", good("b"));
    write_file(root() / "top.md", good("c"));
    write_file(root() / "2025-01" / "deep" / "d.md", good("d"));
    write_file(root() / "2025-01" / "e.MD", good("e"));
    write_file(root() / "2025-01" / "f.md.tmp", good("f"));
    // An unreadable file is left out of the list without stopping the open.
    write_file(root() / "2025-01" / "broken.md", "no front matter");
    auto store = ThoughtStore::open(root());
    ThoughtListFilter all;
    // The default filter hides archived thoughts; this one makes sure nothing that was loaded is
    // missed.
    all.archived = ThoughtArchiveFilter::all;
    V ids;
    for (const auto& t : run(store->list(all))) ids.push_back(t.id);
    // Both thoughts have the same createdAt, so the check does not rely on their order in the
    // list.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (V{"a", "b"}));
    EXPECT_EQ(read_file(root() / "2025-01" / "broken.md"), "no front matter");

    // A thought keeps the file it was loaded from.
    ThoughtUpdateInput edit;
    // With createdAt 1 the date would lead to the folder 1970-01, so finding the new text in
    // "elsewhere" shows that the loaded path is remembered and not worked out again.
    edit.content = "changed #t";
    ASSERT_TRUE(run(store->update("b", edit)));
    EXPECT_THAT(read_file(root() / "elsewhere" / "named-otherwise.md"), HasSubstr("changed #t"));
}

// A write killed before its rename leaves its temporary beside the thought ("<id>.md.tmp" of
// earlier versions, "<id>.md.tmp.<pid>.<random>" now); the next open removes it unless it is so young
// that a write may still be on its way.
TEST_F(ThoughtStoreTest, OpenRemovesTheTemporariesKilledWritesLeft) {
    const std::string a = "---\nid: a\ncreatedAt: 1\n---\n\nkept\n";
    write_file(root() / "2025-01" / "a.md", a);
    struct Case {
        fs::path path;
        bool leftover;  // an hour old; otherwise written just now
        bool kept;
    };
    // A file goes only if it is old, has ".md.tmp" in its name and lies one folder below the root.
    // The last three rows are old as well, but each misses the name or the depth and is kept.
    const Case cases[] = {
        {root() / "2025-01" / "a.md.tmp", true, false},
        {root() / "2025-01" / "a.md.tmp.4242.1", true, false},  // the writer's own
        {root() / "2025-01" / "a.md.tmp.4242.2", false, true},
        {root() / "2025-02" / "b.md.tmp", true, false},
        {root() / "2025-02" / "c.md.tmp", false, true},
        {root() / "2025-02" / "c.tmp", true, true},
        {root() / "top.md.tmp", true, true},
        {root() / "2025-02" / "deep" / "d.md.tmp", true, true},
    };
    for (const auto& c : cases) {
        // Sets the time of last change back by an hour; the files from the other branch are only
        // moments old.
        if (c.leftover) test::write_leftover(c.path);
        else write_file(c.path, "in progress");
    }
    auto store = ThoughtStore::open(root());
    for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept) << c.path;
    // Clearing the temporaries of a.md must not touch a.md itself.
    EXPECT_EQ(read_file(root() / "2025-01" / "a.md"), a);
    EXPECT_EQ(run(store->get("a"))->content, "kept");
}

TEST_F(ThoughtStoreTest, CreateFilesByUtcMonthAndReloads) {
    auto store = ThoughtStore::open(root());
    auto t = create(*store, "hello #one #two");
    EXPECT_EQ(t.tags, (V{"one", "two"}));
    // The length of a UUID in its usual text form: 32 digits and 4 hyphens.
    EXPECT_EQ(t.id.size(), 36u);
    auto path = store->file_path_for(t);
    EXPECT_TRUE(fs::exists(path));
    // Going up twice from the file reaches the root, so exactly one folder lies between them.
    EXPECT_EQ(path.parent_path().parent_path(), root());

    Thought feb;
    feb.id = "f";
    feb.created_at = 1'738'341'000'000;  // 2025-01-31T16:30:00Z, 00:30 on 1 February at UTC+8
    // The path is worked out from the record handed in; no thought "f" was ever stored.
    EXPECT_EQ(store->file_path_for(feb), root() / "2025-01" / "f.md");

    auto reopened = ThoughtStore::open(root());
    EXPECT_EQ(run(reopened->get(t.id)).value(), t);
}

TEST_F(ThoughtStoreTest, UpdateArchiveAndLink) {
    auto store = ThoughtStore::open(root());
    auto t = create(*store, "first #a");
    ThoughtUpdateInput images_only;
    // Content is left unset, so the tags drawn from the earlier content have to survive the
    // update.
    images_only.images = V{"x.png"};
    auto updated = run(store->update(t.id, images_only)).value();
    EXPECT_EQ(updated.tags, (V{"a"}));
    // Not a strict comparison, since the create and the update can fall in the same millisecond.
    EXPECT_GE(updated.updated_at, t.updated_at);

    ThoughtUpdateInput empty_content;
    empty_content.content = "";
    EXPECT_TRUE(run(store->update(t.id, empty_content))->tags.empty());

    EXPECT_EQ(run(store->update("nope", {})).error(), "Thought not found: nope");

    auto archived = run(store->set_archived(t.id, true)).value();
    EXPECT_TRUE(archived.archived);
    // Archiving a thought that is already archived changes nothing, not even its time stamp.
    EXPECT_EQ(run(store->set_archived(t.id, true))->updated_at, archived.updated_at);
    // Without a filter, archived thoughts are not listed.
    EXPECT_TRUE(run(store->list({})).empty());

    run(store->link_task(t.id, "task-1")).value();
    // Linking the same task a second time succeeds and leaves a single entry.
    EXPECT_EQ(run(store->link_task(t.id, "task-1"))->converted_task_ids, (V{"task-1"}));
    ASSERT_TRUE(run(store->unlink_task(t.id, "task-1")));
    // Reads through a new store, so the removed link must be gone from the file and not just from
    // memory.
    EXPECT_TRUE(run(ThoughtStore::open(root())->get(t.id))->converted_task_ids.empty());
}

TEST_F(ThoughtStoreTest, ListFilters) {
    auto store = ThoughtStore::open(root());
    auto a = create(*store, "Alpha #Work");
    // Time stamps count milliseconds; the pause gives the two thoughts different ones, so their
    // order in the list is fixed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto b = create(*store, "beta gamma #work");
    // Goes through the JSON reader of the list command, so each check covers both the reading and
    // the filtering.
    auto ids = [&](const std::string& json) {
        auto filter = thought_list_filter_from_json(Json::parse(json));
        EXPECT_TRUE(filter) << filter.error();
        V out;
        for (const auto& t : run(store->list(*filter))) out.push_back(t.id);
        return out;
    };
    // The newest comes first.
    EXPECT_EQ(ids("{}"), (V{b.id, a.id}));
    EXPECT_EQ(ids(R"({"archived":null})"), (V{b.id, a.id}));
    // Zero is a real limit that yields nothing; it does not mean "no limit".
    EXPECT_EQ(ids(R"({"limit":0})"), V{});
    EXPECT_EQ(ids(R"({"limit":1})"), (V{b.id}));
    // The tag comparison ignores case, so "WORK" finds both "Work" and "work", although the two
    // are stored as different tags.
    EXPECT_EQ(ids(R"({"tag":"WORK"})"), (V{b.id, a.id}));
    // Tags are stored without their hash, so a filter that includes it matches nothing.
    EXPECT_EQ(ids(R"({"tag":"#work"})"), V{});
    // The query matches inside words and ignores case: "LPH" is found in "Alpha".
    EXPECT_EQ(ids(R"({"query":"LPH"})"), (V{a.id}));
    EXPECT_EQ(ids(R"({"archived":"archived"})"), V{});
    // The reader is strict: 5.0 is refused though its value is whole, and the archive names are
    // case-sensitive.
    for (const char* bad : {R"({"limit":-1})", R"({"limit":5.0})", R"({"archived":"ALL"})", R"({"tag":3})"}) {
        EXPECT_FALSE(thought_list_filter_from_json(Json::parse(bad))) << bad;
    }
}

TEST_F(ThoughtStoreTest, MergeAndDelete) {
    auto store = ThoughtStore::open(root());
    // No thought has the id "one", yet the complaint is about the number of sources, so the count
    // is checked before the lookup.
    EXPECT_EQ(run(store->merge({"one"})).error(), "merge requires at least 2 source thoughts");
    auto a = create(*store, "one #x #y");
    auto b = create(*store, "two #y #z");
    run(store->link_task(b.id, "t1")).value();

    // The order of the ids decides the order of the contents; b goes first although a is older.
    auto merged = run(store->merge({b.id, a.id})).value();
    EXPECT_EQ(merged.merged.content, "two #y #z\n\u2014\none #x #y");
    // Tags keep the order of their first appearance in the merged text: y and z from b, then x
    // from a, whose y is already there.
    EXPECT_EQ(merged.merged.tags, (V{"y", "z", "x"}));
    // Links to tasks move over from the sources, so the task made from b now belongs to the merged
    // thought.
    EXPECT_EQ(merged.merged.converted_task_ids, (V{"t1"}));
    EXPECT_TRUE(merged.failed_source_deletes.empty());
    EXPECT_FALSE(run(store->get(a.id)));
    EXPECT_FALSE(fs::exists(store->file_path_for(a)));
    // The ordered type keeps keys as they were written, which makes the first key worth checking;
    // the plain type would sort "failedSourceDeletes" ahead of "merged".
    nlohmann::ordered_json written;
    to_json(written, merged);
    EXPECT_EQ(written.begin().key(), "merged");
    // The list of failed deletes is written even when it is empty.
    EXPECT_TRUE(written["failedSourceDeletes"].is_array());

    // The same id twice: its content joined with itself, the second delete a silent success.
    auto c = create(*store, "same");
    EXPECT_EQ(run(store->merge({c.id, c.id}))->merged.content, "same\n\u2014\nsame");

    // A source whose file vanished refuses the merge and changes nothing.
    auto d = create(*store, "d");
    auto e = create(*store, "e");
    // Deleted behind the store's back: the store still holds the record of d while its file is
    // gone.
    fs::remove(store->file_path_for(d));
    auto refused = run(store->merge({e.id, d.id}));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("source " + d.id + " unreachable on disk, refusing to merge: "));
    // The source e comes first in the request and is still there, so the sources are checked
    // before the first one is deleted.
    EXPECT_TRUE(run(store->get(e.id)));

    // Deleting a thought whose file is already gone, or an unknown id, succeeds.
    EXPECT_TRUE(run(store->remove(d.id)));
    // Removing it also drops the record held in memory, even though there was no file left to
    // delete.
    EXPECT_FALSE(run(store->get(d.id)));
    EXPECT_TRUE(run(store->remove("unknown")));
}

TEST_F(ThoughtStoreTest, FailedWriteLeavesTheThought) {
    auto store = ThoughtStore::open(root());
    auto t = create(*store, "keep");
    auto path = store->file_path_for(t);
    // A folder where the file goes: the write fails at its rename.
    fs::path kept = path;
    kept += ".kept";
    fs::rename(path, kept);
    // A rename cannot put a file over a folder, so the new text is written to a temporary but
    // never reaches its place.
    fs::create_directories(path / "blocker");
    ThoughtUpdateInput edit;
    edit.content = "lost";
    auto failed = run(store->update(t.id, edit));
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), HasSubstr("Failed to rename thought file: "));
    // The thought in memory changes only once the file is written, so a failed update still
    // answers with the old content.
    EXPECT_EQ(run(store->get(t.id))->content, "keep");
    EXPECT_THAT(read_file(kept), HasSubstr("keep"));
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(path.filename().string() + ".tmp")) << entry.path();
}

// ---- Commands ----
struct RecordingOpener : FolderOpener {
    std::vector<fs::path> opened;
    Result<void> open_folder(const fs::path& folder) override {
        opened.push_back(folder);
        return ok();
    }
};

class ThoughtCommandsTest : public ThoughtStoreTest {
protected:
    // The base set-up goes first because root() lies in the temporary home. The registry gets the
    // same store and opener objects the test keeps, so a test can look at both after a call.
    void SetUp() override {
        ThoughtStoreTest::SetUp();
        store = ThoughtStore::open(root());
        register_thought_commands(registry, store, opener);
    }

    // The reply's value (Ok) or its error text, as JSON.
    std::pair<bool, nlohmann::ordered_json> call(const std::string& name, Json args) {
        // The reply callback refers to these three locals, so the function has to wait for the
        // reply before it returns.
        std::mutex m;
        std::condition_variable cv;
        std::optional<ipc::Reply> reply;
        ipc::Call c;
        c.command = name;
        c.args = std::make_shared<const Json>(std::move(args));
        c.window_label = "main";
        c.reply = [&](ipc::Reply r) {
            // The reply may arrive on another thread, so it is stored under the same mutex the
            // wait below uses.
            std::lock_guard lock(m);
            reply = std::move(r);
            cv.notify_all();
        };
        EXPECT_TRUE(registry.invoke(std::move(c)));
        std::unique_lock lock(m);
        // The condition is tested before sleeping, so a reply that came early is not missed, and
        // the limit turns a lost reply into a failure instead of a hang.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return reply.has_value(); }));
        return {reply->kind == ipc::Reply::Kind::Ok, *reply->value};
    }

    ipc::Registry registry;
    std::shared_ptr<ThoughtStore> store;
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
};

TEST_F(ThoughtCommandsTest, AllEightCommands) {
    for (const char* name : {"cmd_thought_create", "cmd_thought_get", "cmd_thought_list", "cmd_thought_update",
                             "cmd_thought_set_archived", "cmd_thought_delete", "cmd_thought_merge",
                             "cmd_thought_open_dir"}) {
        EXPECT_TRUE(registry.is_bound(name)) << name;
    }
    auto [created_ok, created] = call("cmd_thought_create", {{"input", {{"content", "hi #tag"}}}});
    ASSERT_TRUE(created_ok) << created.dump();
    // The first seven characters reach up to the opening quote of the id's value, so id has to be
    // the first key.
    EXPECT_EQ(created.dump().substr(0, 7), R"({"id":")");
    EXPECT_EQ(created["tags"], nlohmann::ordered_json::parse(R"(["tag"])"));
    EXPECT_TRUE(created["images"].empty());
    // The flag is left out while it is false; after archiving, further down, it is present.
    EXPECT_FALSE(created.contains("archived"));
    const std::string id = created["id"];

    // Creating refuses null images, while the update below accepts them as "not sent".
    EXPECT_FALSE(call("cmd_thought_create", {{"input", {{"content", "x"}, {"images", nullptr}}}}).first);
    EXPECT_FALSE(call("cmd_thought_create", {{"input", {{"content", 3}}}}).first);

    auto [got_ok, got] = call("cmd_thought_get", {{"id", "missing"}});
    // Asking for an unknown id is a success with a null value, not an error; an update of an
    // unknown id does fail.
    EXPECT_TRUE(got_ok);
    EXPECT_TRUE(got.is_null());

    // The tags sent here are ignored, since a thought's tags come from its content alone.
    auto [upd_ok, upd] = call("cmd_thought_update",
                              {{"input", {{"id", id}, {"images", nullptr}, {"tags", {"ignored"}}, {"content", ""}}}});
    ASSERT_TRUE(upd_ok) << upd.dump();
    EXPECT_TRUE(upd["tags"].empty());
    auto [miss_ok, miss] = call("cmd_thought_update", {{"input", {{"id", "nope"}}}});
    EXPECT_FALSE(miss_ok);
    EXPECT_EQ(miss, "Thought not found: nope");

    auto [arch_ok, arch] = call("cmd_thought_set_archived", {{"id", id}, {"archived", true}});
    ASSERT_TRUE(arch_ok);
    EXPECT_EQ(arch["archived"], true);

    auto [list_ok, list] = call("cmd_thought_list", Json::object());
    ASSERT_TRUE(list_ok);
    // Called without a filter, the command hides the thought that was just archived, as the store
    // does.
    EXPECT_TRUE(list.empty());
    auto [all_ok, all] = call("cmd_thought_list", {{"filter", {{"archived", "all"}}}});
    ASSERT_TRUE(all_ok);
    EXPECT_EQ(all.size(), 1u);

    auto [merge_ok, merge] = call("cmd_thought_merge", {{"sourceIds", {id}}});
    EXPECT_FALSE(merge_ok);
    EXPECT_EQ(merge, "merge requires at least 2 source thoughts");

    auto [del_ok, del] = call("cmd_thought_delete", {{"id", "unknown"}});
    // Deleting an unknown id succeeds, so repeating a delete does no harm.
    EXPECT_TRUE(del_ok);
    EXPECT_TRUE(del.is_null());

    // Removes the root first to show that the command creates the folder again before it is
    // opened.
    fs::remove_all(root());
    auto [open_ok, open_value] = call("cmd_thought_open_dir", Json::object());
    EXPECT_TRUE(open_ok);
    EXPECT_TRUE(open_value.is_null());
    EXPECT_TRUE(fs::is_directory(root()));
    // The opener was called exactly once, with the root itself.
    EXPECT_EQ(opener->opened, (std::vector<fs::path>{root()}));
}

} // namespace
} // namespace pm::tasks
