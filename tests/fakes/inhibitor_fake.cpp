/*
 * Starts a dbus-daemon as a child process, reads the bus address from its standard output and
 * connects to it from a separate thread, where a GLib main loop answers the method calls. The
 * handlers on that thread write what they receive into Impl, and callers get copies of it under
 * the same mutex. Work on the connection after start, such as adding the notification service or
 * sending signals, is handed to that thread and waited for. Tear-down reverses the start: loop,
 * connection, thread, then daemon.
 */
#include "fakes/inhibitor_fake.hpp"

#include <csignal>
#include <functional>
#include <future>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace pm::test {

namespace {

// GDBus checks incoming arguments against this XML before on_call runs, so the format strings
// passed to g_variant_get there must agree with these signatures.
constexpr const char* kGnomeXml =
    "<node><interface name='org.gnome.SessionManager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='Uninhibit'><arg type='u' direction='in'/></method>"
    "</interface></node>";
// Inhibit takes two strings and no flags here, and the release method is spelled UnInhibit, unlike
// the GNOME one.
constexpr const char* kPowerXml =
    "<node><interface name='org.freedesktop.PowerManagement.Inhibit'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
    "</interface></node>";

constexpr const char* kNotificationsXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

} // namespace

// The mutex guards the recorded calls, cookies, toasts and the refuse switch, which both threads
// touch. The GLib pointers need no lock: the thread sets them before it fulfils the start promise,
// and the constructor waits for that.
struct InhibitorFake::Impl {
    // Stays -1 while there is no child, which tells the destructor to kill and reap nothing.
    pid_t daemon = -1;
    std::thread thread;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    mutable std::mutex mutex;
    std::vector<Call> calls;
    std::map<std::uint32_t, std::string> active;
    bool refuse = false;
    // The first granted inhibition gets cookie 100, the next 101; a refused one uses up no number.
    std::uint32_t next_cookie = 100;
    std::vector<GDBusNodeInfo*> nodes;

    std::vector<Toast> toasts;
    // Starts at 1 because 0 in a Notify call means that it replaces no earlier toast.
    std::uint32_t next_toast = 1;

    void on_notifications_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
        if (method == "GetCapabilities") {
            const gchar* caps[] = {"actions", "body", "sound", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
            return;
        }
        if (method == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "pm-fake", "pm", "1", "1.2"));
            return;
        }
        // Only acknowledged: the toast stays in the list and no NotificationClosed is sent.
        if (method == "CloseNotification") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        // Only Notify is left, since GDBus itself rejects methods that kNotificationsXml does not
        // list.
        Toast toast;
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        gint32 timeout = 0;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        // The & formats borrow the strings from parameters, so they are copied into the toast; the
        // two iterators are allocated and must be freed.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
        toast.app_name = app;
        toast.summary = summary;
        toast.body = body;
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) toast.actions.emplace_back(action);
        g_variant_iter_free(actions);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The key is borrowed but each value comes with a reference of its own, released at the
        // end of the round.
        while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
            // Printed without type annotations: a boolean reads true, while a string keeps its
            // GVariant quotes.
            gchar* text = g_variant_print(value, FALSE);
            toast.hints[key] = text;
            g_free(text);
            g_variant_unref(value);
        }
        g_variant_iter_free(hints);
        {
            std::lock_guard lock(mutex);
            // A replacement keeps the id it names and is appended as a further entry. A new toast
            // gets 1, a replacement of it is listed with 1 again, and the next new toast gets 2.
            toast.id = replaces ? replaces : next_toast++;
            toasts.push_back(toast);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", toast.id));
    }

    // Runs on the fake's thread for every registered interface; data is the Impl that serve passed
    // at registration.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (std::string(interface) == "org.freedesktop.Notifications")
            return self->on_notifications_call(method, parameters, invocation);
        bool gnome = std::string(interface) == "org.gnome.SessionManager";
        Call call;
        call.service = gnome ? "gnome" : "freedesktop";
        call.method = method;
        // Held until the reply is handed to GDBus, and the call is recorded before that, so a
        // client that has its answer finds the call in calls().
        std::lock_guard lock(self->mutex);
        if (call.method == "Inhibit") {
            const gchar* app = nullptr;
            const gchar* reason = nullptr;
            guint32 xid = 0, flags = 0;
            if (gnome) g_variant_get(parameters, "(&su&su)", &app, &xid, &reason, &flags);
            else g_variant_get(parameters, "(&s&s)", &app, &reason);
            call.reason = reason;
            call.flags = flags;
            // A refused call is recorded with cookie 0 and adds nothing to active.
            if (self->refuse) {
                self->calls.push_back(call);
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                           "inhibiting is not allowed");
                return;
            }
            call.cookie = self->next_cookie++;
            self->active[call.cookie] = call.reason;
            self->calls.push_back(call);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.cookie));
            return;
        }
        // Only the two spellings of the release method get here. Releasing an unknown cookie is
        // recorded and answered as a success, and the erase changes nothing.
        guint32 cookie = 0;
        g_variant_get(parameters, "(u)", &cookie);
        call.cookie = cookie;
        self->calls.push_back(call);
        self->active.erase(cookie);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Must run on the fake's thread, because GDBus delivers calls in the context that is the
    // thread default at registration. The object is registered before the name is requested, so a
    // client that sees the name finds the object behind it.
    bool serve(const char* name, const char* path, const char* xml) {
        GError* error = nullptr;
        auto* node = g_dbus_node_info_new_for_xml(xml, &error);
        if (!node) return false;
        nodes.push_back(node);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        if (!g_dbus_connection_register_object(connection, path, node->interfaces[0], &vtable, this, nullptr, &error))
            return false;
        auto* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (!reply) return false;
        g_variant_unref(reply);
        return true;
    }
};

// Each early return leaves ready_ false and the thread unstarted, a state the destructor can
// handle. With Services::None the connection alone is enough to be ready.
InhibitorFake::InhibitorFake(Services services) : impl_(std::make_unique<Impl>()) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The daemon prints its address to descriptor 1, so that becomes the write end of the pipe.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
    int rc = posix_spawnp(&impl_->daemon, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        // A failed spawn may leave any value in the pid, and the destructor would signal it.
        impl_->daemon = -1;
        ::close(fds[0]);
        return;
    }
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    // Nothing was read because the daemon ended before printing an address. The parent has closed
    // its own write end, so the read sees the end of the pipe instead of blocking.
    if (line.empty()) return;
    address_ = line;

    // The thread may hold this by reference, as the constructor does not leave before the future
    // is ready.
    std::promise<bool> started;
    auto future = started.get_future();
    impl_->thread = std::thread([this, services, &started] {
        auto* impl = impl_.get();
        impl->context = g_main_context_new();
        // This comes before connecting and registering so that calls are delivered to this loop.
        // It also acquires the context, so a function passed to g_main_context_invoke by another
        // thread is queued for this one rather than run in the caller.
        g_main_context_push_thread_default(impl->context);
        impl->loop = g_main_loop_new(impl->context, FALSE);
        GError* error = nullptr;
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        impl->connection = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, &error);
        bool ok = impl->connection != nullptr;
        if (ok && (services == Services::Gnome || services == Services::Both))
            ok = impl->serve("org.gnome.SessionManager", "/org/gnome/SessionManager", kGnomeXml);
        if (ok && (services == Services::PowerManagement || services == Services::Both))
            ok = impl->serve("org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit", kPowerXml);
        // Releases the constructor before the loop runs; jobs posted in between wait in the
        // context until it does.
        started.set_value(ok);
        if (ok) g_main_loop_run(impl->loop);
        if (impl->connection) {
            g_dbus_connection_close_sync(impl->connection, nullptr, nullptr);
            g_object_unref(impl->connection);
        }
        for (auto* node : impl->nodes) g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(impl->context);
    });
    ready_ = future.get();
}

// The thread has to end before the loop and context it uses are released, and the daemon goes last
// so that the connection is closed while its peer still runs.
InhibitorFake::~InhibitorFake() {
    if (impl_->thread.joinable()) {
        if (impl_->loop) {
            auto* loop = impl_->loop;
            // The lambda must capture nothing to convert to a C callback, so the loop travels as
            // the data pointer.
            g_main_context_invoke(impl_->context, [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            }, loop);
        }
        impl_->thread.join();
    }
    if (impl_->loop) g_main_loop_unref(impl_->loop);
    if (impl_->context) g_main_context_unref(impl_->context);
    if (impl_->daemon > 0) {
        ::kill(impl_->daemon, SIGTERM);
        // Reaps the child, which would otherwise remain as a zombie until the test process ends.
        int status = 0;
        ::waitpid(impl_->daemon, &status, 0);
    }
}

std::vector<InhibitorFake::Call> InhibitorFake::calls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->calls;
}

std::map<std::uint32_t, std::string> InhibitorFake::active() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->active;
}

// Affects later Inhibit calls only; inhibitions already granted stay active.
void InhibitorFake::refuse(bool value) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuse = value;
}

namespace {
// Runs fn on the fake's own thread and waits for its answer.
bool on_fake_thread(GMainContext* context, std::function<bool()> fn) {
    // There is no context when the constructor returned before starting the thread.
    if (!context) return false;
    std::promise<bool> done;
    auto future = done.get_future();
    // The job can live on this stack because the function blocks until the callback has set the
    // promise.
    struct Job {
        std::function<bool()> fn;
        std::promise<bool>* done;
    } job{std::move(fn), &done};
    g_main_context_invoke(context, [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->done->set_value(j->fn());
        return G_SOURCE_REMOVE;
    }, &job);
    return future.get();
}
} // namespace

// With ready_ false no loop runs to take the job. A second call returns false, since the interface
// is already registered at that path.
bool InhibitorFake::serve_notifications() {
    if (!ready_) return false;
    return on_fake_thread(impl_->context, [this] {
        return impl_->serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml);
    });
}

std::vector<InhibitorFake::Toast> InhibitorFake::toasts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->toasts;
}

// The id must belong to a recorded toast, but the action is sent as given, without a check against
// the toast's own actions.
bool InhibitorFake::invoke_action(std::uint32_t id, const std::string& action) {
    {
        std::lock_guard lock(impl_->mutex);
        bool known = false;
        for (const auto& t : impl_->toasts) known = known || t.id == id;
        if (!known) return false;
    }
    // The lock is released by now: the fake's thread may need it to finish a Notify before it
    // reaches this job, and waiting with it held would deadlock.
    return on_fake_thread(impl_->context, [this, id, action] {
        auto* c = impl_->connection;
        // A null destination broadcasts the signal to whoever subscribed to it.
        bool sent = g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                                  "ActionInvoked", g_variant_new("(us)", id, action.c_str()), nullptr);
        sent = sent && g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "NotificationClosed",
                                                     g_variant_new("(uu)", id, 2u), nullptr);
        // Pushes the queued signals out to the bus before the caller gets its result.
        g_dbus_connection_flush_sync(c, nullptr, nullptr);
        return sent;
    });
}

} // namespace pm::test
