#include "core/config_io.hpp"

#include "core/logger.hpp"
#include "core/utils/bom.hpp"
#include "core/utils/file_io.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "support/nonregular_files.hpp"
#include "support/temp_home.hpp"
#include "support/scoped_runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace pm::core;
using pm::Json;

namespace {

class ConfigIoTest : public pm::test::TempHomeTest {
protected:
    void SetUp() override {
        set_diagnostic_sink([](LogLevel, std::string_view) {});
        path = config_json_path(home.dirs());
    }
    void TearDown() override {
        set_diagnostic_sink(nullptr);
    }
    static std::string read_file(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write_file(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    fs::path path;
};

struct ThemeCase {
    const char* name;
    const char* input;
    const char* expected;
};

} // namespace

TEST(ThemeNormalisation, Table) {
    const ThemeCase cases[] = {
        {"empty object", R"({})",
         R"({"appearanceMode":"system","themeId":"codex","themeSelectionExplicit":false})"},
        {"valid mode kept", R"({"appearanceMode":"dark"})",
         R"({"appearanceMode":"dark","themeId":"codex","themeSelectionExplicit":false})"},
        {"modes are case-sensitive; legacy theme folds in", R"({"appearanceMode":"Dark","theme":"light"})",
         R"({"appearanceMode":"light","themeId":"codex","themeSelectionExplicit":false})"},
        {"invalid legacy theme", R"({"theme":"blue"})",
         R"({"appearanceMode":"system","themeId":"codex","themeSelectionExplicit":false})"},
        {"padded id, no flag", R"({"themeId":"  ocean \t"})",
         R"({"appearanceMode":"system","themeId":"ocean","themeSelectionExplicit":true})"},
        {"default id, no flag", R"({"themeId":"brantovo-default"})",
         R"({"appearanceMode":"system","themeId":"codex","themeSelectionExplicit":false})"},
        {"default id, flag true", R"({"themeId":"brantovo-default","themeSelectionExplicit":true})",
         R"({"appearanceMode":"system","themeId":"brantovo-default","themeSelectionExplicit":true})"},
        {"flag false resets", R"({"themeId":"ocean","themeSelectionExplicit":false})",
         R"({"appearanceMode":"system","themeId":"codex","themeSelectionExplicit":false})"},
        {"flag not a boolean", R"({"themeId":"ocean","themeSelectionExplicit":"no"})",
         R"({"appearanceMode":"system","themeId":"ocean","themeSelectionExplicit":true})"},
        {"blank id", R"({"themeId":"   ","themeSelectionExplicit":true})",
         R"({"appearanceMode":"system","themeId":"codex","themeSelectionExplicit":false})"},
        {"id not a text", R"({"themeId":7,"other":1})",
         R"({"appearanceMode":"system","other":1,"themeId":"codex","themeSelectionExplicit":false})"},
        {"not an object", R"([1,2])", R"([1,2])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json value = Json::parse(c.input);
        normalize_theme_fields(value);
        EXPECT_EQ(value.dump(), c.expected);
    }
}

TEST(Bom, StripsOnlyALeadingUtf8Mark) {
    using pm::core::utils::strip_bom;
    EXPECT_EQ(strip_bom("\xEF\xBB\xBF{}"), "{}");
    EXPECT_EQ(strip_bom("\xEF\xBB\xBF"), "");
    EXPECT_EQ(strip_bom("\xEF\xBB"), "\xEF\xBB");
    EXPECT_EQ(strip_bom("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");
    EXPECT_EQ(strip_bom(""), "");
}

TEST_F(ConfigIoTest, ReadsMissingBomAndBrokenFiles) {
    EXPECT_EQ(read_config_json(path).value(), Json::object());

    write_file(path, "\xEF\xBB\xBF{}");
    EXPECT_EQ(read_config_json(path).value(), Json::object());

    write_file(path, "");
    auto empty = read_config_json(path);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("[config-io] Cannot parse config.json: ")) << empty.error();

    write_file(path, R"({"theme":"dark"})");
    EXPECT_EQ(read_theme_bootstrap_selection(path), "dark");
    write_file(path, "{broken");
    EXPECT_EQ(read_theme_bootstrap_selection(path), "system");
}

TEST_F(ConfigIoTest, FirstChangeCreatesSortedPrettyPrivateFile) {
    auto result = with_config_lock(path, true, [](Json& v) -> pm::Result<void> {
        v["zeta"] = Json{{"b", 1}, {"a", true}};
        v["alpha"] = "x";
        return pm::ok();
    });
    ASSERT_TRUE(result) << result.error();
    const std::string expected = "{\n"
                                 "  \"alpha\": \"x\",\n"
                                 "  \"appearanceMode\": \"system\",\n"
                                 "  \"themeId\": \"codex\",\n"
                                 "  \"themeSelectionExplicit\": false,\n"
                                 "  \"zeta\": {\n"
                                 "    \"a\": true,\n"
                                 "    \"b\": 1\n"
                                 "  }\n"
                                 "}";
    EXPECT_EQ(read_file(path), expected);
    EXPECT_EQ(result->dump(), Json::parse(expected).dump());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No backup of a file that did not exist; nothing left beside it.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST_F(ConfigIoTest, UnchangedValueWritesNothingAndBackupKeepsPreviousVersion) {
    write_file(path, R"({"theme":"light","keep":1})");
    auto set_keep = [](int n) {
        return [n](Json& v) -> pm::Result<void> {
            v["keep"] = n;
            return pm::ok();
        };
    };
    // Normalisation alone is no change: the copy compared against is taken after it.
    ASSERT_TRUE(with_config_lock(path, false, set_keep(1)));
    EXPECT_EQ(read_file(path), R"({"theme":"light","keep":1})");
    ASSERT_TRUE(with_config_lock(path, false, set_keep(5)));
    ASSERT_TRUE(with_config_lock(path, false, set_keep(1)));
    std::string normalised = read_file(path);
    EXPECT_EQ(Json::parse(normalised)["appearanceMode"], "light");
    EXPECT_FALSE(Json::parse(normalised).contains("theme"));

    // Age the file so a rewrite would show in its modification time.
    timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    auto same = with_config_lock(path, true, set_keep(1));
    ASSERT_TRUE(same);
    EXPECT_EQ((*same)["keep"], 1);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(read_file(path), normalised);
    EXPECT_FALSE(fs::exists(path.string() + ".bak"));

    // The backup holds the same secrets: 0600 even when the old file was more open.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(with_config_lock(path, true, set_keep(2)));
    EXPECT_EQ(read_file(path.string() + ".bak"), normalised);
    ASSERT_EQ(::stat((path.string() + ".bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Json::parse(read_file(path))["keep"], 2);
}

TEST_F(ConfigIoTest, FailuresLeaveTheFileAlone) {
    write_file(path, "{broken");
    bool ran = false;
    auto broken = with_config_lock(path, false, [&](Json&) -> pm::Result<void> {
        ran = true;
        return pm::ok();
    });
    ASSERT_FALSE(broken);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(broken.error().starts_with("[config-io] ")) << broken.error();
    EXPECT_NE(broken.error().find("Cannot parse config.json: "), std::string::npos);
    EXPECT_EQ(read_file(path), "{broken");

    write_file(path, R"({"a":1})");
    auto refused = with_config_lock(path, false, [](Json& v) -> pm::Result<void> {
        v["a"] = 2;
        return pm::error("value out of range");
    });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("[config-io] ")) << refused.error();
    EXPECT_TRUE(refused.error().ends_with("value out of range")) << refused.error();
    EXPECT_EQ(read_file(path), R"({"a":1})");
    EXPECT_FALSE(fs::exists(path.string() + ".lock"));
}

// A value that is not UTF-8 (a name read from the file system, say) is written with U+FFFD in
// place of each bad byte, as every JSON writer of the program does, instead of failing the change.
TEST_F(ConfigIoTest, TextThatIsNotUtf8IsWrittenWithReplacements) {
    auto result = with_config_lock(path, false, [](Json& v) -> pm::Result<void> {
        v["name"] = std::string("a\xff" "b");
        return pm::ok();
    });
    ASSERT_TRUE(result) << result.error();
    EXPECT_NE(read_file(path).find("\"name\": \"a\xef\xbf\xbd" "b\""), std::string::npos) << read_file(path);
}

// A settings file whose top level is no object is someone else's file: every writer refuses it
// before its change runs and leaves it as it is, and leaves no lock behind, so the next write
// after the file is mended goes through at once. A reader takes it as it is.
TEST_F(ConfigIoTest, ARootThatIsNoObjectIsNeverWrittenOver) {
    for (const char* root : {"[1,  2]", R"("x")", "5", "true", "null"}) {
        SCOPED_TRACE(root);
        write_file(path, root);
        EXPECT_EQ(read_config_json(path).value(), Json::parse(root));
        for (bool backup : {false, true}) {
            bool ran = false;
            auto refused = with_config_lock(path, backup, [&](Json& v) -> pm::Result<void> {
                ran = true;
                v["uiLanguage"] = "en-US";
                return pm::ok();
            });
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), "[config-io] Cannot parse config.json: the top level is not an object");
            EXPECT_FALSE(ran);
            EXPECT_EQ(read_file(path), root);
            EXPECT_FALSE(fs::exists(path.string() + ".lock"));
            EXPECT_FALSE(fs::exists(path.string() + ".bak"));
        }
    }
    write_file(path, "{}");
    auto mended = with_config_lock(path, false, [](Json& v) -> pm::Result<void> {
        v["uiLanguage"] = "en-US";
        return pm::ok();
    });
    ASSERT_TRUE(mended) << mended.error();
    EXPECT_EQ(Json::parse(read_file(path))["uiLanguage"], "en-US");
}

// Text after a NUL byte is part of the file: a file holding one after its object is refused by
// every reader and every writer, and left as it is.
TEST_F(ConfigIoTest, ANulAfterTheObjectMakesTheFileUnreadable) {
    const std::string text = std::string(R"({"uiLanguage":"zh-CN"})") + '\0' + R"({"precious":"data"})";
    write_file(path, text);
    for (const ConfigReadOptions& options : {ConfigReadOptions{}, ConfigReadOptions{.refuse_duplicate_keys = true},
                                             ConfigReadOptions{.require_utf8 = true},
                                             ConfigReadOptions{.skip_every_bom = true}}) {
        auto read = read_config_file(path, options);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().step, ConfigReadFailure::Step::parse);
        EXPECT_TRUE(read.error().reason.starts_with("invalid JSON at line 1, column 23:")) << read.error().reason;
    }
    EXPECT_FALSE(read_config_json(path));
    EXPECT_EQ(read_theme_bootstrap_selection(path), "system");
    std::vector<std::string> seen;
    EXPECT_FALSE(read_config_with_fall_back(home.data_dir(), {}, [&](const std::string& label, pm::Result<Json>& parsed) {
        seen.push_back(label);
        return parsed.has_value();
    }));
    EXPECT_EQ(seen, std::vector<std::string>{"main"});
    auto refused = with_config_lock(path, true, [](Json& v) -> pm::Result<void> {
        v["uiLanguage"] = "en-US";
        return pm::ok();
    });
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("[config-io] Cannot parse config.json: invalid JSON at line 1, column 23:"))
        << refused.error();
    EXPECT_EQ(read_file(path), text);
    EXPECT_FALSE(fs::exists(path.string() + ".bak"));
}

// The writer's temporaries are names of its own under "config.json.tmp.": whatever lies at the
// fixed one older versions wrote, or at the backup's name (a FIFO, a link to a file outside, a
// folder), a write goes through at once and never writes through it, and nothing is left beside
// the file but what was there.
TEST_F(ConfigIoTest, WritesGoThroughTheOneWriterWhateverLiesBesideTheFile) {
    const fs::path outside = home.path() / "victim.txt";
    write_file(outside, "the user's own");
    const fs::path old_temporary = path.string() + ".tmp.core";
    const fs::path backup = path.string() + ".bak";
    for (std::string_view kind : {"fifo", "symlink", "folder"}) {
        SCOPED_TRACE(std::string(kind));
        fs::remove_all(path.parent_path());
        write_file(path, R"({"keep":1})");
        for (const fs::path& planted : {old_temporary, backup}) {
            if (kind == "symlink") fs::create_symlink(outside, planted);
            else pm::test::make_special_file(kind, planted);
        }
        auto written = std::async(std::launch::async, [&] {
            return with_config_lock(path, true, [](Json& v) -> pm::Result<void> {
                v["keep"] = 2;
                return pm::ok();
            });
        });
        ASSERT_EQ(written.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
        ASSERT_TRUE(written.get());
        EXPECT_EQ(Json::parse(read_file(path))["keep"], 2);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A backup replaces a FIFO or a link whole; a folder in its place stays, and the write
        // goes on without the copy.
        if (kind == "folder") EXPECT_TRUE(fs::is_directory(backup));
        else EXPECT_EQ(read_file(backup), R"({"keep":1})");
        EXPECT_EQ(read_file(outside), "the user's own");
        EXPECT_TRUE(fs::exists(fs::symlink_status(old_temporary)));
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config.json.bak", "config.json.tmp.core"}));
    }
    EXPECT_EQ(std::string(kConfigTemporaryPrefixes[0]), pm::core::utils::temporary_name_prefix(path));
}

TEST_F(ConfigIoTest, LockHeldByLiveProcessIsBusyAfterTimeout) {
    fs::create_directories(path.string() + ".lock");
    std::ofstream(path.string() + ".lock/owner") << "node:" << ::getpid() << "\n";
    auto r = [&] {
        pm::test::ScopedRuntime scaled(0.001);  // the 5 s wait passes in 5 ms
        return with_config_lock(path, false, [](Json&) -> pm::Result<void> { return pm::ok(); });
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "[file-lock] File busy: could not acquire lock " + path.string() +
                             ".lock within 5000ms; retry");
    EXPECT_TRUE(fs::exists(path.string() + ".lock/owner"));
}

TEST_F(ConfigIoTest, FsyncPathCommand) {
    write_file(path, "{}");
    auto run = [](std::string p, bool dir) {
        pm::Result<void> out;
        pm::runtime::block_on([&]() -> pm::runtime::awaitable<void> {
            out = co_await cmd_fsync_path(p, dir);
        }());
        return out;
    };
    EXPECT_TRUE(run(path.string(), false));
    EXPECT_TRUE(run(path.parent_path().string(), true));
    auto missing = run((home.path() / "nope").string(), false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "[config-io] Cannot open file for fsync: No such file or directory");
    auto missing_dir = run((home.path() / "nope").string(), true);
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error(), "[config-io] Cannot open dir for fsync: No such file or directory");
}

TEST_F(ConfigIoTest, FsyncPathRefusesAFifoWithoutWaitingForAWriter) {
    const fs::path fifo = home.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto done = std::async(std::launch::async, pm::runtime::entering_this_runtime([&] {
        pm::Result<void> out;
        pm::runtime::block_on([&]() -> pm::runtime::awaitable<void> {
            out = co_await cmd_fsync_path(fifo.string(), false);
        }());
        return out;
    }));
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release the blocked open so the test can end, then fail.
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        FAIL() << "fsync of a FIFO blocked in its open";
    }
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "[config-io] Cannot open file for fsync: Not a regular file or directory");
    // The home folder itself, were the text cut at its NUL.
    std::string with_nul = home.path().string() + std::string("\0/x", 3);
    pm::Result<void> nul;
    pm::runtime::block_on([&]() -> pm::runtime::awaitable<void> { nul = co_await cmd_fsync_path(with_nul, true); }());
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "[config-io] Cannot open dir for fsync: Path contains a NUL byte");
}

TEST_F(ConfigIoTest, PathInEachFormItsCallersKeep) {
    EXPECT_EQ(config_json_path(home.data_dir()), home.data_dir() / "config.json");
    EXPECT_EQ(config_json_path(std::optional<fs::path>(home.data_dir())), home.data_dir() / "config.json");
    EXPECT_FALSE(config_json_path(std::optional<fs::path>()));
    EXPECT_EQ(config_json_path(home.dirs()), home.data_dir() / "config.json");
    // No home: the data folder of the current directory.
    EXPECT_EQ(config_json_path(AppDirs::of_home(std::nullopt)), AppDirs::of_home(std::nullopt).data_or_local() / "config.json");
}

struct ReadRuleCase {
    const char* name;
    std::string text;
    ConfigReadOptions options;
    const char* value;                 // the value read, or nullptr when the read fails
    ConfigReadFailure::Step step = ConfigReadFailure::Step::parse;
};

// Each caller keeps its rules: duplicate keys, UTF-8 and byte-order marks as it always read them.
TEST_F(ConfigIoTest, ReadKeepsEachCallersRules) {
    const ConfigReadOptions lenient;
    const ConfigReadOptions strict{.refuse_duplicate_keys = true};
    const ConfigReadOptions utf8{.require_utf8 = true};
    const ConfigReadOptions every_bom{.skip_every_bom = true};
    const ReadRuleCase cases[] = {
        {"last key wins", R"({"a":1,"a":2})", lenient, R"({"a":2})"},
        {"duplicate key refused", R"({"a":1,"a":2})", strict, nullptr},
        // Bytes that are not UTF-8 fail the parse, or the read itself for a reader that checks them.
        {"not UTF-8, refused by the parser", "{\"a\":\"\xff\"}", lenient, nullptr},
        {"not UTF-8, unreadable", "{\"a\":\"\xff\"}", utf8, nullptr, ConfigReadFailure::Step::text},
        {"one mark", "\xEF\xBB\xBF{}", lenient, "{}"},
        // The parser passes over one more mark by itself.
        {"three marks", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF{}", lenient, nullptr},
        {"three marks, all skipped", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF{}", every_bom, "{}"},
        {"empty file", "", lenient, nullptr},
        {"array root as is", "[1]", strict, "[1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.text);
        auto read = read_config_file(path, c.options);
        if (c.value) {
            ASSERT_TRUE(read) << read.error().reason;
            EXPECT_EQ(read->dump(), c.value);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().step, c.step);
            EXPECT_FALSE(read.error().missing());
        }
    }
    write_file(path, "\xEF\xBB\xBF{\"a\":1,\"a\":2}");
    auto duplicate = read_config_file(path, strict);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().reason, "duplicate key a");
    write_file(path, std::string(600, '[') + std::string(600, ']'));
    auto deep = read_config_file(path);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().reason, "invalid JSON: nested deeper than 512 levels");
}

TEST_F(ConfigIoTest, MissingAndUnreadableFilesSayWhichStepFailed) {
    auto missing = read_config_file(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().step, ConfigReadFailure::Step::status);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_TRUE(missing.error().missing());
    write_file(home.path() / "plain", "x");
    auto under_file = read_config_file(home.path() / "plain" / "config.json");
    ASSERT_FALSE(under_file);
    EXPECT_TRUE(under_file.error().missing());

    // A FIFO in the file's place is refused at once, never waited on; so is a folder.
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto done = std::async(std::launch::async, [&] { return read_config_file(path); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the read waited on a FIFO";
    auto fifo = done.get();
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().step, ConfigReadFailure::Step::open);
    EXPECT_EQ(fifo.error().reason, "Not a regular file");
    EXPECT_FALSE(fifo.error().missing());
    EXPECT_EQ(read_config_json(path).error(), "[config-io] Cannot read config.json: Not a regular file");
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(read_config_file(path).error().reason, "Not a regular file");
}

TEST_F(ConfigIoTest, FallBackTriesTheBackupThenTheTemporary) {
    const fs::path bak = path.string() + ".bak";
    const fs::path tmp = path.string() + ".tmp";
    auto choose = [&](const ConfigReadOptions& options, std::vector<std::string>& seen, const std::string& take) {
        return read_config_with_fall_back(home.data_dir(), options, [&](const std::string& label, pm::Result<Json>& parsed) {
            seen.push_back(label + (parsed ? "=" + parsed->dump() : " broken"));
            return label == take && parsed.has_value();
        });
    };
    write_file(path, "{broken");
    write_file(bak, "\xEF\xBB\xBF{\"from\":\"bak\"}");
    write_file(tmp, R"({"from":"tmp"})");
    std::vector<std::string> seen;
    EXPECT_EQ(choose({}, seen, "bak"), "bak");
    EXPECT_EQ(seen, (std::vector<std::string>{"main broken", "bak={\"from\":\"bak\"}"}));

    // A copy that cannot be read is passed over without being shown to the reader.
    seen.clear();
    write_file(bak, "{\"from\":\"\xff\"}");
    ConfigReadOptions utf8;
    utf8.require_utf8 = true;
    EXPECT_EQ(choose(utf8, seen, "tmp"), "tmp");
    EXPECT_EQ(seen, (std::vector<std::string>{"main broken", "tmp={\"from\":\"tmp\"}"}));

    seen.clear();
    fs::remove(tmp);
    EXPECT_EQ(choose(utf8, seen, "tmp"), std::nullopt);
    EXPECT_EQ(seen, std::vector<std::string>{"main broken"});
}

TEST_F(ConfigIoTest, StampChangesWithTheFileAndCountsItsStats) {
    write_file(path, R"({"a":1})");
    auto first = stat_config_file(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(stat_config_file(path).value(), *first);

    // Rewritten in place with the same size, the times move (set apart here, as a later tick would).
    write_file(path, R"({"a":2})");
    timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    auto in_place = stat_config_file(path);
    ASSERT_TRUE(in_place);
    EXPECT_EQ(in_place->inode, first->inode);
    EXPECT_NE(*in_place, *first);
    // Replaced by a rename: another file.
    write_file(path.string() + ".new", R"({"a":3})");
    fs::rename(path.string() + ".new", path);
    auto replaced = stat_config_file(path);
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->inode, in_place->inode);
    EXPECT_EQ(stat_config_file(home.path() / "none").error().code, ENOENT);

    const auto before = config_file_counts();
    ASSERT_TRUE(read_config_file(path));
    (void)stat_config_file(path);
    const auto after = config_file_counts();
    EXPECT_EQ(after.stats - before.stats, 2u);
    EXPECT_EQ(after.opens - before.opens, 1u);
}

// A file system that keeps whole seconds shows two same-size writes in place within one second as
// the same stat. An outcome read right after the first is not kept, so the read right after the
// second returns what it wrote: a stat is settled only when both times lie more than 2 s before
// the read began.
TEST_F(ConfigIoTest, AnOutcomeIsKeptOnlyWhenBothTimesAreTwoSecondsOld) {
    // The times such a file system gives both writes, at 100.2 s and 100.7 s.
    auto whole_seconds = [](struct stat st) {
        st.st_mtim = {100, 0};
        st.st_ctim = {100, 0};
        return st;
    };
    auto stat_of = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return whole_seconds(st);
    };
    write_file(path, R"({"proxySettings":{"port":1111}})");
    const ConfigFileStamp first = config_file_stamp(stat_of(), {100, 300'000'000});
    ASSERT_EQ(read_config_file(path).value()["proxySettings"]["port"], 1111);
    write_file(path, R"({"proxySettings":{"port":2222}})");
    const ConfigFileStamp second = config_file_stamp(stat_of(), {100, 800'000'000});
    EXPECT_EQ(second, first);  // nothing in the stat tells the writes apart
    ASSERT_FALSE(first.still_holds(second));
    EXPECT_EQ(read_config_file(path).value()["proxySettings"]["port"], 2222);

    struct Case {
        const char* name;
        timespec changed, modified, began;
        bool settled;
    };
    const Case cases[] = {
        {"both old", {100, 0}, {100, 0}, {102, 1}, true},
        {"exactly 2 s", {100, 0}, {100, 0}, {102, 0}, false},
        {"within the second", {100, 0}, {100, 0}, {100, 500'000'000}, false},
        {"modified set back, changed lately", {101, 0}, {50, 0}, {102, 500'000'000}, false},
        {"modified set ahead", {100, 0}, {200, 0}, {102, 500'000'000}, false},
        {"modified set back, changed long ago", {90, 0}, {50, 0}, {102, 500'000'000}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        st.st_ctim = c.changed;
        st.st_mtim = c.modified;
        EXPECT_EQ(config_file_stamp(st, c.began).settled, c.settled);
        EXPECT_EQ(config_file_stamp(st, c.began).still_holds(config_file_stamp(st, c.began)), c.settled);
    }
}
