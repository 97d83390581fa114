// The file-system, path and drop facilities as pages of the headless shell use them.
#include "pm/base64.hpp"
#include "shell/facility/facilities.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/recording_plugins.hpp"
#include "support/blocking.hpp"
#include "support/headless_page.hpp"
#include "support/nonregular_files.hpp"
#include "support/temp_home.hpp"

#include "net/http_types.hpp"
#include "net/loopback_client.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace shell = pm::shell;
using pm::Json;
using pm::test::HeadlessPage;

namespace {

// Runs a headless shell over a small home: an allowed data folder with denied credentials inside
// it, and a Documents folder outside it. Tests act as pages that invoke plugin operations, then
// check the replies and the files on disk.
class PageFiles : public pm::test::TempHomeTest {
protected:
    void SetUp() override {
        // Canonical, because replies are compared word for word with paths built from it.
        root = fs::canonical(home.path());
        data = root / ".pelloMarix";
        fs::create_directories(data / "credentials");
        fs::create_directories(root / "Documents");
        std::ofstream(data / "config.json") << "{\"theme\":\"dark\"}";
        std::ofstream(data / "credentials/key.json") << "secret";
        std::ofstream(root / "Documents/report.txt") << "report";
        // The link itself lies in the allowed folder and has a harmless name; only its target is
        // denied.
        fs::create_symlink(data / "credentials/key.json", data / "innocent.json");
        shell_ = std::make_unique<pm::test::RunningHeadless>(shell::HeadlessSettings{}, [&](shell::HeadlessShell& s) {
            s.register_plugin(shell::PluginKind::FileSystem);
            // File operations and asset requests are checked against separate scopes, so both get
            // the same starting rules. A later grant may widen them differently, as the picked
            // folder test shows.
            for (auto* scope : {&s.file_system(), &s.asset_scope()}) {
                // The folder itself gets its own pattern beside the one for what lies below it;
                // the watch test asks for the folder itself.
                scope->allow_pattern(data.string());
                scope->allow_pattern(data.string() + "/**");
                scope->deny_pattern(data.string() + "/credentials/**");
            }
        });
    }
    HeadlessPage page() { return shell_->page(); }
    // A reply without an error gives a placeholder text, so a comparison fails readably where one
    // was expected.
    static std::string error_of(const Json& reply) { return reply.value("error", std::string("(no error)")); }

    fs::path root, data;
    std::unique_ptr<pm::test::RunningHeadless> shell_;
};

TEST_F(PageFiles, TheScopeHoldsAgainstOutsidePathsLinksAndNul) {
    auto p = page();
    // An allowed read comes first, so the refusals below can't be put down to a plugin that
    // doesn't work.
    auto config = p.invoke("plugin:fs|read_text_file", {{"path", (data / "config.json").string()}});
    EXPECT_EQ(config["result"], "{\"theme\":\"dark\"}") << config.dump();
    struct Case {
        std::string path;
        std::string error;
    };
    // The NUL string needs its explicit length, or the literal would end at once and leave the
    // allowed config.json path. That is also the file a reader stopping at the NUL would open. For
    // the link, the error names the path that was asked for and not its target.
    const Case cases[] = {
        {(data / "config.json").string() + std::string("\0x", 2), "path holds a NUL character"},
        {(root / "Documents/report.txt").string(), "forbidden path: " + (root / "Documents/report.txt").string()},
        {(data / "innocent.json").string(), "forbidden path: " + (data / "innocent.json").string()},
        {(data / "credentials/key.json").string(), "forbidden path: " + (data / "credentials/key.json").string()},
    };
    for (const auto& c : cases) {
        // exists and stat are refused as well, so a page can't find out what lies outside its
        // scope.
        for (const char* op : {"plugin:fs|read_text_file", "plugin:fs|read_file", "plugin:fs|exists", "plugin:fs|stat"}) {
            SCOPED_TRACE(std::string(op) + " " + c.path);
            auto reply = p.invoke(op, {{"path", c.path}});
            EXPECT_EQ(reply["ok"], false);
            EXPECT_EQ(error_of(reply), c.error);
        }
    }
    auto written = p.invoke("plugin:fs|write_text_file", {{"path", (root / "Documents/report.txt").string()}, {"data", "x"}});
    EXPECT_EQ(written["ok"], false);
    // Looks at the disk too, since a refused write could still have emptied the file.
    std::ifstream in(root / "Documents/report.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "report");
}

// What is there but is no regular file is refused at once by every operation that opens a file
// and by the asset scheme: a FIFO would otherwise hold a thread until its other end opened.
TEST_F(PageFiles, OnlyRegularFilesAreOpenedAndNoneIsWaitedOn) {
    auto p = page();
    const std::string config = (data / "config.json").string();
    const std::string copy = (data / "copy.txt").string();
    pm::net::LoopbackClient client;
    for (const auto& special : pm::test::make_nonregular_files(data / "special")) {
        const std::string path = special.path.string();
        // The link leads out of the scope to /dev/zero; the others are in it.
        const bool zero = special.kind == "zero";
        const std::string forbidden = "forbidden path: " + path;
        // The scope is checked before the kind of file, so the link out of the scope is reported
        // as forbidden and the others as not regular.
        const std::string not_opened = zero ? forbidden : "cannot open " + path + ": Not a regular file";
        struct Row {
            std::string op;
            Json args;
            std::string error;
        };
        // Covers opening for reading, writing, appending, creating and truncating. Copying is
        // tried both ways round, because source and destination are opened separately. The image
        // plugin refuses the same files in its own words.
        const Row rows[] = {
            {"plugin:fs|read_file", {{"path", path}}, not_opened},
            {"plugin:fs|read_text_file", {{"path", path}}, not_opened},
            {"plugin:fs|read_text_file_lines", {{"path", path}}, not_opened},
            {"plugin:fs|open", {{"path", path}, {"options", {{"read", true}}}}, not_opened},
            {"plugin:fs|open", {{"path", path}, {"options", {{"write", true}, {"create", true}}}}, not_opened},
            {"plugin:fs|open", {{"path", path}, {"options", {{"append", true}}}}, not_opened},
            {"plugin:fs|create", {{"path", path}}, not_opened},
            {"plugin:fs|write_file", {{"path", path}, {"data", {1, 2}}}, not_opened},
            {"plugin:fs|write_text_file", {{"path", path}, {"data", "x"}}, not_opened},
            {"plugin:fs|truncate", {{"path", path}}, not_opened},
            {"plugin:fs|copy_file", {{"fromPath", path}, {"toPath", copy}},
             zero ? forbidden : "cannot copy " + path + " to " + copy + ": Not a regular file"},
            {"plugin:fs|copy_file", {{"fromPath", config}, {"toPath", path}},
             zero ? forbidden : "cannot copy " + config + " to " + path + ": Not a regular file"},
            {"plugin:image|from_path", {{"path", path}}, zero ? forbidden : "failed to open file at path: " + path},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(special.kind + " " + row.op + " " + row.args.dump());
            auto reply = p.invoke(row.op, row.args);
            EXPECT_EQ(reply["ok"], false);
            EXPECT_EQ(error_of(reply), row.error);
        }
        auto asset = pm::test::run_sync(client.request(
            (*shell_)->port(), "GET", "/__pm/scheme/asset/" + pm::net::percent_encode_path_segment(path) + "?token=" + (*shell_)->token(),
            {}, "", 5000ms));
        ASSERT_TRUE(asset) << special.kind;
        // The asset scheme makes the same distinction by status: 403 for the link out of the
        // scope, 404 for a file in it that isn't regular.
        EXPECT_EQ(asset->status, zero ? 403 : 404) << special.kind;
    }
    // The refused copies must not leave an empty target behind or alter their source.
    EXPECT_FALSE(fs::exists(copy));
    std::ifstream in(config);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"theme\":\"dark\"}");
}

// Follows one handle from open to close and tries it from another page, with the wrong kind of
// operation and with misspelt arguments. The file must hold just what the one good write put
// there.
TEST_F(PageFiles, AHandleServesOnlyThePageThatOpenedItUntilItIsClosed) {
    auto a = page();
    auto b = page();
    auto opened = a.invoke("plugin:fs|open", {{"path", (data / "notes.txt").string()},
                                              {"options", {{"write", true}, {"read", true}, {"create", true}}}});
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    auto rid = opened["result"]["rid"];
    // Writing hello returns 5 and leaves the position at the end. Seeking to 1 from the start
    // moves it back, so reading 3 bytes gives "ell", which arrives as base64.
    EXPECT_EQ(a.invoke("plugin:fs|write", {{"rid", rid}, {"data", {'h', 'e', 'l', 'l', 'o'}}})["result"], 5);
    EXPECT_EQ(a.invoke("plugin:fs|seek", {{"rid", rid}, {"offset", 1}, {"whence", 0}})["result"], 1);
    EXPECT_EQ(a.invoke("plugin:fs|read", {{"rid", rid}, {"len", 3}})["bytes"], pm::base64_encode("ell"));
    EXPECT_EQ(a.invoke("plugin:fs|fstat", {{"rid", rid}})["result"]["size"], 5);

    // The same message serves for another page's handle and for a closed one, so a page can't
    // learn from it that the id is in use elsewhere.
    const std::string invalid = "resource id " + rid.dump() + " is invalid";
    // Close is among them: if another page could close the handle, the owner's later calls on it
    // would fail.
    for (const char* op : {"plugin:fs|read", "plugin:fs|fstat", "plugin:resources|close"}) {
        SCOPED_TRACE(op);
        auto foreign = b.invoke(op, {{"rid", rid}, {"len", 3}});
        EXPECT_EQ(foreign["ok"], false);
        EXPECT_EQ(error_of(foreign), invalid);
    }
    // The wrong kind of handle, and one that never was.
    auto lines = a.invoke("plugin:fs|read_text_file_lines", {{"path", (data / "config.json").string()}});
    ASSERT_EQ(lines["ok"], true) << lines.dump();
    auto reader = lines["result"]["rid"];
    // This id does belong to the page but is a line reader, so the message differs from the one
    // for an invalid id.
    EXPECT_EQ(error_of(a.invoke("plugin:fs|read", {{"rid", reader}, {"len", 1}})),
              "resource id " + reader.dump() + " is not an open file");
    // The file has a single line, so the first call returns it and already says done.
    EXPECT_EQ(a.invoke("plugin:fs|read_text_file_lines_next", {{"rid", reader}})["result"],
              (Json{{"lines", {"{\"theme\":\"dark\"}"}}, {"done", true}}));
    EXPECT_EQ(error_of(a.invoke("plugin:fs|fstat", {{"rid", 999999}})), "resource id 999999 is invalid");

    // Other spellings of the arguments are refused by name, never run with the defaults.
    const std::string flat = (data / "flat.txt").string();
    struct Misspelt {
        const char* op;
        Json args;
        std::string error;
    };
    // Each row has one thing wrong, and the error must name it. Options placed beside the path are
    // refused, not ignored: otherwise the append row would overwrite the file. Bytes go in as an
    // array although read returns base64, and directory names must match in case.
    const Misspelt misspelt[] = {
        {"plugin:fs|open", {{"path", flat}, {"write", true}, {"create", true}}, "unexpected key write: options go in \"options\""},
        {"plugin:fs|write_file", {{"path", flat}, {"data", {1}}, {"append", true}}, "unexpected key append: options go in \"options\""},
        {"plugin:fs|mkdir", {{"path", flat}, {"recursive", true}}, "unexpected key recursive: options go in \"options\""},
        {"plugin:fs|write", {{"rid", rid}, {"data", pm::base64_encode("flat")}}, "invalid value for key data: expected an array of bytes"},
        {"plugin:fs|ftruncate", {{"rid", rid}, {"length", 2}}, "unexpected key length: expected len"},
        {"plugin:fs|write_text_file", {{"path", flat}, {"text", "flat"}}, "unexpected key text: expected data"},
        {"plugin:fs|seek", {{"rid", rid}, {"offset", 0}, {"whence", "end"}}, "invalid value for key whence: expected 0 (start), 1 (current) or 2 (end)"},
        {"plugin:path|resolve_directory", {{"directory", "appData"}}, "unknown directory: appData"},
    };
    for (const auto& m : misspelt) {
        SCOPED_TRACE(std::string(m.op) + " " + m.args.dump());
        EXPECT_EQ(error_of(a.invoke(m.op, m.args)), m.error);
    }
    // The refusals come before any work, so no file or folder was made at this path.
    EXPECT_FALSE(fs::exists(flat));
    // Still 5: neither the cut to length 2 nor the write of a string took effect.
    EXPECT_EQ(a.invoke("plugin:fs|fstat", {{"rid", rid}})["result"]["size"], 5);

    EXPECT_EQ(a.invoke("plugin:resources|close", {{"rid", rid}})["ok"], true);
    EXPECT_EQ(error_of(a.invoke("plugin:fs|read", {{"rid", rid}, {"len", 1}})), invalid);
    std::ifstream in(data / "notes.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
}

// A watch belongs to the page that asked for it: only that page hears of changes or can stop it,
// and closing the page ends it.
TEST_F(PageFiles, AWatchTellsTheAskingPageOnlyAndEndsWithIt) {
    auto watcher = page();
    auto other = page();
    auto watch = watcher.invoke("plugin:fs|watch",
                                {{"paths", {data.string()}}, {"options", {{"recursive", true}, {"delayMs", 10}}}});
    ASSERT_EQ(watch["ok"], true) << watch.dump();
    auto rid = watch["result"]["rid"];
    std::ofstream(data / "fresh.txt") << "new";
    auto event = watcher.event("fs:watch", 5s);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"]["rid"], rid);
    // One event may carry several changes, so the new file is looked for among all of them.
    bool saw_fresh = false;
    for (const auto& e : (*event)["payload"]["events"]) saw_fresh = saw_fresh || e["path"] == (data / "fresh.txt").string();
    EXPECT_TRUE(saw_fresh) << event->dump();
    // Silence can only be shown by waiting. The watcher already has its event by now, so the
    // change has been noticed.
    EXPECT_FALSE(other.event("fs:watch", 300ms));
    // The other page's attempt must fail without ending the watch; the owner's own unwatch right
    // after it still succeeds.
    EXPECT_EQ(error_of(other.invoke("plugin:fs|unwatch", {{"rid", rid}})), "resource id " + rid.dump() + " is invalid");
    EXPECT_EQ(watcher.invoke("plugin:fs|unwatch", {{"rid", rid}})["ok"], true);
    std::ofstream(data / "later.txt") << "x";
    EXPECT_FALSE(watcher.event("fs:watch", 300ms));

    // A page that ends takes its watch with it; the shell goes on.
    auto again = watcher.invoke("plugin:fs|watch", {{"path", data.string()}});
    ASSERT_EQ(again["ok"], true);
    watcher.close();
    std::ofstream(data / "after-close.txt") << "x";
    // A change in the watched folder after the page has gone must not bring the shell down: the
    // other page still gets its answer.
    EXPECT_EQ(other.invoke("plugin:fs|exists", {{"path", (data / "after-close.txt").string()}})["result"], true);
}

TEST_F(PageFiles, DroppedFilesBecomeReachableAndTheWindowHearsOfThem) {
    auto p = page();
    const auto report = (root / "Documents/report.txt").string();
    // Refused before the drop, so the later success can only come from it.
    EXPECT_EQ(p.invoke("plugin:fs|read_text_file", {{"path", report}})["ok"], false);
    // Of the three paths only the absolute one may come through; the relative one and the one with
    // a NUL are left out. The length 4 keeps the bytes after the NUL in the string.
    p.send({{"drop", {{"paths", {report, "relative/x", std::string("/a\0b", 4)}}, {"position", {{"x", 12}, {"y", 34}}}}}});
    auto dropped = p.event("window:drag-drop");
    ASSERT_TRUE(dropped);
    EXPECT_EQ((*dropped)["payload"], (Json{{"paths", {report}}, {"position", {{"x", 12.0}, {"y", 34.0}}}}));
    // The drop opens the file in both scopes: to the file operations here and to the asset scheme
    // below.
    EXPECT_EQ(p.invoke("plugin:fs|read_text_file", {{"path", report}})["result"], "report");
    pm::net::LoopbackClient client;
    auto asset = pm::test::run_sync(client.request(
        (*shell_)->port(), "GET", "/__pm/scheme/asset/" + pm::net::percent_encode_path_segment(report) + "?token=" + (*shell_)->token(),
        {}, "", 5000ms));
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->status, 200);
    EXPECT_EQ(asset->body, "report");
    // The file next to it was not dropped.
    std::ofstream(root / "Documents/other.txt") << "o";
    // The file does exist, and the check is on ok: the question itself is refused, which differs
    // from an answer of false.
    EXPECT_EQ(p.invoke("plugin:fs|exists", {{"path", (root / "Documents/other.txt").string()}})["ok"], false);
}

TEST_F(PageFiles, APickedFolderOpensItsEntriesToTheFilesAndItsTreeToTheAssetScheme) {
    (*shell_)->register_plugin(shell::PluginKind::Dialog);
    // The cast to a reference throws if the shell has other dialogs, so the test stops here
    // instead of waiting for a real one.
    auto& dialogs = dynamic_cast<shell::RecordingDialogs&>((*shell_)->dialogs());
    fs::create_directories(root / "Documents/2024");
    std::ofstream(root / "Documents/2024/old.txt") << "old";
    // Queued before the page asks, because there is no user to pick a folder.
    dialogs.queue_open_answer({root / "Documents"});
    auto p = page();
    auto picked = p.invoke("plugin:dialog|open", {{"directory", true}});
    EXPECT_EQ(picked["result"], (root / "Documents").string()) << picked.dump();
    EXPECT_EQ(p.invoke("plugin:fs|read_text_file", {{"path", (root / "Documents/report.txt").string()}})["result"], "report");
    // The file operations get the entries of the picked folder but not those of its subfolders:
    // report.txt can be read, 2024/old.txt can't.
    EXPECT_EQ(p.invoke("plugin:fs|read_text_file", {{"path", (root / "Documents/2024/old.txt").string()}})["ok"], false);
    pm::net::LoopbackClient client;
    // The same nested file is served here, because the asset scope takes in the whole tree.
    auto asset = pm::test::run_sync(client.request(
        (*shell_)->port(), "GET",
        "/__pm/scheme/asset/" + pm::net::percent_encode_path_segment((root / "Documents/2024/old.txt").string()) +
            "?token=" + (*shell_)->token(),
        {}, "", 5000ms));
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->status, 200);
    EXPECT_EQ(asset->body, "old");
}

TEST_F(PageFiles, WellKnownFoldersComeFromWhatTheApplicationSet) {
    // Only the home and the configuration folder are set, so a folder with no value can be told
    // from one that has one.
    shell::FolderEnvironment env;
    env.home = root;
    env.config_home = (root / "cfg").string();
    (*shell_)->facilities().set_folders(shell::well_known_folders(env, "com.pellomarix.app"));
    auto p = page();
    // The result is put together from the configuration folder, the application id and the path
    // asked for.
    auto config = p.invoke("plugin:path|resolve_directory", {{"directory", "AppConfig"}, {"path", "settings.json"}});
    EXPECT_EQ(config["result"], (root / "cfg/com.pellomarix.app/settings.json").string()) << config.dump();
    // Nothing was set for Music, so the page gets an error and not a made-up path.
    EXPECT_EQ(error_of(p.invoke("plugin:path|resolve_directory", {{"directory", "Music"}})), "unknown directory: Music");
    // The parts make /a/b/../c, and the .. removes the b before it.
    EXPECT_EQ(p.invoke("plugin:path|join", {{"paths", {"/a", "b", "../c"}}})["result"], "/a/c");
    // The length 3 keeps the NUL at the end of the string; without it the path would be plain /a.
    EXPECT_EQ(error_of(p.invoke("plugin:path|basename", {{"path", std::string("/a\0", 3)}})), "path holds a NUL character");
}

} // namespace
