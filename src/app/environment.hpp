// app/environment.hpp: the process environment, read once at start-up into one value whose parts
// are handed to the subsystems that use them, as the home's folders are. Nothing else in the
// program reads a variable; a child's environment is ours with its changes on top
// (platform/spawn.hpp).
#pragma once
#include "core/app_dirs.hpp"
#include "core/device_identity.hpp"
#include "desktop/i18n.hpp"
#include "net/proxy_rules.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pm::app {

// A variable's value, or none when it is not set.
using VariableLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct Environment {
    // HOME.
    core::AppDirs dirs;

    // Where outside services are reached instead of their built-in addresses
    // (PELLOMARIX_<SERVICE>_URL and the keys beside them); none, as for an empty value, keeps the
    // built-in one.
    struct Services {
        std::optional<std::string> update_url;      // PELLOMARIX_UPDATE_URL
        std::optional<std::string> update_pubkey;   // PELLOMARIX_UPDATE_PUBKEY
        std::optional<std::string> codex_download_url;  // PELLOMARIX_CODEX_DOWNLOAD_URL
        std::optional<std::string> codex_pubkey;        // PELLOMARIX_CODEX_PUBKEY
        std::optional<std::string> petdex_url;          // PELLOMARIX_PETDEX_URL
        std::optional<std::string> petdex_asset_url;    // PELLOMARIX_PETDEX_ASSET_URL
        std::optional<std::string> telegram_api_url;    // PELLOMARIX_TELEGRAM_API_URL
        std::optional<std::string> dingtalk_api_url;    // PELLOMARIX_DINGTALK_API_URL
        std::optional<std::string> feishu_url;          // PELLOMARIX_FEISHU_URL
        std::optional<std::string> wecom_origin;        // PELLOMARIX_WECOM_ORIGIN
        std::optional<std::string> connectivity_check_url;  // PELLOMARIX_CONNECTIVITY_CHECK_URL
        std::optional<std::string> model_prices_url;    // PELLOMARIX_MODEL_PRICES_URL
        std::optional<std::string> space_base_url;      // PELLOMARIX_SPACE_BASE_URL (the service is off without it)
        std::optional<std::string> space_client_id;     // PELLOMARIX_SPACE_CLIENT_ID
        // PELLOMARIX_GROK_AUTH_URL, PELLOMARIX_GROK_DOMAIN, PELLOMARIX_GROK_CLIENT_ID and
        // PELLOMARIX_GROK_API_URL: the sign-in's service instead of the one built in.
        std::optional<std::string> grok_auth_url;
        std::optional<std::string> grok_domain;
        std::optional<std::string> grok_client_id;
        std::optional<std::string> grok_api_url;
    } services;
    // A CA file every outbound request trusts beside the system's (PELLOMARIX_EXTRA_CA_FILE).
    std::optional<std::filesystem::path> extra_ca_file;

    // The proxy variables (HTTP_PROXY, https_proxy, ALL_PROXY, NO_PROXY, …): the proxy of outbound
    // requests that name none, and what children learn they inherited.
    net::ProxyVariables proxy;
    // What children inherit that their environments build on: PATH, SHELL and LANG.
    std::optional<std::string> path;
    std::optional<std::string> shell;
    std::optional<std::string> lang;
    // TMPDIR.
    std::optional<std::string> tmpdir;
    // The XDG base directories as given (XDG_CONFIG_HOME, …, XDG_RUNTIME_DIR): empty or relative
    // ones are for their users to ignore.
    struct Xdg {
        std::optional<std::string> config_home;
        std::optional<std::string> data_home;
        std::optional<std::string> cache_home;
        std::optional<std::string> state_home;
        std::optional<std::string> runtime_dir;
    } xdg;
    // COMPUTERNAME and HOSTNAME: what the device is called when the system gives no host name.
    core::device_identity::HostNameFallbacks host_names;
    // The locale of a UI language that follows the system: LANGUAGE, LC_ALL, LC_MESSAGES, LANG.
    desktop::Locale system_locale = desktop::Locale::En;
    // DBUS_SESSION_BUS_ADDRESS.
    std::optional<std::string> session_bus_address;
    // The floating ball's screenshot programs (PELLOMARIX_SCREEN_CAPTURE_PROGRAM and
    // PELLOMARIX_IMAGE_RESIZE_PROGRAM; an empty one keeps the default).
    std::string screen_capture_program;
    std::string image_resize_program;

    // The window shell: PELLOMARIX_SHELL ("headless" or "gtk"; none or empty: chosen by the
    // display), and whether a display is named (DISPLAY or WAYLAND_DISPLAY, not empty).
    std::optional<std::string> forced_shell;
    bool display = false;
    // DISPLAY as given ("" when unset), and whether PELLOMARIX_DEVTOOLS is set (the GTK shell's
    // views get developer extras, and the console shows Debug lines in a release build too).
    std::string display_name;
    bool devtools = false;

    // The switches only tests set, which keep a run fast and harmless.
    struct TestSwitches {
        // PELLOMARIX_TEST_TIME_SCALE: whether it is set at all, and the factor it names (above 0,
        // at most 1; 1 for anything else).
        bool time_scale_set = false;
        double time_scale = 1.0;
        // PELLOMARIX_TEST_SIDECAR_PORTS: "<first>-<last>", the ports the run's sidecars are given.
        std::optional<std::string> sidecar_ports;
        // PELLOMARIX_TEST_KILL_TABLE: the JSON of the markers the stale-process cleanup matches.
        std::optional<std::string> kill_table;
    } test;

    // Reads every part through `variable`.
    static Environment read(const VariableLookup& variable);
    // The process's environment as it is now: what main reads, once.
    static Environment of_process();
};

} // namespace pm::app
