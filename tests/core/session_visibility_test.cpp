/*
 * Checks which stored sessions the history shows. A session entry is judged by its own fields
 * first; a bare draft is then judged by its message files in the sessions folder. The first test
 * varies the fields with no files present, and the second varies the files with the fields fixed.
 * The last test feeds the stats check by itself.
 */
#include "core/session_visibility.hpp"
#include "pm/json.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace pm::core::session_visibility;
using pm::Json;

namespace {

// The baseline that stays hidden by its own fields. Table cases change a field or two of it, so a
// visible result comes from the patch.
Json draft() {
    return Json{{"id", "d1"},          {"runtime", "codex"},   {"runtimeSource", "managed-provider"},
                {"providerId", "codex-sub"}, {"title", "New Chat"}, {"agentDir", "/w"}};
}

class SessionVisibility : public pm::test::TempHomeTest {
protected:
    // Creates the folder on each call, so a test can write a file or ask a question first, in
    // either order.
    std::filesystem::path dir() {
        auto d = home.data_dir() / "sessions";
        std::filesystem::create_directories(d);
        return d;
    }
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the code under test reads it. An existing file is truncated.
    void write(const std::string& name, const std::string& content) { std::ofstream(dir() / name) << content; }
};

TEST_F(SessionVisibility, EntryRulesTable) {
    struct Case {
        const char* label;
        Json patch;
        bool visible;
    };
    // The rows pin down easily lost distinctions. A maintenance kind is trimmed but compared by
    // case. A null lastContextUsage counts because the key is there, while an empty preview does
    // not. A count must be a positive integer: totalOutputTokens 5 counts, but messageCount 1.0, 0
    // and -3 do not.
    const std::vector<Case> cases = {
        {"bare managed-codex draft", Json::object(), false},
        {"prepared is hidden whatever it holds",
         Json{{"materializationState", "prepared"}, {"runtime", "other"}, {"favorite", true}}, false},
        {"maintenance kind with spaces", Json{{"runtime", "x"}, {"systemMaintenanceKind", "  memory_molt "}}, false},
        {"gardener", Json{{"runtime", "x"}, {"systemMaintenanceKind", "memory_gardener"}}, false},
        {"kind is case-sensitive", Json{{"runtime", "x"}, {"systemMaintenanceKind", "Memory_Molt"}}, true},
        {"favorite", Json{{"favorite", true}}, true},
        {"favorite false", Json{{"favorite", false}}, false},
        {"user title", Json{{"titleSource", "user"}}, true},
        {"other title", Json{{"title", "Plans"}}, true},
        {"context usage even null", Json{{"lastContextUsage", nullptr}}, true},
        {"usage totals", Json{{"runtimeUsageTotals", Json::object()}}, true},
        {"preview", Json{{"lastMessagePreview", "hi"}}, true},
        {"empty preview", Json{{"lastMessagePreview", ""}}, false},
        {"cron task", Json{{"cronTaskId", "c"}}, true},
        {"output tokens", Json{{"stats", {{"totalOutputTokens", 5}}}}, true},
        {"zero messages", Json{{"stats", {{"messageCount", 0}}}}, false},
        {"fractional count does not count", Json{{"stats", {{"messageCount", 1.0}}}}, false},
        {"negative count", Json{{"stats", {{"messageCount", -3}}}}, false},
        {"im origin", Json{{"origin", {{"kind", "im"}}}}, true},
        {"origin without kind", Json{{"origin", Json::object()}}, false},
        {"desktop origin", Json{{"origin", {{"kind", "desktop"}}}}, false},
        {"other source", Json{{"source", "cli"}}, true},
        {"non-codex runtime", Json{{"runtime", "claude"}}, true},
        {"identity names another provider, top level is codex",
         Json{{"providerExecutionIdentity", {{"kind", "runtime-backed-provider"}, {"providerId", "x"}}}}, false},
        {"codex only by identity",
         Json{{"runtime", nullptr},
              {"providerExecutionIdentity",
               {{"kind", "runtime-backed-provider"}, {"providerId", "codex-sub"}, {"runtime", "codex"},
                {"runtimeSource", "managed-provider"}}}},
         false},
        {"no text id", Json{{"id", 5}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json s = draft();
        // Replaces whole top-level values. A null patch value is stored as null rather than
        // removing the key, which is how one case blanks the runtime.
        for (auto it = c.patch.begin(); it != c.patch.end(); ++it) s[it.key()] = it.value();
        EXPECT_EQ(is_history_visible_session(s, dir()), c.visible);
    }
}

TEST_F(SessionVisibility, MessageFilesDecideDrafts) {
    struct Case {
        const char* label;
        std::optional<std::string> jsonl;
        std::optional<std::string> json;
        bool has_user;
    };
    // Blank lines are skipped, and a line with spaces around it still parses. Text that cannot be
    // parsed counts as holding a user message, so a damaged session stays visible instead of
    // vanishing from the history.
    const std::vector<Case> cases = {
        {"no files", std::nullopt, std::nullopt, false},
        {"assistant only", "{\"role\":\"assistant\"}\n\n  \n", std::nullopt, false},
        {"user line", "{\"role\":\"assistant\"}\n {\"role\":\"user\"} \n", std::nullopt, true},
        {"corrupt line", "{\"role\":\"assistant\"}\n{oops\n", std::nullopt, true},
        {"legacy json with user", std::nullopt, R"({"messages":[{"role":"assistant"},{"role":"user"}]})", true},
        {"legacy json without user", "{\"role\":\"assistant\"}", R"({"messages":[]})", false},
        {"legacy json corrupt", std::nullopt, "{", true},
        {"legacy json no messages", std::nullopt, R"({"x":1})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share the id d1, so files of the previous case must go first. Removing a file
        // that does not exist is no error.
        std::filesystem::remove(dir() / "d1.jsonl");
        std::filesystem::remove(dir() / "d1.json");
        if (c.jsonl) write("d1.jsonl", *c.jsonl);
        if (c.json) write("d1.json", *c.json);
        EXPECT_EQ(session_has_user_messages("d1", dir()), c.has_user);
        // The draft has nothing else to make it visible, so both answers must agree.
        EXPECT_EQ(is_history_visible_session(draft(), dir()), c.has_user);
    }
}

TEST_F(SessionVisibility, UnreadableFileCountsAsUserMessages) {
    // A folder in place of the file cannot be read as text.
    std::filesystem::create_directories(dir() / "d1.jsonl");
    // An unreadable file is treated like a corrupt one: the doubt goes towards showing the
    // session.
    EXPECT_TRUE(session_has_user_messages("d1", dir()));
}

TEST(SessionVisibilityStats, Activity) {
    EXPECT_FALSE(stats_show_activity(nullptr));
    Json not_object = Json::array();
    EXPECT_FALSE(stats_show_activity(&not_object));
    // The text "3" is not a number and is ignored; the 2 cache creation tokens alone give the
    // activity.
    Json s = Json{{"messageCount", "3"}, {"totalCacheCreationTokens", 2}};
    EXPECT_TRUE(stats_show_activity(&s));
    // JSON parses 1e3 as a floating-point 1000.0, so it fails the integer rule although its value
    // is whole.
    Json e = Json::parse(R"({"totalInputTokens": 1e3})");
    EXPECT_FALSE(stats_show_activity(&e));
}

} // namespace
