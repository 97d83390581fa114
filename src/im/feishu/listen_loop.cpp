// im/feishu/listen_loop.cpp: the long connection. Endpoint request, WebSocket (never through a
// proxy), pings every 30 s, pongs to the platform's pings, an acknowledgement for every event
// before it is handled, a dead connection after 120 s of silence, reconnects with back-off.
#include "core/logger.hpp"
#include "im/feishu/adapter.hpp"
#include "im/feishu/adapter_state.hpp"
#include "net/http_types.hpp"
#include "net/websocket_client.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"

#include <atomic>

#include <boost/url/parse.hpp>

namespace pm::im::feishu {

using core::LogLevel;
using core::unified_log;

namespace {

constexpr auto kPingInterval = std::chrono::seconds(30);
constexpr auto kDeadAfter = std::chrono::seconds(120);
// Counted in real time, as is the shutdown poll, whereas the ping and dead-connection limits are
// measured on the runtime's clock.
constexpr auto kDeadCloseAllowance = std::chrono::milliseconds(3000);  // real time
constexpr auto kShutdownPoll = std::chrono::milliseconds(200);        // real time
constexpr std::uint64_t kMaxBackoffSeconds = 60;

// How the connected loop ended.
enum class Ended { Failure, Shutdown };

// Sleeps for the back-off while watching the shutdown token; true when shut down meanwhile.
awaitable<bool> wait_backoff(std::uint64_t& delay, const runtime::CancellationToken& shutdown) {
    // A false result means the token ended the sleep early. The caller must then leave its loop,
    // and the delay stays as it was.
    const bool slept = co_await runtime::with_cancellation(runtime::sleep_for(std::chrono::seconds(delay)), shutdown);
    if (!slept) {
        unified_log(LogLevel::Info, "[feishu] WS listen loop exited");
        co_return true;
    }
    // Doubled only after a full wait, so consecutive calls wait 1, 2, 4, 8, 16, 32 and then 60 s,
    // since 64 is capped.
    delay = std::min(delay * 2, kMaxBackoffSeconds);
    co_return false;
}

// Reads an unsigned decimal with an optional leading plus: "+3" gives 3, while "", "+", "-1" and
// "2x" give nullopt.
std::optional<std::uint64_t> parse_sum(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Nineteen digits reach at most 9999999999999999999, which is below the 64-bit limit of about
    // 1.8e19, so the loop cannot overflow and needs no check of its own.
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Recognises an ordinary end of the connection by the wording of the error. The answer only
// chooses between an Info and a Warn line; the caller reconnects either way, so a change of
// wording would alter the log and nothing else.
bool is_stream_end(const std::string& error) {
    return error.find("End of file") != std::string::npos || error.find("end of stream") != std::string::npos ||
           error == "WebSocket is closed";
}

} // namespace

std::string loggable_ws_url(std::string_view url) {
    // The query may carry the connection's ticket: only scheme, host (with port) and path show.
    std::string shown;
    if (auto parsed = boost::urls::parse_uri(url)) {
        // Putting the text together from these parts leaves out the user information as well as
        // the query and fragment.
        shown = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port()) +
                std::string(parsed->encoded_path());
    } else {
        shown = std::string(url.substr(0, url.find_first_of("?#")));
        if (auto at = shown.find('@'); at != std::string::npos) {
            auto scheme_end = shown.find("://");
            shown = (scheme_end == std::string::npos ? std::string() : shown.substr(0, scheme_end + 3)) + shown.substr(at + 1);
        }
    }
    shown.resize(utf8_floor(shown, 80));
    return shown;
}

namespace {

// Trades the app's id and secret for the address to connect to. Each failure comes back as an
// error text, which the listen loop logs before it backs off.
awaitable<Result<std::string>> fetch_endpoint(FeishuAdapter& adapter, FeishuAdapter::Impl& s) {
    auto request = s.request("POST", adapter.host() + "/callback/ws/endpoint");
    request.headers.emplace_back("locale", "zh");
    request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    request.body = dump_compact(Json{{"AppID", s.app_id}, {"AppSecret", s.app_secret}});
    auto response = co_await s.client->send(std::move(request));
    if (!response) co_return error("WS endpoint request failed: " + response.error());
    if (response->status < 200 || response->status > 299) {
        co_return error("WS endpoint HTTP " + net::status_with_reason(response->status) + ": " + response->body);
    }
    auto reply = parse_json(response->body);
    if (!reply) co_return error("WS endpoint response parse error: " + reply.error());
    // A 2xx status is not enough: the reply's own code must be 0 too, and it is checked before the
    // data is looked at.
    const auto code = envelope_code(*reply);
    if (code != 0) co_return error("WS endpoint error code " + std::to_string(code) + ": " + envelope_msg(*reply));
    if (auto data = reply->find("data"); data != reply->end() && data->is_object()) {
        // Both spellings of the key are accepted, the upper-case one first; a value that is not a
        // string is passed over and the next spelling tried.
        for (const char* key : {"URL", "url"}) {
            if (auto it = data->find(key); it != data->end() && it->is_string()) co_return it->get<std::string>();
        }
    }
    co_return error("No WebSocket URL in response: " + dump_compact(*reply));
}

// An event frame's work, before its acknowledgement.
awaitable<void> handle_event_frame(FeishuAdapter& adapter, WsFrame& frame) {
    std::uint64_t sum = 1;
    // A missing or unreadable "sum" counts as 1, a message in one piece, so only a clear value of
    // 2 or more causes a skip.
    if (auto header = get_frame_header(frame, "sum")) sum = parse_sum(*header).value_or(1);
    if (sum >= 2) {
        unified_log(LogLevel::Warn, "[feishu] Fragmented message (sum=" + std::to_string(sum) + "), skipping");
        // Leaving early here, or at the two checks below, does not hold back the acknowledgement:
        // handle_binary sends it once this coroutine returns.
        co_return;
    }
    if (!frame.payload) co_return;
    if (!is_valid_utf8(*frame.payload)) {
        unified_log(LogLevel::Warn, "[feishu] Invalid UTF-8 in payload: " + std::to_string(frame.payload->size()) + " bytes");
        co_return;
    }
    // The payload is moved out, so the frame must not be asked for it afterwards; its headers and
    // ids stay intact for the acknowledgement.
    co_await adapter.handle_event_payload(std::move(*frame.payload));
}

// Handles one received frame to its end before the caller reads the next, so events are worked
// through in order of arrival. Problems here are logged and do not end the connection: an
// undecodable frame is dropped, and a failed send leaves it to the read loop to notice a broken
// socket.
awaitable<void> handle_binary(FeishuAdapter& adapter, net::WebSocketClient& ws, const std::string& bytes) {
    auto frame = decode_ws_frame(bytes);
    if (!frame) {
        unified_log(LogLevel::Warn, "[feishu] Failed to decode protobuf frame: " + frame.error());
        co_return;
    }
    // A frame without a "type" header gets the empty string, which matches neither "ping" nor
    // "event", so it is ignored and not acknowledged.
    const std::string type = get_frame_header(*frame, "type").value_or("");
    if (frame->method == kFrameMethodControl) {
        if (type == "ping") {
            auto sent = co_await ws.send_binary(build_pong_frame(*frame));
            if (!sent) unified_log(LogLevel::Warn, "[feishu] Failed to send pong: " + sent.error());
        }
        // Control frames of other types need no answer; their arrival has already been noted as a
        // sign of life by the caller.
        co_return;
    }
    if (frame->method != kFrameMethodData) {
        unified_log(LogLevel::Debug, "[feishu] Unknown frame method: " + std::to_string(frame->method));
        co_return;
    }
    if (type != "event") {
        unified_log(LogLevel::Debug, "[feishu] Ignoring data frame type: " + type);
        co_return;
    }
    // Acknowledged once handled, a dropped one too: a message is held by then, so the platform
    // never forgets one that a crash could lose.
    co_await handle_event_frame(adapter, *frame);
    auto acked = co_await ws.send_binary(build_response_frame(*frame));
    if (!acked) {
        unified_log(LogLevel::Warn, "[feishu] Failed to send response for seq_id=" + std::to_string(frame->seq_id) + ": " +
                                        acked.error());
    }
}

// The close after a dead connection runs on its own and is waited for at most 3 s: the client's
// operations are never cancelled from outside (each runs to its own time-out).
awaitable<void> close_within(std::shared_ptr<net::WebSocketClient> ws, std::chrono::milliseconds allowance) {
    // The flag is shared because the closing task may outlive this function when the allowance
    // runs out; a local variable would be gone when the task sets it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The lambda takes its pointers as parameters, not captures: parameters are copied into the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement. The client thus lives until its close has finished.
    runtime::spawn(
        [](std::shared_ptr<net::WebSocketClient> ws, std::shared_ptr<std::atomic<bool>> done) -> awaitable<void> {
            (void)co_await ws->close_without_code();
            *done = true;
        }(ws, done),
        "feishu-ws-close");
    // Time is counted in steps of 10 ms, so an allowance of 3000 ms means at most 300 sleeps; the
    // loop ends sooner once the flag is set.
    for (auto waited = std::chrono::milliseconds(0); !*done && waited < allowance; waited += std::chrono::milliseconds(10)) {
        co_await runtime::sleep_for_real(std::chrono::milliseconds(10));
    }
}

awaitable<Ended> run_connected(FeishuAdapter& adapter, const std::shared_ptr<net::WebSocketClient>& ws,
                               const runtime::CancellationToken& shutdown) {
    auto last_receipt = runtime::now();
    // The first ping is due at once: the first wait is zero, and if nothing is there to read, the
    // time-out branch sends it.
    auto next_ping = last_receipt;
    for (;;) {
        // Checked on every round, also after a handled message, so a busy connection cannot hide a
        // shutdown. It is the one exit that tells the caller not to reconnect.
        if (shutdown.is_cancelled()) {
            unified_log(LogLevel::Info, "[feishu] Shutdown signal, closing WebSocket");
            (void)co_await ws->close_without_code();
            co_return Ended::Shutdown;
        }
        const auto now = runtime::now();
        // The next moment with something to do: the dead-connection limit or the ping, whichever
        // is earlier. A moment already past gives a zero wait, not a negative one.
        const auto wake = std::min(last_receipt + kDeadAfter, next_ping);
        const auto wait = wake > now ? runtime::scaled(wake - now) : runtime::Duration::zero();
        // Reads wait in slices, so a shutdown is seen within one slice.
        auto message = co_await ws->read(std::min(std::chrono::ceil<std::chrono::milliseconds>(wait), kShutdownPoll));
        if (message) {
            switch (message->kind) {
            case net::WsMessage::Kind::binary:
                // Stamped before the frame is handled and whether or not it decodes, because
                // receipt alone shows that the peer is alive.
                last_receipt = runtime::now();
                co_await handle_binary(adapter, *ws, message->data);
                break;
            case net::WsMessage::Kind::close:
                unified_log(LogLevel::Info, "[feishu] WebSocket closed by server");
                // A close by the server counts as a failure, so the caller connects again.
                co_return Ended::Failure;
            default:  // text, ping (answered by the client), pong
                last_receipt = runtime::now();
                break;
            }
            // Any message skips the timer checks below. A steady flow can therefore put off a
            // ping, but it renews last_receipt itself.
            continue;
        }
        // A time-out is told from a real error by the start of its text. It is the normal result
        // of a quiet slice, and the timers are looked at only here.
        if (message.error().starts_with("WebSocket read timed out")) {
            const auto after = runtime::now();
            // The clock is read again because the read took time. The limit comes before the ping:
            // with the last receipt at 0 s and pings at 0, 30, 60 and 90 s, the connection is
            // given up at 120 s without a fifth ping.
            if (after >= last_receipt + kDeadAfter) {
                unified_log(LogLevel::Warn, "[feishu] No data received for " + std::to_string(kDeadAfter.count()) +
                                                "s (dead connection detected), reconnecting...");
                co_await close_within(ws, kDeadCloseAllowance);
                co_return Ended::Failure;
            }
            if (after >= next_ping) {
                auto pinged = co_await ws->ping();
                if (!pinged) {
                    unified_log(LogLevel::Warn, "[feishu] WS ping send failed: " + pinged.error());
                    co_return Ended::Failure;
                }
                // Counting from the due time keeps the rhythm free of drift. If that moment has
                // also passed, the count restarts from now: a ping due at 30 s but sent at 65 s
                // gives 60, which is past, so the next is due at 95 and missed pings are not sent
                // in a burst.
                next_ping += kPingInterval;
                if (next_ping < after) next_ping = after + kPingInterval;
            }
            continue;
        }
        if (is_stream_end(message.error())) {
            unified_log(LogLevel::Info, "[feishu] WebSocket stream ended");
        } else {
            unified_log(LogLevel::Warn, "[feishu] WebSocket error: " + message.error());
        }
        co_return Ended::Failure;
    }
}

} // namespace

awaitable<void> FeishuAdapter::ws_listen_loop(runtime::CancellationToken shutdown) {
    // The adapter must already be owned by a shared_ptr, or this call throws.
    auto self = shared_from_this();  // the loop keeps its adapter alive
    std::uint64_t delay = 1;
    for (;;) {
        if (shutdown.is_cancelled()) {
            unified_log(LogLevel::Info, "[feishu] Shutdown signal, exiting WS loop");
            unified_log(LogLevel::Info, "[feishu] WS listen loop exited");
            co_return;
        }
        // The request and the connect run to their own time-outs; shutdown is looked at around
        // them (the bot instance aborts a loop it does not want to wait for).
        auto url = co_await fetch_endpoint(*this, *impl_);
        if (!url) {
            unified_log(LogLevel::Error, "[feishu] Failed to get WS endpoint: " + url.error());
            if (co_await wait_backoff(delay, shutdown)) co_return;
            continue;
        }
        // An endpoint answer resets the back-off, so the delay grows only over consecutive
        // endpoint failures; a failed connect after it waits 1 s.
        delay = 1;
        unified_log(LogLevel::Info, "[feishu] Connecting to WebSocket: " + loggable_ws_url(*url) + "...");
        net::WebSocketConnectOptions options;
        options.url = *url;
        // Without this the pongs to our own pings would not come back from read, and an idle but
        // healthy connection would reach the 120 s limit.
        options.report_control_frames = true;  // a pong is a sign of life too
        auto connected = co_await net::WebSocketClient::connect(std::move(options));
        if (!connected) {
            unified_log(LogLevel::Error, "[feishu] WebSocket connection failed: " + connected.error());
            if (co_await wait_backoff(delay, shutdown)) co_return;
            continue;
        }
        unified_log(LogLevel::Info, "[feishu] WebSocket connected");
        delay = 1;
        std::shared_ptr<net::WebSocketClient> ws = std::move(*connected);
        if (co_await run_connected(*this, ws, shutdown) == Ended::Shutdown) co_return;
        // Gives up this loop's hold on the old connection before the wait, not after it; a close
        // still under way keeps its own pointer.
        ws.reset();
        unified_log(LogLevel::Info, "[feishu] Reconnecting in " + std::to_string(delay) + "s...");
        if (co_await wait_backoff(delay, shutdown)) co_return;
    }
}

} // namespace pm::im::feishu
