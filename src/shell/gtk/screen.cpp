/*
 * Answers the shell's questions about the desktop: monitors, pointer, active window and selected
 * text, and gives the focus back to another program. Methods that need GTK or X11 go through
 * main(), which runs their work on the main thread and waits, so the lambdas can fill in locals of
 * the caller. active_window_locked() notes which window it saw for a process, and
 * hand_back_activation() depends on that note: a process never seen in front cannot be given the
 * focus. Without an X11 display these two do nothing.
 */
#include "shell/gtk/screen.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <unistd.h>

namespace pm::shell::gtk {

namespace {

// Null when there is no display or GDK runs on another backend such as Wayland; the X11 calls in
// this code depend on this check.
Display* x11_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(display);
}

// A property of `window`, its items of `format` bits; empty when absent.
std::vector<unsigned long> window_cardinals(Display* x, Window window, const char* name, Atom type) {
    Atom property = XInternAtom(x, name, False);
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // The length of 1024 counts 32-bit units, so at most 1024 items are read. When the property
    // has another type than asked for, Xlib reports success with no items, and the result is
    // empty.
    if (XGetWindowProperty(x, window, property, 0, 1024, False, type, &actual, &format, &count, &after, &data) == Success && data) {
        // Xlib hands items of format 32 over as longs, 8 bytes wide on 64-bit Linux, hence the
        // cast to unsigned long and not to a 32-bit type.
        if (format == 32)
            for (unsigned long i = 0; i < count; ++i) out.push_back(reinterpret_cast<unsigned long*>(data)[i]);
        XFree(data);
    }
    return out;
}

// The text counterpart of window_cardinals(): bytes of format 8, at most 65536 units of 4 bytes.
// Empty when the property is absent or has another type, which lets the caller try a second
// property.
std::string window_text_property(Display* x, Window window, const char* name, Atom type) {
    Atom property = XInternAtom(x, name, False);
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(x, window, property, 0, 65536, False, type, &actual, &format, &count, &after, &data) == Success && data) {
        if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return out;
}

// Holds no GTK objects between calls and asks GDK afresh each time. What it does keep is the table
// of windows seen, under mutex_.
class GtkScreen final : public DesktopFacility {
public:
    GtkScreen(std::function<bool(std::function<void()>)> run_on_main, std::function<bool()> on_main_thread)
        : run_on_main_(std::move(run_on_main)), on_main_thread_(std::move(on_main_thread)) {}

    Result<std::vector<Monitor>> monitors() override {
        // Starts as the error, so a main loop that has ended, and so never runs the lambda, needs
        // no further check.
        Result<std::vector<Monitor>> out = error("the window shell has stopped");
        main([&] {
            std::vector<Monitor> list;
            GdkDisplay* display = gdk_display_get_default();
            if (!display) {
                out = error("no display");
                return;
            }
            GdkMonitor* primary = gdk_display_get_primary_monitor(display);
            int n = gdk_display_get_n_monitors(display);
            // Two passes put the primary monitor first and leave the others in GDK's order: with
            // three monitors and number 1 primary, the list is 1, 0, 2. When GDK names no primary,
            // number 0 takes its place.
            for (int pass = 0; pass < 2; ++pass)
                for (int i = 0; i < n; ++i) {
                    GdkMonitor* m = gdk_display_get_monitor(display, i);
                    bool is_primary = primary ? m == primary : i == 0;
                    if ((pass == 0) != is_primary) continue;
                    Monitor record;
                    if (const char* model = gdk_monitor_get_model(m)) record.name = model;
                    int s = gdk_monitor_get_scale_factor(m);
                    GdkRectangle g{}, w{};
                    gdk_monitor_get_geometry(m, &g);
                    gdk_monitor_get_workarea(m, &w);
                    record.scale = s > 0 ? s : 1;
                    // GDK measures in application pixels; multiplying by the monitor's scale gives
                    // device pixels. At scale 2, a monitor at x 1920 and 1280 wide is reported at
                    // 3840 and 2560 wide.
                    record.x = g.x * s;
                    record.y = g.y * s;
                    record.width = static_cast<std::uint32_t>(g.width * s);
                    record.height = static_cast<std::uint32_t>(g.height * s);
                    record.work_x = w.x * s;
                    record.work_y = w.y * s;
                    record.work_width = static_cast<std::uint32_t>(w.width * s);
                    record.work_height = static_cast<std::uint32_t>(w.height * s);
                    list.push_back(std::move(record));
                }
            out = std::move(list);
        });
        return out;
    }

    // Does not go through main(): off the main thread it returns nothing at once instead of
    // waiting. The position is in GDK's application pixels.
    std::optional<Position> pointer() override {
        if (!on_main_thread_()) return std::nullopt;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return std::nullopt;
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!device) return std::nullopt;
        gint x = 0, y = 0;
        gdk_device_get_position(device, nullptr, &x, &y);
        return Position{double(x), double(y)};
    }

    bool app_active() override {
        bool active = false;
        main([&] {
            GList* windows = gtk_window_list_toplevels();
            for (GList* it = windows; it; it = it->next)
                if (gtk_window_is_active(GTK_WINDOW(it->data))) active = true;
            // The list belongs to the caller but the windows in it do not, so just the list is
            // freed.
            g_list_free(windows);
            // When GTK calls none of its windows active, the window manager's view is asked: the
            // active window still counts if it carries this process's id.
            if (!active)
                if (auto front = active_window_locked()) active = front->pid == static_cast<std::int64_t>(::getpid());
        });
        return active;
    }

    std::optional<FrontmostWindow> frontmost_window() override {
        std::optional<FrontmostWindow> out;
        main([&] { out = active_window_locked(); });
        return out;
    }

    // Signal 0 delivers nothing and just tests whether the process exists. ESRCH alone means gone;
    // a process of another user fails with EPERM and counts as running. Zero and negative ids are
    // settled first, since kill() would take them for process groups.
    bool app_terminated(std::int64_t pid) override {
        if (pid <= 0) return true;
        return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }

    void activate_app() override {
        // The companion is presented by its panel's show-and-make-key; nothing else to raise.
    }

    // Brings back the window last noted for `pid`. Does nothing when frontmost_window() or
    // app_active() never met that process.
    void hand_back_activation(std::int64_t pid) override {
        main([&] {
            Display* x = x11_display();
            if (!x) return;
            Window target = 0;
            {
                std::lock_guard lock(mutex_);
                if (auto it = windows_of_pids_.find(pid); it != windows_of_pids_.end()) target = it->second;
            }
            if (!target) return;
            GdkDisplay* display = gdk_display_get_default();
            // The noted window may have been closed since, and an X error would by default end the
            // program. The trap covers all requests up to the pop below.
            gdk_x11_display_error_trap_push(display);
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = target;
            event.xclient.message_type = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;  // from a pager: the window manager obeys at once
            event.xclient.data.l[1] = CurrentTime;
            Window root = DefaultRootWindow(x);
            // Sent to the root window with the substructure masks, which is how a window manager
            // receives requests about other programs' windows.
            XSendEvent(x, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            // Without a window manager nobody answers the message: give the focus directly.
            XWindowAttributes attributes{};
            // Setting the focus to a window that is not viewable is an X error, so its map state
            // is read first.
            if (XGetWindowAttributes(x, target, &attributes) && attributes.map_state == IsViewable) {
                XSetInputFocus(x, target, RevertToParent, CurrentTime);
                Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
                unsigned long value = target;
                // Keeps the root property in step with the focus, so the next
                // active_window_locked() reads this window.
                XChangeProperty(x, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value), 1);
            }
            XFlush(x);
            gdk_x11_display_error_trap_pop_ignored(display);
        });
    }

    Result<std::string> selected_text() override {
        Result<std::string> out = error("no selected text");
        main([&] {
            GtkClipboard* primary = gtk_clipboard_get(GDK_SELECTION_PRIMARY);
            // Runs the main loop while it waits for the program that owns the selection, so other
            // events can be handled before this returns. Null, when there is no text, leaves the
            // error in `out`.
            gchar* text = primary ? gtk_clipboard_wait_for_text(primary) : nullptr;
            if (text) {
                out = std::string(text);
                g_free(text);
            }
        });
        return out;
    }

    bool accessibility_trusted(bool) override { return true; }

private:
    // On the main thread the function is called directly, because posting it and waiting would
    // block the thread that has to run it. Elsewhere run_on_main_ must not return before `fn` is
    // done: the callers' lambdas hold references to their stack.
    void main(const std::function<void()>& fn) {
        if (on_main_thread_()) {
            fn();
            return;
        }
        (void)run_on_main_(fn);
    }

    // Main thread. The window _NET_ACTIVE_WINDOW names, unless it is none.
    std::optional<FrontmostWindow> active_window_locked() {
        // Takes mutex_ itself at the end, so the caller must not hold it.
        Display* x = x11_display();
        if (!x) return std::nullopt;
        GdkDisplay* display = gdk_display_get_default();
        Window root = DefaultRootWindow(x);
        auto active = window_cardinals(x, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
        if (active.empty() || active.front() == 0) return std::nullopt;
        Window w = active.front();
        gdk_x11_display_error_trap_push(display);
        FrontmostWindow front;
        auto pid = window_cardinals(x, w, "_NET_WM_PID", XA_CARDINAL);
        // Zero stands for a window that does not tell its process.
        front.pid = pid.empty() ? 0 : static_cast<std::int64_t>(pid.front());
        front.title = window_text_property(x, w, "_NET_WM_NAME", XInternAtom(x, "UTF8_STRING", False));
        // Older programs set just WM_NAME, so it is read when the UTF-8 title is missing or empty.
        if (front.title.empty()) front.title = window_text_property(x, w, "WM_NAME", XA_STRING);
        XClassHint hint{};
        if (XGetClassHint(x, w, &hint)) {
            if (hint.res_class) front.app_name = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        XWindowAttributes attributes{};
        bool known = XGetWindowAttributes(x, w, &attributes) != 0;
        int ax = 0, ay = 0;
        Window child = 0;
        // The window's own attributes give a position relative to its parent, which is often the
        // window manager's frame; translating its corner to the root gives the place on the
        // screen.
        if (known) XTranslateCoordinates(x, w, root, 0, 0, &ax, &ay, &child);
        // Popped before the return below, so each push has its pop on both ways out.
        gdk_x11_display_error_trap_pop_ignored(display);
        if (!known) return std::nullopt;
        front.x = ax;
        front.y = ay;
        front.width = attributes.width;
        front.height = attributes.height;
        std::lock_guard lock(mutex_);
        // A later window of the same process replaces the earlier one, so the hand-back goes to
        // the one last seen in front.
        windows_of_pids_[front.pid] = w;
        return front;
    }

    std::function<bool(std::function<void()>)> run_on_main_;
    std::function<bool()> on_main_thread_;
    std::mutex mutex_;
    // Process id to the X window last seen active for it. Entries are not removed when a window
    // closes, so a user of the table must expect a window that no longer exists.
    std::map<std::int64_t, Window> windows_of_pids_;
};

} // namespace

// Both functions are kept and called for as long as the facility lives, so whatever they capture
// has to live as long.
std::unique_ptr<DesktopFacility> make_screen(std::function<bool(std::function<void()>)> run_on_main,
                                             std::function<bool()> on_main_thread) {
    return std::make_unique<GtkScreen>(std::move(run_on_main), std::move(on_main_thread));
}

} // namespace pm::shell::gtk
