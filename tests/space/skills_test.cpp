/*
 * Covers skill packages from archive rules to installation. raw_zip builds archives with odd names
 * and modes that an ordinary packer would not write, and these go to the validation, inspection
 * and extraction functions. The SkillsTest cases then work in a temporary home: they pack folders
 * and files, upload and install through a scripted fake server, list installed skills and clean up
 * staged exports. Besides return values they check what is left on disk, because an install or a
 * cleanup must not leave staging behind or touch other files.
 */
#include "cli_fixture.hpp"

#include "space/skills/frontmatter.hpp"
#include "space/skills/skill_zip.hpp"
#include "space/skills/skills.hpp"

#include <array>
#include <cstdio>
#include <zip.h>

namespace pm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Collects standard output only and ignores the exit status. A command that cannot start gives
// empty text, which then fails the searches made on it.
std::string skills_run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    while (auto n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    ::pclose(pipe);
    return out;
}

// An archive written entry by entry, with the mode each entry should carry (none: no Unix bits).
struct RawEntry {
    std::string name;
    std::string bytes;
    // An octal Unix mode with its type bits: 0100644 is a regular file and 0120777 a symlink.
    std::optional<std::uint32_t> mode = 0100644;
};
// Builds the archive in memory. Names are passed on raw, so "a//b", "../" parts and backslashes
// reach the reader as written.
std::string raw_zip(const std::vector<RawEntry>& entries) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &err);
    // zip_close gives up the archive's hold on the source. The extra reference keeps the finished
    // bytes readable until zip_source_free below.
    zip_source_keep(target);
    for (const auto& e : entries) {
        zip_int64_t index;
        if (e.name.ends_with('/')) {
            index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // libzip does not copy the data and reads it only in zip_close, so the entries must
            // outlive that call; the caller's vector does.
            auto* data = zip_source_buffer(archive, e.bytes.data(), e.bytes.size(), 0);
            index = zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_RAW);
        }
        // Unix modes occupy the upper 16 bits of the external attributes. An entry without a mode
        // is marked as DOS, so a reader has no Unix type to look at.
        if (e.mode) zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, *e.mode << 16);
        else zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_DOS, 0);
    }
    zip_close(archive);
    zip_stat_t st;
    // The size is known only once zip_close has written the archive.
    zip_source_stat(target, &st);
    std::string out(st.size, '\0');
    zip_source_open(target);
    zip_source_read(target, out.data(), st.size);
    zip_source_close(target);
    zip_source_free(target);
    zip_error_fini(&err);
    return out;
}

// Lowers the declared size of the only entry, in its local and central headers.
std::string lie_about_size(std::string zip, std::uint32_t declared) {
    // Zip numbers are little-endian: 100 is stored as the bytes 64 00 00 00 in hex.
    auto put = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((declared >> (8 * i)) & 0xFF);
    };
    // The uncompressed size sits 22 bytes into a local header, and the first local header starts
    // the archive.
    put(22);  // local header
    auto central = zip.find(std::string("PK\x01\x02", 4));
    // In the central header the same field is 24 bytes after the signature. Both copies must
    // change, since a reader may use either.
    put(central + 24);
    return zip;
}

// Skill sources go under home/src and installs under data_dir/skills, so a test can check one tree
// without seeing the other.
class SkillsTest : public SpaceCliTest {
protected:
    fs::path skill_folder(const std::string& name, const std::string& md = "---\nname: Demo\n---\n# Demo\n") {
        auto folder = home.path() / "src" / name;
        write_text(folder / "SKILL.md", md);
        return folder;
    }
    fs::path global_root() const { return home.data_dir() / "skills"; }
};

TEST(SkillZipRules, Validation) {
    const std::string md = "---\nname: x\n---\n";
    std::vector<RawEntry> many;
    many.push_back({"SKILL.md", md});
    // SKILL.md plus 511 folders makes 512 entries. Folders count towards the limit like files.
    for (int i = 0; i < 511; ++i) many.push_back({"d" + std::to_string(i) + "/", ""});
    // Copied before the extra folder is added, so this list stays at exactly 512.
    auto at_limit = many;
    many.push_back({"extra/", ""});
    struct Case {
        const char* name;
        std::string zip;
        const char* result;  // "" valid; else the text's start
    };
    // Names are normalised before they are compared: "a//b" and "a/./b" both become a/b and clash,
    // and backslashes act as separators. Path rules apply below the folder that holds SKILL.md, so
    // "other/../../x" beside "s/SKILL.md" passes, but a symlink is refused anywhere in the
    // archive. A folder entry named SKILL.md does not count as the file. 10485761 bytes is one
    // over the limit for a single file.
    const Case cases[] = {
        {"512 entries", raw_zip(at_limit), ""},
        {"513 entries", raw_zip(many), "Skill zip has too many entries (max 512)"},
        {"symlink bits", raw_zip({{"SKILL.md", md}, {"link", "SKILL.md", 0120777}}), "Skill zip entry must not be a symlink: link"},
        {"no Unix bits is no link", raw_zip({{"SKILL.md", md}, {"link", "x", std::nullopt}}), ""},
        {"a//b and a/b", raw_zip({{"SKILL.md", md}, {"a//b", "1"}, {"a/./b", "2"}}), "Duplicate skill zip entry: a/b"},
        {"a/../b", raw_zip({{"SKILL.md", md}, {"a/../b", "1"}}), "Zip entry escapes install directory"},
        {"backslashes", raw_zip({{"my-skill\\SKILL.md", md}, {"my-skill\\a\\b.txt", "1"}}), ""},
        {"second top-level folder", raw_zip({{"s/SKILL.md", md}, {"other/../../x", "1"}}), ""},
        {"second folder's link still counts", raw_zip({{"s/SKILL.md", md}, {"other/l", "x", 0120777}}),
         "Skill zip entry must not be a symlink: other/l"},
        {"OLD_SKILL.md is no SKILL.md", raw_zip({{"OLD_SKILL.md", md}}), "Skill zip must contain SKILL.md"},
        {"only folders", raw_zip({{"a/", ""}, {"a/SKILL.md/", ""}}), "Skill zip must contain SKILL.md"},
        {"file over 10 MiB", raw_zip({{"SKILL.md", md}, {"big", std::string(10485761, 'x')}}),
         "Skill zip entry exceeds 10485760 bytes: big"},
        {"not a zip", "hello", "Invalid skill zip: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = space::validate_skill_zip_bytes(c.zip);
        // An empty expected text stands for a valid archive; anything else is the start of the
        // error.
        if (!*c.result) EXPECT_TRUE(checked.has_value()) << checked.error();
        else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_TRUE(checked.error().starts_with(c.result)) << checked.error();
        }
    }
    EXPECT_EQ(space::find_skill_root_prefix(raw_zip({{"my-skill\\SKILL.md", md}})), "my-skill/");
    // The first SKILL.md in archive order decides, not the one nearest the top: "x/" wins because
    // its entry comes before the root one. The next line shows that the whole file name must
    // match, not just its ending.
    EXPECT_EQ(space::find_skill_root_prefix(raw_zip({{"x/SKILL.md", md}, {"SKILL.md", md}})), "x/");
    EXPECT_EQ(space::find_skill_root_prefix(raw_zip({{"x/OLD_SKILL.md", md}, {"x/SKILL.md", md}})), "x/");
    // Empty and "." parts are dropped, so "./a//b/" gives "a/b" and "./." has nothing left. A
    // leading slash is refused, not stripped.
    EXPECT_EQ(space::safe_zip_relative_path("./a//b/"), "a/b");
    EXPECT_EQ(space::safe_zip_relative_path("/a").error(), "Zip entry uses absolute path");
    EXPECT_EQ(space::safe_zip_relative_path("./.").error(), "Zip entry path is empty");
}

TEST(SkillZipRules, DecompressionStopsAtTheDeclaredSize) {
    // The entry really holds 5016 bytes, 16 of front matter and 5000 of filler, while the altered
    // headers announce 100.
    auto honest = raw_zip({{"SKILL.md", "---\nname: x\n---\n" + std::string(5000, 'a')}});
    auto liar = lie_about_size(honest, 100);
    ASSERT_TRUE(space::validate_skill_zip_bytes(liar).has_value());  // only declared sizes are checked
    auto inspected = space::inspect_skill_package(liar, "/src");
    // The front matter would fit in the first 100 bytes, yet the read fails as a whole instead of
    // working with a cut-off text.
    ASSERT_FALSE(inspected.has_value());
    EXPECT_TRUE(inspected.error().starts_with("Failed to read SKILL.md from package: ")) << inspected.error();
    pm::test::TempHome home;
    auto extracted = space::extract_skill_zip(liar, home.path() / "out");
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error(), "Failed to read skill zip entry: entry holds more than its declared size");
}

TEST(SkillFrontmatter, YamlTypingAndHeadings) {
    struct Case {
        const char* text;
        std::optional<std::string> name;
        std::optional<std::string> description;
    };
    // Only YAML strings count. Plain 42, true, null and 0x1F have other types and give nothing,
    // while quotes or !!str turn them into text. The opening line must be the very first and
    // exactly "---", apart from a byte order mark and CRLF; the closing line may have blanks
    // around it. A block that is never closed, is not a mapping or does not parse gives no fields
    // and no error.
    const Case cases[] = {
        {"\xEF\xBB\xBF---\r\nname: \"  Quoted  \"\r\ndescription: d\r\n---\r\n", "Quoted", "d"},
        {"---\nname: 42\ndescription: true\n---\n", std::nullopt, std::nullopt},
        {"---\nname: null\n---\n", std::nullopt, std::nullopt},
        {"---\nname: '42'\ndescription: !!str 7\n---\n", "42", "7"},
        {"---\nname: 0x1F\n---\n", std::nullopt, std::nullopt},
        {"---\nname: [a]\n---\n", std::nullopt, std::nullopt},
        {"--- \nname: x\n---\n", std::nullopt, std::nullopt},
        {"\n---\nname: x\n---\n", std::nullopt, std::nullopt},
        {"---\nname: x\n  ---  \n", "x", std::nullopt},
        {"---\nname: x\n", std::nullopt, std::nullopt},
        {"---\n- a\n---\n", std::nullopt, std::nullopt},
        {"---\nname: [unclosed\n---\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = space::parse_skill_frontmatter(c.text);
        EXPECT_EQ(parsed.name, c.name);
        EXPECT_EQ(parsed.description, c.description);
    }
    // Takes the first line with a single # followed by a blank and trims the rest. "## Two" is the
    // wrong level and "#Tight" lacks the blank.
    EXPECT_EQ(space::heading_title("\n\n#  Deploy Guide \n# Later"), "Deploy Guide");
    EXPECT_EQ(space::heading_title("## Two\n#Tight\n"), std::nullopt);
}

// Skipped names are matched exactly: .git and __MACOSX stay out, while the lower-case __macosx is
// packed like any other folder.
TEST_F(SkillsTest, FolderPacksToTheSameBytesWithSkillMdFirst) {
    auto folder = skill_folder("my-skill");
    write_text(folder / "scripts" / "run.sh", "echo hi\n");
    write_text(folder / "templates" / "SKILL.md", "---\nname: template\n---\n");
    write_text(folder / ".git" / "HEAD", "ref");
    write_text(folder / "__MACOSX" / "junk", "x");
    write_text(folder / "__macosx" / "kept", "y");
    auto first = space::build_skill_upload_package(folder);
    auto second = space::build_skill_upload_package(folder);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value());
    // Equal bytes require a fixed entry order and fixed timestamps; the listing below shows each
    // date as 1 January 1980, the earliest a zip can hold.
    EXPECT_EQ(first->bytes, second->bytes);
    EXPECT_EQ(first->file_name, "my-skill.zip");
    // Depends on the entry order: since the first SKILL.md wins, templates/SKILL.md in front would
    // make the prefix "templates/".
    EXPECT_EQ(space::find_skill_root_prefix(first->bytes), "");
    auto zip_path = home.path() / "pack.zip";
    write_text(zip_path, first->bytes);
    auto listing = skills_run("unzip -Z -l " + zip_path.string());
    // Entries, Deflate ("defN"), the date and the mode, as a standard reader sees them.
    EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
    EXPECT_NE(listing.find("defN 80-Jan-01 00:00 SKILL.md"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(".git"), std::string::npos);
    EXPECT_EQ(listing.find("__MACOSX"), std::string::npos);
    EXPECT_NE(listing.find("__macosx/kept"), std::string::npos);
    EXPECT_NE(listing.find("templates/SKILL.md"), std::string::npos);
    auto names = skills_run("unzip -Z1 " + zip_path.string());
    EXPECT_TRUE(names.starts_with("SKILL.md\n")) << names;
    // The four files are SKILL.md, __macosx/kept, scripts/run.sh and templates/SKILL.md. Folders
    // get no entries of their own.
    EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 4);
    // unzip -t decompresses each entry and checks its CRC, so this covers the data and not just
    // the headers.
    EXPECT_NE(skills_run("unzip -tq " + zip_path.string()).find("No errors"), std::string::npos);
}

TEST_F(SkillsTest, SourcesAndWalkLimits) {
    auto folder = skill_folder("limits");
    EXPECT_EQ(space::build_skill_upload_package("skills/demo").error(), "Skill source path must be absolute");
    fs::create_directories(home.path() / "src" / "empty");
    EXPECT_EQ(space::build_skill_upload_package(home.path() / "src" / "empty").error(), "Skill folder must contain SKILL.md");
    // Exactly 10 MiB is still accepted; the next file is one byte larger and is refused by name.
    write_text(folder / "exact", std::string(10485760, 'a'));
    ASSERT_TRUE(space::build_skill_upload_package(folder).has_value());
    write_text(folder / "over", std::string(10485761, 'a'));
    EXPECT_EQ(space::build_skill_upload_package(folder).error(),
              "Skill file exceeds 10485760 bytes: " + (folder / "over").string());
    // Each offending file goes before the next is tried, because packing ends at the first problem
    // and the old error would hide the new one.
    fs::remove(folder / "over");
    fs::create_symlink(folder / "exact", folder / "link");
    EXPECT_EQ(space::build_skill_upload_package(folder).error(),
              "Skill contains a symlink and cannot be published: " + (folder / "link").string());
    fs::remove(folder / "link");
    fs::remove(folder / "exact");

    // 600 files directly in the folder pass the walk, whose count is checked per folder entered;
    // the package rules then refuse them.
    auto wide = skill_folder("wide");
    for (int i = 0; i < 600; ++i) write_text(wide / ("f" + std::to_string(i)), "x");
    // 600 files and SKILL.md make 601 entries.
    EXPECT_EQ(space::build_skill_upload_package(wide).error(), "Skill zip has too many entries (max 512)");
    write_text(wide / "zsub" / "a", "x");
    // Calling the walk directly with 513 blank records puts its count over the limit from the
    // start, so its own message appears instead of the package's.
    std::vector<space::SkillDirFile> files(513);
    EXPECT_EQ(space::collect_skill_dir_files(wide, wide, files).error(), "Skill folder has too many entries (max 512)");

    auto md = home.path() / "src" / "notes.md";
    write_text(md, "---\nname: Demo Skill\n---\nbody");
    auto from_md = space::build_skill_upload_package(md);
    ASSERT_TRUE(from_md.has_value()) << from_md.error();
    // A single .md file is named after its front matter, not after notes.md; without a usable name
    // it is refused below.
    EXPECT_EQ(from_md->file_name, "Demo Skill.zip");
    write_text(md, "no front matter");
    EXPECT_EQ(space::build_skill_upload_package(md).error(), "不是有效 Skill");
    write_text(home.path() / "src" / "readme.txt", "x");
    EXPECT_EQ(space::build_skill_upload_package(home.path() / "src" / "readme.txt").error(),
              "Skill upload requires a .zip, .skill, .md file, or a Skill folder");
    auto ready = home.path() / "src" / "pack.skill";
    write_text(ready, from_md.has_value() ? raw_zip({{"SKILL.md", "---\nname: r\n---\n"}}) : "");
    // A finished .skill archive keeps its own file name and only changes the extension.
    EXPECT_EQ(space::build_skill_upload_package(ready)->file_name, "pack.zip");

    // One known lower-case extension is removed before .zip is added: "x.md.skill" loses .skill
    // and keeps .md, and "Pack.ZIP" keeps everything. "..." has no usable characters and becomes
    // "skill".
    for (auto [in, out] : {std::pair{"my-skill", "my-skill.zip"}, std::pair{"pack.skill", "pack.zip"},
                           std::pair{"notes.md", "notes.zip"}, std::pair{"bundle.zip", "bundle.zip"},
                           std::pair{"Pack.ZIP", "Pack.ZIP.zip"}, std::pair{"x.md.skill", "x.md.zip"},
                           std::pair{"...", "skill.zip"}})
        EXPECT_EQ(space::safe_skill_archive_name(in), out);
}

TEST_F(SkillsTest, UploadSendsTheFormAndRemovesAStagedExport) {
    // The package lies below the export staging folder, and the test expects the upload to remove
    // such a file afterwards.
    auto staged = home.data_dir() / "tmp" / "skill-url-export" / "u1" / "pkg.zip";
    write_text(staged, raw_zip({{"s/SKILL.md", "---\nname: s\n---\n"}}));
    space::SpaceUploadSkillInput in;
    in.file_path = "  " + staged.string() + " ";
    in.name = " Name ";
    in.description = "  ";
    // An id sends the upload to that skill's revisions. It is encoded as one path segment, so its
    // slash becomes %2F and adds no level to the URL.
    in.skill_id = "a b/c";
    space::SpaceSkillSourceMetaInput source;
    source.type = "github";
    source.url = "https://example.invalid/x";
    source.owner = " ";
    in.source = source;
    auto data = run(space::cmd_space_upload_skill(cloud, in));
    ASSERT_TRUE(data.has_value()) << data.error();
    auto r = last_request();
    EXPECT_EQ(r.target, "/api/skills/a%20b%2Fc/revisions");
    // File, name, source type and source URL. The blank description and the blank owner are left
    // out instead of being sent empty.
    ASSERT_EQ(r.parts.size(), 4u);
    EXPECT_EQ(r.parts[0].filename, "pkg.zip");
    EXPECT_EQ(r.parts[1].name + "=" + r.parts[1].data, "name=Name");
    EXPECT_EQ(r.parts[2].name, "sourceType");
    EXPECT_EQ(r.parts[3].name, "sourceUrl");
    EXPECT_FALSE(fs::exists(staged));
    // The emptied folder u1 goes with its file, but removal stops at the staging folder itself.
    EXPECT_FALSE(fs::exists(staged.parent_path()));
    EXPECT_TRUE(fs::exists(staged.parent_path().parent_path()));
}

TEST_F(SkillsTest, InstallSwapsUnderTheLockAndLeavesNoStaging) {
    // The root is pkg/, so its files are installed without that prefix and other/b.txt is left
    // out.
    auto package = raw_zip({{"pkg/SKILL.md", "---\nname: demo\n---\n"}, {"pkg/a.txt", "A"}, {"other/b.txt", "B"},
                            {"pkg/link", "target", 0120777}});
    fake->script("GET", "/api/skills/", raw_reply(200, package, "application/zip"));
    space::SpaceInstallSkillInput in;
    in.skill_id = "skill-1";
    in.skill_name = "Demo Skill!";
    auto installed = run(space::cmd_space_install_skill(cloud, in));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    // The folder name comes from skill_name run through the name cleaner, so "Demo Skill!" becomes
    // demo-skill; the front matter's "demo" plays no part.
    EXPECT_EQ(installed->dump(), R"({"installedName":"demo-skill","installedPath":")" + (global_root() / "demo-skill").string() +
                                     R"(","target":"global"})");
    EXPECT_EQ(read_text(global_root() / "demo-skill" / "a.txt"), "A");
    EXPECT_EQ(read_text(global_root() / "demo-skill" / "link"), "target");  // a plain file
    EXPECT_FALSE(fs::exists(global_root() / "demo-skill" / "b.txt"));

    // A second install without overwrite is refused before the download.
    auto downloads = fake->requests_to("GET", "/api/skills/skill-1/package.zip").size();
    EXPECT_EQ(run(space::cmd_space_install_skill(cloud, in)).error(), "SKILL_INSTALL_CONFLICT");
    EXPECT_EQ(fake->requests_to("GET", "/api/skills/skill-1/package.zip").size(), downloads);

    // Under the lock the check is made again.
    write_text(global_root() / "stage" / "SKILL.md", "x");
    // Calling the commit step directly skips the earlier check and reaches the one made while the
    // lock is held. Its false argument refuses to overwrite.
    EXPECT_EQ(space::commit_staged_skill_install(global_root() / "stage", global_root() / "demo-skill", false).error(),
              "SKILL_INSTALL_CONFLICT");

    // A swap whose second rename fails puts the previous skill back.
    in.overwrite = true;
    int calls = 0;
    // Stands in for the rename step. The first call moves the old skill aside, the second, which
    // should bring in the new one, fails, and later calls work again so that the old one can be
    // moved back.
    auto failing = [&](const fs::path& from, const fs::path& to) -> std::error_code {
        if (++calls == 2) return std::make_error_code(std::errc::permission_denied);
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    };
    auto swapped = run(space::cmd_space_install_skill(cloud, in, failing));
    ASSERT_FALSE(swapped.has_value());
    EXPECT_TRUE(swapped.error().starts_with("Failed to commit skill install: ")) << swapped.error();
    EXPECT_EQ(read_text(global_root() / "demo-skill" / "a.txt"), "A");
    // The hand-made stage folder has to go first, because the loop accepts nothing but demo-skill.
    // With it gone, the loop also proves that the failed swap left no staging or backup folder.
    fs::remove_all(global_root() / "stage");
    for (const auto& entry : fs::directory_iterator(global_root()))
        EXPECT_EQ(entry.path().filename(), "demo-skill") << entry.path();

    // The same input now succeeds with the real rename, so the failed attempt left nothing that
    // blocks a retry, such as a held lock.
    auto replaced = run(space::cmd_space_install_skill(cloud, in));
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    for (const auto& entry : fs::directory_iterator(global_root()))
        EXPECT_EQ(entry.path().filename(), "demo-skill") << entry.path();

    // An oversized package is refused once announced; a broken one leaves no staging.
    fake->script("GET", "/api/skills/", raw_reply(200, std::string(52428801, 'x'), "application/zip"));
    // 52428800 bytes is 50 MiB, and the scripted body is one byte longer.
    EXPECT_EQ(run(space::cmd_space_install_skill(cloud, in)).error(), "Skill package exceeds 52428800 bytes");
    fake->script("GET", "/api/skills/", raw_reply(200, "not a zip", "application/zip"));
    // The archive fails while an older install exists; the loop below checks that this install is
    // still the only entry.
    EXPECT_TRUE(run(space::cmd_space_install_skill(cloud, in)).error().starts_with("Invalid skill zip: "));
    for (const auto& entry : fs::directory_iterator(global_root()))
        EXPECT_EQ(entry.path().filename(), "demo-skill") << entry.path();
}

TEST_F(SkillsTest, ProjectInstallRefusesALinkOutOfTheWorkspace) {
    fake->script("GET", "/api/skills/",
                 raw_reply(200, raw_zip({{"SKILL.md", "---\nname: p\n---\n"}}), "application/zip"));
    space::SpaceInstallSkillInput in;
    in.skill_id = "s";
    in.skill_name = "p";
    in.target = space::SpaceSkillInstallTarget::project;
    // A project install without a workspace is refused, with no fallback to the global folder.
    EXPECT_EQ(run(space::cmd_space_install_skill(cloud, in)).error(), "workspacePath is required for project install");
    in.workspace_path = workspace();
    fs::create_directories(home.path() / "elsewhere");
    // .claude now leads out of the workspace although the path, read as text, still looks as if it
    // lay inside. The check therefore has to resolve links.
    fs::create_symlink(home.path() / "elsewhere", fs::path(workspace()) / ".claude");
    auto refused = run(space::cmd_space_install_skill(cloud, in));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Path escapes workspace root via symlink");
    // Refused before anything is written, and the next line shows that it also comes before the
    // download.
    EXPECT_TRUE(fs::is_empty(home.path() / "elsewhere"));
    EXPECT_TRUE(fake->requests_to("GET", "/api/skills/s/package.zip").empty());
    // With the link removed the same input works, so the link alone was the cause.
    fs::remove(fs::path(workspace()) / ".claude");
    auto done = run(space::cmd_space_install_skill(cloud, in));
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(fs::is_regular_file(fs::path(workspace()) / ".claude" / "skills" / "p" / "SKILL.md"));
}

TEST_F(SkillsTest, ListingOrder) {
    // Some folders must not be listed: .hidden for its leading dot, huge for a SKILL.md over 10
    // MiB, nomd for lacking the file, and linked for being a symlink. The heading folder takes its
    // name from the heading, and plain falls back to its folder name because 42 is not text.
    write_text(global_root() / "b" / "SKILL.md", "---\nname: beta\n---\n");
    write_text(global_root() / "a" / "SKILL.md", "---\nname: Alpha\ndescription: first\n---\n");
    write_text(global_root() / ".hidden" / "SKILL.md", "---\nname: h\n---\n");
    write_text(global_root() / "heading" / "SKILL.md", "# From Heading\n");
    write_text(global_root() / "plain" / "SKILL.md", "---\nname: 42\n---\n");
    write_text(global_root() / "huge" / "SKILL.md", std::string(10485761, 'x'));
    fs::create_directories(global_root() / "nomd");
    fs::create_symlink(global_root() / "a", global_root() / "linked");
    write_text(fs::path(workspace()) / ".claude" / "skills" / "p" / "SKILL.md", "---\nname: alpha\n---\n");
    space::SpaceListLocalSkillsInput in;
    // The workspace is given twice, once with a label and once with blanks around the path, and
    // both are listed. The folder that does not exist adds nothing and causes no error.
    in.projects = {{workspace(), std::string("ws")}, {"/no/such/place", std::nullopt}, {" " + workspace() + " ", std::nullopt}};
    auto list = space::list_local_skills(home.dirs(), in);
    ASSERT_TRUE(list.has_value()) << list.error();
    std::vector<std::string> seen;
    for (const auto& s : *list)
        seen.push_back(s["name"].get<std::string>() + "/" + s["scope"].get<std::string>() + "/" +
                       (s["workspaceLabel"].is_null() ? "-" : s["workspaceLabel"].get<std::string>()));
    // Global skills come before project skills, then names sort without regard to case: "beta"
    // stands before "From Heading", which byte order would reverse. For equal names the one
    // without a label comes first, although the labelled project was passed first.
    EXPECT_EQ(seen, (std::vector<std::string>{"Alpha/global/-", "beta/global/-", "From Heading/global/-", "plain/global/-",
                                              "alpha/project/-", "alpha/project/ws"}));
    EXPECT_EQ((*list)[0]["description"], "first");
    EXPECT_EQ((*list)[0]["workspacePath"], nullptr);
    // The path is reported in resolved form, so it may differ from the text passed in.
    EXPECT_EQ((*list)[5]["workspacePath"], fs::canonical(workspace()).string());
}

TEST_F(SkillsTest, ExportCleanupTouchesOnlyStagedFiles) {
    auto root = home.data_dir() / "tmp" / "skill-url-export";
    // An extra level below u1 shows whether cleanup climbs through more than one emptied folder.
    write_text(root / "u1" / "deep" / "a.zip", "a");
    write_text(root / "u2" / "b.zip", "b");
    write_text(home.path() / "outside.zip", "o");
    fs::create_symlink(home.path() / "outside.zip", root / "u2" / "link.zip");
    space::SpaceCleanupSkillExportPackagesInput in;
    // Only the first path qualifies, once its blanks are trimmed. The others are a file outside, a
    // path that climbs out through "..", a symlink, a folder, a relative path and a sibling folder
    // that merely shares the root's text as a prefix.
    in.file_paths = {" " + (root / "u1" / "deep" / "a.zip").string() + " ", (home.path() / "outside.zip").string(),
                     (root / "u2" / ".." / ".." / ".." / "outside.zip").string(), (root / "u2" / "link.zip").string(),
                     (root / "u2").string(), "relative.zip", (root.string() + "-sibling/x.zip")};
    // Paths that do not qualify are passed over, and the call as a whole still succeeds.
    ASSERT_TRUE(space::cleanup_skill_export_packages(home.dirs(), in).has_value());
    // Both deep and u1 are empty after the removal and disappear, while u2 stays because it still
    // holds files.
    EXPECT_FALSE(fs::exists(root / "u1"));
    EXPECT_TRUE(fs::exists(root));
    EXPECT_TRUE(fs::exists(home.path() / "outside.zip"));
    EXPECT_TRUE(fs::exists(root / "u2" / "b.zip"));
    EXPECT_TRUE(fs::is_symlink(root / "u2" / "link.zip"));

    // The export is forwarded as given to the global sidecar; its answer decides.
    EXPECT_EQ(run(space::cmd_space_export_skill_from_url(
                      []() -> runtime::awaitable<Result<std::string>> { co_return std::string("http://127.0.0.1:1"); },
                      {"   ", std::nullopt}))
                  .error(),
              "url is required");
}

TEST_F(SkillsTest, InspectionCountsFilesUnderTheRoot) {
    // With s/ as the root three files count: SKILL.md, skill.md, which differs only in case, and
    // a. other/x lies outside the root.
    auto zip = raw_zip({{"s/SKILL.md", "# Title Only\n"}, {"s/skill.md", "more"}, {"s/a", "1"}, {"other/x", "2"}});
    auto report = space::inspect_skill_package(zip, "/from");
    ASSERT_TRUE(report.has_value()) << report.error();
    // Without front matter the heading supplies the name, and the description stays null.
    EXPECT_EQ((*report)["name"], "Title Only");
    EXPECT_EQ((*report)["fileCount"], 3);
    EXPECT_EQ((*report)["description"], nullptr);
    EXPECT_EQ((*report)["sourcePath"], "/from");
    // Neither line is a valid top-level heading and there is no front matter, so no name can be
    // found and the package is refused.
    EXPECT_EQ(space::inspect_skill_package(raw_zip({{"SKILL.md", "## no\n#tight"}}), "/x").error(), "不是有效 Skill");
}

} // namespace
} // namespace pm::test
