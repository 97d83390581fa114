// A write whose target is a symbolic link lands where the link leads, so that place is what gets
// checked: a link (dangling or not) into a credential or system folder is refused by every writer
// with its own text, and nothing is created there; a link to an ordinary place is written through
// by the absolute-path writers, while a workspace writer keeps to its workspace.
#include "commands/file_commands.hpp"
#include "commands/workspace_names.hpp"

#include "commands/commands_fixture.hpp"
#include "workspace_files/attachment_export.hpp"
#include "workspace_files/gitignore.hpp"
#include "workspace_files/protected_paths.hpp"

#include <functional>

namespace pm::commands {
namespace {

using namespace test;

constexpr std::string_view kCredential = "Access denied: protected credential path";
constexpr std::string_view kSystem = "Access denied: protected system directory";

class WriteThroughLinks : public pm::test::TempHomeTest {
protected:
    workspace_files::ProtectedIdentities kept{home.path()};
    fs::path notes() const { return home.path() / "notes"; }
    fs::path link() const { return notes() / ".gitignore"; }
    fs::path templ() const { return home.path() / "template"; }
};

template <typename T>
std::string outcome(const Result<T>& result) {
    return result ? std::string() : result.error();
}

TEST_F(WriteThroughLinks, EachWriterChecksThePlaceALinkLeadsTo) {
    struct Target {
        std::string what;
        fs::path link_text;  // as stored in the link
        fs::path lands;      // where a write through it would create the file
        std::string_view refusal;
    };
    const fs::path h = home.path();
    const std::vector<Target> targets = {
        {"dangling, absolute", h / ".ssh" / "authorized_keys", h / ".ssh" / "authorized_keys", kCredential},
        {"dangling, relative", "../.ssh/config", h / ".ssh" / "config", kCredential},
        {"into credentials/", h / ".pelloMarix" / "credentials" / "grok-oauth.json",
         h / ".pelloMarix" / "credentials" / "grok-oauth.json", kCredential},
        {"through a second link", "hop", h / ".aws" / "credentials", kCredential},
        {"to a protected folder", h / "Library" / "Keychains" / "login.keychain",
         h / "Library" / "Keychains" / "login.keychain", kSystem},
        {"to an allowed place", "../elsewhere/out.txt", h / "elsewhere" / "out.txt", ""},
    };
    struct Writer {
        std::string what;
        std::function<std::string()> write;
        std::string allowed;  // the outcome through a link to an allowed place; empty: written there
        std::string prefix;   // put before a protected-path refusal
    };
    write(templ() / ".gitignore", "merged\n");
    const std::vector<Writer> writers = {
        {"write by absolute path", [&] { return outcome(write_workspace_file(link().string(), "ssh-ed25519 AAAA", kept)); },
         "", ""},
        {"template merge",
         [&] { return outcome(merge_dir_recursive_validated_with_home(templ(), notes(), kept)); }, "",
         "Template target rejected: "},
        {"resource merge", [&] { return outcome(merge_dir_recursive(templ(), notes(), kept)); }, "", ""},
        {"attachment export", [&] { return outcome(workspace_files::validate_export_destination(link().string(), home.path())); },
         "Destination cannot be a symlink", ""},
        {"workspace .gitignore", [&] { return outcome(workspace_files::add_gitignore_pattern_locked(notes(), "dist", kept)); },
         "Failed to lock .gitignore: [file-lock] I/O error: Path escapes workspace root via symlink",
         "Failed to lock .gitignore: [file-lock] I/O error: "},
    };
    // The folders exist, their files not yet: what a write through the link would create.
    fs::create_directories(h / ".ssh");
    fs::create_directories(h / ".aws");
    fs::create_directories(h / "Library" / "Keychains");
    fs::create_directories(h / ".pelloMarix" / "credentials");
    fs::create_directories(h / "elsewhere");
    for (const auto& w : writers) {
        for (const auto& t : targets) {
            SCOPED_TRACE(w.what + " through a link " + t.what);
            fs::remove_all(notes());
            fs::create_directories(notes());
            fs::create_symlink(t.link_text, link());
            if (t.link_text == "hop") fs::create_symlink(h / ".aws" / "credentials", notes() / "hop");
            const std::string expected = t.refusal.empty() ? w.allowed : w.prefix + std::string(t.refusal);
            EXPECT_EQ(w.write(), expected);
            EXPECT_TRUE(fs::is_symlink(link()));
            const bool written = t.refusal.empty() && w.allowed.empty();
            EXPECT_EQ(fs::exists(t.lands), written);
            fs::remove(t.lands);
        }
    }
    EXPECT_TRUE(fs::is_empty(h / ".ssh"));
    EXPECT_TRUE(fs::is_empty(h / ".aws"));
}

TEST_F(WriteThroughLinks, AWorkspaceHoldingTheHomeStillKeepsItsCredentialsOut) {
    // The link stays inside the workspace, yet where it leads is a credential folder.
    fs::create_directories(home.path() / ".ssh");
    fs::create_symlink(".ssh/authorized_keys", home.path() / ".gitignore");
    EXPECT_EQ(outcome(workspace_files::add_gitignore_pattern_locked(fs::canonical(home.path()), "ssh-ed25519 AAAA", kept)),
              "Failed to lock .gitignore: [file-lock] I/O error: " + std::string(kCredential));
    EXPECT_TRUE(fs::is_empty(home.path() / ".ssh"));
}

// A .gitignore that is another name of a key file passes every check by path; the pattern, a key
// line here, must not reach the key file. Another name of an ordinary file is written through.
TEST_F(WriteThroughLinks, AGitignoreThatIsAHardLinkToAKeyIsLeftAsItIs) {
    const fs::path keys = home.path() / ".ssh" / "authorized_keys";
    write(keys, "ssh-ed25519 BBBB owner\n");
    fs::create_directories(notes());
    fs::create_hard_link(keys, link());
    EXPECT_EQ(outcome(workspace_files::add_gitignore_pattern_locked(notes(), "ssh-ed25519 AAAA", kept)),
              "Failed to lock .gitignore: [file-lock] I/O error: " + std::string(kCredential));
    EXPECT_EQ(read(keys), "ssh-ed25519 BBBB owner\n");

    fs::remove(link());
    write(home.path() / "shared-ignore", "dist\n");
    fs::create_hard_link(home.path() / "shared-ignore", link());
    EXPECT_EQ(outcome(workspace_files::add_gitignore_pattern_locked(notes(), "build", kept)), "");
    EXPECT_EQ(read(home.path() / "shared-ignore"), "dist\nbuild\n");
}

TEST_F(WriteThroughLinks, ALinkCycleEndsInTheSystemsRefusal) {
    fs::create_directories(notes());
    fs::create_symlink("b", notes() / "a");
    fs::create_symlink("a", notes() / "b");
    const auto text = outcome(write_workspace_file((notes() / "a").string(), "x", kept));
    EXPECT_EQ(text, "Failed to write " + (notes() / "a").string() + ": Too many levels of symbolic links (os error 40)");
}

} // namespace
} // namespace pm::commands
