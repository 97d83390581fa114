// GTK's own dialogs, run modally on the main thread whichever thread asks.
#include "shell/gtk/dialogs.hpp"

#include <future>
#include <gtk/gtk.h>

namespace pm::shell::gtk {

namespace {

// Extensions come without a dot: a filter named "Images" with png and jpg gets the patterns
// "*.png" and "*.jpg". With no filters the chooser is left unrestricted.
void apply_filters(GtkFileChooser* chooser, const FileDialog& dialog) {
    for (const auto& [name, extensions] : dialog.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name.c_str());
        for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        // The chooser takes over the new filter's floating reference, so nothing is unreferenced
        // here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// GTK hands over both the list and its strings. Each name is copied into a path before it is
// freed, and the nodes go last; a null list gives an empty vector.
std::vector<std::filesystem::path> chosen(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> out;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* i = names; i; i = i->next) {
        out.emplace_back(static_cast<char*>(i->data));
        g_free(i->data);
    }
    g_slist_free(names);
    return out;
}

} // namespace

// The constructing thread is recorded as the main thread, so build this object on the thread that
// runs GTK.
GtkDialogs::GtkDialogs(MainQueue& queue) : queue_(queue), main_thread_(std::this_thread::get_id()) {}

template <class R, class F>
R GtkDialogs::on_main(F fn) {
    // The `gtk::` qualifier is needed: inside the class the bare name finds this member, not the
    // free function that takes the queue and thread id.
    return gtk::on_main<R>(queue_, main_thread_, std::move(fn));
}

Result<std::size_t> GtkDialogs::message(const MessageDialog& dialog) {
    // The closure holds its own copy of the request, so it does not refer to the caller's object.
    return on_main<Result<std::size_t>>([dialog]() -> Result<std::size_t> {
        GtkMessageType type = dialog.kind == MessageDialog::Kind::Error     ? GTK_MESSAGE_ERROR
                              : dialog.kind == MessageDialog::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                            : GTK_MESSAGE_INFO;
        // Passing the text through "%s" keeps a message such as "50% done" from being read as a
        // format string.
        GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
        gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
        // The fallback also keeps the list non-empty, which `buttons.size() - 1` below relies on.
        auto buttons = dialog.buttons.empty() ? std::vector<std::string>{"OK"} : dialog.buttons;
        // Each button's index is its response id. GTK's own responses are negative, so they can't
        // collide: with Save, Discard, Cancel, clicking Discard gives 1, while closing the window
        // gives a negative value and returns 2.
        for (std::size_t i = 0; i < buttons.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(box), buttons[i].c_str(), static_cast<gint>(i));
        gint response = gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        // Closing the dialog picks the last button (the one that cancels, where there are several).
        if (response < 0 || static_cast<std::size_t>(response) >= buttons.size()) return buttons.size() - 1;
        return static_cast<std::size_t>(response);
    });
}

Result<std::vector<std::filesystem::path>> GtkDialogs::open(const FileDialog& dialog) {
    return on_main<Result<std::vector<std::filesystem::path>>>([dialog]() -> Result<std::vector<std::filesystem::path>> {
        auto action = dialog.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkWidget* box = gtk_file_chooser_dialog_new(dialog.title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                     "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(box);
        gtk_file_chooser_set_select_multiple(chooser, dialog.multiple);
        if (dialog.default_path) {
            // With an error code the check doesn't throw; a path that is missing or can't be
            // examined counts as a file.
            std::error_code ec;
            if (std::filesystem::is_directory(*dialog.default_path, ec))
                gtk_file_chooser_set_current_folder(chooser, dialog.default_path->c_str());
            else
                gtk_file_chooser_set_filename(chooser, dialog.default_path->c_str());
        }
        apply_filters(chooser, dialog);
        std::vector<std::filesystem::path> out;
        // The selection must be read before the widget is destroyed. Cancelling is not an error:
        // the result is an empty list.
        if (gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_ACCEPT) out = chosen(chooser);
        gtk_widget_destroy(box);
        return out;
    });
}

Result<std::optional<std::filesystem::path>> GtkDialogs::save(const FileDialog& dialog) {
    return on_main<Result<std::optional<std::filesystem::path>>>([dialog]() -> Result<std::optional<std::filesystem::path>> {
        GtkWidget* box = gtk_file_chooser_dialog_new(dialog.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                     GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(box);
        // GTK asks about replacing an existing file while the dialog runs, so an accept arrives
        // only after the person has agreed.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (dialog.default_path) {
            std::error_code ec;
            if (std::filesystem::is_directory(*dialog.default_path, ec)) {
                gtk_file_chooser_set_current_folder(chooser, dialog.default_path->c_str());
            } else {
                // Folder and name are set apart because the suggested file may not exist yet:
                // /tmp/report.txt opens /tmp with report.txt typed in.
                gtk_file_chooser_set_current_folder(chooser, dialog.default_path->parent_path().c_str());
                gtk_file_chooser_set_current_name(chooser, dialog.default_path->filename().c_str());
            }
        }
        apply_filters(chooser, dialog);
        std::optional<std::filesystem::path> out;
        if (gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_ACCEPT) {
            // Multiple selection is not enabled here, so the first path is the choice; cancelling
            // leaves the optional empty.
            auto picked = chosen(chooser);
            if (!picked.empty()) out = picked.front();
        }
        gtk_widget_destroy(box);
        return out;
    });
}

} // namespace pm::shell::gtk
