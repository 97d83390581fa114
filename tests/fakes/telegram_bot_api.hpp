// A loopback fake of the Telegram Bot API: POST /bot<token>/<method> (JSON bodies; multipart for
// sendPhoto and sendDocument) and GET /file/bot<token>/<path>. A wrong token gets 401. getUpdates
// holds until updates are queued or its "timeout" passes (capped by the test), and forgets the
// updates below "offset". A revoked token gets 401 too, from then on. sendMessage and editMessageText refuse texts over 4096 UTF-16 units and
// Markdown with an unpaired '*', '_' or '`'; an edit to the same text is "not modified". Tests
// queue updates, script faults per method and read every call with its arrival time.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::fakes {

class FakeTelegramApi {
public:
    struct Call {
        std::string method;        // "getFile", ..., or "file:<path>" for a download
        std::string body;          // the raw request body
        std::string content_type;
        std::chrono::steady_clock::time_point at;
    };
    // One scripted failure, used by one call of its method.
    struct Fault {
        int status = 400;                        // HTTP status of the reply
        std::optional<int> error_code;           // in the envelope; the status when unset
        std::string description = "Bad Request: chat not found";
        std::optional<int> retry_after;          // "parameters"."retry_after"
        bool omit_error_code = false;
        bool non_json = false;                   // an HTML body instead of the envelope
        bool drop = false;                       // the connection is cut without a reply
        std::chrono::milliseconds delay{0};      // real time, before the reply (or the normal answer)
        bool delay_only = false;                 // after the delay, answer normally
        bool ok_without_result = false;          // {"ok":true} and nothing else
    };

    explicit FakeTelegramApi(std::string token = "4242:test-token_AbC");
    ~FakeTelegramApi();
    FakeTelegramApi(const FakeTelegramApi&) = delete;
    FakeTelegramApi& operator=(const FakeTelegramApi&) = delete;

    // "http://127.0.0.1:<port>": what PELLOMARIX_TELEGRAM_API_URL points at.
    std::string base_url() const;
    const std::string& token() const;

    // An update object (JSON text); "update_id" is added when missing (1, 2, ...).
    void queue_update(std::string update_json);
    // Several at once: the next getUpdates hands them out in one batch.
    void queue_updates(std::vector<std::string> updates_json);
    // Longest hold of a getUpdates, whatever its "timeout" (real time).
    void cap_long_poll(std::chrono::milliseconds cap);
    void add_fault(std::string method, Fault fault);
    // From now on every call is refused as unauthorized, as after the token was revoked; a
    // getUpdates already held still answers when it ends.
    void revoke_token();
    // getMe's result (JSON text).
    void set_me(std::string result_json);
    // A file getFile can name: `reported_size` is its "file_size" (none: not reported).
    void add_file(std::string file_id, std::string path, std::string bytes, std::optional<std::uint64_t> reported_size = {});

    std::vector<Call> calls() const;
    std::vector<Call> calls(std::string_view method) const;
    // Calls of every method but getUpdates.
    std::vector<Call> calls_except_polls() const;
    // What the chat shows now: the text of every message sent to it (edits applied), oldest
    // first. Drafts are not messages.
    std::vector<std::string> messages_in(std::string_view chat_id) const;
    // getUpdates requests currently held.
    int polls_waiting() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace pm::fakes
