/*
 * Works out which user skills are switched off, from two JSON files in the data folder.
 * switched_off_user_skills joins the disabled list of one with the tool-creator gate of the other.
 * No reader reports why it failed, and nothing is cached, so a later call sees changed files.
 */
#include "workspace_files/skills_config.hpp"

#include "core/config_io.hpp"
#include "core/utils/bom.hpp"
#include "core/utils/file_io.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/strings.hpp"

#include <algorithm>
#include <array>

namespace pm::workspace_files {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> kRequiredSystemSkills = {
    "brantovo-cli",         "brantovo-docs",          "task-alignment",           "task-implement",
    "brantovo-memory-molt", "brantovo-memory-update", "brantovo-memory-gardener",
};

// No byte-order mark is skipped: the JSON reader would skip one by itself, so such a file fails.
std::optional<nlohmann::json> parse_regular_json(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto text = read_utf8_file(path);
    if (!text) return std::nullopt;
    if (core::utils::strip_bom(*text).size() != text->size()) return std::nullopt;
    auto value = parse_json(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

} // namespace

std::optional<std::string> read_utf8_file(const fs::path& path) {
    auto read = core::utils::read_file_if_present(path);
    // Both the result and the optional inside it must hold a value before the text can be checked;
    // a failure at any of the three steps looks the same to the caller.
    if (!read || !*read || !is_valid_utf8(**read)) return std::nullopt;
    return std::move(**read);
}

bool is_required_system_skill(std::string_view folder_name) {
    for (auto name : kRequiredSystemSkills)
        if (name == folder_name) return true;
    return false;
}

std::vector<std::string> read_disabled_list(const fs::path& data_dir) {
    // No byte-order mark is skipped here: such a file does not parse, and nothing is switched off.
    auto config = parse_regular_json(data_dir / "skills-config.json");
    if (!config || !config->is_object()) return {};
    auto it = config->find("disabled");
    if (it == config->end()) return {};
    if (!it->is_array()) return {};
    std::vector<std::string> names;
    for (const auto& name : *it) {
        // One entry of another type voids the whole list: ["a", 5] gives an empty list, not "a".
        if (!name.is_string()) return {};  // the file does not parse as a skills config
        names.push_back(name.get<std::string>());
    }
    // Filtering here means that listing a required system skill in the file has no effect on
    // callers.
    std::erase_if(names, [](const std::string& name) { return is_required_system_skill(name); });
    return names;
}

bool read_cli_tool_registry_enabled(const fs::path& data_dir) {
    core::ConfigReadOptions options;
    options.require_utf8 = true;
    auto config = core::read_config_file(core::config_json_path(data_dir), options);
    if (!config || !config->is_object()) return false;
    auto it = config->find("cliToolRegistryEnabled");
    // Only a JSON true opens the gate; the string "true" or the number 1 leaves it closed.
    return it != config->end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> switched_off_user_skills(const fs::path& data_dir) {
    auto names = read_disabled_list(data_dir);
    // When neither file can be read the result is therefore not empty but holds "tool-creator".
    // The search keeps the name from appearing twice when the file lists it as well.
    if (!read_cli_tool_registry_enabled(data_dir) && std::find(names.begin(), names.end(), "tool-creator") == names.end())
        names.emplace_back("tool-creator");
    return names;
}

} // namespace pm::workspace_files
