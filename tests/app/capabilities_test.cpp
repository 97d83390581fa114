/*
 * Checks which windows may call which operations and which paths the file scopes let through. The
 * operation tests share one capability table built for a fixed home, while the scope tests build
 * theirs from a temporary home, because links and existing files matter there. Patterns come from
 * the application's scope functions and are judged by the shell's path check, so a case covers
 * both halves together. The glob matcher is also tested alone, with no files involved.
 */
#include "app/app_context.hpp"
#include "app/capabilities.hpp"
#include "shell/folders.hpp"
#include "shell/path_scope.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <set>

namespace fs = std::filesystem;
using namespace pm;
using app::CallSite;

namespace {

// Sets only the home, so the remaining folders take their places below it, for example .config and
// .cache.
shell::WellKnownFolders folders_of(const fs::path& home) {
    shell::FolderEnvironment env;
    env.home = home;
    return shell::well_known_folders(env, app::kIdentifier);
}

// Built on first use and shared by the operation tests, which only read it.
const app::CapabilityTable& table() {
    static const auto t = app::build_capability_table(folders_of("/home/u"));
    return t;
}

// Makes a new PathScope for each call, so nothing granted in one check can carry over to the next.
// The refusal text is dropped; tests that need it call check_scoped_path themselves.
bool scope_allows(const app::ScopeSet& scope, const fs::path& path) {
    return shell::check_scoped_path(shell::PathScope(scope.allow, scope.deny), path.string()).has_value();
}

// Puts the same label in both label fields of the call site. Passing false for own also supplies a
// foreign page address; a test whose two labels differ builds its CallSite itself.
bool allowed(std::string_view op, std::string_view window, bool own = true) {
    return app::check_operation_access(table(), op, CallSite{window, window, own, own ? "" : "https://evil.example"})
        .has_value();
}

TEST(Capabilities, NoOperationIsInBothGroups) {
    std::set<std::string_view> base(app::base_operations().begin(), app::base_operations().end());
    // The lists must stay disjoint for group membership to decide who gets an operation. The loop
    // goes on after a failure, so one run names every overlap.
    for (auto op : app::full_only_operations()) EXPECT_FALSE(base.count(op)) << op;
}

TEST(Capabilities, WindowsByGroup) {
    struct Case {
        std::string_view op;
        std::string_view window;
        bool allowed;
    };
    // The same operation appears with different windows to show that the label decides:
    // plugin:window|hide is refused to fb-shield and granted to main. The label settings gets no
    // plugin operation here, yet the application's own command still passes from it.
    const Case cases[] = {
        {"plugin:window|hide", "fb-shield", false},
        {"plugin:fs|read_text_file", "fb-shield", false},
        {"plugin:dialog|open", "fb-shield", false},
        {"plugin:window|hide", "main", true},
        {"plugin:fs|read_text_file", "fb-companion", true},
        {"plugin:dialog|open", "fb-ball", true},
        {"plugin:event|listen", "fb-shield", true},
        {"plugin:window|inner_size", "fb-shield", true},
        {"plugin:window|internal_toggle_maximize", "fb-shield", true},
        {"plugin:event|listen", "settings", false},  // any other label: no facility at all
        {"plugin:process|exit", "main", false},      // never granted
        {"plugin:shell|execute", "main", false},
        {"plugin:global-shortcut|unregister_all", "main", false},
        {"cmd_get_platform", "settings", true},      // own command from the own front end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " from " + std::string(c.window));
        EXPECT_EQ(allowed(c.op, c.window), c.allowed);
    }
}

// The label main does not help a foreign page: cmd_get_platform, which passes from the
// application's own pages, is refused here. Both refusals use one wording that names the operation
// but not the reason.
TEST(Capabilities, RemotePagesGetNothingAndTheRefusalText) {
    auto refused = app::check_operation_access(table(), "cmd_get_platform",
                                               CallSite{"main", "browser-1", false, "https://evil.example"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Command cmd_get_platform not allowed by ACL");
    EXPECT_FALSE(allowed("plugin:event|listen", "main", false));
    auto shield = app::check_operation_access(table(), "plugin:window|hide", CallSite{"fb-shield", "fb-shield", true, ""});
    ASSERT_FALSE(shield);
    EXPECT_EQ(shield.error(), "Command plugin:window|hide not allowed by ACL");
}

TEST(Globs, Matching) {
    struct Case {
        std::string_view pattern, path;
        bool match;
    };
    const Case cases[] = {
        {"/h/.pelloMarix/**", "/h/.pelloMarix/config.json", true},
        {"/h/.pelloMarix/**", "/h/.pelloMarix/a/b/c", true},
        {"/h/.pelloMarix/**", "/h/.pelloMarix", true},
        {"/h/.pelloMarix/**", "/h/.pelloMarixOther/x", false},
        {"/h/.pelloMarix/space/**/session.json", "/h/.pelloMarix/space/session.json", true},
        {"/h/.pelloMarix/space/**/session.json", "/h/.pelloMarix/space/a/b/session.json", true},
        {"/h/.pelloMarix/space/**/session.json", "/h/.pelloMarix/space/a/session.json.bak", false},
        {"/h/*.txt", "/h/a.txt", true},
        {"/h/*.txt", "/h/d/a.txt", false},
        {"/h/?.txt", "/h/ab.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.path));
        EXPECT_EQ(app::glob_match(c.pattern, c.path), c.match);
    }
}

class Scopes : public test::TempHomeTest {
protected:
    // The path check follows links, so the patterns must start from the resolved home. A temporary
    // folder that is itself reached through a link would otherwise never match them.
    fs::path home_dir() const { return fs::canonical(home.path()); }
};

TEST_F(Scopes, FileSystemScopeAllowsTheDataFolderButNotCredentials) {
    auto h = home_dir();
    auto fsys = app::file_system_scope(folders_of(h));
    auto assets = app::asset_scope(h);
    auto data = h / ".pelloMarix";
    // Only some of the paths below are created. The others do not exist, so the cases also show
    // that the verdict does not depend on a file being there.
    fs::create_directories(data / "credentials");
    fs::create_directories(data / "space/team/agents");
    std::ofstream(data / "credentials/grok.json") << "{}";
    std::ofstream(data / "space/team/agents/session.json") << "{}";
    struct Case {
        fs::path path;
        bool allowed;
        // Members are initialised in declaration order, so this one has to stay below allowed. A
        // case with two values expects the same answer from both scopes.
        bool asset = allowed;  // the asset scheme refuses the settings too
    };
    // The deny patterns for Space files are tied to depth: space/dev/session.json is closed while
    // space/team/agents/session.json is open. The path through x/.. must not slip past the
    // credentials rule although x does not exist. Documents/a.txt fails for another reason: no
    // allow pattern covers it.
    const Case cases[] = {
        {data / "config.json", true, false},
        {data / "config.json.bak", true, false},
        {data / "config.json.tmp.core", true, false},
        {data / "sessions.json", true, false},
        {data / "logs/unified-2026-01-01.log", true},
        {data / "space/team/agents/notes.json", true},
        {data / "space/team/agents/session.json", true},  // the Space sessions are two exact files
        {data / "credentials/grok.json", false},
        {data / "credentials", false},
        {data / "codex/auth.json", false},
        {data / "space/session.json", false},
        {data / "space/dev/session.json", false},
        {data / "space/registered_agents.json", false},
        {data / "space/dev/registered_agents.json", false},
        {data / "x/../credentials/grok.json", false},
        // Nothing is made below a protected file's name either.
        {data / "codex/auth.json/x", false},
        {data / "management-api.json/x", false},
        {data / "space/session.json/x", false},
        {h / "Documents/a.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(scope_allows(fsys, c.path), c.allowed);
        EXPECT_EQ(scope_allows(assets, c.path), c.asset);
    }
    // Repeats the last case to read the message, which must quote the path just as it was passed.
    auto forbidden = shell::check_scoped_path(shell::PathScope(fsys.allow, fsys.deny), (h / "Documents/a.txt").string());
    ASSERT_FALSE(forbidden);
    EXPECT_EQ(forbidden.error(), "forbidden path: " + (h / "Documents/a.txt").string());
}

TEST_F(Scopes, TheApplicationFoldersFollowTheBaseDirectoryVariables) {
    shell::FolderEnvironment env;
    env.home = home_dir();
    // Only the config and state bases are moved. The cache base is left unset and is still
    // expected at .cache below the home.
    env.config_home = (home_dir() / "cfg").string();
    env.state_home = (home_dir() / "state").string();
    auto scope = app::file_system_scope(shell::well_known_folders(env, app::kIdentifier));
    EXPECT_TRUE(scope_allows(scope, home_dir() / "cfg/com.pellomarix.app/settings.json"));
    EXPECT_TRUE(scope_allows(scope, home_dir() / "state/com.pellomarix.app/logs/today.log"));
    EXPECT_TRUE(scope_allows(scope, home_dir() / ".cache/com.pellomarix.app"));
    // A moved base replaces the default one; it is not added to it, so the old .config folder is
    // closed. The grant also stops at the application's own folder, which keeps cfg/other.app out.
    EXPECT_FALSE(scope_allows(scope, home_dir() / ".config/com.pellomarix.app/settings.json"));
    EXPECT_FALSE(scope_allows(scope, home_dir() / "cfg/other.app/settings.json"));
}

TEST_F(Scopes, LinksIntoCredentialsAreFollowed) {
    auto data = home_dir() / ".pelloMarix";
    fs::create_directories(data / "credentials");
    std::ofstream(data / "credentials/key.json") << "{}";
    // By its own name this link lies in the permitted data folder; only its target is protected,
    // so a check on the name alone would let it through.
    fs::create_symlink(data / "credentials/key.json", data / "innocent.json");
    fs::create_directory_symlink(data / "credentials", data / "door");
    auto scope = app::file_system_scope(folders_of(home_dir()));
    EXPECT_FALSE(scope_allows(scope, data / "innocent.json"));
    EXPECT_FALSE(scope_allows(scope, data / "door/key.json"));
    // Nothing exists at this path, so the folder link has to be resolved even when the last part
    // is missing. Otherwise a new file could be created among the credentials.
    EXPECT_FALSE(scope_allows(scope, data / "door/new.json"));
}

TEST_F(Scopes, TheShellScopeRefusesTheSpaceSessionFilesEvenWhenPicked) {
    // The shell's scope gets the table's patterns; a person's pick adds to it but never opens
    // what the deny patterns close.
    auto data = home_dir() / ".pelloMarix";
    fs::create_directories(data / "space/team");
    shell::PathScope scope, assets;
    // Unlike scope_allows, this test keeps one PathScope throughout, because the pick has to act
    // on the scope that already holds the patterns.
    app::apply_scope(app::file_system_scope(folders_of(home_dir())), scope);
    // The pick covers the whole space folder recursively, so the two session files checked below
    // fall under an explicit grant and are still refused.
    shell::allow_handed_over(scope, assets, data / "space", shell::HandedPath::PickedFolderRecursive);
    auto allows = [&](const fs::path& p) { return shell::check_scoped_path(scope, p.string()).has_value(); };
    EXPECT_TRUE(allows(data / "space/team/notes.json"));
    EXPECT_FALSE(allows(data / "space/session.json"));
    EXPECT_FALSE(allows(data / "space/dev/session.json"));
    EXPECT_FALSE(allows(data / "credentials/grok.json"));
    EXPECT_TRUE(allows(home_dir() / ".config/com.pellomarix.app/settings.json"));
    EXPECT_FALSE(allows(home_dir() / ".config/other.app/settings.json"));
}

} // namespace
