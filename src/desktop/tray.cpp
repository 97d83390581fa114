/*
 * Builds the tray icon and its menu, reacts to clicks on them, and brings the main window to the
 * front. setup_tray creates the tray, attaches the handlers and then registers the handles; code
 * that changes the tray later looks these up through tray_handles() and skips its tray work while
 * there are none. The handlers and the two show functions all end in show_main_window_here, which
 * must run on the main thread. Changing the wake lock goes to the blocking pool instead, so the
 * menu does not wait for it.
 */
#include "desktop/tray.hpp"

#include "core/logger.hpp"
#include "desktop/desktop_state.hpp"
#include "desktop/wake_lock.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

#include <array>
#include <cstdint>

namespace pm::desktop {

using core::LogLevel;
using core::unified_log;

namespace {

constexpr std::array<unsigned char, 169> kTrayIcon{
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x20, 0x08, 0x06, 0x00, 0x00, 0x00, 0x73, 0x7a, 0x7a,
    0xf4, 0x00, 0x00, 0x00, 0x70, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0xed, 0x57, 0x5b, 0x0e, 0x00,
    0x20, 0x08, 0xea, 0xfe, 0x97, 0xa6, 0x23, 0x34, 0x83, 0x84, 0x35, 0xdd, 0xfc, 0x0c, 0xa9, 0x7c,
    0xe0, 0x5a, 0x63, 0x75, 0xc3, 0xc1, 0x6d, 0x81, 0x9f, 0x11, 0x01, 0xe9, 0xd6, 0xe0, 0x14, 0x89,
    0x1b, 0x40, 0x19, 0x09, 0x16, 0x84, 0x3a, 0xaf, 0xfc, 0xc7, 0x2b, 0x2c, 0x75, 0x36, 0x97, 0xf0,
    0xd0, 0x40, 0x00, 0x9d, 0xb7, 0x2f, 0xe1, 0x2a, 0xb2, 0x9d, 0xc2, 0x56, 0x94, 0x1a, 0x98, 0x57,
    0x18, 0x02, 0x43, 0x20, 0x8e, 0x40, 0x7b, 0x19, 0xda, 0x1b, 0x51, 0x44, 0x2b, 0xb6, 0x0f, 0xa3,
    0x88, 0x71, 0x6c, 0x17, 0x24, 0x11, 0x92, 0x2c, 0x42, 0x94, 0x46, 0xc8, 0xf2, 0x88, 0xc5, 0x24,
    0x66, 0x35, 0xfb, 0xd3, 0x36, 0xc9, 0x03, 0x66, 0xa8, 0xd9, 0xa2, 0x2b, 0x87, 0x00, 0x00, 0x00,
    0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};

const char* tray_flag(bool v) { return v ? "true" : "false"; }

// Reads four bytes, most significant first: 00 00 00 20 (hex) gives 32. The caller must make sure
// that at + 4 lies within the view. The cast to unsigned char matters where char is signed, as a
// byte of 0x80 or more would otherwise be sign-extended and overwrite the higher bits.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// Main thread. A main window that was closed is opened again first, as the start-up opened it.
bool show_main_window_here(DesktopState& state, shell::Shell& shell) {
    auto& windows = shell.windows();
    if (!windows.has_window("main")) {
        // The opener may be unset; the window then cannot be brought back, and the result is
        // false. The steps below run only once the window exists or the opener has reported
        // success.
        auto reopen = state.main_window_opener();
        if (!reopen) {
            unified_log(LogLevel::Warn, "[Tray] show_main_window requested but main window is missing");
            return false;
        }
        unified_log(LogLevel::Info, "[Tray] show_main_window: main window is missing, opening it again");
        if (auto opened = reopen(shell); !opened) {
            unified_log(LogLevel::Warn,
                        "[Tray] show_main_window requested but main window is missing; opening it again failed: " +
                            opened.error());
            return false;
        }
    }
    // Both flags are reset first, so a state that cannot be read shows up in the log as
    // visible=false focused=false.
    auto read = [&windows](bool& visible, bool& focused) {
        visible = focused = false;
        if (auto st = windows.window_state("main")) {
            visible = st->visible;
            focused = st->focused;
        }
    };
    bool visible = false, focused = false;
    read(visible, focused);
    unified_log(LogLevel::Info, std::string("[Tray] show_main_window begin visible=") + tray_flag(visible) +
                                    " focused=" + tray_flag(focused));
    // All three calls are made even if an earlier one fails, and their outcomes are logged
    // together. Only show_ok decides the result: a window that is shown but does not get the focus
    // still counts as shown.
    bool show_ok = static_cast<bool>(windows.show_window("main"));
    bool unminimize_ok = static_cast<bool>(windows.unminimize_window("main"));
    bool focus_ok = static_cast<bool>(windows.focus_window("main"));
    read(visible, focused);
    unified_log(LogLevel::Info, std::string("[Tray] show_main_window end show_ok=") + tray_flag(show_ok) +
                                    " unminimize_ok=" + tray_flag(unminimize_ok) + " focus_ok=" + tray_flag(focus_ok) +
                                    " visible=" + tray_flag(visible) + " focused=" + tray_flag(focused));
    return show_ok;
}

// The menu handler never waits for the change. A change that could not be stored leaves the
// item's tick, which the click turned already, at the stored setting.
runtime::awaitable<void> apply_on_blocking_pool(DesktopState* state, bool value) {
    // The lambda holds a plain pointer, so the DesktopState has to outlive this task.
    co_await runtime::blocking([state, value] {
        auto applied = apply_force_wake_lock(*state, value);
        if (applied) return;
        unified_log(LogLevel::Warn, applied.error());
        if (auto handles = state->tray_handles()) {
            // The setting is read again after the failure instead of assuming !value, so the tick
            // shows what is really stored.
            const bool stored = should_force_wake_lock(*state);
            state->with_shell([&](shell::Shell& shell) {
                if (auto set = shell.tray().set_item_checked(handles->tray, handles->force_wake_lock, stored); !set)
                    unified_log(LogLevel::Warn, "[force-wake-lock] tray set_checked failed: " + set.error());
            });
        }
    });
}

} // namespace

// The view points into a static array and stays valid for the whole run. The size is given
// explicitly because the data contains zero bytes, at which a C string would end.
std::string_view tray_icon_png() {
    return {reinterpret_cast<const char*>(kTrayIcon.data()), kTrayIcon.size()};
}

// Looks only at the signature and the header chunk; pixel data and checksums are not examined.
Result<void> check_tray_icon(std::string_view png) {
    constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
    // 33 bytes are the 8-byte signature plus a complete IHDR chunk: 4 for the length, 4 for the
    // type, 13 of data and 4 for the checksum. This test has to come first, since the reads below
    // reach up to byte 25.
    if (png.size() < 33 || png.substr(0, 8) != kSignature || png.substr(12, 4) != "IHDR")
        return error("not a PNG image");
    // IHDR data starts at byte 16 with the width, followed by the height at byte 20, both
    // big-endian.
    if (big_endian(png, 16) != 32 || big_endian(png, 20) != 32) return error("the tray icon must be 32 x 32 pixels");
    // Byte 24 is the bit depth and byte 25 the colour type, where 6 means RGBA.
    if (png[24] != 8 || png[25] != 6) return error("the tray icon must be 8-bit RGBA");
    return ok();
}

Result<void> setup_tray(DesktopState& state) {
    auto locale = effective_locale(current_ui_language(state.config_path()), state.system_locale);
    bool wake = should_force_wake_lock(state);
    // The item ids are the defaults of TrayMenuHandles. on_tray_menu_item compares them with
    // literals such as "open", so the two must be changed together.
    TrayMenuHandles handles;
    shell::TrayOptions options;
    options.id = handles.tray;
    options.tooltip = "Pellomarix";
    // The entries without id and text are the separators. The wake-lock item starts with the
    // stored setting as its tick.
    options.menu = {
        {handles.open, std::string(t("tray.open", locale)), true, false, false, false},
        {handles.settings, std::string(t("tray.settings", locale)), true, false, false, false},
        {"", "", true, true, false, false},
        {handles.force_wake_lock, std::string(t("tray.forceWakeLock", locale)), true, false, true, wake},
        {"", "", true, true, false, false},
        {handles.exit, std::string(t("tray.exit", locale)), true, false, false, false},
    };
    // A rejected icon does not stop the set-up: icon_png stays unset and the tray is still
    // created.
    if (auto icon = check_tray_icon(tray_icon_png()); icon) {
        options.icon_png = std::string(tray_icon_png());
    } else {
        unified_log(LogLevel::Warn, "[Tray] Failed to load template icon, using default");
    }
    options.icon_is_template = true;
    // A left click therefore opens the window through on_tray_click instead of opening the menu.
    options.menu_on_left_click = false;
    // Where the panel has no left click, a middle click on the icon is Open.
    options.click_item_id = handles.open;
    // Starts as an error, so that the result is a failure if with_shell has no shell to run the
    // callback with.
    Result<void> created = error("no window shell");
    state.with_shell([&](shell::Shell& shell) {
        created = shell.tray().create(options);
        if (!created) return;
        // Attached only once the tray exists. Both handlers keep a reference to the state, which
        // must outlive the tray.
        shell.tray().on_menu_item([&state](const std::string&, const std::string& item) { on_tray_menu_item(state, item); });
        shell.tray().on_click([&state](const std::string&, shell::TrayClick click) { on_tray_click(state, click); });
    });
    PM_TRY_VOID(created);
    // Registered only after creation succeeded, so that apply_tray_locale and
    // set_notification_badge do not address a tray that was never created.
    state.register_tray_handles(handles);
    unified_log(LogLevel::Info, "[Tray] System tray initialized successfully");
    return ok();
}

// Dispatches on the item id; an id that matches none of the branches is ignored.
void on_tray_menu_item(DesktopState& state, const std::string& item_id) {
    if (item_id == "open") {
        unified_log(LogLevel::Info, "[Tray] Open menu clicked");
        show_main_window(state);
    } else if (item_id == "settings") {
        unified_log(LogLevel::Info, "[Tray] Settings menu clicked");
        // The window is brought up before the event is sent, so a window that had been closed is
        // opened again first.
        show_main_window(state);
        if (auto sent = state.events()->emit_all("tray:open-settings", OrderedJson(nullptr)); !sent)
            unified_log(LogLevel::Error, "[Tray] Failed to emit settings event: " + sent.error());
    } else if (item_id == "force_wake_lock") {
        // The click has already turned the tick, so the tick read here is the wanted new value. If
        // it cannot be read, the opposite of the stored setting is used. With false stored, a
        // click gives true either way.
        std::optional<bool> checked;
        if (auto handles = state.tray_handles()) {
            state.with_shell([&](shell::Shell& shell) {
                if (auto read = shell.tray().item_checked(handles->tray, handles->force_wake_lock)) checked = *read;
            });
        }
        bool value = checked ? *checked : !should_force_wake_lock(state);
        unified_log(LogLevel::Info, std::string("[Tray] Force wake-lock toggled to ") + tray_flag(value));
        runtime::spawn(apply_on_blocking_pool(&state, value), "tray-force-wake-lock");
    } else if (item_id == "exit") {
        unified_log(LogLevel::Info, "[Tray] Exit menu clicked");
        state.with_shell([](shell::Shell& shell) { shell.request_exit(0); });
    }
}

void on_tray_click(DesktopState& state, shell::TrayClick click) {
    if (click != shell::TrayClick::Left) return;
    unified_log(LogLevel::Info, "[Tray] Tray icon left-clicked");
    show_main_window(state);
}

void show_main_window(DesktopState& state) {
    state.with_shell([&state](shell::Shell& shell) {
        if (shell.on_main_thread()) {
            show_main_window_here(state, shell);
            return;
        }
        // From another thread this only queues the work and returns before the window is shown.
        // The queued closure asks for the shell again when it runs instead of keeping the
        // reference from this call.
        shell.run_on_main_thread(
            [&state] { state.with_shell([&state](shell::Shell& s) { show_main_window_here(state, s); }); });
    });
}

bool show_main_window_now(DesktopState& state) {
    auto shown = query_on_main(state, [&state](shell::Shell& shell) { return show_main_window_here(state, shell); });
    // No answer from the main thread counts as not shown.
    return shown.value_or(false);
}

void apply_tray_locale(DesktopState& state, Locale locale) {
    auto handles = state.tray_handles();
    if (!handles) {
        unified_log(LogLevel::Debug, "[Tray] apply locale skipped; tray handles not registered");
        return;
    }
    // item only refers to a string inside handles, so the labels must not outlive it.
    struct Label {
        const std::string& item;
        std::string_view key;
        std::string_view failure;
    };
    const Label labels[] = {
        {handles->open, "tray.open", "[Tray] Failed to update open label: "},
        {handles->settings, "tray.settings", "[Tray] Failed to update settings label: "},
        {handles->force_wake_lock, "tray.forceWakeLock", "[Tray] Failed to update force wake-lock label: "},
        {handles->exit, "tray.exit", "[Tray] Failed to update exit label: "},
    };
    bool bound = state.with_shell([&](shell::Shell& shell) {
        // A label that fails is logged under its own text, and the remaining ones are still set.
        for (const auto& label : labels) {
            if (auto set = shell.tray().set_item_label(handles->tray, label.item, std::string(t(label.key, locale))); !set)
                unified_log(LogLevel::Error, std::string(label.failure) + set.error());
        }
    });
    // Reached when handles exist but with_shell did not run the callback.
    if (!bound) unified_log(LogLevel::Debug, "[Tray] apply locale skipped; tray handles not registered");
}

} // namespace pm::desktop
