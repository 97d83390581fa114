#include "shell/gtk/desktop.hpp"

#include "shell/gtk/dialogs.hpp"
#include "shell/recording_plugins.hpp"

namespace pm::shell::gtk {

namespace {

class DesktopImpl final : public Desktop {
public:
    DesktopImpl(MainQueue& queue, DesktopHooks hooks)
        : dialogs_(queue),
          shortcuts_([&queue](std::function<void()> fn) { (void)queue.post(std::move(fn)); }),
          tray_([&queue](std::function<void()> fn) { (void)queue.post(std::move(fn)); }),
          hooks_(std::move(hooks)) {}

    Dialogs& dialogs() override { return dialogs_; }
    Notifications& notifications() override { return notifications_; }
    GlobalShortcuts& shortcuts() override { return shortcuts_; }
    Tray& tray() override { return tray_; }

private:
    GtkDialogs dialogs_;
    RecordingNotifications notifications_;
    RecordingGlobalShortcuts shortcuts_;
    RecordingTray tray_;
    DesktopHooks hooks_;
};

} // namespace

std::unique_ptr<Desktop> make_desktop(MainQueue& queue, const std::filesystem::path&, DesktopHooks hooks) {
    return std::make_unique<DesktopImpl>(queue, std::move(hooks));
}

} // namespace pm::shell::gtk
