// The floating ball's IPC commands: window work through the main-thread runner, moves from the
// calling worker, capture and pets on the blocking pool.
#include "core/logger.hpp"
#include "desktop/tray.hpp"
#include "floating_ball/floating_ball.hpp"
#include "floating_ball/floating_ball_pets.hpp"
#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "pm/json_write.hpp"
#include "workspace_files/protected_paths.hpp"

namespace pm::floating_ball {

using core::LogLevel;
using core::unified_log;
using runtime::awaitable;

namespace {

using FbPtr = std::shared_ptr<FloatingBall>;

void fb_cmd_log(std::string line) { unified_log(LogLevel::Info, std::move(line)); }

// A window command whose operation has no value.
awaitable<Result<void>> fb_window_cmd(FbPtr fb, const char* name, WindowOp<void> op) {
    co_return co_await run_native_window_op(std::move(fb), name, std::move(op));
}

// The variant for operations that yield a SnapResult: an error leaves at PM_CO_TRY unchanged, and
// a value is turned into JSON for the page.
awaitable<Result<OrderedJson>> fb_snap_cmd(FbPtr fb, const char* name, WindowOp<SnapResult> op) {
    PM_CO_TRY(auto result, co_await run_native_window_op_snap(std::move(fb), name, std::move(op)));
    co_return snap_result_json(result);
}

// Blocking work with the shell; an exception of the task is its join failure.
template <class T, class F>
awaitable<Result<T>> fb_blocking(FbPtr fb, std::string join_prefix, F fn) {
    // Covers the throw below as well, so a missing shell reaches the page as, for example, "[fb]
    // capture join: the window shell is gone". An error that fn returns itself passes through
    // without the prefix.
    try {
        // The pointer and the function are copied into the task, because it runs on another
        // thread.
        co_return co_await runtime::blocking([fb, fn]() -> Result<T> {
            // Filled only inside the with_shell callback. The dereference at the end relies on
            // with_shell returning true only when it has run that callback.
            std::optional<Result<T>> out;
            bool bound = fb->with_shell([&](shell::Shell& shell) { out.emplace(fn(shell)); });
            if (!bound) throw std::runtime_error("the window shell is gone");
            return std::move(*out);
        });
    } catch (const std::exception& e) {
        co_return error(join_prefix + e.what());
    }
}

// Like fb_blocking but without a shell, so the pet commands do not depend on a window being there.
// Here too the prefix is added to exceptions only, not to errors the task returns.
template <class T, class F>
awaitable<Result<T>> pet_blocking(std::string join_prefix, F fn) {
    try {
        co_return co_await runtime::blocking(fn);
    } catch (const std::exception& e) {
        co_return error(join_prefix + e.what());
    }
}


// Runs three steps in a fixed order: suppress the pin restore, show the main window, send the
// event. The parameters are taken by value because the coroutine uses them after it has been
// suspended, when a caller's temporaries could be gone.
awaitable<Result<void>> fb_hand_off(FbPtr fb, std::string requested, std::string event, OrderedJson payload, std::string emit_prefix) {
    // Comes before the main window is shown. If it fails, the command ends here with no window
    // shown, no event sent and no request line logged.
    auto suppressed = co_await run_native_window_op(fb, "suppress pin restore", [](FloatingBall& f, shell::Shell& s) -> Result<void> {
        restore_pin_foreground_app(f, s, false);
        return ok();
    });
    if (!suppressed) co_return suppressed;
    fb_cmd_log(std::move(requested));
    // Shown on the main thread before the event goes, so that a main window opened again exists
    // (and keeps the event for its page) by then; should the hand-over fail, the event goes all the same.
    (void)co_await run_native_window_op(fb, "show main window", [](FloatingBall& f, shell::Shell&) -> Result<void> {
        // Without a desktop state nothing is shown, and the event is still sent.
        if (f.desktop_state()) desktop::show_main_window(*f.desktop_state());
        return ok();
    });
    // Overwritten by the outcome of emit_to, or by the error below when there is no shell to send
    // through. Either error is returned behind emit_prefix.
    Result<void> sent = ok();
    if (!fb->with_shell([&](shell::Shell& shell) { sent = shell.page_events().emit_to("main", event, payload); }))
        sent = error("the window shell is gone");
    if (!sent) co_return error(emit_prefix + sent.error());
    co_return ok();
}

} // namespace

// The names and order in ipc::args must match the parameters of the handler beside them. Window
// handlers copy the shared pointer, which keeps the ball alive as long as they exist. A handler
// that is a coroutine lambda reaches its captures through the closure, so the closure must outlive
// the awaitable it returned.
void register_floating_ball_commands(ipc::Registry& r, FbPtr fb, std::shared_ptr<net::HttpClient> http) {
    r.async("cmd_fb_enable", ipc::args(), [fb]() -> awaitable<Result<void>> {
        fb_cmd_log("[fb] cmd_fb_enable requested");
        co_return co_await fb_window_cmd(fb, "enable", [](FloatingBall& f, shell::Shell& s) { return enable(f, s); });
    });
    r.async("cmd_fb_disable", ipc::args(), [fb]() -> awaitable<Result<void>> {
        fb_cmd_log("[fb] cmd_fb_disable requested");
        // disable returns no result, so the lambda supplies ok() itself; an error can then come
        // only from the runner. The hide and dismiss commands below do the same.
        co_return co_await fb_window_cmd(fb, "disable", [](FloatingBall& f, shell::Shell& s) -> Result<void> {
            disable(f, s);
            return ok();
        });
    });

    r.async("cmd_fb_snap_ball", ipc::args(ipc::number("x"), ipc::number("y")), [fb](double x, double y) -> awaitable<Result<OrderedJson>> {
        // x and y are copied into the operation because it runs later, on the main thread. The
        // home folder is read from the settings at that moment.
        co_return co_await fb_snap_cmd(fb, "snap", [x, y](FloatingBall& f, shell::Shell& s) { return snap_ball(s, x, y, f.settings().home); });
    });
    r.async("cmd_fb_move_ball_to", ipc::args(ipc::number("x"), ipc::number("y")), [fb](double x, double y) -> awaitable<Result<void>> {
        // The answer if with_shell never runs the callback; otherwise move_ball_to's own result
        // replaces it. The companion's move and size commands work the same way.
        Result<void> moved = error("[fb] ball window missing");
        fb->with_shell([&](shell::Shell& s) { moved = move_ball_to(s, x, y); });
        co_return moved;
    });

    // The three drag factories build handlers for both windows. The pointer to member picks the
    // record, ball_drag or companion_drag, so each window's drag is tracked apart. Name and label
    // are kept as bare pointers, so pass only literals or constants that outlive the registry.
    auto drag_start = [fb](const char* name, const char* label, DragRecord FloatingBall::*record) {
        return [fb, name, label, record]() -> awaitable<Result<void>> {
            co_return co_await fb_window_cmd(fb, name, [label, record](FloatingBall& f, shell::Shell& s) {
                return start_native_drag(s, label, f.*record);
            });
        };
    };
    // A failed move is logged and answered with ok, so a single missed step does not reject the
    // page's call in the middle of a drag. An error from the runner itself still reaches the page.
    auto drag_move = [fb](const char* name, const char* label, DragRecord FloatingBall::*record, const char* warn) {
        return [fb, name, label, record, warn]() -> awaitable<Result<void>> {
            co_return co_await fb_window_cmd(fb, name, [label, record, warn](FloatingBall& f, shell::Shell& s) -> Result<void> {
                if (auto moved = move_native_drag_to_mouse(s, label, f.*record); !moved)
                    unified_log(LogLevel::Warn, std::string(warn) + moved.error());
                return ok();
            });
        };
    };
    // Ends the drag on the record alone and moves no window, which is why the shell is left
    // unnamed. A value from end_native_drag is dropped, while its error is passed on.
    auto drag_stop = [fb](const char* name, DragRecord FloatingBall::*record) {
        return [fb, name, record]() -> awaitable<Result<void>> {
            co_return co_await fb_window_cmd(fb, name, [record](FloatingBall& f, shell::Shell&) -> Result<void> {
                PM_TRY_VOID(end_native_drag(f.*record));
                return ok();
            });
        };
    };
    r.async("cmd_fb_drag_ball_start", ipc::args(), drag_start("ball drag start", kBallLabel, &FloatingBall::ball_drag));
    r.async("cmd_fb_drag_ball_move", ipc::args(),
            drag_move("ball drag move", kBallLabel, &FloatingBall::ball_drag, "[fb] ball drag move failed: "));
    // Not built by drag_stop: letting go of the ball goes through end_ball_drag, whose SnapResult
    // the page receives as JSON. Cancelling the ball's drag, and ending the companion's, use
    // drag_stop and return no value.
    r.async("cmd_fb_drag_ball_end", ipc::args(), [fb]() -> awaitable<Result<OrderedJson>> {
        co_return co_await fb_snap_cmd(fb, "ball drag end", [](FloatingBall& f, shell::Shell& s) { return end_ball_drag(f, s); });
    });
    r.async("cmd_fb_drag_ball_cancel", ipc::args(), drag_stop("ball drag cancel", &FloatingBall::ball_drag));
    r.async("cmd_fb_drag_companion_start", ipc::args(),
            drag_start("companion drag start", kCompanionLabel, &FloatingBall::companion_drag));
    r.async("cmd_fb_drag_companion_move", ipc::args(),
            drag_move("companion drag move", kCompanionLabel, &FloatingBall::companion_drag, "[fb] companion drag move failed: "));
    r.async("cmd_fb_drag_companion_end", ipc::args(), drag_stop("companion drag end", &FloatingBall::companion_drag));

    r.async("cmd_fb_show_companion", ipc::args(ipc::str("mode")), [fb](std::string mode) -> awaitable<Result<void>> {
        fb_cmd_log("[fb] cmd_fb_show_companion requested mode=" + mode);
        // The mode is copied into the operation, since this coroutine is suspended while the main
        // thread runs it.
        co_return co_await fb_window_cmd(fb, "show companion", [mode](FloatingBall& f, shell::Shell& s) { return show_companion(f, s, mode); });
    });
    r.async("cmd_fb_hide_companion", ipc::args(), [fb]() -> awaitable<Result<void>> {
        fb_cmd_log("[fb] cmd_fb_hide_companion requested");
        co_return co_await fb_window_cmd(fb, "hide companion", [](FloatingBall& f, shell::Shell& s) -> Result<void> {
            hide_companion(f, s);
            return ok();
        });
    });
    r.async("cmd_fb_pin_companion", ipc::args(), [fb]() -> awaitable<Result<void>> {
        fb_cmd_log("[fb] cmd_fb_pin_companion requested");
        co_return co_await fb_window_cmd(fb, "pin", [](FloatingBall& f, shell::Shell& s) { return pin_companion(f, s); });
    });
    r.async("cmd_fb_move_companion_to", ipc::args(ipc::number("x"), ipc::number("y")), [fb](double x, double y) -> awaitable<Result<void>> {
        Result<void> moved = error("[fb] companion window missing");
        fb->with_shell([&](shell::Shell& s) { moved = move_companion_to(s, x, y); });
        co_return moved;
    });
    r.async("cmd_fb_set_companion_size", ipc::args(ipc::number("width"), ipc::number("height")),
            [fb](double width, double height) -> awaitable<Result<void>> {
                Result<void> sized = error("[fb] companion window missing");
                fb->with_shell([&](shell::Shell& s) { sized = set_companion_size(s, width, height); });
                co_return sized;
            });
    r.async("cmd_fb_shield_dismiss", ipc::args(), [fb]() -> awaitable<Result<void>> {
        fb_cmd_log("[fb] cmd_fb_shield_dismiss requested");
        co_return co_await fb_window_cmd(fb, "shield dismiss", [](FloatingBall& f, shell::Shell& s) -> Result<void> {
            dismiss_from_shield(f, s);
            return ok();
        });
    });

    r.async("cmd_fb_capture_context", ipc::args(), [fb]() -> awaitable<Result<OrderedJson>> {
        // capture_context has no error of its own and leaves out what it could not read, so this
        // command fails only through the join path.
        co_return co_await fb_blocking<OrderedJson>(fb, "[fb] capture join: ", [](shell::Shell& s) -> Result<OrderedJson> {
            return context_json(capture_context(s.desktop()));
        });
    });
    r.async("cmd_fb_screenshot", ipc::args(), [fb]() -> awaitable<Result<OrderedJson>> {
        auto shot = co_await fb_blocking<FbScreenshot>(fb, "[fb] screenshot join: ", [fb](shell::Shell& s) {
            auto taken = screenshot(s.desktop(), fb->settings());
            // Logged here as well as returned. A join failure does not pass this line, so it
            // reaches the page without this warning.
            if (!taken) unified_log(LogLevel::Warn, "[fb] screenshot command failed: " + taken.error());
            return taken;
        });
        if (!shot) co_return error(shot.error());
        co_return screenshot_json(*shot);
    });
    // The prompt flag goes straight to accessibility_trusted, whereas capture_context passes false
    // there.
    r.async("cmd_fb_ax_status", ipc::args(ipc::boolean("prompt")), [fb](bool prompt) -> awaitable<Result<bool>> {
        co_return co_await fb_blocking<bool>(fb, "[fb] ax join: ", [prompt](shell::Shell& s) -> Result<bool> {
            return s.desktop().accessibility_trusted(prompt);
        });
    });

    // Has no result to report: if the shell is gone, the event is dropped and the page gets the
    // same empty answer.
    r.async("cmd_fb_relay", ipc::args(ipc::str("target"), ipc::str("event"), ipc::any("payload")),
            [fb](std::string target, std::string event, Json payload) -> awaitable<void> {
                fb->with_shell([&](shell::Shell& s) { relay(s.page_events(), target, event, payload); });
                co_return;
            });
    r.async("cmd_fb_capabilities", ipc::args(), [fb]() -> awaitable<OrderedJson> {
        // The answer when there is no shell to ask; otherwise capabilities replaces the whole
        // object.
        OrderedJson caps{{"supported", true}, {"active", false}};
        fb->with_shell([&](shell::Shell& s) { caps = capabilities(s.windows()); });
        co_return caps;
    });
    r.async("cmd_fb_open_main_with_session",
            ipc::args(ipc::str("sessionId"), ipc::str("workspacePath"), ipc::opt_str("previewPath"), ipc::opt_u32("previewLine")),
            [fb](std::string session_id, std::string workspace_path, std::optional<std::string> preview_path,
                 std::optional<std::uint32_t> preview_line) -> awaitable<Result<void>> {
                // Optional values are spelled out in the log: a preview line of 12 appears as
                // Some(12), a missing one as None.
                std::string line = "[fb] cmd_fb_open_main_with_session requested session_id=" + session_id +
                                   " workspace_path=" + workspace_path + " preview_path=" + json_option_text(preview_path) +
                                   " preview_line=" + (preview_line ? "Some(" + std::to_string(*preview_line) + ")" : "None");
                OrderedJson payload;
                payload["sessionId"] = session_id;
                payload["workspacePath"] = workspace_path;
                if (preview_path) {
                    OrderedJson preview;
                    preview["path"] = *preview_path;
                    preview["initialLineNumber"] = json_or_null<OrderedJson>(preview_line);
                    payload["preview"] = preview;
                } else {
                    payload["preview"] = nullptr;
                }
                co_return co_await fb_hand_off(fb, line, "fb:open-session", payload, "[fb] emit open-session: ");
            });
    // The event carries an empty object, not null, as its payload.
    r.async("cmd_fb_open_desktop_pet_settings", ipc::args(), [fb]() -> awaitable<Result<void>> {
        co_return co_await fb_hand_off(fb, "[fb] cmd_fb_open_desktop_pet_settings requested", "fb:open-desktop-pet-settings",
                                       OrderedJson::object(), "[fb] emit open-desktop-pet-settings: ");
    });

    // The pets live in the data folder of the ball's home.
    const std::filesystem::path home = fb ? fb->settings().home : std::filesystem::path();
    const auto gallery = fb ? fb->settings().gallery : pets::GalleryHosts::of({}, {});
    // What the imports copy into the data folder is judged by the one check of an opened file.
    auto kept = fb && fb->settings().protected_files ? fb->settings().protected_files
                                                     : std::make_shared<workspace_files::ProtectedIdentities>(home);
    // The home path is copied twice, into the handler and again into the task, so the task does
    // not depend on the handler while it runs on the pool.
    r.async("cmd_fb_pet_list_installed", ipc::args(), [home]() -> awaitable<Result<OrderedJson>> {
        co_return co_await pet_blocking<OrderedJson>("[fb-pet] list join: ", [home]() -> Result<OrderedJson> {
            auto list = PM_TRY(pets::list_installed_pets_blocking(home));
            // Starts as an array so that a folder without pets answers [] and not null.
            auto out = OrderedJson::array();
            for (const auto& e : list) out.push_back(pets::pet_entry_json(e));
            return out;
        });
    });
    r.async("cmd_fb_pet_delete_installed", ipc::args(ipc::str("id")), [home](std::string id) -> awaitable<Result<void>> {
        co_return co_await pet_blocking<void>("[fb-pet] delete join: ",
                                              [id, home] { return pets::delete_installed_pet_blocking(id, home); });
    });
    // The imports of this registry share one lock, whichever door they come through.
    auto pet_lock = std::make_shared<pets::PetImportLock>();
    r.async("cmd_fb_pet_import_path", ipc::args(ipc::str("path")), [pet_lock, kept](std::string path) -> awaitable<Result<OrderedJson>> {
        // The task holds its own copies of both pointers; the references passed to the import stay
        // valid until it returns.
        co_return co_await pet_blocking<OrderedJson>("[fb-pet] import join: ", [pet_lock, path, kept]() -> Result<OrderedJson> {
            return pets::import_summary_json(PM_TRY(pets::import_pet_path_blocking(*pet_lock, path, *kept)));
        });
    });
    r.async("cmd_fb_pet_import_codex", ipc::args(), [pet_lock, kept]() -> awaitable<Result<OrderedJson>> {
        // Takes no path from the page; otherwise it follows the path import, with the same lock,
        // the same identities and the same form of summary.
        co_return co_await pet_blocking<OrderedJson>("[fb-pet] codex import join: ", [pet_lock, kept]() -> Result<OrderedJson> {
            return pets::import_summary_json(PM_TRY(pets::import_codex_pets_blocking(*pet_lock, *kept)));
        });
    });
    r.async("cmd_fb_pet_import_petdex", ipc::args(ipc::str("url")), [http, pet_lock, kept, gallery](std::string url) -> awaitable<Result<OrderedJson>> {
        // Awaited directly instead of through pet_blocking, since this import is itself a
        // coroutine. It receives references to the client and the lock, which the handler's
        // captures keep alive across the wait, so http must not be null when this command is
        // called.
        PM_CO_TRY(auto summary, co_await pets::import_petdex_link(*http, *pet_lock, gallery, std::move(url), kept));
        co_return pets::import_summary_json(summary);
    });
}

} // namespace pm::floating_ball
