#include "im/adapter/message_buffer.hpp"

#include "core/utils/file_io.hpp"
#include "sidecar/support/standin.hpp"
#include "support/temp_home.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>

namespace pm::im {
namespace {

ImMessage inbound(std::string chat, std::string text, std::string rid = "rid") {
    ImMessage m;
    m.chat_id = std::move(chat);
    m.message_id = "m-" + text;
    m.text = std::move(text);
    m.sender_id = "u1";
    m.request_id = std::move(rid);
    return m;
}

// Undelivered messages wait in their place; the chat's oldest goes first, and the buffer keeps
// at most 100 (a message deferred into a full one pushes the oldest out).
TEST(MessageBufferTest, CapacityOrderAndRoundTrip) {
    ::pm::test::TempHome home;
    const auto path = home.path() / "ch" / "buffer.json";
    auto buffer = MessageBuffer::load_from_disk(path);  // missing: empty, no log
    EXPECT_EQ(buffer.size(), 0u);
    pm::test::LogCapture logs;
    for (int i = 0; i < 100; ++i) {
        const std::string n = std::to_string(i);
        buffer.defer(inbound("c" + n, "t", "r" + n), i % 2 ? "k1" : "k2");
    }
    buffer.defer(inbound("c100", "t", "r100"), "k1");
    EXPECT_EQ(buffer.size(), 100u);
    EXPECT_TRUE(logs.has("[im-buffer] Buffer full, dropping oldest message from chat c0"));
    EXPECT_EQ(buffer.first_waiting("k1", ""), "r1");
    EXPECT_EQ(buffer.take_waiting("k1", "")->chat_id, "c1");
    EXPECT_EQ(buffer.take_waiting("k1", "")->chat_id, "c3");
    EXPECT_EQ(buffer.take_waiting("k2", "")->chat_id, "c2");
    EXPECT_FALSE(buffer.take_waiting("none", ""));
    // Only what stands before the given message: r7 is not before r5.
    EXPECT_EQ(buffer.take_waiting("k1", "r7")->chat_id, "c5");
    EXPECT_FALSE(buffer.take_waiting("k1", "r7"));
    EXPECT_EQ(buffer.waiting(), 96u);
    buffer.settle("r1");
    buffer.settle("r3");
    buffer.settle("r2");
    buffer.settle("no such id");
    EXPECT_EQ(buffer.size(), 97u);  // r5 is on its way, still held
    ASSERT_TRUE(buffer.save_to_disk());
    auto again = MessageBuffer::load_from_disk(path);
    EXPECT_EQ(again.size(), 97u);
    EXPECT_EQ(again.waiting(), 97u);  // what comes back from a file waits
    const auto first = again.take_waiting("k1", "");
    EXPECT_EQ(first->chat_id, "c5");
    EXPECT_EQ(first->request_id, "r5");  // a replay goes out under the id it had
    // No temporary file is left: the file, and the journal a load makes ready for the run.
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
        const std::string name = e.path().filename();
        EXPECT_TRUE(name == "buffer.json" || name == "buffer.journal") << name;
    }
    EXPECT_EQ(std::filesystem::file_size(MessageBuffer::journal_path(path)), 0u);

    // A torn or foreign file is refused whole; nothing is invented.
    std::ofstream(path) << R"({"messages": [{"chat_id": "x")";
    EXPECT_EQ(MessageBuffer::load_from_disk(path).size(), 0u);
    std::ofstream(path) << R"({"other": []})";
    EXPECT_EQ(MessageBuffer::load_from_disk(path).size(), 0u);
    EXPECT_TRUE(logs.has("[im-buffer] Failed to parse buffer file: "));
    EXPECT_TRUE(MessageBuffer().save_to_disk());
}

// A file written before request ids were kept still reads; each message gets an id of its own.
TEST(MessageBufferTest, AFileWithoutRequestIdsStillReads) {
    ::pm::test::TempHome home;
    const auto path = home.path() / "buffer.json";
    std::ofstream(path) << R"({"messages": [
      {"chat_id": "77", "message_id": "10", "text": "one", "sender_id": "77", "sender_name": null,
       "account_id": null, "source_type": "private", "platform": "telegram",
       "timestamp": "2026-01-05T09:30:00+00:00", "retry_count": 0, "session_key": "im:telegram:private:77",
       "is_mention": false, "reply_to_bot": false, "hint_group_name": null, "reply_to_body": null,
       "group_system_prompt": null},
      {"chat_id": "77", "message_id": "11", "text": "two", "sender_id": "77", "source_type": "private",
       "timestamp": "2026-01-05T09:31:00+00:00", "retry_count": 0}]})";
    auto buffer = MessageBuffer::load_from_disk(path);
    auto all = buffer.take_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].text, "one");
    EXPECT_EQ(all[1].text, "two");
    EXPECT_EQ(all[0].request_id.size(), 36u);
    EXPECT_NE(all[0].request_id, all[1].request_id);
    EXPECT_EQ(buffer.waiting(), 0u);  // taken on their way
}

// The journal a killed run left is read over buffer.json, a line a whole write already covers
// changes nothing, a cut-off last line is skipped, and the start folds it all into the file.
TEST(MessageBufferTest, AJournalIsReadOverTheFileAndFoldedIntoIt) {
    ::pm::test::TempHome home;
    const auto path = home.path() / "ch" / "buffer.json";
    auto first = MessageBuffer::load_from_disk(path);
    ASSERT_TRUE(first.record(inbound("7", "a", "ra"), "k"));
    ASSERT_TRUE(first.record(inbound("7", "b", "rb"), "k"));
    const std::string covered = first.take_journal();
    ASSERT_TRUE(first.save_to_disk());
    // The run's later changes: a new message, one delivered, one left waiting with a new text.
    ASSERT_TRUE(first.record(inbound("7", "c", "rc"), "k"));
    first.settle("ra");
    auto b = inbound("7", "b", "rb");
    b.text = "b @brantovo_files/x.png";
    first.defer(b, "k");
    const std::string later = first.take_journal();
    std::ofstream(MessageBuffer::old_journal_path(path)) << covered;
    std::ofstream(MessageBuffer::journal_path(path)) << later << R"({"add":{"chat_id":"7","mess)";

    pm::test::LogCapture logs;
    auto loaded = MessageBuffer::load_from_disk(path);
    const auto held = loaded.snapshot().messages;
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].request_id, "rb");
    EXPECT_EQ(held[0].text, "b @brantovo_files/x.png");
    EXPECT_EQ(held[1].request_id, "rc");
    EXPECT_TRUE(logs.has("[im-buffer] Loaded 2 buffered messages from disk"));
    EXPECT_TRUE(logs.has("[im-buffer] Skipped 1 unreadable lines of buffer.journal"));
    // Folded: the file alone says it all now.
    EXPECT_FALSE(std::filesystem::exists(MessageBuffer::old_journal_path(path)));
    EXPECT_EQ(std::filesystem::file_size(MessageBuffer::journal_path(path)), 0u);
    auto reread = parse_message_buffer_data(core::utils::read_whole_file(path).value_or(""));
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(reread->messages, held);
}

// A group event waits in the journal and the file until it is settled, beside the messages; a
// line a whole write already covers adds no second copy, and the key leaves the file with the
// last event.
TEST(MessageBufferTest, GroupEventsWaitInTheJournalAndTheFileUntilSettled) {
    ::pm::test::TempHome home;
    const auto path = home.path() / "ch" / "buffer.json";
    auto first = MessageBuffer::load_from_disk(path);
    auto added = GroupEvent::bot_added("-300", "Team", "Ann Lee", ImPlatform::telegram());
    auto removed = GroupEvent::bot_removed("-400", ImPlatform::telegram());
    first.record_group_event(added);
    first.record_group_event(removed);
    ASSERT_TRUE(first.record(inbound("7", "a", "ra"), "k"));
    ASSERT_NE(added.record_id, removed.record_id);
    const std::string covered = first.take_journal();
    ASSERT_TRUE(first.save_to_disk());
    auto later_group = GroupEvent::bot_added("group:cid", "新群", std::nullopt, ImPlatform{ImPlatform::Kind::Dingtalk, {}});
    first.record_group_event(later_group);
    first.settle_group_event(added.record_id);
    first.settle_group_event("no such id");
    std::ofstream(MessageBuffer::old_journal_path(path)) << covered;
    std::ofstream(MessageBuffer::journal_path(path)) << first.take_journal();

    auto loaded = MessageBuffer::load_from_disk(path);
    const std::vector<GroupEvent> expected{removed, later_group};
    EXPECT_EQ(std::vector<GroupEvent>(loaded.group_events().begin(), loaded.group_events().end()), expected);
    EXPECT_EQ(loaded.size(), 1u);
    auto reread = parse_message_buffer_data(core::utils::read_whole_file(path).value_or(""));
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(reread->group_events, expected);

    loaded.settle_group_event(removed.record_id);
    loaded.settle_group_event(later_group.record_id);
    ASSERT_TRUE(loaded.save_to_disk());
    const auto text = core::utils::read_whole_file(path).value_or("");
    EXPECT_EQ(text.find("group_events"), std::string::npos) << text;
    EXPECT_TRUE(MessageBuffer::load_from_disk(path).group_events().empty());
}

// Messages on their way are held too, once each; a joined one takes its first part's place.
TEST(MessageBufferTest, RecordedMessagesAreHeldOnceAndJoinedInPlace) {
    MessageBuffer buffer;
    auto a = inbound("7", "a", "ra");
    ASSERT_TRUE(buffer.record(a, "k"));
    EXPECT_FALSE(buffer.record(inbound("7", "a", "other id"), "k"));  // the platform sent it again
    EXPECT_TRUE(buffer.record(inbound("8", "a", "rb"), "k8"));       // another chat's message 'm-a'
    ASSERT_TRUE(buffer.record(inbound("7", "b", "rc"), "k"));
    ASSERT_TRUE(buffer.record(inbound("7", "c", "rd"), "k"));
    EXPECT_EQ(buffer.size(), 4u);
    EXPECT_EQ(buffer.waiting(), 0u);
    EXPECT_FALSE(buffer.take_waiting("k", ""));  // on their way: not for a replay

    ImMessage joined = inbound("7", "a", "ra");
    joined.text = "a\nc";
    joined.merged_request_ids = {"rd"};
    buffer.merge(joined, "k");
    buffer.defer(inbound("7", "b", "rc"), "k");
    const auto held = buffer.snapshot().messages;
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[0].text, "a\nc");
    EXPECT_EQ(held[1].request_id, "rb");
    EXPECT_EQ(held[2].request_id, "rc");
    // A waiting message behind one on its way: a turn of "ra" replays nothing before it.
    EXPECT_FALSE(buffer.first_waiting("k", "ra"));
    EXPECT_EQ(buffer.first_waiting("k", ""), "rc");
}

// A stored file is given up only once no held message names it: a joined album keeps the files
// of its parts, a message that waits again gives up those it no longer has.
TEST(MessageBufferTest, AStoredFileIsReleasedOnceNoHeldMessageNamesIt) {
    auto part = [](std::string text, std::string rid, std::vector<std::string> stored) {
        auto m = inbound("7", std::move(text), std::move(rid));
        m.media_group_id = "album";
        for (auto& name : stored) {
            m.attachments.emplace_back("bytes", name + ".jpg", "image/jpeg", MediaType::Image);
            m.attachments.back().stored_name = name;
        }
        return m;
    };
    MessageBuffer buffer;
    const auto a = part("a", "ra", {"ra-0"});
    const auto b = part("", "rb", {"rb-0", "rb-1"});
    ASSERT_TRUE(buffer.record(a, "k"));
    ASSERT_TRUE(buffer.record(b, "k"));
    ASSERT_TRUE(buffer.record(inbound("7", "plain", "rc"), "k"));
    ImMessage joined = a;
    joined.media_group_id.reset();
    joined.attachments.insert(joined.attachments.end(), b.attachments.begin(), b.attachments.end());
    joined.merged_request_ids = {"rb"};
    buffer.merge(joined, "k");
    EXPECT_TRUE(buffer.take_released().empty());
    const auto held = buffer.snapshot().messages;
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].attachments.size(), 3u);
    EXPECT_FALSE(held[0].media_group_id);

    // A turn saved a file into the workspace, and the message waits with the others.
    joined.attachments.erase(joined.attachments.begin() + 1);
    buffer.defer(joined, "k");
    EXPECT_EQ(buffer.take_released(), std::vector<std::string>{"rb-0"});
    buffer.defer(joined, "k");
    buffer.settle("rc");
    EXPECT_TRUE(buffer.take_released().empty());
    buffer.settle("ra");
    EXPECT_EQ(buffer.take_released(), (std::vector<std::string>{"ra-0", "rb-1"}));
}

// The entries of `folder` whose names start with `prefix`.
std::vector<std::filesystem::path> entries_starting(const std::filesystem::path& folder, std::string_view prefix) {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        names.push_back(it->path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A buffer.json that does not read as a buffer is never written over: it is kept aside under a
// name of its own, the whole records before its damage are held again (and so go to the agent),
// and the stored files of the records lost with it go beside it rather than being removed.
TEST(MessageBufferTest, ADamagedFileIsKeptAsideAndTheWholeRecordsBeforeItsDamageRecovered) {
    constexpr std::size_t kHeld = 8;
    struct Case {
        const char* name;
        std::string (*damage)(std::string);
        std::size_t recovered;  // kNotCounted: the records whose end lies before the cut
    };
    constexpr std::size_t kNotCounted = 99;
    const Case cases[] = {
        {"cut at 60%", [](std::string t) { return t.substr(0, t.size() * 6 / 10); }, kNotCounted},
        {"a NUL at offset 10", [](std::string t) { return t.replace(10, 1, 1, '\0'); }, 0},
        {"not JSON", [](std::string) { return std::string("held messages"); }, 0},
        {"\"messages\" missing", [](std::string) { return std::string(R"({"other": []})"); }, 0},
        {"a NUL in the fourth record", [](std::string t) { return t.replace(t.find("text 3"), 1, 1, '\0'); }, 3},
        {"a sixth record of the wrong shape",
         [](std::string t) {
             const auto at = t.find("\"retry_count\": 0", t.find("text 5"));
             return t.replace(at, 16, "\"retry_count\": \"x\"");
         },
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::pm::test::TempHome home;
        const auto path = home.path() / "ch" / "buffer.json";
        const auto files = MessageBuffer::files_path(path);
        {
            auto buffer = MessageBuffer::load_from_disk(path);
            for (std::size_t i = 0; i < kHeld; ++i) {
                auto m = inbound("7", "text " + std::to_string(i), "r" + std::to_string(i));
                m.attachments.emplace_back("bytes of " + std::to_string(i), "p.jpg", "image/jpeg", MediaType::Image);
                ASSERT_TRUE(MessageBuffer::store_files(path, m));
                buffer.defer(m, "k");
            }
            ASSERT_TRUE(buffer.save_to_disk());
        }
        const std::string whole = core::utils::read_whole_file(path).value_or("");
        const std::string damaged = c.damage(whole);
        std::size_t recovered = c.recovered;
        if (recovered == kNotCounted) {
            recovered = 0;
            for (auto end = whole.find("\n    }"); end != std::string::npos && end + 6 <= damaged.size();
                 end = whole.find("\n    }", end + 1))
                ++recovered;
            ASSERT_GT(recovered, 0u);
            ASSERT_LT(recovered, kHeld);
        }
        { std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged; }

        pm::test::LogCapture logs;
        auto loaded = MessageBuffer::load_from_disk(path);
        const auto held = loaded.take_all();
        ASSERT_EQ(held.size(), recovered);
        for (std::size_t i = 0; i < recovered; ++i) {
            EXPECT_EQ(held[i].text, "text " + std::to_string(i));
            EXPECT_EQ(held[i].request_id, "r" + std::to_string(i));
        }
        const auto kept = entries_starting(path.parent_path(), "buffer.json.corrupt-");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(std::regex_match(kept[0].filename().string(),
                                     std::regex(R"(buffer\.json\.corrupt-\d{8}T\d{6}\.\d{3}Z)")))
            << kept[0];
        EXPECT_EQ(core::utils::read_whole_file(kept[0]), damaged);
        EXPECT_EQ(logs.containing("[im-buffer] Failed to parse buffer file: ").size(), 1u) << logs.all();
        EXPECT_TRUE(logs.has("; kept it aside as " + kept[0].string() + ", " + std::to_string(recovered) +
                             " messages recovered"))
            << logs.all();
        // What was recovered is the file now; the journal is empty.
        auto reread = parse_message_buffer_data(core::utils::read_whole_file(path).value_or(""));
        ASSERT_TRUE(reread) << reread.error();
        EXPECT_EQ(reread->messages.size(), recovered);
        // No stored file is removed: the recovered records keep theirs, the others lie beside the
        // kept file.
        std::vector<std::string> named, aside;
        for (std::size_t i = 0; i < kHeld; ++i) (i < recovered ? named : aside).push_back("r" + std::to_string(i) + "-0");
        EXPECT_EQ(names_in(files), named);
        const auto aside_folders = entries_starting(path.parent_path(), "buffer-files.corrupt-");
        if (aside.empty()) {
            EXPECT_TRUE(aside_folders.empty());
            continue;
        }
        ASSERT_EQ(aside_folders.size(), 1u);
        EXPECT_EQ(aside_folders[0].filename().string().substr(std::string_view("buffer-files").size()),
                  kept[0].filename().string().substr(std::string_view("buffer.json").size()));
        EXPECT_EQ(names_in(aside_folders[0]), aside);
        EXPECT_EQ(core::utils::read_whole_file(aside_folders[0] / aside.back()), "bytes of " + std::to_string(kHeld - 1));
    }

    // A second damaged file never takes the first one's place, nor a file that cannot even be
    // read (a folder where buffer.json belongs) stays in the way of the next one.
    ::pm::test::TempHome home;
    const auto path = home.path() / "ch" / "buffer.json";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "first";
    (void)MessageBuffer::load_from_disk(path);
    std::ofstream(path) << "second";
    (void)MessageBuffer::load_from_disk(path);
    std::filesystem::remove(path);
    std::filesystem::create_directories(path / "inside");
    pm::test::LogCapture logs;
    EXPECT_EQ(MessageBuffer::load_from_disk(path).size(), 0u);
    EXPECT_TRUE(logs.has("[im-buffer] Failed to read buffer file: ")) << logs.all();
    const auto kept = entries_starting(path.parent_path(), "buffer.json.corrupt-");
    ASSERT_EQ(kept.size(), 3u);
    std::multiset<std::string> texts;
    for (const auto& k : kept) texts.insert(core::utils::read_whole_file(k).value_or("<folder>"));
    EXPECT_EQ(texts, (std::multiset<std::string>{"<folder>", "first", "second"}));
    EXPECT_TRUE(parse_message_buffer_data(core::utils::read_whole_file(path).value_or("")));
}

TEST(GroupHistoryTest, LimitsEvictionAndContext) {
    GroupHistoryBuffer history;
    const auto t0 = std::chrono::system_clock::from_time_t(1735689600);  // 2025-01-01 00:00 UTC
    auto entry = [&](std::string text, int minute) {
        return GroupHistoryEntry{"Ann", std::move(text), t0 + std::chrono::minutes(minute), std::chrono::hours(8)};
    };
    std::string exact;
    for (int i = 0; i < 200; ++i) exact += "中";
    history.push("k", entry(exact, 0));
    history.push("k", entry(exact + "x", 1));
    auto got = history.drain("k");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, exact);
    EXPECT_EQ(got[1].text, exact + "…");
    for (int i = 0; i < 31; ++i) history.push("k", entry(std::to_string(i), i));
    got = history.drain("k");
    ASSERT_EQ(got.size(), 30u);
    EXPECT_EQ(got.front().text, "1");
    EXPECT_TRUE(history.drain("k").empty());

    for (int i = 0; i < 500; ++i) history.push("k" + std::to_string(i), entry("x", i == 7 ? -5 : i));
    history.push("k3", entry("y", 900));  // an existing key never evicts
    EXPECT_EQ(history.key_count(), 500u);
    history.push("new", entry("z", 901));
    EXPECT_EQ(history.key_count(), 500u);
    EXPECT_TRUE(history.drain("k7").empty());

    EXPECT_EQ(GroupHistoryBuffer::format_as_context({}), std::nullopt);
    EXPECT_EQ(GroupHistoryBuffer::format_as_context({entry("hello", 0)}),
              "[以下是上次回复后的群聊记录，仅供参考]\n[from: Ann 2025-01-01 08:00:00] hello\n[以下是当前消息，请回复]");
}

} // namespace
} // namespace pm::im
