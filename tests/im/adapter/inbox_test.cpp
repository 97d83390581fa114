#include "im/adapter/inbox.hpp"

#include "core/utils/file_io.hpp"
#include "im/router/health.hpp"
#include "pm/json.hpp"
#include "support/blocking.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "support/scoped_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace pm::im {
namespace {

using namespace std::chrono_literals;
using pm::test::eventually;
using pm::test::run_sync;

ImMessage chat_text(std::string chat, std::string message_id, std::string text) {
    ImMessage m;
    m.chat_id = std::move(chat);
    m.message_id = std::move(message_id);
    m.text = std::move(text);
    m.sender_id = "u1";
    m.platform = ImPlatform::telegram();
    return m;
}

std::string file_text(const std::filesystem::path& path) { return core::utils::read_whole_file(path).value_or("<none>"); }

std::vector<std::filesystem::path> entries_of(const std::filesystem::path& folder, std::string_view prefix) {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
    return found;
}

class ChannelInboxTest : public ::testing::Test {
protected:
    // A test that needs a time scale asks for it with use_scale(): what it starts from then on
    // runs on a runtime of its own, which goes after the rest of the fixture.
    std::optional<pm::test::ScopedRuntime> own_time_;
    void use_scale(double scale) { own_time_.emplace(scale); }

    std::shared_ptr<ChannelInbox> inbox_on_disk() {
        return std::make_shared<ChannelInbox>(MessageBuffer::load_from_disk(file), queue, std::nullopt);
    }
    // What the files hold now (buffer.json and its journal).
    std::vector<BufferedMessage> held() const { return MessageBuffer::read_from_disk(file).snapshot().messages; }
    std::optional<ImMessage> next() { return queue->try_recv(); }
    bool accept(ChannelInbox& inbox, ImMessage m) { return run_sync(inbox.accept(std::move(m))); }

    pm::test::TempHome home;
    std::filesystem::path file = home.path() / "bot" / "buffer.json";
    std::shared_ptr<runtime::Channel<ImMessage>> queue = std::make_shared<runtime::Channel<ImMessage>>(256);
};

// What the inbox took is on disk when accept returns, under the request id it was queued with; a
// message leaves the files only when it is settled, and one its platform sends again is not taken
// twice.
TEST_F(ChannelInboxTest, AcceptedMessagesAreOnDiskUntilSettled) {
    auto inbox = inbox_on_disk();
    for (const char* id : {"1", "2", "3"}) {
        ASSERT_TRUE(accept(*inbox, chat_text("77", id, std::string("text ") + id)));
        EXPECT_EQ(held().back().text, std::string("text ") + id);
    }
    EXPECT_TRUE(accept(*inbox, chat_text("77", "2", "text 2")));  // sent again by the platform
    std::vector<ImMessage> queued;
    while (auto m = next()) queued.push_back(std::move(*m));
    ASSERT_EQ(queued.size(), 3u);
    auto saved = held();
    ASSERT_EQ(saved.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(saved[i].text, queued[i].text);
        EXPECT_EQ(saved[i].request_id, queued[i].request_id);
        EXPECT_EQ(saved[i].session_key, "im:telegram:private:77");
    }
    // Appended to the journal; buffer.json is written whole only when the journal is folded in.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::exists(MessageBuffer::journal_path(file)));

    // A change is made at once and written behind it, in its order.
    inbox->settle(queued[0].request_id);
    queued[1].text = "text 2 @brantovo_files/a.png";
    inbox->defer(queued[1], "im:telegram:private:77");
    run_sync(inbox->journal_written());
    saved = held();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].text, "text 2 @brantovo_files/a.png");
    EXPECT_EQ(saved[1].text, "text 3");
    EXPECT_EQ(inbox->waiting(), 1u);
}

// A journal grown past its limit is folded into buffer.json in the background, and holds only
// what came after.
TEST_F(ChannelInboxTest, TheJournalIsFoldedIntoTheFileAsItGrows) {
    auto inbox = inbox_on_disk();
    const std::string long_text(4000, 'x');
    std::vector<std::string> kept;
    for (int round = 0; round < 80; ++round) {
        const auto id = std::to_string(round);
        ASSERT_TRUE(accept(*inbox, chat_text("77", id, long_text + id)));
        auto m = next();
        if (round % 4) inbox->settle(m->request_id);
        else kept.push_back(m->text);
    }
    ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        return std::filesystem::exists(file) &&
               std::filesystem::file_size(MessageBuffer::journal_path(file), ec) < ChannelInbox::kFoldJournalBytes &&
               !std::filesystem::exists(MessageBuffer::old_journal_path(file));
    }));
    std::vector<std::string> texts;
    for (const auto& m : held()) texts.push_back(m.text);
    EXPECT_EQ(texts, kept);
}

// Past 100 messages the platform is held back, not a message dropped: the next one is taken
// once one leaves.
TEST_F(ChannelInboxTest, AFullBufferHoldsThePlatformBack) {
    auto shared = std::make_shared<ChannelInbox>(queue);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(accept(*shared, chat_text("77", std::to_string(i), "t")));
    pm::test::LogCapture logs;
    auto late = runtime::spawn(
        [](std::shared_ptr<ChannelInbox> in) -> runtime::awaitable<void> {
            (void)co_await in->accept(chat_text("77", "100", "the 101st"));
        }(shared),
        "late-accept");
    ASSERT_TRUE(logs.wait_for("[im-buffer] Buffer full (100 messages), holding the platform back until one is delivered"));
    EXPECT_FALSE(late.is_finished());
    EXPECT_EQ(shared->size(), 100u);
    shared->settle(next()->request_id);
    EXPECT_TRUE(eventually([&] { return late.is_finished(); }));
    EXPECT_EQ(shared->size(), 100u);
}

// Past 100 held, the messages that wait for room take it in the order they came, one queued
// before the next takes room: also when the first one's wait ran out meanwhile (it keeps its
// place), and when room for several comes at once.
TEST_F(ChannelInboxTest, MessagesWaitingForRoomTakeItInTheOrderTheyCame) {
    // One loop: the late messages come in the order they are started.
    own_time_.emplace(runtime::RuntimeOptions{.loops = 1, .time_scale = 0.01});
    auto inbox = inbox_on_disk();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(accept(*inbox, chat_text("77", std::to_string(i), "t")));
    std::vector<ImMessage> held_ones;
    while (auto m = next()) held_ones.push_back(std::move(*m));
    ASSERT_EQ(held_ones.size(), 100u);
    pm::test::LogCapture logs;
    std::vector<runtime::TaskHandle> late;
    const auto arrive = [&](int i) {
        late.push_back(runtime::spawn(
            [](std::shared_ptr<ChannelInbox> in, ImMessage m) -> runtime::awaitable<void> {
                EXPECT_TRUE(co_await in->accept(std::move(m)));
            }(inbox, chat_text("77", std::to_string(i), "late " + std::to_string(i))),
            "late-accept"));
    };
    arrive(100);
    ASSERT_TRUE(logs.wait_for("[im-buffer] Buffer full (100 messages), holding the platform back"));
    runtime::block_on(runtime::sleep_for(std::chrono::seconds(20)));
    for (int i = 101; i < 106; ++i) arrive(i);
    // The first one's wait runs out (at 30 s), the others' not yet (at 50 s).
    runtime::block_on(runtime::sleep_for(std::chrono::seconds(15)));

    std::vector<std::string> came;
    const auto take_late = [&](std::size_t count) {
        EXPECT_TRUE(eventually([&] {
            while (auto m = next())
                came.push_back(m->message_id);
            return came.size() >= count;
        }));
    };
    for (int i = 1; i <= 3; ++i) inbox->settle(held_ones[static_cast<std::size_t>(i)].request_id);
    take_late(3);
    for (int i = 4; i <= 6; ++i) inbox->settle(held_ones[static_cast<std::size_t>(i)].request_id);
    take_late(6);
    EXPECT_EQ(came, (std::vector<std::string>{"100", "101", "102", "103", "104", "105"}));
    EXPECT_TRUE(eventually([&] { return std::all_of(late.begin(), late.end(), [](auto& t) { return t.is_finished(); }); }));
    run_sync(inbox->journal_written());
    const auto saved = held();
    ASSERT_EQ(saved.size(), 100u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(saved[94 + i].message_id, std::to_string(100 + i));
}

// Whatever lies where a channel keeps its files (a FIFO, a link to a file elsewhere, a folder)
// makes no write wait and none reach outside: buffer.json is kept aside and written anew; the
// journal's write fails at once with its error, holding the platform back until the stop's whole
// write has the message; state.json is replaced, or its write fails with its error.
TEST_F(ChannelInboxTest, WhatLiesAtTheChannelsFilesNeverMakesAWriteWaitOrReachOutside) {
    using Clock = std::chrono::steady_clock;
    const auto outside = home.path() / "victim.txt";
    std::ofstream(outside) << "the user's own";
    enum class Kind { Fifo, Link, Folder };
    int round = 0;
    for (const char* name : {"buffer.json", "buffer.journal", "state.json"}) {
        for (const Kind kind : {Kind::Fifo, Kind::Link, Kind::Folder}) {
            const auto dir = home.path() / ("ch" + std::to_string(round++));
            SCOPED_TRACE(std::string(name) + " " + std::to_string(static_cast<int>(kind)));
            std::filesystem::create_directories(dir);
            const auto planted = dir / name;
            if (kind == Kind::Fifo) ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
            if (kind == Kind::Link) std::filesystem::create_symlink(outside, planted);
            if (kind == Kind::Folder) std::filesystem::create_directories(planted / "inside");
            pm::test::LogCapture logs;

            if (std::string_view(name) == "state.json") {
                auto began = Clock::now();
                HealthManager health(planted);
                auto persisted = run_sync(health.persist());
                EXPECT_LT(Clock::now() - began, 500ms);
                if (kind == Kind::Folder) {
                    ASSERT_FALSE(persisted);
                    EXPECT_TRUE(persisted.error().starts_with("Failed to write health state: cannot rename the temporary file"))
                        << persisted.error();
                    EXPECT_TRUE(std::filesystem::is_directory(planted / "inside"));
                } else {
                    ASSERT_TRUE(persisted) << persisted.error();
                    EXPECT_TRUE(parse_im_health_state(file_text(planted))) << file_text(planted);
                    EXPECT_EQ(std::filesystem::symlink_status(planted).permissions(), std::filesystem::perms(0600));
                }
            } else {
                const auto buffer_file = dir / "buffer.json";
                auto began = Clock::now();
                auto inbox = std::make_shared<ChannelInbox>(MessageBuffer::load_from_disk(buffer_file), queue, std::nullopt);
                EXPECT_LT(Clock::now() - began, 500ms);
                auto taken = std::make_shared<std::atomic<bool>>(false);
                auto accepted = runtime::spawn(
                    [](std::shared_ptr<ChannelInbox> in, std::shared_ptr<std::atomic<bool>> out) -> runtime::awaitable<void> {
                        *out = co_await in->accept(chat_text("77", "1", "kept"));
                    }(inbox, taken),
                    "accept");
                if (std::string_view(name) == "buffer.journal") {
                    // Not taken while its line cannot be written: the platform is held back.
                    EXPECT_TRUE(logs.wait_for("[im] Failed to persist buffer: ", 500ms)) << logs.all();
                    EXPECT_FALSE(accepted.is_finished());
                } else {
                    EXPECT_EQ(entries_of(dir, "buffer.json.corrupt-").size(), 1u) << logs.all();
                    EXPECT_TRUE(eventually([&] { return accepted.is_finished(); }, 500ms));
                }
                began = Clock::now();
                ASSERT_TRUE(run_sync(inbox->close()));
                EXPECT_LT(Clock::now() - began, 500ms);
                run_sync(accepted.join());
                EXPECT_TRUE(*taken);
                // Nothing lost: the message is in the file the stop wrote whole.
                auto saved = parse_message_buffer_data(file_text(buffer_file));
                ASSERT_TRUE(saved) << file_text(buffer_file);
                ASSERT_EQ(saved->messages.size(), 1u);
                EXPECT_EQ(saved->messages[0].text, "kept");
                EXPECT_EQ(std::filesystem::symlink_status(buffer_file).permissions(), std::filesystem::perms(0600));
                while (next()) {
                }
            }
            EXPECT_EQ(file_text(outside), "the user's own");
            for (const auto& e : std::filesystem::directory_iterator(dir))
                EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
        }
    }
}

// A buffer full of undelivered messages sends its oldest again after a while, so a channel whose
// chats have gone quiet does not stay closed once its agent is back.
TEST_F(ChannelInboxTest, AFullBufferOfUndeliveredMessagesRetriesTheOldest) {
    use_scale(0.01);
    auto inbox = std::make_shared<ChannelInbox>(queue);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(accept(*inbox, chat_text("c" + std::to_string(i), "m", "t")));
    std::vector<ImMessage> queued;
    while (auto m = next()) queued.push_back(std::move(*m));
    ASSERT_EQ(queued.size(), 100u);
    for (const auto& m : queued) inbox->defer(m, "im:telegram:private:" + m.chat_id);
    auto late = runtime::spawn(
        [](std::shared_ptr<ChannelInbox> in) -> runtime::awaitable<void> {
            (void)co_await in->accept(chat_text("c100", "m", "the 101st"));
        }(inbox),
        "late-accept");
    // Each chat's own schedule may send its oldest again too, and on a loaded machine before
    // the full buffer's retry does: the copy of the oldest of all comes either way.
    std::optional<ImMessage> retried;
    ASSERT_TRUE(eventually([&] {
        while ((retried = next()))
            if (retried->chat_id == "c0") return true;
        return false;
    }, 30s));
    EXPECT_EQ(retried->chat_id, "c0");
    EXPECT_EQ(retried->request_id, queued[0].request_id);
    EXPECT_TRUE(inbox->claim(*retried));  // still waiting: its turn delivers it
    EXPECT_FALSE(inbox->claim(*retried));
    inbox->settle(retried->request_id);
    EXPECT_TRUE(eventually([&] { return late.is_finished(); }));
}

// A message sent again by a full buffer keeps its place: a later message of its chat, queued
// before the copy, takes it along first, and the copy then finds it delivered instead of
// reaching the agent after its successor.
TEST_F(ChannelInboxTest, AMessageSentAgainIsNotOvertakenByALaterOneOfItsChat) {
    use_scale(0.01);
    auto inbox = std::make_shared<ChannelInbox>(queue);
    const std::string key = "im:telegram:private:c0";
    ASSERT_TRUE(accept(*inbox, chat_text("c0", "1", "first")));
    const auto first = next();
    inbox->defer(*first, key);  // its turn could not deliver it
    ASSERT_TRUE(accept(*inbox, chat_text("c0", "2", "second")));
    const auto second = next();  // queued, its turn not begun
    for (int i = 2; i < 100; ++i) ASSERT_TRUE(accept(*inbox, chat_text("c" + std::to_string(i), "m", "t")));
    // On a loaded machine the first message's chat may have it sent again while the buffer fills.
    std::optional<ImMessage> copy;
    while (auto m = next())
        if (m->sent_again) copy = std::move(m);
    auto late = runtime::spawn(
        [](std::shared_ptr<ChannelInbox> in) -> runtime::awaitable<void> {
            (void)co_await in->accept(chat_text("c100", "m", "the 101st"));
        }(inbox),
        "late-accept");
    if (!copy) ASSERT_TRUE(eventually([&] { return (copy = next()).has_value(); }, 30s));
    EXPECT_EQ(copy->request_id, first->request_id);
    EXPECT_TRUE(copy->sent_again);
    // The later message's turn replays what waits before it.
    auto replayed = inbox->take_waiting(key, second->request_id);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->request_id, first->request_id);
    inbox->settle(replayed->request_id);
    inbox->settle(second->request_id);
    EXPECT_FALSE(inbox->claim(*copy));
    EXPECT_TRUE(eventually([&] { return late.is_finished(); }));
}

// A chat whose messages wait has its oldest sent again 30 s after it began to wait, then every
// 60 s while it still waits and no copy of it is on its way, each chat on its own; a delivered
// turn starts the chat's schedule afresh, and a chat with nothing waiting gets no more copies.
TEST_F(ChannelInboxTest, AWaitingChatHasItsOldestSentAgainNowAndThen) {
    use_scale(0.01);
    auto inbox = std::make_shared<ChannelInbox>(queue);
    const std::string a = "im:telegram:private:a";
    const std::string b = "im:telegram:private:b";
    for (auto [chat, id] : {std::pair{"a", "1"}, std::pair{"a", "2"}, std::pair{"b", "3"}})
        ASSERT_TRUE(accept(*inbox, chat_text(chat, id, std::string("text ") + id)));
    std::vector<ImMessage> queued;
    while (auto m = next()) queued.push_back(std::move(*m));
    ASSERT_EQ(queued.size(), 3u);
    const auto waited_from = runtime::now();
    inbox->defer(queued[0], a);
    inbox->defer(queued[1], a);
    inbox->defer(queued[2], b);
    const auto copy = [&] {
        std::optional<ImMessage> m;
        EXPECT_TRUE(eventually([&] { return (m = next()).has_value(); }, 30s));
        return m.value_or(ImMessage{});
    };
    std::map<std::string, ImMessage> first;  // by chat
    for (int i = 0; i < 2; ++i) {
        auto m = copy();
        EXPECT_TRUE(m.sent_again);
        first[m.chat_id] = m;
    }
    EXPECT_GE(runtime::now() - waited_from, std::chrono::seconds(ChannelInbox::kResendFirstSeconds));
    ASSERT_TRUE(first.contains("a") && first.contains("b"));
    EXPECT_EQ(first["a"].request_id, queued[0].request_id);
    EXPECT_EQ(first["b"].request_id, queued[2].request_id);

    // The copy of a's message fails in its turn: it waits again and goes once more a minute later;
    // b's copy, on its way meanwhile, is not sent twice.
    ASSERT_TRUE(inbox->claim(first["a"]));
    inbox->defer(first["a"], a);
    auto again = copy();
    EXPECT_EQ(again.request_id, queued[0].request_id);
    EXPECT_GE(runtime::now() - waited_from,
              std::chrono::seconds(ChannelInbox::kResendFirstSeconds + ChannelInbox::kResendEverySeconds));
    ASSERT_TRUE(inbox->claim(first["b"]));
    inbox->settle(queued[2].request_id);
    inbox->delivered(b);

    // a's copy is delivered with its turn; the turn's other message still waits and goes 30 s
    // after that turn.
    ASSERT_TRUE(inbox->claim(again));
    inbox->settle(again.request_id);
    const auto delivered_at = runtime::now();
    inbox->delivered(a);
    auto second = copy();
    EXPECT_EQ(second.request_id, queued[1].request_id);
    EXPECT_GE(runtime::now() - delivered_at, std::chrono::seconds(ChannelInbox::kResendFirstSeconds));
    ASSERT_TRUE(inbox->claim(second));
    inbox->settle(second.request_id);
    inbox->delivered(a);
    EXPECT_EQ(inbox->size(), 0u);
    runtime::block_on(runtime::sleep_for(std::chrono::seconds(3 * ChannelInbox::kResendEverySeconds)));
    EXPECT_FALSE(next().has_value());
}

// A starting channel sends again whatever the file holds, oldest first; one with neither text
// nor files has nothing left to send. After the stop's last write, changes no longer reach the file.
TEST_F(ChannelInboxTest, RequeuesWhatTheFileHoldsAndWritesNothingAfterClosing) {
    {
        MessageBuffer saved = MessageBuffer::load_from_disk(file);
        for (auto [id, text] : {std::pair{"1", "one"}, std::pair{"2", "  "}, std::pair{"3", "three"}}) {
            auto m = chat_text("77", id, text);
            m.request_id = std::string("rid-") + id;
            saved.record(m, "im:telegram:private:77");
        }
        ASSERT_TRUE(saved.save_to_disk());
    }
    pm::test::LogCapture logs;
    auto inbox = inbox_on_disk();
    EXPECT_EQ(run_sync(inbox->requeue_all()), 2u);
    EXPECT_TRUE(logs.has("[im-buffer] Dropping kept message 2 of chat 77: nothing of it is left to send, its files are gone"));
    EXPECT_EQ(next()->request_id, "rid-1");
    EXPECT_EQ(next()->request_id, "rid-3");
    EXPECT_FALSE(next());
    EXPECT_TRUE(accept(*inbox, chat_text("77", "1", "one")));  // known: taken, not queued again
    EXPECT_FALSE(next());
    ASSERT_TRUE(run_sync(inbox->close()));
    EXPECT_EQ(held().size(), 2u);
    EXPECT_EQ(std::filesystem::file_size(MessageBuffer::journal_path(file)), 0u);  // all in buffer.json
    inbox->settle("rid-1");
    EXPECT_EQ(held().size(), 2u);
    EXPECT_FALSE(accept(*inbox, chat_text("77", "9", "after the stop")));
}


// The bytes of what the inbox takes are in files of their own (0600) when the line naming them is
// written; after a crash the start brings the message back whole, album id included, and a file
// leaves once its message has been delivered.
TEST_F(ChannelInboxTest, AttachmentsAreKeptInFilesUntilTheirMessageLeaves) {
    const std::string jpeg("\xff\xd8\xff\xe0jpeg\0bytes", 15);
    const auto folder = MessageBuffer::files_path(file);
    std::vector<std::string> request_ids;
    {
        auto inbox = inbox_on_disk();
        auto photo = chat_text("77", "1", "");
        photo.media_group_id = "album-1";
        photo.attachments.emplace_back(jpeg, "file_1.jpg", "image/jpeg", MediaType::Image);
        photo.attachments.emplace_back("%PDF-1.4", "report.pdf", "application/pdf", MediaType::File);
        auto second = chat_text("77", "2", "caption");
        second.media_group_id = "album-1";
        second.request_id = "../not a name";  // a bridge's, say: no path is made of it
        second.attachments.emplace_back("png", "b.png", "image/png", MediaType::Image);
        ASSERT_TRUE(accept(*inbox, photo));
        ASSERT_TRUE(accept(*inbox, second));
        for (int i = 0; i < 2; ++i) request_ids.push_back(next()->request_id);

        const auto saved = held();
        ASSERT_EQ(saved.size(), 2u);
        ASSERT_EQ(saved[0].attachments.size(), 2u);
        ASSERT_EQ(saved[1].attachments.size(), 1u);
        EXPECT_EQ(saved[0].attachments[0].stored_name, request_ids[0] + "-0");
        EXPECT_EQ(saved[0].attachments[1].stored_name, request_ids[0] + "-1");
        EXPECT_TRUE(is_stored_file_name(saved[1].attachments[0].stored_name)) << saved[1].attachments[0].stored_name;
        EXPECT_EQ(file_text(folder / saved[0].attachments[0].stored_name), jpeg);
        EXPECT_EQ(file_text(folder / saved[1].attachments[0].stored_name), "png");
        // Held chat text and files are the user's alone, in folders of the user's alone.
        for (const auto& [path, mode] : {std::pair{folder / saved[0].attachments[1].stored_name, 0600u}, {folder, 0700u},
                                         {MessageBuffer::journal_path(file), 0600u}, {file.parent_path(), 0700u}}) {
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 07777, mode) << path;
        }
    }  // gone without a stop, as in a crash

    auto inbox = inbox_on_disk();
    EXPECT_EQ(run_sync(inbox->requeue_all()), 2u);
    auto first = next();
    auto second = next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->request_id, request_ids[0]);
    EXPECT_EQ(first->media_group_id, "album-1");
    EXPECT_EQ(second->media_group_id, "album-1");
    ASSERT_EQ(first->attachments.size(), 2u);
    EXPECT_EQ(first->attachments[0].data, jpeg);
    EXPECT_EQ(first->attachments[0].file_name, "file_1.jpg");
    EXPECT_EQ(first->attachments[0].mime_type, "image/jpeg");
    EXPECT_EQ(first->attachments[0].media_type, MediaType::Image);
    EXPECT_EQ(first->attachments[1].data, "%PDF-1.4");
    EXPECT_EQ(first->attachments[1].media_type, MediaType::File);
    ASSERT_EQ(second->attachments.size(), 1u);
    EXPECT_EQ(second->attachments[0].data, "png");

    // The album joined as the main loop joins it: one message with every file, then delivered.
    ImMessage joined = *first;
    joined.media_group_id.reset();
    joined.text = second->text;
    joined.attachments.push_back(second->attachments[0]);
    joined.merged_request_ids = {second->request_id};
    inbox->merge(joined);
    run_sync(inbox->journal_written());
    const auto saved = held();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].attachments.size(), 3u);
    for (const auto& a : saved[0].attachments) EXPECT_TRUE(std::filesystem::exists(folder / a.stored_name)) << a.stored_name;
    inbox->settle(joined.request_id);
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(folder); }));
}

// At a start, a stored file that no held message names is removed (a crash came between it and
// its line); a message whose file is gone comes back without it, or not at all when nothing of
// it is left.
TEST_F(ChannelInboxTest, AStartRemovesFilesNoMessageNamesAndSkipsFilesThatAreGone) {
    const auto folder = MessageBuffer::files_path(file);
    {
        MessageBuffer saved = MessageBuffer::load_from_disk(file);
        auto kept = chat_text("77", "1", "two files");
        kept.request_id = "r1";
        kept.attachments.emplace_back("", "a.jpg", "image/jpeg", MediaType::Image);
        kept.attachments.emplace_back("", "b.pdf", "application/pdf", MediaType::File);
        kept.attachments[0].stored_name = "r1-0";
        kept.attachments[1].stored_name = "r1-1";  // never written
        saved.record(kept, "im:telegram:private:77");
        auto only_file = chat_text("77", "2", "");
        only_file.request_id = "r2";
        only_file.attachments.emplace_back("", "c.jpg", "image/jpeg", MediaType::Image);
        only_file.attachments[0].stored_name = "r2-0";  // never written
        saved.record(only_file, "im:telegram:private:77");
        ASSERT_TRUE(saved.save_to_disk());
    }
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "r1-0") << "jpeg";
    std::ofstream(folder / "r9-0") << "left by a crash";
    std::ofstream(folder / "r1-0.tmp") << "not ours";

    pm::test::LogCapture logs;
    auto inbox = inbox_on_disk();
    EXPECT_TRUE(std::filesystem::exists(folder / "r1-0"));
    EXPECT_FALSE(std::filesystem::exists(folder / "r9-0"));
    EXPECT_FALSE(std::filesystem::exists(folder / "r1-0.tmp"));
    EXPECT_TRUE(logs.has("[im-buffer] Removed 2 stored files that no buffered message names"));
    EXPECT_EQ(run_sync(inbox->requeue_all()), 1u);
    auto back = next();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->request_id, "r1");
    ASSERT_EQ(back->attachments.size(), 1u);
    EXPECT_EQ(back->attachments[0].data, "jpeg");
    EXPECT_TRUE(logs.has("[im-buffer] Stored file r1-1 of message 1 of chat 77 cannot be read: "));
    EXPECT_TRUE(logs.has("[im-buffer] Dropping kept message 2 of chat 77: nothing of it is left to send, its files are gone"));
    EXPECT_FALSE(next());
    EXPECT_EQ(inbox->size(), 1u);
}

} // namespace
} // namespace pm::im
