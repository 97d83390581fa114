/*
 * Builds the replies and writes an Ok or Error one out as compact JSON, where text already written
 * goes out as it stands and a value is serialised only at that point.
 */
#include "ipc/call.hpp"

#include "pm/json.hpp"
#include "pm/json_write.hpp"

namespace pm::ipc {

Reply Reply::ok(nlohmann::ordered_json value) {
    Reply r;
    r.kind = Kind::Ok;
    // Copies of a Reply share this one const value, so handing it on does not copy the JSON tree.
    r.value = std::make_shared<const nlohmann::ordered_json>(std::move(value));
    return r;
}

Reply Reply::ok_json_text(std::string compact_json) {
    Reply r;
    r.kind = Kind::Ok;
    r.json_text = std::move(compact_json);
    return r;
}

Reply Reply::error(nlohmann::ordered_json value) {
    Reply r;
    r.kind = Kind::Error;
    r.value = std::make_shared<const nlohmann::ordered_json>(std::move(value));
    return r;
}

Reply Reply::error_text(std::string text) { return error(nlohmann::ordered_json(std::move(text))); }

Reply Reply::raw(std::string bytes) {
    Reply r;
    r.kind = Kind::Bytes;
    r.bytes = std::move(bytes);
    return r;
}

void Reply::append_value_text(std::string& out) const {
    // The ready text wins if both are set; a reply made by raw has neither and gives "null".
    if (json_text) out += *json_text;
    else if (value) out += pm::dump_compact(*value);
    else out += "null";
}

std::string Reply::value_text() const {
    std::string out;
    append_value_text(out);
    return out;
}

} // namespace pm::ipc
