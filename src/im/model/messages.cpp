#include "im/model/messages.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"

namespace pm::im {

std::string_view im_source_type_text(ImSourceType type) { return type == ImSourceType::Group ? "group" : "private"; }

Result<ImSourceType> read_im_source_type(const Json& value, std::string_view path) {
    std::string word;
    if (value.is_string()) {
        word = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin()->is_null()) {
        word = value.begin().key();
    } else {
        return error(json_type_error(path, JsonType::string, value));
    }
    if (word == "private") return ImSourceType::Private;
    if (word == "group") return ImSourceType::Group;
    return error(std::string(path) + ": unknown variant \"" + word + "\", expected `private` or `group`");
}

std::string pending_cron_event_json(const PendingCronEvent& e) {
    auto opt = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); };
    OrderedJson out = OrderedJson::object();
    out["targetSessionKey"] = opt(e.target_session_key);
    out["event"] = e.event;
    out["taskId"] = e.task_id;
    out["content"] = e.content;
    out["timestamp"] = static_cast<std::uint64_t>(e.timestamp < 0 ? 0 : e.timestamp);
    out["fromSessionId"] = opt(e.from_session_id);
    out["fromLabel"] = opt(e.from_label);
    return out.dump();
}

} // namespace pm::im
