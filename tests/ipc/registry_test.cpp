/*
 * Checks how calls are matched to a fixed command table, how their arguments are decoded, and how
 * the outcome of a bound body becomes one reply. A test binds bodies to rows of a Registry, hands
 * a Call to invoke and gathers what comes back in a Replies object; call_once wraps these steps
 * for a single call. Bodies of async rows run on worker threads, so the tests wait for the reply
 * before they read what a body wrote. Expected values are exact texts: the dumped JSON of a
 * success or the message of an error.
 */
#include "ipc/registry.hpp"

#include "ipc/shell_commands.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace pm::ipc {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Collects the replies of calls; waits (bounded, real time) for asynchronous ones.
class Replies {
public:
    // The returned function keeps a pointer to this object, so the Replies must outlive the calls
    // it is given to.
    ReplyFn fn() {
        return [this](Reply r) {
            std::lock_guard lock(mutex_);
            replies_.push_back(std::move(r));
            // Notifies with the lock still held: a waiter cannot return, and its caller cannot
            // destroy this object, while cv_ is in use.
            cv_.notify_all();
        };
    }
    // Waits until `n` replies have arrived; false when they do not come within a few seconds.
    bool wait(std::size_t n) {
        // n is a running total, not a number of new replies: after one synchronous answer, waiting
        // for the next means wait(2). Replies that arrived before the call count at once.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [&] { return replies_.size() >= n; });
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return replies_.size();
    }
    Reply at(std::size_t i) {
        // The reply is copied out under the lock because a later push_back may move the stored
        // ones. An index past the end throws std::out_of_range.
        std::lock_guard lock(mutex_);
        return replies_.at(i);
    }

private:
    // Guards replies_, which worker threads append to while the test thread reads it.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Reply> replies_;
};

// Builds a call with JSON arguments and leaves raw_body untouched; raw_call below does the
// opposite.
Call make_call(std::string command, Json args, ReplyFn reply) {
    Call call;
    call.command = std::move(command);
    call.args = std::make_shared<const Json>(std::move(args));
    call.window_label = "main";
    call.reply = std::move(reply);
    return call;
}

// Leaves args unset and fills raw_body, the shape of a call that came with a bytes payload.
Call raw_call(std::string command, std::string body, ReplyFn reply) {
    Call call;
    call.command = std::move(command);
    call.raw_body = std::move(body);
    call.window_label = "main";
    call.reply = std::move(reply);
    return call;
}

// One call, answered synchronously or from its task: returns the one reply.
Reply call_once(Registry& r, Call call) {
    // Replaces whatever reply function the call had, which is why callers pass nullptr for it.
    Replies replies;
    call.reply = replies.fn();
    // EXPECT and not ASSERT, since a failing ASSERT returns without a value and cannot be used in
    // a function that returns a Reply.
    EXPECT_TRUE(r.invoke(std::move(call)));
    EXPECT_TRUE(replies.wait(1));
    // Nothing may answer a second time.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(replies.size(), 1u);
    // When nothing was answered, a made-up error reply lets the caller's comparison fail readably
    // instead of at(0) throwing.
    return replies.size() > 0 ? replies.at(0) : Reply::error_text("no reply");
}

Reply call_once(Registry& r, const std::string& command, Json args) {
    return call_once(r, make_call(command, std::move(args), nullptr));
}

std::string error_of(const Reply& reply) {
    // Success replies, missing values and error records all give this marker, which equals no
    // expected message, so a reply of the wrong kind fails the comparison.
    if (reply.kind != Reply::Kind::Error || !reply.value || !reply.value->is_string())
        return "<not a text error>";
    return reply.value->get<std::string>();
}

std::string ok_dump(const Reply& reply) {
    // A reply of another kind is shown with its value inside the marker, so a failed comparison
    // prints the error that came instead.
    if (reply.kind != Reply::Kind::Ok || !reply.value) return "<not ok: " + (reply.value ? reply.value->dump() : "") + ">";
    return reply.value->dump();
}

// ---- The table ----

TEST(CommandTable, CountsAndShape) {
    ASSERT_TRUE(check_table()) << check_table().error();
    auto counts = count_table();
    EXPECT_EQ(counts.total, 277u);
    EXPECT_EQ(counts.sync, 28u);
    EXPECT_EQ(counts.async, 249u);
    // The 28 sync and 249 async rows already add up to 277, so the byte rows are counted among
    // these and not on top of them.
    EXPECT_EQ(counts.bytes, 4u);

    std::set<std::string_view> names;
    std::size_t without_prefix = 0;
    for (const auto& row : command_table()) {
        names.insert(row.name);
        if (!row.name.starts_with("cmd_")) ++without_prefix;
    }
    // As many distinct names as rows: no name occurs twice, so a lookup by name can mean one row
    // only.
    EXPECT_EQ(names.size(), 277u);
    EXPECT_EQ(without_prefix, 11u);

    for (auto name : {"cmd_download_local_bytes", "cmd_read_tool_attachment_bytes", "cmd_workspace_download_bytes"}) {
        const auto* row = find_command(name);
        // ASSERT, because the row is dereferenced right after.
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->reply, ReplyKind::Bytes);
        EXPECT_EQ(row->mode, Mode::Async);
    }
}

// The mode decides where a body runs: a sync row holds up the thread that calls invoke, an async
// row does not. Comparing whole sets catches a row moved in either direction, which the counts
// alone would miss if two rows swapped.
TEST(CommandTable, SynchronousCommandsAreExactlyTheTwentyEight) {
    const std::set<std::string_view> expected = {
        "check_pending_update", "cmd_apply_template_to_workspace", "cmd_can_restore_session",
        "cmd_cancel_background_completion", "cmd_consume_notification_click", "cmd_copy_folder_to_templates",
        "cmd_create_bot_workspace", "cmd_create_workspace_from_bundled_template",
        "cmd_create_workspace_from_template", "cmd_get_background_sessions", "cmd_get_device_id",
        "cmd_get_device_identity", "cmd_get_platform", "cmd_get_session_generation", "cmd_get_session_port",
        "cmd_has_session_sidecar", "cmd_initialize_bundled_workspace", "cmd_reconcile_session_tab_activation",
        "cmd_record_renderer_boot_event", "cmd_release_session_sidecar", "cmd_remove_bot_workspace",
        "cmd_remove_template_folder", "cmd_set_notification_badge", "cmd_show_notification",
        "cmd_start_background_completion", "cmd_sync_cli", "cmd_template_apply_preview", "restart_app",
    };
    std::set<std::string_view> actual;
    for (const auto& row : command_table())
        if (row.mode == Mode::Sync) actual.insert(row.name);
    EXPECT_EQ(actual, expected);
}

// ---- Dispatch ----

TEST(Dispatch, OnlyTheExactNameIsACommand) {
    Registry r;
    Replies replies;
    // Each name misses a real one by a single kind of change: added white space, other case, a
    // dropped letter or a lost prefix. None may be trimmed, folded or completed into a match.
    for (std::string name : {"cmd_get_platform ", "CMD_GET_PLATFORM", "Cmd_get_platform", "cmd_get_platfor",
                             " cmd_get_platform", "cmd_get_platform\n", "", "cmd_", "get_platform"}) {
        SCOPED_TRACE(name);
        // False tells the caller that the name is not in the table; the reply function must then
        // stay unused, as the count below checks.
        EXPECT_FALSE(r.invoke(make_call(name, Json::object(), replies.fn())));
    }
    // Unknown names are the shell's to answer.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(replies.size(), 0u);
}

TEST(Dispatch, EveryRowStartsAsAPlaceholder) {
    Registry r;
    // Nothing has been bound yet, so the whole table is listed.
    EXPECT_EQ(r.unbound().size(), 277u);
    for (auto name : {"cmd_get_device_id", "cmd_task_list", "restart_app", "cmd_workspace_download_bytes",
                      "cmd_grok_login_start"}) {
        SCOPED_TRACE(name);
        // invoke still accepts these calls, as call_once expects, and answers them with an error.
        // A known but unbound name thus differs from an unknown one, which gets no reply at all.
        // The names cover sync, async and byte rows.
        EXPECT_EQ(error_of(call_once(r, name, Json::object())), "NOT_IMPLEMENTED: " + std::string(name));
    }
}

TEST(Dispatch, SynchronousRunsInsideInvokeAndAsynchronousOnAWorker) {
    Registry r;
    std::thread::id sync_thread, async_thread;
    // The body captures locals by reference and runs before invoke returns, so no waiting is
    // needed to read sync_thread.
    r.sync("cmd_has_session_sidecar", args(str("sessionId")), [&](std::string) {
        sync_thread = std::this_thread::get_id();
        return true;
    });
    r.async("cmd_session_has_persistent_owners", args(str("sessionId")),
            [&](std::string) -> awaitable<Result<bool>> {
                async_thread = std::this_thread::get_id();
                co_return false;
            });

    Replies replies;
    ASSERT_TRUE(r.invoke(make_call("cmd_has_session_sidecar", {{"sessionId", "s"}}, replies.fn())));
    // Answered before invoke returned, on this thread.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(sync_thread, std::this_thread::get_id());
    EXPECT_EQ(ok_dump(replies.at(0)), "true");

    ASSERT_TRUE(r.invoke(make_call("cmd_session_has_persistent_owners", {{"sessionId", "s"}}, replies.fn())));
    // Two, because the reply of the synchronous call is already counted.
    ASSERT_TRUE(replies.wait(2));
    // An id that was never set would differ from this thread too; the "false" reply on the next
    // line shows that the body did run.
    EXPECT_NE(async_thread, std::this_thread::get_id());
    EXPECT_EQ(ok_dump(replies.at(1)), "false");
}

// A test binding of the session commands: argument texts over sync and async rows.
class ArgumentErrors : public ::testing::Test {
protected:
    // Binds two sync rows and one async row whose bodies count their runs, so that a test can show
    // a refused argument stopping the call before its body.
    ArgumentErrors() {
        r.sync("cmd_has_session_sidecar", args(str("sessionId")), [this](const std::string& id) {
            ++runs;
            return id == "known";
        });
        r.async("cmd_release_tab_session", args(str("sessionId"), str("tabId")),
                [this](std::string, std::string) -> awaitable<Result<bool>> {
                    ++runs;
                    co_return true;
                });
        r.sync("cmd_record_renderer_boot_event", args(str("stage"), str("windowLabel"), opt_str("detail")),
               [this](std::string stage, std::string window, std::optional<std::string> detail) {
                   ++runs;
                   // Joins the decoded values into one string, with a marker for an absent detail,
                   // so a test can compare all three at once.
                   last = stage + "|" + window + "|" + (detail ? *detail : "<none>");
               });
    }
    Registry r;
    // Atomic because the body of the async row adds to it on a worker thread.
    std::atomic<int> runs{0};
    // A plain string is enough here: only a body of a sync row writes it, on the thread that
    // called invoke.
    std::string last;
};

TEST_F(ArgumentErrors, ExactTexts) {
    struct Case {
        const char* command;
        Json args;
        std::string expected;
    };
    // Each text names the key and the command first and then the reason. A missing key repeats the
    // command in its reason, while a wrong type tells what was found and what was expected.
    // Numbers and booleans are quoted with their value, null is not.
    const Case cases[] = {
        {"cmd_has_session_sidecar", Json::object(),
         "invalid args `sessionId` for command `cmd_has_session_sidecar`: command cmd_has_session_sidecar missing "
         "required key sessionId"},
        // snake_case is not the key
        {"cmd_has_session_sidecar", {{"session_id", "known"}},
         "invalid args `sessionId` for command `cmd_has_session_sidecar`: command cmd_has_session_sidecar missing "
         "required key sessionId"},
        {"cmd_has_session_sidecar", {{"sessionId", nullptr}},
         "invalid args `sessionId` for command `cmd_has_session_sidecar`: invalid type: null, expected a string"},
        {"cmd_has_session_sidecar", {{"sessionId", 7}},
         "invalid args `sessionId` for command `cmd_has_session_sidecar`: invalid type: integer `7`, expected a "
         "string"},
        // arguments that are not an object carry no keys
        {"cmd_has_session_sidecar", Json::array({"known"}),
         "invalid args `sessionId` for command `cmd_has_session_sidecar`: command cmd_has_session_sidecar missing "
         "required key sessionId"},
        // only the first failure, in declared order; async rows answer from their task
        {"cmd_release_tab_session", Json::object(),
         "invalid args `sessionId` for command `cmd_release_tab_session`: command cmd_release_tab_session missing "
         "required key sessionId"},
        {"cmd_release_tab_session", {{"sessionId", "s"}},
         "invalid args `tabId` for command `cmd_release_tab_session`: command cmd_release_tab_session missing "
         "required key tabId"},
        {"cmd_release_tab_session", {{"tabId", false}, {"sessionId", 1.5}},
         "invalid args `sessionId` for command `cmd_release_tab_session`: invalid type: floating point `1.5`, "
         "expected a string"},
        {"cmd_record_renderer_boot_event", {{"stage", "boot"}, {"windowLabel", "main"}, {"detail", true}},
         "invalid args `detail` for command `cmd_record_renderer_boot_event`: invalid type: boolean `true`, "
         "expected a string"},
    };
    for (const auto& c : cases) {
        // The parentheses make a std::string first; adding the literal straight to the const char*
        // would add two pointers, which does not compile.
        SCOPED_TRACE(c.command + (" " + c.args.dump()));
        EXPECT_EQ(error_of(call_once(r, c.command, c.args)), c.expected);
    }
    // No case got as far as a body, neither on the sync rows nor on the async one.
    EXPECT_EQ(runs, 0);
}

TEST_F(ArgumentErrors, RawBytesPayload) {
    // A sync and an async row, both expected to complain about their first declared key, since a
    // bytes payload holds no keys to look up.
    for (auto [command, key] : {std::pair{"cmd_has_session_sidecar", "sessionId"},
                                std::pair{"cmd_release_tab_session", "sessionId"}}) {
        EXPECT_EQ(error_of(call_once(r, raw_call(command, "\x01\x02", nullptr))),
                  std::string("invalid args `") + key + "` for command `" + command + "`: command " + command +
                      " expected a value for key " + key + " but the IPC call used a bytes payload");
    }
    EXPECT_EQ(runs, 0);
    // Commands without JSON arguments do not look at the body.
    register_shell_commands(r);
    // Registering on the same registry works because the shell's rows are none of the three bound
    // by the fixture; binding a row twice throws. The body "xyz" is not JSON and would fail if it
    // were parsed.
    EXPECT_EQ(ok_dump(call_once(r, raw_call("cmd_get_platform", "xyz", nullptr))),
              "\"" + std::string(build_platform()) + "\"");
}

TEST_F(ArgumentErrors, OptionalMissingAndNullAreTheSameAndExtraKeysAreIgnored) {
    struct Case {
        Json args;
        std::string expected;
    };
    // nlohmann::json reads a braced list of pairs that start with a string as an object, so
    // "extra" here is a key holding the array [1,2].
    const Case cases[] = {
        {{{"stage", "boot"}, {"windowLabel", "main"}}, "boot|main|<none>"},
        {{{"stage", "boot"}, {"windowLabel", "main"}, {"detail", nullptr}}, "boot|main|<none>"},
        {{{"stage", "boot"}, {"windowLabel", "main"}, {"detail", "d"}, {"extra", {1, 2}}}, "boot|main|d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // A body that returns void answers with JSON null, still a success.
        EXPECT_EQ(ok_dump(call_once(r, "cmd_record_renderer_boot_event", c.args)), "null");
        EXPECT_EQ(last, c.expected);
    }
    // Undeclared keys are not type-checked either: tabId is a number here, which the row that
    // declares it as a string would refuse.
    EXPECT_EQ(ok_dump(call_once(r, "cmd_has_session_sidecar", {{"sessionId", "known"}, {"tabId", 3}})), "true");
}

// ---- Decoders ----

struct HttpRequest {
    std::string method;
    std::string path;
};
// Found by nlohmann::json through argument-dependent lookup when a record argument is decoded.
// at() throws on a missing key and on a value that is not an object, and the exception's text ends
// up in the argument error.
void from_json(const Json& j, HttpRequest& out) {
    j.at("method").get_to(out.method);
    j.at("path").get_to(out.path);
}

TEST(Decoders, TypesRangesAndRecords) {
    Registry r;
    // Set by the bodies below, for async rows on a worker thread, and read once the reply is in.
    std::string seen;
    r.async("cmd_terminal_create",
            args(str("workspacePath"), u16("rows"), u16("cols"), opt_str("sessionId"), opt_u32("pollIndex"),
                 opt_u64("limit")),
            [&](std::string ws, std::uint16_t rows, std::uint16_t cols, std::optional<std::string> session,
                std::optional<std::uint32_t> poll, std::optional<std::uint64_t> limit) -> awaitable<Result<std::string>> {
                // Written as workspace, rows x cols, session, poll and limit, with "-" for an
                // absent option. So "/w 0x65535 - - -" means 0 rows and 65535 columns, not a
                // hexadecimal number.
                seen = ws + " " + std::to_string(rows) + "x" + std::to_string(cols) + " " + session.value_or("-") +
                       " " + (poll ? std::to_string(*poll) : "-") + " " + (limit ? std::to_string(*limit) : "-");
                co_return "t1";
            });
    // Returns nothing, so the reply is null and the decoded values can be seen only through seen.
    r.sync("cmd_set_notification_badge", args(u32("count"), boolean("enabled")),
           [&](std::uint32_t count, bool enabled) { seen = std::to_string(count) + (enabled ? " on" : " off"); });
    r.async("cmd_terminal_write", args(str("terminalId"), u8_list("data")),
            [&](std::string, std::vector<std::uint8_t> data) -> awaitable<Result<void>> {
                // The bytes are joined as characters, so 104 and 105 read "hi".
                seen = std::string(data.begin(), data.end());
                co_return pm::ok();
            });
    r.async("cmd_browser_resize", args(number("x"), number("width"), opt_bool("visible")),
            [&](double x, double width, std::optional<bool> visible) -> awaitable<void> {
                // std::to_string prints a double with six decimals: the integer 3, accepted as a
                // number, appears as "3.000000".
                seen = std::to_string(x) + " " + std::to_string(width) + " " + (visible ? (*visible ? "t" : "f") : "-");
                co_return;
            });
    // any() hands the JSON on as it came. Null is a value like others there; only a key that is
    // absent counts as missing.
    r.async("cmd_fb_relay", args(str("target"), any("payload")), [&](std::string, Json payload) -> awaitable<Json> {
        co_return payload;
    });
    r.async("cmd_workspace_check_paths", args(str_list("paths")),
            [&](std::vector<std::string> paths) -> awaitable<std::vector<std::string>> { co_return paths; });
    // record uses the from_json above, while opt_record treats null or a missing key as no value.
    r.async("session_sidecar_http_request", args(record<HttpRequest>("request"), opt_record<HttpRequest>("fallback")),
            [&](HttpRequest req, std::optional<HttpRequest> fb) -> awaitable<Result<std::string>> {
                co_return req.method + " " + req.path + (fb ? " +" + fb->path : "");
            });
    // This record has a decoder of its own. The text of its error becomes the reason in the
    // argument error, and the 1 it returns is ignored by the body, so a reply of 42 comes from the
    // body itself.
    r.async("cmd_task_create_direct",
            args(record<int>("input", [](const Json& j) -> Result<int> {
                if (!j.is_object() || !j.contains("title")) return pm::error("input needs a title");
                return 1;
            })),
            [](int) -> awaitable<Result<int>> { co_return 42; });

    struct Case {
        const char* command;
        Json args;
        std::string reply;  // the success value dumped, or the error text
        std::string seen;
    };
    const std::string bad = "invalid args `";
    // The integer cases sit on the edges of their ranges. For u16, 0 and 65535 pass while -1 and
    // 65536 are an invalid value; 24.0 is an invalid type although it is whole. For u32,
    // 4294967295 passes and 4294967296 does not. The largest 64-bit limit must come through digit
    // for digit, which a detour through a double would spoil. A wrong string is named by its type
    // only, without its text.
    const Case cases[] = {
        {"cmd_terminal_create", {{"workspacePath", "/w"}, {"rows", 0}, {"cols", 65535}}, "\"t1\"", "/w 0x65535 - - -"},
        {"cmd_terminal_create",
         {{"workspacePath", "/w"}, {"rows", 24}, {"cols", 80}, {"sessionId", "s"}, {"pollIndex", 4294967295u},
          {"limit", 18446744073709551615ull}},
         "\"t1\"", "/w 24x80 s 4294967295 18446744073709551615"},
        {"cmd_terminal_create", {{"workspacePath", "/w"}, {"rows", 65536}, {"cols", 80}},
         bad + "rows` for command `cmd_terminal_create`: invalid value: integer `65536`, expected an integer 0..65535", ""},
        {"cmd_terminal_create", {{"workspacePath", "/w"}, {"rows", -1}, {"cols", 80}},
         bad + "rows` for command `cmd_terminal_create`: invalid value: integer `-1`, expected an integer 0..65535", ""},
        {"cmd_terminal_create", {{"workspacePath", "/w"}, {"rows", 24.0}, {"cols", 80}},
         bad + "rows` for command `cmd_terminal_create`: invalid type: floating point `24.0`, expected an integer "
               "0..65535", ""},
        {"cmd_terminal_create", {{"workspacePath", "/w"}, {"rows", 24}, {"cols", 80}, {"pollIndex", 4294967296u}},
         bad + "pollIndex` for command `cmd_terminal_create`: invalid value: integer `4294967296`, expected an "
               "unsigned 32-bit integer", ""},
        {"cmd_set_notification_badge", {{"count", 3}, {"enabled", true}}, "null", "3 on"},
        {"cmd_set_notification_badge", {{"count", 3}, {"enabled", "yes"}},
         bad + "enabled` for command `cmd_set_notification_badge`: invalid type: string, expected a boolean", ""},
        {"cmd_terminal_write", {{"terminalId", "t"}, {"data", {104, 105}}}, "null", "hi"},
        {"cmd_terminal_write", {{"terminalId", "t"}, {"data", {104, 256}}},
         bad + "data` for command `cmd_terminal_write`: invalid value: integer `256`, expected a byte 0..255", ""},
        {"cmd_terminal_write", {{"terminalId", "t"}, {"data", "hi"}},
         bad + "data` for command `cmd_terminal_write`: invalid type: string, expected a list of bytes", ""},
        {"cmd_browser_resize", {{"x", 3}, {"width", 10.5}, {"visible", nullptr}}, "null", "3.000000 10.500000 -"},
        {"cmd_browser_resize", {{"x", "3"}, {"width", 10.5}},
         bad + "x` for command `cmd_browser_resize`: invalid type: string, expected a number", ""},
        {"cmd_fb_relay", {{"target", "ball"}, {"payload", {{"b", 1}, {"a", {nullptr}}}}}, R"({"a":[null],"b":1})", ""},
        {"cmd_fb_relay", {{"target", "ball"}, {"payload", nullptr}}, "null", ""},
        {"cmd_fb_relay", {{"target", "ball"}},
         bad + "payload` for command `cmd_fb_relay`: command cmd_fb_relay missing required key payload", ""},
        {"cmd_workspace_check_paths", {{"paths", {"a", "b"}}}, R"(["a","b"])", ""},
        {"cmd_workspace_check_paths", {{"paths", {"a", 1}}},
         bad + "paths` for command `cmd_workspace_check_paths`: invalid type: integer `1`, expected a string", ""},
        {"session_sidecar_http_request", {{"request", {{"method", "GET"}, {"path", "/x"}}}, {"fallback", nullptr}},
         "\"GET /x\"", ""},
        {"session_sidecar_http_request",
         {{"request", {{"method", "GET"}, {"path", "/x"}}}, {"fallback", {{"method", "GET"}, {"path", "/y"}}}},
         "\"GET /x +/y\"", ""},
        {"session_sidecar_http_request", {{"request", {{"method", "GET"}}}},
         bad + "request` for command `session_sidecar_http_request`: [json.exception.out_of_range.403] key 'path' "
               "not found", ""},
        {"session_sidecar_http_request", {{"request", nullptr}},
         bad + "request` for command `session_sidecar_http_request`: [json.exception.type_error.304] cannot use "
               "at() with null", ""},
        {"cmd_task_create_direct", {{"input", {{"title", "t"}}}}, "42", ""},
        {"cmd_task_create_direct", {{"input", Json::object()}},
         bad + "input` for command `cmd_task_create_direct`: input needs a title", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (" " + c.args.dump()));
        // Cleared for each case, or a body that did not run would seem to have left the previous
        // case's text.
        seen.clear();
        Reply reply = call_once(r, c.command, c.args);
        // One expected column serves both outcomes: the kind of the reply decides whether its dump
        // or its error text is compared.
        EXPECT_EQ(reply.kind == Reply::Kind::Ok ? ok_dump(reply) : error_of(reply), c.reply);
        // An empty text skips the check, for refused calls and for bodies that do not write seen.
        if (!c.seen.empty()) {
            EXPECT_EQ(seen, c.seen);
        }
    }
}

TEST(Decoders, TextsOfPathKeysWithANulAreRefusedBeforeTheBodyRuns) {
    Registry r;
    // A plain int will do although workers change it: a body counts before its reply is stored,
    // and the lock inside Replies orders that before the reads here.
    int runs = 0;
    r.async("cmd_read_local_preview", args(str("fullPath"), opt_str("workspace")),
            [&](std::string, std::optional<std::string>) -> awaitable<Result<int>> {
                ++runs;
                co_return 1;
            });
    // For a list every element is checked, not just the first: below, the NUL sits in the second
    // path.
    r.async("cmd_workspace_move", args(str_list("sourcePaths"), str("targetDir")),
            [&](std::vector<std::string>, std::string) -> awaitable<Result<int>> {
                ++runs;
                co_return 1;
            });
    // Both arguments use the same str() decoder, so it is the key's name that decides: a NUL is
    // refused in "path" and let through in "content".
    r.async("cmd_workspace_save_file", args(str("path"), str("content")),
            [&](std::string, std::string content) -> awaitable<Result<std::size_t>> {
                ++runs;
                co_return content.size();
            });
    // The length is given because a constructor from the bare literal would stop at the NUL and
    // keep only "a". C file functions stop there too: "/tmp/a\0b" would open "/tmp/a", a different
    // file from the one named.
    const std::string nul("a\0b", 3);
    const std::string bad = "invalid args `";
    struct Case {
        std::string command;
        Json args;
        std::string error;  // empty: the body runs
    };
    const std::vector<Case> cases = {
        {"cmd_read_local_preview", {{"fullPath", "/tmp/" + nul}},
         bad + "fullPath` for command `cmd_read_local_preview`: Path contains a NUL byte"},
        {"cmd_read_local_preview", {{"fullPath", "/tmp/a"}, {"workspace", "/w" + nul}},
         bad + "workspace` for command `cmd_read_local_preview`: Path contains a NUL byte"},
        {"cmd_workspace_move", {{"sourcePaths", {"ok", nul}}, {"targetDir", ""}},
         bad + "sourcePaths` for command `cmd_workspace_move`: Path contains a NUL byte"},
        {"cmd_workspace_move", {{"sourcePaths", {"ok"}}, {"targetDir", nul}},
         bad + "targetDir` for command `cmd_workspace_move`: Path contains a NUL byte"},
        {"cmd_workspace_save_file", {{"path", nul}, {"content", "x"}},
         bad + "path` for command `cmd_workspace_save_file`: Path contains a NUL byte"},
        // Content is no path: a NUL in it is data.
        {"cmd_workspace_save_file", {{"path", "f"}, {"content", nul}}, ""},
        {"cmd_read_local_preview", {{"fullPath", "/tmp/a"}, {"workspace", nullptr}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        // Each case is compared with the count before it, so the cases can be reordered or
        // extended without adjusting totals.
        const int before = runs;
        Reply reply = call_once(r, c.command, c.args);
        if (c.error.empty()) {
            EXPECT_EQ(reply.kind, Reply::Kind::Ok) << error_of(reply);
            // Exactly one more run: the body was neither skipped nor repeated.
            EXPECT_EQ(runs, before + 1);
        } else {
            EXPECT_EQ(error_of(reply), c.error);
            EXPECT_EQ(runs, before);
        }
    }
}

// ---- Replies ----

struct BackgroundStart {
    bool started;
    std::string session_id;
};
// Writes into the ordered JSON type, which keeps insertion order, so "started" stays first. A
// sorted object would put "sessionId" ahead of it.
void to_json(OrderedJson& j, const BackgroundStart& v) {
    j = OrderedJson::object();
    j["started"] = v.started;
    j["sessionId"] = v.session_id;
}
struct Workspace {
    std::string path;
    bool is_new;
};
// Writes the members under their C++ names in the order listed here. That gives "path" before
// "is_new", and is_new keeps its underscore, unlike the hand-written sessionId above.
PM_IPC_ORDERED_TO_JSON(Workspace, path, is_new)
// Only a sorted writer: still written, in the writer's order.
struct Sorted {
    int b;
    int a;
};
// nlohmann::json sorts its keys, so although b is written first, the reply reads {"a":1,"b":2}.
void to_json(nlohmann::json& j, const Sorted& v) { j = nlohmann::json{{"b", v.b}, {"a", v.a}}; }
struct Unwritable {};
// Throws while the value is turned into JSON, after the body has returned normally, to show that
// this late failure is answered as well.
void to_json(OrderedJson&, const Unwritable&) { throw std::runtime_error("cannot write this value"); }

TEST(Replies, SuccessValuesAndErrors) {
    Registry r;
    // The bodies in this test return different shapes on purpose: a Result, a plain struct, an
    // optional, a list, and a success or error record. Each must be turned into a reply without
    // extra code at the binding.
    r.sync("cmd_start_background_completion", args(str("sessionId")),
           [](std::string id) -> Result<BackgroundStart> { return BackgroundStart{true, id}; });
    r.sync("cmd_create_bot_workspace", args(str("workspaceName")),
           [](std::string name) { return Workspace{"/ws/" + name, true}; });
    r.sync("cmd_initialize_bundled_workspace", args(), [] { return Sorted{2, 1}; });
    r.sync("cmd_get_session_port", args(str("sessionId")),
           [](std::string id) -> std::optional<std::uint16_t> {
               // An empty optional is a success with the value null, not an error.
               if (id == "none") return std::nullopt;
               return 4321;
           });
    r.sync("cmd_get_background_sessions", args(), [] { return std::vector<std::string>{"b", "a"}; });
    r.sync("cmd_cancel_background_completion", args(str("sessionId")),
           [](std::string) -> Result<bool> { return pm::error("session s is not running"); });
    r.sync("cmd_template_apply_preview", args(), [] { return Unwritable{}; });
    r.async("cmd_grok_login_start", args(), []() -> awaitable<tl::expected<BackgroundStart, RecordError>> {
        OrderedJson e;
        e["kind"] = "network";
        e["message"] = "offline";
        // The error is a JSON object instead of a text, so a caller can read its kind without
        // parsing a message.
        co_return tl::unexpected(RecordError(e));
    });
    r.async("cmd_grok_logout", args(), []() -> awaitable<tl::expected<void, RecordError>> { co_return tl::expected<void, RecordError>{}; });

    EXPECT_EQ(ok_dump(call_once(r, "cmd_start_background_completion", {{"sessionId", "s1"}})),
              R"({"started":true,"sessionId":"s1"})");
    EXPECT_EQ(ok_dump(call_once(r, "cmd_create_bot_workspace", {{"workspaceName", "x"}})),
              R"({"path":"/ws/x","is_new":true})");
    EXPECT_EQ(ok_dump(call_once(r, "cmd_initialize_bundled_workspace", Json::object())), R"({"a":1,"b":2})");
    EXPECT_EQ(ok_dump(call_once(r, "cmd_get_session_port", {{"sessionId", "s"}})), "4321");
    EXPECT_EQ(ok_dump(call_once(r, "cmd_get_session_port", {{"sessionId", "none"}})), "null");
    // A list keeps the order the body gave it; sorting applies to the keys of an object only.
    EXPECT_EQ(ok_dump(call_once(r, "cmd_get_background_sessions", Json::object())), R"(["b","a"])");
    EXPECT_EQ(error_of(call_once(r, "cmd_cancel_background_completion", {{"sessionId", "s"}})),
              "session s is not running");
    EXPECT_EQ(error_of(call_once(r, "cmd_template_apply_preview", Json::object())), "cannot write this value");

    // Checked by hand, because error_of accepts text errors only and would return its marker for a
    // record.
    Reply record_error = call_once(r, "cmd_grok_login_start", Json::object());
    ASSERT_EQ(record_error.kind, Reply::Kind::Error);
    EXPECT_EQ(record_error.value->dump(), R"({"kind":"network","message":"offline"})");
    EXPECT_EQ(ok_dump(call_once(r, "cmd_grok_logout", Json::object())), "null");
}

TEST(Replies, ByteCommands) {
    Registry r;
    r.async_bytes("cmd_workspace_download_bytes", args(str("path")),
                  [](std::string path) -> awaitable<Result<std::string>> {
                      if (path == "missing") co_return pm::error("File not found: missing");
                      // The length is needed because the first byte is NUL. The literal is split
                      // since a hex escape takes every hex digit after it, and a, b and c are such
                      // digits: "\xffabc" would be one oversized escape. Two escaped bytes and
                      // three letters make 5.
                      co_return std::string("\x00\xff" "abc", 5);
                  });
    // A byte command may also return a plain vector, without a Result around it.
    r.async_bytes("cmd_download_local_bytes", args(str("path")),
                  [](std::string) -> awaitable<std::vector<std::uint8_t>> { co_return std::vector<std::uint8_t>{1, 2}; });

    Reply bytes = call_once(r, "cmd_workspace_download_bytes", {{"path", "a.bin"}});
    ASSERT_EQ(bytes.kind, Reply::Kind::Bytes);
    EXPECT_EQ(bytes.bytes, std::string("\x00\xff" "abc", 5));
    // A failing byte command answers with an ordinary text error, so callers must look at the kind
    // before they read the bytes.
    EXPECT_EQ(error_of(call_once(r, "cmd_workspace_download_bytes", {{"path", "missing"}})), "File not found: missing");
    EXPECT_EQ(error_of(call_once(r, "cmd_workspace_download_bytes", Json::object())),
              "invalid args `path` for command `cmd_workspace_download_bytes`: command cmd_workspace_download_bytes "
              "missing required key path");
    EXPECT_EQ(call_once(r, "cmd_download_local_bytes", {{"path", "p"}}).bytes, std::string("\x01\x02"));
}

// ---- Exactly one answer ----

TEST(ExactlyOnce, ThrowingBodiesAnswerTheirExceptionText) {
    Registry r;
    // Throws inside invoke, on the caller's thread; the exception must turn into a reply and not
    // leave invoke.
    r.sync("cmd_get_device_id", args(), []() -> std::string { throw std::runtime_error("device store broken"); });
    r.async("cmd_task_list", args(), []() -> awaitable<Result<std::string>> {
        // The pause makes the exception come after the coroutine has been suspended and resumed,
        // when invoke is no longer around to catch it.
        co_await runtime::sleep_for_real(1ms);
        throw std::runtime_error("task store broken");
    });
    // Without a co_ keyword this is an ordinary function, so it throws when called, before there
    // is an awaitable to wait for. An int has no text either, hence the general message with the
    // command's name.
    r.async("cmd_task_get", args(), []() -> awaitable<int> { throw 5; });
    EXPECT_EQ(error_of(call_once(r, "cmd_get_device_id", Json::object())), "device store broken");
    EXPECT_EQ(error_of(call_once(r, "cmd_task_list", Json::object())), "task store broken");
    EXPECT_EQ(error_of(call_once(r, "cmd_task_get", Json::object())), "command cmd_task_get failed");
}

TEST(ExactlyOnce, ConcurrentAsyncCallsEachGetTheirOwnReply) {
    Registry r;
    // running counts the bodies between start and end; peak keeps the highest count seen.
    std::atomic<int> running{0}, peak{0};
    r.async("cmd_get_cron_task", args(u32("n")), [&](std::uint32_t n) -> awaitable<Result<std::uint32_t>> {
        int now = ++running;
        int seen = peak.load();
        // Raises peak to now unless another thread has already gone higher. A failed exchange
        // reloads seen: with now at 3 and peak just raised to 4, seen becomes 4 and the loop ends
        // without lowering it.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Delays from 0 to 4 ms let later calls finish before earlier ones, so a reply handed to
        // the wrong call would not go unnoticed by luck of order.
        co_await runtime::sleep_for_real(std::chrono::milliseconds(n % 5));
        --running;
        co_return n;
    });
    constexpr std::uint32_t kCalls = 64;
    std::mutex mutex;
    // A multiset keeps duplicates, so a number answered twice shows as a count of 2 instead of
    // vanishing.
    std::multiset<std::uint64_t> answered;
    Replies replies;
    for (std::uint32_t i = 0; i < kCalls; ++i) {
        auto fn = replies.fn();
        ASSERT_TRUE(r.invoke(make_call("cmd_get_cron_task", {{"n", i}}, [&, fn](Reply reply) {
            {
                std::lock_guard lock(mutex);
                // Recorded before fn is called, for two reasons: fn takes the reply away, and
                // wait() may return as soon as the last reply is stored, when all numbers have to
                // be here already.
                answered.insert(reply.value->get<std::uint64_t>());
            }
            fn(std::move(reply));
        })));
    }
    ASSERT_TRUE(replies.wait(kCalls));
    // Leaves time for a surplus reply to arrive before the exact count is checked.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(replies.size(), kCalls);
    std::lock_guard lock(mutex);
    ASSERT_EQ(answered.size(), kCalls);
    for (std::uint32_t i = 0; i < kCalls; ++i) EXPECT_EQ(answered.count(i), 1u) << i;
    // The calls overlapped: nothing serialises them.
    EXPECT_GT(peak.load(), 1);
}

TEST(ExactlyOnce, ValuesTakenByReferenceLiveUntilTheBodyEnds) {
    Registry r;
    // A coroutine frame copies a reference parameter as a reference, not the object behind it. The
    // decoded id and names must therefore be kept alive by the registry until the body has ended.
    r.async("cmd_task_read_doc", args(str("taskId"), str_list("names")),
            [](const std::string& id, const std::vector<std::string>& names) -> awaitable<Result<std::string>> {
                // Suspends before the arguments are used; values that lived only as long as the
                // starting call would be gone by the next line.
                co_await runtime::sleep_for_real(2ms);
                co_return id + ":" + names.at(1);
            });
    for (int i = 0; i < 3; ++i) {
        // 64 characters do not fit the small buffer inside common std::string implementations, so
        // the text lies on the heap and a use after its release is more likely to show.
        EXPECT_EQ(ok_dump(call_once(r, "cmd_task_read_doc", {{"taskId", std::string(64, 'x')}, {"names", {"a", "b"}}})),
                  "\"" + std::string(64, 'x') + ":b\"");
    }
}

// ---- Binding rules ----

TEST(Binding, ProgrammingErrorsThrowAtStartUp) {
    Registry r;
    // One body for each way of binding, so that the row is what makes a binding fail and not the
    // body's type.
    auto sync_body = [] { return true; };
    auto async_body = []() -> awaitable<Result<bool>> { co_return true; };
    auto bytes_body = []() -> awaitable<Result<std::string>> { co_return std::string(); };
    // A mistaken binding throws std::logic_error when it is made instead of surfacing at the first
    // call. Names are matched here as exactly as in invoke.
    EXPECT_THROW(r.sync("cmd_not_in_the_table", args(), sync_body), std::logic_error);
    EXPECT_THROW(r.sync("CMD_GET_PLATFORM", args(), sync_body), std::logic_error);
    EXPECT_THROW(r.sync("cmd_task_list", args(), sync_body), std::logic_error);          // async row
    EXPECT_THROW(r.async("cmd_get_device_id", args(), async_body), std::logic_error);    // sync row
    // A row that replies with bytes needs async_bytes, and the line after shows the reverse:
    // async_bytes is refused on a row that does not.
    EXPECT_THROW(r.async("cmd_workspace_download_bytes", args(), async_body), std::logic_error);
    EXPECT_THROW(r.async_bytes("cmd_workspace_read_preview", args(), bytes_body), std::logic_error);
    // Succeeds although the sync attempt on the same row threw above: a refused binding leaves the
    // row free.
    r.async("cmd_task_list", args(), async_body);
    EXPECT_THROW(r.async("cmd_task_list", args(), async_body), std::logic_error);  // two owners
    EXPECT_TRUE(r.is_bound("cmd_task_list"));
    auto unbound = r.unbound();
    // 277 less the one successful binding; none of the refused attempts took a row.
    EXPECT_EQ(unbound.size(), 276u);
    EXPECT_EQ(std::find(unbound.begin(), unbound.end(), "cmd_task_list"), unbound.end());
}

// ---- The shell's own commands ----

TEST(ShellCommands, PendingUpdateAndPlatform) {
    Registry r;
    register_shell_commands(r);
#if defined(__linux__) && defined(__x86_64__)
    // The exact text is pinned for this one target. Elsewhere the test only checks that the
    // command repeats what build_platform() returns.
    EXPECT_EQ(build_platform(), "linux-x86_64");
#endif
    // Asked twice, since answering must not use up a binding or change the next answer. The
    // unexpected "ignored" key has no effect, as this command declares no arguments.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ok_dump(call_once(r, "check_pending_update", Json::object())), "null");
        EXPECT_EQ(ok_dump(call_once(r, "cmd_get_platform", {{"ignored", 1}})), "\"" + std::string(build_platform()) + "\"");
    }
    // The device id is not among the shell's own commands, so its row stays free for another owner
    // to bind.
    EXPECT_FALSE(r.is_bound("cmd_get_device_id"));
}

} // namespace
} // namespace pm::ipc
