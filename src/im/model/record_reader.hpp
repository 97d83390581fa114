// im/model/record_reader.hpp: the field reader every IM record codec shares (declaration order,
// null versus absent, the enumeration object form). Included only by the codec .cpp files, which
// include "pm/json.hpp" and "pm/json_read.hpp" first.
#pragma once
#include "im/model/types.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"

#include <limits>

namespace pm::im::detail {

// Reads one record in declaration order: the first wrong value ends the read at once, a missing
// required key is reported only once every present key has been converted.
class ImFieldReader {
public:
    ImFieldReader(const Json& obj, std::string_view path) : obj_(obj), path_(path) {}

    const Json* find(std::string_view key) const {
        auto it = obj_.find(key);
        return it == obj_.end() ? nullptr : &*it;
    }
    std::string at(std::string_view key) const { return json_path(path_, key); }

    // Required: absent is remembered as missing, null is a wrong type (the converter says so).
    template <class T, class Convert>
    Result<void> req(std::string_view key, T& out, Convert convert) {
        const Json* v = find(key);
        if (!v) {
            if (!missing_) missing_ = at(key) + ": missing";
            return ok();
        }
        auto r = convert(*v, at(key));
        if (!r) return error(std::move(r.error()));
        out = std::move(*r);
        return ok();
    }
    // Defaulted: absent keeps the default, null is a wrong type.
    template <class T, class Convert>
    Result<void> def(std::string_view key, T& out, Convert convert) {
        const Json* v = find(key);
        if (!v) return ok();
        auto r = convert(*v, at(key));
        if (!r) return error(std::move(r.error()));
        out = std::move(*r);
        return ok();
    }
    // Optional: absent and null are none.
    template <class T, class Convert>
    Result<void> opt(std::string_view key, std::optional<T>& out, Convert convert) {
        const Json* v = find(key);
        if (!v || v->is_null()) {
            out.reset();
            return ok();
        }
        auto r = convert(*v, at(key));
        if (!r) return error(std::move(r.error()));
        out = std::move(*r);
        return ok();
    }
    // Optional whose absent key has a default and whose null is none.
    template <class T, class Convert>
    Result<void> nullable(std::string_view key, std::optional<T>& out, Convert convert) {
        const Json* v = find(key);
        if (!v) return ok();
        if (v->is_null()) {
            out.reset();
            return ok();
        }
        auto r = convert(*v, at(key));
        if (!r) return error(std::move(r.error()));
        out = std::move(*r);
        return ok();
    }
    Result<void> finish() const {
        if (missing_) return error(*missing_);
        return ok();
    }

private:
    const Json& obj_;
    std::string_view path_;
    std::optional<std::string> missing_;
};

inline Result<void> im_expect_record(const Json& value, std::string_view path, std::string_view record) {
    if (value.is_object()) return ok();
    return error(json_type_error(path, JsonType::object, value) + " (struct " + std::string(record) + ")");
}

inline Result<std::string> im_as_string(const Json& v, std::string_view p) { return json_as_string(v, p); }
inline Result<bool> im_as_bool(const Json& v, std::string_view p) { return json_as_bool(v, p); }
inline Result<std::vector<std::string>> im_as_list(const Json& v, std::string_view p) { return json_as_string_list(v, p); }
inline Result<JsonValue> im_as_any(const Json& v, std::string_view) { return JsonValue(v); }
inline Result<std::uint32_t> im_as_u32(const Json& v, std::string_view p) {
    auto n = PM_TRY(json_as_uint64(v, p));
    if (n > std::numeric_limits<std::uint32_t>::max())
        return error(std::string(p) + ": integer out of range for an unsigned 32-bit value");
    return static_cast<std::uint32_t>(n);
}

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
