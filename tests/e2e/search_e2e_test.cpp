// The program on a seeded HOME indexes its sessions at start-up and follows an appended message.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace pm;
using test::Program;
using test::read_file;
using test::wait_until;
using namespace std::chrono_literals;

namespace {

// Seeds a session under a temporary HOME, starts the program on it and searches over the page
// socket until the background index answers. The seed has to be written before the program starts,
// so that the first indexing finds it. A second message is appended only after the log reports the
// watcher running, and it must then become searchable too. The log is read again after the exit
// for the indexing messages.
runtime::awaitable<Json> call(net::WebSocketClient& ws, int id, const std::string& cmd, const Json& args) {
    Json request{{"id", id}, {"cmd", cmd}, {"args", args}};
    // A request that could not be sent has no answer to wait for, so the null reply comes back
    // without using up the 15s.
    if (!co_await ws.send_text(request.dump())) co_return Json();
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = co_await ws.read(2s);
        if (!message || message->kind != net::WsMessage::Kind::text) continue;
        auto value = Json::parse(message->data, nullptr, false);
        if (!value.is_discarded() && value.contains("id") && value["id"] == id) co_return value;
    }
    co_return Json();
}

// Creates missing parent directories, then replaces the file or, with append set, adds to its end.
// The stream closes on return, so the text is handed to the system before the caller goes on.
void write(const fs::path& path, const std::string& text, bool append = false) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
}

// The closing newline keeps one message per line, so a later append starts a line of its own.
std::string message(const std::string& id, const std::string& text) {
    return Json{{"role", "user"}, {"id", id}, {"timestamp", "2026-01-01T00:00:00Z"}, {"content", text}}.dump() + "\n";
}

class SearchEndToEnd : public test::TempHomeTest {};

TEST_F(SearchEndToEnd, FindsAChineseWordThenAnAppendedMessage) {
    const fs::path data = home.data_dir();
    write(data / "sessions.json",
          Json::array({{{"id", "s1"}, {"title", "讨论会"}, {"lastActiveAt", "2026-01-01"}, {"stats", {{"messageCount", 1}}}}}).dump());
    write(data / "sessions" / "s1.jsonl", message("m1", "我们在研究自然语言处理的方法"));

    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out);
    auto address = test::wait_for_page_address(data);
    ASSERT_TRUE(address) << read_file(out);

    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto connected = co_await net::WebSocketClient::connect(
            test::page_socket_options(address->port, address->token));
        EXPECT_TRUE(connected) << (connected ? "" : connected.error());
        if (!connected) co_return;
        auto& ws = **connected;
        int id = 0;
        // Takes a fresh id for every query, so a late answer to an earlier try cannot be taken for
        // this one.
        auto hits_for = [&](std::string query) -> runtime::awaitable<Json> {
            int this_id = ++id;
            auto reply = co_await call(ws, this_id, "cmd_search_sessions", {{"query", query}});
            co_return reply.value("result", Json()).value("hits", Json::array());
        };
        Json hits;
        // Indexing runs in the background and may not be done when the page answers. 300 tries
        // with 50ms between them give it at least 15s.
        for (int i = 0; i < 300; ++i) {
            hits = co_await hits_for("自然语言");
            if (!hits.empty()) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(hits.size(), 1u) << hits.dump();
        if (hits.empty()) co_return;
        EXPECT_EQ(hits[0]["sessionId"], "s1");
        // The query is in the message and not in the title, so the match has to come from the
        // content.
        EXPECT_EQ(hits[0]["matchType"], "content");
        EXPECT_EQ(hits[0]["snippet"], "我们在研究自然语言处理的方法");

        int status_id = ++id;
        auto status = co_await call(ws, status_id, "cmd_search_index_status", Json::object());
        // This is not a count of sessions: one session with one message is expected to give 2.
        EXPECT_EQ(status["result"]["session_doc_count"], 2) << status.dump();
        EXPECT_EQ(status["result"]["index_dir"], (data / "search_index").string());

        // The watcher starts only after the first indexing, and sees only what changes after it.
        EXPECT_TRUE(wait_until([&] {
            return test::read_unified_log(data).find("[search] session watcher started") != std::string::npos;
        }));
        write(data / "sessions" / "s1.jsonl", message("m2", "后来又聊到了量子计算"), true);
        for (int i = 0; i < 300; ++i) {
            // This word occurs only in the appended line, so the first indexing cannot have
            // supplied the hit.
            hits = co_await hits_for("量子计算");
            if (!hits.empty()) break;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(hits.size(), 1u) << hits.dump();
    }());
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(program.wait_exit(20s));
    auto log = test::read_unified_log(data);
    EXPECT_NE(log.find("[App] SearchEngine initialized"), std::string::npos);
    EXPECT_NE(log.find("[search] Background indexing complete: 1 sessions indexed in "), std::string::npos);
}

} // namespace
