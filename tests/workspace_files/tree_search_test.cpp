/*
 * Checks the workspace tree, the expanding of single folders and the fuzzy file search. The tree
 * is read only to a limited depth, and a folder left unread is marked so that expand_dir can fetch
 * it later. The search walks the workspace, ranks names with fuzzy_score and returns a capped
 * list. Most tests call these functions directly on files they have just written, and a few go
 * through the registered commands to check the JSON or the error text.
 */
#include "workspace_files/search.hpp"
#include "workspace_files/tree.hpp"

#include "command_call.hpp"
#include "platform/trash.hpp"
#include "support/recording_opener.hpp"
#include "workspace_files/commands.hpp"
#include "workspace_fixture.hpp"

#include <gtest/gtest.h>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;

class TreeSearch : public test::WorkspaceTest {
protected:
    void register_commands() {
        services = std::make_unique<WorkspaceFileServices>(WorkspaceFileServices{opener, trash, {}, {}, {}, home.path()});
        register_workspace_file_commands(registry, *services);
    }
    ipc::Registry registry;
    pm::test::RecordingOpener opener;
    // The base class is constructed before this member, so home can already be used here.
    platform::FreedesktopTrash trash{home.path() / "Trash"};
    // Stays null until register_commands fills it, so tests that call the functions directly need
    // no services. The fixture owns it to keep it alive after register_commands returns.
    std::unique_ptr<WorkspaceFileServices> services;
};

std::vector<std::string> names_of(const std::vector<DirectoryTreeNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.name);
    return out;
}

TEST_F(TreeSearch, EmptyWorkspaceThroughCommand) {
    register_commands();
    auto reply = test::call_command(registry, "cmd_workspace_dir_tree", {{"workspace", ws.string()}});
    EXPECT_EQ(test::ok_dump(reply),
              R"({"root":")" + ws.string() +
                  R"(","summary":{"totalFiles":0,"totalDirs":0},"tree":{"id":"root","name":".","path":"","type":"dir","children":[],"loaded":true},"truncated":false})");
}

TEST_F(TreeSearch, OrderIgnoresDepthAndLinks) {
    write(ws / "B.txt", "");
    write(ws / "a.txt", "");
    write(ws / ".env", "");
    fs::create_directories(ws / "Docs");
    fs::create_directories(ws / ".git" / "objects");
    write(ws / "deep" / "b" / "c" / "d" / "e" / "f.txt", "");
    write(outside / "o.txt", "");
    fs::create_symlink(outside, ws / "out_link");
    fs::create_symlink(ws / "a.txt", ws / "file_link");
    fs::create_symlink(ws / "gone", ws / "broken");

    auto result = build_tree(ws);
    const auto& top = *result.tree.children;
    // Folders come before files, and each group is sorted without regard to case: deep before
    // Docs, a.txt before B.txt. Links are grouped by what they point to. The .git folder and the
    // broken link are missing, while .env is listed.
    EXPECT_EQ(names_of(top), (std::vector<std::string>{"deep", "Docs", "out_link", ".env", "a.txt", "B.txt", "file_link"}));
    EXPECT_EQ(top[2].type, NodeKind::Dir);
    EXPECT_EQ(names_of(*top[2].children), std::vector<std::string>{"o.txt"});
    EXPECT_EQ(top[6].type, NodeKind::File);
    EXPECT_FALSE(top[6].children.has_value());
    // deep, deep/b, deep/b/c are read; deep/b/c/d is listed but left for an expand.
    const auto& d = (*(*(*top[0].children)[0].children)[0].children)[0];
    EXPECT_EQ(d.path, "deep/b/c/d");
    // An empty child list with loaded set to false means not read yet, not empty. A file has no
    // child list at all, as file_link shows.
    EXPECT_EQ(d.loaded, std::optional<bool>(false));
    EXPECT_TRUE(d.children->empty());
    EXPECT_EQ(result.summary.total_dirs, 6u);   // deep, b, c, d, Docs, out_link
    // Counts cover listed entries only, so e and f.txt below the unread folder d are in neither
    // total.
    EXPECT_EQ(result.summary.total_files, 5u);  // .env, a.txt, B.txt, file_link, o.txt
    EXPECT_FALSE(result.truncated);

    // The depth is counted afresh from the expanded folder, so e is now read as well. Ids and
    // paths still start at the workspace root.
    auto expanded = expand_dir(ws, ws / "deep" / "b" / "c" / "d", "deep/b/c/d");
    ASSERT_EQ(expanded.children.size(), 1u);
    EXPECT_EQ(expanded.children[0].id, "deep/b/c/d/e");
    EXPECT_EQ(expanded.children[0].loaded, std::optional<bool>(true));
    EXPECT_TRUE(expanded.loaded);
    // A folder that has gone since the tree was built gives an empty, loaded result rather than an
    // error.
    auto missing = expand_dir(ws, ws / "nope", "nope");
    EXPECT_TRUE(missing.children.empty());
    EXPECT_TRUE(missing.loaded);
}

TEST_F(TreeSearch, NodeLimit) {
    for (int i = 0; i < 1001; ++i) write(ws / "src" / ("f" + std::to_string(i)), "");
    auto expanded = expand_dir(ws, ws / "src", "src");
    EXPECT_EQ(expanded.children.size(), 1000u);
    // One file more than the limit of 1000 was written; a cut-off list is reported as not loaded.
    EXPECT_FALSE(expanded.loaded);
    EXPECT_EQ(expanded.children[0].path.substr(0, 4), "src/");
    // With a limit of 10 nodes and 1001 files to visit, the walk stops at exactly 10 and sets
    // truncated.
    TreeWalkState state{default_ignores(), 4, 10};
    auto node = walk_dir(ws, "", 0, state);
    EXPECT_TRUE(state.truncated);
    EXPECT_EQ(state.nodes, 10u);
}

TEST(FuzzyScore, Rules) {
    EXPECT_TRUE(fuzzy_score("README.md", "rdme"));
    EXPECT_TRUE(fuzzy_score("README.md", "RDME"));
    // Capitals in the query demand capitals in the name, while lowercase letters match both.
    EXPECT_FALSE(fuzzy_score("readme.md", "RDME"));
    EXPECT_FALSE(fuzzy_score("abc", "acb"));
    // Exact prefix: 16 + 16 (first char) then consecutive runs carry the head bonus.
    EXPECT_EQ(fuzzy_score("ab", "ab").value(), 16 + 16 + 16 + 16);
    // One skipped character costs -4; camel-case and break bonuses reward word starts.
    EXPECT_EQ(fuzzy_score("axb", "ab").value(), 16 + 16 + 16 - 4);
    EXPECT_EQ(fuzzy_score("aB", "aB").value(), 16 + 16 + 16 + 16);
    // The b after the underscore earns 7 on top of its 16, and the two characters before the first
    // match cost nothing.
    EXPECT_EQ(fuzzy_score("x_b", "b").value(), 16 + 7);
    // 16 for the match, minus 2 for the differing case, plus 6 for the camel-case start: 20.
    EXPECT_EQ(fuzzy_score("xB", "b").value(), 16 - 2 + 6);
    EXPECT_GT(*fuzzy_score("main.cpp", "mc"), *fuzzy_score("xmaincpp", "mc"));
    EXPECT_GT(*fuzzy_score("FooBar", "fb"), *fuzzy_score("foobar", "fb"));
}

TEST_F(TreeSearch, SearchRanksAndSkips) {
    write(ws / "README.md", "");
    write(ws / "docs" / "README.md", "");
    write(ws / ".hidden" / "README.md", "");
    write(ws / "node_modules" / "README.md", "");
    write(ws / "readme-folder" / "x.txt", "");
    fs::create_symlink(ws / "docs", ws / "link_readme");
    auto hits = walk_and_match(ws, "rdme");
    std::vector<std::string> paths;
    for (const auto& h : hits) paths.push_back(h.path);
    // The copies in .hidden and node_modules are skipped. The link is neither listed nor followed,
    // or docs/README.md would turn up twice.
    ASSERT_EQ(paths.size(), 3u) << ::testing::PrintToString(paths);
    EXPECT_EQ(paths[0], "readme-folder");  // no case-mismatch penalty
    EXPECT_EQ(hits[0].type, FileSearchType::Dir);
    EXPECT_EQ(paths[1], "README.md");  // equal scores: the shorter path first
    EXPECT_EQ(paths[2], "docs/README.md");
    EXPECT_EQ(walk_and_match(ws, "x.txt").at(0).path, "readme-folder/x.txt");
    for (int i = 0; i < 30; ++i) write(ws / "many" / ("note" + std::to_string(i)), "");
    // Thirty names match, but a search returns at most 20.
    EXPECT_EQ(walk_and_match(ws, "note").size(), 20u);

    register_commands();
    // A blank query is answered with an empty list even though the workspace is not a valid path,
    // so typing spaces causes no error.
    EXPECT_EQ(test::ok_dump(test::call_command(registry, "cmd_workspace_search_files_fuzzy",
                                               {{"workspace", "not valid"}, {"query", "   "}})),
              "[]");
    EXPECT_EQ(test::ok_dump(test::call_command(registry, "cmd_workspace_search_files_fuzzy",
                                               {{"workspace", ws.string()}, {"query", "x.txt"}})),
              R"([{"path":"readme-folder/x.txt","name":"x.txt","type":"file"}])");
    EXPECT_EQ(test::error_of(test::call_command(registry, "cmd_workspace_dir_expand",
                                                {{"workspace", ws.string()}, {"path", "../outside"}})),
              "Path escapes workspace root");
}

} // namespace
} // namespace pm::workspace_files
