/*
 * Builds an Environment through a lookup function, so the same reading works over the real process
 * environment or any other source. of_process copies the environment block into a map and hands
 * read a lookup over it. Settings read through non_empty treat an empty value as unset; the others
 * keep an empty value apart from a missing one.
 */
#include "app/environment.hpp"

#include "runtime/runtime.hpp"

#include <map>

// Declared at global scope, because inside the namespace it would name a different variable.
extern char** environ;

namespace pm::app {

namespace fs = std::filesystem;

namespace {

// A value that says something: unset and empty both leave the setting as it is.
std::optional<std::string> non_empty(const VariableLookup& variable, std::string_view name) {
    auto value = variable(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

} // namespace

Environment Environment::read(const VariableLookup& variable) {
    Environment env;
    // An empty HOME counts as no home, so of_home gets none rather than an empty path.
    auto home = non_empty(variable, "HOME");
    env.dirs = core::AppDirs::of_home(home ? std::optional<fs::path>(*home) : std::nullopt);

    env.services.update_url = non_empty(variable, "PELLOMARIX_UPDATE_URL");
    env.services.update_pubkey = non_empty(variable, "PELLOMARIX_UPDATE_PUBKEY");
    env.services.codex_download_url = non_empty(variable, "PELLOMARIX_CODEX_DOWNLOAD_URL");
    env.services.codex_pubkey = non_empty(variable, "PELLOMARIX_CODEX_PUBKEY");
    env.services.petdex_url = non_empty(variable, "PELLOMARIX_PETDEX_URL");
    env.services.petdex_asset_url = non_empty(variable, "PELLOMARIX_PETDEX_ASSET_URL");
    env.services.telegram_api_url = non_empty(variable, "PELLOMARIX_TELEGRAM_API_URL");
    env.services.dingtalk_api_url = non_empty(variable, "PELLOMARIX_DINGTALK_API_URL");
    env.services.feishu_url = non_empty(variable, "PELLOMARIX_FEISHU_URL");
    env.services.wecom_origin = non_empty(variable, "PELLOMARIX_WECOM_ORIGIN");
    env.services.connectivity_check_url = non_empty(variable, "PELLOMARIX_CONNECTIVITY_CHECK_URL");
    env.services.model_prices_url = non_empty(variable, "PELLOMARIX_MODEL_PRICES_URL");
    // These two are read as given, so an empty value is passed on as a set one, unlike the
    // neighbouring services.
    env.services.space_base_url = variable("PELLOMARIX_SPACE_BASE_URL");
    env.services.space_client_id = variable("PELLOMARIX_SPACE_CLIENT_ID");
    env.services.grok_auth_url = non_empty(variable, "PELLOMARIX_GROK_AUTH_URL");
    env.services.grok_domain = non_empty(variable, "PELLOMARIX_GROK_DOMAIN");
    env.services.grok_client_id = non_empty(variable, "PELLOMARIX_GROK_CLIENT_ID");
    env.services.grok_api_url = non_empty(variable, "PELLOMARIX_GROK_API_URL");
    if (auto ca = non_empty(variable, "PELLOMARIX_EXTRA_CA_FILE")) env.extra_ca_file = fs::path(*ca);

    // Only names that are set get an entry, and one set to an empty value keeps it.
    for (auto name : net::ProxyVariables::kNames)
        if (auto value = variable(name)) env.proxy.values.emplace(name, std::move(*value));
    env.path = variable("PATH");
    env.shell = variable("SHELL");
    env.lang = variable("LANG");
    env.tmpdir = variable("TMPDIR");
    // The values are matched to the fields by position and share one type, so a swapped pair would
    // still compile.
    env.xdg = {variable("XDG_CONFIG_HOME"), variable("XDG_DATA_HOME"), variable("XDG_CACHE_HOME"),
               variable("XDG_STATE_HOME"), variable("XDG_RUNTIME_DIR")};
    env.host_names = {variable("COMPUTERNAME"), variable("HOSTNAME")};
    env.system_locale = desktop::system_locale(
        {variable("LANGUAGE"), variable("LC_ALL"), variable("LC_MESSAGES"), variable("LANG")});
    env.session_bus_address = variable("DBUS_SESSION_BUS_ADDRESS");
    env.screen_capture_program = variable("PELLOMARIX_SCREEN_CAPTURE_PROGRAM").value_or("");
    env.image_resize_program = variable("PELLOMARIX_IMAGE_RESIZE_PROGRAM").value_or("");

    env.forced_shell = variable("PELLOMARIX_SHELL");
    // Either variable is enough: an empty DISPLAY beside WAYLAND_DISPLAY=wayland-0 gives true,
    // with display_name left empty.
    env.display = non_empty(variable, "DISPLAY") || non_empty(variable, "WAYLAND_DISPLAY");
    env.display_name = variable("DISPLAY").value_or("");
    // Presence alone counts: a value of 0 or an empty one also turns this on.
    env.devtools = variable("PELLOMARIX_DEVTOOLS").has_value();

    if (auto scale = variable("PELLOMARIX_TEST_TIME_SCALE")) {
        // Recorded before parsing, so it's true even when the text names no usable factor.
        env.test.time_scale_set = true;
        env.test.time_scale = runtime::parse_time_scale(*scale);
    }
    env.test.sidecar_ports = variable("PELLOMARIX_TEST_SIDECAR_PORTS");
    env.test.kill_table = variable("PELLOMARIX_TEST_KILL_TABLE");
    return env;
}

Environment Environment::of_process() {
    std::map<std::string, std::string, std::less<>> variables;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        // An entry without '=' has no name to file it under and is passed over. The split is at
        // the first '=', so "A=b=c" gives A the value "b=c".
        if (eq == std::string_view::npos) continue;
        // emplace doesn't overwrite, so a name listed twice keeps its first value.
        variables.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    // The lookup refers to the local map, which is enough because read calls it only while running
    // and doesn't store it.
    return read([&variables](std::string_view name) -> std::optional<std::string> {
        auto it = variables.find(name);
        if (it == variables.end()) return std::nullopt;
        return it->second;
    });
}

} // namespace pm::app
