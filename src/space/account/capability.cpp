/*
 * Turns two optional settings into a capability record and derives from it what callers need: the
 * base URL, a private data folder per environment and a JSON view. The accessors report an
 * unusable capability as an error, and the runtime scope chains them so that the first error ends
 * it. The runtime switch is separate: it comes from the config file, not from the capability.
 */
#include "space/account/capability.hpp"

#include "core/app_dirs.hpp"
#include "core/config_io.hpp"
#include "core/utils/file_io.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "pm/strings.hpp"

namespace pm::space {

namespace fs = std::filesystem;

namespace {

bool blank_text(std::string_view text) { return trim_ascii(text).empty(); }

} // namespace

std::string_view environment_name(SpaceEnvironment environment) {
    return environment == SpaceEnvironment::Dev ? "dev" : "production";
}

nlohmann::ordered_json capability_to_json(const SpaceBuildCapability& capability) {
    OrderedJson out = OrderedJson::object();
    out["available"] = capability.available;
    out["baseUrl"] = json_or_null<OrderedJson>(capability.base_url);
    out["publicClientId"] = json_or_null<OrderedJson>(capability.public_client_id);
    out["reason"] = json_or_null<OrderedJson>(capability.reason);
    OrderedJson environments = OrderedJson::array();
    for (auto e : capability.environments) environments.push_back(std::string(environment_name(e)));
    out["environments"] = std::move(environments);
    out["activeEnvironment"] = std::string(environment_name(capability.active_environment));
    return out;
}

SpaceBuildCapability capability_from_settings(const std::optional<std::string>& base_url,
                                              const std::optional<std::string>& client_id) {
    SpaceBuildCapability capability;
    // The default record is already switched off and carries its reason. A client id given without
    // a base URL is dropped here.
    if (!base_url || blank_text(*base_url)) return capability;
    capability.available = true;
    // Blankness is tested on trimmed text, but the value is stored as given, surrounding spaces
    // included.
    capability.base_url = *base_url;
    // The default holds the "not enabled" text, which would otherwise show up beside available =
    // true.
    capability.reason.reset();
    if (client_id && !blank_text(*client_id)) capability.public_client_id = *client_id;
    return capability;
}

Result<SpaceBuildCapability> ensure_space_available(const SpaceBuildCapability& capability) {
    if (capability.available) return capability;
    // The fixed text serves a record that is unavailable but has no reason.
    return error(capability.reason ? *capability.reason : std::string("Dazo Zerer is not available in this build"));
}

Result<std::string> capability_base_url(const SpaceBuildCapability& capability) {
    // Tested apart from `available`, since the fields are public and a record can be marked
    // available without a URL.
    if (!capability.base_url || blank_text(*capability.base_url))
        return error("Dazo Zerer build capability is missing baseUrl");
    return *capability.base_url;
}

Result<fs::path> space_data_dir_for_environment(const core::AppDirs& dirs, SpaceEnvironment environment) {
    auto data = dirs.home_data();
    if (!data) return error("Home dir not found");
    fs::path dir = *data / "space";
    // The Dev folder lies inside the production one, so removing the production folder removes
    // both.
    if (environment == SpaceEnvironment::Dev) dir /= "dev";
    // It holds the account's session token: only its owner may look inside.
    if (auto made = core::utils::create_private_folders(dir); !made)
        return error("Failed to create Space data dir: " + made.error().text());
    return dir;
}

bool team_space_runtime_enabled(const core::AppDirs& dirs) {
    auto path = core::config_json_path(dirs.home_data());
    // A missing home, an unreadable config or one that is not an object all count as switched off;
    // no error reaches the caller.
    if (!path) return false;
    auto parsed = core::read_config_file(*path);
    if (!parsed || !parsed->is_object()) return false;
    auto it = parsed->find("teamSpaceEnabled");
    // The type is tested before get<bool>, which throws on other types. The string "true" and the
    // number 1 both give false.
    return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

Result<std::pair<std::string, fs::path>> space_runtime_scope(const SpaceBuildCapability& capability,
                                                             const core::AppDirs& dirs) {
    auto available = PM_TRY(ensure_space_available(capability));
    auto base = PM_TRY(capability_base_url(available));
    // The folder comes last because asking for it creates it; an unavailable capability or a
    // missing URL leaves nothing on disk.
    auto dir = PM_TRY(space_data_dir_for_environment(dirs, available.active_environment));
    return std::pair{std::move(base), std::move(dir)};
}

} // namespace pm::space
