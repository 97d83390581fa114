#include "im/adapter/message_buffer.hpp"

#include "core/utils/file_io.hpp"
#include "sidecar/support/standin.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace pm::im {
namespace {

ImMessage inbound(std::string chat, std::string text) {
    ImMessage m;
    m.chat_id = std::move(chat);
    m.message_id = "m-" + text;
    m.text = std::move(text);
    m.sender_id = "u1";
    m.request_id = "rid";
    return m;
}

TEST(MessageBufferTest, CapacityOrderAndRoundTrip) {
    ::pm::test::TempHome home;
    const auto path = home.path() / "ch" / "buffer.json";
    auto buffer = MessageBuffer::load_from_disk(path);  // missing: empty, no log
    EXPECT_EQ(buffer.size(), 0u);
    pm::test::LogCapture logs;
    for (int i = 0; i < 100; ++i) buffer.push(inbound("c" + std::to_string(i), "t"), i % 2 ? "k1" : "k2");
    buffer.push(inbound("c100", "t"), "k1");
    EXPECT_EQ(buffer.size(), 100u);
    EXPECT_TRUE(logs.has("[im-buffer] Buffer full, dropping oldest message from chat c0"));
    EXPECT_EQ(buffer.len_for_session("k1"), 51u);
    EXPECT_EQ(buffer.pop_for_session("k1")->chat_id, "c1");
    EXPECT_EQ(buffer.pop_for_session("k1")->chat_id, "c3");
    EXPECT_EQ(buffer.pop_for_session("k2")->chat_id, "c2");
    EXPECT_FALSE(buffer.pop_for_session("none"));
    const auto popped = buffer.pop_for_session("k1");
    EXPECT_EQ(popped->request_id, "");  // an ordinary message replays under a fresh id
    ASSERT_TRUE(buffer.save_to_disk());
    auto again = MessageBuffer::load_from_disk(path);
    EXPECT_EQ(again.size(), 96u);
    EXPECT_EQ(again.pop_for_session("k1")->chat_id, "c7");
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path()))
        EXPECT_EQ(e.path().filename(), "buffer.json");

    // A torn or foreign file is refused whole; nothing is invented.
    std::ofstream(path) << R"({"messages": [{"chat_id": "x")";
    EXPECT_EQ(MessageBuffer::load_from_disk(path).size(), 0u);
    std::ofstream(path) << R"({"other": []})";
    EXPECT_EQ(MessageBuffer::load_from_disk(path).size(), 0u);
    EXPECT_TRUE(logs.has("[im-buffer] Failed to parse buffer file: "));
    EXPECT_TRUE(MessageBuffer().save_to_disk());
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
