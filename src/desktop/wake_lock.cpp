/*
 * Keeps one power assertion in step with the stored "forceWakeLock" value. At start init_from_disk
 * reads the file and takes the assertion if the value is true; later changes come through
 * apply_force_wake_lock, which stores, switches, ticks the tray and announces, in that order. Both
 * reach toggle_lock_inner while holding the mutex in state.force_wake_lock, which guards the held
 * pointer. Failing to store a value refuses the change, while failing to take the assertion is
 * only logged.
 */
#include "desktop/wake_lock.hpp"

#include "core/config_io.hpp"
#include "core/logger.hpp"
#include "desktop/desktop_state.hpp"
#include "platform/wake_lock.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "shell/shell.hpp"

namespace pm::desktop {

using core::LogLevel;
using core::unified_log;

namespace {

const char* wake_flag(bool v) { return v ? "true" : "false"; }
constexpr const char* kForcedReason = "pelloMarix force wake-lock";

// Compares the wish with what is held, so a repeated value does nothing: true with an assertion
// already held enters neither branch. The caller must hold the force_wake_lock mutex. A failed
// acquire leaves `held` empty, so the next call with true tries again.
void toggle_lock_inner(DesktopState& state, std::unique_ptr<platform::HeldWakeLock>& held, bool wanted) {
    if (wanted && !held) {
        if (!state.wake_locks) {
            unified_log(LogLevel::Warn, "[force-wake-lock] acquire failed: no power assertions on this platform"
                                        " — UI shows on but no protection held");
            return;
        }
        auto acquired = acquire_assertion(*state.wake_locks, kForcedReason);
        if (!acquired) {
            unified_log(LogLevel::Warn, "[force-wake-lock] acquire failed: " + acquired.error() +
                                            " — UI shows on but no protection held");
            return;
        }
        held = std::move(*acquired);
        unified_log(LogLevel::Info, "[force-wake-lock] acquired (user opted in)");
    } else if (!wanted && held) {
        release_assertion(held);
        unified_log(LogLevel::Info, "[force-wake-lock] released (user opted out)");
    }
}

} // namespace

// An acquire error goes back to the caller unlogged; toggle_lock_inner writes the warning for it.
Result<std::unique_ptr<platform::HeldWakeLock>> acquire_assertion(platform::WakeLocks& locks, const std::string& reason) {
    auto held = locks.acquire(reason);
    if (!held) return held;
    std::string name;
    // NUL characters are dropped for the log line only; the platform was given the reason
    // unchanged.
    for (char c : reason)
        if (c != '\0') name.push_back(c);
    unified_log(LogLevel::Debug, "[wake-lock] macOS assertion acquired: id=" + std::to_string((*held)->id()) +
                                     " reason=" + dump_compact(Json(name)));
    return held;
}

void release_assertion(std::unique_ptr<platform::HeldWakeLock>& held) {
    if (!held) return;
    // Read before the reset below destroys the object, since both log lines need it.
    auto id = held->id();
    auto released = held->release();
    // Dropped even when the release failed, so the next switch to on takes a new assertion instead
    // of counting on the old one.
    held.reset();
    if (!released)
        unified_log(LogLevel::Warn, "[wake-lock] IOPMAssertionRelease failed: id=" + std::to_string(id) +
                                        " ret=" + released.error());
    else
        unified_log(LogLevel::Debug, "[wake-lock] macOS assertion released: id=" + std::to_string(id));
}

bool should_force_wake_lock(DesktopState& state) {
    auto path = state.config_path();
    if (!path) {
        unified_log(LogLevel::Debug, "[force-wake-lock] disk: data dir unresolved, default false");
        return false;
    }
    // Stays false for an unreadable file, a root that is not an object, a missing key or a value
    // of another type: "true" as a string or 1 counts as off.
    bool value = false;
    if (auto parsed = core::read_config_file(*path); parsed && parsed->is_object())
        if (auto it = parsed->find("forceWakeLock"); it != parsed->end() && it->is_boolean()) value = it->get<bool>();
    unified_log(LogLevel::Debug, std::string("[force-wake-lock] disk: forceWakeLock=") + wake_flag(value));
    return value;
}

void init_from_disk(DesktopState& state) {
    bool value = should_force_wake_lock(state);
    if (value && state.force_wake_lock) {
        std::lock_guard lock(state.force_wake_lock->mutex);
        toggle_lock_inner(state, state.force_wake_lock->held, true);
    }
    unified_log(LogLevel::Info, std::string("[force-wake-lock] boot hydration: value=") + wake_flag(value));
}

Result<void> persist_force_wake_lock(DesktopState& state, bool value) {
    auto path = state.config_path();
    if (!path) return error("[force-wake-lock] cannot resolve data dir");
    // The lambda sets its own key in the root it is handed and leaves the other settings there as
    // they are.
    auto stored = core::with_config_lock(*path, false, [value](Json& root) -> Result<void> {
        root["forceWakeLock"] = value;
        return ok();
    });
    if (!stored) return error(stored.error());
    return ok();
}

Result<void> apply_force_wake_lock(DesktopState& state, bool value) {
    auto emit = [&] {
        if (auto sent = state.events()->emit_all("force-wake-lock-changed", OrderedJson(value)); !sent)
            unified_log(LogLevel::Warn, "[force-wake-lock] emit failed: " + sent.error());
    };
    // Stored first: a switch that the next start would not find again is refused whole, so the
    // assertion, the tray, the page and the file keep agreeing.
    auto persist = [&]() -> Result<void> {
        if (auto stored = persist_force_wake_lock(state, value); !stored)
            return error("[force-wake-lock] persist failed: " + stored.error());
        return ok();
    };
    // Without this state there is no mutex and no place to keep an assertion, so the value is only
    // stored and announced.
    if (!state.force_wake_lock) {
        unified_log(LogLevel::Warn, "[force-wake-lock] ForceWakeLockState not registered; OS toggle skipped");
        PM_TRY_VOID(persist());
        emit();
        return ok();
    }
    // Held from before the store until after the event. Otherwise two overlapping calls, one with
    // true and one with false, could leave the file with one value and the assertion with the
    // other.
    std::lock_guard lock(state.force_wake_lock->mutex);
    PM_TRY_VOID(persist());
    toggle_lock_inner(state, state.force_wake_lock->held, value);
    // Without tray handles there is no item to tick, and the event still goes out.
    if (auto handles = state.tray_handles()) {
        state.with_shell([&](shell::Shell& shell) {
            if (auto set = shell.tray().set_item_checked(handles->tray, handles->force_wake_lock, value); !set)
                unified_log(LogLevel::Warn, "[force-wake-lock] tray set_checked failed: " + set.error());
        });
    }
    emit();
    unified_log(LogLevel::Debug, std::string("[force-wake-lock] state synchronized to ") + wake_flag(value));
    return ok();
}

} // namespace pm::desktop
