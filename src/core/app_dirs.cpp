#include "core/app_dirs.hpp"

namespace pm::core {

namespace fs = std::filesystem;

AppDirs AppDirs::of_home(std::optional<fs::path> home) {
    AppDirs dirs;
    if (home && home->empty()) home.reset();
    dirs.data = home ? *home / kDataFolderName : fs::path(".");
    dirs.home = std::move(home);
    return dirs;
}

std::optional<fs::path> AppDirs::home_data() const {
    if (!home) return std::nullopt;
    return data;
}

fs::path AppDirs::home_of_data(const std::optional<fs::path>& data) {
    if (!data || data->filename() != kDataFolderName || !data->has_parent_path()) return {};
    return data->parent_path();
}

fs::path AppDirs::data_or_local() const { return home ? data : fs::path(".") / kDataFolderName; }

} // namespace pm::core
