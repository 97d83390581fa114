// desktop/wake_lock.hpp: the forced wake lock, the user's "forceWakeLock" setting. While it is on
// the program holds one power assertion named "pelloMarix force wake-lock"; every change goes
// through apply_force_wake_lock, which stores it, and only then switches the assertion, ticks the
// tray item and tells the front end.
#pragma once
#include "pm/result.hpp"
#include <memory>
#include <string>

namespace pm::platform {
class HeldWakeLock;
class WakeLocks;
}  // namespace pm::platform

namespace pm::desktop {

class DesktopState;

// The stored setting; false on any failure. Reads config.json without the lock.
bool should_force_wake_lock(DesktopState& state);
// Takes the assertion when the stored setting is on. Never fails.
void init_from_disk(DesktopState& state);
// Blocking (settings lock, bus calls): run it on the blocking pool. A setting that cannot be
// stored changes nothing: the error is "[force-wake-lock] persist failed: <error>".
Result<void> apply_force_wake_lock(DesktopState& state, bool value);
Result<void> persist_force_wake_lock(DesktopState& state, bool value);

// Acquire and release with their log lines (Debug on success, Warn for a failed release).
Result<std::unique_ptr<platform::HeldWakeLock>> acquire_assertion(platform::WakeLocks& locks, const std::string& reason);
void release_assertion(std::unique_ptr<platform::HeldWakeLock>& held);

} // namespace pm::desktop
