// Pet packages: the manifest, the atlas, the sprite sheet's size and the path checks every pet
// operation shares.
#include "core/utils/file_io.hpp"
#include "core/utils/unicode_text.hpp"
#include "floating_ball/floating_ball_pets.hpp"
#include "platform/image.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "pm/json_write.hpp"
#include "workspace_files/protected_paths.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::floating_ball::pets {

namespace fs = std::filesystem;

namespace {

// Turns a pet folder on disk into checked values, or into an error text that usually names the
// path. validate_manifest reads the manifest's fields and hands an atlas, if present, to
// validate_atlas_value, while the sheet is judged apart by its file type, size and pixel
// dimensions. The path functions build on each other: prepare_source_root refuses a link or a
// non-folder, then resolves the folder through canonicalize_checked, which ends in
// check_real_path. Nothing here writes to disk or keeps state between calls, so callers combine
// the checks in the order they need.
constexpr std::uint64_t kManifestLimit = 65536;
// 24 × 1024 × 1024 bytes. A sheet of exactly this size still passes, and the refusal text of
// ensure_regular_file shows it as 24576KB.
constexpr std::uint64_t kSheetLimit = 25165824;
// Each of these names must be present in a manifest's atlas; validate_atlas_value looks up exactly
// this list, and an animation under another name is dropped from the result.
constexpr const char* kAnimations[] = {"idle", "running-right", "running-left", "waving", "jumping",
                                       "failed", "waiting", "running", "review"};

std::string pet_os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }
std::string pet_display(const fs::path& p) { return core::text::to_valid_utf8(p.string()); }

// A non-negative JSON integer written without fraction or exponent.
std::optional<std::uint64_t> pet_uint(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // A signed value may still be non-negative, so 8 passes in either integer form. 8.0 is held as
    // a float and -1 fails the comparison; both end as nullopt, which callers report as an illegal
    // field.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

} // namespace

nlohmann::ordered_json pet_entry_json(const FbPetEntry& e) {
    // The ordered type keeps keys in the order they are assigned below, so moving a line changes
    // the text that is produced.
    OrderedJson j;
    j["id"] = e.id;
    j["displayName"] = e.display_name;
    j["description"] = json_or_null<OrderedJson>(e.description);
    j["author"] = json_or_null<OrderedJson>(e.author);
    j["license"] = json_or_null<OrderedJson>(e.license);
    j["spritesheetFilePath"] = e.spritesheet_file_path;
    j["spritesheetPath"] = e.spritesheet_path;
    j["source"] = "brantovo";
    if (e.atlas) j["atlas"] = parse_ordered_json(*e.atlas).value_or(OrderedJson());  // our own compact text
    return j;
}

nlohmann::ordered_json import_summary_json(const FbPetImportSummary& s) {
    OrderedJson j;
    j["imported"] = s.imported;
    j["skipped"] = s.skipped;
    auto list = OrderedJson::array();
    // The entries keep the order they have in the summary; sorting, where wanted, is done before
    // this call.
    for (const auto& e : s.pets) list.push_back(pet_entry_json(e));
    j["pets"] = std::move(list);
    return j;
}

// An accepted id is used unchanged as a folder name under the pets folder, so it must be one plain
// component. "cat-2" passes; "-cat", "Cat", "a.b" and "a/b" do not. Because a dot is refused, no
// id can collide with the installers' working folders, whose names start with one.
bool is_valid_pet_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(id.front()) || !alnum(id.back())) return false;
    for (char c : id)
        if (!alnum(c) && c != '-') return false;
    return true;
}

// These ids belong to the built-in styles: a manifest may not claim one, and deletion refuses
// them.
bool is_reserved_pet_id(std::string_view id) { return id == "dorv-default" || id == "dorv-focus" || id == "dorv-mono"; }

// The name is later joined to the pet's root, so separators, spaces and ".." must never get
// through. "sheet_1.PNG" passes because the ending is compared in lower case; "a..png" fails on
// the double dot and "sheet.gif" on its ending.
bool is_valid_sheet_name(std::string_view name) {
    if (name.empty() || name.find("..") != std::string_view::npos) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
            return false;
    // Only this copy is lowered for the comparison; the manifest keeps the name as written, since
    // a case-sensitive disk needs the exact spelling.
    std::string lower;
    for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    auto ends = [&](std::string_view s) { return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0; };
    return ends(".png") || ends(".webp");
}

// A missing key, a value that is not a string and a text of blanks alone all give nullopt, so
// callers cannot tell them apart. Text beyond the limit is cut, not refused, which means that
// checks on the result, such as is_valid_pet_id, see the shortened form.
std::optional<std::string> read_string_field(const Json& object, const std::string& key, std::size_t limit) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    auto trimmed = core::text::trim(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(core::text::first_chars(trimmed, limit));
}

// Returns a new object built from the checked values instead of the input itself, so unknown keys
// in the manifest's atlas never reach the stored text. The first broken rule ends the check, and
// its message names the field.
Result<Json> validate_atlas_value(const Json& atlas) {
    if (!atlas.is_object()) return error("atlas 必须是对象");
    const char* geometry[] = {"columns", "rows", "cellWidth", "cellHeight"};
    std::uint64_t values[4] = {};
    for (int i = 0; i < 4; ++i) {
        auto it = atlas.find(geometry[i]);
        std::optional<std::uint64_t> v = it == atlas.end() ? std::nullopt : pet_uint(*it);
        if (!v || *v == 0) return error(std::string("atlas.") + geometry[i] + " 非法");
        values[i] = *v;
    }
    // Only one geometry is accepted, and it fits the sheet size that
    // validate_spritesheet_dimensions demands: 8 × 192 = 1536 wide and 9 × 208 = 1872 high.
    if (values[0] != 8 || values[1] != 9 || values[2] != 192 || values[3] != 208)
        return error("atlas 必须匹配 Codex Pets 8×9 / 192×208 协议");
    auto animations = atlas.find("animations");
    if (animations == atlas.end() || !animations->is_object()) return error("atlas.animations 必须是对象");
    Json normalised_animations = Json::object();
    for (const char* name : kAnimations) {
        std::string base = std::string("atlas.animations.") + name;
        auto a = animations->find(name);
        if (a == animations->end()) return error(std::string("atlas.animations 缺少 ") + name);
        if (!a->is_object()) return error(base + " 必须是对象");
        auto row_it = a->find("row");
        auto row = row_it == a->end() ? std::nullopt : pet_uint(*row_it);
        // Rows count from zero, so 0 to 8 covers the nine rows. Two animations may name the same
        // row; that is not checked.
        if (!row || *row > 8) return error(base + ".row 非法");
        auto frames_it = a->find("frames");
        auto frames = frames_it == a->end() ? std::nullopt : pet_uint(*frames_it);
        // A row holds eight cells, so an animation has between one and eight frames.
        if (!frames || *frames == 0 || *frames > 8) return error(base + ".frames 非法");
        auto durations = a->find("frameDurations");
        if (durations == a->end() || !durations->is_array()) return error(base + ".frameDurations 必须是数组");
        // One duration per frame: with frames 6, a list of five or seven is refused. The frames
        // value was checked first, so the list has at most eight members here.
        if (durations->size() != *frames) return error(base + ".frameDurations 数量与 frames 不一致");
        Json kept = Json::array();
        for (const auto& d : *durations) {
            auto v = pet_uint(d);
            // Each duration must be a whole number from 1 to 60000. Zero is refused as well as a
            // fraction such as 120.5, which pet_uint does not accept.
            if (!v || *v == 0 || *v > 60000) return error(base + ".frameDurations 包含非法时长");
            kept.push_back(*v);
        }
        // Built by moving the parts in (an initializer list would copy each of them again).
        Json normalised = Json::object();
        normalised["frameDurations"] = std::move(kept);
        normalised["frames"] = *frames;
        normalised["row"] = *row;
        normalised_animations[name] = std::move(normalised);
    }
    Json out = Json::object();
    out["animations"] = std::move(normalised_animations);
    out["cellHeight"] = 208;
    out["cellWidth"] = 192;
    out["columns"] = 8;
    out["rows"] = 9;
    return out;
}

// The path serves only the error texts; the content comes from the parsed value. A manifest that
// is no JSON object fails at the id, because read_string_field finds nothing in it. Only id and
// spritesheetPath are required.
Result<ValidPetManifest> validate_manifest(Json manifest, const fs::path& manifest_path) {
    ValidPetManifest m;
    auto id = read_string_field(manifest, "id", 64);
    if (!id) return error("pet.json 缺少 id：" + pet_display(manifest_path));
    if (!is_valid_pet_id(*id)) return error("pet.json id 不安全：" + *id);
    if (is_reserved_pet_id(*id)) return error("pet.json id 与内置样式冲突：" + *id);
    auto sheet = read_string_field(manifest, "spritesheetPath", 128);
    if (!sheet) return error("pet.json 缺少 spritesheetPath：" + pet_display(manifest_path));
    if (!is_valid_sheet_name(*sheet)) return error("spritesheetPath 不安全：" + *sheet);
    m.id = *id;
    m.spritesheet_path = *sheet;
    auto display = read_string_field(manifest, "displayName", 80);
    // "name" is tried only when "displayName" gives nothing usable, and the id is the last resort,
    // so the display name is never empty.
    if (!display) display = read_string_field(manifest, "name", 80);
    m.display_name = display.value_or(m.id);
    if (manifest.is_object()) {
        // A manifest without an atlas is accepted and leaves m.atlas unset. Once the key is there
        // it must be valid: even "atlas": null is refused, since null is no object.
        if (auto atlas = manifest.find("atlas"); atlas != manifest.end()) {
            auto normalised = validate_atlas_value(*atlas);
            if (!normalised) return error("pet.json atlas 非法：" + normalised.error() + " (" + pet_display(manifest_path) + ")");
            m.atlas = dump_compact(*normalised);
        }
    }
    // A wrong type in these optional fields counts as absent and does not refuse the pet.
    m.description = read_string_field(manifest, "description", 300);
    m.author = read_string_field(manifest, "author", 120);
    m.license = read_string_field(manifest, "license", 120);
    return m;
}

// Uses lstat so that a link is judged as a link and not as the file it points to. The result
// describes the path at this moment only, which is why the readers open it again with O_NOFOLLOW
// and do not rely on this check alone.
Result<void> ensure_regular_file(const fs::path& path, const std::string& label, std::uint64_t limit) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return error(label + " 不存在或不可读：" + pet_display(path) + " (" + pet_os_error(errno) + ")");
    if (S_ISLNK(st.st_mode)) return error(label + " 不能是符号链接：" + pet_display(path));
    if (!S_ISREG(st.st_mode)) return error(label + " 必须是文件：" + pet_display(path));
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return error(label + " 超过大小上限 " + std::to_string(limit / 1024) + "KB：" + pet_display(path));
    return ok();
}

Result<Json> read_json_file(const fs::path& path) {
    PM_TRY_VOID(ensure_regular_file(path, "pet.json", kManifestLimit));
    // Checked above, and opened as a regular file only: one swapped for a FIFO never holds the thread.
    auto opened = core::utils::open_regular_file(path, O_RDONLY | O_NOFOLLOW);
    if (!opened) return error("读取 pet.json 失败：" + pet_display(path) + " (" + opened.error().text() + ")");
    const int fd = opened->get();
    std::string text;
    char buf[16384];
    // Asks for at most one byte beyond the limit. A file that grew after the size check therefore
    // ends at 65537 bytes and is refused below, without being read to its end.
    while (text.size() <= kManifestLimit) {
        auto n = ::read(fd, buf, std::min<std::size_t>(sizeof buf, kManifestLimit + 1 - text.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return error("读取 pet.json 失败：" + pet_display(path) + " (" + pet_os_error(errno) + ")");
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (text.size() > kManifestLimit) return error("pet.json 超过大小上限 64KB：" + pet_display(path));
    if (!core::text::is_valid_utf8(text)) return error("pet.json 必须是 UTF-8：" + pet_display(path) + " (invalid UTF-8 sequence)");
    std::string_view body = text;
    // A byte order mark is valid UTF-8 and so passes the check above; it is cut off here to give
    // the parser only the JSON.
    if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    auto parsed = parse_json(body);
    if (!parsed) return error("解析 pet.json 失败：" + pet_display(path) + " (" + parsed.error() + ")");
    return std::move(*parsed);
}

// Returns width and height in pixels as the image's own header states them. No limit on the file's
// size is applied here; validate_spritesheet_dimensions does that first.
Result<std::pair<std::uint32_t, std::uint32_t>> read_sheet_size(const fs::path& path) {
    auto shown = pet_display(path);
    // Not through a link: the callers checked the name itself and take it for the real file.
    auto opened = core::utils::open_regular_file(path, O_RDONLY | O_NOFOLLOW);
    if (!opened) return error("读取 spritesheet 失败：" + shown + " (" + opened.error().text() + ")");
    std::FILE* file = ::fdopen(opened->get(), "rb");
    if (!file) return error("读取 spritesheet 失败：" + shown + " (" + pet_os_error(errno) + ")");
    // From here the stream owns the descriptor and fclose closes it. Releasing before fdopen had
    // succeeded would leak it, and not releasing would close it twice.
    opened->release();
    using platform::ImageFormat;
    auto ext = path.extension().string();
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    ImageFormat format = ext == ".png" ? ImageFormat::Png : ext == ".jpg" || ext == ".jpeg" ? ImageFormat::Jpeg
                         : ext == ".webp"                   ? ImageFormat::WebP
                                                            : ImageFormat::Unknown;
    // A file shorter than 16 bytes is no read error: the signature check below gets only the bytes
    // that arrived.
    char head[16] = {};
    std::size_t got = std::fread(head, 1, sizeof head, file);
    if (std::ferror(file)) {
        // Saved first, because fclose may change errno.
        int e = errno;
        std::fclose(file);
        return error("识别 spritesheet 格式失败：" + shown + " (" + pet_os_error(e) + ")");
    }
    // The signature bytes were consumed above, and the size reader needs the stream from its
    // start.
    std::rewind(file);
    // The content's signature wins over the name; one the sheets never use leaves the name's guess.
    switch (auto sniffed = platform::image_format(std::string_view(head, got))) {
    case ImageFormat::Png:
    case ImageFormat::Jpeg:
    case ImageFormat::WebP: format = sniffed; break;
    case ImageFormat::Gif: format = ImageFormat::Unknown; break;
    default: break;
    }
    auto size = platform::read_image_size(format, file);
    std::fclose(file);
    if (!size) {
        const auto& why = size.error().message;
        return error("读取 spritesheet 尺寸失败：" + shown + " (" +
                     (format == ImageFormat::WebP ? std::string("invalid WebP header") : why) + ")");
    }
    std::uint32_t width = size->width, height = size->height;
    return std::make_pair(width, height);
}

// The cheap file check comes first, so a link, a folder or an oversized file is turned away before
// any image parsing.
Result<void> validate_spritesheet_dimensions(const fs::path& path) {
    PM_TRY_VOID(ensure_regular_file(path, "spritesheet", kSheetLimit));
    auto [w, h] = PM_TRY(read_sheet_size(path));
    if (w != 1536 || h != 1872)
        return error("spritesheet 尺寸必须是 1536×1872，当前是 " + std::to_string(w) + "×" + std::to_string(h) + "：" + pet_display(path));
    return ok();
}

Result<void> ensure_child_of(const fs::path& path, const fs::path& root, const std::string& label) {
    if (!workspace_files::path_starts_with(path, root)) return error(label + " 不在允许目录内：" + pet_display(path));
    return ok();
}

// Invalid UTF-8 is replaced before the check, so the path returned can differ from the one passed
// in. Callers that need the original keep their own copy.
Result<fs::path> validate_absolute_path(const fs::path& path, const fs::path& home) {
    return workspace_files::validate_file_path_with_home(core::text::to_valid_utf8(path.string()), home);
}

// Resolves links and ".." first and judges the result, so the verdict applies to the real
// location. The path must exist, as fs::canonical fails otherwise.
Result<fs::path> canonicalize_checked(const fs::path& path, const fs::path& home) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return error("解析真实路径失败：" + pet_display(path) + " (" + ec.message() + " (os error " + std::to_string(ec.value()) + "))");
    return check_real_path(canonical, home);
}

// The caller must pass a path with no links left in it, because the short way below does not
// resolve anything.
Result<fs::path> check_real_path(const fs::path& real, const fs::path& home) {
    // Text the general check would change (invalid UTF-8) or refuse takes its way.
    const auto& text = real.native();
    if (!real.is_absolute() || text.find('\0') != std::string::npos || !core::text::is_valid_utf8(text))
        return validate_absolute_path(real, home);
    // Already resolved, so its real location is itself: one check, nothing resolved again.
    PM_TRY_VOID(workspace_files::reject_blacklisted_path_with_home(real, home));
    return real;
}

Result<fs::path> prepare_source_root(const fs::path& path, const fs::path& home) {
    // Only the verdict is used; the steps below work on the path as given.
    PM_TRY_VOID(validate_absolute_path(path, home));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return error("pet 目录 不存在或不可读：" + pet_display(path) + " (" + pet_os_error(errno) + ")");
    if (S_ISLNK(st.st_mode)) return error("pet 目录 不能是符号链接：" + pet_display(path));
    if (!S_ISDIR(st.st_mode)) return error("pet 目录 必须是目录：" + pet_display(path));
    // lstat looked at the last component alone. Links higher up are allowed, and they are resolved
    // here before the real location is checked.
    return canonicalize_checked(path, home);
}

} // namespace pm::floating_ball::pets
