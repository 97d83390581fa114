// im/feishu/media.cpp: images and files: a multipart upload that gives a key, then a message
// that shows the key.
#include "core/logger.hpp"
#include "im/feishu/adapter.hpp"
#include "im/feishu/adapter_state.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"

namespace pm::im::feishu {

using core::LogLevel;
using core::unified_log;

namespace {

// The values that differ between the two uploads, so one upload() serves both. The views must
// refer to text that outlives every call; here they point at string literals.
struct UploadKind {
    std::string_view label;      // "Image" / "File"
    std::string_view lower;      // "image" / "file"
    std::string_view path;       // after the API base
    std::string_view key_field;  // "image_key" / "file_key"
};
constexpr UploadKind kImageUpload{"Image", "image", "/im/v1/images", "image_key"};
constexpr UploadKind kFileUpload{"File", "file", "/im/v1/files", "file_key"};

// Gives the text after the last dot, without the dot, and an empty string when that dot is the
// first character or belongs to a directory part. So "a.tar.gz" gives "gz", while ".env" and
// "dir.d/readme" give "".
std::string extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    auto slash = name.find_last_of("/\\");
    if (dot == std::string_view::npos || dot == 0 || (slash != std::string_view::npos && dot < slash)) return {};
    return std::string(name.substr(dot + 1));
}

} // namespace

namespace {

// Sends the form fields followed by the file part and returns the key from the reply. The loop
// runs at most twice: a 401 on the first attempt drops the token and goes round again, and a
// second 401 falls through to the body checks, which decide the result.
awaitable<Result<std::string>> upload(FeishuAdapter& adapter, FeishuAdapter::Impl& s, const UploadKind& kind,
                                      std::vector<net::MultipartPart> fields, std::string data, std::string file_name) {
    const std::string label(kind.label);
    for (int attempt = 0;; ++attempt) {
        // Fetched inside the loop, so the retry asks again after invalidate_token() instead of
        // reusing the refused token.
        PM_CO_TRY(auto token, co_await adapter.get_token());
        auto request = s.request("POST", adapter.api_base() + std::string(kind.path));
        request.headers.emplace_back("Authorization", "Bearer " + token);
        // Fields, data and file name are copied into the request, not moved, because a second
        // attempt has to build the same request again.
        request.multipart = fields;
        net::MultipartPart file;
        file.name = std::string(kind.lower);
        file.data = data;
        file.filename = file_name;
        file.content_type = "application/octet-stream";
        request.multipart.push_back(std::move(file));
        auto response = co_await s.client->send(std::move(request));
        if (!response) co_return error(label + " upload failed: " + response.error());
        if (response->status == 401 && attempt == 0) {
            unified_log(LogLevel::Warn, "[feishu] Got 401 on " + std::string(kind.lower) + " upload, refreshing token");
            co_await adapter.invalidate_token();
            continue;
        }
        auto reply = parse_json(response->body);
        if (!reply) co_return error(label + " upload response parse error: " + reply.error());
        // Apart from the first 401, the HTTP status is not looked at: the code inside the JSON
        // body tells success (0) from failure.
        const auto code = envelope_code(*reply);
        if (code != 0) co_return error(label + " upload error " + std::to_string(code) + ": " + envelope_msg(*reply));
        std::optional<std::string> key;
        // The key counts only when "data" is an object and the field holds a string; a reply with
        // code 0 but no such key is still an error.
        if (auto d = reply->find("data"); d != reply->end() && d->is_object()) {
            if (auto k = d->find(kind.key_field); k != d->end() && k->is_string()) key = k->get<std::string>();
        }
        if (!key) co_return error("No " + std::string(kind.key_field) + " in upload response");
        unified_log(LogLevel::Info, "[feishu] " + label + " uploaded: " + file_name + " → " + *key);
        co_return *key;
    }
}

} // namespace

awaitable<Result<std::string>> FeishuAdapter::upload_image(std::string data, std::string file_name) {
    std::vector<net::MultipartPart> fields{{"image_type", "message", std::nullopt, std::nullopt, std::nullopt}};
    co_return co_await upload(*this, *impl_, kImageUpload, std::move(fields), std::move(data), std::move(file_name));
}

awaitable<Result<std::string>> FeishuAdapter::upload_file(std::string data, std::string file_name) {
    // The fields copy file_name before it is moved into upload() below; moving it earlier would
    // leave both fields without their name. For "Report.PDF" the extension is "PDF", which the
    // type lookup lowercases and maps to "pdf".
    std::vector<net::MultipartPart> fields{
        {"file_type", ext_to_feishu_file_type(extension_of(file_name)), std::nullopt, std::nullopt, std::nullopt},
        {"file_name", file_name, std::nullopt, std::nullopt, std::nullopt}};
    co_return co_await upload(*this, *impl_, kFileUpload, std::move(fields), std::move(data), std::move(file_name));
}

awaitable<Result<std::optional<std::string>>> FeishuAdapter::send_file_message(std::string chat_id, std::string msg_type,
                                                                              Json content) {
    // The API takes `content` as a string holding JSON, not as a nested object, so it is dumped to
    // text first.
    Json body{{"receive_id", std::move(chat_id)}, {"msg_type", std::move(msg_type)}, {"content", dump_compact(content)}};
    PM_CO_TRY(auto reply, co_await api_call("POST", "/im/v1/messages?receive_id_type=chat_id", std::move(body)));
    co_return reply_message_id(reply);
}

awaitable<Result<std::optional<std::string>>> FeishuAdapter::send_photo(std::string chat_id, std::string data,
                                                                       std::string file_name, std::optional<std::string>) {
    // A failed upload returns its error here, before any message is sent. If the upload succeeds
    // and the message then fails, the caller gets the message's error and the key is dropped.
    PM_CO_TRY(auto key, co_await upload_image(std::move(data), std::move(file_name)));
    co_return co_await send_file_message(std::move(chat_id), "image", Json{{"image_key", key}});
}

awaitable<Result<std::optional<std::string>>> FeishuAdapter::send_file(std::string chat_id, std::string data,
                                                                      std::string file_name, std::string,
                                                                      std::optional<std::string>) {
    PM_CO_TRY(auto key, co_await upload_file(std::move(data), std::move(file_name)));
    co_return co_await send_file_message(std::move(chat_id), "file", Json{{"file_key", key}});
}

} // namespace pm::im::feishu
