/*
 * Keeps windows and child web views as records in two label-keyed maps, with one optional focused
 * label, all under mutex_. Simple edits go through change_window or change_webview, which find the
 * record and alter it under the lock. Guards, handlers and events run after the lock is released,
 * because std::mutex cannot be taken twice by one thread and a hook may call back into the table.
 * Window geometry is held in logical units, from which apply_scale derives the physical figures in
 * the state. A web view load asks the guard, then updates the history, then reports Started and
 * Finished.
 */
#include "shell/headless/windows.hpp"

#include <cmath>

namespace pm::shell::headless {

// Both references must outlive the table. resolve_url must hold a callable, since it is called
// without a check, whereas the scale lookup may stay unset.
WindowTable::WindowTable(UrlResolver resolve_url, ShellHandlers& handlers, WindowPages& pages)
    : resolve_url_(std::move(resolve_url)), handlers_(handlers), pages_(pages) {}

// Replaces the lookup and nothing else: existing windows keep their physical figures until
// rescale(), or until they are next resized or moved.
void WindowTable::set_scale_lookup(ScaleLookup lookup) {
    std::lock_guard lock(mutex_);
    scale_at_ = std::move(lookup);
}

// Recomputes from the logical figures, so repeated calls do not pile up rounding errors. No
// Resized or Moved event is sent for the changes.
void WindowTable::rescale() {
    std::lock_guard lock(mutex_);
    for (auto& [label, record] : windows_) apply_scale(record);
}

// Whole physical pixels, as a display server keeps them.
void WindowTable::apply_scale(WindowRecord& w) const {
    // Callers hold mutex_, and so the lookup runs under it too: a lookup that called a method of
    // this table would lock the mutex a second time. The point asked about is the window's centre:
    // at x 100 with width 800 it is 500.
    double s = 1.0;
    if (scale_at_)
        s = scale_at_(w.logical_position.x + w.logical_size.width / 2, w.logical_position.y + w.logical_size.height / 2);
    w.state.scale_factor = s;
    // Each value is rounded by itself, halves away from zero: a logical x of 101 at scale 1.5 is
    // 151.5 and becomes 152. Inner and outer frames are kept equal, as no border or title bar is
    // counted.
    w.state.outer_position = w.state.inner_position = {std::round(w.logical_position.x * s), std::round(w.logical_position.y * s)};
    w.state.outer_size = w.state.inner_size = {std::round(w.logical_size.width * s), std::round(w.logical_size.height * s)};
}

// ---- Windows

Result<void> WindowTable::create_window(WindowOptions options) {
    // Labels are the keys of windows_, so an empty or repeated one is refused before anything is
    // stored. The record goes in under the lock, and focus is given afterwards through
    // focus_window.
    if (options.label.empty()) return error("a window needs a label");
    bool focus = false;
    // A copy, because options is moved into the record while the label is still needed for the map
    // key and for focusing.
    std::string label = options.label;
    {
        std::lock_guard lock(mutex_);
        if (windows_.count(options.label)) return error("a window with label " + options.label + " already exists");
        WindowState state;
        state.label = options.label;
        // The resolver is called with mutex_ held here, so it must not call back into the table.
        state.url = resolve_url_(options.url);
        state.title = options.title;
        state.inner_size = options.inner_size;
        state.outer_size = options.inner_size;
        // Without a position the window is centred on a logical area of 1920 by 1080: an 800 by
        // 600 window lands at (560, 240). A window wider than 1920 gets a negative x.
        auto position = options.position.value_or(Position{(1920 - options.inner_size.width) / 2,
                                                           (1080 - options.inner_size.height) / 2});
        state.inner_position = position;
        state.outer_position = position;
        state.visible = options.visible;
        state.decorations = options.decorations;
        state.resizable = options.resizable;
        // A window created hidden does not take the focus, even when its options ask for it.
        focus = options.visible && options.focused;
        // The logical size and the flags are read out before options is moved away below.
        Size logical_size = options.inner_size;
        WindowFlags flags{false, options.fullscreen, options.always_on_top};
        auto& record =
            windows_.emplace(label, WindowRecord{std::move(options), std::move(state), position, logical_size, flags})
                .first->second;
        // Overwrites the positions and sizes set above with physical ones. Without this call the
        // state would hold logical figures until the next resize, move or rescale.
        apply_scale(record);
    }
    // Outside the block, since focus_window takes the same mutex. The previously focused window
    // loses the focus there, and both changes are reported before this method returns.
    if (focus) PM_TRY_VOID(focus_window(label));
    return ok();
}

bool WindowTable::has_window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return windows_.count(label) > 0;
}

std::vector<std::string> WindowTable::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    // std::map iterates by key, so the labels come out sorted and not in order of creation.
    for (const auto& [label, record] : windows_) labels.push_back(label);
    return labels;
}

Result<WindowState> WindowTable::window_state(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return error(no_window(label));
    // The caller gets a copy, a snapshot that later changes to the window do not touch.
    return it->second.state;
}

std::optional<std::string> WindowTable::window_url_option(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    // Navigation changes state.url and leaves this option as it was at creation.
    return it->second.options.url;
}

std::optional<std::string> WindowTable::window_initialization_script(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.options.initialization_script;
}

Result<void> WindowTable::show_window(const std::string& label) {
    return change_window(label, [](WindowRecord& w) { w.state.visible = true; });
}

Result<void> WindowTable::hide_window(const std::string& label) {
    // An unknown label returns its error here, so drop_focus is not reached for it. The edit and
    // the focus change are two separate lock periods.
    PM_TRY_VOID(change_window(label, [](WindowRecord& w) { w.state.visible = false; }));
    drop_focus(label);
    return ok();
}

// A hidden or minimised window no longer has the focus.
void WindowTable::drop_focus(const std::string& label) {
    // Does nothing for a window that is not the focused one. The flag carries the outcome out of
    // the locked block, so that the event is sent with the mutex free.
    bool was_focused = false;
    {
        std::lock_guard lock(mutex_);
        if (focused_ == label) {
            focused_.reset();
            if (auto it = windows_.find(label); it != windows_.end()) it->second.state.focused = false;
            was_focused = true;
        }
    }
    if (was_focused) window_event(WindowEvent::Kind::Focused, label, false);
}

Result<void> WindowTable::focus_window(const std::string& label) {
    std::optional<std::string> previous;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        // Checked before anything is changed: a failed request leaves the present focus where it
        // is.
        if (it == windows_.end()) return error(no_window(label));
        // Asking again for the window that has the focus sends no second event.
        if (focused_ == label) return ok();
        previous = focused_;
        // The focused flag in the old record and focused_ change under one lock, so a reader does
        // not see two focused windows halfway through.
        if (previous)
            if (auto before = windows_.find(*previous); before != windows_.end()) before->second.state.focused = false;
        it->second.state.focused = true;
        it->second.state.minimized = false;
        focused_ = label;
    }
    // Loss is reported before gain: with a focused, focusing b sends (a, false) and then (b,
    // true).
    if (previous) window_event(WindowEvent::Kind::Focused, *previous, false);
    window_event(WindowEvent::Kind::Focused, label, true);
    return ok();
}

Result<void> WindowTable::unminimize_window(const std::string& label) {
    return change_window(label, [](WindowRecord& w) { w.state.minimized = false; });
}

Result<void> WindowTable::minimize_window(const std::string& label) {
    PM_TRY_VOID(change_window(label, [](WindowRecord& w) { w.state.minimized = true; }));
    drop_focus(label);
    return ok();
}

Result<void> WindowTable::set_maximized(const std::string& label, bool maximized) {
    return change_window(label, [maximized](WindowRecord& w) {
        w.flags.maximized = maximized;
        // Maximising also brings a minimised window back. Ending the maximised state leaves the
        // minimised flag alone.
        if (maximized) w.state.minimized = false;
    });
}

Result<WindowFlags> WindowTable::window_flags(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return error(no_window(label));
    return it->second.flags;
}

Result<void> WindowTable::set_window_size(const std::string& label, Size size) {
    // The scale is looked up again because a new size moves the centre, which may then lie on
    // another monitor.
    PM_TRY_VOID(change_window(label, [&](WindowRecord& w) {
        w.logical_size = size;
        apply_scale(w);
    }));
    // Sent after the lock is released, and also when the size equals the old one.
    window_event(WindowEvent::Kind::Resized, label, false);
    return ok();
}

Result<void> WindowTable::set_window_position(const std::string& label, Position position) {
    // As with a resize, a move can change the scale, and with it the physical size as well as the
    // position. Only Moved is reported.
    PM_TRY_VOID(change_window(label, [&](WindowRecord& w) {
        w.logical_position = position;
        apply_scale(w);
    }));
    window_event(WindowEvent::Kind::Moved, label, false);
    return ok();
}

Result<void> WindowTable::set_window_title(const std::string& label, const std::string& title) {
    return change_window(label, [&](WindowRecord& w) { w.state.title = title; });
}

Result<void> WindowTable::set_window_background(const std::string& label, std::uint32_t rgba) {
    return change_window(label, [&](WindowRecord& w) { w.options.background_rgba = rgba; });
}

Result<void> WindowTable::navigate_window(const std::string& label, const std::string& url) {
    // The guard is copied out so that it can run unlocked and stays alive even if the window is
    // closed meanwhile.
    NavigationGuard guard;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return error(no_window(label));
        guard = it->second.options.navigation_guard;
    }
    auto absolute = resolve_url_(url);
    // The guard sees the resolved URL, not the path passed in. A window without a guard may go
    // anywhere. A refusal leaves state.url unchanged and tells the pages nothing.
    if (guard && !guard(NavigationRequest{label, label, absolute, true})) return ok();
    // The record is looked up afresh, since the guard may have closed the window. In that case the
    // error is returned and the pages are not told to load.
    PM_TRY_VOID(change_window(label, [&](WindowRecord& w) { w.state.url = absolute; }));
    pages_.window_navigated(label, absolute);
    return ok();
}

Result<void> WindowTable::reload_window(const std::string& label) {
    // A reload does not ask the navigation guard and changes no state. The label check keeps the
    // pages from hearing of a window that is not in the table.
    if (!has_window(label)) return error(no_window(label));
    pages_.window_reloads(label);
    return ok();
}

Result<void> WindowTable::close_window(const std::string& label) {
    bool was_focused = false;
    {
        std::lock_guard lock(mutex_);
        if (windows_.erase(label) == 0) return error(no_window(label));
        // The panes go under the same lock as their window, so none is left behind with a
        // window_label that names nothing. erase returns the next iterator, as the erased one is
        // no longer valid.
        for (auto it = webviews_.begin(); it != webviews_.end();) {
            if (it->second.state.window_label == label) it = webviews_.erase(it);
            else ++it;
        }
        // Cleared here and not through drop_focus, because the record is already gone.
        if (focused_ == label) {
            focused_.reset();
            was_focused = true;
        }
    }
    // The order is part of the behaviour: pages end first, then the focus loss is reported, and
    // Destroyed comes last. By then has_window is false for the label, unless a window has been
    // created anew under it.
    pages_.window_removed(label);
    if (was_focused) window_event(WindowEvent::Kind::Focused, label, false);
    window_event(WindowEvent::Kind::Destroyed, label, false);
    return ok();
}

void WindowTable::person_closes(const std::string& label) {
    // The handler is asked just for a window that exists, and with the mutex free. The result is
    // dropped because the handler may have closed the window itself, which leaves nothing to do.
    if (has_window(label) && handlers_.close_requested(label)) (void)close_window(label);
}

void WindowTable::set_window_event_handler(WindowEventHandler handler) { handlers_.set_window_event_handler(std::move(handler)); }

void WindowTable::set_web_content_terminated_handler(std::function<void(const std::string&)> handler) {
    handlers_.set_web_content_terminated_handler(std::move(handler));
}

std::optional<std::string> WindowTable::focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
}

void WindowTable::minimize_focused() {
    std::lock_guard lock(mutex_);
    if (focused_)
        if (auto it = windows_.find(*focused_); it != windows_.end()) it->second.state.minimized = true;
}

void WindowTable::fire_window_page_load(const std::string& label, const std::string& url, PageLoadStage stage) {
    // Copied out and called unlocked. An unknown label or an unset handler is passed over in
    // silence.
    PageLoadHandler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        handler = it->second.options.page_load_handler;
    }
    if (handler) handler(PageLoadEvent{label, label, url, stage});
}

// ---- Child web views: records with a history; no page is drawn for them.

Result<void> WindowTable::create_webview(WebviewOptions options) {
    if (options.label.empty()) return error("a web view needs a label");
    // Label and URL are copied because options is moved into the record before the first load
    // needs them.
    std::string label = options.label;
    std::string url = options.url;
    {
        std::lock_guard lock(mutex_);
        if (!windows_.count(options.window_label)) return error(no_window(options.window_label));
        // A pane may share its label neither with another pane nor with a window.
        if (webviews_.count(label) || windows_.count(label)) return error("a web view with label " + label + " already exists");
        WebviewState state;
        state.label = label;
        state.window_label = options.window_label;
        state.position = options.position;
        state.size = options.size;
        state.visible = true;
        state.user_agent = options.user_agent;
        state.initialization_script = options.initialization_script;
        webviews_.emplace(label, WebviewRecord{std::move(options), std::move(state)});
    }
    // The history starts empty and this load makes its first entry. If the guard refuses the URL,
    // creation still succeeds and the pane stays, with no history and one refused decision.
    return load_in_webview(label, url, /*push=*/true);
}

bool WindowTable::has_webview(const std::string& label) const {
    std::lock_guard lock(mutex_);
    return webviews_.count(label) > 0;
}

std::vector<std::string> WindowTable::webview_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, record] : webviews_) labels.push_back(label);
    return labels;
}

Result<WebviewState> WindowTable::webview_state(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return error(no_webview(label));
    return it->second.state;
}

Result<void> WindowTable::navigate_webview(const std::string& label, const std::string& url) {
    if (!has_webview(label)) return error(no_webview(label));
    // The URL is used as given. It does not pass through resolve_url_, as a window's does.
    return load_in_webview(label, url, true);
}

Result<void> WindowTable::reload_webview(const std::string& label) {
    std::string url;
    {
        std::lock_guard lock(mutex_);
        auto it = webviews_.find(label);
        if (it == webviews_.end()) return error(no_webview(label));
        url = it->second.state.url;
    }
    // The handler hears the current URL again. Neither the guard nor the history takes part.
    fire_page_load_for_webview(label, url);
    return ok();
}

Result<void> WindowTable::set_webview_bounds(const std::string& label, Position position, Size size) {
    return change_webview(label, [&](WebviewRecord& w) {
        w.state.position = position;
        w.state.size = size;
    });
}
Result<void> WindowTable::set_webview_position(const std::string& label, Position position) {
    return change_webview(label, [&](WebviewRecord& w) { w.state.position = position; });
}
Result<void> WindowTable::set_webview_size(const std::string& label, Size size) {
    return change_webview(label, [&](WebviewRecord& w) { w.state.size = size; });
}
Result<void> WindowTable::show_webview(const std::string& label) {
    return change_webview(label, [](WebviewRecord& w) { w.state.visible = true; });
}
Result<void> WindowTable::hide_webview(const std::string& label) {
    return change_webview(label, [](WebviewRecord& w) { w.state.visible = false; });
}
Result<void> WindowTable::close_webview(const std::string& label) {
    std::lock_guard lock(mutex_);
    // Drops the record without an event, unlike close_window.
    if (webviews_.erase(label) == 0) return error(no_webview(label));
    return ok();
}

// No script engine runs here: the script is recorded, and the two history steps the panes use
// take effect as a page would make them.
Result<void> WindowTable::eval_in_webview(const std::string& label, const std::string& script) {
    // Recorded before any history step, so the script stays in the list even when the step leads
    // nowhere or is refused.
    PM_TRY_VOID(change_webview(label, [&](WebviewRecord& w) { w.state.evaluated_scripts.push_back(script); }));
    // The whole text must match: with a semicolon or a space added, the script is recorded and has
    // no other effect.
    if (script == "window.history.back()") return step_history(label, -1);
    if (script == "window.history.forward()") return step_history(label, +1);
    return ok();
}

// Tells the caller whether the page may go on. A main-frame navigation is carried out as a load
// and enters the history, while one in a subframe is just put to the guard and recorded.
Result<bool> WindowTable::page_navigates(const std::string& label, const std::string& url, bool main_frame) {
    if (main_frame) {
        PM_TRY_VOID(load_in_webview(label, url, true));
        auto state = PM_TRY(webview_state(label));
        // load_in_webview returns ok for a refusal too, so the answer is read from the last
        // recorded guard decision.
        return !state.guard_decisions.empty() && state.guard_decisions.back().allowed;
    }
    return guard_webview(label, url, false);
}

Result<bool> WindowTable::page_opens_window(const std::string& label, const std::string& url) {
    // Without a handler the answer is false, the opposite of the navigation guard, whose absence
    // means yes.
    auto hook = PM_TRY(webview_hook(label, &WebviewOptions::new_window_handler));
    // The shell never opens a window itself, whatever the handler answers.
    return hook.call ? hook.call(NavigationRequest{hook.window_label, label, url, true}) : false;
}

// ---- Helpers

Result<void> WindowTable::change_window(const std::string& label, const std::function<void(WindowRecord&)>& fn) {
    // fn runs with mutex_ held, so it must not call the table's own locking methods or outside
    // hooks. It is not called at all for an unknown label.
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return error(no_window(label));
    fn(it->second);
    return ok();
}

Result<void> WindowTable::change_webview(const std::string& label, const std::function<void(WebviewRecord&)>& fn) {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return error(no_webview(label));
    fn(it->second);
    return ok();
}

// A pane's hook and its window, copied out: hooks run without the table's lock.
Result<WindowTable::WebviewHook> WindowTable::webview_hook(const std::string& label,
                                                           NavigationGuard WebviewOptions::*which) {
    std::lock_guard lock(mutex_);
    auto it = webviews_.find(label);
    if (it == webviews_.end()) return error(no_webview(label));
    // The member pointer picks which hook to copy, so the guard and the new-window handler share
    // this lookup. The copy may be empty, and callers test it before use.
    return WebviewHook{it->second.options.*which, it->second.state.window_label};
}

// Asks the pane's guard and records its answer.
Result<bool> WindowTable::guard_webview(const std::string& label, const std::string& url, bool main_frame) {
    auto hook = PM_TRY(webview_hook(label, &WebviewOptions::navigation_guard));
    // An unset guard allows everything, and that yes is recorded like any other. The pane may be
    // closed while the guard runs, and then the decision is returned without being recorded.
    bool allowed = !hook.call || hook.call(NavigationRequest{hook.window_label, label, url, main_frame});
    (void)change_webview(label, [&](WebviewRecord& w) { w.state.guard_decisions.push_back({url, main_frame, allowed}); });
    return allowed;
}

Result<void> WindowTable::load_in_webview(const std::string& label, const std::string& url, bool push) {
    // A refused load is a success that changes nothing but the list of decisions.
    if (!PM_TRY(guard_webview(label, url, true))) return ok();
    PM_TRY_VOID(change_webview(label, [&](WebviewRecord& w) {
        if (push) {
            auto& history = w.state.history;
            // A new load cuts off the forward entries: with [a, b, c] at index 1, loading d keeps
            // [a, b], adds d and sets the index to 2. An empty history has no current entry and is
            // not resized.
            if (!history.empty()) history.resize(w.state.history_index + 1);
            history.push_back(url);
            w.state.history_index = history.size() - 1;
        }
        w.state.url = url;
    }));
    fire_page_load_for_webview(label, url);
    return ok();
}

Result<void> WindowTable::step_history(const std::string& label, int step) {
    std::string url;
    {
        std::lock_guard lock(mutex_);
        auto it = webviews_.find(label);
        if (it == webviews_.end()) return error(no_webview(label));
        auto& state = it->second.state;
        // Signed arithmetic, since an unsigned index 0 minus 1 would wrap to a huge number. At
        // index 0 a step back gives -1, and in a history of three, a step forward from index 2
        // gives 3. Both end here as a success without a move.
        auto target = static_cast<long>(state.history_index) + step;
        if (target < 0 || target >= static_cast<long>(state.history.size())) return ok();
        url = state.history[static_cast<std::size_t>(target)];
    }
    // The guard is asked for history steps too, before the index moves, so a refused step leaves
    // the pane on its current entry.
    if (!PM_TRY(guard_webview(label, url, true))) return ok();
    PM_TRY_VOID(change_webview(label, [&](WebviewRecord& w) {
        // Just the index moves. The entries stay, so a step back can be undone by a step forward.
        w.state.history_index = static_cast<std::size_t>(static_cast<long>(w.state.history_index) + step);
        w.state.url = url;
    }));
    fire_page_load_for_webview(label, url);
    return ok();
}

void WindowTable::fire_page_load_for_webview(const std::string& label, const std::string& url) {
    PageLoadHandler handler;
    std::string window_label;
    {
        std::lock_guard lock(mutex_);
        auto it = webviews_.find(label);
        if (it == webviews_.end()) return;
        handler = it->second.options.page_load_handler;
        window_label = it->second.state.window_label;
    }
    if (!handler) return;
    // Both stages are reported back to back, as nothing is really loaded. The handler and labels
    // are local copies, so the second call still works if the first one closes the pane.
    handler(PageLoadEvent{window_label, label, url, PageLoadStage::Started});
    handler(PageLoadEvent{window_label, label, url, PageLoadStage::Finished});
}

} // namespace pm::shell::headless
