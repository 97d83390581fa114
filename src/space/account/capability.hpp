// space/account/capability.hpp: whether this build may use the Dazo Zerer service, where it lives,
// the data folder of each environment and the `teamSpaceEnabled` switch. The capability is read
// once at start into the shared state and never changes while the program runs.
#pragma once
#include "core/app_dirs.hpp"
#include "pm/result.hpp"
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pm::space {

enum class SpaceEnvironment { Production, Dev };
// "production", "dev".
std::string_view environment_name(SpaceEnvironment environment);

inline constexpr const char* kNotEnabledReason = "Dazo Zerer is not enabled in this build";

struct SpaceBuildCapability {
    bool available = false;
    std::optional<std::string> base_url;
    std::optional<std::string> public_client_id;
    std::optional<std::string> reason = std::string(kNotEnabledReason);
    std::vector<SpaceEnvironment> environments{SpaceEnvironment::Production};
    SpaceEnvironment active_environment = SpaceEnvironment::Production;
};
// {"available","baseUrl","publicClientId","reason","environments","activeEnvironment"}; absent
// values are null.
nlohmann::ordered_json capability_to_json(const SpaceBuildCapability& capability);

// The capability of this run: off unless `base_url` (the program's PELLOMARIX_SPACE_BASE_URL)
// names the service, with `client_id` (PELLOMARIX_SPACE_CLIENT_ID) when given; a blank value
// counts as none. Made once, at start.
SpaceBuildCapability capability_from_settings(const std::optional<std::string>& base_url,
                                              const std::optional<std::string>& client_id);

// The capability itself when available; its reason (or a fixed text) otherwise.
Result<SpaceBuildCapability> ensure_space_available(const SpaceBuildCapability& capability);
// `baseUrl` as stored; an absent or blank one is an error.
Result<std::string> capability_base_url(const SpaceBuildCapability& capability);

// <data>/space or <data>/space/dev of `dirs`, created with missing parents; "Home dir not found"
// without a home.
Result<std::filesystem::path> space_data_dir_for_environment(const core::AppDirs& dirs, SpaceEnvironment environment);
// `teamSpaceEnabled` of <data>/config.json, read afresh: true only for the JSON boolean true.
bool team_space_runtime_enabled(const core::AppDirs& dirs);
// (base URL, data folder) of the background connector.
Result<std::pair<std::string, std::filesystem::path>> space_runtime_scope(const SpaceBuildCapability& capability,
                                                                          const core::AppDirs& dirs);

} // namespace pm::space
