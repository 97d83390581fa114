// Browser panes on the headless shell, whose panes keep their URL, history and guard decisions.
#include "bridges/browser.hpp"

#include "bridges_test_util.hpp"
#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "sidecar/shutdown.hpp"
#include "support/blocking.hpp"
#include "support/command_call.hpp"
#include "support/recording_opener.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <thread>

namespace pm::bridges {
namespace {

using namespace std::chrono_literals;
using test::BridgeTest;

// Fixture for driving the browser manager against a real headless shell instead of a mock. SetUp
// starts the shell with its main window and builds the manager from the base's app handle, a spawn
// gate and a recording opener, so a test can check one action from several sides: the manager's
// session record, the web view's state, the emitted events, the opener's requests and the captured
// log. The manager calls run to completion on the test thread through wait(). A pane for tab `t1`
// has the web view label `browser-t1`, which is why helpers take the tab and shell calls take the
// label.
class BrowserTest : public BridgeTest {
protected:
    // The base goes first so that the log sink is in place before the shell and the manager start.
    // A failed shell start is fatal here, and GoogleTest then skips the test body, so tests may
    // use shell_ unchecked.
    void SetUp() override {
        BridgeTest::SetUp();
        shell_ = test::start_headless_shell();
        ASSERT_TRUE(shell_);
        opener_ = std::make_shared<pm::test::RecordingOpener>();
        manager_ = BrowserManager::create(app_, gate_, opener_);
    }
    // The shell goes away while the log sink is still installed; the base then removes the sink,
    // whose callback writes into this fixture. Resetting an empty shell_ is harmless, which
    // matters when SetUp stopped early.
    void TearDown() override {
        shell_.reset();
        BridgeTest::TearDown();
    }

    // Takes the task by value and moves it on, so a task can be waited for once. The manager's
    // result or error comes back unchanged for the caller to assert on.
    template <class T>
    static T wait(runtime::awaitable<T> task) {
        return pm::test::run_sync(std::move(task));
    }
    // The position is fixed at (10,20), and later checks on the stored position and the logged
    // `pos=(10,20)` rely on it.
    Result<void> create(const std::string& tab, const std::string& url, double w = 800, double h = 600) {
        return wait(manager_->create_pane(shell_->windows(), shell_->webviews(), tab, url, 10, 20, w, h));
    }
    // A missing web view records a non-fatal failure and yields a default state, so the caller
    // carries on with empty values. EXPECT is needed because ASSERT cannot be used in a function
    // that returns a value.
    shell::WebviewState pane(const std::string& tab) {
        auto state = shell_->webviews().webview_state("browser-" + tab);
        EXPECT_TRUE(state) << state.error();
        return state ? *state : shell::WebviewState{};
    }
    // The manager's own record of the pane, empty when the tab has none. It can differ from
    // pane(), which asks the shell: a hidden pane's new bounds are checked here before it is
    // shown.
    std::optional<BrowserSession> session(const std::string& tab) { return wait(manager_->session(tab)); }
    // Targets in the order they were recorded. Tests compare the size before and after a step,
    // since the recorder is not cleared between cases.
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        for (const auto& r : opener_->requests()) out.push_back(r.target);
        return out;
    }
    // Counts lines, not occurrences: a line that holds the text twice still adds one.
    std::size_t count_logged(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& line : logs()) n += line.find(text) != std::string::npos;
        return n;
    }

    std::unique_ptr<shell::HeadlessShell> shell_;
    std::shared_ptr<pm::test::RecordingOpener> opener_;
    // Set by an initializer, so it exists before SetUp hands it to the manager. The test keeps its
    // own reference in order to close the gate.
    std::shared_ptr<sidecar::SpawnGate> gate_ = sidecar::SpawnGate::create();
    std::shared_ptr<BrowserManager> manager_;
};

TEST_F(BrowserTest, NavigationRules) {
    ASSERT_TRUE(create("t1", "https://example.org/"));
    struct Case {
        std::string url;
        bool main_frame;
        bool allowed;
        std::string log;                       // a line the check writes
        std::optional<std::string> opened;     // what reaches the system opener
    };
    // The cases run in order on one pane, so an allowed main-frame case changes the URL the next
    // one starts from. In the open-external cases the `url` parameter is decoded and then
    // normalised: `a+b` becomes `a b` and is reported as `a%20b`. The parameter is found behind
    // others too, as in `?x=1&url=...`.
    const Case cases[] = {
        {"https://example.org/next", true, true, "[browser] on_navigation ALLOW: https://example.org/next", {}},
        {"file:///tmp/page.html", true, true, "[browser] on_navigation ALLOW: file:///tmp/page.html", {}},
        {"javascript:alert(1)", true, false, "[browser] on_navigation BLOCKED: javascript:alert(1) (scheme: javascript)", {}},
        {"JavaScript:alert(2)", false, false, "(scheme: javascript)", {}},
        {"about:blank", true, true, "[browser] on_navigation ALLOW (internal): about:blank (scheme: about)", {}},
        {"data:text/html,hi", false, true, "ALLOW (internal): data:text/html,hi (scheme: data)", {}},
        {"brantovo-internal://elsewhere/x", false, true, "ALLOW (internal): brantovo-internal://elsewhere/x", {}},
        {"brantovo-internal://open-external/?url=https%3A%2F%2Fdocs.example%2Fa%3Fq%3D1%26r%3D2", false, false,
         "[browser] open-external (Cmd/Ctrl/middle-click): https://docs.example/a?q=1&r=2",
         "https://docs.example/a?q=1&r=2"},
        {"brantovo-internal://open-external/?x=1&url=https://docs.example/a+b", false, false,
         "open-external (Cmd/Ctrl/middle-click): https://docs.example/a%20b", "https://docs.example/a%20b"},
        {"brantovo-internal://open-external/?url=mailto%3Ame%40example.org", false, false,
         "open-external (Cmd/Ctrl/middle-click): mailto:me@example.org", "mailto:me@example.org"},
        {"brantovo-internal://open-external/?url=ftp%3A%2F%2Ffiles.example%2F", false, false,
         "[browser] open-external rejected non-allowlisted scheme: ftp", {}},
        {"brantovo-internal://open-external/?url=tel%3A123", false, false,
         "open-external rejected non-allowlisted scheme: tel", {}},
        {"brantovo-internal://open-external/?url=not%20a%20url", false, false, "", {}},
        {"brantovo-internal://open-external/", false, false, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto before_url = pane("t1").url;
        auto before_opened = opened().size();
        // Drops the events of earlier cases, so that the first url-changed event found below
        // belongs to this one.
        handle_->clear();
        // Two layers: the outer result says whether the shell could ask the pane at all, the inner
        // bool is the guard's answer.
        auto decision = shell_->page_navigates("browser-t1", c.url, c.main_frame);
        ASSERT_TRUE(decision) << decision.error();
        EXPECT_EQ(*decision, c.allowed);
        auto state = pane("t1");
        EXPECT_EQ(state.guard_decisions.back().allowed, c.allowed);
        // An allowed subframe navigation leaves the pane's URL alone. For `data:text/html,hi` with
        // main_frame false, the decision is true but the URL stays what it was before.
        EXPECT_EQ(state.url, c.allowed && c.main_frame ? c.url : before_url);
        // An empty text means that the case makes no claim about the log, not that nothing was
        // written.
        if (!c.log.empty()) {
            EXPECT_TRUE(logged(c.log));
        }
        auto now_opened = opened();
        // An open-external address is refused as a navigation even when its target is opened, so
        // the decision alone cannot tell success from rejection; the opener's record does.
        if (c.opened) {
            ASSERT_EQ(now_opened.size(), before_opened + 1);
            EXPECT_EQ(now_opened.back(), *c.opened);
        } else {
            EXPECT_EQ(now_opened.size(), before_opened);
        }
        // Web and file targets are announced when the check allows them, anything when it loaded.
        auto changed = handle_->events_named("browser:url-changed:t1");
        // `rfind(prefix, 0) == 0` is a starts-with test. `about:blank` in the main frame is
        // announced because it loads, although it is neither web nor file; the `data:` subframe is
        // neither, so no event is expected.
        bool announced = c.allowed && (c.main_frame || c.url.rfind("http", 0) == 0 || c.url.rfind("file:", 0) == 0);
        EXPECT_EQ(!changed.empty(), announced);
        if (announced) {
            // A main-frame web address is announced twice, by the check and by the finished load,
            // with the same payload; looking at the first event is enough for both kinds.
            EXPECT_EQ(changed.front().payload, c.url);
        }
    }
}

TEST_F(BrowserTest, LoadsAnnounceLoadingThenTheUrl) {
    ASSERT_TRUE(create("t1", "https://example.org/"));
    // Creating the pane loads a page and emits events of its own, which must not appear in the
    // sequence below.
    handle_->clear();
    ASSERT_TRUE(wait(manager_->navigate(shell_->webviews(), "t1", "https://example.org/two")));
    std::vector<std::string> order;
    // The recorder holds events of any name; the prefix keeps the comparison to the browser's own.
    // dump() keeps the JSON type visible, so a string shows its quotes and a bool does not.
    for (const auto& e : handle_->events())
        if (e.event.rfind("browser:", 0) == 0) order.push_back(e.event + "=" + e.payload.dump());
    EXPECT_EQ(order, (std::vector<std::string>{
                         "browser:url-changed:t1=\"https://example.org/two\"",   // the check allowed it
                         "browser:loading:t1=true",
                         "browser:loading:t1=false",
                         "browser:url-changed:t1=\"https://example.org/two\"",   // the load finished
                     }));
    EXPECT_TRUE(logged("[browser] on_page_load STARTED: https://example.org/two"));
    EXPECT_TRUE(logged("[browser] on_page_load FINISHED: https://example.org/two"));

    // History steps are scripts evaluated in the page.
    ASSERT_TRUE(wait(manager_->go_back(shell_->webviews(), "t1")));
    EXPECT_EQ(pane("t1").url, "https://example.org/");
    ASSERT_TRUE(wait(manager_->go_forward(shell_->webviews(), "t1")));
    EXPECT_EQ(pane("t1").url, "https://example.org/two");
    EXPECT_EQ(pane("t1").evaluated_scripts,
              (std::vector<std::string>{"window.history.back()", "window.history.forward()"}));
    ASSERT_TRUE(wait(manager_->reload(shell_->webviews(), "t1")));
    EXPECT_EQ(count_logged("on_page_load FINISHED: https://example.org/two"), 3u);
}

TEST_F(BrowserTest, ANewWindowLoadsInTheSamePane) {
    ASSERT_TRUE(create("t1", "https://example.org/"));
    auto answered = shell_->page_opens_window("browser-t1", "https://popup.example/");
    ASSERT_TRUE(answered);
    EXPECT_FALSE(*answered);   // refused: no window is created
    EXPECT_TRUE(logged("[browser] on_new_window: https://popup.example/ — redirecting to current webview"));
    // The refusal is returned before the redirected load is certain to have happened, so the URL
    // is polled. The limit makes a lost redirect fail the check below instead of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pane("t1").url != "https://popup.example/" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pane("t1").url, "https://popup.example/");
    EXPECT_EQ(shell_->windows().window_labels(), std::vector<std::string>{"main"});
}

TEST_F(BrowserTest, ThePageScriptKeepsWindowOpenInThePaneAndHandsModifiedClicksToTheOpener) {
    ASSERT_TRUE(create("t1", "https://example.org/"));
    auto state = pane("t1");
    EXPECT_EQ(state.user_agent, kBrowserUserAgent);
    // Fatal on a mismatch, because the rest of the test runs this script and its results would say
    // nothing about the pane's script.
    ASSERT_EQ(state.initialization_script, pane_initialization_script());

    auto script = home.path() / "shim.js";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before node reads it.
    std::ofstream(script) << state.initialization_script;
    auto command = (pm::test::build_dir() / "Resources" / "nodejs" / "bin" / "node").string() + " " +
                   (pm::test::source_dir() / "tests" / "bridges" / "fixtures" / "pane_shim_harness.js").string() +
                   " " + script.string();
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
        ::pclose(pipe);
    }
    // Parsing with exceptions off gives a discarded value on bad input. A pipe that did not open
    // leaves the output empty, which also ends in the is_object check, with the output as the
    // message.
    auto page = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(page.is_object()) << output;

    EXPECT_EQ(page["listeners"], nlohmann::json::parse(R"({"auxclick":[true],"click":[true]})"));
    // window.open of a web URL moves the page itself; anything else goes to the old window.open.
    EXPECT_EQ(page["opens"][0]["returnedWindow"], true);
    // The upper-case scheme still counts as a web URL, and the address is passed on as written.
    // The empty `previous` list shows that the old window.open was not called as well.
    EXPECT_EQ(page["opens"][0]["location"], "HTTPS://a.example/x");
    EXPECT_TRUE(page["opens"][0]["previous"].empty());
    EXPECT_EQ(page["opens"][1]["returned"], "previous-open");
    EXPECT_EQ(page["opens"][1]["previous"], nlohmann::json::parse(R"([["about:blank","_blank","noopener"]])"));
    EXPECT_EQ(page["opens"][2]["location"], "https://start.example/");

    struct Click {
        bool handed_over;
        std::string opened;
    };
    const Click clicks[] = {
        {true, "https://b.example/doc?q=1&r=2"},   // Cmd-click
        {true, "http://c.example/"},               // Ctrl-click
        {true, "https://d.example/"},              // middle button
        {false, ""},                               // a plain click stays with the page
        {false, ""},                               // not a web link
        {false, ""},                               // not a link
    };
    // Must match before the loop, which indexes both lists with the same counter.
    ASSERT_EQ(page["clicks"].size(), std::size(clicks));
    for (std::size_t i = 0; i < std::size(clicks); ++i) {
        const auto& seen = page["clicks"][i];
        SCOPED_TRACE(seen.dump());
        EXPECT_EQ(seen["prevented"], clicks[i].handed_over);
        EXPECT_EQ(seen["stopped"], clicks[i].handed_over);
        if (!clicks[i].handed_over) {
            EXPECT_TRUE(seen["frame"].is_null());
            continue;
        }
        ASSERT_TRUE(seen["frame"].is_object());
        EXPECT_EQ(seen["frame"]["hidden"], true);
        EXPECT_EQ(seen["frame"]["removed"], true);
        EXPECT_EQ(seen["frame"]["delays"], nlohmann::json::parse("[100]"));
        // The hidden frame's navigation reaches the pane's check, which opens the link outside.
        auto before = opened().size();
        // Feeds the address produced by the page script into the native check, which joins the two
        // halves: the script's encoding must be what the check decodes. The first click comes back
        // with `?q=1&r=2` intact, so its `&` was not taken as a separator of the outer query.
        auto decision = shell_->page_navigates("browser-t1", seen["frame"]["src"].get<std::string>(), false);
        ASSERT_TRUE(decision);
        EXPECT_FALSE(*decision);
        // Fatal, because back() on an empty list would be undefined.
        ASSERT_EQ(opened().size(), before + 1);
        EXPECT_EQ(opened().back(), clicks[i].opened);
        EXPECT_EQ(pane("t1").url, "https://example.org/");
    }
}

TEST_F(BrowserTest, CreationRaisesDegenerateBoundsAndResizingIgnoresThem) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double width, height, stored_width, stored_height;
        bool clamped;
    };
    // Once either side is degenerate, both go through the 1px floor: 0.5x0 is stored as 1x1, while
    // 0.5x2.25 has no degenerate side and keeps its 0.5. A side already above the floor is kept,
    // as the 300 in 0x300.
    const Case cases[] = {
        {0, 300, 1, 300, true},
        {0.5, 0, 1, 1, true},     // both raised, not only the offending one
        {-4, 20, 1, 20, true},
        {nan, 10, 1, 10, true},
        {0.5, 2.25, 0.5, 2.25, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh tab for each case, since a second creation for the same tab is refused. The
        // later steps rely on c0 being the 0x300 case, stored as 1x300.
        auto tab = "c" + std::to_string(n++);
        SCOPED_TRACE(tab);
        ASSERT_TRUE(create(tab, "https://example.org/", c.width, c.height));
        auto stored = session(tab);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->width, c.stored_width);
        EXPECT_EQ(stored->height, c.stored_height);
        EXPECT_EQ(pane(tab).size.width, c.stored_width);
        EXPECT_EQ(pane(tab).size.height, c.stored_height);
        // The tab name ends the message, so the line of one case cannot satisfy another. The
        // bounds are formatted by the production function, which also covers the NaN case.
        EXPECT_EQ(logged("clamping degenerate bounds " + format_pane_number(c.width) + "x" +
                         format_pane_number(c.height) + " to 1px floor for tab " + tab),
                  c.clamped);
    }
    // This line reports the size as requested, 0x300, not the raised 1x300.
    EXPECT_TRUE(logged("[browser] cmd_browser_create: tab=c0 url=https://example.org/ pos=(10,20) size=0x300"));

    for (auto [w, h] : {std::pair{800.0, 0.0}, std::pair{-1.0, 50.0}}) {
        // Degenerate bounds count as success, even for a tab without a pane. With usable bounds an
        // unknown tab is an error, as CommandStatesAndErrors checks with 10x10.
        EXPECT_TRUE(wait(manager_->resize(shell_->webviews(), "c0", 5, 6, w, h)));
        EXPECT_TRUE(wait(manager_->resize(shell_->webviews(), "no-pane", 5, 6, w, h)));   // not even looked up
    }
    EXPECT_TRUE(logged("[browser] cmd_browser_resize: ignoring degenerate bounds for tab c0 — pos=(5,6) size=800x0"));
    EXPECT_EQ(session("c0")->width, 1);
    EXPECT_EQ(pane("c0").position.x, 10);

    // A hidden pane is moved while hidden; showing it applies the stored bounds.
    ASSERT_TRUE(wait(manager_->hide(shell_->webviews(), "c0")));
    EXPECT_FALSE(pane("c0").visible);
    ASSERT_TRUE(wait(manager_->resize(shell_->webviews(), "c0", 30.5, 40, 640, 480)));
    EXPECT_FALSE(pane("c0").visible);
    // The record takes the new bounds at once, while the pane is still hidden; show() then reads
    // them from there.
    EXPECT_EQ(session("c0")->x, 30.5);
    ASSERT_TRUE(wait(manager_->show(shell_->webviews(), "c0")));
    auto shown = pane("c0");
    EXPECT_TRUE(shown.visible);
    EXPECT_EQ(shown.position.x, 30.5);
    EXPECT_EQ(shown.size.width, 640);
    EXPECT_TRUE(logged("[browser] SHOW webview 'browser-c0' at (30.5,40) 640x480"));
}

TEST_F(BrowserTest, CommandStatesAndErrors) {
    ASSERT_TRUE(create("t1", "https://example.org/"));
    auto duplicate = create("t1", "https://other.example/");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error(), "Browser already exists for tab t1");
    EXPECT_TRUE(logged("[browser] Duplicate creation blocked for tab t1"));
    EXPECT_EQ(pane("t1").url, "https://example.org/");

    // Hide twice and show twice: the second of each does nothing and logs nothing.
    ASSERT_TRUE(wait(manager_->hide(shell_->webviews(), "t1")));
    ASSERT_TRUE(wait(manager_->hide(shell_->webviews(), "t1")));
    EXPECT_EQ(count_logged("[browser] HIDE webview 'browser-t1'"), 1u);
    ASSERT_TRUE(wait(manager_->show(shell_->webviews(), "t1")));
    // Moves the web view directly, without the manager knowing. If the second show() applied the
    // stored bounds again, x would return to 10.
    ASSERT_TRUE(shell_->webviews().set_webview_position("browser-t1", {99, 99}));
    ASSERT_TRUE(wait(manager_->show(shell_->webviews(), "t1")));
    EXPECT_EQ(count_logged("[browser] SHOW webview"), 1u);
    EXPECT_EQ(pane("t1").position.x, 99);   // a visible pane's bounds are not applied again

    const std::string none = "No browser for tab nope";
    EXPECT_EQ(wait(manager_->navigate(shell_->webviews(), "nope", "https://x.example/")).error(), none);
    EXPECT_EQ(wait(manager_->reload(shell_->webviews(), "nope")).error(), none);
    EXPECT_EQ(wait(manager_->go_back(shell_->webviews(), "nope")).error(), none);
    EXPECT_EQ(wait(manager_->go_forward(shell_->webviews(), "nope")).error(), none);
    // The size has to be usable here: a zero side would return success before the tab is looked
    // up.
    EXPECT_EQ(wait(manager_->resize(shell_->webviews(), "nope", 0, 0, 10, 10)).error(), none);
    EXPECT_EQ(wait(manager_->hide(shell_->webviews(), "nope")).error(), none);
    EXPECT_EQ(wait(manager_->show(shell_->webviews(), "nope")).error(), none);
    // The tab exists, so this error comes from parsing the address and not from the missing-tab
    // check.
    EXPECT_EQ(wait(manager_->navigate(shell_->webviews(), "t1", "example.org")).error(),
              "Invalid URL: relative URL without a base");

    // The web view went away behind the manager's back.
    ASSERT_TRUE(shell_->webviews().close_webview("browser-t1"));
    // The session is still recorded but its web view is gone, which gives a different error from
    // an unknown tab.
    EXPECT_EQ(wait(manager_->reload(shell_->webviews(), "t1")).error(), "Webview not found");
    EXPECT_EQ(wait(manager_->resize(shell_->webviews(), "t1", 1, 2, 3, 4)).error(), "Webview not found");
    EXPECT_EQ(session("t1")->width, 3);   // stored before the look-up
    // Closing an unknown tab is silent, so the number of log lines must not move.
    auto before = logs().size();
    wait(manager_->close(shell_->webviews(), "nope"));
    EXPECT_EQ(logs().size(), before);
    // Closing still removes the session and logs the line although the web view has already gone;
    // otherwise the tab could not be used again.
    wait(manager_->close(shell_->webviews(), "t1"));
    EXPECT_TRUE(logged("[browser] Closed webview 'browser-t1' for tab t1"));
    EXPECT_FALSE(session("t1"));

    // Without a main window nothing is created.
    ASSERT_TRUE(shell_->windows().close_window("main"));
    EXPECT_EQ(create("t2", "https://example.org/").error(), "Main window not found");
    EXPECT_FALSE(session("t2"));
}

TEST_F(BrowserTest, UrlsAndPaths) {
    struct Case {
        std::string input;
        std::string result;   // the URL, or the error
    };
    // A leading slash marks a path. In a path `#` and `%` are ordinary characters, so they become
    // `%23` and `%25`; in a URL the `#d` stays a fragment. Surrounding blanks are dropped and an
    // inner space becomes `%20`. `~` is not expanded, so `~/notes.html` is read as a URL and fails
    // for lack of a scheme.
    const Case cases[] = {
        {"https://Example.ORG", "https://example.org/"},
        {"HTTP://example.org/a?b=c#d", "http://example.org/a?b=c#d"},
        {"  https://example.org/a b\t", "https://example.org/a%20b"},
        {"/tmp/my file#1.html", "file:///tmp/my%20file%231.html"},
        {"/Users/x/%done.pdf", "file:///Users/x/%25done.pdf"},
        {"about:blank", "about:blank"},
        {"example.org", "Invalid URL: relative URL without a base"},
        {"~/notes.html", "Invalid URL: relative URL without a base"},
        {"https://", "Invalid URL: empty host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto parsed = parse_url_or_path(c.input);
        // Value and error share one column, so a case that succeeds where an error is expected
        // fails with both texts shown.
        EXPECT_EQ(parsed ? *parsed : parsed.error(), c.result);
    }
    // Whole numbers print without a decimal point and fractions without trailing digits, which the
    // log texts such as `size=800x0` and `(30.5,40)` depend on.
    for (auto [value, text] : {std::pair{1.0, "1"}, std::pair{-3.0, "-3"}, std::pair{0.5, "0.5"},
                               std::pair{1280.25, "1280.25"}, std::pair{0.1, "0.1"}})
        EXPECT_EQ(format_pane_number(value), text);
}

TEST_F(BrowserTest, OnlyWebMailAndPhoneTargetsReachTheSystemOpener) {
    struct Case {
        std::string target;
        bool opened;
    };
    // This list is wider than the one for links from a page: `tel:` passes here, while
    // NavigationRules expects the open-external address to reject it.
    const Case cases[] = {
        {"https://example.org/", true}, {"http://example.org/", true}, {"mailto:me@example.org", true},
        {"tel:+15550100", true},        {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
        {"smb://host/share", false},    {"x-apple.systempreferences:", false}, {"--help", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto before = opened().size();
        // The call gives no result to check, so the outcome is read from the opener's record and
        // the log.
        spawn_external_open(*opener_, c.target);
        EXPECT_EQ(opened().size(), before + (c.opened ? 1 : 0));
        if (!c.opened) {
            EXPECT_TRUE(logged("[browser] spawn_external_open refused " + c.target));
        }
    }
    // Makes the opener report an error for an allowed target; the failure ends as a log line with
    // the opener's own text.
    opener_->fail_with("no handler");
    spawn_external_open(*opener_, "https://example.org/x");
    EXPECT_TRUE(logged("[browser] spawn_external_open failed for https://example.org/x: no handler"));
}

TEST_F(BrowserTest, NoPaneIsCreatedWhileTheCreationGateIsClosed) {
    {
        // The gate stays closed for as long as this object lives. The end of the block reopens it,
        // and the same creation then succeeds.
        auto closed = gate_->begin_update_shutdown();
        ASSERT_TRUE(closed);
        auto refused = create("t1", "https://example.org/");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "UPDATE_SHUTDOWN_IN_PROGRESS");
        EXPECT_FALSE(shell_->webviews().has_webview("browser-t1"));
        // The refusal comes before the command's first log line, so a refused creation leaves no
        // trace of having started.
        EXPECT_FALSE(logged("cmd_browser_create"));
    }
    ASSERT_TRUE(create("t1", "https://example.org/"));
    EXPECT_EQ(gate_->pending(), 0u);   // the permit went with the command
}

TEST_F(BrowserTest, ExitClosesEveryPane) {
    // With no panes open the call succeeds without logging a count.
    wait(close_all_browsers(*manager_, shell_->webviews()));
    EXPECT_FALSE(logged("on shutdown"));
    for (auto tab : {"a", "b", "c"}) ASSERT_TRUE(create(tab, "https://example.org/"));
    wait(close_all_browsers(*manager_, shell_->webviews()));
    EXPECT_TRUE(logged("[browser] Closed 3 browser(s) on shutdown"));
    // Both sides are checked: the manager has forgotten the sessions, and below the shell no
    // longer has their web views.
    EXPECT_EQ(wait(manager_->count()), 0u);
    for (auto tab : {"a", "b", "c"}) EXPECT_FALSE(shell_->webviews().has_webview(std::string("browser-") + tab));
}

TEST_F(BrowserTest, TheCommandsThroughTheRegistry) {
    ipc::Registry registry;
    register_browser_commands(registry, manager_, shell_->windows(), shell_->webviews());
    using pm::test::call_command;
    using pm::test::error_of;
    using pm::test::ok_dump;
    // Whole JSON numbers such as 300 are accepted where the pane takes fractions, and 200.75
    // arrives unrounded. A command without a value answers `null`.
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_browser_create",
                                   {{"tabId", "r1"}, {"url", "https://example.org/"}, {"x", 0}, {"y", 12.5},
                                    {"width", 300}, {"height", 200.75}})),
              "null");
    EXPECT_EQ(pane("r1").size.height, 200.75);
    auto missing = error_of(call_command(registry, "cmd_browser_create", {{"tabId", "r2"}, {"url", "https://x.example/"}}));
    // Compares the start of the message alone, since more text may follow it. `x` is the first
    // argument missing from the call; arguments are checked before the pane is made.
    EXPECT_EQ(missing.rfind("invalid args `x` for command `cmd_browser_create`", 0), 0u) << missing;
    EXPECT_FALSE(shell_->webviews().has_webview("browser-r2"));
    // A number sent as a string is refused and not converted, with the same message start as a
    // missing argument.
    EXPECT_NE(error_of(call_command(registry, "cmd_browser_resize",
                                    {{"tabId", "r1"}, {"x", "0"}, {"y", 0}, {"width", 1}, {"height", 1}}))
                  .find("invalid args `x` for command `cmd_browser_resize`"),
              std::string::npos);
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_browser_navigate", {{"tabId", "r1"}, {"url", "https://example.org/2"}})),
              "null");
    EXPECT_EQ(error_of(call_command(registry, "cmd_browser_reload", {{"tabId", "zz"}})), "No browser for tab zz");
    // Closing an unknown tab is a success, unlike the reload above, so a caller may close without
    // knowing whether the pane still exists.
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_browser_close", {{"tabId", "zz"}})), "null");
    EXPECT_EQ(ok_dump(call_command(registry, "cmd_browser_close", {{"tabId", "r1"}})), "null");
    EXPECT_FALSE(shell_->webviews().has_webview("browser-r1"));
}

} // namespace
} // namespace pm::bridges
