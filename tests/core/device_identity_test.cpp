/*
 * Tests that a home folder gets one device id, kept in a file and returned unchanged from then on,
 * and that the identity JSON built around it has a fixed shape. The fixture works in a temporary
 * home and reaches the id file directly. To let separate processes compete for the file, the
 * program starts itself again with a filter that picks the one child test; an environment variable
 * tells that child where to write the id it got.
 */
#include "core/device_identity.hpp"
#include "pm/json.hpp"
#include "support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

using namespace pm::core::device_identity;
namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, so a child that wrote nothing shows up later as an id
// of the wrong length.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class DeviceIdentityTest : public pm::test::TempHomeTest {
protected:
    fs::path id_file() { return home.data_dir() / "device_id"; }
    void write_id_file(const std::string& content) {
        fs::create_directories(home.data_dir());
        // The unnamed stream closes at the end of the statement, so the bytes are in the file
        // before the test reads it.
        std::ofstream(id_file(), std::ios::binary) << content;
    }
};

TEST_F(DeviceIdentityTest, CreatedOnceAndStable) {
    auto first = get_or_create_device_id(home.dirs());
    ASSERT_TRUE(first) << first.error();
    // The form of a version 4 UUID: the third group starts with 4, the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << *first;
    EXPECT_EQ(slurp(id_file()), *first);  // no line end
    EXPECT_EQ(get_or_create_device_id(home.dirs()), first);
    // Neither the lock nor the temporary file stays behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home.data_dir())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"device_id"});
}

TEST_F(DeviceIdentityTest, ExistingContentTable) {
    struct Case {
        const char* label;
        std::string content;
        std::optional<std::string> kept;  // none: replaced by a new id
    };
    const std::vector<Case> cases = {
        {"trailing line feed", "abc-123\n", "abc-123"},
        {"surrounding spaces", "  not-a-uuid  ", "not-a-uuid"},
        {"white space only", " \n\t", std::nullopt},
        {"empty", "", std::nullopt},
        {"invalid UTF-8", "\xff\xfe id", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_id_file(c.content);
        // Read first, since get_or_create_device_id() replaces unusable content and would hide
        // what was there.
        EXPECT_EQ(read_existing_device_id(id_file()), c.kept);
        auto id = get_or_create_device_id(home.dirs());
        ASSERT_TRUE(id) << id.error();
        if (c.kept) {
            EXPECT_EQ(*id, *c.kept);
        } else {
            EXPECT_EQ(id->size(), 36u);
            EXPECT_EQ(slurp(id_file()), *id);
        }
    }
}

// Runs this test program again as a second process that prints its device id into a file.
TEST(DeviceIdentityChild, PrintId) {
    const char* out = std::getenv("PM_COREB_DEVICE_ID_OUT");
    if (!out) GTEST_SKIP() << "only run as a child of SecondProcessesAgree";
    // A second process on the same home.
    auto id = get_or_create_device_id(pm::core::AppDirs::of_home(fs::path(std::getenv("HOME"))));
    ASSERT_TRUE(id) << id.error();
    std::ofstream(out) << *id;
}

TEST_F(DeviceIdentityTest, SecondProcessesAgree) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // Starts n children before waiting for the first, so that they can overlap, and returns their
    // ids in start order.
    auto run_children = [&](int n) {
        std::vector<pid_t> pids;
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> env;
            // The child is one test, never a shard of the parent's run.
            for (char** e = environ; *e; ++e)
                if (std::string_view(*e).rfind("GTEST_", 0) != 0) env.emplace_back(*e);
            env.push_back("PM_COREB_DEVICE_ID_OUT=" + (home.path() / ("out" + std::to_string(i))).string());
            std::vector<char*> envp;
            // Pointers are taken only once `env` is complete: a further push_back could reallocate
            // it and move short strings stored inside the objects.
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            std::string filter = "--gtest_filter=DeviceIdentityChild.PrintId";
            char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
            pid_t pid = 0;
            EXPECT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
            pids.push_back(pid);
        }
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < pids.size(); ++i) {
            int status = 0;
            waitpid(pids[i], &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            ids.push_back(slurp(home.path() / ("out" + std::to_string(i))));
        }
        return ids;
    };
    // Two processes at once on a machine without the file end with one id.
    auto ids = run_children(2);
    ASSERT_EQ(ids.size(), 2u);
    // A child that skipped its test would exit with 0 too; its empty output fails here.
    EXPECT_EQ(ids[0].size(), 36u);
    EXPECT_EQ(ids[0], ids[1]);
    // A later start (a restart) and this process read the same id.
    EXPECT_EQ(run_children(1).at(0), ids[0]);
    EXPECT_EQ(get_or_create_device_id(home.dirs()), ids[0]);
}

TEST(DeviceIdentityName, NormaliseTable) {
    struct Case {
        std::optional<std::string> input;
        std::optional<std::string> expected;
    };
    // White space around the name and dots at its end go, even when mixed: "a. " ends as "a". The
    // dot inside "studio.local" stays, and a name with nothing left becomes none.
    const std::vector<Case> cases = {
        {"  studio.local.. ", "studio.local"}, {"...", std::nullopt}, {" \t", std::nullopt},
        {std::nullopt, std::nullopt},          {"mac", "mac"},        {"a. ", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.value_or("<none>"));
        EXPECT_EQ(normalize_device_name(c.input), c.expected);
    }
}

TEST_F(DeviceIdentityTest, IdentityJsonHasAllKeysInOrder) {
    auto identity = cmd_get_device_identity(home.dirs(), {});
    ASSERT_TRUE(identity) << identity.error();
    auto j = identity->to_json();
    std::vector<std::string> keys;
    // The keys are collected in the object's own order, so a reordering fails as well as a missing
    // key.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "deviceName", "platform", "osVersion", "appVersion"}));
    EXPECT_EQ(j["deviceId"], *get_or_create_device_id(home.dirs()));
    EXPECT_EQ(j["platform"], "darwin-aarch64");
    EXPECT_EQ(j["appVersion"], "0.4.4");
    // Only the id is set: an absent name or OS version must appear as null instead of being
    // dropped, while platform and app version are filled in without the caller.
    DeviceIdentity bare;
    bare.device_id = "x";
    EXPECT_EQ(bare.to_json().dump(),
              R"({"deviceId":"x","deviceName":null,"platform":"darwin-aarch64","osVersion":null,"appVersion":"0.4.4"})");
}

// A default AppDirs has no home to work in. Each ASSERT_FALSE comes before its error() call, which
// needs a failed result.
TEST(DeviceIdentityHome, NoHomeFails) {
    auto id = cmd_get_device_id(pm::core::AppDirs{});
    auto identity = cmd_get_device_identity(pm::core::AppDirs{}, {});
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "Failed to get home directory");
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error(), "Failed to get home directory");
}

} // namespace
