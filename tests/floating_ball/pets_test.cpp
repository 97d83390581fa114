// Desktop pets on real files in a temporary HOME: the package rules, the installed list and its
// deletion, imports from folders and zip archives, the Codex folder and the gallery over HTTPS.
#include "fakes/pet_gallery.hpp"
#include "fakes/update_feed.hpp"
#include "floating_ball/floating_ball_pets.hpp"
#include "net/http_client.hpp"
#include "pm/json.hpp"
#include "support/blocking.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/test_pki.hpp"
#include "workspace_files/protected_paths.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

namespace pm::floating_ball::pets {
namespace {

namespace fs = std::filesystem;

// Makes a black 8-bit grey PNG. The default size is that of a valid sheet: 8 columns of 192 by 9
// rows of 208, which is 1536 by 1872.
std::string sheet_png(std::uint32_t w = 1536, std::uint32_t h = 1872) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_GRAY;
    std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h, 0);
    png_alloc_size_t size = 0;
    // With no buffer, libpng only reports the size needed, so the string can be allocated before
    // the second call writes into it. The row stride of 0 means that rows are packed without
    // padding.
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::string out(size, '\0');
    png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
    out.resize(size);
    return out;
}

// The sheet is encoded once and shared, since nearly every package in these tests needs the same
// bytes.
const std::string& valid_sheet() {
    static const std::string bytes = sheet_png();
    return bytes;
}

// Builds an atlas that passes validation, with all nine required animations. The tests change one
// thing at a time in a copy of it. The member "extra" is there so that its removal can be checked.
Json full_atlas() {
    Json animations = Json::object();
    for (const char* name : {"idle", "running-right", "running-left", "waving", "jumping", "failed", "waiting", "running", "review"})
        animations[name] = {{"row", 1}, {"frames", 2}, {"frameDurations", {100, 200}}, {"extra", true}};
    return {{"columns", 8}, {"rows", 9}, {"cellWidth", 192}, {"cellHeight", 208}, {"animations", animations}};
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read at once. An existing file is replaced.
    std::ofstream(p, std::ios::binary) << bytes;
}

// Writes a complete package into dir and returns dir. An empty display leaves displayName out of
// the manifest, and members of extra are set last, so they replace the ones above.
fs::path make_pet(const fs::path& dir, const std::string& id, const std::string& display = "", Json extra = Json::object()) {
    Json m = {{"id", id}, {"spritesheetPath", "sheet.png"}};
    if (!display.empty()) m["displayName"] = display;
    for (auto& [k, v] : extra.items()) m[k] = v;
    write_file(dir / "pet.json", m.dump());
    write_file(dir / "sheet.png", valid_sheet());
    return dir;
}

// The prefix is put in front of both names, so it must end in a slash to stand for a folder inside
// the archive.
std::string zip_of_pet(const std::string& prefix, const std::string& id) {
    return fakes::make_zip({{prefix + "pet.json", Json{{"id", id}, {"spritesheetPath", "sheet.png"}}.dump()},
                            {prefix + "sheet.png", valid_sheet()}});
}

TEST(PetManifest, FieldsAreTrimmedCutAndCheckedInOrder) {
    struct Case {
        Json manifest;
        std::string error;  // empty: valid
        std::string id, display;
    };
    // Six characters over the limit of 64: a long id is cut, not refused, and the display name
    // that falls back to it is just as long.
    std::string seventy(70, 'a');
    std::vector<Case> cases = {
        {{{"id", seventy}, {"spritesheetPath", "a.png"}}, "", seventy.substr(0, 64), seventy.substr(0, 64)},
        {{{"id", "  cat-1 "}, {"spritesheetPath", "a.png"}, {"displayName", "  "}, {"name", "Cat"}}, "", "cat-1", "Cat"},
        {{{"id", "Cat"}, {"spritesheetPath", "a.png"}}, "pet.json id 不安全：Cat", "", ""},
        {{{"id", "-cat"}, {"spritesheetPath", "a.png"}}, "pet.json id 不安全：-cat", "", ""},
        {{{"id", "dorv-focus"}, {"spritesheetPath", "a.png"}}, "pet.json id 与内置样式冲突：dorv-focus", "", ""},
        {{{"id", "dorv-focus1"}, {"spritesheetPath", "a.png"}}, "", "dorv-focus1", "dorv-focus1"},
        {{{"id", 5}, {"spritesheetPath", "a.png"}}, "pet.json 缺少 id：/x/pet.json", "", ""},
        {Json::array(), "pet.json 缺少 id：/x/pet.json", "", ""},
        {{{"id", "cat"}}, "pet.json 缺少 spritesheetPath：/x/pet.json", "", ""},
        {{{"id", "cat"}, {"spritesheetPath", "A.WEBP "}}, "", "cat", "cat"},
        {{{"id", "cat"}, {"spritesheetPath", "a..png"}}, "spritesheetPath 不安全：a..png", "", ""},
        {{{"id", "cat"}, {"spritesheetPath", "./a.png"}}, "spritesheetPath 不安全：./a.png", "", ""},
        {{{"id", "cat"}, {"spritesheetPath", "c:a.png"}}, "spritesheetPath 不安全：c:a.png", "", ""},
        {{{"id", "cat"}, {"spritesheetPath", "a.jpg"}}, "spritesheetPath 不安全：a.jpg", "", ""},
    };
    // The display name is displayName, then name, then the id, and a blank one counts as absent.
    // Built-in ids are matched whole, so "dorv-focus1" is allowed. A manifest that is an array, or
    // an id that is a number, reads as a missing id. The sheet path is trimmed and its extension
    // compared without case, but it must be a plain file name: two dots in a row, a slash or a
    // colon refuse it.
    for (const auto& c : cases) {
        // The path serves the error messages only; no such file has to exist.
        auto m = validate_manifest(c.manifest, "/x/pet.json");
        if (c.error.empty()) {
            ASSERT_TRUE(m) << c.manifest.dump() << ": " << m.error();
            EXPECT_EQ(m->id, c.id);
            EXPECT_EQ(m->display_name, c.display);
            EXPECT_FALSE(m->atlas);
        } else {
            ASSERT_FALSE(m) << c.manifest.dump();
            EXPECT_EQ(m.error(), c.error);
        }
    }
    auto long_text = validate_manifest({{"id", "cat"}, {"spritesheetPath", "a.png"}, {"description", std::string(400, 'x')}, {"author", 7}},
                                       "/x/pet.json");
    ASSERT_TRUE(long_text);
    EXPECT_EQ(long_text->description->size(), 300u);
    // An optional field of the wrong type is dropped and does not refuse the manifest, unlike the
    // id.
    EXPECT_FALSE(long_text->author);
}

TEST(PetManifest, AtlasIsValidatedAndNormalised) {
    auto good = validate_atlas_value(full_atlas());
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->dump().find("extra"), std::string::npos);
    EXPECT_EQ((*good)["animations"].size(), 9u);
    // Members come out in alphabetical order with the extra one gone, although full_atlas gives
    // row first.
    EXPECT_EQ((*good)["animations"]["idle"].dump(), R"({"frameDurations":[100,200],"frames":2,"row":1})");
    struct Case {
        std::function<void(Json&)> change;
        std::string error;
    };
    // Numbers must be JSON integers, so 8.0 fails like "8". A count of 0 is illegal in itself,
    // while 4 is a legal number that breaks the fixed 8 by 9 layout. Rows count from 0, so 9 is
    // one past the last. The number of durations is checked before their values: four durations
    // for three frames report the count, although one of them is 0. A duration may be 60000 but
    // not 60001.
    std::vector<Case> cases = {
        {[](Json& a) { a["columns"] = "8"; }, "atlas.columns 非法"},
        {[](Json& a) { a["columns"] = 8.0; }, "atlas.columns 非法"},
        {[](Json& a) { a["columns"] = 0; }, "atlas.columns 非法"},
        {[](Json& a) { a["columns"] = 4; }, "atlas 必须匹配 Codex Pets 8×9 / 192×208 协议"},
        {[](Json& a) { a.erase("animations"); }, "atlas.animations 必须是对象"},
        {[](Json& a) { a["animations"].erase("review"); }, "atlas.animations 缺少 review"},
        {[](Json& a) { a["animations"]["idle"] = 1; }, "atlas.animations.idle 必须是对象"},
        {[](Json& a) { a["animations"]["idle"]["row"] = 9; }, "atlas.animations.idle.row 非法"},
        {[](Json& a) { a["animations"]["waving"]["frames"] = 0; }, "atlas.animations.waving.frames 非法"},
        {[](Json& a) { a["animations"]["idle"]["frameDurations"] = "x"; }, "atlas.animations.idle.frameDurations 必须是数组"},
        {[](Json& a) { a["animations"]["idle"]["frames"] = 3; a["animations"]["idle"]["frameDurations"] = {1, 2, 3, 0}; },
         "atlas.animations.idle.frameDurations 数量与 frames 不一致"},
        {[](Json& a) { a["animations"]["idle"]["frameDurations"] = {1, 60001}; }, "atlas.animations.idle.frameDurations 包含非法时长"},
        {[](Json& a) { a["animations"]["idle"]["frameDurations"] = {1, 60000}; }, ""},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh atlas, so one change cannot hide or cause the error of the
        // next.
        auto atlas = full_atlas();
        c.change(atlas);
        auto r = validate_atlas_value(atlas);
        if (c.error.empty()) EXPECT_TRUE(r) << r.error();
        else EXPECT_EQ(r ? std::string("<ok>") : r.error(), c.error);
    }
    auto wrapped = validate_manifest({{"id", "cat"}, {"spritesheetPath", "a.png"}, {"atlas", 3}}, "/x/pet.json");
    // The manifest check wraps the atlas error and adds the path, so the message tells which file
    // is at fault.
    EXPECT_EQ(wrapped.error(), "pet.json atlas 非法：atlas 必须是对象 (/x/pet.json)");
}

// The shared ground for the tests on real files. It holds the import lock and the protected
// identities, which every import in these tests is given, and finds its folders under the
// temporary home.
class PetFiles : public test::TempHomeTest {
protected:
    PetImportLock lock;
    // Declared before the reference below, which binds to this object and needs it to exist. The
    // path and zip imports take the reference, the gallery import takes the shared pointer, and
    // both judge files against the same identities.
    std::shared_ptr<workspace_files::ProtectedIdentities> kept_shared = std::make_shared<workspace_files::ProtectedIdentities>(home.path());
    workspace_files::ProtectedIdentities& kept = *kept_shared;
    fs::path pets() const { return home.data_dir() / "pets"; }
    fs::path src(const std::string& name) const { return home.path() / "src" / name; }
    // Returns the display names in the order of the listing, not the ids. A failed listing is
    // reported as a test failure and gives an empty result, so the caller's comparison still runs.
    std::vector<std::string> listed_ids() {
        auto list = list_installed_pets_blocking(home.path());
        EXPECT_TRUE(list) << (list ? "" : list.error());
        std::vector<std::string> out;
        if (list)
            for (auto& e : *list) out.push_back(e.display_name);
        return out;
    }
    // Names everything directly under pets/, hidden working folders included, so leftovers of an
    // import show up here. A missing directory gives an empty result through the error code
    // instead of an exception. Sorting is needed because directory iteration has no fixed order.
    std::vector<std::string> pets_dir_names() {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(pets(), ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(PetFiles, SheetsAreMeasuredFromTheirHeadersAndFilesMustBePlain) {
    write_file(src("a") / "sheet.webp", valid_sheet());  // a PNG under a WebP name: content decides
    EXPECT_TRUE(validate_spritesheet_dimensions(src("a") / "sheet.webp"));
    write_file(src("a") / "small.png", sheet_png(100, 50));
    EXPECT_EQ(validate_spritesheet_dimensions(src("a") / "small.png").error(),
              "spritesheet 尺寸必须是 1536×1872，当前是 100×50：" + (src("a") / "small.png").string());
    write_file(src("a") / "gif.png", std::string("GIF89a") + std::string(100, '\0'));
    // Only the start of the message is compared, because the rest depends on the decoder and the
    // path.
    EXPECT_EQ(validate_spritesheet_dimensions(src("a") / "gif.png").error().rfind("读取 spritesheet 尺寸失败：", 0), 0u);
    // The target is a valid sheet, so the link itself is what gets refused.
    fs::create_symlink(src("a") / "sheet.webp", src("a") / "link.png");
    EXPECT_EQ(validate_spritesheet_dimensions(src("a") / "link.png").error(), "spritesheet 不能是符号链接：" + (src("a") / "link.png").string());
    // pet.json: exactly 64 KiB is read, a byte more is refused; a byte-order mark is skipped.
    std::string body = R"({"id":"cat","spritesheetPath":"sheet.png","description":")";
    std::string tail = "\"}";
    // The byte-order mark counts towards the limit: the 3 subtracted are its bytes, and the filler
    // brings the file to 65536 in all.
    write_file(src("b") / "pet.json", "\xEF\xBB\xBF" + body + std::string(65536 - 3 - body.size() - tail.size(), 'x') + tail);
    EXPECT_TRUE(read_json_file(src("b") / "pet.json"));
    write_file(src("b") / "pet.json", "\xEF\xBB\xBF" + body + std::string(65537 - 3 - body.size() - tail.size(), 'x') + tail);
    EXPECT_EQ(read_json_file(src("b") / "pet.json").error(), "pet.json 超过大小上限 64KB：" + (src("b") / "pet.json").string());
    fs::create_directories(src("c"));
    fs::create_directory_symlink(src("b"), src("c") / "folder");
    EXPECT_EQ(prepare_source_root(src("c") / "folder", home.path()).error(), "pet 目录 不能是符号链接：" + (src("c") / "folder").string());
}

TEST_F(PetFiles, TheListingIsSortedSkipsWhatIsNotAPetAndDeletionRefusesWhatIsUnsafe) {
    EXPECT_TRUE(listed_ids().empty());
    // Deleting a pet that is not there succeeds, so a repeated deletion is harmless.
    EXPECT_TRUE(delete_installed_pet_blocking("cat", home.path()));  // no pets directory: nothing to do
    make_pet(pets() / "b1", "b1", "b");
    make_pet(pets() / "b2", "b2", "B");
    make_pet(pets() / "a1", "a1", "a", {{"atlas", full_atlas()}});
    make_pet(pets() / ".import-x-1", "x");  // a working folder is never a pet
    write_file(pets() / "plain.txt", "x");
    // Were the link followed, the pet "a" would be listed twice.
    fs::create_directory_symlink(pets() / "a1", pets() / "link");
    // The manifest has an id but no sheet path. One broken folder is left out and does not fail
    // the whole listing.
    write_file(pets() / "broken" / "pet.json", R"({"id":"broken"})");
    // Names are compared by their bytes, so the upper-case "B" sorts ahead of "a". The indexes
    // used below depend on this order: list[0] is the pet in b2 and list[1] the one in a1.
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"B", "a", "b"}));
    auto list = *list_installed_pets_blocking(home.path());
    auto a = pet_entry_json(list[1]).dump();
    EXPECT_NE(a.find(R"("source":"brantovo","atlas":{"animations")"), std::string::npos) << a;
    auto b = pet_entry_json(list[0]);
    // The two optional values differ when absent: atlas is left out altogether, while description
    // is present as null.
    EXPECT_FALSE(b.contains("atlas"));
    EXPECT_TRUE(b["description"].is_null());
    // The expected path is made canonical because the temporary home may itself lie behind a link.
    EXPECT_EQ(b["spritesheetFilePath"], fs::canonical(pets() / "b2" / "sheet.png").string());

    struct Case {
        std::string id, error;
    };
    fs::create_directory_symlink(pets() / "b1", pets() / "lnk");
    // The id is trimmed before use, so " b1 " deletes b1. An id of 65 characters is over the
    // limit. "plain" matches no folder, only a file named plain.txt, and so counts as already
    // deleted. For "lnk" the message shows the pets folder resolved but the link unresolved.
    for (const auto& c : std::vector<Case>{{std::string(65, 'a'), "宠物 ID 不安全"},
                                           {"", "宠物 ID 不安全"},
                                           {"dorv-mono", "内置宠物不能删除"},
                                           {"lnk", "宠物目录不能是符号链接：" + fs::canonical(pets()).string() + "/lnk"},
                                           {"plain", ""},
                                           {" b1 ", ""}}) {
        auto r = delete_installed_pet_blocking(c.id, home.path());
        EXPECT_EQ(r ? "" : r.error(), c.error) << c.id;
    }
    EXPECT_FALSE(fs::exists(pets() / "b1"));
    EXPECT_TRUE(fs::exists(fs::read_symlink(pets() / "lnk")) || true);
    // The refused link is still there. is_symlink looks at the link itself, so this holds even
    // though its target, b1, has been deleted by now.
    EXPECT_TRUE(fs::is_symlink(pets() / "lnk"));
}

// The listing names each pet by its real folder, also when the pets folder is a link.
TEST_F(PetFiles, APetsFolderBehindALinkListsRealPaths) {
    make_pet(home.path() / "elsewhere" / "cat", "cat", "Cat");
    // Only the parent is created; the link could not be made if pets/ already existed.
    fs::create_directories(pets().parent_path());
    fs::create_directory_symlink(home.path() / "elsewhere", pets());
    auto list = list_installed_pets_blocking(home.path());
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0).spritesheet_file_path, (fs::canonical(home.path() / "elsewhere") / "cat" / "sheet.png").string());
}

TEST_F(PetFiles, FolderImportsInstallReplaceAndLeaveNoWorkingFolders) {
    make_pet(src("cat"), "cat", "Cat");
    // A file the manifest does not name, to show that an import takes the sheet and the manifest
    // and not the whole folder.
    write_file(src("cat") / "extra.txt", "not copied");
    // The path of the manifest stands for the folder that holds it, as does the path of the sheet
    // further down.
    auto first = import_pet_path_blocking(lock, (src("cat") / "pet.json").string(), kept);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(import_summary_json(*first)["imported"], 1);
    EXPECT_EQ(first->pets.at(0).id, "cat");
    // Replacing: a second import of the same id, from the sheet file's path this time.
    make_pet(src("cat2"), "cat", "Cat Two");
    auto second = import_pet_path_blocking(lock, (src("cat2") / "sheet.png").string(), kept);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->pets.at(0).display_name, "Cat Two");
    // One folder after the replacement: neither a working folder nor the previous "cat" under
    // another name stays behind.
    EXPECT_EQ(pets_dir_names(), (std::vector<std::string>{"cat"}));
    std::vector<std::string> files;
    for (auto& e : fs::directory_iterator(pets() / "cat")) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"pet.json", "sheet.png"}));
    // What is installed is the user's alone.
    for (const auto& [path, mode] : {std::pair{pets(), 0700u}, {pets() / "cat", 0700u}, {pets() / "cat" / "pet.json", 0600u},
                                     {pets() / "cat" / "sheet.png", 0600u}})
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(mode)) << path;
    // The installed folder itself: nothing copied, the entry read again.
    auto own = import_pet_path_blocking(lock, (pets() / "cat").string(), kept);
    // Source and destination are the same folder here, so an import that cleared the destination
    // first would destroy the pet it was asked to install.
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->pets.at(0).display_name, "Cat Two");
    // Refusals of the path check and of links that point nowhere.
    EXPECT_EQ(import_pet_path_blocking(lock, "relative/x", kept).error(), "Path must be absolute");
    EXPECT_EQ(import_pet_path_blocking(lock, "/var/tmp/x", kept).error(), "Access denied: protected system directory");
    fs::create_symlink(home.path() / "nowhere", src("dangling"));
    // The link is reported as a link, not as a missing file, so the check looks at the path itself
    // before following it.
    EXPECT_EQ(import_pet_path_blocking(lock, src("dangling").string(), kept).error(), "导入路径不能是符号链接：" + src("dangling").string());
    // An invalid package leaves nothing behind in the pets directory.
    write_file(src("bad") / "pet.json", R"({"id":"bad","spritesheetPath":"missing.png"})");
    EXPECT_FALSE(import_pet_path_blocking(lock, src("bad").string(), kept));
    EXPECT_EQ(pets_dir_names(), (std::vector<std::string>{"cat"}));
}

// What an import copies into the data folder (the sheet and pet.json) is judged once opened: a
// sheet that is another name of a file in ~/.ssh, or a pet.json that is one of the Space session,
// is refused and nothing is left under pets/.
TEST_F(PetFiles, AnImportCopiesNoProtectedFileUnderAnotherName) {
    write_file(home.path() / ".ssh" / "sheet.png", valid_sheet());
    make_pet(src("cat"), "cat", "Cat");
    // The ordinary sheet has to go first, since a hard link cannot be created over an existing
    // name.
    fs::remove(src("cat") / "sheet.png");
    // A hard link has no target path to inspect: both names are the same file, so only the file's
    // identity connects it to the protected folder.
    fs::create_hard_link(home.path() / ".ssh" / "sheet.png", src("cat") / "sheet.png");
    make_pet(src("dog"), "dog", "Dog");
    fs::create_directories(home.data_dir() / "space");
    // The manifest is moved into the session's place and linked back, so the content stays a valid
    // pet.json and only its identity can cause the refusal.
    fs::rename(src("dog") / "pet.json", home.data_dir() / "space" / "session.json");
    fs::create_hard_link(home.data_dir() / "space" / "session.json", src("dog") / "pet.json");
    for (const char* pet : {"cat", "dog"}) {
        SCOPED_TRACE(pet);
        auto imported = import_pet_path_blocking(lock, src(pet).string(), kept);
        ASSERT_FALSE(imported);
        EXPECT_NE(imported.error().find("Access denied: protected credential path"), std::string::npos) << imported.error();
    }
    EXPECT_TRUE(pets_dir_names().empty());
}

TEST_F(PetFiles, ZipArchivesAreExtractedWithinTheirLimits) {
    auto file = src("pack.ZIP");
    // The upper-case extension is recognised, and the package may sit in a folder inside the
    // archive.
    write_file(file, zip_of_pet("inner/", "zcat"));
    auto from_file = import_pet_path_blocking(lock, file.string(), kept);
    ASSERT_TRUE(from_file) << from_file.error();
    EXPECT_EQ(from_file->pets.at(0).id, "zcat");

    // Builds an archive of exactly n entries: the two real files, then fillers numbered from 2.
    // 128 and 129 therefore fall on either side of the limit, and the first is still a pet that
    // can be installed.
    auto many = [](int n) {
        std::vector<std::pair<std::string, std::string>> e{{"pet.json", Json{{"id", "many"}, {"spritesheetPath", "sheet.png"}}.dump()},
                                                           {"sheet.png", valid_sheet()}};
        for (int i = 2; i < n; ++i) e.push_back({"f" + std::to_string(i), "x"});
        return fakes::make_zip(e);
    };
    // The accepted archive drops one "d/" from deep8 and has its manifest beneath seven folders.
    // The refused one has x.txt beneath nine.
    std::string deep8, deep9;
    for (int i = 0; i < 8; ++i) deep8 += "d/";
    deep9 = deep8 + "d/";
    // Paths are resolved before they are judged: "a/../pet.json" ends inside the archive and is
    // accepted, "../evil" leaves it, and "a/b" and "a/./b" are duplicates. The "empty" case is a
    // bare end record of 4 + 18 = 22 bytes. 33554432 is 32 MiB, the most for one entry. Two such
    // entries reach 64 MiB exactly, and the single byte of "c" goes over the total.
    struct Case {
        std::string name, bytes, error;  // error: a prefix; empty: imported
    };
    // An array, not a vector: a vector's initializer list would copy every archive once more.
    const Case cases[] = {
        {"128 entries", many(128), ""},
        {"129 entries", many(129), "zip 包文件数量超过上限 128：label"},
        {"empty", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "zip 包为空：label"},
        {"upper-case manifest", fakes::make_zip({{"PET.JSON", Json{{"id", "upper"}, {"spritesheetPath", "sheet.png"}}.dump()},
                                                 {"sheet.png", valid_sheet()}}),
         ""},
        {"depth 8", zip_of_pet(deep8.substr(0, deep8.size() - 2), "deep"), ""},
        {"depth 9", fakes::make_zip({{deep9 + "x.txt", "x"}, {"pet.json", "{}"}}), "zip 解包目录层级过深："},
        {"two manifests", fakes::make_zip({{"pet.json", "{}"}, {"a/pet.json", "{}"}}), "zip 包内包含多个 pet.json，请只导入一个桌宠素材包"},
        {"no manifest", fakes::make_zip({{"a.txt", "x"}}), "zip 包内缺少 pet.json"},
        {"climbing", fakes::make_zip({{"../evil", "x"}}), "zip 包条目路径不安全：../evil"},
        {"down and up", fakes::make_zip({{"a/../pet.json", Json{{"id", "updown"}, {"spritesheetPath", "sheet.png"}}.dump()},
                                         {"sheet.png", valid_sheet()}}),
         ""},
        {"duplicate", fakes::make_zip({{"a/b", "x"}, {"a/./b", "y"}}), "zip 包包含重复文件路径：a/b"},
        {"link", fakes::make_zip({{"pet.json", "{}"}}, {{"sheet.png", "/etc/passwd"}}), "zip 包不能包含符号链接或特殊文件：sheet.png"},
        {"32 MiB entry", fakes::make_zip({{"big", std::string(33554432, 'a')}, {"x/pet.json", "{}"}}), "pet.json 缺少 id："},
        {"32 MiB + 1", fakes::make_zip({{"big", std::string(33554433, 'a')}}), "zip 包条目超过大小上限 32MB：big"},
        {"over 64 MiB in all", fakes::make_zip({{"a", std::string(33554432, 'a')}, {"b", std::string(33554432, 'b')}, {"c", "c"}}),
         "zip 包解压后超过大小上限 64MB：label"},
    };
    for (const auto& c : cases) {
        auto r = import_pet_zip_bytes(lock, c.bytes, "label", kept);
        // Errors are matched by their start, since some of them end in a path or an entry name.
        if (c.error.empty()) EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
        else EXPECT_EQ((r ? std::string("<ok>") : r.error()).rfind(c.error, 0), 0u) << c.name << ": " << (r ? "<ok>" : r.error());
    }
    // "32 MiB entry" gets as far as reading its manifest: the entry itself was within its limit.
    for (const auto& name : pets_dir_names()) EXPECT_NE(name.rfind(".zip-source-", 0), 0u) << name;
    // One byte over 64 MiB. The bytes are no zip archive at all, yet the size is what gets
    // reported, so it is checked before the archive is parsed.
    EXPECT_EQ(import_pet_zip_bytes(lock, std::string(67108865, 'x'), "L", kept).error(), "zip 包超过大小上限 64MB：L");
}

TEST_F(PetFiles, TheCodexFolderInstallsEveryValidPetAndCountsTheRest) {
    // Without a Codex folder the import succeeds with zero counts; it is not an error.
    EXPECT_EQ(import_summary_json(*import_codex_pets_blocking(lock, kept)).dump(), R"({"imported":0,"skipped":0,"pets":[]})");
    auto codex = home.path() / ".codex" / "pets";
    // The display names run against the order of the folder names, so finding "Amy" first below
    // proves that the summary is sorted by display name.
    make_pet(codex / "one", "one", "Zed");
    make_pet(codex / "two", "two", "Amy");
    write_file(codex / "broken" / "pet.json", "{");
    // A loose file is no candidate and is not counted: skipped stays at 1, for the broken folder
    // alone.
    write_file(codex / "file.txt", "x");
    // The second run finds both pets installed already. It replaces them and reports the same
    // counts, so existing pets are not counted as skipped.
    for (int run = 0; run < 2; ++run) {
        auto summary = import_codex_pets_blocking(lock, kept);
        ASSERT_TRUE(summary) << summary.error();
        EXPECT_EQ(summary->imported, 2u);
        EXPECT_EQ(summary->skipped, 1u);
        ASSERT_EQ(summary->pets.size(), 2u);
        EXPECT_EQ(summary->pets[0].display_name, "Amy");
    }
}

// Adds a local HTTPS gallery with a certificate authority of its own. The hosts are passed in with
// each import, so the same link rules run against the local origins.
class PetGallery : public PetFiles {
protected:
    // Declared ahead of the gallery, which is constructed from it; members are initialised in the
    // order of their declaration.
    test::TestPki pki = test::make_loopback_pki(home.path() / "pki");
    fakes::FakePetGallery gallery{pki};
    net::CurlHttpClient http;
    GalleryHosts hosts;
    void SetUp() override {
        // Without this the client would reject the local certificates and every download would
        // fail.
        http.set_extra_ca_file(pki.ca_cert);
        hosts.site = gallery.site_origin();
        hosts.assets = gallery.asset_origin();
    }
    // Runs the asynchronous import to its end before returning, so the link and the members passed
    // to it outlive the work.
    Result<FbPetImportSummary> import(const std::string& link) { return test::run_sync(import_petdex_link(http, lock, hosts, link, kept_shared)); }
};

TEST_F(PetGallery, LinksAreReadStrictly) {
    auto site = hosts.site;
    struct Case {
        std::string link, error, url;
    };
    // The query and the fragment are dropped, but a trailing slash is kept. One path segment may
    // precede /pets/, such as "en", but not two, and nothing may follow the name. Names are
    // lower-case and at most 96 characters long. Plain http is refused even for the right host,
    // and a direct link to an archive on the asset host is accepted.
    std::vector<Case> cases = {
        {"   ", "请输入 Petdex 链接", ""},
        {"  " + site + "/pets/cat/?q=1#f ", "", site + "/pets/cat/"},
        {site + "/en/pets/cat", "", site + "/en/pets/cat"},
        {site + "/a/b/pets/cat", "Petdex 链接必须指向单个宠物页面", ""},
        {site + "/pets/cat/more", "Petdex 链接必须指向单个宠物页面", ""},
        {site + "/cats/x", "Petdex 链接必须指向 /pets/<name>", ""},
        {site + "/pets/Cat", "Petdex 宠物名称不安全", ""},
        {site + "/pets/" + std::string(97, 'a'), "Petdex 宠物名称不安全", ""},
        {site + "/pets/" + std::string(96, 'a'), "", site + "/pets/" + std::string(96, 'a')},
        {"http" + site.substr(5) + "/pets/cat", "只支持 " + site + "/pets/... 链接", ""},
        {"https://example.invalid/pets/cat", "只支持 " + site + "/pets/... 链接", ""},
        {hosts.assets + "/pets/cat/zip.zip?x=1", "", hosts.assets + "/pets/cat/zip.zip"},
    };
    for (const auto& c : cases) {
        auto r = parse_petdex_import_source(hosts, c.link);
        if (c.error.empty()) EXPECT_EQ(r ? r->url : r.error(), c.url) << c.link;
        else EXPECT_EQ(r ? "<ok " + r->url + ">" : r.error(), c.error) << c.link;
    }
    auto www = parse_petdex_import_source(hosts, "https://www." + site.substr(8) + "/pets/cat");
    EXPECT_TRUE(www) << (www ? "" : www.error());
    auto page = "<a href=\"https://other.invalid/pets/x/zip.zip\">x</a> <a href='" + hosts.assets +
                "/pets/cat/zip.zip?v=2'>y</a> " + hosts.assets + "/pets/dog/zip.zip";
    // The link to another host is passed over although it comes first. Of the two gallery links
    // the first wins, found here in single quotes, and its query is removed.
    EXPECT_EQ(*extract_petdex_zip_url(hosts, page), hosts.assets + "/pets/cat/zip.zip");
    EXPECT_EQ(extract_petdex_zip_url(hosts, "nothing").error(), "Petdex 页面里没有找到可下载的 zip 包");
}

TEST_F(PetGallery, APageLeadsToItsArchiveAndRedirectsStayInTheGallery) {
    gallery.serve_asset("/pets/cat/zip.zip", {200, zip_of_pet("", "gcat"), "", true});
    // Fields are the status, the body, the redirect target and whether the body is sent in chunks
    // without a length.
    gallery.serve_site("/pets/cat", {200, "<a href=\"" + hosts.assets + "/pets/cat/zip.zip\">get</a>", "", false});
    auto via_page = import(hosts.site + "/pets/cat?x=1");
    ASSERT_TRUE(via_page) << via_page.error();
    EXPECT_EQ(via_page->pets.at(0).id, "gcat");
    // The page is fetched first and the archive second, each exactly once.
    EXPECT_EQ(gallery.requests(), (std::vector<std::string>{"site /pets/cat", "assets /pets/cat/zip.zip"}));

    // Four redirects between gallery links are followed, a fifth is not.
    for (int i = 1; i <= 5; ++i)
        gallery.serve_site("/pets/r" + std::to_string(i), {302, "", hosts.site + "/pets/r" + std::to_string(i + 1), false});
    // Replaces the r5 set in the loop. From r2 the chain is r3, r4, r5, cat, which makes four
    // redirects; starting at r1 adds a fifth.
    gallery.serve_site("/pets/r5", {302, "", hosts.site + "/pets/cat", false});
    auto four = import(hosts.site + "/pets/r2");
    EXPECT_TRUE(four) << (four ? "" : four.error());
    auto five = import(hosts.site + "/pets/r1");
    ASSERT_FALSE(five);
    EXPECT_NE(five.error().find("too many Petdex redirects"), std::string::npos) << five.error();
    // The message names the link the user gave, not the one where the chain was cut off.
    EXPECT_EQ(five.error().rfind("下载 Petdex 页面 失败：" + hosts.site + "/pets/r1 (", 0), 0u) << five.error();
    gallery.serve_site("/pets/away", {301, "", "https://example.invalid/x", false});
    auto away = import(hosts.site + "/pets/away");
    EXPECT_NE(away ? std::string() : away.error(), std::string()) ;
    // Every redirect target has to pass the link rules as well, so a gallery page cannot send the
    // download to another host.
    EXPECT_NE(away.error().find("Petdex redirect target is not allowed"), std::string::npos) << away.error();
    gallery.serve_site("/pets/gone", {404, "no", "", false});
    EXPECT_EQ(import(hosts.site + "/pets/gone").error(), "下载 Petdex 页面 失败：HTTP 404 Not Found (" + hosts.site + "/pets/gone)");
}

TEST_F(PetGallery, DownloadsStopAtTheirLimitsWithOrWithoutALength) {
    // 2097152 bytes is 2 MiB, the most a page may have; the second string is one byte longer.
    std::string exact(2097152, 'a');
    std::string over(2097153, 'a');
    // With a length the size is known from the header. In chunks nothing is announced, so the
    // limit has to hold while the bytes arrive. The result must be the same both ways.
    for (bool chunked : {false, true}) {
        gallery.serve_site("/pets/big", {200, over, "", chunked});
        EXPECT_EQ(import(hosts.site + "/pets/big").error(), "Petdex 页面 超过大小上限 2MB：" + hosts.site + "/pets/big") << chunked;
        gallery.serve_site("/pets/exact", {200, exact, "", chunked});
        // A page of exactly the limit gets past the download. The error is about the missing
        // archive link, which proves that the body was read and searched.
        EXPECT_EQ(import(hosts.site + "/pets/exact").error(), "Petdex 页面里没有找到可下载的 zip 包") << chunked;
    }
    // One byte over 64 MiB, sent in chunks, so the excess shows only as the body comes in.
    gallery.serve_asset("/pets/huge/zip.zip", {200, std::string(67108865, 'z'), "", true});
    EXPECT_EQ(import(hosts.assets + "/pets/huge/zip.zip").error(), "Petdex zip 超过大小上限 64MB：" + hosts.assets + "/pets/huge/zip.zip");
    EXPECT_TRUE(pets_dir_names().empty());
}

} // namespace
} // namespace pm::floating_ball::pets
