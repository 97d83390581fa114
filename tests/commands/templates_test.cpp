#include "commands/templates.hpp"

#include "commands/commands_fixture.hpp"
#include "core/logger.hpp"

namespace pm::commands {
namespace {

using namespace test;

class Templates : public ResourcesTest {
protected:
    fs::path library() const { return data() / "templates"; }
    fs::path projects() const { return data() / "projects"; }
    void bundled_starter() {
        write(resources() / "starter" / "CLAUDE.md", "bundled");
        write(resources() / "starter" / "docs" / "a.md", "a");
    }
};

TEST_F(Templates, ResolvesByIdBeforePathAndFallsBackToTheLocalCopy) {
    bundled_starter();
    write(library() / "mine" / "CLAUDE.md", "mine");
    auto by_id = resolve_template_source(resources(), std::string("starter"), (library() / "mine").string(), home.path());
    EXPECT_EQ(by_id.value(), fs::canonical(resources() / "starter"));

    write(resources() / "half" / "README.md", "no claude");
    write(projects() / "half" / "CLAUDE.md", "local");
    EXPECT_EQ(resolve_template_source(resources(), std::string("half"), std::nullopt, home.path()).value(), fs::canonical(projects() / "half"));
    EXPECT_EQ(resolve_template_source(resources(), std::string("ghost"), std::nullopt, home.path()).error(), "Bundled template 'ghost' not found");
    EXPECT_EQ(resolve_template_source(resources(), std::nullopt, std::nullopt, home.path()).error(), "Either template_id or source_path is required");
    EXPECT_EQ(resolve_template_source(resources(), std::string("../x"), std::nullopt, home.path()).error(), "Invalid template ID");

    // A link inside the library to a folder elsewhere is judged by where it leads.
    write(home.path() / "outside" / "CLAUDE.md", "x");
    fs::create_directory_symlink(home.path() / "outside", library() / "sneaky");
    EXPECT_EQ(resolve_template_source(resources(), std::nullopt, (library() / "sneaky").string(), home.path()).error(),
              "Source path must be inside ~/.pelloMarix/templates/");
}

TEST_F(Templates, CreateFromLibraryNeedsTheLibraryAndANewSafeDestination) {
    write(home.path() / "some" / "CLAUDE.md", "x");
    auto dest = (home.path() / "ws" / "new").string();
    EXPECT_EQ(create_workspace_from_template((home.path() / "some").string(), dest, kept).error(),
              "Templates directory does not exist");

    write(library() / "mine" / "CLAUDE.md", "mine");
    write(library() / "mine" / "notes" / "n.md", "n");
    auto source = (library() / "mine").string();
    ASSERT_TRUE(create_workspace_from_template(source, home.path().string() + "/ws/./new/", kept));
    EXPECT_EQ(read(fs::path(dest) / "notes" / "n.md"), "n");

    write(home.path() / "taken" / "keep.txt", "keep");
    auto taken = (home.path() / "taken").string();
    EXPECT_EQ(create_workspace_from_template(source, taken, kept).error(), "Destination already exists: " + taken);
    EXPECT_EQ(read(home.path() / "taken" / "keep.txt"), "keep");

    EXPECT_EQ(create_workspace_from_template(source, (home.path() / ".ssh" / "ws").string(), kept).error(),
              "Access denied: protected credential path");
    EXPECT_FALSE(fs::exists(home.path() / ".ssh"));
    EXPECT_EQ(create_workspace_from_template(source, "relative/ws", kept).error(), "Path must be absolute");
}

TEST_F(Templates, CreateFromBundledTemplate) {
    bundled_starter();
    auto dest = home.path() / "projects-of-mine" / "a";
    ASSERT_TRUE(create_workspace_from_bundled_template(resources(), "starter", dest.string(), kept));
    EXPECT_EQ(read(dest / "CLAUDE.md"), "bundled");

    write(resources() / "half" / "README.md", "no claude");
    write(projects() / "half" / "CLAUDE.md", "local");
    auto second = home.path() / "b";
    ASSERT_TRUE(create_workspace_from_bundled_template(resources(), "half", second.string(), kept));
    EXPECT_EQ(read(second / "CLAUDE.md"), "local");
    core::flush_logs();

    EXPECT_EQ(create_workspace_from_bundled_template(resources(), "ghost", (home.path() / "c").string(), kept).error(),
              "Template 'ghost' not found in bundled resources or local copies");
    EXPECT_EQ(create_workspace_from_bundled_template(resources(), "starter", "/etc/ws", kept).error(),
              "Access denied: protected system directory");
    EXPECT_EQ(create_workspace_from_bundled_template(pm::error("resource directory not available"), "starter",
                                                     (home.path() / "d").string(), kept)
                  .error(),
              "Failed to get resource dir: resource directory not available");
}

TEST_F(Templates, LibraryCopyNamesAndRefusals) {
    write(home.path() / "work" / "Client" / "CLAUDE.md", "c");
    auto source = (home.path() / "work" / "Client").string();
    auto first = copy_folder_to_templates(source, "Client Notes", kept);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (library() / "Client-Notes").string());
    EXPECT_EQ(copy_folder_to_templates(source, "Client Notes", kept).value(), (library() / "Client-Notes-2").string());
    EXPECT_EQ(read(library() / "Client-Notes-2" / "CLAUDE.md"), "c");

    EXPECT_EQ(copy_folder_to_templates((library() / "Client-Notes").string(), "again", kept).error(),
              "Source folder is already inside the templates directory");
    EXPECT_EQ(copy_folder_to_templates(library().string(), "again", kept).error(),
              "Source folder is already inside the templates directory");
    EXPECT_EQ(copy_folder_to_templates(source, "...", kept).error(), "Template name is empty after sanitization");
    auto missing = (home.path() / "nope").string();
    EXPECT_EQ(copy_folder_to_templates(missing, "x", kept).error(), "Source folder not found: " + missing);

    // Credentials never land in the library, and the home folder cannot swallow itself.
    fs::create_directories(home.path() / ".ssh");
    EXPECT_EQ(copy_folder_to_templates((home.path() / ".ssh").string(), "keys", kept).error(),
              "Access denied: protected credential path");
    EXPECT_EQ(copy_folder_to_templates(home.path().string(), "everything", kept).error(),
              "Failed to copy to template library: Cannot copy folder into itself");
    EXPECT_FALSE(fs::exists(library() / "everything"));
}

// Every file a template copy takes is judged once opened: a folder of the data folder saved as a
// template leaves its secrets out, names each in the log, and takes the rest; a workspace made
// from that template holds none either.
TEST_F(Templates, ATemplateOfADataFolderFolderHoldsNoSecret) {
    const std::string refused = "Access denied: protected credential path";
    write(data() / "codex" / "auth.json", R"({"token":"t"})");
    write(data() / "codex" / "config.toml", "model = 1");
    write(data() / "space" / "session.json", R"({"token":"t"})");
    write(data() / "space" / "dev" / "registered_agents.json", R"({"token":"t"})");
    write(data() / "space" / "notes.md", "notes");
    struct Case {
        const char* folder;
        std::vector<const char*> secrets;
        const char* plain;
    };
    const Case cases[] = {{"codex", {"auth.json"}, "config.toml"},
                          {"space", {"session.json", "dev/registered_agents.json"}, "notes.md"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto made = copy_folder_to_templates((data() / c.folder).string(), std::string("t ") + c.folder, kept);
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(read(fs::path(*made) / c.plain), read(data() / c.folder / c.plain));
        const auto workspace = home.path() / "ws" / c.folder;
        ASSERT_TRUE(create_workspace_from_template(*made, workspace.string(), kept));
        core::flush_logs();
        for (const char* secret : c.secrets) {
            EXPECT_FALSE(fs::exists(fs::path(*made) / secret)) << secret;
            EXPECT_FALSE(fs::exists(workspace / secret)) << secret;
            EXPECT_TRUE(logged("[template] left out " + (data() / c.folder / secret).string() + ": " + refused)) << secret;
        }
        EXPECT_EQ(read(workspace / c.plain), read(data() / c.folder / c.plain));
    }
}

TEST_F(Templates, RemoveOnlyInsideTheLibrary) {
    write(home.path() / "elsewhere" / "f", "f");
    EXPECT_EQ(remove_template_folder((home.path() / "elsewhere").string(), home.path()).error(), "Templates directory does not exist");
    write(library() / "t" / "CLAUDE.md", "t");
    EXPECT_EQ(remove_template_folder(library().string(), home.path()).error(),
              "Refusing to delete: path is not inside ~/.pelloMarix/templates/");
    EXPECT_EQ(remove_template_folder((home.path() / "elsewhere").string(), home.path()).error(),
              "Refusing to delete: path is not inside ~/.pelloMarix/templates/");
    EXPECT_TRUE(remove_template_folder((library() / "t").string(), home.path()));
    EXPECT_FALSE(fs::exists(library() / "t"));
    EXPECT_TRUE(remove_template_folder((library() / "t").string(), home.path()));  // already gone
    EXPECT_TRUE(fs::exists(home.path() / "elsewhere" / "f"));
}

TEST_F(Templates, PreviewAndApply) {
    write(resources() / "starter" / "CLAUDE.md", "bundled");
    write(resources() / "starter" / "docs" / "a.md", "a");
    write(resources() / "starter" / ".git" / "HEAD", "x");
    write(resources() / "starter" / "node_modules" / "m.js", "x");
    fs::create_symlink(resources() / "starter" / "CLAUDE.md", resources() / "starter" / "link.md");
    auto ws = home.path() / "ws";
    write(ws / "CLAUDE.md", "mine");
    write(ws / "keep.txt", "keep");

    auto preview = template_apply_preview(resources(), std::string("starter"), std::nullopt, ws.string(), home.path());
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->overwrite, std::vector<std::string>{"CLAUDE.md"});
    EXPECT_EQ(preview->add, std::vector<std::string>{"docs/a.md"});
    EXPECT_FALSE(fs::exists(ws / "docs"));

    ASSERT_TRUE(apply_template_to_workspace(resources(), std::string("starter"), std::nullopt, ws.string(), kept));
    EXPECT_EQ(read(ws / "CLAUDE.md"), "bundled");
    EXPECT_EQ(read(ws / "docs" / "a.md"), "a");
    EXPECT_EQ(read(ws / "keep.txt"), "keep");

    auto file = (ws / "keep.txt").string();
    EXPECT_EQ(template_apply_preview(resources(), std::string("starter"), std::nullopt, file, home.path()).error(),
              "Workspace path is not a directory: " + file);
    EXPECT_EQ(apply_template_to_workspace(resources(), std::string("ghost"), std::nullopt, ws.string(), kept).error(),
              "Bundled template 'ghost' not found");
    EXPECT_EQ(apply_template_to_workspace(resources(), std::nullopt, std::nullopt, ws.string(), kept).error(),
              "Either template_id or source_path is required");

    // A workspace link into a protected folder ends the preview before anything is listed.
    write(resources() / "starter" / "conf" / "x", "x");
    fs::create_directory_symlink("/etc", ws / "conf");
    EXPECT_EQ(template_apply_preview(resources(), std::string("starter"), std::nullopt, ws.string(), home.path()).error(),
              "Template target rejected: Access denied: protected system directory");
}

TEST_F(Templates, DefaultWorkspace) {
    write(resources() / "dorv" / "README.md", "readme");
    auto bundled = resources() / "dorv";
    EXPECT_EQ(initialize_bundled_workspace(resources(), kept).error(),
              "Bundled dorv not found or incomplete in resources: \"" + bundled.string() + "\"");
    write(bundled / "CLAUDE.md", "dorv");
    auto first = initialize_bundled_workspace(resources(), kept);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->path, (projects() / "dorv").string());
    EXPECT_TRUE(first->is_new);
    fs::remove(projects() / "dorv" / "CLAUDE.md");  // never refreshed once present
    auto second = initialize_bundled_workspace(resources(), kept).value();
    EXPECT_EQ(second.path, first->path);
    EXPECT_FALSE(second.is_new);
}

TEST_F(Templates, BotWorkspaces) {
    write(resources() / "dorv" / "CLAUDE.md", "dorv");
    auto sales = create_bot_workspace(resources(), "Sales Bot", kept).value();
    EXPECT_EQ(sales.path, (projects() / "Sales-Bot").string());
    EXPECT_TRUE(sales.is_new);
    EXPECT_EQ(create_bot_workspace(resources(), "Sales Bot", kept).value().path, (projects() / "Sales-Bot-2").string());
    EXPECT_EQ(create_bot_workspace(resources(), "...", kept).error(), "Workspace name is empty after sanitization");

    // Without a usable resource copy the local default workspace stands in.
    fs::remove(resources() / "dorv" / "CLAUDE.md");
    EXPECT_EQ(create_bot_workspace(resources(), "lonely", kept).error(),
              "Dorv template not found: bundled resources incomplete and no local copy available");
    EXPECT_FALSE(fs::exists(projects() / "lonely"));
    write(projects() / "dorv" / "CLAUDE.md", "local");
    auto bot = create_bot_workspace(resources(), "dorv", kept).value();
    EXPECT_EQ(bot.path, (projects() / "dorv-2").string());
    EXPECT_EQ(read(projects() / "dorv-2" / "CLAUDE.md"), "local");

    EXPECT_EQ(remove_bot_workspace(projects().string(), home.path()).error(),
              "Refusing to delete: path is not inside ~/.pelloMarix/projects/");
    write(home.path() / "outside" / "f", "f");
    EXPECT_EQ(remove_bot_workspace((home.path() / "outside").string(), home.path()).error(),
              "Refusing to delete: path is not inside ~/.pelloMarix/projects/");
    EXPECT_EQ(remove_bot_workspace((projects() / "nope").string(), home.path()).error(),
              "Failed to resolve workspace path: No such file or directory (os error 2)");
    EXPECT_TRUE(remove_bot_workspace(bot.path, home.path()));
    EXPECT_FALSE(fs::exists(bot.path));
}

} // namespace
} // namespace pm::commands
