/*
 * Lets dropped paths into the scopes and then tells the window about the ones let in, so a page
 * hears of a path after it may use it.
 */
#include "shell/file_drop.hpp"

#include "pm/json.hpp"
#include "shell/path_scope.hpp"

namespace pm::shell {

void accept_dropped_paths(Shell& shell, const std::string& window_label, const std::vector<std::string>& paths,
                          Position position) {
    OrderedJson accepted = OrderedJson::array();
    for (const auto& text : paths) {
        // A refused path is left out alone; the others still go through.
        if (text.empty() || text.front() != '/' || !refuse_nul(text)) continue;
        allow_handed_over(shell.file_system(), shell.asset_scope(), std::filesystem::path(text), HandedPath::Dropped);
        accepted.push_back(text);
    }
    if (accepted.empty()) return;
    OrderedJson payload{{"paths", std::move(accepted)}, {"position", {{"x", position.x}, {"y", position.y}}}};
    (void)shell.page_events().emit_to(window_label, std::string(kDragDropEvent), payload);
}

} // namespace pm::shell
