/*
 * Checks how sync_workspace_skills mirrors the user's skill folders and command files into a
 * workspace's .claude folder as symlinks, and which entries there it may replace or remove. The
 * tests mostly lay out sources under the home data directory, run the sync and then look at the
 * links without following them. Disk content is the only input, so a test can edit sources, links
 * or settings files and sync again to see the next state. The last test covers the error texts and
 * remove_symlink_or_dir.
 */
#include "workspace_files/skill_sync.hpp"

#include "workspace_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pm::workspace_files {
namespace {
namespace fs = std::filesystem;

class SkillSync : public test::WorkspaceTest {
protected:
    void SetUp() override {
        WorkspaceTest::SetUp();
        sources = home.data_dir() / "skills";
        links = ws / ".claude" / "skills";
    }
    // SKILL.md is what makes a folder count as a skill; a folder without it gets no link, as
    // SwitchedOffAndNonSources shows.
    void add_skill(const std::string& name) { write(sources / name / "SKILL.md", "# " + name); }
    // ASSERT_TRUE leaves only this helper when it fails, so the calling test is marked as failed
    // but still runs on.
    void sync() { ASSERT_TRUE(sync_workspace_skills(ws, home.path())); }
    // Gives nullopt for a real entry and for a missing one, so read_symlink is not called on
    // something that is no link. The target comes back as stored, unresolved, which lets the tests
    // tell absolute links from relative ones.
    std::optional<fs::path> link_target(const fs::path& p) {
        if (!fs::is_symlink(p)) return std::nullopt;
        return fs::read_symlink(p);
    }
    fs::path sources;
    fs::path links;
};

TEST_F(SkillSync, AClaudeFolderThatLinksOutIsNotWrittenThrough) {
    add_skill("foo");
    write(home.data_dir() / "commands" / "c.md", "c");
    // The folder .claude is itself a link here. Both a skill and a command are waiting, so either
    // half of the sync would leave something in outside if it followed the link; the sync still
    // reports success.
    fs::create_symlink(outside, ws / ".claude");
    sync();
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(SkillSync, LinksFollowTheUsersFolders) {
    add_skill("foo");
    add_skill("bar");
    sync();
    EXPECT_EQ(link_target(links / "foo"), sources / "foo");
    EXPECT_EQ(link_target(links / "bar"), sources / "bar");
    auto before = fs::symlink_status(links / "foo").type();
    sync();  // a second run changes nothing
    EXPECT_EQ(fs::symlink_status(links / "foo").type(), before);
    EXPECT_EQ(link_target(links / "foo"), sources / "foo");

    // Wrong and relative targets are replaced by the absolute source path.
    fs::remove(links / "foo");
    // This link has the name of a live source, so it is replaced although it points elsewhere.
    // Compare "mine" below: same target, but no source of that name, and it stays.
    fs::create_symlink(outside, links / "foo");
    fs::remove(links / "bar");
    // Since link_target returns the stored text, the check after the sync passes only if the link
    // was rewritten with the absolute path.
    fs::create_symlink("../../../.pelloMarix/skills/bar", links / "bar");
    sync();
    EXPECT_EQ(link_target(links / "foo"), sources / "foo");
    EXPECT_EQ(link_target(links / "bar"), sources / "bar");

    // A source that went away loses its link, as does a link of another name into the sources.
    fs::create_symlink(sources / "foo", links / "alias");
    fs::remove_all(sources / "bar");
    sync();
    // The link would dangle now that its source is gone. A check that follows links would report
    // it as missing even if it were still there, hence exists_no_follow.
    EXPECT_FALSE(exists_no_follow(links / "bar"));
    EXPECT_FALSE(exists_no_follow(links / "alias"));
    // Removing "alias" must delete the link alone and not reach through it into the source folder.
    EXPECT_TRUE(fs::is_regular_file(sources / "foo" / "SKILL.md"));

    // Links elsewhere, and everything real, stay whatever their name.
    fs::create_symlink(outside, links / "mine");
    write(links / "notes.txt", "real");
    sync();
    EXPECT_EQ(link_target(links / "mine"), outside);
    EXPECT_EQ(read(links / "notes.txt"), "real");
}

TEST_F(SkillSync, RealEntriesAreNeverTouched) {
    add_skill("foo");
    write(links / "foo" / "SKILL.md", "the workspace's own");
    // The name is now both a source and switched off, so neither linking nor cleaning up may touch
    // the real folder. Deleting the source below tries the third way of losing it.
    write(home.data_dir() / "skills-config.json", R"({"disabled":["foo"]})");
    sync();
    EXPECT_FALSE(fs::is_symlink(links / "foo"));
    EXPECT_EQ(read(links / "foo" / "SKILL.md"), "the workspace's own");
    fs::remove_all(sources / "foo");
    sync();
    EXPECT_EQ(read(links / "foo" / "SKILL.md"), "the workspace's own");
}

TEST_F(SkillSync, SwitchedOffAndNonSources) {
    add_skill("foo");
    add_skill("tool-creator");
    add_skill("brantovo-cli");
    write(sources / ".cache" / "SKILL.md", "hidden");
    fs::create_directories(sources / "no-skill-md");
    write(sources / "loose.md", "a file");
    fs::create_directories(links);
    // These two links exist beforehand, so the test shows that links to non-sources are removed,
    // not just never made.
    fs::create_symlink(sources / ".cache", links / ".cache");
    fs::create_symlink(sources / "no-skill-md", links / "no-skill-md");
    sync();
    EXPECT_TRUE(fs::is_symlink(links / "foo"));
    EXPECT_TRUE(fs::is_symlink(links / "brantovo-cli"));
    EXPECT_FALSE(exists_no_follow(links / "tool-creator"));  // the registry setting is off
    for (const char* gone : {".cache", "no-skill-md", "loose.md"}) EXPECT_FALSE(exists_no_follow(links / gone)) << gone;

    write(home.data_dir() / "skills-config.json", R"({"disabled":["foo","brantovo-cli"]})");
    write(home.data_dir() / "config.json", R"({"cliToolRegistryEnabled":true})");
    sync();
    EXPECT_FALSE(exists_no_follow(links / "foo"));
    EXPECT_TRUE(fs::is_symlink(links / "brantovo-cli"));  // required system skills stay on
    EXPECT_TRUE(fs::is_symlink(links / "tool-creator"));
}

TEST_F(SkillSync, CommandFiles) {
    const fs::path commands = home.data_dir() / "commands";
    const fs::path command_links = ws / ".claude" / "commands";
    write(commands / "deploy.md", "deploy");
    write(commands / "x.md", "short but long enough");
    write(commands / "README.txt", "no");
    write(commands / ".notes.md", "hidden");
    // The .md ending is not enough: a folder with such a name gets no link.
    fs::create_directories(commands / "folder.md");
    sync();
    EXPECT_EQ(link_target(command_links / "deploy.md"), commands / "deploy.md");
    EXPECT_TRUE(fs::is_symlink(command_links / "x.md"));
    for (const char* none : {"README.txt", ".notes.md", "folder.md"})
        EXPECT_FALSE(exists_no_follow(command_links / none)) << none;
    // No skills folder in the data directory: no skills folder in the workspace either.
    EXPECT_FALSE(exists_no_follow(links));
    fs::remove(commands / "deploy.md");
    sync();
    EXPECT_FALSE(exists_no_follow(command_links / "deploy.md"));
}

TEST_F(SkillSync, ConcurrentSyncsAgree) {
    // Four threads with five rounds each make 20 syncs that compete for the same 20 links; none
    // may fail because another thread got there first.
    for (int i = 0; i < 20; ++i) add_skill("skill-" + std::to_string(i));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round)
                if (!sync_workspace_skills(ws, home.path())) ++failures;
        });
    // The threads use failures and the fixture by reference, so they must end before the results
    // are read and the locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    for (int i = 0; i < 20; ++i) {
        auto name = "skill-" + std::to_string(i);
        EXPECT_EQ(link_target(links / name), sources / name);
    }
}

TEST_F(SkillSync, ErrorsAndRemoval) {
    EXPECT_EQ(sync_workspace_skills(home.path() / "missing", home.path()).error(),
              "workspace " + (home.path() / "missing").string() + " is not a directory");
    EXPECT_EQ(sync_workspace_skills(ws, fs::path()).error(), "home dir unavailable");
    // Removing a link to a folder leaves the folder and its content.
    write(outside / "keep" / "f.txt", "kept");
    fs::create_symlink(outside / "keep", ws / "link");
    ASSERT_TRUE(remove_symlink_or_dir(ws / "link"));
    EXPECT_FALSE(exists_no_follow(ws / "link"));
    EXPECT_EQ(read(outside / "keep" / "f.txt"), "kept");
    write(ws / "dir" / "a" / "b.txt", "x");
    ASSERT_TRUE(remove_symlink_or_dir(ws / "dir"));
    EXPECT_FALSE(exists_no_follow(ws / "dir"));
    // Removing a path that is already gone is reported as a failure, not as success.
    EXPECT_FALSE(remove_symlink_or_dir(ws / "dir"));
}

} // namespace
} // namespace pm::workspace_files
