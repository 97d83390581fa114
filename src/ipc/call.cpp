#include "ipc/call.hpp"

#include "pm/json.hpp"

namespace pm::ipc {

Reply Reply::ok(nlohmann::ordered_json value) {
    Reply r;
    r.kind = Kind::Ok;
    r.value = std::make_shared<const nlohmann::ordered_json>(std::move(value));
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

} // namespace pm::ipc
