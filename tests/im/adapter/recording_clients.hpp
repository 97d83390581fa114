// Platform clients that record every call as one line of text and answer from a script, for the
// dispatch, router and consumer tests. Their destructors live in support/recording_im_clients.cpp,
// so the virtual members (coroutines, costly to compile) are compiled once there, not in each test
// program that uses them.
#pragma once
#include "im/adapter/adapter.hpp"
#include "pm/json.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pm::test {}

namespace pm::im::test {

// Inside pm::im this namespace hides pm::test: `test::` also finds the shared fixtures, in whatever
// batch of test files the compiler sees this header.
using namespace pm::test;

// Runs a coroutine without a value to its end.
inline void run_void(runtime::awaitable<void> task) { runtime::block_on(std::move(task)); }

// The mutex covers both the recorded lines and the scripted failures, so a test may read the log
// while a client on another thread writes to it. Results are handed out by value, so nothing
// refers into the containers after the lock is released.
class CallLog {
public:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Reads and empties the log under one lock, so no line slips away between two takes and a test
    // can check one phase at a time. Failures still queued stay queued.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }
    // A scripted failure for the next call of `op`, once.
    void fail_next(const std::string& op, std::string error) {
        std::lock_guard lock(mutex_);
        failures_[op].push_back(std::move(error));
    }
    // Uses up what it returns, so a client method must ask once per call. After two
    // fail_next("send", ...) calls the next two sends fail in that order and the third succeeds.
    // An op that was never scripted gets an empty queue from operator[] and yields nullopt.
    std::optional<std::string> failure(const std::string& op) {
        std::lock_guard lock(mutex_);
        auto& q = failures_[op];
        if (q.empty()) return std::nullopt;
        auto e = q.front();
        q.pop_front();
        return e;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    // Keyed by the name a client passes to failure(), which need not be the first word of its log
    // line: post_reply_operation logs "op" but asks for the operation's name.
    std::map<std::string, std::deque<std::string>> failures_;
};

// Methods that can be made to fail write their log line first, so a failed attempt shows in the
// log too. The public fields are settings for the test and, unlike the log, have no lock.
class RecordingTelegram : public TelegramAdapter {
public:
    ~RecordingTelegram() override;
    bool drafts = true;
    bool disabled = false;
    std::int64_t next_id = 100;
    CallLog log;

    bool use_draft() const override { return drafts; }
    bool draft_disabled() const override { return disabled; }
    awaitable<TgResult<Json>> get_me() override { co_return Json{{"username", "pm_bot"}}; }
    awaitable<TgResult<void>> register_commands() override {
        log.add("register_commands");
        co_return TgResult<void>{};
    }
    // Ends at once without waiting for the shutdown signal, so code that runs the loop must cope
    // with an immediate return.
    awaitable<void> listen_loop(ShutdownReceiver) override { co_return; }
    awaitable<TgResult<std::optional<std::int64_t>>> send_message(std::string chat, std::string text) override {
        log.add("send " + chat + " " + text);
        if (auto e = log.failure("send")) co_return tl::unexpected(TelegramError{.message = *e});
        // The id moves on only after a success: the first message gets 100, and a failed send in
        // between leaves no gap before 101.
        co_return std::optional<std::int64_t>(next_id++);
    }
    awaitable<TgResult<void>> send_draft_update(std::string chat, std::int64_t draft, std::string text) override {
        // A positive draft id is masked as <id>, so a test can compare whole lines without knowing
        // the number.
        log.add("draft " + chat + " " + (draft > 0 ? "<id>" : "0") + " " + text);
        // Comes before the scripted failures, so calls made while drafts are disabled leave that
        // queue untouched.
        if (disabled) co_return tl::unexpected(TelegramError{.kind = TelegramError::Kind::DraftPeerInvalid});
        if (auto e = log.failure("draft")) {
            // "peer" is a keyword, not an error text: it sets the flag, so this call and later
            // ones fail with DraftPeerInvalid and draft_disabled() turns true until the test
            // resets the field. Another text fails just one call, with that message.
            if (*e == "peer") {
                disabled = true;
                co_return tl::unexpected(TelegramError{.kind = TelegramError::Kind::DraftPeerInvalid});
            }
            co_return tl::unexpected(TelegramError{.message = *e});
        }
        co_return TgResult<void>{};
    }
    awaitable<Result<void>> edit_message(std::string chat, std::string id, std::string text) override {
        log.add("edit " + chat + " " + id + " " + text);
        if (auto e = log.failure("edit")) co_return Unexpected(*e);
        co_return Result<void>{};
    }
    awaitable<TgResult<Json>> api_call(std::string method, Json body) override {
        log.add("api " + method + " " + body.dump());
        co_return Json::object();
    }
    awaitable<TgResult<Json>> api_call_multipart(std::string method, std::vector<net::MultipartPart> form) override {
        std::string line = "multipart " + method;
        // The content type is added in brackets only when the part has one, so a part "photo" with
        // data "abc" and type image/png gives " photo=abc(image/png)".
        for (auto& p : form) line += " " + p.name + "=" + p.data + (p.content_type ? "(" + *p.content_type + ")" : "");
        log.add(line);
        co_return Json{{"message_id", 77}};
    }
    // Recorded at the call, where the real adapter gives the mark its place in the message's line.
    awaitable<TgResult<void>> set_reaction(std::string chat, std::int64_t id, std::string emoji) override {
        // There is no co_return here, so this is a plain function and the line is logged before
        // the result is awaited. Turning it into a coroutine would tie the record to when the body
        // runs; reacted() exists to supply the awaitable instead.
        log.add("react " + chat + " " + std::to_string(id) + " [" + emoji + "]");
        return reacted();
    }
    static awaitable<TgResult<void>> reacted() { co_return TgResult<void>{}; }
    awaitable<Result<void>> send_typing(std::string chat) override {
        log.add("typing " + chat);
        co_return Result<void>{};
    }
    awaitable<TgResult<std::string>> send_approval_card(std::string chat, std::string rid, std::string tool,
                                                        std::string input) override {
        log.add("approval " + chat + " " + rid + " " + tool + " " + input);
        if (auto e = log.failure("approval")) co_return tl::unexpected(TelegramError{.message = *e});
        // A fixed id, which a test can look for again in the "approval-status" line.
        co_return std::string("555");
    }
    awaitable<Result<void>> update_approval_status(std::string chat, std::string id, std::string title) override {
        log.add("approval-status " + chat + " " + id + " " + title);
        co_return Result<void>{};
    }
};

// `Base` lets a test record through an interface derived from BridgeAdapter.
template <class Base = BridgeAdapter>
class RecordingBridgeOf : public Base {
public:
    std::string id = "b1";
    bool edit = true;
    std::size_t limit = 2000;
    // One counter serves messages and streams, so the ids depend on the order of both: a message,
    // a stream and a message give "m1", "s2", "m3".
    int next_id = 1;
    CallLog log;

    // Hands out a reference to the field, so a later change to id shows through references already
    // taken.
    const std::string& bot_id() const override { return id; }
    bool can_edit() const override { return edit; }
    std::size_t text_chunk_limit() const override { return limit; }
    awaitable<Result<std::string>> verify_connection() override { co_return std::string("Bridge Bot"); }
    awaitable<void> listen_loop(ShutdownReceiver) override { co_return; }
    awaitable<Result<void>> send_message(std::string chat, std::string text) override {
        log.add("send " + chat + " " + text);
        if (auto e = log.failure("send")) co_return Unexpected(*e);
        co_return Result<void>{};
    }
    awaitable<Result<std::optional<std::string>>> send_message_returning_id(std::string chat, std::string text) override {
        log.add("send-id " + chat + " " + text);
        // A separate key from "send": a failure scripted for one way of sending does not touch the
        // other.
        if (auto e = log.failure("send-id")) co_return Unexpected(*e);
        co_return std::optional<std::string>("m" + std::to_string(next_id++));
    }
    awaitable<Result<void>> edit_message(std::string chat, std::string mid, std::string text) override {
        log.add("edit " + chat + " " + mid + " " + text);
        if (auto e = log.failure("edit")) co_return Unexpected(*e);
        co_return Result<void>{};
    }
    awaitable<Result<void>> delete_message(std::string chat, std::string mid) override {
        log.add("delete " + chat + " " + mid);
        co_return Result<void>{};
    }
    awaitable<Result<std::optional<std::string>>> send_media(std::string chat, std::string type, std::string data,
                                                             std::string name, std::optional<std::string> mime,
                                                             std::optional<std::string> caption) override {
        // The data is left out of the line, and a missing mime type or caption appears as "-",
        // which keeps the number of fields steady.
        log.add("media " + chat + " " + type + " " + name + " " + mime.value_or("-") + " " + caption.value_or("-"));
        co_return std::optional<std::string>();
    }
    awaitable<Result<Json>> post_reply_operation(std::string path, std::string operation, Json body) override {
        log.add("op " + path + " " + body.dump());
        // The operation name picks the failure, while the log line shows the path. Scripting
        // "finish" with "boom" gives "Bridge finish failed: boom".
        if (auto e = log.failure(operation)) co_return Unexpected("Bridge " + operation + " failed: " + *e);
        if (path == "/start-stream") {
            // Scripting "stream-id" makes a start succeed without a streamId; the error text is
            // dropped and the counter stays put. It is looked up only after the operation's own
            // failure, so a start that fails outright leaves it queued.
            if (auto s = log.failure("stream-id")) co_return Json::object();
            co_return Json{{"streamId", "s" + std::to_string(next_id++)}};
        }
        co_return Json::object();
    }
};

// Stops each including file from instantiating this class implicitly; the program must link one
// explicit instantiation of it. Other bases are still instantiated where they are used.
extern template class RecordingBridgeOf<BridgeAdapter>;
using RecordingBridge = RecordingBridgeOf<>;

class RecordingDingtalk : public DingtalkAdapter {
public:
    ~RecordingDingtalk() override;
    bool cards = false;
    // Empty by default, so a test that needs a template id has to set it as well as cards.
    std::optional<std::string> template_id;
    CallLog log;

    bool use_ai_card() const override { return cards; }
    std::optional<std::string> card_template_id() const override { return template_id; }
    awaitable<Result<std::string>> get_bot_info() override { co_return std::string("dingtalk_abc"); }
    awaitable<void> ws_listen_loop(ShutdownReceiver) override { co_return; }
    awaitable<Result<std::optional<std::string>>> send_text_message(std::string chat, std::string text) override {
        log.add("send " + chat + " " + text);
        co_return std::optional<std::string>("dt1");
    }
    awaitable<Result<void>> create_ai_card(std::string chat, std::string out_track, std::string content) override {
        // The tracking id is not logged, and edit_message likewise leaves out its message id, so
        // expected lines hold only the chat and the text.
        log.add("card " + chat + " " + content);
        if (auto e = log.failure("card")) co_return Unexpected(*e);
        co_return Result<void>{};
    }
    awaitable<Result<void>> edit_message(std::string chat, std::string mid, std::string text) override {
        log.add("edit " + chat + " " + text);
        co_return Result<void>{};
    }
    awaitable<void> post_stream_cleanup(std::string chat) override {
        // Logged like the sends, so a test can check that cleanup comes after the last edit.
        log.add("cleanup " + chat);
        co_return;
    }
};

// Each send that returns an id has its own fixed one, such as "om_t" for text and "om_p" for a
// post, so an id seen later in an edit or delete line tells which route produced it.
class RecordingFeishu : public FeishuAdapter {
public:
    ~RecordingFeishu() override;
    CallLog log;

    // A code fence anywhere in the text selects the card; other text does not.
    bool should_use_card(std::string_view text) const override { return text.find("```") != std::string_view::npos; }
    awaitable<Result<std::string>> get_bot_info() override { co_return std::string("Feishu Bot"); }
    awaitable<void> ws_listen_loop(ShutdownReceiver) override { co_return; }
    awaitable<Result<Json>> api_call(std::string method, std::string path, std::optional<Json> body) override {
        // "-" stands for a call without a body, which differs from an empty object, logged as
        // "{}".
        log.add("api " + method + " " + path + " " + (body ? body->dump() : "-"));
        if (auto e = log.failure("api")) co_return Unexpected(*e);
        co_return Json{{"code", 0}, {"data", {{"message_id", "om_1"}}}};
    }
    awaitable<Result<std::optional<std::string>>> send_text_message(std::string chat, std::string text) override {
        log.add("text " + chat + " " + text);
        co_return std::optional<std::string>("om_t");
    }
    awaitable<Result<std::optional<std::string>>> send_post_message(std::string chat, std::string text) override {
        log.add("post " + chat + " " + text);
        co_return std::optional<std::string>("om_p");
    }
    awaitable<Result<void>> send_card_message(std::string chat, std::string text) override {
        log.add("card " + chat + " " + text);
        if (auto e = log.failure("card")) co_return Unexpected(*e);
        co_return Result<void>{};
    }
    awaitable<Result<void>> edit_text_message(std::string mid, std::string text) override {
        log.add("edit " + mid + " " + text);
        co_return Result<void>{};
    }
    awaitable<Result<void>> delete_text_message(std::string mid) override {
        log.add("delete " + mid);
        co_return Result<void>{};
    }
    awaitable<Result<std::optional<std::string>>> send_question_card(std::string chat, AskUserQuestionPayload q) override {
        // Only the request id is logged, so changes to the question's wording do not alter the
        // expected line.
        log.add("question " + chat + " " + q.request_id);
        co_return std::optional<std::string>("om_q");
    }
    awaitable<Result<void>> update_question_status(std::string chat, std::string mid, std::string status) override {
        log.add("question-status " + mid + " " + status);
        co_return Result<void>{};
    }
    awaitable<Result<std::optional<std::string>>> send_photo(std::string chat, std::string, std::string name,
                                                             std::optional<std::string>) override {
        // The unnamed parameters are ignored, so neither the second argument nor the last can be
        // checked through the log.
        log.add("photo " + chat + " " + name);
        co_return std::optional<std::string>("om_img");
    }
    awaitable<Result<std::optional<std::string>>> send_file(std::string chat, std::string, std::string name,
                                                            std::string mime, std::optional<std::string>) override {
        log.add("file " + chat + " " + name + " " + mime);
        co_return std::optional<std::string>("om_file");
    }
};

} // namespace pm::im::test
