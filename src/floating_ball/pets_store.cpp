// Installed pets and their installation from folders, zip archives and the Codex pets folder.
#include "core/app_dirs.hpp"
#include "core/logger.hpp"
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "floating_ball/floating_ball_pets.hpp"
#include "pm/ids.hpp"
#include "pm/json.hpp"
#include "workspace_files/protected_paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace pm::floating_ball::pets {

namespace fs = std::filesystem;
using core::LogLevel;

namespace {

constexpr std::uint64_t kZipLimit = 67108864;
// 32 × 1024 × 1024 bytes, for one unpacked entry; kZipLimit bounds the sum of all entries and also
// the archive itself.
constexpr std::uint64_t kEntryLimit = 33554432;
// Counts every entry of the archive, folders included, although extraction passes over them.
constexpr zip_int64_t kMaxEntries = 128;
// The extraction folder itself is depth 0, so a manifest may lie up to eight folders below it.
constexpr int kMaxDepth = 8;

std::string store_os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }
std::string store_display(const fs::path& p) { return core::text::to_valid_utf8(p.string()); }

// What was opened is judged before a byte of it is copied into the data folder, where the asset
// scheme would serve it: a hard link gives a protected file a name inside the pet's folder.
Result<void> store_copy_file(const fs::path& from, const fs::path& to, workspace_files::ProtectedIdentities& kept) {
    auto in = core::utils::open_regular_file(from, O_RDONLY | O_NOFOLLOW);
    if (!in) return error(in.error().text());
    PM_TRY_VOID(kept.check_descriptor(in->get()));
    // O_EXCL makes an existing file an error, so a copy never overwrites anything; the staging
    // folder is new and should be empty.
    core::utils::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return error(store_os_error(errno));
    char buf[65536];
    for (;;) {
        auto n = ::read(in->get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return error(store_os_error(errno));
        if (n == 0) break;
        // write may take fewer bytes than asked, so the rest is offered again until the whole
        // buffer is out.
        for (ssize_t done = 0; done < n;) {
            auto w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return error(store_os_error(errno));
            done += w;
        }
    }
    *in = core::utils::UniqueFd();
    // Some file systems report a failed write only at close. The descriptor is therefore closed by
    // hand and its result checked, where a destructor would drop it.
    if (::close(out.release()) != 0) return error(store_os_error(errno));
    return ok();
}

// The pets folder and what is unpacked or staged in it are folders of the data folder: 0700.
Result<void> store_create_dirs(const fs::path& dir, const std::string& prefix) {
    if (auto made = core::utils::create_private_folders(dir); !made)
        return error(prefix + store_display(dir) + " (" + store_os_error(made.error().code) + ")");
    return ok();
}

// Compares bytes, not words of a language: "Zed" comes before "apple". The callers use a stable
// sort, so pets with equal names keep the order in which they were read.
bool store_sort_by_name(const FbPetEntry& a, const FbPetEntry& b) { return a.display_name < b.display_name; }

// The caller must hold the import lock. All checks run before anything is written, and from the
// staging step on every failure leaves through fail.
Result<FbPetEntry> install_locked(const fs::path& source, workspace_files::ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    auto root = PM_TRY(prepare_source_root(source, home));
    auto manifest_path = root / "pet.json";
    auto manifest = PM_TRY(validate_manifest(PM_TRY(read_json_file(manifest_path)), manifest_path));
    auto sheet = root / manifest.spritesheet_path;
    PM_TRY_VOID(validate_spritesheet_dimensions(sheet));
    // The checked file is resolved once more so that the copy below opens its real path, which
    // must lie in the source folder.
    auto real_sheet = PM_TRY(canonicalize_checked(sheet, home));
    if (!workspace_files::path_starts_with(real_sheet, root)) return error("spritesheet 不在允许目录内：" + store_display(real_sheet));
    auto dir = PM_TRY(pets_dir(home));
    PM_TRY_VOID(store_create_dirs(dir, "创建 pets 目录失败："));
    auto pets_root = PM_TRY(canonicalize_checked(dir, home));
    auto target = pets_root / manifest.id;
    // The source is the installed pet itself. Going on would move it aside as its own former
    // version, so it is just read back.
    if (root == target) return read_pet_entry(target, home);
    // Staging sits beside the target, which keeps both on one file system so that the final step
    // can be a plain rename. The random part keeps it apart from leftovers of earlier runs.
    auto staging = pets_root / (".import-" + manifest.id + "-" + uuid_v4());
    PM_TRY_VOID(remove_path_if_exists(staging));
    PM_TRY_VOID(store_create_dirs(staging, "创建临时目录失败："));
    // A failed installation takes its staging folder with it, so nothing half-copied is listed.
    auto fail = [&](std::string text) -> Result<FbPetEntry> {
        (void)remove_path_if_exists(staging);
        return error(std::move(text));
    };
    if (auto copied = store_copy_file(manifest_path, staging / "pet.json", kept); !copied)
        return fail("复制 pet.json 失败：" + store_display(manifest_path) + " (" + copied.error() + ")");
    if (auto copied = store_copy_file(real_sheet, staging / manifest.spritesheet_path, kept); !copied)
        return fail("复制 spritesheet 失败：" + store_display(real_sheet) + " (" + copied.error() + ")");
    // A rename cannot replace a folder that has content, so an installed version has to be moved
    // away first. It stays complete under this name until the new one is in place.
    auto backup = pets_root / (".backup-" + manifest.id + "-" + uuid_v4());
    bool backed_up = false;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
        if (auto cleared = remove_path_if_exists(backup); !cleared) return fail(cleared.error());
        if (::rename(target.c_str(), backup.c_str()) != 0)
            return fail("备份已安装 pet 失败：" + store_display(target) + " -> " + store_display(backup) + " (" + store_os_error(errno) + ")");
        backed_up = true;
    } else if (errno != ENOENT) {
        return fail("读取已安装 pet 失败：" + store_display(target) + " (" + store_os_error(errno) + ")");
    }
    if (::rename(staging.c_str(), target.c_str()) != 0) {
        // Kept for the message, because the rename that restores the former version may overwrite
        // errno.
        int e = errno;
        if (backed_up) (void)::rename(backup.c_str(), target.c_str());
        return fail("安装 pet 目录失败：" + store_display(staging) + " -> " + store_display(target) + " (" + store_os_error(e) + ")");
    }
    // The new pet is already in place, so a failed cleanup does not fail the import; the leftover
    // starts with a dot and is not listed.
    if (backed_up) (void)remove_path_if_exists(backup);
    return read_pet_entry(target, home);
}

// ---- Zip extraction

Result<fs::path> zip_safe_relative(const std::string& name) {
    auto unsafe = [&] { return error("zip 包条目路径不安全：" + name); };
    if (name.find('\0') != std::string::npos || name.empty()) return unsafe();
    // Both kinds of slash count as separators, whatever system packed the archive.
    if (name.front() == '/' || name.front() == '\\') return unsafe();
    // Refuses drive forms such as "C:x", and with them any name whose second character is a colon.
    if (name.size() >= 2 && name[1] == ':') return unsafe();
    fs::path out;
    int depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part == "..") {
            // The depth tells whether ".." would leave the root. "a/../b" goes 1, 0, 1 and gives
            // "b"; "a/../../b" reaches -1 and is refused.
            if (--depth < 0) return unsafe();
            out = out.parent_path();
        } else if (!part.empty() && part != ".") {
            ++depth;
            out /= part;
        }
        start = end + 1;
    }
    // Names such as "." or "a/.." leave nothing to write to.
    if (out.empty()) return unsafe();
    return out;
}

struct ZipCloser {
    // The archives are only read, so zip_discard fits: it frees the archive without trying to
    // write changes back.
    void operator()(zip_t* z) const { zip_discard(z); }
};

// Counts the bytes that really come out of the decompressor, because the size in an entry's header
// is only a claim. archive_total is shared by all entries of one archive, and the limits are
// checked before each write. The caller owns both handles and closes them.
Result<void> copy_limited_zip_entry(zip_file_t* entry, int out, const std::string& name, const std::string& label,
                                    std::uint64_t& archive_total) {
    char buf[16384];
    std::uint64_t entry_total = 0;
    for (;;) {
        auto n = zip_fread(entry, buf, sizeof buf);
        if (n < 0) return error("解包 zip 条目失败：" + name + " (" + zip_error_strerror(zip_file_get_error(entry)) + ")");
        if (n == 0) return ok();
        auto count = static_cast<std::uint64_t>(n);
        // Compared by subtraction, since adding first could wrap around and slip under the limit.
        if (entry_total > UINT64_MAX - count) return error("zip 条目解压后大小溢出");
        entry_total += count;
        if (entry_total > kEntryLimit) return error("zip 包条目超过大小上限 32MB：" + name);
        if (archive_total > UINT64_MAX - count) return error("zip 包解压后大小溢出");
        archive_total += count;
        if (archive_total > kZipLimit) return error("zip 包解压后超过大小上限 64MB：" + label);
        for (std::uint64_t done = 0; done < count;) {
            auto w = ::write(out, buf + done, count - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return error("写入 zip 解包文件失败：" + name + " (" + store_os_error(errno) + ")");
            done += static_cast<std::uint64_t>(w);
        }
    }
}

// Unpacks the regular files and stops at the first entry that breaks a rule. Files written before
// that stay in the folder, and import_zip removes them with it.
Result<void> extract_zip(zip_t* archive, const fs::path& into, const std::string& label) {
    auto count = zip_get_num_entries(archive, 0);
    if (count <= 0) return error("zip 包为空：" + label);
    if (count > kMaxEntries) return error("zip 包文件数量超过上限 128：" + label);
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0)
            return error("读取 zip 条目失败：" + label + " (" + zip_strerror(archive) + ")");
        std::string name = st.name ? st.name : "";
        // Folder entries are passed over; the folders a file needs are made from its own path, so
        // an empty folder in the archive does not appear on disk.
        if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX) {
            // For entries made on Unix the upper 16 bits hold the file mode, and the mask keeps
            // its type. 0100000 is a regular file and 0040000 a folder; a symbolic link has
            // 0120000 and is refused. Zero means no type was recorded and is accepted.
            auto mode = (attributes >> 16) & 0170000;
            if (mode != 0 && mode != 0100000 && mode != 0040000) return error("zip 包不能包含符号链接或特殊文件：" + name);
        }
        // Turns away an entry that admits to being too large before it is opened. The size may be
        // absent or wrong, so copy_limited_zip_entry counts again.
        if ((st.valid & ZIP_STAT_SIZE) && st.size > kEntryLimit) return error("zip 包条目超过大小上限 32MB：" + name);
        auto relative = PM_TRY(zip_safe_relative(name));
        auto destination = into / relative;
        if (!workspace_files::path_starts_with(destination, into)) return error("zip 条目 不在允许目录内：" + store_display(destination));
        struct stat existing {};
        // Asking the disk catches more than equal names: "a" and "x/../a" meet here, and so do
        // names that differ only in case on a disk that ignores it.
        if (::lstat(destination.c_str(), &existing) == 0) return error("zip 包包含重复文件路径：" + store_display(relative));
        PM_TRY_VOID(store_create_dirs(destination.parent_path(), "创建 zip 解包目录失败："));
        zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (!entry) return error("读取 zip 条目失败：" + label + " (" + zip_strerror(archive) + ")");
        int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            int e = errno;
            zip_fclose(entry);
            return error("创建 zip 解包文件失败：" + store_display(destination) + " (" + store_os_error(e) + ")");
        }
        auto copied = copy_limited_zip_entry(entry, out, name, label, total);
        // Both handles are closed before the result is examined, because PM_TRY_VOID returns on an
        // error and would leave them open.
        zip_fclose(entry);
        ::close(out);
        PM_TRY_VOID(copied);
    }
    return ok();
}

// Collects every manifest in the tree instead of stopping at the first, so the caller can refuse
// an archive holding several. Any error ends the whole search.
Result<void> collect_pet_manifest_paths(const fs::path& dir, std::vector<fs::path>& found, int depth) {
    if (depth > kMaxDepth) return error("zip 解包目录层级过深：" + store_display(dir));
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return error("读取 zip 解包目录失败：" + store_display(dir) + " (" + ec.message() + ")");
    for (const auto& entry : it) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0)
            return error("读取 zip 解包路径失败：" + store_display(entry.path()) + " (" + store_os_error(errno) + ")");
        if (S_ISDIR(st.st_mode)) {
            PM_TRY_VOID(collect_pet_manifest_paths(entry.path(), found, depth + 1));
        } else if (S_ISLNK(st.st_mode)) {
            return error("zip 解包结果不能包含符号链接：" + store_display(entry.path()));
        } else if (S_ISREG(st.st_mode)) {
            std::string name = entry.path().filename().string();
            // The name is compared in lower case, so "Pet.JSON" is found too;
            // find_extracted_pet_root then gives it the expected spelling.
            for (auto& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            if (name == "pet.json") found.push_back(entry.path());
        }
    }
    return ok();
}

// The manifest may lie in a subfolder, as in "cat/pet.json"; the folder around it becomes the
// source of the installation.
Result<fs::path> find_extracted_pet_root(const fs::path& dir) {
    std::vector<fs::path> found;
    PM_TRY_VOID(collect_pet_manifest_paths(dir, found, 0));
    if (found.empty()) return error("zip 包内缺少 pet.json");
    if (found.size() > 1) return error("zip 包内包含多个 pet.json，请只导入一个桌宠素材包");
    if (!found.front().has_parent_path()) return error("无法定位 zip 包内 pet.json 所在目录");
    // The installation reads "pet.json" by that name: a manifest in another case is renamed
    // inside our private folder, so a case-sensitive disk finds it.
    if (found.front().filename() != "pet.json") {
        auto wanted = found.front().parent_path() / "pet.json";
        if (::rename(found.front().c_str(), wanted.c_str()) != 0)
            return error("读取 zip 解包路径失败：" + store_display(found.front()) + " (" + store_os_error(errno) + ")");
    }
    return found.front().parent_path();
}

// open is called only once the extraction folder exists, and hands over ownership of the archive.
// The import lock is not taken during unpacking, only inside import_pet_from_root; the random
// folder name keeps parallel imports apart.
Result<FbPetImportSummary> import_zip(PetImportLock& lock, std::function<Result<zip_t*>()> open, const std::string& label,
                                      workspace_files::ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    auto dir = PM_TRY(pets_dir(home));
    PM_TRY_VOID(store_create_dirs(dir, "创建 pets 目录失败："));
    auto pets_root = PM_TRY(canonicalize_checked(dir, home));
    auto extraction = pets_root / (".zip-source-" + uuid_v4());
    PM_TRY_VOID(remove_path_if_exists(extraction));
    PM_TRY_VOID(store_create_dirs(extraction, "创建 zip 临时目录失败："));
    // The steps run in a lambda so that a PM_TRY inside it leaves only the lambda. The cleanup
    // below then follows an error result as well as a success.
    auto result = [&]() -> Result<FbPetImportSummary> {
        auto opened = PM_TRY(open());
        std::unique_ptr<zip_t, ZipCloser> archive(opened);
        PM_TRY_VOID(extract_zip(archive.get(), extraction, label));
        // The unpacked files are enough from here on, so the archive is let go before the
        // installation.
        archive.reset();
        auto root = PM_TRY(find_extracted_pet_root(extraction));
        auto entry = PM_TRY(import_pet_from_root(lock, root, kept));
        return FbPetImportSummary{1, 0, {std::move(entry)}};
    }();
    // The result of the import stands even if the folder cannot be removed; that is only logged.
    if (auto removed = remove_path_if_exists(extraction); !removed)
        core::unified_log(LogLevel::Warn, "[fb-pet] failed to cleanup zip import temp " + store_display(extraction) + ": " + removed.error());
    return result;
}

} // namespace

Result<FbPetEntry> read_pet_entry_at_root(const fs::path& root, const fs::path& home);

// Builds the path without touching the disk, so the folder may not exist yet. An empty home is
// refused, as the result would otherwise be a relative path.
Result<fs::path> pets_dir(const fs::path& home) {
    if (home.empty()) return error("无法定位 ~/.pelloMarix 目录");
    return home / core::kDataFolderName / "pets";
}

// For callers with a folder that has not been prepared; the listing, which has already done those
// checks, goes straight to the function below.
Result<FbPetEntry> read_pet_entry(const fs::path& folder, const fs::path& home) { return read_pet_entry_at_root(PM_TRY(prepare_source_root(folder, home)), home); }

// `root` is a canonical folder that passed the path check.
Result<FbPetEntry> read_pet_entry_at_root(const fs::path& root, const fs::path& home) {
    auto manifest_path = root / "pet.json";
    auto manifest = PM_TRY(validate_manifest(PM_TRY(read_json_file(manifest_path)), manifest_path));
    auto sheet = root / manifest.spritesheet_path;
    PM_TRY_VOID(validate_spritesheet_dimensions(sheet));
    // A sheet name is one plain component, and the file was just seen to be no link: below the
    // canonical root it is its own real path.
    auto real_sheet = PM_TRY(check_real_path(sheet, home));
    if (!workspace_files::path_starts_with(real_sheet, root)) return error("spritesheet 不在允许目录内：" + store_display(real_sheet));
    FbPetEntry e;
    e.id = manifest.id;
    e.display_name = manifest.display_name;
    e.description = manifest.description;
    e.author = manifest.author;
    e.license = manifest.license;
    // This is the full path as valid UTF-8 text, while spritesheet_path below keeps the bare name
    // from the manifest.
    e.spritesheet_file_path = store_display(real_sheet);
    e.spritesheet_path = manifest.spritesheet_path;
    e.atlas = manifest.atlas;
    return e;
}

// Reads every pet afresh from disk. A missing pets folder means no pets and is no error, and one
// broken pet is logged and left out without spoiling the list.
Result<std::vector<FbPetEntry>> list_installed_pets_blocking(const fs::path& home) {
    auto dir = PM_TRY(pets_dir(home));
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return std::vector<FbPetEntry>{};
    if (ec) return error("读取 pets 目录失败：" + store_display(dir) + " (" + ec.message() + ")");
    auto root = PM_TRY(canonicalize_checked(dir, home));
    std::vector<FbPetEntry> out;
    for (auto entry = fs::begin(it); entry != fs::end(it); entry.increment(ec)) {
        // If the folder cannot be read further, the pets found so far are returned.
        if (ec) break;
        auto name = entry->path().filename().string();
        // Working folders of the installers, never a pet: no pet id starts with ".".
        if (!name.empty() && name.front() == '.') continue;
        auto path = dir / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // A folder entry that is no link resolves to the root's own real path and its name.
        auto real = core::text::is_valid_utf8(name) ? check_real_path(root / name, home) : canonicalize_checked(path, home);
        if (!real || !workspace_files::path_starts_with(*real, root)) continue;
        // The entry was looked at without following links and resolved through the path check
        // just now: what preparing it again would check.
        auto pet = read_pet_entry_at_root(*real, home);
        if (!pet) {
            core::unified_log_entry(core::create_log_entry(LogLevel::Warn, "[fb-pet] skip invalid pet " + store_display(path) + ": " + pet.error()));
            continue;
        }
        out.push_back(std::move(*pet));
    }
    std::stable_sort(out.begin(), out.end(), store_sort_by_name);
    return out;
}

// Works by folder name, which equals the id because install_locked names the target after it. A
// pet that is already gone counts as deleted, so the call can be repeated.
Result<void> delete_installed_pet_blocking(std::string_view raw_id, const fs::path& home) {
    auto id = core::text::trim(raw_id);
    // An accepted id has no slash and no dot, so the path built from it names a direct child of
    // the pets folder and never a working folder.
    if (!is_valid_pet_id(id)) return error("宠物 ID 不安全");
    if (is_reserved_pet_id(id)) return error("内置宠物不能删除");
    auto dir = PM_TRY(pets_dir(home));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return ok();
        return error("读取 pets 目录失败：" + store_display(dir) + " (" + store_os_error(errno) + ")");
    }
    if (!S_ISDIR(st.st_mode)) return error("pets 目录非法：" + store_display(dir));
    auto root = PM_TRY(canonicalize_checked(dir, home));
    auto target = root / std::string(id);
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno == ENOENT) return ok();
        return error("读取宠物目录失败：" + store_display(target) + " (" + store_os_error(errno) + ")");
    }
    // A link is refused, not followed, so a folder elsewhere is never emptied through it.
    if (S_ISLNK(st.st_mode)) return error("宠物目录不能是符号链接：" + store_display(target));
    if (!S_ISDIR(st.st_mode)) return error("宠物目录非法：" + store_display(target));
    auto real = PM_TRY(canonicalize_checked(target, home));
    // The last test before the recursive removal: the resolved folder must still lie under the
    // pets folder.
    PM_TRY_VOID(ensure_child_of(real, root, "pet 目录"));
    std::error_code ec;
    fs::remove_all(real, ec);
    if (ec) return error("删除宠物素材失败：" + store_display(real) + " (" + ec.message() + ")");
    return ok();
}

// Removes a link itself and not what it points to. A path that is not there is a success, so
// callers can use it both to clear a place and to clean up.
Result<void> remove_path_if_exists(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return ok();
        return error("读取路径元数据失败：" + store_display(path) + " (" + store_os_error(errno) + ")");
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return error("删除文件失败：" + store_display(path) + " (" + store_os_error(errno) + ")");
        return ok();
    }
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec) return error("删除目录失败：" + store_display(path) + " (" + ec.message() + ")");
        return ok();
    }
    return error("不支持的路径类型：" + store_display(path));
}

// Only one installation runs at a time, because replacing a pet takes two renames and a second
// import between them would disturb it. The mutex is not recursive, so code that holds it must not
// call this.
Result<FbPetEntry> import_pet_from_root(PetImportLock& lock, const fs::path& source, workspace_files::ProtectedIdentities& kept) {
    std::lock_guard guard(lock.mutex);
    if (lock.broken) return error("pets 导入锁已损坏");
    try {
        return install_locked(source, kept);
    } catch (...) {
        // An exception may have left an installation half done, so later imports are refused;
        // nothing here resets the flag. An ordinary error result does not set it.
        lock.broken = true;
        throw;
    }
}

Result<FbPetImportSummary> import_pet_zip_file(PetImportLock& lock, const fs::path& path, workspace_files::ProtectedIdentities& kept) {
    auto label = store_display(path);
    PM_TRY_VOID(ensure_regular_file(path, "zip 文件", kZipLimit));
    return import_zip(
        lock,
        [&]() -> Result<zip_t*> {
            int code = 0;
            zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
            if (!z) {
                zip_error_t err;
                // zip_open reports a bare code; this error object exists only to turn it into
                // text, and is released once the text has been copied.
                zip_error_init_with_code(&err, code);
                std::string text = zip_error_strerror(&err);
                zip_error_fini(&err);
                if (code == ZIP_ER_OPEN) return error("读取 zip 文件失败：" + label + " (" + text + ")");
                return error("读取 zip 失败：" + label + " (" + text + ")");
            }
            return z;
        },
        label, kept);
}

Result<FbPetImportSummary> import_pet_zip_bytes(PetImportLock& lock, std::string bytes, const std::string& label,
                                                workspace_files::ProtectedIdentities& kept) {
    if (bytes.size() > kZipLimit) return error("zip 包超过大小上限 64MB：" + label);
    // The source created below is told not to free the buffer, and libzip reads from it without a
    // copy. It must therefore outlive the archive, which import_zip discards before it returns.
    auto shared = std::make_shared<std::string>(std::move(bytes));
    return import_zip(
        lock,
        [&]() -> Result<zip_t*> {
            zip_error_t err;
            zip_error_init(&err);
            zip_source_t* source = zip_source_buffer_create(shared->data(), shared->size(), 0, &err);
            if (!source) {
                std::string text = zip_error_strerror(&err);
                zip_error_fini(&err);
                return error("读取 zip 失败：" + label + " (" + text + ")");
            }
            zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &err);
            if (!z) {
                // The text is copied before zip_error_fini, which frees what the pointer may refer
                // to.
                std::string text = zip_error_strerror(&err);
                zip_error_fini(&err);
                // Only a successful open passes the source to the archive; after a failure it
                // still belongs to this code.
                zip_source_free(source);
                return error("读取 zip 失败：" + label + " (" + text + ")");
            }
            zip_error_fini(&err);
            return z;
        },
        label, kept);
}

// Accepts a zip archive, a pet folder or a file inside one. For "/x/cat/pet.json" the folder
// "/x/cat" is imported.
Result<FbPetImportSummary> import_pet_path_blocking(PetImportLock& lock, std::string_view text, workspace_files::ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    auto path = PM_TRY(workspace_files::validate_file_path_with_home(text, home));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return error("导入路径不存在或不可读：" + store_display(path) + " (" + store_os_error(errno) + ")");
    if (S_ISLNK(st.st_mode)) return error("导入路径不能是符号链接：" + store_display(path));
    if (S_ISREG(st.st_mode)) {
        auto ext = path.extension().string();
        for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        // Any other file falls through, and its folder is then taken as the source, whatever the
        // file is called.
        if (ext == ".zip") return import_pet_zip_file(lock, path, kept);
    }
    fs::path folder = path;
    if (!S_ISDIR(st.st_mode)) {
        if (!path.has_parent_path() || path.parent_path() == path) return error("无法定位 pet.json 所在目录：" + store_display(path));
        folder = path.parent_path();
    }
    auto root = PM_TRY(prepare_source_root(folder, home));
    auto entry = PM_TRY(import_pet_from_root(lock, root, kept));
    return FbPetImportSummary{1, 0, {std::move(entry)}};
}

// Imports each pet folder by itself, so one failure adds to skipped and the rest go on. With three
// good folders, one broken and one loose file, the summary says 3 imported and 1 skipped, as a
// loose file is not counted.
Result<FbPetImportSummary> import_codex_pets_blocking(PetImportLock& lock, workspace_files::ProtectedIdentities& kept) {
    const fs::path& home = kept.home();
    if (home.empty()) return error("无法定位 ~/.codex/pets");
    auto dir = home / ".codex" / "pets";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A user without this folder gets an empty summary with zero counts, not an error.
    if (ec == std::errc::no_such_file_or_directory) return FbPetImportSummary{};
    if (ec) return error("读取 Codex pets 目录失败：" + store_display(dir) + " (" + ec.message() + ")");
    auto root = PM_TRY(canonicalize_checked(dir, home));
    FbPetImportSummary summary;
    for (auto entry = fs::begin(it); entry != fs::end(it); entry.increment(ec)) {
        if (ec) break;
        auto path = entry->path();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            ++summary.skipped;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        auto real = canonicalize_checked(path, home);
        // The folder must resolve to a place inside the .codex pets folder before it is handed on.
        if (!real || !workspace_files::path_starts_with(*real, root)) {
            ++summary.skipped;
            continue;
        }
        // The lock is taken anew for each pet and not held over the whole loop.
        auto installed = import_pet_from_root(lock, *real, kept);
        if (!installed) {
            core::unified_log_entry(core::create_log_entry(LogLevel::Warn, "[fb-pet] skip Codex pet " + store_display(path) + ": " + installed.error()));
            ++summary.skipped;
            continue;
        }
        summary.pets.push_back(std::move(*installed));
        ++summary.imported;
    }
    std::stable_sort(summary.pets.begin(), summary.pets.end(), store_sort_by_name);
    return summary;
}

} // namespace pm::floating_ball::pets
