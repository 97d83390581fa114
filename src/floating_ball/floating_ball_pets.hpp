// floating_ball/floating_ball_pets.hpp: desktop pets: the package format (`pet.json` and one
// 1536 x 1872 sprite sheet of 8 x 9 cells), the installed pets in <data>/pets, and their
// import from a folder, a zip archive (file or bytes), the gallery and the Codex pets folder. All
// of it blocking file work except the gallery download.
#pragma once
#include "pm/json_fwd.hpp"
#include "pm/result.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::workspace_files {
class ProtectedIdentities;
}
namespace pm::net {
class HttpClient;
}

namespace pm::floating_ball::pets {

struct ValidPetManifest {
    std::string id;
    std::string display_name;
    std::string spritesheet_path;
    std::optional<std::string> description, author, license;
    std::optional<std::string> atlas;  // the normalised atlas as compact JSON (keys sorted)
};

struct FbPetEntry {
    std::string id;
    std::string display_name;
    std::optional<std::string> description, author, license;
    std::string spritesheet_file_path;
    std::string spritesheet_path;
    std::optional<std::string> atlas;  // compact JSON, keys sorted
};

struct FbPetImportSummary {
    std::uint64_t imported = 0;
    std::uint64_t skipped = 0;
    std::vector<FbPetEntry> pets;
};

nlohmann::ordered_json pet_entry_json(const FbPetEntry& e);
nlohmann::ordered_json import_summary_json(const FbPetImportSummary& s);

// ---- Format and validation.
bool is_valid_pet_id(std::string_view id);
bool is_reserved_pet_id(std::string_view id);
bool is_valid_sheet_name(std::string_view name);
// Trimmed, non-empty, cut to `limit` code points; none for a non-string or empty value.
std::optional<std::string> read_string_field(const nlohmann::json& object, const std::string& key, std::size_t limit);
Result<nlohmann::json> validate_atlas_value(const nlohmann::json& atlas);
Result<ValidPetManifest> validate_manifest(nlohmann::json manifest, const std::filesystem::path& manifest_path);
Result<nlohmann::json> read_json_file(const std::filesystem::path& path);
// The width and height from the header of a PNG, JPEG or WebP image (content decides the format).
Result<std::pair<std::uint32_t, std::uint32_t>> read_sheet_size(const std::filesystem::path& path);
Result<void> validate_spritesheet_dimensions(const std::filesystem::path& path);
Result<void> ensure_regular_file(const std::filesystem::path& path, const std::string& label, std::uint64_t limit);
Result<void> ensure_child_of(const std::filesystem::path& path, const std::filesystem::path& root, const std::string& label);
// `home` below is the user's home, empty when none is known: its protected paths are refused and
// the installed pets live in its data folder.
Result<std::filesystem::path> validate_absolute_path(const std::filesystem::path& path, const std::filesystem::path& home);
Result<std::filesystem::path> canonicalize_checked(const std::filesystem::path& path, const std::filesystem::path& home);
// The path check of canonicalize_checked for a path already free of links, "." and ".." (what
// fs::canonical gave, or a plain entry name below such a folder after lstat saw no link).
Result<std::filesystem::path> check_real_path(const std::filesystem::path& real, const std::filesystem::path& home);
Result<std::filesystem::path> prepare_source_root(const std::filesystem::path& path, const std::filesystem::path& home);

// ---- Installed pets.
Result<std::filesystem::path> pets_dir(const std::filesystem::path& home);
Result<FbPetEntry> read_pet_entry(const std::filesystem::path& folder, const std::filesystem::path& home);
Result<std::vector<FbPetEntry>> list_installed_pets_blocking(const std::filesystem::path& home);
Result<void> delete_installed_pet_blocking(std::string_view id, const std::filesystem::path& home);

// ---- Imports.
// Serialises the installations of one owner. A fault inside one marks it broken for the rest of
// the owner's life.
struct PetImportLock {
    std::mutex mutex;
    bool broken = false;
};
// The files an import copies into the data folder are judged, once opened, by `kept` (for the home
// the pets live in).
Result<FbPetEntry> import_pet_from_root(PetImportLock& lock, const std::filesystem::path& source,
                                        workspace_files::ProtectedIdentities& kept);
Result<FbPetImportSummary> import_pet_path_blocking(PetImportLock& lock, std::string_view path,
                                                    workspace_files::ProtectedIdentities& kept);
Result<FbPetImportSummary> import_pet_zip_file(PetImportLock& lock, const std::filesystem::path& path,
                                               workspace_files::ProtectedIdentities& kept);
Result<FbPetImportSummary> import_pet_zip_bytes(PetImportLock& lock, std::string bytes, const std::string& label,
                                                workspace_files::ProtectedIdentities& kept);
Result<void> remove_path_if_exists(const std::filesystem::path& path);
Result<FbPetImportSummary> import_codex_pets_blocking(PetImportLock& lock, workspace_files::ProtectedIdentities& kept);

// ---- The gallery: its page site (and www. form) and its asset host, as https origins.
// Both come from the build's settings (empty unless the build names them); without a site no link
// is a gallery link.
struct GalleryHosts {
    std::string site;
    std::string assets;
    // The build's origins, each replaced by the given one when it is set and not empty
    // (PELLOMARIX_PETDEX_URL and PELLOMARIX_PETDEX_ASSET_URL); without trailing slashes.
    static GalleryHosts of(const std::optional<std::string>& site, const std::optional<std::string>& assets);
};
struct PetdexSource {
    enum class Kind { Page, Archive };
    Kind kind = Kind::Page;
    std::string url;
};
bool is_petdex_zip_url(const GalleryHosts& hosts, std::string_view url);
Result<PetdexSource> parse_petdex_import_source(const GalleryHosts& hosts, std::string_view link);
Result<std::string> extract_petdex_zip_url(const GalleryHosts& hosts, std::string_view page);
runtime::awaitable<Result<FbPetImportSummary>> import_petdex_link(net::HttpClient& http, PetImportLock& lock, GalleryHosts hosts,
                                                                  std::string link,
                                                                  std::shared_ptr<workspace_files::ProtectedIdentities> kept);

} // namespace pm::floating_ball::pets
