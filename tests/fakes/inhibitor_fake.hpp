// A private session bus (dbus-daemon --session, a child of the test) with fakes of the two
// suspend inhibitors: org.gnome.SessionManager and org.freedesktop.PowerManagement.Inhibit. It
// records every call and can refuse them. On request it also stands in for the notification
// daemon (org.freedesktop.Notifications): it records each Notify with its hints and actions and
// can invoke an action as a person's click would.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pm::test {

class InhibitorFake {
public:
    enum class Services { Gnome, PowerManagement, Both, None };
    explicit InhibitorFake(Services services);
    ~InhibitorFake();
    InhibitorFake(const InhibitorFake&) = delete;
    InhibitorFake& operator=(const InhibitorFake&) = delete;

    bool ready() const { return ready_; }
    // The bus address to put in DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

    struct Call {
        std::string service;  // "gnome" or "freedesktop"
        std::string method;
        std::string reason;
        std::uint32_t flags = 0;
        std::uint32_t cookie = 0;
    };
    std::vector<Call> calls() const;
    // Cookie to reason of the inhibitions not yet released.
    std::map<std::uint32_t, std::string> active() const;
    void refuse(bool value);

    // Serves org.freedesktop.Notifications on the same bus; false when the name could not be had.
    bool serve_notifications();
    struct Toast {
        std::uint32_t id = 0;
        std::string app_name;
        std::string summary;
        std::string body;
        std::vector<std::string> actions;           // key, label, key, label, ...
        std::map<std::string, std::string> hints;   // name -> value in GVariant text ("true")
    };
    std::vector<Toast> toasts() const;
    // Sends ActionInvoked and then NotificationClosed for the toast; false for an unknown id.
    bool invoke_action(std::uint32_t id, const std::string& action);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::string address_;
    bool ready_ = false;
};

} // namespace pm::test
