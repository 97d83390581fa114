/*
 * Turns the data text of one end event into a typed completion record, or into nothing. The text
 * is parsed, the object that should hold the record is picked, and read_terminal then checks the
 * fields one after another with the help of two small readers for pairs and the status word. One
 * malformed field rejects the whole record, so callers never see a half-filled one. No state is
 * kept between calls.
 */
#include "bridges/session_completion.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"

namespace pm::bridges {

namespace {

using nlohmann::json;

// Two shapes are accepted: an array of exactly two strings, taken by position, or an object, read
// by the names `first` and `second`. Further object members are ignored, but a third array element
// refuses the pair.
std::optional<std::pair<std::string, std::string>> string_pair(const json& value, const char* first,
                                                               const char* second) {
    if (value.is_array()) {
        if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) return std::nullopt;
        return std::pair{value[0].get<std::string>(), value[1].get<std::string>()};
    }
    if (!value.is_object()) return std::nullopt;
    auto a = json_string_member(value, first);
    auto b = json_string_member(value, second);
    if (!a || !b) return std::nullopt;
    return std::pair{std::move(*a), std::move(*b)};
}

// The match is exact and case-sensitive: "stopped" gives Stopped, while "Stopped" gives nothing.
std::optional<SessionCompletionStatus> status_of(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& s = value.get_ref<const std::string&>();
    if (s == "complete") return SessionCompletionStatus::Complete;
    if (s == "stopped") return SessionCompletionStatus::Stopped;
    if (s == "error") return SessionCompletionStatus::Error;
    return std::nullopt;
}

// The terminal record's six fields, from an object by name or from an array that holds them in the
// order of kKeys (the order of SessionCompletionTerminal's members).
std::optional<SessionCompletionTerminal> read_terminal(const json& value) {
    const json* fields[6] = {};
    static constexpr const char* kKeys[6] = {"sessionId", "workspacePath", "turnId", "turnOwner", "origin", "status"};
    if (value.is_array()) {
        if (value.size() != 6) return std::nullopt;
        for (std::size_t i = 0; i < 6; ++i) fields[i] = &value[i];
    } else if (value.is_object()) {
        for (std::size_t i = 0; i < 6; ++i) {
            // An absent member stays a null pointer, which the checks below keep apart from a JSON
            // null.
            auto it = value.find(kKeys[i]);
            fields[i] = it == value.end() ? nullptr : &*it;
        }
    } else {
        return std::nullopt;
    }
    SessionCompletionTerminal out;
    std::string* texts[3] = {&out.session_id, &out.workspace_path, &out.turn_id};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!fields[i] || !fields[i]->is_string()) return std::nullopt;
        *texts[i] = fields[i]->get<std::string>();
    }
    // Only the turn owner may be absent or null. One that is present but malformed still rejects
    // the record instead of being dropped.
    if (fields[3] && !fields[3]->is_null()) {
        auto owner = string_pair(*fields[3], "kind", "id");
        if (!owner) return std::nullopt;
        out.turn_owner = SessionCompletionTurnOwner{std::move(owner->first), std::move(owner->second)};
    }
    if (!fields[4]) return std::nullopt;
    auto origin = string_pair(*fields[4], "kind", "surface");
    if (!origin) return std::nullopt;
    out.origin = {std::move(origin->first), std::move(origin->second)};
    if (!fields[5]) return std::nullopt;
    auto status = status_of(*fields[5]);
    if (!status) return std::nullopt;
    out.status = *status;
    return out;
}

} // namespace

std::optional<SessionCompletionTerminal> completion_terminal_from_sse_data(std::string_view data) {
    auto read = pm::parse_json(data);
    if (!read) return std::nullopt;
    const json& parsed = *read;
    // Once a "payload" key exists, the top level is no longer searched:
    // {"payload":null,"completionTerminal":{}} gives nothing.
    const json* scope = &parsed;
    if (parsed.is_object())
        if (auto it = parsed.find("payload"); it != parsed.end()) scope = &*it;
    if (!scope->is_object()) return std::nullopt;
    auto it = scope->find("completionTerminal");
    if (it == scope->end()) return std::nullopt;
    return read_terminal(*it);
}

} // namespace pm::bridges
