// The data folder's secrets (the token files of the management API and of the headless shell,
// beside the stored credentials) are handed out by no door: not by the workspace and
// absolute-path commands, not by the pages' file system, not by the asset scheme.
#include "app/app_context.hpp"
#include "app/capabilities.hpp"
#include "commands/commands.hpp"
#include "ipc/registry.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "net/loopback_client.hpp"
#include "platform/trash.hpp"
#include "shell/folders.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/blocking.hpp"
#include "support/command_call.hpp"
#include "support/headless_page.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_home.hpp"
#include "workspace_files/commands.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace pm;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSecretRefusal = "Access denied: protected credential path";

// A command of a door and what it answers: the text at `pointer` of its reply, or its error.
struct DoorCall {
    std::string command;
    Json args;
    std::string pointer;  // empty: the error text
    std::string expected;
};

class SecretFiles : public test::TempHomeTest {
protected:
    void SetUp() override {
        root = fs::canonical(home.path());
        data = root / ".pelloMarix";
        ws = root / "ws";
        fs::create_directories(ws);
        for (const char* secret : {"management-api.json", "headless-shell.json", "codex/auth.json", "credentials/grok.json"}) {
            fs::create_directories((data / secret).parent_path());
            std::ofstream(data / secret) << R"({"token":"secret"})";
        }
        std::ofstream(data / "config.json") << "{}";
        // The temporary folder passes the local-file commands unchecked, and this home lies in the
        // system's: the one handed in is a folder of the home.
        fs::create_directories(root / "tmp");
        file_services.temp_dir = root / "tmp";
        state.dirs = home.dirs();
        commands::register_workspace_commands(registry, services);
        workspace_files::register_workspace_file_commands(registry, file_services);
        shell::FolderEnvironment folder_env;
        folder_env.home = root;
        const auto folders = shell::well_known_folders(folder_env, app::kIdentifier);
        shell_ = std::make_unique<test::RunningHeadless>(shell::HeadlessSettings{}, [&](shell::HeadlessShell& s) {
            s.register_plugin(shell::PluginKind::FileSystem);
            app::apply_scope(app::file_system_scope(folders), s.file_system());
            app::apply_scope(app::asset_scope(root), s.asset_scope());
            app::guard_linked_secrets(s.file_system(), s.asset_scope(), root);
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
    workspace_files::WorkspaceFileServices file_services{opener, trash, {}, {}, {}, home.path()};
    ipc::Registry registry;
    std::unique_ptr<test::RunningHeadless> shell_;
};

TEST_F(SecretFiles, NoDoorHandsThemOut) {
    auto page = shell_->page();
    net::LoopbackClient loopback;
    const std::string home_ws = root.string();
    int n = 0;
    for (const char* secret : {"management-api.json", "headless-shell.json", "codex/auth.json", "credentials/grok.json"}) {
        const std::string relative = ".pelloMarix/" + std::string(secret);
        const std::string path = (data / secret).string();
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
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(secret) + " " + row.command + " " + row.args.dump());
            EXPECT_EQ(answer(row.command, row.args, row.pointer), row.expected);
        }
        for (const auto& [op, args] : {std::pair<std::string, Json>{"plugin:fs|read_text_file", {{"path", path}}},
                                       {"plugin:fs|copy_file", {{"fromPath", path}, {"toPath", (data / "copy.json").string()}}}}) {
            SCOPED_TRACE(std::string(secret) + " " + op);
            auto reply = page.invoke(op, args);
            EXPECT_EQ(reply["ok"], false);
            EXPECT_EQ(reply.value("error", ""), "forbidden path: " + path);
        }
        auto asset = test::run_sync(loopback.request(
            (*shell_)->port(), "GET", "/__pm/scheme/asset/" + net::percent_encode_path_segment(path) + "?token=" + (*shell_)->token(),
            {}, "", 5000ms));
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->status, 403) << secret;
    }
    EXPECT_FALSE(fs::exists(data / "copy.json"));

    // A copy of the whole data folder leaves them out and takes the rest.
    auto copied = test::call_command(registry, "cmd_workspace_copy_paths",
                                     {{"workspace", ws.string()}, {"sourcePaths", {data.string()}}, {"targetDir", "backup"}});
    ASSERT_EQ(copied.kind, ipc::Reply::Kind::Ok) << test::error_of(copied);
    EXPECT_EQ((*copied.value)["errors"], Json::array());
    const fs::path backup = ws / "backup" / ".pelloMarix";
    EXPECT_TRUE(fs::exists(backup / "config.json"));
    for (const char* secret : {"management-api.json", "headless-shell.json", "codex/auth.json", "credentials"})
        EXPECT_FALSE(fs::exists(backup / secret)) << secret;
}

// A hard link to a protected file has a name no check by path refuses; every door that reads or
// copies a file refuses it by what it is. One protected file for each protected entry of the home.
TEST_F(SecretFiles, AHardLinkToAnyOfThemIsRefusedByEveryDoor) {
    const std::vector<std::string> protected_files = {
        ".ssh/id_rsa", ".gnupg/private-keys-v1.d/key.key", ".aws/credentials", ".kube/config", ".docker/config.json",
        ".config/op/config", ".pelloMarix/codex/auth.json", ".pelloMarix/credentials/grok.json",
        ".pelloMarix/management-api.json", ".pelloMarix/headless-shell.json", "Library/Keychains/login.keychain-db",
        "Library/Cookies/Cookies.binarycookies", "Library/Mail/V10/mail.emlx", "Library/Messages/chat.db",
        "Library/Safari/History.db",
    };
    const std::string refused(kSecretRefusal);
    fs::create_directories(ws / "copies");
    auto page = shell_->page();
    int n = 0;
    for (const auto& relative : protected_files) {
        const fs::path file = root / relative;
        if (!fs::exists(file)) {
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "secret";
        }
        const std::string before = contents(file);
        const std::string name = "link" + std::to_string(n++);
        // In the workspace for its commands and the absolute-path ones, in the data folder for pages.
        fs::create_hard_link(file, ws / name);
        fs::create_hard_link(file, ws / (name + ".png"));
        fs::create_hard_link(file, data / name);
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
        for (const auto& [op, args] : {std::pair<std::string, Json>{"plugin:fs|read_text_file", {{"path", in_data}}},
                                       {"plugin:fs|read_file", {{"path", in_data}}},
                                       {"plugin:fs|copy_file", {{"fromPath", in_data}, {"toPath", (data / "copy").string()}}},
                                       // Nor is it written through: not a byte of the key changes.
                                       {"plugin:fs|write_text_file", {{"path", in_data}, {"data", "x"}}}}) {
            SCOPED_TRACE(relative + " " + op);
            auto reply = page.invoke(op, args);
            EXPECT_EQ(reply["ok"], false);
            EXPECT_EQ(reply.value("error", ""), refused);
        }
        EXPECT_EQ(asset_status(data / name), 403) << relative;
        EXPECT_EQ(contents(file), before) << relative;
    }
    EXPECT_TRUE(fs::is_empty(ws / "copies"));
    EXPECT_FALSE(fs::exists(data / "copy"));

    // A folder of such links is copied without them; two names of an ordinary file are no secret.
    fs::create_directories(ws / "tree");
    std::ofstream(ws / "tree/plain.txt") << "plain";
    fs::create_hard_link(ws / "tree/plain.txt", ws / "tree/plain-too.txt");
    for (int i = 0; i < n; ++i) fs::create_hard_link(ws / ("link" + std::to_string(i)), ws / "tree" / ("link" + std::to_string(i)));
    auto copied = test::call_command(registry, "cmd_workspace_copy_paths",
                                     {{"workspace", ws.string()}, {"sourcePaths", {(ws / "tree").string()}}, {"targetDir", "backup"}});
    ASSERT_EQ(copied.kind, ipc::Reply::Kind::Ok) << test::error_of(copied);
    EXPECT_EQ((*copied.value)["errors"], Json::array());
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

} // namespace
