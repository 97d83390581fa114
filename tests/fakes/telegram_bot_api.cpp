#include "fakes/telegram_bot_api.hpp"

#include "net/http_server.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "runtime/sync.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

namespace pm::fakes {

namespace {

constexpr std::size_t kTelegramTextLimit = 4096;

std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// Telegram's legacy Markdown fails on an entity that is opened and never closed.
bool markdown_parses(std::string_view text) {
    int stars = 0, underscores = 0, backticks = 0;
    for (char c : text) {
        stars += c == '*';
        underscores += c == '_';
        backticks += c == '`';
    }
    return stars % 2 == 0 && underscores % 2 == 0 && backticks % 2 == 0;
}

net::HttpResponse envelope_ok(const Json& result) {
    return net::HttpResponse::json(200, Json{{"ok", true}, {"result", result}}.dump());
}

net::HttpResponse envelope_error(int code, std::string description) {
    return net::HttpResponse::json(code, Json{{"ok", false}, {"error_code", code}, {"description", std::move(description)}}.dump());
}

} // namespace

struct FakeTelegramApi::Impl {
    // Held polls and open streams need no grace when a test ends.
    static net::HttpServerOptions quick_stop() {
        net::HttpServerOptions options;
        options.stop_grace = std::chrono::milliseconds(100);
        return options;
    }
    net::HttpServer server{quick_stop()};
    std::string token;
    mutable std::mutex mutex;
    bool token_revoked = false;
    std::vector<Call> calls;
    std::deque<Json> updates;
    std::int64_t next_update_id = 1;
    std::chrono::milliseconds poll_cap{30000};
    std::map<std::string, std::deque<Fault>> faults;
    Json me{{"id", 4242}, {"is_bot", true}, {"first_name", "Test"}, {"username", "pm_test_bot"}};
    struct File {
        std::string path;
        std::string bytes;
        std::optional<std::uint64_t> reported;
    };
    std::map<std::string, File> files;  // by file id
    std::map<std::string, std::string> by_path;
    std::map<std::pair<std::string, std::int64_t>, std::string> texts;  // (chat, message id) -> text
    std::int64_t next_message_id = 100;
    int polls_waiting = 0;
    runtime::Notify update_arrived;

    std::optional<Fault> take_fault(const std::string& method) {
        std::lock_guard lock(mutex);
        auto it = faults.find(method);
        if (it == faults.end() || it->second.empty()) return std::nullopt;
        Fault f = it->second.front();
        it->second.pop_front();
        return f;
    }

    bool accepts(const std::string& given) const {
        std::lock_guard lock(mutex);
        return given == token && !token_revoked;
    }

    void record(std::string method, const net::HttpRequest& request) {
        std::lock_guard lock(mutex);
        calls.push_back({std::move(method), request.body, request.header("Content-Type").value_or(""),
                         std::chrono::steady_clock::now()});
    }

    static net::HttpResponse fault_reply(const Fault& f) {
        if (f.drop) throw boost::system::system_error(boost::asio::error::operation_aborted);
        if (f.ok_without_result) return net::HttpResponse::json(200, R"({"ok":true})");
        if (f.non_json) return net::HttpResponse::bytes(f.status, "text/html", "<html><body>Bad Gateway</body></html>");
        Json body{{"ok", false}, {"description", f.description}};
        if (!f.omit_error_code) body["error_code"] = f.error_code.value_or(f.status);
        if (f.retry_after) body["parameters"] = Json{{"retry_after", *f.retry_after}};
        return net::HttpResponse::json(f.status, body.dump());
    }

    runtime::awaitable<net::HttpResponse> get_updates(const Json& body) {
        std::int64_t offset = 0;
        std::int64_t timeout = 0;
        if (auto it = body.find("offset"); it != body.end() && it->is_number_integer()) offset = it->get<std::int64_t>();
        if (auto it = body.find("timeout"); it != body.end() && it->is_number_integer()) timeout = it->get<std::int64_t>();
        std::chrono::milliseconds hold;
        {
            std::lock_guard lock(mutex);
            hold = std::min<std::chrono::milliseconds>(std::chrono::seconds(timeout), poll_cap);
        }
        const auto deadline = std::chrono::steady_clock::now() + hold;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                while (!updates.empty() && updates.front()["update_id"].get<std::int64_t>() < offset) updates.pop_front();
                if (!updates.empty()) {
                    Json batch = Json::array();
                    for (const auto& u : updates) {
                        if (batch.size() >= 100) break;
                        batch.push_back(u);
                    }
                    co_return envelope_ok(batch);
                }
            }
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) co_return envelope_ok(Json::array());
            {
                std::lock_guard lock(mutex);
                ++polls_waiting;
            }
            // Short waits: an update queued between the check and the wait is seen soon anyway.
            auto slice = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20));
            (void)co_await runtime::with_timeout(update_arrived.notified(), slice);
            std::lock_guard lock(mutex);
            --polls_waiting;
        }
    }

    net::HttpResponse send_text(const std::string& method, const Json& body) {
        std::string text = body.value("text", "");
        std::string chat = body.contains("chat_id") && body["chat_id"].is_string() ? body["chat_id"].get<std::string>()
                                                                                   : body.value("chat_id", Json()).dump();
        if (utf16_units(text) > kTelegramTextLimit) return envelope_error(400, "Bad Request: MESSAGE_TOO_LONG");
        if (text.empty()) return envelope_error(400, "Bad Request: message text is empty");
        if (body.value("parse_mode", "") == "Markdown" && !markdown_parses(text)) {
            return envelope_error(400, "Bad Request: can't parse entities: Can't find end of the entity starting at byte offset 0");
        }
        std::lock_guard lock(mutex);
        if (method == "editMessageText") {
            std::int64_t id = body.value("message_id", std::int64_t{0});
            auto it = texts.find({chat, id});
            if (it == texts.end()) return envelope_error(400, "Bad Request: message to edit not found");
            if (it->second == text) {
                return envelope_error(400, "Bad Request: message is not modified: specified new message content and "
                                           "reply markup are exactly the same as a current content and reply markup of the message");
            }
            it->second = text;
            return envelope_ok(Json{{"message_id", id}, {"text", text}});
        }
        std::int64_t id = next_message_id++;
        texts[{chat, id}] = text;
        return envelope_ok(Json{{"message_id", id}, {"chat", {{"id", chat}}}, {"text", text}});
    }

    runtime::awaitable<net::HttpResponse> api(net::HttpRequest& request) {
        // "/bot<token>/<method>"
        std::string_view path = request.path;
        path.remove_prefix(4);
        auto slash = path.find('/');
        std::string given = std::string(path.substr(0, slash));
        std::string method = slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1));
        record(method, request);
        if (!accepts(given)) co_return envelope_error(401, "Unauthorized");
        if (auto fault = take_fault(method)) {
            if (fault->delay.count() > 0) co_await runtime::sleep_for_real(fault->delay);
            if (!fault->delay_only) co_return fault_reply(*fault);
        }
        if (method == "sendPhoto" || method == "sendDocument") {
            std::lock_guard lock(mutex);
            co_return envelope_ok(Json{{"message_id", next_message_id++}});
        }
        auto parsed = parse_json(request.body);
        if (!parsed || !parsed->is_object()) co_return envelope_error(400, "Bad Request: invalid JSON body");
        const Json& body = *parsed;
        if (method == "getUpdates") co_return co_await get_updates(body);
        if (method == "sendMessage" || method == "editMessageText") co_return send_text(method, body);
        if (method == "getMe") {
            std::lock_guard lock(mutex);
            co_return envelope_ok(me);
        }
        if (method == "getFile") {
            std::lock_guard lock(mutex);
            auto it = files.find(body.value("file_id", ""));
            if (it == files.end()) co_return envelope_error(400, "Bad Request: invalid file_id");
            Json result{{"file_id", it->first}, {"file_path", it->second.path}};
            if (it->second.reported) result["file_size"] = *it->second.reported;
            co_return envelope_ok(result);
        }
        if (method == "sendMessageDraft" || method == "setMessageReaction" || method == "sendChatAction" ||
            method == "answerCallbackQuery" || method == "setMyCommands" || method == "deleteMessage") {
            co_return envelope_ok(true);
        }
        co_return envelope_error(404, "Not Found");
    }

    runtime::awaitable<net::HttpResponse> file(net::HttpRequest& request) {
        // "/file/bot<token>/<path>"
        std::string_view path = request.path;
        path.remove_prefix(9);
        auto slash = path.find('/');
        std::string given = std::string(path.substr(0, slash));
        std::string file_path = slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1));
        record("file:" + file_path, request);
        if (!accepts(given)) co_return envelope_error(401, "Unauthorized");
        if (auto fault = take_fault("file:" + file_path)) co_return fault_reply(*fault);
        std::lock_guard lock(mutex);
        auto it = by_path.find(file_path);
        if (it == by_path.end()) co_return net::HttpResponse::text(404, "Not Found");
        co_return net::HttpResponse::bytes(200, "application/octet-stream", it->second);
    }
};

FakeTelegramApi::FakeTelegramApi(std::string token) : impl_(std::make_unique<Impl>()) {
    impl_->token = std::move(token);
    auto* impl = impl_.get();
    impl->server.route_prefix("POST", "/bot", [impl](net::HttpRequest& request) { return impl->api(request); });
    impl->server.route_prefix("GET", "/file/bot", [impl](net::HttpRequest& request) { return impl->file(request); });
    if (!impl->server.start()) throw std::runtime_error("fake Telegram Bot API: cannot listen");
}

FakeTelegramApi::~FakeTelegramApi() { impl_->server.stop_blocking(); }

std::string FakeTelegramApi::base_url() const { return impl_->server.base_url(); }
const std::string& FakeTelegramApi::token() const { return impl_->token; }

void FakeTelegramApi::queue_update(std::string update_json) { queue_updates({std::move(update_json)}); }

void FakeTelegramApi::queue_updates(std::vector<std::string> updates_json) {
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& text : updates_json) {
            Json update = Json::parse(text);
            if (!update.contains("update_id")) update["update_id"] = impl_->next_update_id;
            impl_->next_update_id = std::max(impl_->next_update_id, update["update_id"].get<std::int64_t>() + 1);
            impl_->updates.push_back(std::move(update));
        }
    }
    impl_->update_arrived.notify_all();
}

void FakeTelegramApi::cap_long_poll(std::chrono::milliseconds cap) {
    std::lock_guard lock(impl_->mutex);
    impl_->poll_cap = cap;
}

void FakeTelegramApi::add_fault(std::string method, Fault fault) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults[std::move(method)].push_back(std::move(fault));
}

void FakeTelegramApi::revoke_token() {
    std::lock_guard lock(impl_->mutex);
    impl_->token_revoked = true;
}

void FakeTelegramApi::set_me(std::string result_json) {
    std::lock_guard lock(impl_->mutex);
    impl_->me = Json::parse(result_json);
}

void FakeTelegramApi::add_file(std::string file_id, std::string path, std::string bytes, std::optional<std::uint64_t> reported_size) {
    std::lock_guard lock(impl_->mutex);
    impl_->by_path[path] = bytes;
    impl_->files[std::move(file_id)] = Impl::File{std::move(path), std::move(bytes), reported_size};
}

std::vector<FakeTelegramApi::Call> FakeTelegramApi::calls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->calls;
}

std::vector<FakeTelegramApi::Call> FakeTelegramApi::calls(std::string_view method) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Call> out;
    for (const auto& c : impl_->calls)
        if (c.method == method) out.push_back(c);
    return out;
}

std::vector<FakeTelegramApi::Call> FakeTelegramApi::calls_except_polls() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Call> out;
    for (const auto& c : impl_->calls)
        if (c.method != "getUpdates") out.push_back(c);
    return out;
}

int FakeTelegramApi::polls_waiting() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->polls_waiting;
}

std::vector<std::string> FakeTelegramApi::messages_in(std::string_view chat_id) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    for (const auto& [key, text] : impl_->texts)  // (chat, id) keys: in the order they were sent
        if (key.first == chat_id) out.push_back(text);
    return out;
}

} // namespace pm::fakes
