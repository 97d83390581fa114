#include "commands/workspace_names.hpp"

#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/ids.hpp"
#include "workspace_files/path_safety.hpp"
#include "workspace_files/protected_paths.hpp"

#include <unicode/uchar.h>

namespace pm::commands {

namespace fs = std::filesystem;
using core::utils::os_error_text;

namespace {

bool is_alphanumeric(char32_t c) {
    auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool skipped_name(const fs::path& name) { return name == ".git" || name == "node_modules"; }

constexpr const char* kNotRegular = "the source path is neither a regular file nor a symlink to a regular file";

// A source entry the protected-path checks refuse is left out of the copy and named in the log.
void leave_out(const fs::path& entry, const std::string& why) {
    core::unified_log(core::LogLevel::Warn, "[template] left out " + core::text::to_valid_utf8(entry.string()) + ": " + why);
}

// One file over another: the source's bytes and permission bits; a folder or a link in the
// source never gets here. A link in the destination is followed to the place it leads, which must
// pass the protected-path check, and is never followed again by the write itself. A failure names
// the source entry; a source the one check of an opened file refuses is left out.
Result<void> copy_one_file(const fs::path& from, fs::file_type type, const fs::path& to,
                           workspace_files::ProtectedIdentities& kept) {
    auto named = [&](const std::string& why) { return error(from.string() + ": " + why); };
    if (type != fs::file_type::regular) return named(kNotRegular);
    auto destination = PM_TRY(workspace_files::validate_write_target_with_home(to, kept.home()));
    if (auto copied = workspace_files::copy_file_no_follow(from, destination, true, kept); !copied) {
        if (!copied.error().refused) return named(copied.error().text);
        leave_out(from, copied.error().text);
    }
    return ok();
}

// A folder of the source that is a protected entry of the home (by name or real location) is
// left out whole rather than refused file by file.
bool left_out_folder(const fs::path& folder, const fs::path& home) {
    auto allowed = workspace_files::reject_home_entries(folder, home);
    if (!allowed) leave_out(folder, allowed.error());
    return !allowed;
}

Result<void> copy_tree(const fs::path& source, const fs::path& destination, workspace_files::ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return error(os_error_text(ec));
    fs::directory_iterator it(source, ec);
    if (ec) return error(os_error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const auto& entry = *it;
        auto name = entry.path().filename();
        if (skipped_name(name)) continue;
        auto status = entry.symlink_status(ec);
        if (ec) return error(os_error_text(ec));
        if (fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            if (left_out_folder(entry.path(), home)) continue;
            // A folder of the destination may be a link: nothing is made where it leads unless allowed.
            PM_TRY(workspace_files::validate_file_path_with_home((destination / name).native(), home));
            PM_TRY_VOID(copy_tree(entry.path(), destination / name, kept));
            continue;
        }
        PM_TRY_VOID(copy_one_file(entry.path(), status.type(), destination / name, kept));
    }
    if (ec) return error(os_error_text(ec));
    return ok();
}

// A home folder saved as a template would otherwise copy itself until the disk is full.
Result<void> refuse_copy_into_itself(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    auto real_source = fs::canonical(source, ec);
    if (ec) return ok();  // the copy reports the unreadable source itself
    auto destination_at = fs::absolute(destination, ec);
    auto real_destination = workspace_files::real_location(destination_at);
    if (is_within(real_destination.empty() ? destination_at.lexically_normal() : real_destination, real_source))
        return error(std::string("Cannot copy folder into itself"));
    return ok();
}

Result<void> walk(const fs::path& base, const fs::path& folder, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return error(os_error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const auto& entry = *it;
        if (skipped_name(entry.path().filename())) continue;
        auto status = entry.symlink_status(ec);
        if (ec) return error(os_error_text(ec));
        if (fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            PM_TRY_VOID(walk(base, entry.path(), out));
            continue;
        }
        out.push_back(entry.path().lexically_relative(base));
    }
    if (ec) return error(os_error_text(ec));
    return ok();
}

Result<void> merge_validated(const fs::path& source, const fs::path& destination,
                             workspace_files::ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return error("Failed to create template directory: " + os_error_text(ec));
    fs::directory_iterator it(source, ec);
    if (ec) return error("Failed to read template: " + os_error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const auto& entry = *it;
        auto name = entry.path().filename();
        if (skipped_name(name)) continue;
        auto status = entry.symlink_status(ec);
        if (ec) return error("Failed to inspect template entry: " + os_error_text(ec));
        if (fs::is_symlink(status)) continue;
        auto target = destination / name;
        PM_TRY_VOID(validate_template_target_with_home(target, home));
        if (fs::is_directory(status)) {
            if (left_out_folder(entry.path(), home)) continue;
            PM_TRY_VOID(merge_validated(entry.path(), target, kept));
            continue;
        }
        if (auto copied = copy_one_file(entry.path(), status.type(), target, kept); !copied)
            return error("Failed to copy template file: " + copied.error());
    }
    if (ec) return error("Failed to read template entry: " + os_error_text(ec));
    return ok();
}

} // namespace

std::string sanitize_workspace_name(std::string_view name) {
    std::string out;
    std::size_t pos = 0;
    while (pos < name.size()) {
        char32_t c = core::text::decode_at(name, pos);
        if (c == ' ' || c == '/' || c == '@' || c == '\\' || c == '-') {
            // Runs collapse and nothing leads.
            if (!out.empty() && out.back() != '-') out += '-';
        } else if (c == '_' || is_alphanumeric(c) || c >= 0x2E80) {
            core::text::append_utf8(out, c);
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

fs::path find_available_workspace_path(const fs::path& parent, std::string_view name) {
    auto free = [](const fs::path& p) {
        std::error_code ec;
        (void)fs::status(p, ec);
        return static_cast<bool>(ec);
    };
    auto first = parent / fs::path(std::string(name));
    if (free(first)) return first;
    for (int i = 2; i <= 100; ++i) {
        auto candidate = parent / fs::path(std::string(name) + "-" + std::to_string(i));
        if (free(candidate)) return candidate;
    }
    auto uuid = uuid_v4();
    return parent / fs::path(std::string(name) + "-" + uuid.substr(0, uuid.find('-')));
}

Result<void> validate_template_id(std::string_view id) {
    if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
        id.find("..") != std::string_view::npos)
        return error(std::string("Invalid template ID"));
    return ok();
}

Result<fs::path> validate_workspace_dest(std::string_view path, const fs::path& home) {
    auto normalised = PM_TRY(workspace_files::validate_file_path_with_home(path, home));
    std::error_code ec;
    auto status = fs::status(normalised, ec);
    if (ec || !fs::exists(status)) return error("Workspace does not exist: " + std::string(path));
    if (!fs::is_directory(status)) return error("Workspace path is not a directory: " + std::string(path));
    return normalised;
}

Result<void> copy_dir_recursive(const fs::path& source, const fs::path& destination,
                                workspace_files::ProtectedIdentities& kept) {
    PM_TRY_VOID(refuse_copy_into_itself(source, destination));
    return copy_tree(source, destination, kept);
}

Result<void> merge_dir_recursive(const fs::path& source, const fs::path& destination,
                                 workspace_files::ProtectedIdentities& kept) {
    return copy_dir_recursive(source, destination, kept);
}

Result<std::vector<fs::path>> list_template_files_rel(const fs::path& root) {
    std::vector<fs::path> out;
    PM_TRY_VOID(walk(root, root, out));
    return out;
}

Result<void> validate_template_target_with_home(const fs::path& target, const fs::path& home) {
    auto text = core::text::to_valid_utf8(target.string());
    if (auto checked = workspace_files::validate_file_path_with_home(text, home); !checked)
        return error("Template target rejected: " + checked.error());
    return ok();
}

Result<void> merge_dir_recursive_validated_with_home(const fs::path& source, const fs::path& destination,
                                                     workspace_files::ProtectedIdentities& kept) {
    PM_TRY_VOID(refuse_copy_into_itself(source, destination));
    return merge_validated(source, destination, kept);
}

bool is_within(const fs::path& path, const fs::path& prefix) { return workspace_files::path_starts_with(path, prefix); }

Result<void> refuse_nul(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return error(std::string("Path contains a NUL byte"));
    return ok();
}

} // namespace pm::commands
