// im/model/record_values.hpp: the conversions of the IM record codecs beyond the reader's own (any
// JSON value, the object form of an enumeration). Included only by the codec .cpp files, which
// read with pm::JsonFields.
#pragma once
#include "im/model/types.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"

namespace pm::im::detail {

inline Result<JsonValue> im_as_any(const Json& v, std::string_view) { return JsonValue(v); }

// The object form of an enumeration value: {"approved": null}.
inline Result<std::string> im_enum_word(const Json& v, std::string_view p) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_object()) {
        if (v.size() != 1) return error(std::string(p) + ": invalid value, expected a map with a single key");
        auto it = v.begin();
        if (!it->is_null()) return error(json_type_error(json_path(p, it.key()), JsonType::null, *it));
        return it.key();
    }
    return error(json_type_error(p, JsonType::string, v));
}

} // namespace pm::im::detail
