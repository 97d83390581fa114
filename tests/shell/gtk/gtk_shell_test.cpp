// The GTK shell with real windows and WebKit pages in a private X server: the bridge, the
// permission check, events, schemes, the guard, new windows and closing.
#include "app/app_context.hpp"
#include "app/capabilities.hpp"
#include "core/app_handle.hpp"
#include "shell/gtk/gtk_shell_harness.hpp"

#include <atomic>
#include <gmock/gmock.h>

namespace {

using namespace pm::test;
namespace shell = pm::shell;
using pm::Json;

// Drives real windows whose pages probe the bridge in script and send their findings back with
// emit. The C++ side first installs what the case needs (authoriser, dispatcher, schemes,
// listeners, window handlers), then calls run(), whose setup creates the windows at Ready and
// whose pollers end the loop once the expected events are in. Handlers write into the test's
// locals, which are mostly compared after run() has returned. finish() makes run() return 0, while
// the time limit makes it exit with 124, so the check of the code tells a missing answer from a
// wrong one.
#define REQUIRE_SHELL(h) ASSERT_TRUE((h).shell) << (h).error

// One page makes a call for each kind of outcome: a JSON answer, an error, raw bytes out, raw
// bytes in, and two names that nobody handles. Rejections are caught and stored, so a single
// 'result' event carries all the outcomes.
TEST(GtkShell, InvokeAnswersResultsErrorsAndBytesToTheOwnFrontEnd) {
    GtkHarness h;
    REQUIRE_SHELL(h);
    h.add_asset("/index.html", html(R"(<script>
      (async function () {
        var out = { label: __PM__.label };
        out.echo = await __PM__.invoke('echo', { text: 'caf\u00e9 <\/script>', n: 7 });
        try { await __PM__.invoke('fail', {}); } catch (e) { out.failed = e; }
        var bytes = await __PM__.invoke('bytes');
        out.isBytes = bytes instanceof Uint8Array;
        out.bytes = Array.from(bytes);
        out.raw = await __PM__.invoke('size', new Uint8Array([1, 2, 3, 250]));
        try { await __PM__.invoke('nope'); } catch (e) { out.missing = e; }
        try { await __PM__.invoke('plugin:nothing|here'); } catch (e) { out.plugin = e; }
        __PM__.emit('result', out);
      })();
    </script>)"));
    std::vector<shell::CallContext> contexts;
    // Allows every call but keeps its context, so the labels and the origin the shell attached can
    // be checked after the run.
    h.shell->frontend().set_authoriser([&](const shell::CallContext& c) -> pm::Result<void> {
        contexts.push_back(c);
        return pm::ok();
    });
    // Returning true means the call has been taken, even if its reply comes later from another
    // thread, as with echo. Returning false leaves it unanswered here, and the page's promise is
    // rejected with "Command nope not found".
    h.shell->frontend().set_dispatcher([](pm::ipc::Call call) {
        if (call.command == "echo") {
            // Answered later from another thread, as commands on the runtime do.
            std::thread([call] { call.reply(pm::ipc::Reply::ok(nlohmann::ordered_json(*call.args))); }).detach();
        } else if (call.command == "fail") {
            call.reply(pm::ipc::Reply::error(nlohmann::ordered_json{{"code", "E_FAIL"}, {"message", "it failed"}}));
        } else if (call.command == "bytes") {
            // The length is given because the bytes start with a zero: built from the bare
            // literal, the string would be empty.
            call.reply(pm::ipc::Reply::raw(std::string("\x00\x01\xff", 3)));
        } else if (call.command == "size") {
            // A call without a raw body would answer -1, so the expected 4 shows that the typed
            // array arrived as its four bytes.
            call.reply(pm::ipc::Reply::ok(call.raw_body ? static_cast<int>(call.raw_body->size()) : -1));
        } else {
            return false;
        }
        return true;
    });
    h.record("result");
    int code = h.run([&] {
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html", .title = "Test"}));
        h.when([&] { return !h.events("result").empty(); }, [&] { h.finish(); });
    });
    ASSERT_EQ(code, 0) << "no result from the page";
    auto result = h.events("result").at(0);
    EXPECT_EQ(result["label"], "main");
    EXPECT_EQ(result["echo"], (Json{{"text", "caf\u00e9 </script>"}, {"n", 7}}));
    EXPECT_EQ(result["failed"], (Json{{"code", "E_FAIL"}, {"message", "it failed"}}));
    EXPECT_EQ(result["isBytes"], true);
    EXPECT_EQ(result["bytes"], (Json{0, 1, 255}));
    EXPECT_EQ(result["raw"], 4);
    EXPECT_EQ(result["missing"], "Command nope not found");
    EXPECT_EQ(result["plugin"], "Command plugin:nothing|here not found");
    // Checked first because the loop below would pass without looking at anything if no context
    // had been recorded.
    ASSERT_FALSE(contexts.empty());
    for (const auto& c : contexts) {
        EXPECT_EQ(c.window_label, "main");
        EXPECT_EQ(c.webview_label, "main");
        EXPECT_EQ(c.origin, "pmapp://localhost");
        EXPECT_TRUE(c.own_frontend);
    }
}

// The real permission table decides: a page of another origin in one of our windows has the
// bridge, but none of the program's commands.
TEST(GtkShell, AForeignPageInAWindowIsRefusedByThePermissionCheck) {
    GtkHarness h;
    REQUIRE_SHELL(h);
    // Only the home is set, and it is the temporary one, so the folders behind the permission
    // table derive from it.
    shell::FolderEnvironment env;
    env.home = h.home.path();
    auto table = pm::app::build_capability_table(shell::well_known_folders(env, pm::app::kIdentifier));
    h.shell->frontend().set_authoriser([&](const shell::CallContext& c) { return pm::app::authorise_call(table, c); });
    // Keeps each call that got as far as the dispatcher. The final comparison expects the main
    // window's alone, which shows that the refused call was stopped before it and not merely
    // answered with an error.
    std::vector<std::string> dispatched;
    h.shell->frontend().set_dispatcher([&](pm::ipc::Call call) {
        dispatched.push_back(call.window_label + " " + call.command);
        call.reply(pm::ipc::Reply::ok("done"));
        return true;
    });
    const std::string probe = R"(<script>
      __PM__.invoke('cmd_get_app_version', {}).then(
        function (r) { __PM__.emit('result', { label: __PM__.label, ok: r }); },
        function (e) { __PM__.emit('result', { label: __PM__.label, error: e }); });
    </script>)";
    h.add_asset("/index.html", html(probe));
    // Serves the same probe under another scheme, so the two pages run identical script and differ
    // in their origin and window label.
    ASSERT_TRUE(h.shell->frontend().register_uri_scheme_sync("pellomarix", [&](const shell::SchemeRequest&) {
        auto page = html(probe);
        return shell::SchemeResponse{200, {{"Content-Type", page.content_type}}, page.bytes};
    }));
    h.record("result");
    int code = h.run([&] {
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html"}));
        ASSERT_TRUE(h.shell->windows().create_window({.label = "fb-ball", .url = "pellomarix://localhost/page.html"}));
        // Each page emits once, whether its call succeeded or failed. The foreign page can still
        // emit although its command is refused, which is how its error gets back here.
        h.when([&] { return h.events("result").size() == 2; }, [&] { h.finish(); });
    });
    ASSERT_EQ(code, 0);
    // The two windows load independently and may report in either order, so the results are looked
    // up by label.
    std::map<std::string, Json> by_label;
    for (auto& r : h.events("result")) by_label[r["label"]] = r;
    EXPECT_EQ(by_label["main"]["ok"], "done");
    EXPECT_EQ(by_label["fb-ball"]["error"], "Command cmd_get_app_version not allowed by ACL");
    EXPECT_EQ(dispatched, (std::vector<std::string>{"main cmd_get_app_version"}));
}

// Events reach the page's listeners in the order they were emitted, from any thread, one by one
// or in a relay's batches (whose refused names go to the batch's caller alone), with payloads
// that would break a script they were spliced into.
TEST(GtkShell, EventsArriveInOrderWithTheirPayloadsIntact) {
    GtkHarness h;
    REQUIRE_SHELL(h);
    // The page reports at the 201st tick: 200 numbers and then the one awkward text. 'ready'
    // follows the listener's registration, and sending starts from it.
    h.add_asset("/index.html", html(R"(<script>
      var got = [];
      __PM__.listen('tick', function (e) {
        got.push(e.payload);
        if (got.length === 201) __PM__.emit('result', got);
      }).then(function () { __PM__.emit('ready', null); });
    </script>)"));
    h.shell->frontend().set_authoriser([](const shell::CallContext&) { return pm::ok(); });
    h.record("result");
    std::atomic<bool> sent{false};
    // Holds what commonly breaks text spliced into a script: a closing script tag, the line
    // separator U+2028, both quotes, a backslash and a template literal.
    const std::string nasty = "</script><script>alert(1)</script>\u2028'\"\\ `${x}`";
    std::vector<std::string> refused;
    h.shell->page_events().listen("ready", [&](const shell::PageEvent& e) {
        EXPECT_EQ(e.window_label, "main");
        // Lets the sending happen once, even if 'ready' were to come again.
        if (sent.exchange(true)) return;
        // The thread is joined at once, so this listener waits until everything is sent. The emits
        // must therefore queue without needing this thread, and the locals captured by reference
        // stay alive throughout.
        std::thread([&] {
            auto handle = h.shell->app_handle();
            const auto on_refused = [&](const std::string& event, const std::string&) { refused.push_back(event); };
            // Numbers 0 to 49 and 150 to 199 go out one by one, and 50 to 149 in four batches of
            // 25. The counter is advanced inside each branch, so the sequence runs on across both
            // changes of route, where a wrong order would show.
            for (int i = 0; i < 200;) {
                if (i < 50 || i >= 150) {
                    (void)h.shell->page_events().emit_all("tick", i++);
                    continue;
                }
                auto batch = std::make_shared<pm::core::EventBatch>();
                for (int k = 0; k < 25; ++k, ++i) {
                    const std::string text = std::to_string(i);
                    // A batch takes its payload as text that is already JSON. The digits of a
                    // number are valid JSON as they stand, so the page receives a number and not a
                    // string.
                    const std::string_view payload[] = {text};
                    ASSERT_TRUE(handle->add_batch_event(*batch, "tick", payload));
                    // Adding an event with a bad name succeeds; the refusal is reported through
                    // the callback when the batch is queued. The 25 good events around it must
                    // still arrive.
                    if (k == 3) ASSERT_TRUE(handle->add_batch_event(*batch, "bad name", payload));
                }
                pm::core::EventWake wake;
                handle->queue_batch_all(batch, wake, on_refused);
            }
            (void)h.shell->page_events().emit_to("main", "tick", nlohmann::ordered_json{{"text", nasty}});
            (void)h.shell->page_events().emit_to("elsewhere", "tick", 999);
        }).join();
    });
    int code = h.run([&] {
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html"}));
        h.when([&] { return !h.events("result").empty(); }, [&] { h.finish(); });
    });
    ASSERT_EQ(code, 0);
    auto got = h.events("result").at(0);
    ASSERT_EQ(got.size(), 201u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], i);
    EXPECT_EQ(got[200]["text"], nasty);
    // One bad name in each of the four batches gives four refusals, and they come to this
    // callback.
    EXPECT_EQ(refused, (std::vector<std::string>(4, "bad name")));
}

// What is sent to a window before its first page has loaded (one by one, to all windows or to
// it, or in a relay's batch) waits for that page and reaches it in order; so does what is sent to
// a window opened again under the label of one that was closed.
TEST(GtkShell, EventsSentToAWindowJustOpenedWaitForItsPage) {
    GtkHarness h;
    REQUIRE_SHELL(h);
    // The page answers 'done' with whatever ticks it has by then, so a tick delivered after it
    // would be missing from the result.
    h.add_asset("/index.html", html(R"(<script>
      var got = [];
      __PM__.listen('tick', function (e) { got.push(e.payload); });
      __PM__.listen('done', function () { __PM__.emit('result', got); });
    </script>)"));
    h.shell->frontend().set_authoriser([](const shell::CallContext&) { return pm::ok(); });
    h.record("result");
    // Sends straight after create_window, without waiting for any sign from the page. The tick's
    // number picks the route: 2 goes to all windows, 3 in a batch, and any other to the window by
    // its label, so {1, 2, 3} mixes all three routes in one ordered sequence.
    auto open_and_send = [&](std::vector<int> ticks) {
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html"}));
        for (int tick : ticks) {
            if (tick == 2) {
                (void)h.shell->page_events().emit_all("tick", tick);
            } else if (tick == 3) {
                auto batch = std::make_shared<pm::core::EventBatch>();
                const std::string text = std::to_string(tick);
                const std::string_view payload[] = {text};
                ASSERT_TRUE(h.shell->app_handle()->add_batch_event(*batch, "tick", payload));
                pm::core::EventWake wake;
                h.shell->app_handle()->queue_batch_all(batch, wake, nullptr);
            } else {
                (void)h.shell->page_events().emit_to("main", "tick", tick);
            }
        }
        (void)h.shell->page_events().emit_to("main", "done", nullptr);
    };
    int code = h.run([&] {
        open_and_send({1, 2, 3});
        h.when([&] { return h.events("result").size() == 1; }, [&] {
            // The label must be free before it is used again. The second page then has to report
            // [4] alone, which shows that nothing sent to the closed window is replayed to its
            // successor.
            ASSERT_TRUE(h.shell->windows().close_window("main"));
            open_and_send({4});
            h.when([&] { return h.events("result").size() == 2; }, [&] { h.finish(); });
        });
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(h.events("result"), (std::vector<Json>{Json::array({1, 2, 3}), Json::array({4})}));
}

// A page's listeners may come well after its load: what was sent to a window opened again before
// its page listened for it (the tray's Settings to every window, a hand-off to the main window)
// reaches the first listener of its name when that comes, once.
TEST(GtkShell, AListenerThatComesAfterTheLoadHearsWhatWasSentAsTheWindowOpened) {
    GtkHarness h;
    REQUIRE_SHELL(h);
    // Announces itself at once but listens a full second later, so events sent as the window opens
    // come well before there is a listener for them.
    h.add_asset("/index.html", html(R"(<script>
      __PM__.emit('loaded', null);
      setTimeout(function () {
        ['tray:open-settings', 'fb:open-session'].forEach(function (name) {
          __PM__.listen(name, function (e) { __PM__.emit('heard', { event: name, payload: e.payload }); });
        });
      }, 1000);
    </script>)"));
    h.shell->frontend().set_authoriser([](const shell::CallContext&) { return pm::ok(); });
    h.record("loaded");
    h.record("heard");
    int code = h.run([&] {
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html"}));
        // The first window serves to have a page loaded under this label. It is closed as soon as
        // it reports, so the events below go to a reopened window.
        h.when([&] { return h.events("loaded").size() == 1; }, [&] {
            ASSERT_TRUE(h.shell->windows().close_window("main"));
            ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html"}));
            (void)h.shell->page_events().emit_all("tray:open-settings", nullptr);
            (void)h.shell->page_events().emit_to("main", "fb:open-session", {{"sessionId", "sess-42"}});
            // At least two, not exactly two: a duplicate arriving between two polls would make an
            // equality fail for good and end the run at its time limit, hiding what was heard.
            h.when([&] { return h.events("heard").size() >= 2; }, [&] {
                // Long enough for a second delivery to show.
                auto heard_at = std::chrono::steady_clock::now();
                // The time is captured by value because the enclosing callback has returned by the
                // time the poller asks again.
                h.when([heard_at] { return std::chrono::steady_clock::now() - heard_at > 1500ms; }, [&] { h.finish(); });
            });
        });
    });
    ASSERT_EQ(code, 0) << "the late listeners heard " << Json(h.events("heard")).dump();
    // One load for each of the two windows, so the events heard came after a real reopening.
    EXPECT_EQ(h.events("loaded").size(), 2u);
    EXPECT_EQ(h.events("heard"), (std::vector<Json>{{{"event", "tray:open-settings"}, {"payload", nullptr}},
                                                   {{"event", "fb:open-session"}, {"payload", {{"sessionId", "sess-42"}}}}}));
}

// A message of no kind gets an error, not a success; a listener of "*" hears every event after
// the listeners of its name.
TEST(GtkShell, MessagesOfNoKindAreRefusedAndAStarListenerHearsEveryEvent) {
    GtkHarness h;
    REQUIRE_SHELL(h);
    // Posts straight to the message handler, past the wrappers of __PM__, so malformed messages
    // reach the shell as they are. The first four have no usable cmd, a number, null, and a window
    // action that is no string; the fifth is a proper emit.
    h.add_asset("/index.html", html(R"(<script>
      (async function () {
        var port = window.webkit.messageHandlers.pm;
        var replies = [], heard = [];
        for (var m of [{ args: {} }, { cmd: 5 }, { cmd: null }, { window: 7 }, { emit: 'seen', payload: 1 }])
          replies.push(await port.postMessage(m));
        await __PM__.listen('*', function (e) {
          if (e.event === 'seen' || e.event === 'ready') return;  // the page's own emits come back to it too
          heard.push(e.event + ' ' + e.payload);
          if (heard.length === 3) __PM__.emit('result', { replies: replies, heard: heard });
        });
        await __PM__.listen('one', function (e) { heard.push('named ' + e.payload); });
        __PM__.emit('ready', null);
      })();
    </script>)"));
    h.shell->frontend().set_authoriser([](const shell::CallContext&) { return pm::ok(); });
    h.record("result");
    h.record("seen");
    // 'one' has a listener of its own as well as the star, while 'two' has the star alone, so
    // three entries are expected and the page reports at the third.
    h.shell->page_events().listen("ready", [&](const shell::PageEvent&) {
        (void)h.shell->page_events().emit_all("one", 1);
        (void)h.shell->page_events().emit_to("main", "two", 2);
    });
    int code = h.run([&] {
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html"}));
        h.when([&] { return !h.events("result").empty(); }, [&] { h.finish(); });
    });
    ASSERT_EQ(code, 0);
    auto result = h.events("result").at(0);
    const Json refused = {{"ok", false}, {"error", "a call's cmd must be a string"}};
    EXPECT_EQ(result["replies"], (Json{refused, refused, refused, refused, {{"ok", true}, {"result", nullptr}}}));
    // The star listener was registered first, yet "named 1" precedes "one 1": the order follows
    // the kind of listener, not the time of registration.
    EXPECT_EQ(result["heard"], (Json{"named 1", "one 1", "two 2"}));
    EXPECT_EQ(h.events("seen").size(), 1u);
}

// What a page emits reaches the program and every window's pages, the sender's too, through
// their listeners of its name and of "*": the companion emits through the event facility, the
// main window, once it has heard that, with a message.
TEST(GtkShell, APagesEmitReachesTheProgramAndTheListenersOfEveryPage) {
    GtkHarness h;
    REQUIRE_SHELL(h);
    shell::FolderEnvironment env;
    env.home = h.home.path();
    auto table = pm::app::build_capability_table(shell::well_known_folders(env, pm::app::kIdentifier));
    // Uses the real permission table rather than allowing everything, so the run also shows that
    // the companion window may use the event facility.
    h.shell->frontend().set_authoriser([&](const shell::CallContext& c) { return pm::app::authorise_call(table, c); });
    // 'go' makes the companion emit n 1, and the main window answers with n 2. Since a page hears
    // its own emits, the test for n 1 is what keeps the main window from answering itself
    // endlessly. 'ready' is sent after all three listeners are in place.
    h.add_asset("/index.html", html(R"(<script>
      function report(via, e) { __PM__.emit('heard', __PM__.label + ' ' + via + ' ' + e.payload.n); }
      __PM__.listen('acc-ev', function (e) {
        report('acc-ev', e);
        if (__PM__.label === 'main' && e.payload.n === 1) __PM__.emit('acc-ev', { n: 2 });
      }).then(function () {
        return __PM__.listen('*', function (e) { if (e.event === 'acc-ev') report('*', e); });
      }).then(function () {
        return __PM__.listen('go', function () {
          __PM__.invoke('plugin:event|emit', { event: 'acc-ev', payload: { n: 1 } }).then(
            function (r) { __PM__.emit('emitted', r); }, function (e) { __PM__.emit('emitted', e); });
        });
      }).then(function () { __PM__.emit('ready', __PM__.label); });
    </script>)"));
    h.record("heard");
    h.record("emitted");
    std::vector<std::string> program;
    h.shell->page_events().listen("acc-ev", [&](const shell::PageEvent& e) { program.push_back(e.window_label + " " + e.payload->dump()); });
    int ready = 0;
    h.shell->page_events().listen("ready", [&](const shell::PageEvent&) {
        // Starts the exchange when both windows have reported, so both have their listeners before
        // the first emit.
        if (++ready == 2) (void)h.shell->page_events().emit_to("fb-companion", "go", nullptr);
    });
    int code = h.run([&] {
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html"}));
        ASSERT_TRUE(h.shell->windows().create_window({.label = "fb-companion", .url = "index.html"}));
        // Two emits, heard in two windows by two listeners each, make eight reports; the program
        // itself hears each emit once, which makes two.
        h.when([&] { return h.events("heard").size() >= 8 && program.size() >= 2; }, [&] { h.finish(); });
    });
    ASSERT_EQ(code, 0);
    // The facility's call resolves with null. A rejection would have recorded its error here
    // instead.
    EXPECT_EQ(h.events("emitted"), (std::vector<Json>{nullptr}));
    std::vector<std::string> heard;
    for (auto& e : h.events("heard")) heard.push_back(e.get<std::string>());
    // Reports from two separate pages can interleave freely, so their order is left open. The
    // program's own list below is ordered, because n 2 is sent only after the main window has
    // heard n 1.
    EXPECT_THAT(heard, ::testing::UnorderedElementsAre("main acc-ev 1", "main * 1", "fb-companion acc-ev 1", "fb-companion * 1",
                                                       "main acc-ev 2", "main * 2", "fb-companion acc-ev 2", "fb-companion * 2"));
    EXPECT_EQ(program, (std::vector<std::string>{R"(fb-companion {"n":1})", R"(main {"n":2})"}));
}

// The front end's own headers apply: its Content-Security-Policy keeps an inline script from
// running, while the bridge (injected by the shell) and a script of the page's own origin run.
TEST(GtkShell, TheFrontEndsContentSecurityPolicyBlocksInlineScript) {
    GtkHarness h;
    REQUIRE_SHELL(h);
    h.shell->frontend().set_authoriser([](const shell::CallContext&) { return pm::ok(); });
    // The policy allows scripts from the page's own origin and has no 'unsafe-inline', so the
    // first script is blocked and /app.js runs.
    h.add_asset("/index.html", html("<script>__PM__.emit('inline', null);</script><script src='/app.js'></script>",
                                     {{"Content-Security-Policy", "default-src 'self'; script-src 'self'"}}));
    h.add_asset("/app.js", script("__PM__.emit('external', { type: document.contentType });"));
    h.record("inline");
    h.record("external");
    int code = h.run([&] {
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html"}));
        // The inline script stands before the external one in the document. Had it run, it would
        // have emitted first, so waiting for 'external' is enough to conclude that it did not.
        h.when([&] { return !h.events("external").empty(); }, [&] { h.finish(); });
    });
    ASSERT_EQ(code, 0);
    EXPECT_TRUE(h.events("inline").empty());
    EXPECT_EQ(h.events("external").at(0)["type"], "text/html");
}

// A registered scheme answers asynchronously from another thread; the request names its
// window; a page of the front end reaches it with fetch (CORS), bodies and headers intact.
TEST(GtkShell, ARegisteredSchemeAnswersFromAnyThread) {
    GtkHarness h;
    REQUIRE_SHELL(h);
    h.shell->frontend().set_authoriser([](const shell::CallContext&) { return pm::ok(); });
    std::vector<shell::SchemeRequest> requests;
    // The request is kept for the checks below, and the reply is made 50 ms later on a detached
    // thread. That thread holds copies of the responder, body and path, so it does not depend on
    // this call's arguments.
    ASSERT_TRUE(h.shell->frontend().register_uri_scheme("pellomarix", [&](shell::SchemeRequest request, shell::SchemeResponder respond) {
        requests.push_back(request);
        std::thread([respond, body = request.body, path = request.path] {
            std::this_thread::sleep_for(50ms);
            if (path == "/drop") return;  // never answered: the page sees a failure, not a hang
            respond(shell::SchemeResponse{201,
                                          {{"Content-Type", "text/plain"},
                                           {"Access-Control-Allow-Origin", "pmapp://localhost"},
                                           {"Access-Control-Expose-Headers", "X-Seen"},
                                           {"X-Seen", path}},
                                          "got " + body});
        }).detach();
    }));
    // A scheme can be registered once, and the front end's own scheme cannot be taken over.
    EXPECT_FALSE(h.shell->frontend().register_uri_scheme("pellomarix", [](shell::SchemeRequest, shell::SchemeResponder) {}));
    EXPECT_FALSE(h.shell->frontend().register_uri_scheme("pmapp", [](shell::SchemeRequest, shell::SchemeResponder) {}));
    h.add_asset("/index.html", html(R"(<script>
      (async function () {
        var out = {};
        var r = await fetch('pellomarix://localhost/files/a%20b.txt?x=1', { method: 'POST', body: 'hello' });
        out.status = r.status; out.text = await r.text(); out.seen = r.headers.get('X-Seen');
        try { await fetch('pellomarix://localhost/drop'); out.drop = 'answered'; } catch (e) { out.drop = 'failed'; }
        __PM__.emit('result', out);
      })();
    </script>)"));
    h.record("result");
    int code = h.run([&] {
        ASSERT_TRUE(h.shell->windows().create_window({.label = "main", .url = "index.html"}));
        h.when([&] { return !h.events("result").empty(); }, [&] { h.finish(); });
    });
    ASSERT_EQ(code, 0);
    auto result = h.events("result").at(0);
    EXPECT_EQ(result["status"], 201);
    EXPECT_EQ(result["text"], "got hello");
    // The path arrives still percent-encoded and without its query; the full URI keeps both.
    EXPECT_EQ(result["seen"], "/files/a%20b.txt");
    EXPECT_EQ(result["drop"], "failed");
    ASSERT_GE(requests.size(), 1u);
    // A string body is sent as text/plain, which needs no CORS preflight, so the first request
    // seen is the POST itself and not an OPTIONS.
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].uri, "pellomarix://localhost/files/a%20b.txt?x=1");
    EXPECT_EQ(requests[0].query, "x=1");
    EXPECT_EQ(requests[0].window_label, "main");
}

// The guard sees every navigation and keeps the page where it is; window.open and target links
// go to the new-window handler and never open a window; a prevented close keeps the window.
TEST(GtkShell, TheGuardNewWindowsAndClosingKeepTheWindowOnItsPage) {
    GtkHarness h;
    REQUIRE_SHELL(h);
    h.shell->frontend().set_authoriser([](const shell::CallContext&) { return pm::ok(); });
    // On 'go' the page tries a popup, a link to a new window and a close, and 300 ms later a
    // navigation. It reports another 300 ms after that, which it can do only if it is still
    // loaded; the null from window.open and the unchanged path say the rest.
    h.add_asset("/index.html", html(R"(<a id=link target=_blank href='pmapp://localhost/other.html'>x</a>
      <iframe src='pmapp://localhost/blocked-frame.html'></iframe>
      <iframe src='pmapp://localhost/frame.html'></iframe>
      <script>
      __PM__.listen('go', function () {
        var opened = window.open('pmapp://localhost/popup.html');
        document.getElementById('link').click();
        __PM__.windowAction('close');
        // Navigating away at once could cancel the link's request on a busy machine.
        setTimeout(function () {
          location.href = 'pmapp://localhost/blocked.html';
          setTimeout(function () { __PM__.emit('result', { opened: opened === null, at: location.pathname }); }, 300);
        }, 300);
      });
      __PM__.emit('ready', null);
    </script>)"));
    h.add_asset("/frame.html", html("<p>frame</p>"));
    h.add_asset("/blocked-frame.html", html("<p>blocked</p>"));
    h.record("result");
    std::vector<shell::NavigationRequest> guarded, opened;
    std::vector<std::string> loads, window_events, labels;
    // Refuses each close request. Destroyed is recorded too, so that a window closed in spite of
    // the refusal would show up in the list.
    h.shell->windows().set_window_event_handler([&](shell::WindowEvent& e) {
        if (e.kind == shell::WindowEvent::Kind::CloseRequested) {
            window_events.push_back("close-requested " + e.label);
            e.prevent_close = true;
        } else if (e.kind == shell::WindowEvent::Kind::Destroyed) {
            window_events.push_back("destroyed " + e.label);
        }
    });
    h.shell->page_events().listen("ready", [&](const shell::PageEvent&) { (void)h.shell->page_events().emit_to("main", "go", nullptr); });
    int code = h.run([&] {
        shell::WindowOptions options{.label = "main", .url = "index.html"};
        // Any URL containing "blocked" is refused, which covers one of the two frames and the
        // later change of location. The index page and the other frame pass.
        options.navigation_guard = [&](const shell::NavigationRequest& r) {
            guarded.push_back(r);
            return r.url.find("blocked") == std::string::npos;
        };
        options.new_window_handler = [&](const shell::NavigationRequest& r) {
            opened.push_back(r);
            return true;  // even a yes opens nothing
        };
        options.page_load_handler = [&](const shell::PageLoadEvent& e) {
            loads.push_back((e.stage == shell::PageLoadStage::Started ? "started " : "finished ") + e.url);
        };
        ASSERT_TRUE(h.shell->windows().create_window(std::move(options)));
        h.when([&] { return !h.events("result").empty(); }, [&] {
            // Read while the loop is still running, so the list shows the window surviving its
            // close request and not the state after the shell has ended.
            labels = h.shell->windows().window_labels();
            h.finish();
        });
    });
    ASSERT_EQ(code, 0);
    auto result = h.events("result").at(0);
    EXPECT_EQ(result["opened"], true);
    EXPECT_EQ(result["at"], "/index.html");
    auto urls = [](const std::vector<shell::NavigationRequest>& list) {
        std::vector<std::string> out;
        for (auto& r : list) out.push_back(r.url);
        return out;
    };
    // The guard may be asked about other URLs as well, so these four are required without ruling
    // out more. They show that navigations inside frames are put to it too.
    EXPECT_THAT(urls(guarded), ::testing::IsSupersetOf({"pmapp://localhost/index.html", "pmapp://localhost/frame.html",
                                                        "pmapp://localhost/blocked-frame.html",
                                                        "pmapp://localhost/blocked.html"}));
    for (auto& r : guarded) EXPECT_EQ(r.window_label, "main");
    // Compared in order: the script calls window.open before it clicks the link.
    EXPECT_EQ(urls(opened), (std::vector<std::string>{"pmapp://localhost/popup.html", "pmapp://localhost/other.html"}));
    EXPECT_EQ(window_events, (std::vector<std::string>{"close-requested main"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"main"}));
    // Page-load events cover the window's main page alone: neither the frame that loaded nor the
    // refused navigation adds an entry.
    EXPECT_EQ(loads, (std::vector<std::string>{"started pmapp://localhost/index.html", "finished pmapp://localhost/index.html"}));
}

} // namespace
