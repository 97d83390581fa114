// platform/wake_lock.cpp: suspend inhibitors on the session bus through GIO. Each held assertion
// keeps its own connection: the inhibitor services drop an inhibition when its caller's
// connection closes, so a crash never leaves the machine kept awake.
#include "platform/wake_lock.hpp"

#include <cstdlib>
#include <filesystem>
#include <gio/gio.h>
#include <optional>
#include <sys/stat.h>

namespace pm::platform {

namespace {

// Limit in milliseconds for each method call sent through Bus::call.
constexpr int kCallTimeoutMs = 2000;
constexpr std::uint32_t kGnomeInhibitSuspend = 4;

// Takes ownership of the error: the text is copied out before the error is freed, so the caller
// must not touch it again. A null error gives the fallback text.
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown D-Bus error";
    if (error) g_error_free(error);
    return text;
}

// A non-empty address wins without being checked. Otherwise the runtime folder counts only if its
// entry named bus really is a socket: /run/user/1000 gives unix:path=/run/user/1000/bus.
std::optional<std::string> session_bus_address(const SessionBusLocation& bus) {
    if (bus.address && !bus.address->empty()) return bus.address;
    if (bus.runtime_dir && !bus.runtime_dir->empty()) {
        auto socket = std::filesystem::path(*bus.runtime_dir) / "bus";
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket.string();
    }
    return std::nullopt;
}

// The reason is later passed on as a C string, which would end at the first NUL; dropping these
// bytes keeps the text that follows them.
std::string without_nul(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\0') out.push_back(c);
    return out;
}

} // namespace

// Owns one private connection and remembers which service took the inhibition. The cookie has a
// meaning only for that service, so release must go by the same gnome flag as acquire.
struct PlatformImpl::Bus {
    GDBusConnection* connection = nullptr;
    bool gnome = false;
    ~Bus() {
        if (!connection) return;
        // The connection is closed explicitly, since dropping the reference alone would not
        // promise a close at this moment, and the close is what ends the inhibition.
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
    Result<GVariant*> call(const char* service, const char* path, const char* interface, const char* method,
                           GVariant* args, const GVariantType* reply) {
        GError* error = nullptr;
        // The call consumes the floating args, so callers do not free them, but a successful
        // result belongs to the caller, who must unref it. A reply of another type than `reply`
        // comes back as an error, which lets callers unpack without checking; null accepts every
        // type. The flag keeps the bus from starting a service that is not running.
        GVariant* result = g_dbus_connection_call_sync(connection, service, path, interface, method, args, reply,
                                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
        if (!result) return pm::error(take_error(error));
        return result;
    }
};

Result<std::unique_ptr<HeldWakeLock>> PlatformImpl::acquire(const SessionBusLocation& bus_location, const std::string& reason) {
    auto address = session_bus_address(bus_location);
    if (!address) return error("no session bus (DBUS_SESSION_BUS_ADDRESS unset and no $XDG_RUNTIME_DIR/bus)");
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    // Created before connecting, so that each early return below closes whatever was opened.
    auto bus = std::make_shared<Bus>();
    bus->connection = g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, nullptr, &error);
    if (!bus->connection) return pm::error("cannot connect to the session bus: " + take_error(error));
    // With exit-on-close set, GIO would raise SIGTERM when the bus goes away; losing the bus must
    // not end the program.
    g_dbus_connection_set_exit_on_close(bus->connection, FALSE);

    // Asks the bus itself whether GNOME's session manager is present. If the question fails, gnome
    // stays false and the PowerManagement service is tried.
    auto has_owner = bus->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               g_variant_new("(s)", "org.gnome.SessionManager"), G_VARIANT_TYPE("(b)"));
    if (has_owner) {
        // g_variant_get writes a gboolean, which is an int and wider than bool, so bus->gnome
        // cannot be passed directly.
        gboolean owned = FALSE;
        g_variant_get(*has_owner, "(b)", &owned);
        g_variant_unref(*has_owner);
        bus->gnome = owned;
    }
    auto name = without_nul(reason);
    // Placeholder only; both branches below replace it.
    Result<GVariant*> reply = pm::error("");
    if (bus->gnome) {
        reply = bus->call("org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager", "Inhibit",
                          g_variant_new("(susu)", "pellomarix", 0u, name.c_str(), kGnomeInhibitSuspend),
                          G_VARIANT_TYPE("(u)"));
    } else {
        reply = bus->call("org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
                          "org.freedesktop.PowerManagement.Inhibit", "Inhibit",
                          g_variant_new("(ss)", "pellomarix", name.c_str()), G_VARIANT_TYPE("(u)"));
    }
    if (!reply) return pm::error("Inhibit failed: " + reply.error());
    guint32 cookie = 0;
    g_variant_get(*reply, "(u)", &cookie);
    g_variant_unref(*reply);
    // The constructor is private, so std::make_unique could not reach it. From here the returned
    // object holds the only reference to the connection.
    return std::unique_ptr<HeldWakeLock>(new PlatformImpl(std::move(bus), cookie));
}

PlatformImpl::~PlatformImpl() { (void)release(); }

Result<void> PlatformImpl::release() {
    if (!bus_) return ok();
    // Taking the pointer out first makes a second release, including the one from the destructor,
    // return at the check above. It also ties the connection to this scope, so it closes on each
    // way out.
    auto bus = std::move(bus_);
    // The two services spell the method differently, Uninhibit and UnInhibit, and D-Bus method
    // names are case-sensitive.
    auto released = bus->gnome
                        ? bus->call("org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
                                    "Uninhibit", g_variant_new("(u)", id_), nullptr)
                        : bus->call("org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
                                    "org.freedesktop.PowerManagement.Inhibit", "UnInhibit", g_variant_new("(u)", id_),
                                    nullptr);
    // Closing the connection (when `bus` goes) ends the inhibition even when the call failed.
    if (!released) return pm::error(released.error());
    g_variant_unref(*released);
    return ok();
}

} // namespace pm::platform
