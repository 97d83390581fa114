#include "management_api/body_report.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"

#include <optional>
#include <vector>

namespace pm::management_api {

namespace {

// "a.b[2].c" -> ("a.b[2]", "c"); "c" -> ("", "c").
std::pair<std::string, std::string> report_split_path(std::string_view path) {
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return {"", std::string(path)};
    return {std::string(path.substr(0, dot)), std::string(path.substr(dot + 1))};
}

std::string report_named(std::string_view path, std::string_view message) {
    return path.empty() ? std::string(message) : std::string(path) + ": " + std::string(message);
}

// One step of a key path: a key, or an array position.
struct ReportStep {
    std::string key;
    std::optional<std::size_t> index;
};

std::vector<ReportStep> report_steps(std::string_view path) {
    std::vector<ReportStep> steps;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '.') {
            ++i;
            continue;
        }
        if (path[i] == '[') {
            auto close = path.find(']', i);
            if (close == std::string_view::npos) return {};
            std::size_t n = 0;
            for (std::size_t d = i + 1; d < close; ++d) {
                if (path[d] < '0' || path[d] > '9') return {};
                n = n * 10 + static_cast<std::size_t>(path[d] - '0');
            }
            steps.push_back({{}, n});
            i = close + 1;
            continue;
        }
        auto end = path.find_first_of(".[", i);
        if (end == std::string_view::npos) end = path.size();
        steps.push_back({std::string(path.substr(i, end - i)), std::nullopt});
        i = end;
    }
    return steps;
}

// Walks well-formed JSON text; offsets are bytes, an end is one past the last byte.
class ReportScan {
public:
    explicit ReportScan(std::string_view text) : t_(text) {}

    std::size_t skip_space(std::size_t i) const {
        while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\t' || t_[i] == '\n' || t_[i] == '\r')) ++i;
        return i;
    }

    std::size_t string_end(std::size_t i) const {
        for (++i; i < t_.size(); ++i) {
            if (t_[i] == '\\') ++i;
            else if (t_[i] == '"') return i + 1;
        }
        return t_.size();
    }

    std::size_t value_end(std::size_t i) const {
        if (i >= t_.size()) return i;
        if (t_[i] == '"') return string_end(i);
        if (t_[i] != '{' && t_[i] != '[') {
            while (i < t_.size() && t_[i] != ',' && t_[i] != '}' && t_[i] != ']' && t_[i] != ' ' && t_[i] != '\t' &&
                   t_[i] != '\n' && t_[i] != '\r')
                ++i;
            return i;
        }
        std::size_t depth = 0;
        while (i < t_.size()) {
            const char c = t_[i];
            if (c == '"') {
                i = string_end(i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return i;
    }

    bool is_container(std::size_t i) const { return i < t_.size() && (t_[i] == '{' || t_[i] == '['); }

    // The member keys of the object at `i` (its decoded key, where the key's text ends, where the
    // value starts), until `visit` answers true.
    template <class Visit>
    void members(std::size_t i, Visit visit) const {
        if (i >= t_.size() || t_[i] != '{') return;
        i = skip_space(i + 1);
        while (i < t_.size() && t_[i] == '"') {
            const std::size_t key_end = string_end(i);
            const std::string key = key_text(i, key_end);
            const std::size_t value = skip_space(skip_space(key_end) + 1);
            if (visit(key, key_end, value)) return;
            i = skip_space(value_end(value));
            if (i >= t_.size() || t_[i] != ',') return;
            i = skip_space(i + 1);
        }
    }

    // Where the value at `path` starts; none when the text holds no such value.
    std::optional<std::size_t> locate(std::string_view path) const {
        std::size_t at = skip_space(0);
        for (const auto& step : report_steps(path)) {
            std::optional<std::size_t> next;
            if (step.index) {
                if (at >= t_.size() || t_[at] != '[') return std::nullopt;
                std::size_t i = skip_space(at + 1);
                for (std::size_t n = 0; i < t_.size() && t_[i] != ']'; ++n) {
                    if (n == *step.index) {
                        next = i;
                        break;
                    }
                    i = skip_space(value_end(i));
                    if (i < t_.size() && t_[i] == ',') i = skip_space(i + 1);
                }
            } else {
                members(at, [&](const std::string& key, std::size_t, std::size_t value) {
                    if (key != step.key) return false;
                    next = value;
                    return true;
                });
            }
            if (!next) return std::nullopt;
            at = *next;
        }
        return at;
    }

    // "line L column C" of the last byte before `end`.
    std::string place(std::size_t end) const {
        if (end > t_.size()) end = t_.size();
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < end; ++i)
            if (t_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        return "line " + std::to_string(line) + " column " + std::to_string(end - line_start);
    }

    // Where a parser that counts nesting stops: just after the bracket that goes past the limit.
    std::optional<std::size_t> too_deep_end() const {
        std::size_t depth = 0;
        for (std::size_t i = 0; i < t_.size(); ++i) {
            const char c = t_[i];
            if (c == '"') {
                i = string_end(i) - 1;
            } else if (c == '{' || c == '[') {
                if (++depth > kMaxJsonDepth) return i + 1;
            } else if ((c == '}' || c == ']') && depth > 0) {
                --depth;
            }
        }
        return std::nullopt;
    }

private:
    std::string key_text(std::size_t begin, std::size_t end) const {
        std::string_view raw = t_.substr(begin, end - begin);
        if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() >= 2 ? raw.size() - 2 : 0));
        auto decoded = parse_json(raw);
        return decoded && decoded->is_string() ? decoded->get<std::string>() : std::string(raw);
    }

    std::string_view t_;
};

const Json* report_value_at(const Json* root, std::string_view path) {
    if (!root) return nullptr;
    const Json* at = root;
    for (const auto& step : report_steps(path)) {
        if (step.index) {
            if (!at->is_array() || *step.index >= at->size()) return nullptr;
            at = &(*at)[*step.index];
        } else {
            if (!at->is_object()) return nullptr;
            auto it = at->find(step.key);
            if (it == at->end()) return nullptr;
            at = &*it;
        }
    }
    return at;
}

// A long text is shown by its start: the whole of a large upload has no place in a refusal.
constexpr std::size_t kShownTextBytes = 96;

// The value a reader found, as the refusals name it.
std::string report_found(const Json& value, std::string_view fallback_kind) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + dump_compact(value) + "`";
    case Json::value_t::number_float: return "floating point `" + dump_compact(value) + "`";
    case Json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() <= kShownTextBytes) return "string " + dump_compact(value);
        return "string " + dump_compact(Json(text.substr(0, utf8_floor(text, kShownTextBytes)))) + "…";
    }
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return std::string(fallback_kind);
    }
}

// What the reader wanted, from the generic reader's type word; an object may be a named record.
std::string report_wanted(std::string_view type, std::string_view path, RecordNames names) {
    if (type == "object") {
        for (const auto& record : names)
            if (record.path == path) return std::string(record.name);
        return "an object";
    }
    if (type == "array" || type == "integer") return "an " + std::string(type);
    if (type == "string" || type == "boolean" || type == "number") return "a " + std::string(type);
    return std::string(type);
}

} // namespace

std::string field_report(std::string_view message) {
    constexpr std::string_view kMissing = ": missing";
    if (message.size() > kMissing.size() && message.ends_with(kMissing)) {
        auto [parent, key] = report_split_path(message.substr(0, message.size() - kMissing.size()));
        return report_named(parent, "missing field `" + key + "`");
    }
    constexpr std::string_view kDuplicate = "duplicate key ";
    if (message.starts_with(kDuplicate)) {
        auto [parent, key] = report_split_path(message.substr(kDuplicate.size()));
        return report_named(parent, "duplicate field `" + key + "`");
    }
    return std::string(message);
}

std::string syntax_report(std::string_view body, std::string_view parse_error) {
    const ReportScan scan(body);
    constexpr std::string_view kAt = "invalid JSON at line ";
    if (parse_error.starts_with(kAt)) {
        // "invalid JSON at line L, column C: <what>"
        auto rest = parse_error.substr(kAt.size());
        auto comma = rest.find(", column ");
        auto colon = rest.find(": ");
        if (comma != std::string_view::npos && colon != std::string_view::npos && comma < colon) {
            auto line = rest.substr(0, comma);
            auto column = rest.substr(comma + 9, colon - comma - 9);
            return std::string(rest.substr(colon + 2)) + " at line " + std::string(line) + " column " + std::string(column);
        }
    }
    constexpr std::string_view kPrefix = "invalid JSON: ";
    std::string what(parse_error.starts_with(kPrefix) ? parse_error.substr(kPrefix.size()) : parse_error);
    const auto deep = scan.too_deep_end();
    return what + " at " + scan.place(deep ? *deep : body.size());
}

std::string record_report(std::string_view body, const Json* parsed, std::string_view message, RecordNames names) {
    const ReportScan scan(body);
    const std::size_t top = scan.skip_space(0);
    const auto end_of = [&](std::string_view path) {
        auto at = scan.locate(path);
        return scan.value_end(at ? *at : top);
    };
    const auto at_end = [&](std::string text, std::size_t end) { return text + " at " + scan.place(end); };

    constexpr std::string_view kDuplicate = "duplicate key ";
    if (message.starts_with(kDuplicate)) {
        auto [parent, key] = report_split_path(message.substr(kDuplicate.size()));
        // Reading stops at the key's second appearance; a key that stands for another one (given
        // once under each name) is only known to be repeated once the whole object is read.
        std::optional<std::size_t> stop;
        int seen = 0;
        if (auto object = scan.locate(parent)) {
            scan.members(*object, [&](const std::string& k, std::size_t key_end, std::size_t) {
                if (k == key && ++seen == 2) stop = key_end;
                return stop.has_value();
            });
        }
        return at_end(report_named(parent, "duplicate field `" + key + "`"), stop ? *stop : end_of(parent));
    }
    constexpr std::string_view kMissing = ": missing";
    if (message.size() > kMissing.size() && message.ends_with(kMissing)) {
        auto [parent, key] = report_split_path(message.substr(0, message.size() - kMissing.size()));
        return at_end(report_named(parent, "missing field `" + key + "`"), end_of(parent));
    }

    auto colon = message.find(": ");
    std::string path = colon == std::string_view::npos ? std::string() : std::string(message.substr(0, colon));
    if (path == "(root)") path.clear();
    const auto value_at = colon == std::string_view::npos ? std::nullopt : scan.locate(path);
    // A text without a path into the body is the reader's own, about the whole body.
    if (!value_at) return at_end(std::string(message), scan.value_end(top));
    const std::string_view detail = message.substr(colon + 2);
    const Json* found = report_value_at(parsed, path);
    const std::size_t after = scan.value_end(*value_at);

    constexpr std::string_view kExpected = "expected ";
    constexpr std::string_view kFound = ", found ";
    constexpr std::string_view kNonNegative = "expected non-negative integer, found ";
    if (detail.starts_with(kNonNegative)) {
        return at_end(report_named(path, "invalid value: integer `" + std::string(detail.substr(kNonNegative.size())) +
                                             "`, expected a non-negative integer"),
                      after);
    }
    if (detail == "integer out of range") {
        const std::string shown = found ? report_found(*found, "number") : "number";
        return at_end(report_named(path, "invalid value: " + shown + ", expected a 64-bit integer"), after);
    }
    if (auto sep = detail.find(kFound); detail.starts_with(kExpected) && sep != std::string_view::npos) {
        const auto type = detail.substr(kExpected.size(), sep - kExpected.size());
        const auto kind = detail.substr(sep + kFound.size());
        const std::string shown = found ? report_found(*found, kind) : std::string(kind);
        // A value of the wrong kind is known by its first byte when it is an object or array.
        const std::size_t stop = scan.is_container(*value_at) ? *value_at + 1 : after;
        return at_end(report_named(path, "invalid type: " + shown + ", expected " + report_wanted(type, path, names)),
                      stop);
    }
    if (detail == "unknown field") {
        auto [parent, key] = report_split_path(path);
        return at_end(report_named(parent, "unknown field `" + key + "`"), after);
    }
    return at_end(std::string(message), after);
}

} // namespace pm::management_api
