/*
 * Drives a headless shell over real loopback connections, as a browser tab or a hand-made client
 * would, and compares what comes back with what the program's handlers saw. The usual order is to
 * add windows and set handlers, start the shell's loop on a thread of its own, then connect pages.
 * Calls, emits and window messages go up a page's WebSocket to that loop thread; replies and
 * events come down the same socket. State that handlers share with the test thread is therefore
 * locked, atomic, or read only after a reply, promise or join that follows its last write.
 */
#include "support/blocking.hpp"
#include "shell/headless/headless_shell.hpp"

#include "core/app_handle.hpp"
#include "fakes/update_feed.hpp"
#include "net/http_client.hpp"
#include "net/loopback_client.hpp"
#include "net/raw_socket.hpp"
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "pm/minisign.hpp"
#include "runtime/runtime.hpp"
#include "shell/recording_plugins.hpp"
#include "shell/single_instance.hpp"
#include "shell/updater.hpp"
#include "support/temp_home.hpp"

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
using pm::Json;
namespace rt = pm::runtime;
namespace net = pm::net;
namespace shell = pm::shell;

namespace {
using pm::test::run_sync;
using pm::test::eventually;

// One page of a window, as a browser tab would be: the WebSocket of the bridge.
class Page {
public:
    // Returns the error rather than failing the test, because some tests expect the upgrade to be
    // refused. The origin has three cases: "own" becomes the shell's own frontend origin, no value
    // sends no Origin header, and other text goes out as it stands. Without the token in the
    // query, a caller can pass a cookie through `extra` instead.
    static pm::Result<Page> open(shell::HeadlessShell& s, const std::string& label,
                                 std::optional<std::string> origin = std::string("own"), bool with_token = true,
                                 net::Headers extra = {}) {
        net::WebSocketConnectOptions options;
        options.url = "ws://127.0.0.1:" + std::to_string(s.port()) + "/__pm/ipc?window=" + label +
                      (with_token ? "&token=" + s.token() : "");
        if (origin) options.headers.emplace_back("Origin", *origin == "own" ? s.frontend().frontend_origin() : *origin);
        for (auto& h : extra) options.headers.push_back(h);
        options.connect_timeout = 5000ms;
        auto client = run_sync(net::WebSocketClient::connect(std::move(options)));
        if (!client) return pm::error(client.error());
        Page page;
        page.client_ = std::move(*client);
        return page;
    }

    void send(const Json& message) { send_text(message.dump()); }
    // A failed send is a fatal failure, but ASSERT leaves only the function it stands in: the
    // caller goes on and will probably fail again at its next read. ASSERT also needs a function
    // that returns void, as this one does.
    void send_text(std::string text) { ASSERT_TRUE(run_sync(client_->send_text(std::move(text)))); }

    // The next message, or none within the limit.
    std::optional<Json> next(std::chrono::milliseconds limit = 3000ms) {
        auto text = next_text(limit);
        if (!text) return std::nullopt;
        return Json::parse(*text);
    }
    // The same, unparsed: for comparing many large messages with their exact texts, which a
    // sanitized parse would take seconds over.
    std::optional<std::string> next_text(std::chrono::milliseconds limit = 3000ms) {
        auto message = run_sync(client_->read(limit));
        // A read without a message and a message that is not text both give none, so a caller
        // cannot tell a quiet connection from a closed one by this alone.
        if (!message || message->kind != net::WsMessage::Kind::text) return std::nullopt;
        return std::move(message->data);
    }

    // Sends a call and waits for its reply, keeping events that arrive meanwhile.
    Json invoke(int id, const std::string& cmd, Json args = Json::object()) {
        // The caller picks the id, and the reply is matched by it alone. An id may be used again
        // once its reply has been read, but not while one is still on its way.
        send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
        return reply(id);
    }

    // Reads up to 50 messages and gives up sooner when one read brings nothing within its three
    // seconds. On failure the test is marked failed but goes on, with a null value in place of the
    // reply.
    Json reply(int id) {
        for (int i = 0; i < 50; ++i) {
            auto message = next();
            if (!message) break;
            if (message->contains("id") && (*message)["id"] == id) return *message;
            // A reply to some other id is kept here too. `event` passes over it, since it has no
            // event name, but `events_before` would list it with an empty name, so replies are
            // best read before that is called.
            events_.push_back(*message);
        }
        ADD_FAILURE() << "no reply to call " << id;
        return Json();
    }

    // The next event called `name` (earlier kept ones first), or none.
    std::optional<Json> event(const std::string& name, std::chrono::milliseconds limit = 3000ms) {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if ((*it).value("event", "") == name) {
                // Copied out before the erase, which ends the iterator; the loop is left at once
                // for the same reason.
                auto found = *it;
                events_.erase(it);
                return found;
            }
        }
        // The limit holds for one read, not for the whole wait: other events that keep coming
        // start it anew, and each of them is kept for a later search.
        for (;;) {
            auto message = next(limit);
            if (!message) return std::nullopt;
            if (message->value("event", "") == name) return message;
            events_.push_back(*message);
        }
    }

    // "<name> <payload>" of every event before the one called `last` (kept ones first), in order.
    std::vector<std::string> events_before(const std::string& last) {
        std::vector<std::string> seen;
        // The kept events are taken out at once, so those behind `last` do not survive an early
        // return. This suits a final look at a page, with `last` as a marker emitted after
        // everything of interest. An event without a payload is listed as "name null".
        auto kept = std::exchange(events_, {});
        for (const auto& message : kept) {
            if (message.value("event", "") == last) return seen;
            seen.push_back(message.value("event", "") + " " + message.value("payload", Json()).dump());
        }
        while (auto message = next()) {
            if (message->value("event", "") == last) return seen;
            seen.push_back(message->value("event", "") + " " + message->value("payload", Json()).dump());
        }
        ADD_FAILURE() << "no event " << last;
        return seen;
    }

private:
    // Owning the client makes a Page movable but not copyable. Destroying the Page ends its
    // connection, which is how tests let a page leave while the shell runs.
    std::unique_ptr<net::WebSocketClient> client_;
    // Messages read while waiting for something else, oldest first. `event` and `events_before`
    // look here before they read the socket; `next` and `next_text` do not, so a test that mixes
    // them can find an older event here after a newer one was read.
    std::vector<Json> events_;
};

// Only a request that got no response at all fails the test, and the caller then gets an empty
// response to go on with. A refusal such as 403 is an ordinary response, for the test to compare.
net::LoopbackResponse http_get(const shell::HeadlessShell& s, const std::string& target, net::Headers headers = {}) {
    net::LoopbackClient client;
    auto response = run_sync(client.request(s.port(), "GET", target, std::move(headers), "", 5000ms));
    EXPECT_TRUE(response) << (response ? "" : response.error());
    return response ? *response : net::LoopbackResponse{};
}

pm::ipc::Reply ok_reply(Json value) { return pm::ipc::Reply::ok(pm::OrderedJson(value)); }

// True once the peer has closed the connection within `wait`.
bool peer_closed(int fd, std::chrono::milliseconds wait) {
    // The socket becomes readable both when data waits and when the peer has closed, so a peek
    // tells the two apart: 1 is a waiting byte, which stays there to be read, 0 an orderly close,
    // and a negative result an error such as a reset. With a wait of 0 it only asks how things
    // stand now.
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0 && ::recv(fd, &c, 1, MSG_PEEK) <= 0;
}

// The status line's code of whatever the server answers a hand-made request with; 0 when it
// closes without one.
int raw_status(std::uint16_t port, const std::string& request) {
    auto socket = pm::test::RawSocket::connect(port);
    if (!socket.ok() || !socket.send_all(request)) return 0;
    auto head = socket.read_until("\r\n\r\n");
    // An answer that does not begin as HTTP/1.1, an empty one included, counts as none.
    if (head.rfind("HTTP/1.1 ", 0) != 0) return 0;
    // The prefix is 9 characters long, so the next three are the code: "HTTP/1.1 403 Forbidden"
    // gives 403.
    return std::stoi(head.substr(9, 3));
}

// A complete handshake for the window "main", with the token, the right Host and the shell's own
// Origin. A test that changes one line of it can thus put a refusal down to that line.
std::string upgrade_request(shell::HeadlessShell& s) {
    auto port = std::to_string(s.port());
    return "GET /__pm/ipc?window=main&token=" + s.token() + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
           "\r\nOrigin: " + s.frontend().frontend_origin() +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13"
           "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// Holds one shell and the thread its loop runs on. The shell must outlive that thread, and
// handlers given to it often refer to locals of the test body, which are gone by the time TearDown
// runs; a test that may still get events then has to take its handler back itself.
class HeadlessShellTest : public pm::test::TempHomeTest {
protected:
    void SetUp() override {
        shell::HeadlessSettings settings;
        settings.data_dir = home.data_dir();
        settings.print_address = false;
        auto started = shell::HeadlessShell::start(settings);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use `shell_`
        // without a check.
        ASSERT_TRUE(started) << started.error();
        shell_ = std::move(*started);
        // The page at "/" has a head with a script of its own and a content policy, so a test can
        // see what the shell puts before that script and that the policy's header is passed on. No
        // asset for a path ends in a 404.
        shell_->frontend().set_asset_provider([](std::string_view path) -> std::optional<shell::Asset> {
            if (path == "/" || path == "/index.html")
                return shell::Asset{"<!doctype html><html><head><title>t</title><script src=\"/app.js\"></script></head></html>",
                                    "text/html", {{"Content-Security-Policy", "default-src 'self'"}}};
            if (path == "/app.js") return shell::Asset{"console.log('app')", "text/javascript", {}};
            return std::nullopt;
        });
    }

    // Replaces the shell with one whose door has these limits (and this updater, when given).
    void restart_with(shell::PageDoor door, std::shared_ptr<shell::UpdateService> updater = nullptr) {
        // The old shell goes first, so two never share the data directory. Its windows, handlers
        // and plugins go with it: call this before `add_window`, and before `run_loop`, whose
        // thread would still be inside the old shell.
        shell_.reset();
        shell::HeadlessSettings settings;
        settings.data_dir = home.data_dir();
        settings.print_address = false;
        settings.door = door;
        settings.updater = std::move(updater);
        auto started = shell::HeadlessShell::start(settings);
        ASSERT_TRUE(started) << started.error();
        shell_ = std::move(*started);
        shell_->frontend().set_asset_provider([](std::string_view path) -> std::optional<shell::Asset> {
            // The closing tag gives a raw client something to read up to, as it has no other sign
            // of where this body ends.
            if (path == "/") return shell::Asset{"<html></html>", "text/html", {}};
            return std::nullopt;
        });
    }

    void TearDown() override {
        // False when the test never started the loop or has joined it already; then only the shell
        // is left to end.
        if (loop_.joinable()) {
            // A test's handler may refuse each exit, as the one in the menu test does, and may
            // refer to locals that no longer exist. Left in place, it could keep the loop running
            // and the join below would never return.
            shell_->set_run_event_handler({});
            shell_->request_exit(0);
            loop_.join();
        }
        // After the join, since the loop thread runs inside the shell until then.
        shell_.reset();
    }

    // Returns at once, perhaps before the loop has begun. A test that depends on a running loop
    // waits for a sign of it, such as the address file or a page's reply.
    void run_loop() {
        loop_ = std::thread(pm::runtime::entering_this_runtime([this] {
            // Noted before the loop starts, so a handler that compares its own thread with this
            // one finds it set.
            main_thread_ = std::this_thread::get_id();
            exit_code_ = shell_->run();
        }));
    }

    // Waits for the loop to end by itself, so an exit must have been asked for, or be on its way,
    // before the call. Joining makes the exit code, written by the other thread, safe to read, and
    // leaves TearDown nothing to join.
    int join_loop() {
        loop_.join();
        return exit_code_;
    }

    void add_window(const std::string& label) {
        shell::WindowOptions options;
        options.label = label;
        options.title = label;
        ASSERT_TRUE(shell_->windows().create_window(options));
    }

    // The client can see the upgrade finished before the shell counts the page, and an event sent
    // in between could miss it, so this waits for the count to grow. Comparing with the earlier
    // count lets one window have several pages; it also means that no other page of the label may
    // leave meanwhile.
    Page connect(const std::string& label) {
        auto before = shell_->connected_pages(label);
        auto page = Page::open(*shell_, label);
        EXPECT_TRUE(page) << (page ? "" : page.error());
        EXPECT_TRUE(eventually([&] { return shell_->connected_pages(label) > before; }));
        return std::move(*page);
    }

    std::unique_ptr<shell::HeadlessShell> shell_;
    std::thread loop_;
    // Atomic because the loop thread writes it while others may read. Until then it is the default
    // id, which equals no running thread's.
    std::atomic<std::thread::id> main_thread_{};
    // A plain int, written by the loop thread as the loop ends; read it only after the join.
    int exit_code_ = -1;
};

TEST_F(HeadlessShellTest, CallsReachTheDispatcherOnTheMainThreadAndRepliesReachTheCaller) {
    add_window("main");
    std::mutex mutex;
    std::vector<pm::ipc::Call> calls;
    std::vector<std::thread::id> threads;
    // Returning false disowns the call, and the shell then answers that the command was not found.
    // Every call is noted before that choice, unknown ones included. The lock covers only the
    // notes, not the replies.
    shell_->frontend().set_dispatcher([&](pm::ipc::Call call) {
        {
            std::lock_guard lock(mutex);
            calls.push_back(call);
            threads.push_back(std::this_thread::get_id());
        }
        if (call.command == "cmd_ok") call.reply(ok_reply({{"echo", (*call.args)["x"]}}));
        else if (call.command == "cmd_fail") call.reply(pm::ipc::Reply::error_text("it broke"));
        else if (call.command == "cmd_bytes") call.reply(pm::ipc::Reply::raw(std::string("\x00\xff\x10z", 4)));
        else if (call.command == "cmd_later") std::thread([reply = call.reply] { reply(ok_reply(7)); }).detach();
        else if (call.command == "cmd_raw") call.reply(ok_reply(call.raw_body.value_or("none")));
        else return false;
        return true;
    });
    run_loop();
    auto page = connect("main");

    EXPECT_EQ(page.invoke(1, "cmd_ok", {{"x", 42}}), Json::parse(R"({"id":1,"ok":true,"result":{"echo":42}})"));
    EXPECT_EQ(page.invoke(2, "cmd_fail"), Json::parse(R"({"id":2,"ok":false,"error":"it broke"})"));
    // Raw bytes come back as base64 under `bytes`, not `result`. The four are 00 ff 10 7a; as the
    // first is a NUL, the string was built with its length, or it would have been empty.
    EXPECT_EQ(page.invoke(3, "cmd_bytes"), Json::parse(R"({"id":3,"ok":true,"bytes":"AP8Qeg=="})"));
    EXPECT_EQ(page.invoke(4, "cmd_later"), Json::parse(R"({"id":4,"ok":true,"result":7})"));
    // A call with `bytes` in place of `args` gives the dispatcher the decoded text as its raw body
    // and a null args pointer, which is checked on calls[4] below.
    page.send({{"id", 5}, {"cmd", "cmd_raw"}, {"bytes", "aGVsbG8="}});
    EXPECT_EQ(page.reply(5), Json::parse(R"({"id":5,"ok":true,"result":"hello"})"));
    page.send({{"id", 8}, {"cmd", "cmd_raw"}, {"bytes", "not base64!"}});
    EXPECT_EQ(page.reply(8), Json::parse(R"({"id":8,"ok":false,"error":"invalid base64 in the call's bytes"})"));
    // Case and blanks matter: these are unknown.
    EXPECT_EQ(page.invoke(6, "CMD_OK"), Json::parse(R"({"id":6,"ok":false,"error":"Command CMD_OK not found"})"));
    EXPECT_EQ(page.invoke(7, "cmd_ok "), Json::parse(R"({"id":7,"ok":false,"error":"Command cmd_ok  not found"})"));

    std::lock_guard lock(mutex);
    // Ids 1 to 7. The call with id 8 was refused while its bytes were decoded and never got here;
    // the two unknown commands did.
    ASSERT_EQ(calls.size(), 7u);
    // These are the threads the dispatcher ran on. "cmd_later" answered from a thread of its own,
    // but it too was dispatched on the main one.
    for (auto id : threads) EXPECT_EQ(id, main_thread_.load());
    EXPECT_EQ(calls[0].window_label, "main");
    EXPECT_EQ(calls[0].origin, shell_->frontend().frontend_origin());
    EXPECT_FALSE(calls[0].raw_body);
    EXPECT_EQ(calls[4].args, nullptr);
}

TEST_F(HeadlessShellTest, DeeplyNestedMessagesAreRefusedUnderTheirIdAndThePageGoesOn) {
    add_window("main");
    shell_->frontend().set_dispatcher([](pm::ipc::Call call) {
        if (call.command != "cmd_echo") return false;
        call.reply(ok_reply(*call.args));
        return true;
    });
    run_loop();
    auto page = connect("main");
    // nested(2) is "[[0]]". In the messages below the message object and the args object come on
    // top, so 510 arrays make 512 levels, the most that is accepted, and 511 make 513.
    auto nested = [](std::size_t depth) {
        std::string text(depth, '[');
        text += "0";
        text.append(depth, ']');
        return text;
    };
    const std::string refused = "invalid JSON: nested deeper than 512 levels";
    // The message object itself is one level: args of 511 make 512 in all.
    page.send_text(R"({"id":1,"cmd":"cmd_echo","args":{"a":)" + nested(510) + "}}");
    auto deepest = page.reply(1);
    EXPECT_EQ(deepest["ok"], true);
    EXPECT_EQ(deepest["result"]["a"], Json::parse(nested(510)));
    page.send_text(R"({"id":2,"cmd":"cmd_echo","args":{"a":)" + nested(511) + "}}");
    EXPECT_EQ(page.reply(2), Json({{"id", 2}, {"ok", false}, {"error", refused}}));
    // Far deeper, with the id after the arguments: still answered, nothing overflows.
    page.send_text(R"({"cmd":"cmd_echo","args":)" + nested(12000) + R"(,"id":"deep"})");
    // The id is text here and `reply` looks for a number, so the next message is read as it comes.
    auto deep = page.next();
    ASSERT_TRUE(deep);
    EXPECT_EQ(*deep, Json({{"id", "deep"}, {"ok", false}, {"error", refused}}));
    page.send_text(R"({"emit":"x","payload":)" + nested(12000) + "}");
    page.send_text("{\"id\":3, broken");
    // The text never parses, yet the answer comes under id 3, which can be read before the broken
    // part. The call after it shows that the connection outlived both this message and the deep
    // emit, which has no id to answer under.
    EXPECT_EQ(page.reply(3)["ok"], false);
    EXPECT_EQ(page.invoke(4, "cmd_echo", {{"x", 1}}), Json::parse(R"({"id":4,"ok":true,"result":{"x":1}})"));
}

// A message with an id that is no call (no text cmd) and no other kind is answered under its id, so
// the page does not wait for its own time-out; the other kinds with an id stay what they are.
TEST_F(HeadlessShellTest, AMessageOfNoKindIsRefusedUnderItsId) {
    add_window("main");
    shell_->frontend().set_dispatcher([](pm::ipc::Call call) {
        // Echoes the command, so a message below that got this far would be answered with ok true
        // and not with the refusal.
        call.reply(ok_reply(call.command));
        return true;
    });
    std::atomic<int> emitted{0};
    shell_->page_events().listen("seen", [&](const shell::PageEvent&) { ++emitted; });
    run_loop();
    auto page = connect("main");
    const Json refused = "a call's cmd must be a string";
    // Each id must come back as the type it was sent in, number or text. A `window` or
    // `toast-click` of the wrong type does not make the message one of that kind, so it is refused
    // like the rest.
    const std::pair<const char*, Json> cases[] = {
        {R"({"id":1,"args":{}})", 1},
        {R"({"id":2,"cmd":5})", 2},
        {R"({"id":"three","cmd":null})", "three"},
        {R"({"id":4,"window":7})", 4},
        {R"({"id":5,"toast-click":"yes"})", 5},
    };
    // Everything is sent before the first read, so reading with `next` checks the order of the
    // answers as well as their content.
    for (const auto& [text, id] : cases) page.send_text(text);
    page.send_text(R"({"id":6,"emit":"seen","payload":1})");
    page.send_text(R"({"args":{}})");  // nobody to answer
    page.send_text(R"({"id":7,"cmd":"cmd_ok"})");
    for (const auto& [text, id] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(page.next(), Json({{"id", id}, {"ok", false}, {"error", refused}}));
    }
    // The emit with an id is an event still, heard by the page that sent it as well.
    EXPECT_EQ(page.next(), Json::parse(R"({"event":"seen","payload":1})"));
    // The message without an id was sent between the emit and this call. This reply directly
    // follows the event, so that message drew no answer.
    EXPECT_EQ(page.next(), Json::parse(R"({"id":7,"ok":true,"result":"cmd_ok"})"));
    EXPECT_TRUE(eventually([&] { return emitted.load() == 1; }));
}

TEST_F(HeadlessShellTest, WithoutADispatcherEveryCommandIsNotFound) {
    add_window("main");
    run_loop();
    auto page = connect("main");
    EXPECT_EQ(page.invoke(1, "cmd_get_platform")["error"], "Command cmd_get_platform not found");
}

TEST_F(HeadlessShellTest, TheAuthoriserRefusesBeforeDispatch) {
    add_window("main");
    add_window("fb-shield");
    // Written on the loop thread without a lock; the test reads it only after the third reply,
    // when the authoriser has finished with all three calls.
    std::vector<shell::CallContext> seen;
    std::atomic<int> dispatched{0};
    // Sees each call before anything acts on it. An error returned here becomes the page's error
    // text word for word.
    shell_->frontend().set_authoriser([&](const shell::CallContext& context) -> pm::Result<void> {
        seen.push_back(context);
        if (context.window_label == "fb-shield") return pm::error("Command " + context.command + " not allowed by ACL");
        return pm::ok();
    });
    shell_->frontend().set_dispatcher([&](pm::ipc::Call call) {
        ++dispatched;
        call.reply(ok_reply(true));
        return true;
    });
    run_loop();
    auto shield = connect("fb-shield");
    auto main = connect("main");
    EXPECT_EQ(shield.invoke(1, "cmd_x")["error"], "Command cmd_x not allowed by ACL");
    // Calls to the shell's own facilities pass the authoriser as well, not only the program's
    // commands.
    EXPECT_EQ(shield.invoke(2, "plugin:window|show")["error"], "Command plugin:window|show not allowed by ACL");
    EXPECT_EQ(main.invoke(3, "cmd_x")["result"], true);
    // One of three calls got through; the two from the refused window never reached the
    // dispatcher.
    EXPECT_EQ(dispatched.load(), 1);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].command, "cmd_x");
    EXPECT_EQ(seen[0].origin, shell_->frontend().frontend_origin());
    EXPECT_TRUE(seen[0].own_frontend);
    EXPECT_EQ(seen[2].window_label, "main");
}

TEST_F(HeadlessShellTest, PluginCallsAnswerOnlyForRegisteredFacilities) {
    add_window("main");
    // Shared rather than a local taken by reference, because the dispatcher stays in the shell
    // until TearDown, after the body's locals are gone.
    auto dispatcher_calls = std::make_shared<std::atomic<int>>(0);
    shell_->frontend().set_dispatcher([dispatcher_calls](pm::ipc::Call) {
        ++*dispatcher_calls;
        return false;
    });
    run_loop();
    auto page = connect("main");
    // Until its plugin is registered, a facility is answered for as if the command did not exist.
    // Registering takes effect at once on the running loop, as the same call succeeds below.
    EXPECT_EQ(page.invoke(1, "plugin:autostart|enable")["error"], "Command plugin:autostart|enable not found");
    shell_->register_plugin(shell::PluginKind::Autostart);
    shell_->register_plugin(shell::PluginKind::ShellOpen);
    EXPECT_EQ(page.invoke(2, "plugin:autostart|enable")["ok"], true);
    EXPECT_EQ(page.invoke(3, "plugin:autostart|is_enabled")["result"], true);
    EXPECT_EQ(page.invoke(4, "plugin:shell|open", {{"path", "https://example.org/x"}})["ok"], true);
    // A file address is refused before it gets to the opener, whose record below holds the web
    // address alone.
    EXPECT_EQ(page.invoke(5, "plugin:shell|open", {{"path", "file:///etc/passwd"}})["ok"], false);
    EXPECT_EQ(page.invoke(6, "plugin:nothing|here")["error"], "Command plugin:nothing|here not found");
    // Window calls need no registration: no plugin for them is among the two registered here.
    EXPECT_EQ(page.invoke(7, "plugin:window|is_visible")["result"], true);
    auto& opener = dynamic_cast<shell::RecordingOpener&>(shell_->opener());
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://example.org/x"});
    EXPECT_EQ(dispatcher_calls->load(), 0);  // plugin calls never reach the registry
    EXPECT_EQ(shell_->registered_plugins(),
              (std::vector<shell::PluginKind>{shell::PluginKind::Autostart, shell::PluginKind::ShellOpen}));
}

TEST_F(HeadlessShellTest, EventsReachTheirWindowsPagesOnly) {
    add_window("main");
    add_window("fb-ball");
    run_loop();
    // Two pages of one window, to show that an event for the window goes to each of them and not
    // just to the first or the newest.
    auto main_a = connect("main");
    auto main_b = connect("main");
    auto ball = connect("fb-ball");

    // Emitted through the page events here and through the app handle below; both roads lead to
    // the same pages.
    ASSERT_TRUE(shell_->page_events().emit_to("fb-ball", "fb:only", {{"n", 1}}));
    ASSERT_TRUE(shell_->app_handle()->emit_all("everyone", nullptr));
    ASSERT_TRUE(shell_->app_handle()->emit_to("main", "main:only", "m"));

    EXPECT_EQ(*ball.event("fb:only"), Json::parse(R"({"event":"fb:only","payload":{"n":1}})"));
    EXPECT_TRUE(ball.event("everyone"));
    EXPECT_FALSE(ball.event("main:only", 200ms));
    for (auto* page : {&main_a, &main_b}) {
        EXPECT_EQ(*page->event("everyone"), Json::parse(R"({"event":"everyone","payload":null})"));
        EXPECT_EQ((*page->event("main:only"))["payload"], "m");
        // `event` keeps what it passes over, so an "fb:only" that had come before the two events
        // read above would be found here. The short wait is for one that might still come.
        EXPECT_FALSE(page->event("fb:only", 200ms));
    }
    // Unknown windows are nobody to send to, not a failure.
    EXPECT_TRUE(shell_->page_events().emit_to("nobody", "x", nullptr));
}

// What a page emits, as a message or through the event facility, is for every listener: the
// program's and every window's pages, the sender's own among them. emit_to reaches the pages of
// the window or web view it names, or every listener for Any; a browser pane has none.
TEST_F(HeadlessShellTest, APagesEmitReachesTheProgramAndEveryPageAndEmitToItsTargetOnly) {
    add_window("main");
    add_window("fb-companion");
    shell::WebviewOptions pane;
    pane.label = "browser-1";
    pane.window_label = "main";
    pane.url = "https://example.org/";
    ASSERT_TRUE(shell_->webviews().create_webview(pane));
    std::mutex mutex;
    std::vector<std::string> program;
    // The program listens for each name used below, the refused ones too, so its record shows what
    // it was not meant to hear as well as what it was.
    for (std::string name : {"acc-ev", "to-main", "to-companion", "to-any", "to-pane", "bad name", "to-app"})
        shell_->page_events().listen(name, [&](const shell::PageEvent& e) {
            std::lock_guard lock(mutex);
            program.push_back(e.event + " " + e.window_label + " " + e.payload->dump());
        });
    run_loop();
    auto main = connect("main");
    auto companion = connect("fb-companion");
    int id = 0;

    main.send({{"emit", "acc-ev"}, {"payload", 1}});
    // Besides checking the listen call, this fixes the order: a page's messages are handled in
    // turn, so once the reply is here the emit before it has been dealt with, and the companion's
    // emit can only come second.
    EXPECT_EQ(main.invoke(++id, "plugin:event|listen", {{"event", "acc-ev"}, {"target", {{"kind", "Any"}}}})["result"], 0);
    struct Case {
        Page* from;
        std::string op;
        Json args;
        Json refused;  // the error text; null: answered with null
    };
    // Each case waits for its reply before the next begins, so the order of the events is known. A
    // target given as plain text is a label. The emit to the browser pane succeeds although nobody
    // hears it, whereas a label that names nothing is an error.
    const Case cases[] = {
        {&companion, "emit", {{"event", "acc-ev"}, {"payload", {{"n", 2}}}}, nullptr},
        {&companion, "emit_to", {{"target", "main"}, {"event", "to-main"}, {"payload", 3}}, nullptr},
        {&main, "emit_to", {{"target", {{"kind", "Window"}, {"label", "fb-companion"}}}, {"event", "to-companion"}}, nullptr},
        {&main, "emit_to", {{"target", {{"kind", "Webview"}, {"label", "main"}}}, {"event", "to-main"}}, nullptr},
        {&companion, "emit_to", {{"target", {{"kind", "Any"}}}, {"event", "to-any"}}, nullptr},
        {&main, "emit_to", {{"target", {{"kind", "Webview"}, {"label", "browser-1"}}}, {"event", "to-pane"}}, nullptr},
        {&main, "emit_to", {{"target", "nobody"}, {"event", "to-main"}}, "window not found: nobody"},
        {&companion, "emit", {{"event", "bad name"}}, "Invalid event name: bad name"},
        {&main, "emit_to", {{"target", {{"kind", "App"}}}, {"event", "to-app"}},
         "invalid value for key target: expected Any, or a window or web view label"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op + " " + c.args.dump());
        auto reply = c.from->invoke(++id, "plugin:event|" + c.op, c.args);
        if (c.refused.is_null()) EXPECT_EQ(reply, Json({{"id", id}, {"ok", true}, {"result", nullptr}}));
        else EXPECT_EQ(reply["error"], c.refused);
    }

    // A marker behind everything else: whatever a page wrongly got would stand before it, so no
    // wait for silence is needed.
    ASSERT_TRUE(shell_->page_events().emit_all("end", nullptr));
    // An emit without a payload arrives with null, hence "to-main null" after the "to-main 3" that
    // carried one.
    EXPECT_EQ(main.events_before("end"),
              (std::vector<std::string>{"acc-ev 1", R"(acc-ev {"n":2})", "to-main 3", "to-main null", "to-any null"}));
    EXPECT_EQ(companion.events_before("end"),
              (std::vector<std::string>{"acc-ev 1", R"(acc-ev {"n":2})", "to-companion null", "to-any null"}));
    // The program hears what was meant for every listener. What was aimed at one window or web
    // view is not in its record, nor are the refused emits.
    const std::vector<std::string> heard{"acc-ev main 1", R"(acc-ev fb-companion {"n":2})", "to-any fb-companion null"};
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return program == heard;
    })) << ::testing::PrintToString(program);
}

// A name the pages could not tell apart from others is refused whichever way it is emitted, and
// the refused event reaches no page.
TEST_F(HeadlessShellTest, EventNamesAreCheckedOnThePreparedPathToo) {
    add_window("main");
    run_loop();
    auto page = connect("main");
    auto handle = shell_->app_handle();
    // Empty, blanks, control characters such as DEL, and the spaces beyond ASCII, U+00A0 and
    // U+3000, are all refused, both when emitted at once and when prepared and then queued.
    for (std::string name : {"", "two words", "tab\tname", "del\x7fname", "no\u00a0break", "wide\u3000space", "line\nbreak"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(handle->emit_all(name, nullptr));
        pm::core::EventWake wake;
        auto queued = handle->queue_prepared_all(handle->prepare_event(name, nullptr), wake);
        ASSERT_FALSE(queued);
        EXPECT_EQ(queued.error(), "Invalid event name: " + name);
    }
    // In a batch a refused name adds nothing; the names around it go out.
    auto batch = std::make_shared<pm::core::EventBatch>();
    for (std::string name : {"sse:k:a", "two words", "sse:k:a", "line\nbreak", "sse:k:b"}) {
        SCOPED_TRACE(name);
        // A batch takes a payload as pieces of JSON text and joins them: "nu" and "ll" make null,
        // which is what the page is checked for below.
        const std::string_view null[] = {"nu", "ll"};
        auto added = handle->add_batch_event(*batch, name, null);
        // In this list the names with the prefix are the good ones; the other two must be refused.
        if (name.starts_with("sse:")) {
            ASSERT_TRUE(added) << added.error();
        } else {
            ASSERT_FALSE(added);
            EXPECT_EQ(added.error(), "Invalid event name: " + name);
        }
    }
    // So does a run of events of one name.
    const std::string_view run[] = {"a", "b", "c"};
    auto refused_run = handle->add_batch_events(*batch, "two words", "{\"d\":\"", run, "\"}");
    ASSERT_FALSE(refused_run);
    EXPECT_EQ(refused_run.error(), "Invalid event name: two words");
    ASSERT_TRUE(handle->add_batch_events(*batch, "sse:k:run", "{\"d\":\"", run, "\"}"));
    {
        // In a scope of its own, so the wake is destroyed before the page is read.
        pm::core::EventWake wake;
        ASSERT_TRUE(handle->queue_prepared_all(handle->prepare_event("sse:k:message", nullptr), wake));
        // Queued after the single event, so that one must come first, then the batch in the order
        // it was filled. The same name added twice is two events.
        handle->queue_batch_all(batch, wake, nullptr);
    }
    for (std::string name : {"sse:k:message", "sse:k:a", "sse:k:a", "sse:k:b"}) {
        auto got = page.next();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, Json({{"event", name}, {"payload", nullptr}}));
    }
    for (auto d : run) {
        auto got = page.next();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, Json({{"event", "sse:k:run"}, {"payload", {{"d", d}}}}));
    }
    // Silence after the last expected event shows that the refused names left nothing in the
    // batch.
    EXPECT_FALSE(page.next(200ms));
}

// Events queued under a caller's lock (as the SSE relay queues them, the writers starting after
// its unlock) reach every page whole and in the one order of that lock, between events emitted
// the plain way; a page that goes away while frames are on their way to it holds up no other.
TEST_F(HeadlessShellTest, QueuedEventsKeepOneOrderOnEveryPageAndALeavingPageHoldsUpNone) {
    add_window("main");
    add_window("fb-ball");
    run_loop();
    auto main_page = connect("main");
    auto ball = connect("fb-ball");
    // Optional so that the page can be ended in the middle of the test; the other two stay to the
    // end.
    std::optional<Page> leaving = connect("main");
    auto handle = shell_->app_handle();
    ASSERT_TRUE(handle->emit_all("before", nullptr));

    // Past 256 KiB a page's writer starts at once, below it once the page's loop gets to it.
    const std::size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 300000};
    // Event i's payload as the page must get it: {"n":i,"text":"xx…"}.
    auto payload_text = [&](int i) {
        return R"({"n":)" + std::to_string(i) + R"(,"text":")" + std::string(sizes[i % std::size(sizes)], 'x') + R"("})";
    };
    // Guards `order`. A name is noted under the same lock that its event is queued under, so
    // `order` is exactly what each page must see, whichever of the two threads comes first.
    std::mutex caller_lock;
    std::vector<std::string> order;
    // The relays run on threads of their own, so they note a failure here and the test thread
    // checks it after the joins.
    std::atomic<bool> all_queued{true};
    // One event at a time, or (two of every three) written into a batch, queued as one.
    auto relay = [&](const std::string& who) {
        auto batch = std::make_shared<pm::core::EventBatch>();
        std::vector<std::string> batched;
        // Events 0, 3, 6 and so on are queued alone; 1 and 2 share a batch, as do 4 and 5. The
        // last, 59, closes a batch, so none is left unqueued at the end.
        for (int i = 0; i < 60; ++i) {
            std::string name = who + ":" + std::to_string(i);
            // Ordered JSON keeps "n" before "text", as `payload_text` writes them; the pages'
            // messages are compared as text, where another order of keys would count as a
            // difference.
            pm::OrderedJson payload = {{"n", i}, {"text", std::string(sizes[i % std::size(sizes)], 'x')}};
            pm::core::EventWake wake;  // before the guard, as the relay declares it
            if (i % 3 == 0) {
                // The event is made into text before the lock is taken, so only the queuing itself
                // happens under it.
                auto prepared = handle->prepare_event(name, payload);
                std::lock_guard lock(caller_lock);
                if (!handle->queue_prepared_all(prepared, wake)) all_queued = false;
                order.push_back(name);
                continue;
            }
            const std::string text = payload_text(i);
            // Every other one as a run of one, its text in the middle.
            const std::size_t cut = text.find("xx") == std::string::npos ? text.size() - 2 : text.find("xx");
            // The text before `cut`, the middle, and the last two characters join to the whole. In
            // event 2, with 125 x, the middle is the x alone. Event 8 has just one, so no "xx" is
            // found, `cut` falls before the closing quote and the middle is empty.
            const std::string_view pieces[] = {text}, middle[] = {std::string_view(text).substr(cut, text.size() - 2 - cut)};
            const bool added = i % 3 == 2 ? bool(handle->add_batch_events(*batch, name, std::string_view(text).substr(0, cut),
                                                                          middle, std::string_view(text).substr(text.size() - 2)))
                                          : bool(handle->add_batch_event(*batch, name, pieces));
            if (!added) {
                all_queued = false;
                continue;
            }
            batched.push_back(name);
            // The batch waits for the event after this one and is queued with it.
            if (i % 3 == 1) continue;
            std::lock_guard lock(caller_lock);
            // The full batch is handed over and an empty one takes its place, so one that is
            // queued is never written to again. Its names go into `order` together, since nothing
            // can come between events of one batch.
            handle->queue_batch_all(std::exchange(batch, std::make_shared<pm::core::EventBatch>()), wake, nullptr);
            order.insert(order.end(), batched.begin(), batched.end());
            batched.clear();
        }
    };
    std::thread other(relay, "b");
    std::thread one(relay, "a");
    EXPECT_TRUE(leaving->event("before"));
    // A second message means that relayed events have begun to arrive, so the page leaves while
    // the writers are at work.
    EXPECT_TRUE(leaving->next());
    leaving.reset();  // mid-stream
    one.join();
    other.join();
    EXPECT_TRUE(all_queued);
    ASSERT_TRUE(handle->emit_all("after", nullptr));
    // No lock is needed now: both relays have been joined.
    order.push_back("after");

    // Each message whole, compared as text: a page gets about 7 MB.
    std::vector<std::string> expected;
    // The number behind the two-character prefix gives the payload: "b:8" has that of event 8.
    for (const auto& name : order)
        expected.push_back(R"({"event":")" + name + R"(","payload":)" +
                           (name == "after" ? std::string("null") : payload_text(std::stoi(name.substr(2)))) + "}");
    for (auto* page : {&main_page, &ball}) {
        EXPECT_TRUE(page->event("before"));
        for (std::size_t k = 0; k < order.size(); ++k) {
            auto got = page->next_text();
            ASSERT_TRUE(got) << "missing " << order[k];
            // The usual case ends with this comparison, and only a message that differs is parsed.
            // Another name in its place is fatal, as all that follows would be out of step; the
            // right name with a wrong payload is noted and the loop goes on.
            if (*got == expected[k]) continue;
            auto message = Json::parse(*got);
            ASSERT_EQ(message["event"], order[k]);
            ADD_FAILURE() << order[k] << ": got " << got->size() << " bytes, " << message["payload"].dump().substr(0, 40)
                          << "…, want " << expected[k].size();
        }
        EXPECT_FALSE(page->next(200ms));
    }
    // Only `main_page` is left for this window, so the page that left has been noticed and
    // dropped.
    EXPECT_TRUE(eventually([&] { return shell_->connected_pages("main") == 1; }));
}

// Frames for many pages go out in a fan-out: every page still gets every event whole and in the
// order emitted, whichever way it was emitted, and a page's reply goes out among them.
TEST_F(HeadlessShellTest, EventsForManyPagesReachEveryPageInOrder) {
    add_window("main");
    shell_->frontend().set_dispatcher([](pm::ipc::Call call) {
        call.reply(ok_reply(call.command));
        return true;
    });
    run_loop();
    std::vector<Page> pages;
    for (int i = 0; i < 40; ++i) pages.push_back(connect("main"));
    auto handle = shell_->app_handle();
    std::vector<std::string> order;
    // The three ways of emitting take turns: at once, prepared and queued, or as a batch of one.
    // The payload grows by 1000 characters each time, from an empty text to 29000.
    for (int i = 0; i < 30; ++i) {
        const std::string name = "e:" + std::to_string(i);
        const std::string payload = std::string(i * 1000, 'x');
        pm::core::EventWake wake;
        if (i % 3 == 0) {
            ASSERT_TRUE(handle->emit_all(name, payload));
        } else if (i % 3 == 1) {
            ASSERT_TRUE(handle->queue_prepared_all(handle->prepare_event(name, payload), wake));
        } else {
            auto batch = std::make_shared<pm::core::EventBatch>();
            const std::string text = pm::dump_compact(pm::OrderedJson(payload));
            const std::string_view pieces[] = {text};
            ASSERT_TRUE(handle->add_batch_event(*batch, name, pieces));
            handle->queue_batch_all(batch, wake, nullptr);
        }
        order.push_back(name);
        // The call goes out halfway through, so its reply has to find its way between events
        // already on their way to the same page. Only page 7 gets one.
        if (i == 15) pages[7].send({{"id", 1}, {"cmd", "cmd_midway"}});
    }
    ASSERT_TRUE(shell_->page_events().emit_to("main", "last", nullptr));
    order.push_back("last");
    // Each message whole, compared as text: the pages get 17 MB in all.
    std::vector<std::string> expected;
    // The last entry is "last", which was sent with null instead of a text of x.
    for (std::size_t i = 0; i < order.size(); ++i)
        expected.push_back(R"({"event":")" + order[i] + R"(","payload":)" +
                           (i + 1 < order.size() ? "\"" + std::string(i * 1000, 'x') + "\"" : std::string("null")) + "}");
    for (std::size_t p = 0; p < pages.size(); ++p) {
        SCOPED_TRACE(p);
        bool replied = false;
        // Not advanced in the loop's head: a reply among the events must leave the expected event
        // where it was.
        for (std::size_t i = 0; i < order.size();) {
            auto text = pages[p].next_text();
            ASSERT_TRUE(text) << "missing " << order[i];
            if (*text == expected[i]) {
                ++i;
                continue;
            }
            auto got = Json::parse(*text);
            if (got.contains("id")) {
                EXPECT_EQ(got, Json::parse(R"({"id":1,"ok":true,"result":"cmd_midway"})"));
                replied = true;
                continue;
            }
            ASSERT_EQ(got["event"], order[i]);
            ADD_FAILURE() << order[i] << ": got " << text->size() << " bytes, want " << expected[i].size();
            ++i;
        }
        // The reply may also come behind the last event, when the loop above has already ended;
        // then it is the next message.
        if (p == 7 && !replied) EXPECT_EQ(pages[p].next(), Json::parse(R"({"id":1,"ok":true,"result":"cmd_midway"})"));
    }
}

TEST_F(HeadlessShellTest, EveryRequestNeedsTheTokenAndOurOrigin) {
    add_window("main");
    run_loop();
    const auto& token = shell_->token();
    auto own = shell_->frontend().frontend_origin();

    // Neither a token nor a cookie, then a wrong token, then an asset without one: each is
    // refused. The last of the four has the right token, so it is the foreign Origin that stops
    // it.
    EXPECT_EQ(http_get(*shell_, "/").status, 403);
    EXPECT_EQ(http_get(*shell_, "/?token=wrong").status, 403);
    EXPECT_EQ(http_get(*shell_, "/app.js").status, 403);
    EXPECT_EQ(http_get(*shell_, "/?token=" + token, {{"Origin", "http://evil.example"}}).status, 403);

    auto first = http_get(*shell_, "/?token=" + token, {{"Origin", own}});
    ASSERT_EQ(first.status, 200);
    auto cookie = first.header("Set-Cookie");
    ASSERT_TRUE(cookie);
    EXPECT_NE(cookie->find("HttpOnly"), std::string::npos);
    // Cut at the first semicolon, which leaves the name and value that a browser would send back,
    // without the attributes.
    auto pair = cookie->substr(0, cookie->find(';'));
    // Browsers do not keep cookies apart by port, so the port is in the name and two shells do not
    // overwrite each other's. For the same reason a cookie named for another port is no proof
    // below, even with the right token.
    EXPECT_EQ(pair, "pm_token_" + std::to_string(shell_->port()) + "=" + token);

    // The page's later requests carry the cookie instead of the query.
    auto script = http_get(*shell_, "/app.js", {{"Cookie", "other=1; " + pair}});
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.body, "console.log('app')");
    EXPECT_EQ(http_get(*shell_, "/app.js", {{"Cookie", "pm_token_1=" + token}}).status, 403);

    // The upgrade: token and our own Origin, both required, else 403 before any upgrade.
    net::Headers upgrade{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                         {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    // Sent as a plain request because the status of the refusal is wanted, which Page::open does
    // not give. The token is right, and only the Origin is absent.
    EXPECT_EQ(http_get(*shell_, "/__pm/ipc?window=main&token=" + token, upgrade).status, 403);
    upgrade.emplace_back("Origin", own);
    EXPECT_EQ(http_get(*shell_, "/__pm/ipc?window=main&token=x" + token, upgrade).status, 403);
    EXPECT_FALSE(Page::open(*shell_, "main", std::nullopt));
    EXPECT_FALSE(Page::open(*shell_, "main", std::string("http://evil.example")));
    EXPECT_FALSE(Page::open(*shell_, "main", std::string("own"), /*with_token=*/false));
    // The cookie can stand in for the token in the query; the Origin is sent all the same.
    EXPECT_TRUE(Page::open(*shell_, "main", std::string("own"), false, {{"Cookie", pair}}));
    EXPECT_TRUE(Page::open(*shell_, "main"));
}

TEST_F(HeadlessShellTest, PagesGetTheBridgeAndScriptsBeforeTheirOwn) {
    shell::WindowOptions options;
    options.label = "main";
    options.initialization_script = "window.__WINDOW_SCRIPT__ = 1;";
    std::vector<shell::PageLoadEvent> loads;
    std::mutex mutex;
    options.page_load_handler = [&](const shell::PageLoadEvent& e) {
        std::lock_guard lock(mutex);
        loads.push_back(e);
    };
    ASSERT_TRUE(shell_->windows().create_window(options));
    // The text "</script>" would end an inline script early, even within a JavaScript string. The
    // shell writes it as "<\/script>", which means the same to JavaScript and nothing to the HTML
    // parser.
    shell_->frontend().set_initialization_script("window.__APP_SCRIPT__ = '</script>';");
    run_loop();

    auto page = http_get(*shell_, "/?token=" + shell_->token());
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html");
    EXPECT_EQ(page.header("Content-Security-Policy"), "default-src 'self'");
    auto bridge = page.body.find("window.__PM__ = {");
    auto app = page.body.find("window.__APP_SCRIPT__ = '<\\/script>';");
    auto own = page.body.find("window.__WINDOW_SCRIPT__ = 1;");
    auto theirs = page.body.find("<script src=\"/app.js\">");
    ASSERT_NE(bridge, std::string::npos);
    ASSERT_NE(app, std::string::npos);
    ASSERT_NE(own, std::string::npos);
    // Bridge, the program's script, the window's script, then the page's own: each can rely on
    // those before it.
    EXPECT_LT(bridge, app);
    EXPECT_LT(app, own);
    EXPECT_LT(own, theirs);
    // Looked for as JSON text, quotes included, as the script in the page has to contain it.
    EXPECT_NE(page.body.find(Json(shell_->token()).dump()), std::string::npos);

    EXPECT_EQ(http_get(*shell_, "/missing?token=" + shell_->token()).status, 404);
    // The token is right but no such window exists, so the shell serves no page for it.
    EXPECT_EQ(http_get(*shell_, "/?window=fb-nope&token=" + shell_->token()).status, 404);

    auto socket = connect("main");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        // Exactly two, after a page was served and one has connected: the requests that ended in
        // 404 reported no load.
        return loads.size() == 2;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(loads[0].stage, shell::PageLoadStage::Started);
    EXPECT_EQ(loads[1].stage, shell::PageLoadStage::Finished);
    // The address is given without its query, so the token does not get to the handler.
    EXPECT_EQ(loads[0].url, shell_->frontend().frontend_origin() + "/");
}

TEST_F(HeadlessShellTest, TheCloseButtonAsksFirstAndTheWindowStaysWhenPrevented) {
    add_window("main");
    add_window("fb-ball");
    std::mutex mutex;
    std::vector<std::pair<shell::WindowEvent::Kind, std::string>> events;
    std::atomic<bool> prevent{true};
    shell_->windows().set_window_event_handler([&](shell::WindowEvent& e) {
        std::lock_guard lock(mutex);
        events.emplace_back(e.kind, e.label);
        // Noted and answered under one lock. Once the test sees the event, `prevent` has been read
        // for it, and changing it afterwards cannot alter the first answer.
        if (e.kind == shell::WindowEvent::Kind::CloseRequested) e.prevent_close = prevent;
    });
    run_loop();
    auto page = connect("main");
    auto ball = connect("fb-ball");

    page.send({{"window", "close"}});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !events.empty();
    }));
    EXPECT_TRUE(shell_->windows().has_window("main"));

    prevent = false;
    ball.send({{"window", "close"}});
    using K = shell::WindowEvent::Kind;
    // With nothing to prevent it, the close goes through for this window; "main", which was
    // refused, stays.
    ASSERT_TRUE(eventually([&] { return !shell_->windows().has_window("fb-ball"); }));
    // A focused window loses its focus before it is destroyed, so wait for the last event itself.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !events.empty() && events.back() == std::make_pair(K::Destroyed, std::string("fb-ball"));
    }));
    shell_->windows().set_window_event_handler({});   // the handler refers to this test's locals
    std::lock_guard lock(mutex);
    // At least three, because a change of focus may be reported between the close request and the
    // end of the window.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], std::make_pair(K::CloseRequested, std::string("main")));
    EXPECT_EQ(events[1], std::make_pair(K::CloseRequested, std::string("fb-ball")));
}

TEST_F(HeadlessShellTest, FocusAndMenuMessagesBecomeEvents) {
    add_window("main");
    add_window("fb-companion");
    std::mutex mutex;
    std::vector<std::string> seen;
    shell_->windows().set_window_event_handler([&](shell::WindowEvent& e) {
        if (e.kind != shell::WindowEvent::Kind::Focused) return;
        std::lock_guard lock(mutex);
        seen.push_back(e.label + (e.focused ? "+" : "-"));
    });
    shell_->set_menu_event_handler([&](const std::string& id) {
        std::lock_guard lock(mutex);
        seen.push_back("menu " + id);
    });
    std::vector<shell::MenuItem> menu(1);
    menu[0].kind = shell::MenuItem::Kind::Submenu;
    menu[0].label = "File";
    menu[0].items.push_back({shell::MenuItem::Kind::Normal, "cmd-w-close", "Close Tab", "CmdOrCtrl+W", true, {}});
    menu[0].items.push_back({shell::MenuItem::Kind::Predefined, "quit", "Quit", "CmdOrCtrl+Q", true, {}});
    ASSERT_TRUE(shell_->set_app_menu(menu));
    std::atomic<int> exit_requests{0};
    // Refuses each exit so that the loop stays up for the checks; TearDown takes this handler away
    // before it asks for the exit that counts.
    shell_->set_run_event_handler([&](shell::RunEvent& e) {
        if (e.kind != shell::RunEvent::Kind::ExitRequested) return;
        ++exit_requests;
        e.prevent_exit = true;
    });
    run_loop();
    auto main = connect("main");

    main.send({{"window", "focus"}});
    main.send({{"menu", "cmd-w-close"}});
    main.send({{"menu", "no-such-item"}});
    main.send({{"menu", "quit"}});
    // The quit item was the last message sent, so its exit request means that the three before it
    // have been handled. The unknown item left no trace, and quit became an exit request rather
    // than a menu event.
    ASSERT_TRUE(eventually([&] { return exit_requests.load() == 1; }));
    std::lock_guard lock(mutex);
    // The newest window had the focus; the person clicked into "main".
    EXPECT_EQ(seen, (std::vector<std::string>{"fb-companion-", "main+", "menu cmd-w-close"}));
    auto state = shell_->windows().window_state("main");
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->focused);
    EXPECT_FALSE(shell_->windows().window_state("fb-companion")->focused);
}

TEST_F(HeadlessShellTest, ToastsAndTheBadgeReachTheMainPagesAndAToastClickActivatesTheApplication) {
    add_window("main");
    add_window("fb-ball");
    std::atomic<int> reopens{0};
    shell_->set_run_event_handler([&](shell::RunEvent& e) {
        if (e.kind == shell::RunEvent::Kind::Reopen) ++reopens;
    });
    run_loop();
    auto main = connect("main");
    auto ball = connect("fb-ball");
    // Before any toast a click has nothing to land on; the call behind it runs after it on the loop.
    main.send({{"toast-click", true}});
    EXPECT_EQ(main.invoke(1, "anything")["ok"], false);
    EXPECT_EQ(reopens.load(), 0);

    // The second value arrives as `body` and the third as `sound`. One that was not given is sent
    // as null, not left out.
    ASSERT_TRUE(shell_->notifications().show({"Done", std::string("Look"), std::nullopt, std::nullopt}));
    ASSERT_TRUE(shell_->notifications().show({"Again", std::nullopt, std::string("Ping"), std::nullopt}));
    ASSERT_TRUE(shell_->notifications().set_badge(std::string("3")));
    // Without a value the badge is cleared, and the page is told so with null.
    ASSERT_TRUE(shell_->notifications().set_badge(std::nullopt));
    EXPECT_EQ(main.next(), (Json{{"toast", {{"title", "Done"}, {"body", "Look"}, {"sound", nullptr}}}}));
    EXPECT_EQ(main.next(), (Json{{"toast", {{"title", "Again"}, {"body", nullptr}, {"sound", "Ping"}}}}));
    EXPECT_EQ(main.next(), (Json{{"badge", "3"}}));
    EXPECT_EQ(main.next(), (Json{{"badge", nullptr}}));
    EXPECT_FALSE(ball.next(300ms));  // what the desktop shows goes to the main window's pages only
    auto& recorded = dynamic_cast<shell::RecordingNotifications&>(shell_->notifications());
    EXPECT_EQ(recorded.shown().size(), 2u);
    EXPECT_FALSE(recorded.badge());

    main.send({{"toast-click", true}});
    main.send({{"toast-click", false}});
    // The call answers after both messages before it, so the count is final. The click sent as
    // false did not count as one.
    EXPECT_EQ(main.invoke(2, "anything")["ok"], false);
    EXPECT_EQ(reopens.load(), 1);
}

TEST_F(HeadlessShellTest, TheUpdaterFacilityAnswersFromTheFeed) {
    pm::fakes::FakeUpdateFeed feed;
    auto client = std::make_shared<pm::net::CurlHttpClient>();
    client->set_default_proxy(pm::net::ProxySettings{"", ""});
    auto updater = std::make_shared<shell::FeedUpdater>(*client, home.data_dir() / "updates", "1.0.0");
    updater->configure({{feed.base_url() + "/update/{{target}}.json"}, pm::minisign_generate_key_pair().public_key_file_base64});
    // The updater is part of the settings a shell starts with, so the shell from SetUp has to be
    // replaced.
    restart_with({}, updater);
    add_window("main");
    run_loop();
    auto page = connect("main");
    EXPECT_EQ(page.invoke(1, "plugin:updater|check")["error"], "Command plugin:updater|check not found");
    shell_->register_plugin(shell::PluginKind::Updater);

    Json offer{{"version", "1.1.0"}, {"url", feed.archive_url()}, {"signature", "c2ln"}, {"notes", "Fixes"},
               {"pub_date", "2026-12-01T00:00:00Z"}};
    feed.serve_manifest({200, offer.dump()});
    auto offered = page.invoke(2, "plugin:updater|check");
    auto offer_reply = offered["result"];
    // The handle's number is not fixed, so only its type is checked; it is then taken out and the
    // rest compared exactly.
    EXPECT_TRUE(offer_reply["rid"].is_number_unsigned()) << offered.dump();  // the offered update's handle
    offer_reply.erase("rid");
    // `notes` of the manifest comes back as `body` and `pub_date` as `date`; `currentVersion` is
    // the version the updater was made with.
    EXPECT_EQ(offer_reply,
              (Json{{"version", "1.1.0"}, {"currentVersion", "1.0.0"}, {"body", "Fixes"}, {"date", "2026-12-01T00:00:00Z"}}))
        << offered.dump();
    struct Case {
        pm::fakes::FakeUpdateFeed::Manifest manifest;
        Json reply;
    };
    // A 204 means no update, which is a success with null. Another status or a manifest without a
    // needed field is an error, with a text that says which.
    const Case cases[] = {
        {{204, ""}, {{"ok", true}, {"result", nullptr}}},
        {{404, "<html>gone</html>", "text/html"}, {{"ok", false}, {"error", "the update feed answered 404"}}},
        {{200, R"({"version":"1.1.0"})"}, {{"ok", false}, {"error", "the update manifest has no `url`"}}},
    };
    int id = 3;
    for (const auto& c : cases) {
        feed.serve_manifest(c.manifest);
        auto reply = page.invoke(id, "plugin:updater|check");
        reply.erase("id");
        EXPECT_EQ(reply, c.reply) << c.manifest.status;
        ++id;
    }
    // The offer and the three cases make four. The very first check, refused before the plugin was
    // registered, never asked the feed.
    EXPECT_EQ(feed.manifest_requests(), 4u);
}

TEST_F(HeadlessShellTest, PageEventsReachTheirListenersOnTheMainThread) {
    add_window("main");
    std::promise<shell::PageEvent> confirmed;
    std::atomic<bool> right_thread{false};
    std::atomic<int> other{0};
    shell_->page_events().listen("tray:confirm-exit", [&](const shell::PageEvent& e) {
        // Stored before the promise is kept, so it can be read as soon as the future is ready.
        right_thread = std::this_thread::get_id() == main_thread_.load();
        // A promise can be kept only once: this listener must hear the event a single time.
        confirmed.set_value(e);
    });
    auto gone = shell_->page_events().listen("gone", [&](const shell::PageEvent&) { ++other; });
    shell_->page_events().unlisten(gone);
    run_loop();
    auto page = connect("main");
    // Sent ahead of the event the test waits for. When that one arrives, a listener still there
    // for "gone" would have run, so the count of 0 at the end needs no extra wait.
    page.send({{"emit", "gone"}, {"payload", 1}});
    page.send({{"emit", "tray:confirm-exit"}, {"payload", {{"why", "quit"}}}});
    auto future = confirmed.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto event = future.get();
    EXPECT_EQ(event.event, "tray:confirm-exit");
    EXPECT_EQ(event.window_label, "main");
    EXPECT_EQ((*event.payload)["why"], "quit");
    EXPECT_TRUE(right_thread);
    EXPECT_EQ(other.load(), 0);
}

TEST_F(HeadlessShellTest, TheAddressFileLivesWhileTheLoopRuns) {
    // Written by the loop thread only and read after the join, so it needs no lock.
    std::vector<shell::RunEvent::Kind> kinds;
    std::atomic<int> requests{0};
    shell_->set_run_event_handler([&](shell::RunEvent& e) {
        kinds.push_back(e.kind);
        if (e.kind == shell::RunEvent::Kind::ExitRequested) {
            // The first request brings 5 and is refused, the second brings 3 and goes through.
            EXPECT_EQ(e.exit_code, std::optional<int>(requests == 0 ? 5 : 3));
            e.prevent_exit = requests++ == 0;  // the first request is refused
        }
    });
    auto file = home.data_dir() / "headless-shell.json";
    run_loop();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The file holds the token, so its owner alone may read or write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(file);
    auto record = Json::parse(in);
    EXPECT_EQ(record["port"], shell_->port());
    EXPECT_EQ(record["token"], shell_->token());
    EXPECT_EQ(record["url"], shell_->address());
    EXPECT_EQ(shell_->address(), "http://127.0.0.1:" + std::to_string(shell_->port()) + "/?token=" + shell_->token());

    shell_->request_exit(5);
    ASSERT_TRUE(eventually([&] { return requests.load() == 1; }));
    // A refused exit changes nothing: the loop goes on and the file stays.
    EXPECT_TRUE(std::filesystem::exists(file));
    shell_->request_exit(3);
    // The code is that of the request that went through, not of the first one.
    EXPECT_EQ(join_loop(), 3);
    EXPECT_FALSE(std::filesystem::exists(file));
    using K = shell::RunEvent::Kind;
    // Each request is reported, the refused one too, while Exit comes once, at the end.
    EXPECT_EQ(kinds, (std::vector<K>{K::Ready, K::ExitRequested, K::ExitRequested, K::Exit}));
    // Stopped: nothing listens any more.
    net::LoopbackClient client;
    EXPECT_FALSE(run_sync(client.get(shell_->port(), "/", 1000ms)));
}

TEST_F(HeadlessShellTest, SchemesAnswerThroughTheirHandlers) {
    add_window("main");
    std::vector<shell::SchemeRequest> requests;
    ASSERT_TRUE(shell_->frontend().register_uri_scheme_sync("pellomarix", [&](const shell::SchemeRequest& r) {
        requests.push_back(r);
        return shell::SchemeResponse{201, {{"Content-Type", "image/png"}}, "PNG"};
    }));
    // The answer may be given after the handler has returned, from another thread. That thread
    // takes copies of the request and the responder, as the handler's own are gone by then.
    ASSERT_TRUE(shell_->frontend().register_uri_scheme("later", [](shell::SchemeRequest r, shell::SchemeResponder respond) {
        std::thread([r, respond] { respond({200, {}, "late " + r.path}); }).detach();
    }));
    // A scheme belongs to whoever registered it first; a second registration is refused, and the
    // request below still reaches the first handler.
    EXPECT_FALSE(shell_->frontend().register_uri_scheme("pellomarix", {}));
    run_loop();

    auto response = http_get(*shell_, "/__pm/scheme/pellomarix/attachments/a%20b.png?size=2&token=" + shell_->token());
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "PNG");
    EXPECT_EQ(response.header("Content-Type"), "image/png");
    ASSERT_EQ(requests.size(), 1u);
    // The path stays as it was sent, with %20 not decoded. The token is taken out of the query and
    // the address, so the handler sees "size=2" and nothing else.
    EXPECT_EQ(requests[0].path, "/attachments/a%20b.png");
    EXPECT_EQ(requests[0].query, "size=2");
    EXPECT_EQ(requests[0].uri, "pellomarix://localhost/attachments/a%20b.png?size=2");
    // The request names no window and is put down to "main".
    EXPECT_EQ(requests[0].window_label, "main");

    EXPECT_EQ(http_get(*shell_, "/__pm/scheme/later/x?token=" + shell_->token()).body, "late /x");
    EXPECT_EQ(http_get(*shell_, "/__pm/scheme/none/x?token=" + shell_->token()).status, 404);
    // Schemes need the token like any other request, though the handler is registered.
    EXPECT_EQ(http_get(*shell_, "/__pm/scheme/pellomarix/x").status, 403);
}

TEST_F(HeadlessShellTest, WorkQueuedForTheMainThreadRunsThereInOrder) {
    std::vector<int> order;
    std::atomic<bool> all_on_main{true};
    // Queued before run(): kept until the loop starts.
    shell_->run_on_main_thread([&] { order.push_back(0); });
    run_loop();
    std::vector<std::thread> senders;
    std::promise<void> done;
    // `i` is captured by value because the loop has moved on, or ended, by the time the work runs.
    for (int i = 1; i <= 3; ++i) shell_->run_on_main_thread([&, i] {
        if (!shell_->on_main_thread()) all_on_main = false;
        order.push_back(i);
    });
    // Queued last, so once it has run the others have too, and `order` can be read without a lock.
    shell_->run_on_main_thread([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(all_on_main);
    EXPECT_FALSE(shell_->on_main_thread());
}

TEST_F(HeadlessShellTest, ClosingAWindowEndsItsPagesAndPanes) {
    add_window("main");
    shell::WebviewOptions pane;
    pane.label = "browser-1";
    pane.window_label = "main";
    pane.url = "https://example.org/";
    std::vector<std::string> guarded;
    // Refuses script addresses. It runs here before the loop is started, on the test's own thread,
    // so `guarded` needs no lock.
    pane.navigation_guard = [&](const shell::NavigationRequest& r) {
        guarded.push_back(r.url);
        return r.url.rfind("javascript:", 0) != 0;
    };
    ASSERT_TRUE(shell_->webviews().create_webview(pane));
    ASSERT_TRUE(shell_->webviews().navigate_webview("browser-1", "https://example.org/two"));
    // The call succeeds although the guard refuses the address; the refusal shows in the history
    // below, which has no entry for it.
    ASSERT_TRUE(shell_->webviews().navigate_webview("browser-1", "javascript:alert(1)"));
    ASSERT_TRUE(shell_->webviews().webview_go_back("browser-1"));
    auto state = shell_->webviews().webview_state("browser-1");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->url, "https://example.org/");
    // Going back moves the current address but keeps the entry it came from.
    EXPECT_EQ(state->history, (std::vector<std::string>{"https://example.org/", "https://example.org/two"}));
    // Asked four times: for the first address, the two navigations and the step back.
    EXPECT_EQ(guarded.size(), 4u);

    run_loop();
    auto page = connect("main");
    ASSERT_TRUE(shell_->windows().close_window("main"));
    // The panes go together with their window, before the call returns; the page's connection may
    // take a moment longer.
    EXPECT_FALSE(shell_->webviews().has_webview("browser-1"));
    EXPECT_TRUE(eventually([&] { return shell_->connected_pages("main") == 0; }));
    EXPECT_FALSE(page.next(1000ms));
    // The window is gone, so closing it again is an error, not a second success.
    EXPECT_FALSE(shell_->windows().close_window("main"));
}

TEST_F(HeadlessShellTest, SignalsBecomeAnOrderlyExitRequest) {
    shell_.reset();
    shell::HeadlessSettings settings;
    settings.data_dir = home.data_dir();
    settings.print_address = false;
    // The other tests leave this as it is by default; here the signal goes to the whole test
    // process and must be taken by the shell.
    settings.handle_signals = true;
    shell_ = std::move(*shell::HeadlessShell::start(settings));
    std::atomic<bool> asked{false};
    shell_->set_run_event_handler([&](shell::RunEvent& e) {
        if (e.kind == shell::RunEvent::Kind::ExitRequested) asked = true;
    });
    run_loop();
    // The file is there only while the loop runs, so the signal finds a loop that can act on it.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.data_dir() / "headless-shell.json"); }));
    ::kill(::getpid(), SIGTERM);
    // The signal takes the same road as a request from the program, with code 0: the handler is
    // asked, and the file is removed.
    EXPECT_EQ(join_loop(), 0);
    EXPECT_TRUE(asked);
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "headless-shell.json"));
}

TEST_F(HeadlessShellTest, SecondLaunchHandsOverThroughTheDataDirectory) {
    const auto socket = shell::single_instance_socket_path(home.data_dir());
    // The first launch becomes the primary and gets the listener, which is not served until the
    // shell takes it over below.
    auto first = shell::claim_single_instance(socket, shell::current_launch());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->role, shell::InstanceRole::Primary);
    // A launch that comes before the shell takes the listener waits for it, and hears, once the
    // shell's handler has acted, where the page is: a headless shell brings no window forward.
    auto early = std::async(std::launch::async, [&] { return shell::claim_single_instance(socket, {{"pellomarix", "early"}, "/"}); });
    // Still waiting after 200 ms, as nobody answers yet. It ends only when the shell has the
    // listener and its loop is running.
    EXPECT_EQ(early.wait_for(200ms), std::future_status::timeout);

    std::mutex mutex;
    std::vector<shell::SecondInstance> handed;
    std::atomic<bool> on_main{true};
    shell_->register_single_instance(std::move(first->listener), [&](const shell::SecondInstance& second) {
        on_main = on_main && shell_->on_main_thread();
        std::lock_guard lock(mutex);
        handed.push_back(second);
        // The two launches get different outcomes from the handler, yet both hear PageServed with
        // the shell's address below: a headless shell reports its page, whatever the handler says
        // about a window.
        return handed.size() == 1 ? shell::HandOverOutcome::WindowShown : shell::HandOverOutcome::NoWindow;
    });
    EXPECT_EQ(shell_->registered_plugins().front(), shell::PluginKind::SingleInstance);
    run_loop();
    auto early_claim = early.get();
    ASSERT_TRUE(early_claim) << early_claim.error();
    EXPECT_EQ(early_claim->role, shell::InstanceRole::HandedOver);
    EXPECT_EQ(early_claim->outcome, shell::HandOverOutcome::PageServed);
    EXPECT_EQ(early_claim->page, shell_->address());

    // The callback is there for a launch that becomes the primary; this one hands over and ends,
    // so a call to it is a failure.
    auto second = shell::claim_single_instance(socket, shell::current_launch(), [](shell::SecondInstance, shell::HandOverReply) {
        ADD_FAILURE() << "the second launch must not listen";
    });
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->role, shell::InstanceRole::HandedOver);
    EXPECT_EQ(second->outcome, shell::HandOverOutcome::PageServed);
    EXPECT_EQ(second->page, shell_->address());

    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return handed.size() == 2;
    }));
    std::lock_guard lock(mutex);
    // The early launch was handed over first, with its own arguments and not those of this
    // process.
    EXPECT_EQ(handed[0].args, (std::vector<std::string>{"pellomarix", "early"}));
    EXPECT_FALSE(handed[1].args.empty());
    EXPECT_EQ(handed[1].cwd, std::filesystem::current_path().string());
    EXPECT_TRUE(on_main);
}


TEST_F(HeadlessShellTest, SilentConnectionsDoNotLockOutAPage) {
    add_window("main");
    run_loop();
    constexpr std::size_t kSilent = 300;
    std::vector<pm::test::RawSocket> silent;
    for (std::size_t i = 0; i < kSilent; ++i) {
        // Connects and sends nothing, so the server cannot yet know whether a page is behind the
        // connection.
        silent.push_back(pm::test::RawSocket::connect(shell_->port()));
        ASSERT_TRUE(silent.back().ok()) << i;
    }
    // All but the newest 64 are cut, oldest first, so however many come the server holds no more.
    std::size_t cut = 0;
    // One deadline for all the sockets together, not ten seconds for each. Once it has passed, the
    // wait is 0 and the rest are only asked how they stand.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // With 300 sockets this covers 0 to 235, the 236 oldest, and leaves out the 64 that may stay.
    for (std::size_t i = 0; i + 64 < kSilent; ++i) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        cut += peer_closed(silent[i].fd(), std::max(left, 0ms));
    }
    EXPECT_EQ(cut, kSilent - 64);
    // The newest is still open: making room takes the oldest, so one that has just come has time
    // to show its token.
    EXPECT_FALSE(peer_closed(silent.back().fd(), 0ms));
    EXPECT_EQ(http_get(*shell_, "/?token=" + shell_->token()).status, 200);
    auto page = connect("main");
    page.send({{"id", 1}, {"cmd", "cmd_none"}});
    EXPECT_EQ(page.reply(1)["error"], "Command cmd_none not found");
}

TEST_F(HeadlessShellTest, OnlyALoopbackHostWithOurPortIsServed) {
    add_window("main");
    run_loop();
    auto port = std::to_string(shell_->port());
    // One above the shell's own port, or 1 when that is the highest there is, so it is a possible
    // port that is never ours.
    auto other = std::to_string(shell_->port() == 65535 ? 1 : shell_->port() + 1);
    struct Case {
        std::string host_line;
        int status;
    };
    // The token is right in each request, so the Host line alone decides. Names are compared
    // without regard to case, and the port must be there and be ours.
    const Case cases[] = {
        {"Host: 127.0.0.1:" + port + "\r\n", 200},
        {"Host: localhost:" + port + "\r\n", 200},
        {"Host: LocalHost:" + port + "\r\n", 200},
        {"Host: [::1]:" + port + "\r\n", 200},
        {"Host: evil.example:" + port + "\r\n", 403},   // a rebound name
        {"Host: 127.0.0.1.evil.example:" + port + "\r\n", 403},
        {"Host: 127.0.0.1:" + other + "\r\n", 403},
        {"Host: 127.0.0.1\r\n", 403},
        {"Host: x127.0.0.1:" + port + "\r\n", 403},
        {"", 403},  // no Host at all
        {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", 400},  // two authorities
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_line);
        EXPECT_EQ(raw_status(shell_->port(), "GET /?token=" + shell_->token() + " HTTP/1.1\r\n" + c.host_line +
                                                 "Connection: close\r\n\r\n"),
                  c.status);
    }
    // The page socket as well, before any upgrade.
    auto upgrade = upgrade_request(*shell_);
    auto rebound = upgrade;
    rebound.replace(rebound.find("Host: 127.0.0.1"), 15, "Host: evil.example");
    EXPECT_EQ(raw_status(shell_->port(), rebound), 403);
    // Adds a second Host line to the valid request. It is in lower case, which does not matter for
    // a header's name, and has the right value, so being the second is its only fault.
    upgrade.insert(upgrade.find("Origin:"), "host: 127.0.0.1:" + port + "\r\n");
    EXPECT_EQ(raw_status(shell_->port(), upgrade), 400);
}

TEST_F(HeadlessShellTest, ASlowHeadIsCutWhileAProvenConnectionMayIdle) {
    // A limit of 300 ms for the head keeps the test short; it ends well within the five seconds
    // the loop below allows.
    restart_with({64, 300ms});
    add_window("main");
    run_loop();
    auto port = std::to_string(shell_->port());
    auto dripping = pm::test::RawSocket::connect(shell_->port());
    ASSERT_TRUE(dripping.send_all("GET /?token=" + shell_->token() + " HTTP/1.1\r\n"));
    auto started = std::chrono::steady_clock::now();
    bool cut = false;
    while (!cut && std::chrono::steady_clock::now() - started < 5s) {
        (void)dripping.send_all("X-Slow: 1\r\n");  // a header line every 50 ms, never the end
        // The wait for the close also sets the pace: a round without one takes the full 50 ms. The
        // server sees steady traffic, so only a limit on the whole head can end this.
        cut = peer_closed(dripping.fd(), 50ms);
    }
    EXPECT_TRUE(cut) << "a head that never ends kept its connection";

    // A connection that showed the token keeps the ordinary keep-alive idle time.
    auto kept = pm::test::RawSocket::connect(shell_->port());
    std::string request = "GET /?token=" + shell_->token() + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
    ASSERT_TRUE(kept.send_all(request));
    // Reading to the end of the page leaves nothing of the first answer, so the second read finds
    // a new "200 OK".
    EXPECT_NE(kept.read_until("</html>").find("200 OK"), std::string::npos);
    // Twice the limit for a head: the connection would be gone by now if that limit still held for
    // it.
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(kept.send_all(request));
    EXPECT_NE(kept.read_until("</html>").find("200 OK"), std::string::npos);
}

TEST_F(HeadlessShellTest, APageThatNeverAnswersTheCloseDoesNotHoldTheStop) {
    add_window("main");
    // The loop was never started, and pages can connect all the same. This client speaks no
    // WebSocket after the handshake, so it will not answer a close.
    auto hung = pm::test::RawSocket::connect(shell_->port());
    ASSERT_TRUE(hung.send_all(upgrade_request(*shell_)));
    ASSERT_NE(hung.read_until("\r\n\r\n").find("101"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return shell_->connected_pages("main") == 1; }));

    auto started = std::chrono::steady_clock::now();
    shell_->stop();
    // Measured before the socket is read, so the time is that of the stop alone.
    auto took = std::chrono::steady_clock::now() - started;
    // The close frame went out first, then the socket was cut without waiting for an answer.
    auto rest = hung.read_all(2000ms);
    ASSERT_FALSE(rest.empty());
    // In a WebSocket frame 0x88 is the mark of a final fragment, 0x80, together with 8, the opcode
    // of a close.
    EXPECT_EQ(static_cast<unsigned char>(rest[0]), 0x88);
    EXPECT_LT(took, 1500ms) << "the stop waited for the page's close";
}

// ---- Facility operations

Json two_by_two() { return {{"rgba", Json(std::vector<int>(16, 200))}, {"width", 2}, {"height", 2}}; }

TEST_F(HeadlessShellTest, AHandleServesOnlyThePageThatReceivedItAndEndsWithIt) {
    add_window("main");
    run_loop();
    // On the heap so that the page can be ended on its own while `other` stays connected.
    auto owner = std::make_unique<Page>(connect("main"));
    auto other = connect("main");
    auto image = owner->invoke(1, "plugin:image|new", two_by_two())["result"]["rid"];
    ASSERT_TRUE(image.is_number()) << image;
    // The tray is given its icon by the image's handle, which must belong to the page that asks.
    auto tray = owner->invoke(2, "plugin:tray|new", {{"id", "page-tray"}, {"icon", image}})["result"]["rid"];
    ASSERT_TRUE(tray.is_number());
    EXPECT_TRUE(shell_->recorded_tray().icon("page-tray"));
    auto invalid = "resource id " + image.dump() + " is invalid";
    // Another page of the same window holds nothing under that number.
    for (std::string op : {"plugin:image|size", "plugin:image|rgba", "plugin:resources|close"})
        EXPECT_EQ(other.invoke(3, op, {{"rid", image}})["error"], invalid) << op;
    EXPECT_EQ(owner->invoke(4, "plugin:image|size", {{"rid", image}})["result"], (Json{{"width", 2}, {"height", 2}}));
    // The handle is valid but of another kind, which gives an error of its own, distinct from that
    // for an unknown number.
    EXPECT_EQ(owner->invoke(5, "plugin:menu|text", {{"rid", image}})["error"],
              "resource id " + image.dump() + " is not a menu or menu item");
    // Closed, the number is gone for its own page too, and a second close is the same error.
    auto spare = other.invoke(6, "plugin:image|new", two_by_two())["result"]["rid"];
    EXPECT_EQ(other.invoke(7, "plugin:resources|close", {{"rid", spare}})["ok"], true);
    EXPECT_EQ(other.invoke(8, "plugin:image|size", {{"rid", spare}})["error"], "resource id " + spare.dump() + " is invalid");
    EXPECT_EQ(other.invoke(9, "plugin:resources|close", {{"rid", spare}})["error"], "resource id " + spare.dump() + " is invalid");
    // The page ends: its tray icon goes, and its numbers mean nothing to the page that follows.
    owner.reset();
    EXPECT_TRUE(eventually([&] { return !shell_->recorded_tray().icon("page-tray"); }));
    auto next = connect("main");
    EXPECT_EQ(next.invoke(10, "plugin:image|size", {{"rid", image}})["error"], invalid);
    EXPECT_EQ(next.invoke(11, "plugin:tray|get_by_id", {{"id", "page-tray"}})["result"], nullptr);
}

TEST_F(HeadlessShellTest, APersonsPickInAPageMenuShownByTheWindowReachesThatPage) {
    add_window("main");
    run_loop();
    auto page = connect("main");
    // Gives the new item's handle. Items are put into menus by handle, while a person's pick names
    // them by id.
    auto make = [&](int id, Json args) { return page.invoke(id, "plugin:menu|new", std::move(args))["result"]["rid"]; };
    auto menu = make(1, {{"kind", "Menu"}, {"id", "bar"}});
    auto hello = make(2, {{"kind", "MenuItem"}, {"id", "hello"}, {"text", "Hello"}});
    auto flag = make(3, {{"kind", "Check"}, {"id", "flag"}, {"text", "Flag"}});
    auto sub = make(4, {{"kind", "Submenu"}, {"id", "more"}, {"text", "More"}, {"items", {flag}}});
    ASSERT_EQ(page.invoke(5, "plugin:menu|append", {{"rid", menu}, {"items", {hello, sub}}})["ok"], true);
    // A menu cannot go into itself, nor into a menu it holds.
    EXPECT_EQ(page.invoke(6, "plugin:menu|append", {{"rid", sub}, {"items", {sub}}})["ok"], false);
    // Until a menu is set for the window it is only the page's own object; now a pick from it can
    // come back.
    ASSERT_EQ(page.invoke(7, "plugin:menu|set_as_window_menu", {{"rid", menu}})["ok"], true);

    page.send({{"menu", "hello"}});
    auto picked = page.event("menu:item-activated");
    ASSERT_TRUE(picked);
    // The pick came with the id only; the event adds the handle under which the page holds the
    // item.
    EXPECT_EQ((*picked)["payload"], (Json{{"id", "hello"}, {"rid", hello}}));
    page.send({{"menu", "flag"}});
    picked = page.event("menu:item-activated");
    ASSERT_TRUE(picked);
    // A pick turns the check over first and then reports it, so the first gives true and the next
    // false. The item is also found inside the submenu.
    EXPECT_EQ((*picked)["payload"], (Json{{"id", "flag"}, {"rid", flag}, {"checked", true}}));
    EXPECT_EQ(page.invoke(8, "plugin:menu|is_checked", {{"rid", flag}})["result"], true);
    // A disabled item is not picked; the next pick of an enabled one is the next event.
    ASSERT_EQ(page.invoke(9, "plugin:menu|set_enabled", {{"rid", hello}, {"enabled", false}})["ok"], true);
    page.send({{"menu", "hello"}});
    page.send({{"menu", "flag"}});
    picked = page.event("menu:item-activated");
    ASSERT_TRUE(picked);
    EXPECT_EQ((*picked)["payload"]["id"], "flag");
    EXPECT_EQ((*picked)["payload"]["checked"], false);

    ASSERT_EQ(page.invoke(10, "plugin:menu|popup", {{"rid", sub}})["ok"], true);
    // The popup is recorded with the window's label and the menu's id, not its handle.
    EXPECT_EQ(shell_->display_operations(), std::vector<std::string>{"popup main more"});
}

TEST_F(HeadlessShellTest, WindowQueriesAnswerInPhysicalPixelsFromTheRecordAndTheScriptedDesktop) {
    // Two monitors, the second at twice the density: a window on it has its pixels doubled.
    ASSERT_TRUE(shell_->scripted_desktop().apply(Json::parse(R"({
        "monitors": [{"name": "left", "size": [1920, 1080], "position": [0, 0], "workArea": [0, 0, 1920, 1040]},
                     {"name": "right", "size": [2560, 1440], "position": [1920, 0], "workArea": [1920, 0, 2560, 1440], "scale": 2}],
        "pointer": {"x": 2000, "y": 100}})")));
    shell::WindowOptions options;
    options.label = "main";
    // Within the second monitor, which starts at x 1920, so the window takes its scale of 2 and
    // its 200 by 100 are answered as 400 by 200. The pointer, at the same place, is answered as
    // 4000, 200.
    options.position = shell::Position{2000, 100};
    options.inner_size = {200, 100};
    ASSERT_TRUE(shell_->windows().create_window(options));
    // The same options again but for the label and one flag, so the difference in what the two
    // windows do below comes from that flag.
    options.label = "fixed";
    options.resizable = false;
    ASSERT_TRUE(shell_->windows().create_window(options));
    run_loop();
    auto page = connect("main");
    int id = 0;
    auto ask = [&](const std::string& op, Json args = Json::object()) { return page.invoke(++id, "plugin:window|" + op, args)["result"]; };
    EXPECT_EQ(ask("scale_factor"), 2.0);
    EXPECT_EQ(ask("outer_size"), (Json{{"width", 400}, {"height", 200}}));
    EXPECT_EQ(ask("current_monitor")["name"], "right");
    EXPECT_EQ(ask("primary_monitor")["name"], "left");
    EXPECT_EQ(ask("available_monitors").size(), 2u);
    EXPECT_EQ(ask("cursor_position"), (Json{{"x", 4000}, {"y", 200}}));
    // The point is compared with the monitors as the desktop states them. The right one goes from
    // x 1920 to 4480, so 4000 lies on it, while 5000 lies on none and gives null. Its work area
    // comes back as stated too, not doubled.
    EXPECT_EQ(ask("monitor_from_point", {{"x", 4000}, {"y", 200}})["workArea"],
              (Json{{"position", {{"x", 1920}, {"y", 0}}}, {"size", {{"width", 2560}, {"height", 1440}}}}));
    EXPECT_EQ(ask("monitor_from_point", {{"x", 5000}, {"y", 200}}), nullptr);

    // The title bar's double click maximises and restores; a window that cannot grow stays.
    ask("internal_toggle_maximize");
    EXPECT_EQ(ask("is_maximized"), true);
    ask("internal_toggle_maximize");
    EXPECT_EQ(ask("is_maximized"), false);
    // A label in the arguments names another window than the page's own.
    ask("internal_toggle_maximize", {{"label", "fixed"}});
    EXPECT_EQ(ask("is_maximized", {{"label", "fixed"}}), false);
    EXPECT_EQ(ask("is_maximizable", {{"label", "fixed"}}), false);
    // Minimised, the window loses the focus until it is brought back.
    ask("set_focus");
    ASSERT_EQ(ask("is_focused"), true);
    ask("minimize");
    EXPECT_EQ(ask("is_minimized"), true);
    EXPECT_EQ(ask("is_focused"), false);
    ask("unminimize");
    EXPECT_EQ(ask("is_minimized"), false);
    // Two numbers are too few for a color. The error is wanted here, so the call is made directly;
    // `ask` passes on results only.
    EXPECT_EQ(page.invoke(++id, "plugin:window|set_background_color", {{"color", {1, 2}}})["error"],
              "invalid value for key color: expected [r, g, b] or [r, g, b, a] of 0 to 255");
}

} // namespace
