// platform/wake_lock.hpp: power assertions against idle system sleep. The held value releases its
// assertion when destroyed. On this platform an assertion is a suspend inhibitor on the session
// bus: org.gnome.SessionManager where GNOME's session manager runs, else
// org.freedesktop.PowerManagement.Inhibit; the bus drops it if the process dies.
#pragma once
#include "pm/result.hpp"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pm::platform {

class HeldWakeLock {
public:
    virtual ~HeldWakeLock() = default;
    // The assertion id (the inhibitor's cookie).
    virtual std::uint32_t id() const = 0;
    // Releases the assertion now (once; later calls succeed and do nothing). The destructor
    // releases one that is still held and drops the outcome.
    virtual Result<void> release() = 0;
};

class WakeLocks {
public:
    virtual ~WakeLocks() = default;
    // Blocking (bus calls up to 2 s each): never call it on an async worker.
    virtual Result<std::unique_ptr<HeldWakeLock>> acquire(const std::string& reason) = 0;
};

// Where the session bus is, as the program was started: DBUS_SESSION_BUS_ADDRESS, else the bus
// socket in XDG_RUNTIME_DIR (none or empty: unset).
struct SessionBusLocation {
    std::optional<std::string> address;
    std::optional<std::string> runtime_dir;
};

// The session-bus inhibitor. Without a bus address (no address and no bus socket in the runtime
// folder) acquiring fails at once; no bus is ever launched.
class PlatformImpl final : public HeldWakeLock {
public:
    static Result<std::unique_ptr<HeldWakeLock>> acquire(const SessionBusLocation& bus, const std::string& reason);
    ~PlatformImpl() override;
    PlatformImpl(const PlatformImpl&) = delete;
    PlatformImpl& operator=(const PlatformImpl&) = delete;
    std::uint32_t id() const override { return id_; }
    Result<void> release() override;

    struct Bus;

private:
    PlatformImpl(std::shared_ptr<Bus> bus, std::uint32_t id) : bus_(std::move(bus)), id_(id) {}
    std::shared_ptr<Bus> bus_;
    std::uint32_t id_ = 0;
};

class SessionBusWakeLocks final : public WakeLocks {
public:
    explicit SessionBusWakeLocks(SessionBusLocation bus) : bus_(std::move(bus)) {}
    Result<std::unique_ptr<HeldWakeLock>> acquire(const std::string& reason) override {
        return PlatformImpl::acquire(bus_, reason);
    }

private:
    SessionBusLocation bus_;
};

} // namespace pm::platform
