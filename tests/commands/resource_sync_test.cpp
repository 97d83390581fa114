#include "commands/resource_sync.hpp"

#include "commands/commands_fixture.hpp"

#include <sys/stat.h>
#include <thread>

namespace pm::commands {
namespace {

using namespace test;

class ResourceSync : public ResourcesTest {
protected:
    // The skills this repository ships, so the test also proves they are complete.
    void bundled_skills() {
        fs::copy(pm::test::source_dir() / "resources" / "bundled-skills", resources() / "bundled-skills",
                 fs::copy_options::recursive);
    }
    fs::path skills() const { return data() / "skills"; }
    fs::path marker() const { return data() / ".system-skills-version"; }
    Result<bool> sync() {
        Result<bool> out = error(std::string("not run"));
        runtime::block_on([&]() -> runtime::awaitable<void> { out = co_await sync_system_skills_for_startup(locks, resources(), kept); }());
        return out;
    }
    ResourceSyncLocks locks;
    std::shared_ptr<workspace_files::ProtectedIdentities> kept = std::make_shared<workspace_files::ProtectedIdentities>(home.path());
};

TEST_F(ResourceSync, FullSyncWritesTheMarkerLastAndACurrentOneCopiesNothing) {
    bundled_skills();
    write(skills() / "my-own" / "SKILL.md", "mine");
    write(marker(), "40");
    EXPECT_EQ(sync().value(), true);
    EXPECT_EQ(read(marker()), "41");
    for (auto skill : kSystemSkills) EXPECT_TRUE(skill_dir_is_complete(skills() / skill)) << skill;
    EXPECT_TRUE(logged("[system-skills] Synced v41 (complete=true) \xE2\x80\x94 ok: [\"task-alignment\", \"task-implement\""));
    EXPECT_TRUE(logged("], missing: [], incomplete: [], platform-skipped: []"));

    write(marker(), "41\n ");
    write(skills() / "agent-browser" / "extra.md", "user file");
    EXPECT_EQ(sync().value(), false);
    EXPECT_EQ(read(skills() / "agent-browser" / "extra.md"), "user file");
    EXPECT_EQ(read(skills() / "my-own" / "SKILL.md"), "mine");
}

TEST_F(ResourceSync, OneLostSkillFileReinstallsAllEleven) {
    bundled_skills();
    ASSERT_TRUE(sync().value());
    write(skills() / "agent-browser" / "extra.md", "user file");
    // An installed skill that is a link: the link goes, the folder it named keeps its content.
    write(home.path() / "elsewhere" / "SKILL.md", "linked");
    fs::remove_all(skills() / "prompt-writer");
    fs::create_directory_symlink(home.path() / "elsewhere", skills() / "prompt-writer");
    fs::remove(skills() / "tool-creator" / "SKILL.md");
    write(skills() / "my-own" / "SKILL.md", "mine");

    EXPECT_EQ(sync().value(), true);
    EXPECT_FALSE(fs::exists(skills() / "agent-browser" / "extra.md"));
    EXPECT_FALSE(fs::is_symlink(skills() / "prompt-writer"));
    EXPECT_TRUE(skill_dir_is_complete(skills() / "tool-creator"));
    EXPECT_EQ(read(home.path() / "elsewhere" / "SKILL.md"), "linked");
    EXPECT_EQ(read(skills() / "my-own" / "SKILL.md"), "mine");
}

// The syncs judge what they copy with the set handed in, the one every door shares: a resource
// file that is another name of a key is left out, and the set keeps what it gathered for it.
TEST_F(ResourceSync, AResourceThatIsAnotherNameOfAKeyIsLeftOutByTheSharedCheck) {
    bundled_skills();
    write(home.path() / ".ssh" / "id_rsa", "PRIVATE KEY");
    fs::create_hard_link(home.path() / ".ssh" / "id_rsa", resources() / "bundled-skills" / "agent-browser" / "key.md");
    ASSERT_TRUE(sync().value());
    EXPECT_FALSE(fs::exists(skills() / "agent-browser" / "key.md"));
    EXPECT_TRUE(skill_dir_is_complete(skills() / "agent-browser"));
    EXPECT_GT(kept->gatherings(), 0u);
}

TEST_F(ResourceSync, IncompleteResourcesEndInAReadinessError) {
    bundled_skills();
    fs::remove_all(resources() / "bundled-skills" / "prompt-writer");
    auto first = sync();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "system skills are not ready: failed to read " + marker().string() +
                                 ": No such file or directory (os error 2)");
    EXPECT_TRUE(logged("[system-skills] bundled skill missing: prompt-writer"));
    EXPECT_TRUE(logged("(complete=false)"));
    EXPECT_TRUE(logged("missing: [\"prompt-writer\"]"));
    EXPECT_FALSE(fs::exists(marker()));

    write(marker(), "40");
    EXPECT_EQ(sync().error(), "system skills are not ready: installed version \"40\", expected 41");

    // A resource copy without SKILL.md leaves the installed copy exactly as it was.
    fs::copy(pm::test::source_dir() / "resources" / "bundled-skills" / "prompt-writer",
             resources() / "bundled-skills" / "prompt-writer", fs::copy_options::recursive);
    write(skills() / "agent-browser" / "SKILL.md", "installed copy");
    fs::remove(resources() / "bundled-skills" / "agent-browser" / "SKILL.md");
    EXPECT_FALSE(sync());
    EXPECT_EQ(read(skills() / "agent-browser" / "SKILL.md"), "installed copy");
    EXPECT_TRUE(logged("preserved existing copy: agent-browser"));
}

TEST_F(ResourceSync, NoBundledSkillsFolder) {
    auto failed = sync();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "bundled-skills not found: \"" + (resources() / "bundled-skills").string() + "\"");
    EXPECT_FALSE(fs::exists(skills()));
}

TEST_F(ResourceSync, ConcurrentCallsCopyOnce) {
    bundled_skills();
    Result<bool> a = false, b = false;
    std::thread first(pm::runtime::entering_this_runtime([&] { a = sync(); }));
    std::thread second(pm::runtime::entering_this_runtime([&] { b = sync(); }));
    first.join();
    second.join();
    ASSERT_TRUE(a && b) << (a ? "" : a.error()) << (b ? "" : b.error());
    EXPECT_NE(*a, *b);   // one copied, the other found it current
    EXPECT_EQ(count_logged("[system-skills] Synced v41"), 1u);
}

TEST_F(ResourceSync, AdminAgent) {
    write(data() / ".admin-agent-version", "24\n");
    EXPECT_EQ(sync_admin_agent_blocking(locks, resources(), *kept).value(), false);   // the missing source goes unnoticed

    write(data() / ".admin-agent-version", "23");
    EXPECT_EQ(sync_admin_agent_blocking(locks, resources(), *kept).error(),
              "Admin agent not found: \"" + (resources() / "bundled-agents" / "brantovo_helper").string() + "\"");
    fs::copy(pm::test::source_dir() / "resources" / "bundled-agents", resources() / "bundled-agents",
             fs::copy_options::recursive);
    write(data() / ".claude" / "skills" / "self-config" / "SKILL.md", "old");
    write(data() / "CLAUDE.md", "user text");
    write(data() / "mine.txt", "mine");
    EXPECT_EQ(sync_admin_agent_blocking(locks, resources(), *kept).value(), true);
    EXPECT_FALSE(fs::exists(data() / ".claude" / "skills" / "self-config"));
    EXPECT_TRUE(logged("[admin-agent] retired .claude/skills/self-config"));
    EXPECT_EQ(read(data() / "CLAUDE.md"), read(resources() / "bundled-agents" / "brantovo_helper" / "CLAUDE.md"));
    EXPECT_EQ(read(data() / "mine.txt"), "mine");
    EXPECT_EQ(read(data() / ".admin-agent-version"), "24");
    EXPECT_TRUE(logged("[admin-agent] Synced v24"));
}

TEST_F(ResourceSync, CommandLineTool) {
    EXPECT_EQ(sync_cli(locks, resources(), home.path()).error(), "CLI source not found: \"" + (resources() / "cli").string() + "\"");
    EXPECT_FALSE(fs::exists(data() / "bin"));
    fs::create_directories(resources() / "cli");
    EXPECT_EQ(sync_cli(locks, resources(), home.path()).error(), "CLI script not found: \"" + (resources() / "cli" / "brantovo.js").string() +
                                           "\" (run `npm run build:cli`?)");
    EXPECT_TRUE(fs::is_directory(data() / "bin"));

    fs::copy_file(pm::test::source_dir() / "resources" / "cli" / "brantovo.js", resources() / "cli" / "brantovo.js");
    ::chmod((resources() / "cli" / "brantovo.js").c_str(), 0644);
    write(data() / "bin" / "brantovo", "old tool");
    struct stat before {};
    ASSERT_EQ(::stat((data() / "bin" / "brantovo").c_str(), &before), 0);
    EXPECT_EQ(sync_cli(locks, resources(), home.path()).value(), true);
    for (const char* name : {"brantovo", "pellomarix"}) {
        struct stat st {};
        ASSERT_EQ(::stat((data() / "bin" / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
        EXPECT_EQ(read(data() / "bin" / name), read(resources() / "cli" / "brantovo.js")) << name;
        if (std::string(name) == "brantovo") EXPECT_NE(st.st_ino, before.st_ino);   // replaced by rename
    }
    EXPECT_FALSE(fs::exists(data() / "bin" / "brantovo.cmd"));
    EXPECT_FALSE(fs::exists(data() / "bin" / "brantovo.tmp.new"));
    EXPECT_EQ(read(data() / ".cli-version"), "49");
    EXPECT_EQ(sync_cli(locks, resources(), home.path()).value(), false);

    write(data() / ".cli-version", "46");
    write(resources() / "cli" / "brantovo.cmd", "@echo off");
    EXPECT_EQ(sync_cli(locks, resources(), home.path()).value(), true);
    EXPECT_EQ(read(data() / "bin" / "pellomarix.cmd"), "@echo off");
    EXPECT_EQ(read(data() / "bin" / "brantovo.cmd"), "@echo off");
}

} // namespace
} // namespace pm::commands
