/*
 * Reads and checks the arguments of a page's call, shapes the answers, and carries events to a
 * page. The Request readers treat an absent and a null argument alike and report a wrong type by
 * key, except for the lenient text() and flag(), which fold a wrong type into none or false.
 * PageEmitter copies share one Link, whose mutex orders sending against the cut made when the
 * shell stops.
 */
#include "shell/facility/facility.hpp"

#include "shell/facility/facilities.hpp"

#include "pm/json.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <regex>

namespace pm::shell::facility {

using pm::Json;
using pm::OrderedJson;

// Shared by the layer and its emitters, so it outlives the host it points to. A null host means
// the shell has stopped.
struct PageEmitter::Link {
    std::mutex mutex;
    Host* host = nullptr;
};

void PageEmitter::emit(const std::string& event, const OrderedJson& payload) const {
    if (!link_) return;
    // The lock is held through the send, so cut_emitter_link() waits for a send under way and the
    // host is not used after the cut returns. The mutex is not recursive: emit_to_page() must not
    // emit through the same link on this thread.
    std::lock_guard lock(link_->mutex);
    if (link_->host) link_->host->emit_to_page(page_, event, payload);
}

std::shared_ptr<PageEmitter::Link> make_emitter_link(Host& host) {
    auto link = std::make_shared<PageEmitter::Link>();
    link->host = &host;
    return link;
}

void cut_emitter_link(PageEmitter::Link& link) {
    std::lock_guard lock(link.mutex);
    link.host = nullptr;
}

const Json* Request::find(const char* key) const {
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> Request::text(const char* key) const {
    auto* v = find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

Result<std::string> Request::required_text(const char* key) const {
    auto* v = find(key);
    if (!v || v->is_null()) return error(std::string("missing required key ") + key);
    if (!v->is_string()) return error(invalid_argument(key, "a string"));
    return v->get<std::string>();
}

bool Request::flag(const char* key) const {
    auto* v = find(key);
    return v && v->is_boolean() && v->get<bool>();
}

Result<std::optional<bool>> Request::boolean(const char* key) const {
    auto* v = find(key);
    if (!v || v->is_null()) return std::optional<bool>();
    if (!v->is_boolean()) return error(invalid_argument(key, "a boolean"));
    return std::optional<bool>(v->get<bool>());
}

Result<bool> Request::required_boolean(const char* key) const {
    auto value = PM_TRY(boolean(key));
    // boolean() reports null as none, so a null argument counts as missing here.
    if (!value) return error(std::string("missing required key ") + key);
    return *value;
}

Result<double> Request::number(const char* key) const {
    auto* v = find(key);
    if (!v || v->is_null()) return error(std::string("missing required key ") + key);
    if (!v->is_number()) return error(invalid_argument(key, "a number"));
    double d = v->get<double>();
    if (!std::isfinite(d)) return error(invalid_argument(key, "a finite number"));
    return d;
}

Result<std::int64_t> Request::integer(const char* key) const {
    auto* v = find(key);
    if (!v || v->is_null()) return error(std::string("missing required key ") + key);
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        // A whole number may arrive as a float: 3.0 gives 3, while 3.5 is refused. The bound keeps
        // the cast within the range of int64.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
    }
    return error(invalid_argument(key, "an integer"));
}

std::string Request::label() const { return text("label").value_or(call.window_label); }

Result<ResourceId> Request::rid(const char* key) const {
    auto* v = find(key);
    if (!v || v->is_null()) return error(std::string("missing required key ") + key);
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<ResourceId>::max())
        return static_cast<ResourceId>(v->get<std::uint64_t>());
    if (v->is_number_float()) {
        double d = v->get<double>();
        // NaN fails the first comparison, and infinity fails the last, so the cast sees just
        // values that fit a ResourceId.
        if (d >= 0 && d == std::floor(d) && d <= std::numeric_limits<ResourceId>::max()) return static_cast<ResourceId>(d);
    }
    return error(invalid_argument(key, "a resource id"));
}

PageEmitter Request::emitter() const { return layer.emitter(page()); }

Answer value(OrderedJson v) { return ipc::Reply::ok(std::move(v)); }
Answer null_value() { return ipc::Reply::ok(nullptr); }
Answer failure(std::string text) { return ipc::Reply::error_text(std::move(text)); }
Answer from(const Result<void>& r) { return r ? null_value() : failure(r.error()); }
Answer missing(const char* key) { return failure(std::string("missing required key ") + key); }

std::string invalid_argument(const char* key, std::string_view what) {
    return std::string("invalid value for key ") + key + ": expected " + std::string(what);
}

bool open_target_allowed(const std::string& target) {
    // The final .+ needs one more character after the \w+ match, which may give one back: "tel:12"
    // passes and "tel:1" does not.
    static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return std::regex_search(target, rule);
}

} // namespace pm::shell::facility
