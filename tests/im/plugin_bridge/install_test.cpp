/*
 * Drives installing, listing and removing plugins inside a temporary home, checking both the
 * returned values and what is left on disk. The install fixture points npm at a fake registry
 * through environment variables, builds the shared bridge state and records log lines, because the
 * log is where it shows which npm ran. Tests replace the npm lookup functions held in that state
 * to get a failing, missing or blocked npm. The removal tests register senders in the same kind of
 * state, since a plugin that a running bot depends on must stay. One test uses the public registry
 * and skips itself when a ping fails.
 */
#include "core/logger.hpp"
#include "fakes/npm_registry.hpp"
#include "im/plugin_bridge/catalogue.hpp"
#include "im/plugin_bridge/plugin_files.hpp"
#include "im/plugin_bridge/service.hpp"
#include "ipc/registry.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "support/blocking.hpp"
#include "support/command_call.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>

namespace pm::im::plugin_bridge {
namespace {

namespace fs = std::filesystem;
using test::read_plugin_file;
using test::write_plugin_file;

// The lines the bridge logs during one test.
class InstallLogRecorder {
public:
    // The sink keeps a bare pointer to this object, so the recorder must stay at the same address
    // for as long as the sink is set.
    InstallLogRecorder() {
        core::set_diagnostic_sink([this](core::LogLevel level, std::string_view message) {
            // Install coroutines may log from another thread while the test reads, so writing and
            // reading take the same lock.
            std::lock_guard lock(mutex_);
            // Only warnings and errors get a prefix. A search for "WARN [bridge] ..." therefore
            // checks the level too, while a search without the prefix matches the text at whatever
            // level it was logged.
            lines_.push_back(std::string(level == core::LogLevel::Warn ? "WARN " : level == core::LogLevel::Error ? "ERROR " : "") +
                             std::string(message));
        });
    }
    // Detaches the sink before the mutex and the lines are destroyed; otherwise a later log call
    // would write into a dead object.
    ~InstallLogRecorder() { core::set_diagnostic_sink(nullptr); }
    // Looks for the text inside single lines, so a text that runs across two logged lines is not
    // found.
    bool has(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Joins the lines for failure messages, so that a failed install shows what the bridge logged
    // on the way.
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

private:
    // Mutable because the const readers have to lock it as well.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Stands in for a program such as npm: the body runs under /bin/sh, and the mode 0755 is needed
// because the file is started as an executable.
fs::path write_script(const fs::path& path, const std::string& body) {
    write_plugin_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

class PluginInstall : public test::TempHomeTest {
protected:
    // The temporary home belongs to the base class and so exists before the registry is built from
    // it. The variables are set before any test body runs, so they are in place for the npm
    // processes an install starts.
    PluginInstall()
        : registry(test::source_dir() / "tests" / "fixtures" / "openclaw-plugins", home.path() / "registry-packs") {
        env.set("npm_config_registry", registry.registry_url());
        // A cache inside the temporary home keeps packages from an earlier run or from the user's
        // own cache from standing in for registry downloads.
        env.set("npm_config_cache", (home.path() / "npm-cache").string());
        // Audit, funding notes and the update check are switched off because they add requests and
        // output that have nothing to do with the install.
        env.set("npm_config_audit", "false");
        env.set("npm_config_fund", "false");
        env.set("npm_config_update_notifier", "false");
        env.set("NODE_OPTIONS", "--max-old-space-size=77");  // must not reach the npm runs
        state = std::make_shared<PluginBridgeState>(plugins_root(home.data_dir()));
    }
    Result<Json> install(const std::string& spec) { return test::run_sync(install_openclaw_plugin(state, spec)); }

    // Members are destroyed in reverse order: the log sink is detached first, and the registry
    // outlives the state and the environment that refer to it.
    fakes::FakeNpmRegistry registry;
    test::ScopedEnv env;
    PluginBridgePtr state;
    InstallLogRecorder logs;
};

TEST_F(PluginInstall, PastedNpxLineInstallsFromTheRegistry) {
    auto result = install("npx -y @scope/my-plugin@1.2.0");
    ASSERT_TRUE(result) << result.error() << "\n" << logs.all();
    auto dir = plugins_root(home.data_dir()) / "my-plugin";
    // The reply is compared whole, as text, so an added or dropped field fails just as a wrong
    // value does. npmSpec is the cleaned spec, not the pasted line, and pluginId is the name
    // without scope and version. The required 2027.1.0 is above the shim's 2026.6.29, which gives
    // a warning but does not stop the install.
    Json expected = {
        {"compatWarning", "Plugin requires openclaw >=2027.1.0 but pelloMarix shim supports 2026.6.29. Some features may not work."},
        {"installDir", dir.string()},
        {"manifest", {{"channels", {"my-chat"}}, {"configSchema", {{"type", "object"}}}, {"id", "my-plugin"}}},
        {"npmSpec", "@scope/my-plugin@1.2.0"},
        {"packageVersion", "1.2.0"},
        {"pluginId", "my-plugin"},
        {"requiredFields", {"appId", "appSecret"}},
        {"supportsQrLogin", true},
    };
    EXPECT_EQ(result->dump(), expected.dump());
    EXPECT_TRUE(logs.has("[bridge] Sanitized npm spec: 'npx -y @scope/my-plugin@1.2.0' \xE2\x86\x92 '@scope/my-plugin@1.2.0'"));
    // This line carries the input as it was pasted, although npm is given the cleaned spec.
    EXPECT_TRUE(logs.has("[bridge] System npm install npx -y @scope/my-plugin@1.2.0 succeeded")) << logs.all();
    EXPECT_TRUE(logs.has("[bridge] Dependency repair succeeded")) << logs.all();
    EXPECT_TRUE(logs.has("WARN [bridge] Plugin requires openclaw >=2027.1.0"));
    EXPECT_TRUE(logs.has("[bridge] Plugin my-plugin installed successfully (qrLogin=true, compat=warn)"));

    // npm recorded the package; its dependency came too, without running its install script.
    auto project = parse_json(read_plugin_file(dir / "package.json"));
    ASSERT_TRUE(project);
    // The project takes the plugin id as its name, while the dependency keeps the full scoped
    // name.
    EXPECT_EQ((*project)["name"], "my-plugin");
    EXPECT_TRUE((*project)["dependencies"].contains("@scope/my-plugin"));
    EXPECT_TRUE(fs::exists(dir / "node_modules" / "tiny-dep" / "index.js"));
    EXPECT_FALSE(fs::exists(dir / "node_modules" / "tiny-dep" / "postinstall-ran"));
    // The openclaw module next to the plugin is the shim from the resources folder, not a package
    // from the registry; equal package.json texts show it.
    EXPECT_EQ(read_plugin_file(dir / "node_modules" / "openclaw" / "package.json"),
              read_plugin_file(test::source_dir() / "resources" / "plugin-bridge-sdk-shim" / "package.json"));

    // The requests show that the metadata of both packages and a tarball really came from the fake
    // registry. npm sends the slash of a scoped name as %2f, so that the name stays one path
    // segment.
    auto requests = registry.requests();
    auto asked = [&](std::string_view what) {
        for (const auto& r : requests)
            if (r.find(what) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(asked("GET /@scope%2fmy-plugin")) << ::testing::PrintToString(requests);
    EXPECT_TRUE(asked("GET /tiny-dep"));
    EXPECT_TRUE(asked(".tgz"));

    // The catalogue lists it the same way.
    auto listed = test::run_sync(list_openclaw_plugins(plugins_root(home.data_dir())));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["npmSpec"], "@scope/my-plugin");
    EXPECT_EQ((*listed)[0]["homepage"], "https://example.invalid/my-plugin");
    EXPECT_EQ((*listed)[0]["requiredFields"], Json({"appId", "appSecret"}));
}

TEST_F(PluginInstall, UserNpmFailingFallsBackToTheShippedOne) {
    // This npm writes its arguments and NODE_OPTIONS to a file, so the test can see how it was
    // called, then prints an error and fails.
    auto fake_npm = write_script(home.path() / "bin" / "npm",
                                 "echo \"$@\" > \"$HOME/npm-args\"\necho \"NODE_OPTIONS=$NODE_OPTIONS\" >> \"$HOME/npm-args\"\n"
                                 "echo 'E404 boom' >&2\nexit 1");
    // Only the system lookup is replaced. The bundled lookup keeps its default, so the second
    // attempt runs a real npm.
    state->npm_tools.find_system_npm = [fake_npm] { return std::optional<fs::path>(fake_npm); };
    auto existing = plugins_root(home.data_dir()) / "bare-plugin" / "package.json";
    // The name differs from the plugin id on purpose: had the install written its own project file
    // over this one, the name would read "bare-plugin" afterwards.
    write_plugin_file(existing, R"({ "name" : "kept", "private": true })");
    auto result = install("bare-plugin");
    ASSERT_TRUE(result) << result.error() << "\n" << logs.all();
    // A spec without a version is installed as "@latest", with install scripts and peer packages
    // left out. The fixture's --max-old-space-size=77 is gone from NODE_OPTIONS: the variable is
    // replaced, not extended.
    EXPECT_EQ(read_plugin_file(home.path() / "npm-args"),
              "install bare-plugin@latest --ignore-scripts --omit=peer\nNODE_OPTIONS=--no-experimental-require-module\n");
    EXPECT_TRUE(logs.has("ERROR [bridge] System npm install bare-plugin failed: E404 boom")) << logs.all();
    EXPECT_TRUE(logs.has("[bridge] Bundled npm install bare-plugin succeeded")) << logs.all();
    // The spec was already clean, so no line about cleaning is logged.
    EXPECT_FALSE(logs.has("Sanitized npm spec"));
    EXPECT_EQ((*result)["npmSpec"], "bare-plugin");
    EXPECT_TRUE((*result)["compatWarning"].is_null());
    // No openclaw.plugin.json: the package.json's four keys stand in.
    EXPECT_EQ((*result)["manifest"].dump(),
              Json({{"description", nullptr}, {"name", "bare-plugin"}, {"openclaw", nullptr}, {"version", "0.1.0"}}).dump());
    auto project = parse_json(read_plugin_file(existing));
    ASSERT_TRUE(project);
    EXPECT_EQ((*project)["name"], "kept");  // an existing project file is npm's to edit, never ours to replace
}

TEST_F(PluginInstall, NoNpmAtAllFailsWithTheOneText) {
    // With both lookups empty neither attempt can start, and the caller gets one message that
    // covers both causes.
    state->npm_tools.find_system_npm = [] { return std::optional<fs::path>(); };
    state->npm_tools.find_bundled = [] { return std::optional<BundledNodeNpm>(); };
    auto result = install("my-plugin");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Plugin install failed for my-plugin: bundled npm unavailable and system npm not found in "
                              "PATH. Install Node.js, or reinstall pelloMarix to restore the bundled runtime.");
    EXPECT_TRUE(logs.has("[bridge] System npm not found in PATH, skipping"));
    // The prefix makes this a check of the level as well; the line above checks the text alone.
    EXPECT_TRUE(logs.has("WARN [bridge] Bundled Node.js/npm not found, skipping bundled npm install"));
    // The written project file stays for the next attempt.
    EXPECT_EQ(read_plugin_file(plugins_root(home.data_dir()) / "my-plugin" / "package.json"),
              R"({"name":"my-plugin","private":true,"version":"1.0.0"})");
}

TEST_F(PluginInstall, RefusesBadSpecsBeforeTouchingTheDisk) {
    struct Case {
        std::string spec;
        std::string error;
    };
    // The first three fail the spec check: "npm install" has no package after the command words,
    // and the other two name a host, one of them in the version part. The last two pass it but
    // give no usable directory name: "@scope@1" has no slash and yields an empty id, and "@s/."
    // yields ".", the plugins root itself. The messages quote the input.
    const std::vector<Case> cases = {
        {"npm install", "Invalid npm spec 'npm install': only npm package names are allowed"},
        {"github:user/repo", "Invalid npm spec 'github:user/repo': only npm package names are allowed"},
        {"@s/x@gitlab:u/r", "Invalid npm spec '@s/x@gitlab:u/r': only npm package names are allowed"},
        {"@scope@1", "Invalid plugin ID derived from '@scope@1': ''"},
        {"@s/.", "Invalid plugin ID derived from '@s/.': '.'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        auto result = install(c.spec);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
    // The plugins root does not exist even after five attempts, so each refusal came before a
    // directory was made.
    EXPECT_FALSE(fs::exists(plugins_root(home.data_dir())));
}

TEST_F(PluginInstall, SecondInstallOfTheSamePluginWaitsForTheFirst) {
    // The first run's npm blocks until the test lets it go.
    auto gate = home.path() / "gate";
    // Each run appends "start", waits for the gate file, then appends "end". Two runs at once
    // would show as two starts in a row.
    auto fake_npm = write_script(home.path() / "bin" / "npm",
                                 "echo start >> \"$HOME/order\"\nwhile [ ! -e '" + gate.string() +
                                     "' ]; do sleep 0.02; done\necho end >> \"$HOME/order\"\nexit 1");
    state->npm_tools.find_system_npm = [fake_npm] { return std::optional<fs::path>(fake_npm); };
    // Without a bundled npm each install runs the script exactly once and then fails. The results
    // are dropped; only the order of the runs matters here.
    state->npm_tools.find_bundled = [] { return std::optional<BundledNodeNpm>(); };
    // Atomic because the spawned coroutines may finish on another thread than the one that polls
    // the count.
    std::atomic<int> finished{0};
    for (int i = 0; i < 2; ++i) {
        // Arguments, not captures: the coroutine outlives the lambda object.
        runtime::spawn([](auto* self, std::atomic<int>* done) -> runtime::awaitable<void> {
            (void)co_await install_openclaw_plugin(self->state, "my-plugin");
            ++*done;
        }(this, &finished));
    }
    // The shell creates the file before its echo writes: wait for the line, not the file.
    ASSERT_TRUE(test::eventually([&] { return read_plugin_file(home.path() / "order") == "start\n"; }));
    // The second waits on the directory's install lock while the first's npm runs.
    auto lock = state->install_locks->plugin_install_lock(plugins_root(home.data_dir()) / "my-plugin");
    // A waiter count of 1 proves that the second install has reached the lock. Without this step
    // the single "start" checked next could just mean that it had not begun yet.
    ASSERT_TRUE(test::eventually([&] { return lock->waiting() == 1; }));
    EXPECT_EQ(read_plugin_file(home.path() / "order"), "start\n");
    // The gate stays open from here on, so the second run finds the file at once and does not
    // loop.
    write_plugin_file(gate, "");
    ASSERT_TRUE(test::eventually([&] { return finished.load() == 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(read_plugin_file(home.path() / "order"), "start\nend\nstart\nend\n");
}

TEST(PluginInstallRules, CompatibilityWarningsAndManifestFallbacks) {
    test::TempHome home;
    struct Case {
        std::string peer;
        std::optional<std::string> requirement;
    };
    // A warning is due only when the required version is above the shim's 2026.6.29, compared
    // number by number: 2026.7 is above it because 7 > 6, 2026.6.30 because 30 > 29, and
    // 2026.6.29-beta.3 is not. A requirement that is no plain version, or JSON of the wrong type,
    // gives no warning instead of an error.
    const std::vector<Case> cases = {
        {R"({"openclaw":">=2027.1.0"})", "2027.1.0"},
        {R"({"openclaw":"2026.7"})", "2026.7"},
        {R"({"openclaw":"^2026.6.0"})", std::nullopt},
        {R"({"openclaw":"2026.6.29-beta.3"})", std::nullopt},
        {R"({"openclaw":"*"})", std::nullopt},
        {R"({"openclaw":"workspace:*"})", std::nullopt},
        {R"({"openclaw":""})", std::nullopt},
        {R"({"openclaw":"1.x"})", std::nullopt},
        {R"({"openclaw":2027})", std::nullopt},
        {R"(["openclaw"])", std::nullopt},
        {R"({"openclaw":">=2026.6.30"})", "2026.6.30"},
        {R"({"openclaw":">=99999999999.1"})", std::nullopt},  // too large for 32 bits: skipped
    };
    auto file = home.path() / "package.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        // The peer text goes in as raw JSON, so a case can also supply a number or an array where
        // an object of strings is expected.
        write_plugin_file(file, R"({"peerDependencies":)" + c.peer + "}");
        auto warning = check_plugin_compat_blocking(file);
        if (!c.requirement) {
            EXPECT_FALSE(warning) << *warning;
            continue;
        }
        ASSERT_TRUE(warning);
        EXPECT_EQ(*warning, "Plugin requires openclaw >=" + *c.requirement +
                                " but pelloMarix shim supports 2026.6.29. Some features may not work.");
    }
    // A missing package.json counts as having no requirement.
    EXPECT_FALSE(check_plugin_compat_blocking(home.path() / "missing.json"));

    auto plugin = home.path() / "p";
    // With no files of the package present, the manifest falls back to the package name, taken
    // from the spec without its version.
    EXPECT_EQ(read_plugin_manifest_blocking(plugin, "@s/x@1").dump(), R"({"name":"@s/x"})");
    // A package.json that parses but is not an object still yields the four keys, each null.
    write_plugin_file(plugin / "node_modules" / "@s" / "x" / "package.json", "[]");
    EXPECT_EQ(read_plugin_manifest_blocking(plugin, "@s/x@1").dump(),
              R"({"description":null,"name":null,"openclaw":null,"version":null})");
    // Once openclaw.plugin.json exists it takes precedence over package.json and is passed on as
    // it stands, even when it is not an object.
    write_plugin_file(plugin / "node_modules" / "@s" / "x" / "openclaw.plugin.json", "[1]");
    EXPECT_EQ(read_plugin_manifest_blocking(plugin, "@s/x@1").dump(), "[1]");

    ASSERT_TRUE(ensure_package_json(plugin, "x"));
    EXPECT_EQ(read_plugin_file(plugin / "package.json"), R"({"name":"x","private":true,"version":"1.0.0"})");
}

// The one test that leaves this machine: a published plugin from the public npm registry (about
// 1.5 MB with its one dependency). Skipped, never passed, when the registry cannot be reached.
TEST(PluginInstallFromNpm, PublishedPluginInstallsListsAndIsRemoved) {
    test::TempHome home;
    test::ScopedEnv env;
    env.set("npm_config_registry", "https://registry.npmjs.org/");
    env.set("npm_config_cache", (home.path() / "npm-cache").string());
    env.set("npm_config_audit", "false");
    env.set("npm_config_fund", "false");
    env.set("npm_config_update_notifier", "false");
    // The ping is limited to 20 seconds so that a dead network cannot hang the run. A machine
    // without npm fails the ping too and so skips the test.
    auto ping = run_captured_blocking({"/usr/bin/env", "timeout", "20", "npm", "ping"}, {}, home.path());
    if (!ping || !ping->success()) GTEST_SKIP() << "the npm registry is not reachable";

    auto state = std::make_shared<PluginBridgeState>(plugins_root(home.data_dir()));
    auto result = test::run_sync(install_openclaw_plugin(state, "@openclaw/synology-chat@2026.9.4"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["pluginId"], "synology-chat");
    EXPECT_EQ((*result)["packageVersion"], "2026.9.4");
    ASSERT_TRUE((*result)["compatWarning"].is_string());
    // The plugin asks for openclaw 2026.9.4, which is above the shim's 2026.6.29, so a warning is
    // expected along with a successful install.
    EXPECT_NE((*result)["compatWarning"].get<std::string>().find(">=2026.9.4"), std::string::npos);
    const auto modules = plugins_root(home.data_dir()) / "synology-chat" / "node_modules";
    // npm may place the dependency at the top level or nest it under the plugin; both are correct.
    EXPECT_TRUE(fs::exists(modules / "zod") || fs::exists(modules / "@openclaw" / "synology-chat" / "node_modules" / "zod"))
        << "its dependency came too";

    auto listed = test::run_sync(list_openclaw_plugins(plugins_root(home.data_dir())));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["pluginId"], "synology-chat");

    ASSERT_TRUE(test::run_sync(uninstall_openclaw_plugin(state, "synology-chat")));
    EXPECT_FALSE(fs::exists(plugins_root(home.data_dir()) / "synology-chat"));
}

// Needs no registry: the one install request made with this fixture is refused because of its
// spec.
class PluginRemoval : public test::TempHomeTest {
protected:
    PluginBridgePtr state = std::make_shared<PluginBridgeState>(plugins_root(home.data_dir()));
    Result<void> remove(const std::string& id) { return test::run_sync(uninstall_openclaw_plugin(state, id)); }
};

TEST_F(PluginRemoval, RefusesBadIdsMissingAndInUsePlugins) {
    // As a path below the plugins root, several of these would mean the root itself, its parent or
    // a deeper folder, so they must be refused before anything is deleted.
    for (std::string id : {"", ".", "..", ".hidden", "a/b", "a\\b", "x..y"}) {
        SCOPED_TRACE(id);
        auto removed = remove(id);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), "Invalid plugin ID: '" + id + "'");
    }
    EXPECT_EQ(remove("ghost").error(), "Plugin 'ghost' not found");

    write_plugin_file(plugins_root(home.data_dir()) / "my-plugin" / "package.json", "{}");
    // This plugin has no package.json; removal needs only the directory.
    write_plugin_file(plugins_root(home.data_dir()) / "other" / "node_modules" / "x" / "index.js", "");
    auto queue = std::make_shared<runtime::Channel<ImMessage>>(4);
    // Registering a sender for bot-1 is what marks my-plugin as in use; no bot process is started.
    runtime::block_on(state->senders->register_bridge_sender("bot-1", {"my-plugin", std::make_shared<ChannelInbox>(queue), 0}));
    EXPECT_EQ(remove("my-plugin").error(), "Cannot uninstall 'my-plugin': a running bot depends on it. Stop the bot first.");
    EXPECT_TRUE(fs::exists(plugins_root(home.data_dir()) / "my-plugin"));
    // The in-use check goes by plugin, so another plugin can be removed while the bot is
    // registered.
    EXPECT_TRUE(remove("other"));
    EXPECT_FALSE(fs::exists(plugins_root(home.data_dir()) / "other"));

    // With its only sender gone, the plugin that was refused above can be removed.
    runtime::block_on(state->senders->unregister_bridge_sender("bot-1"));
    EXPECT_TRUE(remove("my-plugin"));
    EXPECT_FALSE(fs::exists(plugins_root(home.data_dir()) / "my-plugin"));

    // A plain file under the plugins root gets past the "not found" check and fails at the removal
    // itself. Only the fixed start of the message is compared.
    write_plugin_file(plugins_root(home.data_dir()) / "plain", "a file");
    auto file = remove("plain");
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().starts_with("Failed to remove plugin directory: ")) << file.error();
}

TEST_F(PluginRemoval, CommandsReplyOverIpc) {
    ipc::Registry r;
    register_plugin_bridge_commands(r, state);
    // The plugins root does not exist yet, and that lists as an empty array, not as an error.
    EXPECT_EQ(test::ok_dump(test::call_command(r, "cmd_list_openclaw_plugins", Json::object())), "[]");
    write_plugin_file(plugins_root(home.data_dir()) / "p" / "package.json", R"({"dependencies":{"p":"1"}})");
    auto listed = test::call_command(r, "cmd_list_openclaw_plugins", Json::object());
    ASSERT_EQ(listed.kind, ipc::Reply::Kind::Ok);
    EXPECT_EQ((*listed.value)[0]["pluginId"], "p");
    // A command without a result value replies with null.
    EXPECT_EQ(test::ok_dump(test::call_command(r, "cmd_uninstall_openclaw_plugin", {{"pluginId", "p"}})), "null");
    EXPECT_EQ(test::error_of(test::call_command(r, "cmd_install_openclaw_plugin", {{"npmSpec", "../x"}})),
              "Invalid npm spec '../x': only npm package names are allowed");
}

TEST(BridgeSenderRegistry, ReplacesLooksUpAndTellsWhoUsesAPlugin) {
    BridgeSenders senders;
    // Two separate inboxes let the lookup below tell by pointer which registration is in force.
    auto first = std::make_shared<ChannelInbox>(std::make_shared<runtime::Channel<ImMessage>>(1));
    auto second = std::make_shared<ChannelInbox>(std::make_shared<runtime::Channel<ImMessage>>(1));
    runtime::block_on(senders.register_bridge_sender("a", {"p", first, 10}));
    // The same bot id again replaces the earlier entry, so the lookup must give the second inbox
    // and pid 11, not 10.
    runtime::block_on(senders.register_bridge_sender("a", {"p", second, 11}));
    runtime::block_on(senders.register_bridge_sender("b", {"p", first, 12}));
    // Removing an id that was not registered must do nothing and leave the other entries alone.
    runtime::block_on(senders.unregister_bridge_sender("never"));
    auto found = test::run_sync(senders.lookup("a"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->inbox, second);
    EXPECT_EQ(found->bridge_pid, 11);
    auto users = test::run_sync(senders.get_bot_ids_using_plugin("p"));
    // Sorted first because the test does not depend on the order in which the ids come back.
    std::sort(users.begin(), users.end());
    EXPECT_EQ(users, (std::vector<std::string>{"a", "b"}));
    // Bot "b" still uses the plugin, so it stays in use until the last of its bots is gone.
    runtime::block_on(senders.unregister_bridge_sender("a"));
    EXPECT_TRUE(test::run_sync(senders.is_plugin_in_use("p")));
    runtime::block_on(senders.unregister_bridge_sender("b"));
    EXPECT_FALSE(test::run_sync(senders.is_plugin_in_use("p")));
    EXPECT_FALSE(test::run_sync(senders.lookup("a")));
}

} // namespace
} // namespace pm::im::plugin_bridge
