// The dialog facility: message boxes and the open and save pickers. What a person picks becomes
// reachable for the file-system operations and the asset scheme.
#include "shell/facility/facility.hpp"

#include "pm/json.hpp"
#include "shell/path_scope.hpp"

namespace pm::shell::facility {

namespace fs = std::filesystem;

namespace {

// Shared by the open and save pickers. Absent options don't fail the request: a missing title
// becomes empty, and without "defaultPath" the default path is left unset.
FileDialog file_dialog(const Request& r) {
    FileDialog dialog;
    dialog.title = r.text("title").value_or("");
    if (auto p = r.text("defaultPath")) dialog.default_path = fs::path(*p);
    dialog.directory = r.flag("directory");
    dialog.multiple = r.flag("multiple");
    dialog.recursive = r.flag("recursive");
    return dialog;
}

} // namespace

void register_dialog_facility(Registrar& r) {
    r.add("dialog|message", PluginKind::Dialog, [](const Request& req) -> std::optional<Answer> {
        MessageDialog dialog;
        dialog.title = req.text("title").value_or("");
        dialog.message = req.text("message").value_or("");
        auto kind = req.text("kind").value_or("info");
        // Any kind other than "warning" and "error" is shown as Info, an unknown word included.
        dialog.kind = kind == "warning" ? MessageDialog::Kind::Warning
                      : kind == "error" ? MessageDialog::Kind::Error
                                        : MessageDialog::Kind::Info;
        auto answer = req.shell.dialogs().message(dialog);
        return answer ? value(*answer) : failure(answer.error());
    });
    r.add("dialog|open", PluginKind::Dialog, [](const Request& req) -> std::optional<Answer> {
        auto dialog = file_dialog(req);
        auto picked = req.shell.dialogs().open(dialog);
        if (!picked) return failure(picked.error());
        // An empty selection is answered with null, not a failure, and must return here because
        // front() below needs at least one path.
        if (picked->empty()) return null_value();
        // "recursive" counts only together with "directory": with recursive alone, the pick is
        // still handed over as a single file.
        auto how = !dialog.directory ? HandedPath::PickedFile
                   : dialog.recursive ? HandedPath::PickedFolderRecursive
                                      : HandedPath::PickedFolder;
        // Access is granted before the answer goes out, so the page can use a path as soon as it
        // receives it.
        for (const auto& p : *picked) allow_handed_over(req.shell.file_system(), req.shell.asset_scope(), p, how);
        // The shape follows the request, not the number picked: with "multiple" set, even one path
        // comes back as an array of one.
        if (!dialog.multiple) return value(picked->front().string());
        OrderedJson list = OrderedJson::array();
        for (const auto& p : *picked) list.push_back(p.string());
        return value(std::move(list));
    });
    r.add("dialog|save", PluginKind::Dialog, [](const Request& req) -> std::optional<Answer> {
        auto picked = req.shell.dialogs().save(file_dialog(req));
        if (!picked) return failure(picked.error());
        // Two layers are unwrapped: the outer result tells whether the dialog worked, the inner
        // one whether a path was chosen. No choice gives null and grants nothing.
        if (!*picked) return null_value();
        allow_handed_over(req.shell.file_system(), req.shell.asset_scope(), **picked, HandedPath::PickedFile);
        return value((*picked)->string());
    });
}

} // namespace pm::shell::facility
