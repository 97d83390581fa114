/*
 * Parses a JSON script into a pretend desktop state and answers desktop queries from it. apply()
 * checks the script through the helpers above it and stores the result under mutex_; the queries
 * then read it under the same mutex. activate_app and hand_back_activation also change that state,
 * and they and the accessibility query keep tallies that can be read back. The event name check at
 * the end uses none of this state.
 */
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "shell/desktop_facility.hpp"

#include <cmath>
#include <limits>

namespace pm::shell {

namespace {

Result<std::int64_t> bounded_integer(const Json& v, const std::string& path, std::int64_t lo, std::int64_t hi) {
    auto n = PM_TRY(json_as_int64(v, path));
    if (n < lo || n > hi) return error(path + ": out of range");
    return n;
}

Result<std::vector<std::int64_t>> integer_list(const Json& v, const std::string& path, std::size_t count) {
    if (!v.is_array() || v.size() != count) return error(path + ": expected an array of " + std::to_string(count) + " integers");
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        // The bound is symmetric so that positions may be negative, while the upper end,
        // 4294967295, is the largest value the unsigned size fields take.
        auto hi = static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
        out.push_back(PM_TRY(bounded_integer(v[i], json_path(path, i), -hi, hi)));
    }
    return out;
}

Result<Monitor> monitor_of(const Json& v, const std::string& path) {
    PM_TRY_VOID(json_expect_object(v, path));
    Monitor m;
    if (auto it = v.find("name"); it != v.end() && !it->is_null()) m.name = PM_TRY(json_as_string(*it, json_path(path, "name")));
    // Hands back a pointer into v instead of a copy, so it can be used only while v lives.
    auto need = [&](const char* key) -> Result<const Json*> {
        auto it = v.find(key);
        if (it == v.end()) return error(json_path(path, key) + ": missing");
        return &*it;
    };
    auto size = PM_TRY(integer_list(*PM_TRY(need("size")), json_path(path, "size"), 2));
    auto position = PM_TRY(integer_list(*PM_TRY(need("position")), json_path(path, "position"), 2));
    auto work = PM_TRY(integer_list(*PM_TRY(need("workArea")), json_path(path, "workArea"), 4));
    // integer_list lets negatives through, so they are stopped here before the casts below, which
    // would turn -1 into 4294967295.
    if (size[0] < 0 || size[1] < 0 || work[2] < 0 || work[3] < 0) return error(path + ": sizes cannot be negative");
    m.width = static_cast<std::uint32_t>(size[0]);
    m.height = static_cast<std::uint32_t>(size[1]);
    m.x = static_cast<std::int32_t>(position[0]);
    m.y = static_cast<std::int32_t>(position[1]);
    m.work_x = static_cast<std::int32_t>(work[0]);
    m.work_y = static_cast<std::int32_t>(work[1]);
    m.work_width = static_cast<std::uint32_t>(work[2]);
    m.work_height = static_cast<std::uint32_t>(work[3]);
    m.scale = 1.0;
    if (auto it = v.find("scale"); it != v.end()) m.scale = PM_TRY(json_as_double(*it, json_path(path, "scale")));
    // Written as a negated comparison so that NaN fails too; zero must not pass because scale_at
    // divides by this value.
    if (!(m.scale > 0) || !std::isfinite(m.scale)) return error(json_path(path, "scale") + ": must be positive");
    return m;
}

} // namespace

ScriptedDesktop::ScriptedDesktop(std::function<bool()> on_main_thread, std::function<void()> changed)
    : on_main_thread_(std::move(on_main_thread)), changed_(std::move(changed)) {}

// Works in two phases: everything is parsed into locals first and stored only at the end, so a
// script with a bad member leaves the desktop as it was. Members not named keep their present
// value.
Result<void> ScriptedDesktop::apply(const Json& script) {
    PM_TRY_VOID(json_expect_object(script, "desktop"));
    std::optional<std::vector<Monitor>> monitors;
    // The outer optional says whether the script named the member, the inner one whether it has a
    // value: an explicit null clears the pointer, an absent key leaves it alone.
    std::optional<std::optional<Position>> pointer;
    std::optional<bool> active;
    std::optional<std::optional<FrontmostWindow>> frontmost;
    std::optional<bool> terminated;
    std::optional<std::optional<std::string>> selection;
    std::optional<bool> trusted;
    for (const auto& [key, value] : script.items()) {
        std::string path = json_path("desktop", key);
        if (key == "monitors") {
            PM_TRY_VOID(json_expect_array(value, path));
            std::vector<Monitor> list;
            for (std::size_t i = 0; i < value.size(); ++i) list.push_back(PM_TRY(monitor_of(value[i], json_path(path, i))));
            monitors = std::move(list);
        } else if (key == "pointer") {
            if (value.is_null()) {
                pointer.emplace(std::nullopt);
            } else {
                PM_TRY_VOID(json_expect_object(value, path));
                auto x = value.find("x"), y = value.find("y");
                if (x == value.end() || y == value.end()) return error(path + ": needs x and y");
                pointer.emplace(Position{PM_TRY(json_as_double(*x, json_path(path, "x"))),
                                         PM_TRY(json_as_double(*y, json_path(path, "y")))});
            }
        } else if (key == "appActive") {
            active = PM_TRY(json_as_bool(value, path));
        } else if (key == "frontmost") {
            if (value.is_null()) {
                frontmost.emplace(std::nullopt);
                terminated = false;
            } else {
                PM_TRY_VOID(json_expect_object(value, path));
                FrontmostWindow w;
                if (auto it = value.find("pid"); it != value.end()) w.pid = PM_TRY(json_as_int64(*it, json_path(path, "pid")));
                if (auto it = value.find("appName"); it != value.end() && !it->is_null())
                    w.app_name = PM_TRY(json_as_string(*it, json_path(path, "appName")));
                if (auto it = value.find("title"); it != value.end() && !it->is_null())
                    w.title = PM_TRY(json_as_string(*it, json_path(path, "title")));
                if (auto it = value.find("bounds"); it != value.end()) {
                    if (!it->is_array() || it->size() != 4) return error(json_path(path, "bounds") + ": expected [x,y,w,h]");
                    w.x = PM_TRY(json_as_double((*it)[0], json_path(path, "bounds")));
                    w.y = PM_TRY(json_as_double((*it)[1], json_path(path, "bounds")));
                    w.width = PM_TRY(json_as_double((*it)[2], json_path(path, "bounds")));
                    w.height = PM_TRY(json_as_double((*it)[3], json_path(path, "bounds")));
                }
                // Starts as false for each new window, so a terminated mark from an earlier script
                // does not carry over.
                bool gone = false;
                if (auto it = value.find("terminated"); it != value.end()) gone = PM_TRY(json_as_bool(*it, json_path(path, "terminated")));
                frontmost.emplace(w);
                terminated = gone;
            }
        } else if (key == "selection") {
            if (value.is_null()) selection.emplace(std::nullopt);
            else selection.emplace(PM_TRY(json_as_string(value, path)));
        } else if (key == "axTrusted") {
            trusted = PM_TRY(json_as_bool(value, path));
        } else {
            return error(path + ": unknown member");
        }
    }
    {
        // One lock covers all the assignments, so no query can run between two of them and see,
        // say, a new window with the old terminated flag.
        std::lock_guard lock(mutex_);
        if (monitors) monitors_ = std::move(*monitors);
        if (pointer) pointer_ = *pointer;
        if (active) app_active_ = *active;
        if (frontmost) frontmost_ = *frontmost;
        if (terminated) frontmost_terminated_ = *terminated;
        if (selection) selection_ = *selection;
        if (trusted) trusted_ = *trusted;
    }
    // Called after the lock is released, so the callback may query this object without
    // deadlocking. Moving the list out did not empty the optional, so it still tells whether
    // monitors were named.
    if (monitors && changed_) changed_();
    return ok();
}

// Takes a point in scaled units, while monitors are stored undivided, so each rectangle is divided
// by its own scale first. With x 2880, width 1920 and scale 2, a monitor spans 1440 up to, but not
// including, 2400; the open end keeps a shared edge from matching both neighbours. The first match
// in list order wins, and a point on no monitor gets 1.0.
double ScriptedDesktop::scale_at(double x, double y) const {
    std::lock_guard lock(mutex_);
    for (const auto& m : monitors_) {
        double left = m.x / m.scale, top = m.y / m.scale;
        double right = left + m.width / m.scale, bottom = top + m.height / m.scale;
        if (left <= x && x < right && top <= y && y < bottom) return m.scale;
    }
    return 1.0;
}

std::vector<std::int64_t> ScriptedDesktop::hand_backs() const {
    std::lock_guard lock(mutex_);
    return hand_backs_;
}
std::size_t ScriptedDesktop::activations() const {
    std::lock_guard lock(mutex_);
    return activations_;
}
std::size_t ScriptedDesktop::prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

Result<std::vector<Monitor>> ScriptedDesktop::monitors() {
    std::lock_guard lock(mutex_);
    return monitors_;
}

std::optional<Position> ScriptedDesktop::pointer() {
    // Off the main thread the answer is the same as for no pointer. The test comes before the
    // lock, so the callback does not run with mutex_ held; an empty callback turns the test off.
    if (on_main_thread_ && !on_main_thread_()) return std::nullopt;
    std::lock_guard lock(mutex_);
    return pointer_;
}

bool ScriptedDesktop::app_active() {
    std::lock_guard lock(mutex_);
    return app_active_;
}

std::optional<FrontmostWindow> ScriptedDesktop::frontmost_window() {
    std::lock_guard lock(mutex_);
    return frontmost_;
}

bool ScriptedDesktop::app_terminated(std::int64_t pid) {
    std::lock_guard lock(mutex_);
    // Knows only the scripted frontmost window: another pid gets false, as does every pid when
    // there is no window.
    return frontmost_ && frontmost_->pid == pid && frontmost_terminated_;
}

void ScriptedDesktop::activate_app() {
    std::lock_guard lock(mutex_);
    app_active_ = true;
    ++activations_;
}

void ScriptedDesktop::hand_back_activation(std::int64_t pid) {
    std::lock_guard lock(mutex_);
    app_active_ = false;
    hand_backs_.push_back(pid);
}

Result<std::string> ScriptedDesktop::selected_text() {
    std::lock_guard lock(mutex_);
    if (!selection_) return error("no selected text");
    return *selection_;
}

bool ScriptedDesktop::accessibility_trusted(bool prompt) {
    std::lock_guard lock(mutex_);
    // Asking does not grant anything: trusted_ is changed by apply(), so repeated prompts while
    // untrusted each add to the count.
    if (prompt && !trusted_) ++prompts_;
    return trusted_;
}

Result<void> check_event_name(const std::string& event) {
    // Printable ASCII other than the space is always allowed: the common case, checked without a branch per byte.
    bool plain = !event.empty();
    // The subtraction wraps in unsigned char, so one comparison covers both ends: '!' gives 0 and
    // '~' gives 0x5D, which pass, while space wraps to 0xFF and DEL gives 0x5E, which fail. Bytes
    // from 0x80 up fail as well and go on to the slower check.
    for (unsigned char c : event) plain &= static_cast<unsigned char>(c - 0x21) < 0x5E;
    if (plain) return ok();
    bool bad = event.empty();
    for (unsigned char c : event)
        if (c < 0x20 || c == 0x7f || c == ' ') bad = true;
    // Unicode white space outside ASCII: U+0085, U+00A0, U+1680, U+2000-200A, U+2028/9, U+202F, U+205F, U+3000.
    for (std::size_t i = 0; i + 1 < event.size() && !bad; ++i) {
        auto b0 = static_cast<unsigned char>(event[i]), b1 = static_cast<unsigned char>(event[i + 1]);
        if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) bad = true;
        // The two-byte forms are tested outside this guard so that one at the very end of the name
        // is still found.
        if (i + 2 < event.size()) {
            auto b2 = static_cast<unsigned char>(event[i + 2]);
            if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) bad = true;
            if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) bad = true;
            if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) bad = true;
            if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) bad = true;
        }
    }
    if (bad) return error("Invalid event name: " + event);
    return ok();
}

} // namespace pm::shell
