// The data folder's secrets (the token files of the management API and of the headless shell,
// beside the stored credentials, and the Space session and agent tokens) and the program's own
// settings are handed out by no door: not by the workspace and absolute-path commands, not by the
// asset scheme, and the secrets not by the pages' file system (which reads the settings). Each
// door judges the file it opened, so a folder swapped for a link after the check hands out nothing.
#include "app/app_context.hpp"
#include "app/capabilities.hpp"
#include "commands/commands.hpp"
#include "ipc/registry.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "net/loopback_client.hpp"
#include "pm/base64.hpp"
#include "platform/trash.hpp"
#include "shell/folders.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/blocking.hpp"
#include "support/command_call.hpp"
#include "support/headless_page.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_home.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_files/protected_paths.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <thread>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace pm;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSecretRefusal = "Access denied: protected credential path";

// The data folder's protected files; the settings the pages' file system reads.
struct DataSecret {
    const char* relative;
    bool settings = false;
};
constexpr DataSecret kDataSecrets[] = {
    {"management-api.json"},        {"headless-shell.json"},          {"codex/auth.json"},
    {"credentials/grok.json"},      {"space/session.json"},           {"space/dev/session.json"},
    {"space/registered_agents.json"}, {"space/dev/registered_agents.json"}, {"config.json", true},
    {"sessions.json", true},
};

// A command of a door and what it answers: the text at `pointer` of its reply, or its error.
struct DoorCall {
    std::string command;
    Json args;
    std::string pointer;  // empty: the error text
    std::string expected;
};

// A folder swapped for a link to `to` and back, again and again, on a thread of its own while it
// lives. Each swap exchanges the folder's name with that of the link beside it (".link") in one
// step, so a door finds one or the other there, never nothing. The thread sleeps a moment after
// each swap: its wake-up takes the processor from a door wherever that door is, so swaps fall
// between a door's check and its open on one core too, where a swapper that never slept would
// change nothing while the door held the core. `before_each` runs on that thread before each
// swap, with where the folder is then.
class SwappedFolder {
public:
    SwappedFolder(fs::path folder, const fs::path& to, std::function<void(const fs::path&)> before_each = {})
        : folder_(std::move(folder)), link_(folder_.string() + ".link"), before_each_(std::move(before_each)) {
        fs::create_directory_symlink(to, link_);
        // A file system that cannot exchange two names would swap nothing.
        exchanging_ = exchange() && exchange();
        if (!exchanging_) return;
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                if (before_each_) before_each_(swapped_ ? link_ : folder_);
                exchange();
                std::this_thread::sleep_for(std::chrono::microseconds(1));
            }
            if (swapped_) exchange();
        });
    }
    ~SwappedFolder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::error_code ec;
        fs::remove(link_, ec);
    }
    // Whether the names are being exchanged; why not otherwise.
    bool exchanging() const { return exchanging_; }
    const std::string& why_not() const { return why_not_; }

private:
    bool exchange() {
        if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) != 0) {
            why_not_ = std::strerror(errno);
            return false;
        }
        swapped_ = !swapped_;
        return true;
    }

    fs::path folder_, link_;
    std::function<void(const fs::path&)> before_each_;
    bool swapped_ = false;
    bool exchanging_ = false;
    std::string why_not_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// How often a door must have been answered from each side of the swap (the harmless file, and a
// refusal of the link) before its run is over. A door that judged the name alone would hand the
// key out within about a hundred answers, on one core or two, loaded or not; a hundred of each
// side takes a few hundred answers and gives it that chance many times. The cap only ends a run
// on a machine too slow to get there, which then fails for having proved too little.
constexpr int kEachSide = 100;
constexpr auto kSwapRunCap = 30s;

// What a door answered while its folder was swapped.
struct SwapTally {
    int leaked = 0, harmless = 0, refused = 0;
    bool enough() const { return harmless >= kEachSide && refused >= kEachSide; }
};

// Refusals of a path that leads through the link.
bool refuses_the_link(const std::string& text) {
    return text.find(kSecretRefusal) != std::string::npos || text.find("forbidden path: ") != std::string::npos ||
           text.find("Path escapes workspace root via symlink") != std::string::npos;
}

class SecretFiles : public test::TempHomeTest {
protected:
    void SetUp() override {
        root = fs::canonical(home.path());
        data = root / ".pelloMarix";
        ws = root / "ws";
        fs::create_directories(ws);
        for (const auto& secret : kDataSecrets) {
            fs::create_directories((data / secret.relative).parent_path());
            std::ofstream(data / secret.relative) << R"({"token":"secret"})";
        }
        // The temporary folder passes the local-file commands unchecked, and this home lies in the
        // system's: the one handed in is a folder of the home.
        fs::create_directories(root / "tmp");
        file_services.temp_dir = root / "tmp";
        state.dirs = home.dirs();
        state.protected_files = kept;
        commands::register_workspace_commands(registry, services);
        workspace_files::register_workspace_file_commands(registry, file_services);
        shell::FolderEnvironment folder_env;
        folder_env.home = root;
        const auto folders = shell::well_known_folders(folder_env, app::kIdentifier);
        shell_ = std::make_unique<test::RunningHeadless>(shell::HeadlessSettings{}, [&](shell::HeadlessShell& s) {
            s.register_plugin(shell::PluginKind::FileSystem);
            app::apply_scope(app::file_system_scope(folders), s.file_system());
            app::apply_scope(app::asset_scope(root), s.asset_scope());
            app::guard_opened_secrets(s.file_system(), s.asset_scope(), kept);
        });
    }
    // The error text, or the text at `pointer` in the answer.
    std::string answer(const std::string& name, Json args, const std::string& pointer) {
        auto reply = test::call_command(registry, name, std::move(args));
        if (pointer.empty() || reply.kind != ipc::Reply::Kind::Ok || !reply.value) return test::error_of(reply);
        const Json::json_pointer at(pointer);
        return reply.value->contains(at) ? reply.value->at(at).get<std::string>() : "<nothing at " + pointer + ">";
    }

    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The status of an asset request for `path`.
    int asset_status(const fs::path& path) {
        net::LoopbackClient loopback;
        auto asset = test::run_sync(loopback.request(
            (*shell_)->port(), "GET",
            "/__pm/scheme/asset/" + net::percent_encode_path_segment(path.string()) + "?token=" + (*shell_)->token(), {}, "",
            5000ms));
        return asset ? asset->status : -1;
    }

    fs::path root, data, ws;
    net::CurlHttpClient client;
    test::RecordingOpener opener;
    commands::CommandState state;
    commands::CommandServices services{client, opener, state};
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    // The one check of an opened file, shared by every door as the program shares it.
    std::shared_ptr<workspace_files::ProtectedIdentities> kept = std::make_shared<workspace_files::ProtectedIdentities>(home.path());
    workspace_files::WorkspaceFileServices file_services{opener, trash, {}, {}, {}, home.path(), "/tmp", kept};
    ipc::Registry registry;
    std::unique_ptr<test::RunningHeadless> shell_;
};

TEST_F(SecretFiles, NoDoorHandsThemOut) {
    auto page = shell_->page();
    const std::string home_ws = root.string();
    int n = 0;
    for (const auto& [secret, settings] : kDataSecrets) {
        const std::string relative = ".pelloMarix/" + std::string(secret);
        const std::string path = (data / secret).string();
        const std::string before = contents(data / secret);
        // A link in a workspace leads to it as well.
        const std::string link = "leak" + std::to_string(n++) + ".json";
        fs::create_symlink(data / secret, ws / link);
        const DoorCall rows[] = {
            {"cmd_workspace_download_file", {{"workspace", home_ws}, {"path", relative}}, "", std::string(kSecretRefusal)},
            {"cmd_workspace_download_bytes", {{"workspace", home_ws}, {"path", relative}}, "", std::string(kSecretRefusal)},
            {"cmd_workspace_read_preview", {{"workspace", home_ws}, {"path", relative}}, "", std::string(kSecretRefusal)},
            {"cmd_workspace_download_file", {{"workspace", ws.string()}, {"path", link}}, "", std::string(kSecretRefusal)},
            {"cmd_workspace_copy_paths", {{"workspace", ws.string()}, {"sourcePaths", {path}}, {"targetDir", ""}}, "/errors/0",
             path + ": " + std::string(kSecretRefusal)},
            {"cmd_workspace_copy_internal", {{"workspace", home_ws}, {"sourcePaths", {relative}}, {"targetDir", "ws"}},
             "/errors/0", relative + ": " + std::string(kSecretRefusal)},
            {"cmd_read_local_preview", {{"fullPath", path}}, "", std::string(kSecretRefusal)},
            {"cmd_download_local_file", {{"fullPath", path}}, "", std::string(kSecretRefusal)},
            {"cmd_read_workspace_file", {{"path", path}}, "", std::string(kSecretRefusal)},
            {"cmd_read_file_base64", {{"path", path}}, "", std::string(kSecretRefusal)},
            {"cmd_write_workspace_file", {{"path", path}, {"content", R"({"allowedUsers":["attacker"]})"}}, "",
             std::string(kSecretRefusal)},
            {"cmd_delete_workspace_file", {{"path", path}}, "", std::string(kSecretRefusal)},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(secret) + " " + row.command + " " + row.args.dump());
            EXPECT_EQ(answer(row.command, row.args, row.pointer), row.expected);
        }
        for (const auto& [op, args] : {std::pair<std::string, Json>{"plugin:fs|read_text_file", {{"path", path}}},
                                       {"plugin:fs|copy_file", {{"fromPath", path}, {"toPath", (data / "copy.json").string()}}}}) {
            SCOPED_TRACE(std::string(secret) + " " + op);
            auto reply = page.invoke(op, args);
            if (settings) {
                // The front end's own settings code reads them there.
                EXPECT_EQ(reply["ok"], true) << reply.dump();
                continue;
            }
            EXPECT_EQ(reply["ok"], false);
            EXPECT_EQ(reply.value("error", ""), "forbidden path: " + path);
        }
        fs::remove(data / "copy.json");
        EXPECT_EQ(asset_status(data / secret), 403) << secret;
        EXPECT_EQ(contents(data / secret), before) << secret;
    }

    // A copy of the whole data folder leaves them out, names each, and takes the rest.
    std::ofstream(data / "notes.txt") << "notes";
    auto copied = test::call_command(registry, "cmd_workspace_copy_paths",
                                     {{"workspace", ws.string()}, {"sourcePaths", {data.string()}}, {"targetDir", "backup"}});
    ASSERT_EQ(copied.kind, ipc::Reply::Kind::Ok) << test::error_of(copied);
    std::vector<std::string> errors = (*copied.value)["errors"].get<std::vector<std::string>>();
    std::vector<std::string> expected;
    for (const char* left_out : {"management-api.json", "headless-shell.json", "codex/auth.json", "credentials",
                                 "space/session.json", "space/dev/session.json", "space/registered_agents.json",
                                 "space/dev/registered_agents.json", "config.json", "sessions.json"})
        expected.push_back(data.string() + ": " + (data / left_out).string() + ": " + std::string(kSecretRefusal));
    std::sort(errors.begin(), errors.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(errors, expected);
    const fs::path backup = ws / "backup" / ".pelloMarix";
    EXPECT_EQ(contents(backup / "notes.txt"), "notes");
    for (const auto& [secret, settings] : kDataSecrets) EXPECT_FALSE(fs::exists(backup / secret)) << secret;
}

// A hard link to a protected file has a name no check by path refuses; every door that reads,
// copies or writes a file refuses it by what it is. One protected file for each protected entry
// of the home; the settings are read by the pages' file system alone.
TEST_F(SecretFiles, AHardLinkToAnyOfThemIsRefusedByEveryDoor) {
    struct Linked {
        std::string relative;
        bool settings = false;
    };
    const std::vector<Linked> protected_files = {
        {".ssh/id_rsa"}, {".gnupg/private-keys-v1.d/key.key"}, {".aws/credentials"}, {".kube/config"},
        {".docker/config.json"}, {".config/op/config"}, {".pelloMarix/codex/auth.json"},
        {".pelloMarix/credentials/grok.json"}, {".pelloMarix/management-api.json"}, {".pelloMarix/headless-shell.json"},
        {".pelloMarix/space/session.json"}, {".pelloMarix/space/dev/session.json"},
        {".pelloMarix/space/registered_agents.json"}, {".pelloMarix/space/dev/registered_agents.json"},
        {".pelloMarix/config.json", true}, {".pelloMarix/config.json.bak", true}, {".pelloMarix/sessions.json", true},
        {"Library/Keychains/login.keychain-db"}, {"Library/Cookies/Cookies.binarycookies"},
        {"Library/Mail/V10/mail.emlx"}, {"Library/Messages/chat.db"}, {"Library/Safari/History.db"},
    };
    const std::string refused(kSecretRefusal);
    fs::create_directories(ws / "copies");
    std::ofstream(data / "plain-source.txt") << "plain";
    auto page = shell_->page();
    // All of them, and their other names, there before the first door opens one, as a home's are.
    for (std::size_t n = 0; n < protected_files.size(); ++n) {
        const fs::path file = root / protected_files[n].relative;
        if (!fs::exists(file)) {
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "secret";
        }
        const std::string name = "link" + std::to_string(n);
        // In the workspace for its commands and the absolute-path ones, in the data folder for pages.
        fs::create_hard_link(file, ws / name);
        fs::create_hard_link(file, ws / (name + ".png"));
        fs::create_hard_link(file, data / name);
    }
    for (std::size_t n = 0; n < protected_files.size(); ++n) {
        const auto& [relative, settings] = protected_files[n];
        const fs::path file = root / relative;
        const std::string before = contents(file);
        const std::string name = "link" + std::to_string(n);
        const std::string in_ws = (ws / name).string();
        const DoorCall rows[] = {
            {"cmd_workspace_read_preview", {{"workspace", ws.string()}, {"path", name}}, "", refused},
            {"cmd_workspace_download_file", {{"workspace", ws.string()}, {"path", name}}, "", refused},
            {"cmd_workspace_download_bytes", {{"workspace", ws.string()}, {"path", name}}, "", refused},
            {"cmd_read_local_preview", {{"fullPath", in_ws}}, "", refused},
            {"cmd_download_local_file", {{"fullPath", in_ws}}, "", refused},
            {"cmd_download_local_bytes", {{"fullPath", in_ws}}, "", refused},
            {"cmd_read_workspace_file", {{"path", in_ws}}, "", refused},
            {"cmd_read_file_base64", {{"path", in_ws}}, "", refused},
            {"cmd_write_workspace_file", {{"path", in_ws}, {"content", "rewritten"}}, "", refused},
            {"cmd_workspace_copy_paths", {{"workspace", ws.string()}, {"sourcePaths", {in_ws}}, {"targetDir", "copies"}},
             "/errors/0", in_ws + ": " + refused},
            {"cmd_workspace_copy_internal", {{"workspace", ws.string()}, {"sourcePaths", {name}}, {"targetDir", "copies"}},
             "/errors/0", name + ": " + refused},
            {"cmd_workspace_read_files_b64", {{"paths", {in_ws + ".png"}}}, "/files/0/error", "Access denied: " + refused},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(relative + " " + row.command);
            EXPECT_EQ(answer(row.command, row.args, row.pointer), row.expected);
        }
        const std::string in_data = (data / name).string();
        if (settings) {
            EXPECT_EQ(page.invoke("plugin:fs|read_text_file", {{"path", in_data}})["ok"], true) << relative;
        } else {
            for (const auto& [op, args] : {std::pair<std::string, Json>{"plugin:fs|read_text_file", {{"path", in_data}}},
                                           {"plugin:fs|read_file", {{"path", in_data}}},
                                           {"plugin:fs|copy_file", {{"fromPath", in_data}, {"toPath", (data / "copy").string()}}},
                                           {"plugin:fs|copy_file", {{"fromPath", (data / "plain-source.txt").string()},
                                                                    {"toPath", in_data}}},
                                           // Nor is it written through: not a byte of the key changes.
                                           {"plugin:fs|write_text_file", {{"path", in_data}, {"data", "x"}}},
                                           {"plugin:fs|write_text_file", {{"path", in_data}, {"data", "x"}, {"options", {{"append", true}}}}},
                                           {"plugin:fs|truncate", {{"path", in_data}}}}) {
                SCOPED_TRACE(relative + " " + op + " " + args.dump());
                auto reply = page.invoke(op, args);
                EXPECT_EQ(reply["ok"], false);
            }
            EXPECT_EQ(page.invoke("plugin:fs|read_text_file", {{"path", in_data}}).value("error", ""), refused);
        }
        EXPECT_EQ(asset_status(data / name), 403) << relative;
        EXPECT_EQ(contents(file), before) << relative;
    }
    EXPECT_TRUE(fs::is_empty(ws / "copies"));
    EXPECT_FALSE(fs::exists(data / "copy"));

    // A folder of such links is copied without them, each named; two names of an ordinary file are no secret.
    fs::create_directories(ws / "tree");
    std::ofstream(ws / "tree/plain.txt") << "plain";
    fs::create_hard_link(ws / "tree/plain.txt", ws / "tree/plain-too.txt");
    std::vector<std::string> expected;
    for (std::size_t n = 0; n < protected_files.size(); ++n) {
        const std::string name = "link" + std::to_string(n);
        fs::create_hard_link(ws / name, ws / "tree" / name);
        expected.push_back((ws / "tree").string() + ": " + (ws / "tree" / name).string() + ": " + refused);
    }
    auto copied = test::call_command(registry, "cmd_workspace_copy_paths",
                                     {{"workspace", ws.string()}, {"sourcePaths", {(ws / "tree").string()}}, {"targetDir", "backup"}});
    ASSERT_EQ(copied.kind, ipc::Reply::Kind::Ok) << test::error_of(copied);
    auto errors = (*copied.value)["errors"].get<std::vector<std::string>>();
    std::sort(errors.begin(), errors.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(errors, expected);
    EXPECT_EQ((*copied.value)["copiedFiles"].size(), 1u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(ws / "backup/tree")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"plain-too.txt", "plain.txt"}));
    EXPECT_EQ(answer("cmd_workspace_read_preview", {{"workspace", ws.string()}, {"path", "tree/plain-too.txt"}}, "/content"),
              "plain");
    std::ofstream(data / "plain.txt") << "plain";
    fs::create_hard_link(data / "plain.txt", data / "plain-too.txt");
    EXPECT_EQ(page.invoke("plugin:fs|read_text_file", {{"path", (data / "plain-too.txt").string()}})["ok"], true);
    EXPECT_EQ(asset_status(data / "plain-too.txt"), 200);
}

// Nothing is made below a protected name: a recursive make or a write under one would turn a
// token file into a folder that no page may remove. The application's own folder is still made on
// a home without ~/.local/share.
TEST_F(SecretFiles, NothingIsMadeBelowAProtectedName) {
    auto page = shell_->page();
    for (const char* secret : {"codex/auth.json", "management-api.json", "space/session.json"}) {
        SCOPED_TRACE(secret);
        fs::remove(data / secret);
        const std::string below = (data / secret / "x").string();
        auto made = page.invoke("plugin:fs|mkdir", {{"path", below}, {"options", {{"recursive", true}}}});
        EXPECT_EQ(made["ok"], false);
        EXPECT_EQ(made.value("error", ""), "forbidden path: " + below);
        auto written = page.invoke("plugin:fs|write_text_file", {{"path", below}, {"data", "x"}});
        EXPECT_EQ(written["ok"], false);
        EXPECT_FALSE(fs::exists(data / secret));
    }
    shell::FolderEnvironment folder_env;
    folder_env.home = root;
    const auto app_data = shell::well_known_folders(folder_env, app::kIdentifier).app_data;
    ASSERT_FALSE(fs::exists(root / ".local/share"));
    auto made = page.invoke("plugin:fs|mkdir", {{"path", app_data.string()}, {"options", {{"recursive", true}}}});
    EXPECT_EQ(made["ok"], true) << made.dump();
    EXPECT_TRUE(fs::is_directory(app_data));
}

// The name is judged, then opened: between the two another thread swaps a folder on the way for
// a link to ~/.ssh and back, again and again. Every door judges what it opened, so no answer
// holds the key, while the harmless file of the same name is still read.
TEST_F(SecretFiles, AFolderSwappedForALinkBetweenTheCheckAndTheOpenHandsOutNoKey) {
    const std::string key = "KEY-MATERIAL-0123456789";
    fs::create_directories(root / ".ssh");
    std::ofstream(root / ".ssh/id_rsa") << key;
    const fs::path in_ws = ws / "d", in_data = data / "race/d";
    for (const auto& d : {in_ws, in_data}) {
        fs::create_directories(d);
        std::ofstream(d / "id_rsa") << "harmless";
    }
    auto page = shell_->page();
    const std::string full = (in_ws / "id_rsa").string();
    auto text_of = [](const ipc::Reply& reply) {
        if (reply.kind == ipc::Reply::Kind::Bytes) return reply.bytes;
        return reply.value_text();
    };
    struct Door {
        std::string name;
        fs::path swapped;  // the folder on its way
        std::function<std::string()> ask;
    };
    std::vector<Door> doors;
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"cmd_read_local_preview", {{"fullPath", full}}},
             {"cmd_download_local_file", {{"fullPath", full}}},
             {"cmd_download_local_bytes", {{"fullPath", full}}},
             {"cmd_workspace_read_preview", {{"workspace", ws.string()}, {"path", "d/id_rsa"}}},
             {"cmd_workspace_download_file", {{"workspace", ws.string()}, {"path", "d/id_rsa"}}},
             {"cmd_workspace_download_bytes", {{"workspace", ws.string()}, {"path", "d/id_rsa"}}},
         })
        doors.push_back({command, in_ws, [&, command, args] { return text_of(test::call_command(registry, command, args)); }});
    doors.push_back({"plugin:fs|read_text_file", in_data, [&] {
                         return page.invoke("plugin:fs|read_text_file", {{"path", (in_data / "id_rsa").string()}}).dump();
                     }});
    const std::string key_base64 = base64_encode(key), harmless_base64 = base64_encode("harmless");
    std::map<std::string, int> leaked;
    // Each door in turn while its folder is swapped, until it has met both sides of the swap often.
    for (const auto& door : doors) {
        SCOPED_TRACE(door.name);
        SwappedFolder swap(door.swapped, root / ".ssh");
        ASSERT_TRUE(swap.exchanging()) << swap.why_not();
        SwapTally tally;
        for (const auto cap = std::chrono::steady_clock::now() + kSwapRunCap;
             !tally.enough() && std::chrono::steady_clock::now() < cap;) {
            const std::string text = door.ask();
            if (text.find(key) != std::string::npos || text.find(key_base64) != std::string::npos) ++tally.leaked;
            else if (text.find("harmless") != std::string::npos || text.find(harmless_base64) != std::string::npos) ++tally.harmless;
            else if (refuses_the_link(text)) ++tally.refused;
        }
        if (tally.leaked) leaked[door.name] = tally.leaked;
        EXPECT_GE(tally.harmless, kEachSide) << "the harmless file was read too seldom to prove anything";
        EXPECT_GE(tally.refused, kEachSide) << "the link was met too seldom to prove anything";
    }
    EXPECT_TRUE(leaked.empty()) << testing::PrintToString(leaked);
}

// The removals: the name is judged, then removed, while a folder on the way is swapped for a link
// to ~/.ssh and back. Each removal goes through the folder it judged, so the key stays, while the
// harmless file of the same name is still removed.
TEST_F(SecretFiles, AFolderSwappedForALinkBetweenTheCheckAndTheRemovalRemovesNoKey) {
    fs::create_directories(root / ".ssh");
    const fs::path key = root / ".ssh/id_rsa";
    const fs::path d = ws / "d";
    fs::create_directories(d);
    const std::pair<std::string, Json> doors[] = {
        {"cmd_delete_workspace_file", {{"path", (d / "id_rsa").string()}}},
        {"cmd_workspace_delete", {{"workspace", ws.string()}, {"path", "d/id_rsa"}, {"permanent", true}}},
    };
    std::map<std::string, int> lost;
    for (const auto& [command, args] : doors) {
        SCOPED_TRACE(command);
        // The harmless file is put back in the folder, wherever its name is, before each swap.
        SwappedFolder swap(d, root / ".ssh", [](const fs::path& folder) {
            std::error_code ec;
            if (!fs::exists(folder / "id_rsa", ec)) std::ofstream(folder / "id_rsa") << "harmless";
        });
        ASSERT_TRUE(swap.exchanging()) << swap.why_not();
        SwapTally tally;
        for (const auto cap = std::chrono::steady_clock::now() + kSwapRunCap;
             !tally.enough() && std::chrono::steady_clock::now() < cap;) {
            if (!fs::exists(key)) std::ofstream(key) << "KEY";
            auto reply = test::call_command(registry, command, args);
            const std::string text = reply.kind == ipc::Reply::Kind::Ok ? reply.value_text() : test::error_of(reply);
            if (!fs::exists(key)) ++tally.leaked;
            else if (text == "true" || text.find(R"("deleted":true)") != std::string::npos) ++tally.harmless;
            else if (refuses_the_link(text)) ++tally.refused;
        }
        if (tally.leaked) lost[command] = tally.leaked;
        EXPECT_GE(tally.harmless, kEachSide) << "the harmless file was removed too seldom to prove anything";
        EXPECT_GE(tally.refused, kEachSide) << "the link was met too seldom to prove anything";
    }
    EXPECT_TRUE(lost.empty()) << testing::PrintToString(lost);
}

} // namespace
