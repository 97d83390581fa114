// shell/gtk/dialogs.hpp: message boxes and file pickers as GTK's own dialogs.
#pragma once
#include "shell/gtk/main_queue.hpp"
#include "shell/plugins.hpp"
#include <thread>

namespace pm::shell::gtk {

class GtkDialogs final : public Dialogs {
public:
    // Made on the main thread.
    explicit GtkDialogs(MainQueue& queue);
    Result<std::size_t> message(const MessageDialog& dialog) override;
    Result<std::vector<std::filesystem::path>> open(const FileDialog& dialog) override;
    Result<std::optional<std::filesystem::path>> save(const FileDialog& dialog) override;

private:
    template <class R, class F>
    R on_main(F fn);
    MainQueue& queue_;
    std::thread::id main_thread_;
};

} // namespace pm::shell::gtk
