// Every command that reads, writes or copies a file a person or an agent named answers at once
// when the name holds no regular file: a FIFO nobody has open would otherwise hold a thread of the
// blocking pool until someone opened its other end, and /dev/zero would never end.
#include "commands/commands.hpp"

#include "commands/commands_fixture.hpp"
#include "ipc/registry.hpp"
#include "net/http_client.hpp"
#include "platform/trash.hpp"
#include "support/command_call.hpp"
#include "support/recording_opener.hpp"
#include "support/nonregular_files.hpp"
#include "workspace_files/commands.hpp"

#include <algorithm>
#include <optional>
#include <thread>

namespace pm::commands {
namespace {

using namespace test;
using pm::test::error_of;
using pm::test::kSpecialKinds;
using pm::test::make_special_file;

constexpr std::string_view kRefusedNotRegular = "Not a regular file";
constexpr std::string_view kRefusedSystem = "Access denied: protected system directory";

class SpecialFiles : public pm::test::TempHomeTest {
protected:
    void SetUp() override {
        state.dirs = home.dirs();
        register_workspace_commands(registry, services);
        workspace_files::register_workspace_file_commands(registry, file_services);
    }
    ipc::Reply call(const std::string& name, Json args) { return pm::test::call_command(registry, name, std::move(args)); }
    // The error text, or the text (or JSON) at `pointer` in the answer.
    std::string answer(const std::string& name, Json args, const std::string& pointer) {
        auto reply = call(name, std::move(args));
        if (pointer.empty() || reply.kind != ipc::Reply::Kind::Ok || !reply.value) return error_of(reply);
        const Json::json_pointer at(pointer);
        if (!reply.value->contains(at)) return "<nothing at " + pointer + " in " + reply.value->dump() + ">";
        const auto& picked = reply.value->at(at);
        return picked.is_string() ? picked.get<std::string>() : picked.dump();
    }
    fs::path workspace(std::string_view name) {
        auto path = home.path() / std::string(name);
        fs::create_directories(path);
        return fs::canonical(path);
    }

    net::CurlHttpClient client;
    pm::test::RecordingOpener opener;
    CommandState state;
    CommandServices services{client, opener, state};
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    workspace_files::WorkspaceFileServices file_services{opener, trash, {}, {}, {}, home.path()};
    ipc::Registry registry;
};

TEST_F(SpecialFiles, EveryCommandRefusesThemAtOnce) {
    for (auto kind_view : kSpecialKinds) {
        const std::string kind(kind_view);
        const bool zero = kind == "zero";
        // Named as an image: the image commands look at nothing else first.
        const fs::path root = workspace("ws-" + kind);
        const std::string ws = root.string();
        const std::string relative = "special/" + kind + ".png";
        const std::string path = (root / relative).string();
        make_special_file(kind, path);
        // The files the workspace commands look for by name.
        for (const char* name : {"CLAUDE.md", ".gitignore", "UPDATE_MEMORY.md", ".claude/commands/special.md"})
            make_special_file(kind, root / name);
        const std::string refused = zero ? std::string(kRefusedSystem) : std::string(kRefusedNotRegular);

        struct Row {
            std::string command;
            Json args;
            std::string pointer;  // empty: the error text
            std::optional<std::string> expected;
        };
        const Row rows[] = {
            {"cmd_read_workspace_file", {{"path", path}}, "", zero ? refused : "Failed to read " + path + ": " + refused},
            {"cmd_read_file_base64", {{"path", path}}, "", zero ? refused : "Failed to read " + path + ": " + refused},
            {"cmd_write_workspace_file", {{"path", path}, {"content", "x"}}, "",
             zero ? refused : "Failed to write " + path + ": " + refused},
            {"cmd_workspace_read_preview", {{"workspace", ws}, {"path", relative}}, "", refused},
            {"cmd_workspace_download_file", {{"workspace", ws}, {"path", relative}}, "", refused},
            {"cmd_workspace_download_bytes", {{"workspace", ws}, {"path", relative}}, "", refused},
            {"cmd_workspace_save_file", {{"workspace", ws}, {"path", relative}, {"content", "x"}}, "", refused},
            // A link out of the home and the temporary folder is no local file to show.
            {"cmd_read_local_preview", {{"fullPath", path}}, "", zero ? "Path not allowed" : refused},
            {"cmd_download_local_file", {{"fullPath", path}}, "", zero ? "Path not allowed" : refused},
            {"cmd_download_local_bytes", {{"fullPath", path}}, "", zero ? "Path not allowed" : refused},
            {"cmd_workspace_read_files_b64", {{"paths", {path}}}, "/files/0/error",
             zero ? "Access denied: " + refused : refused},
            {"cmd_prepare_user_image_attachments", {{"sessionId", "s1"}, {"paths", {path}}}, "/errors/0/message",
             zero ? "Access denied: " + refused : refused},
            // A folder is copied as one; the others are no file to copy.
            {"cmd_workspace_copy_paths", {{"workspace", ws}, {"sourcePaths", {path}}, {"targetDir", "copies"}}, "/errors/0",
             kind == "folder" ? std::nullopt
                              : std::optional<std::string>(path + ": " + (zero ? refused : "Unsupported file type for " + path))},
            {"cmd_workspace_read_claude_md", {{"workspace", ws}}, "", zero ? refused : "Open failed: " + refused},
            {"cmd_workspace_add_gitignore", {{"workspace", ws}, {"pattern", "dist"}}, "",
             "Failed to lock .gitignore: [file-lock] I/O error: " + refused},
            {"cmd_ensure_update_memory_file", {{"workspacePath", ws}}, "",
             zero ? refused : kind == "folder" ? "UPDATE_MEMORY.md is a directory" : "read failed: " + refused},
            // The command that cannot be read is left out of the menu.
            {"cmd_list_slash_commands", {{"workspace", ws}}, "/success", "true"},
        };
        for (const auto& row : rows) {
            if (!row.expected) continue;
            SCOPED_TRACE(kind + " " + row.command);
            EXPECT_EQ(answer(row.command, row.args, row.pointer), *row.expected);
        }
    }
}

// As many reads of a FIFO as the blocking pool has threads, and more, all answer; a read of a
// plain file and a tree walk behind them are not kept waiting.
TEST_F(SpecialFiles, ManyFifoReadsLeaveThePoolFree) {
    const fs::path ws = workspace("ws");
    const std::string fifo = (ws / "pipe").string();
    make_special_file("fifo", fifo);
    write(ws / "plain.txt", "plain");
    const unsigned calls = std::max(4u, std::thread::hardware_concurrency()) * 2 + 2;
    std::vector<std::future<ipc::Reply>> sent;
    for (unsigned i = 0; i < calls; ++i) {
        sent.push_back(pm::test::send_command(registry, "cmd_read_workspace_file", {{"path", fifo}}));
        sent.push_back(pm::test::send_command(registry, "cmd_write_workspace_file", {{"path", fifo}, {"content", "x"}}));
    }
    // One deadline for them all: a pool they hold would keep every later one waiting too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(sent[i].wait_until(deadline), std::future_status::ready) << "call " << i << " got no reply";
        const std::string verb = i % 2 == 0 ? "read " : "write ";
        EXPECT_EQ(error_of(sent[i].get()), "Failed to " + verb + fifo + ": Not a regular file") << i;
    }
    EXPECT_EQ(pm::test::ok_dump(call("cmd_read_workspace_file", {{"path", (ws / "plain.txt").string()}})), R"("plain")");
    auto tree = call("cmd_workspace_dir_tree", {{"workspace", ws.string()}});
    EXPECT_EQ(tree.kind, ipc::Reply::Kind::Ok) << error_of(tree);
}

} // namespace
} // namespace pm::commands
