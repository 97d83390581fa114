/*
 * Writes config.json files into temporary data folders and checks what becomes of their
 * proxySettings. The text is first decoded into settings, then the scope decides which traffic
 * they apply to, and the result goes either to an HTTP client as a URL or to a child process as
 * environment variables. The last tests count stats and opens of the file to check that a decoded
 * value is kept while the file stays the same and dropped once it changes. Tests on kept values
 * must first wait until the file's time stamp has settled.
 */
#include "bridges/proxy_config.hpp"

#include "bridges_test_util.hpp"
#include "core/config_io.hpp"
#include "core/process_cmd.hpp"
#include "pm/json.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace pm::bridges {
namespace {

using test::BridgeTest;

// The proxy variables a program was started with.
net::ProxyVariables started_with(std::map<std::string, std::string, std::less<>> values) { return {std::move(values)}; }

class ProxyConfigTest : public BridgeTest {
protected:
    // The readers take an optional folder, where nullopt stands for "no home directory". Tests
    // pass this for the usual case and nullopt for the other.
    std::optional<std::filesystem::path> data() const { return home.data_dir(); }
};

TEST_F(ProxyConfigTest, MissingConfigMeansNoProxyAndChildrenStillGetLoopbackExemption) {
    EXPECT_FALSE(read_proxy_settings_from_disk(data()));
    EXPECT_FALSE(read_proxy_settings_for_general_requests(data()));
    // There are three outcomes in two layers. The outer Result fails when the setting is unusable;
    // inside it, an empty optional means "connect directly" and a filled one holds the proxy.
    auto client = general_client_proxy(data());
    ASSERT_TRUE(client);
    EXPECT_FALSE(*client);
    platform::EnvironmentChanges env;
    // The return value tells whether a proxy was injected, not whether the environment changed:
    // here it is false, and the loopback exemption is still added.
    EXPECT_FALSE(apply_to_subprocess(data(), {}, env));
    EXPECT_EQ(env.get("NO_PROXY"), std::string(kLoopbackNoProxy));
    EXPECT_EQ(env.get("no_proxy"), std::string(kLoopbackNoProxy));
    EXPECT_FALSE(logged("[proxy_config] Invalid"));
}

TEST_F(ProxyConfigTest, WithoutAHomeNoSettingIsRead) {
    write_config(R"({"proxySettings":{"enabled":true,"port":8888}})");
    // Reading works with the folder given, so the empty results below come from the missing folder
    // and not from a bad file.
    ASSERT_TRUE(read_proxy_settings_from_disk(data()));
    EXPECT_FALSE(read_proxy_settings_from_disk(std::nullopt));
    EXPECT_FALSE(read_proxy_settings_for_general_requests(std::nullopt));
    EXPECT_FALSE(read_proxy_settings_for_provider(std::nullopt, "any"));
    auto client = general_client_proxy(std::nullopt);
    ASSERT_TRUE(client);
    EXPECT_FALSE(*client);
    platform::EnvironmentChanges env;
    env.set("HTTP_PROXY", "inherited");
    EXPECT_FALSE(apply_to_subprocess(std::nullopt, {}, env));
    EXPECT_EQ(env.get("HTTP_PROXY"), "inherited");
    EXPECT_EQ(env.get("NO_PROXY"), std::string(kLoopbackNoProxy));
}

// One of three results is expected: `url` set, `url_error` set, or both null when the settings
// cannot even be decoded.
struct UrlCase {
    const char* settings;
    const char* url;          // expected URL, or nullptr when the read itself fails
    const char* url_error;    // expected URL error
};

TEST_F(ProxyConfigTest, SettingsDecodeAndBuildTheUrl) {
    const UrlCase cases[] = {
        {R"({"enabled":true})", "http://127.0.0.1:7890", nullptr},
        {R"({"enabled":true,"protocol":"socks5","host":"proxy.lan","port":1080})", "socks5://proxy.lan:1080", nullptr},
        {R"({"enabled":true,"protocol":null,"host":null,"port":null,"scope":null})", "http://127.0.0.1:7890", nullptr},
        {R"({"enabled":true,"port":0})", nullptr, "Invalid proxy port: 0. Port must be between 1 and 65535"},
        {R"({"enabled":true,"protocol":"HTTP"})", nullptr, "Invalid proxy protocol 'HTTP'. Supported: http, https, socks5"},
        {R"({"protocol":"http"})", nullptr, nullptr},
        {R"({"enabled":true,"port":70000})", nullptr, nullptr},
        {R"({"enabled":"yes"})", nullptr, nullptr},
        {R"({"enabled":true,"scope":{"mode":"some"}})", nullptr, nullptr},
        {R"({"enabled":true,"scope":{"mode":"custom","providerIds":null}})", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        write_config(std::string(R"({"other":1,"proxySettings":)") + c.settings + "}");
        auto settings = read_proxy_settings_from_disk(data());
        if (!c.url && !c.url_error) {
            EXPECT_FALSE(settings);
            EXPECT_TRUE(logged("[proxy_config] Invalid JSON in \""));
            continue;
        }
        ASSERT_TRUE(settings);
        auto url = get_proxy_url(*settings);
        if (c.url) {
            EXPECT_EQ(url.value_or(""), c.url);
        } else {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error(), c.url_error);
            // The error reaches whoever asks for a client. A proxy that is switched on but
            // unusable is not quietly replaced by a direct connection.
            EXPECT_EQ(general_client_proxy(data()).error(), c.url_error);
        }
    }
}

TEST_F(ProxyConfigTest, RepeatedKeyAndByteOrderMark) {
    write_config("\xEF\xBB\xBF{\"proxySettings\":{\"enabled\":true,\"port\":1234}}");
    auto settings = read_proxy_settings_from_disk(data());
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->port, 1234);
    // nlohmann::json would keep the last of two equal keys, giving false here. The reader refuses
    // the whole setting instead.
    write_config(R"({"proxySettings":{"enabled":true,"enabled":false}})");
    EXPECT_FALSE(read_proxy_settings_from_disk(data()));
}

TEST_F(ProxyConfigTest, ScopeDecidesGeneralAndProviderTraffic) {
    // Ids are trimmed, empty ones dropped and repeats merged, so three entries become just
    // "openai". generalRequests is missing and counts as true.
    write_config(R"({"proxySettings":{"enabled":true,"scope":{"mode":"custom","providerIds":[" openai ","openai",""]}}})");
    auto settings = read_proxy_settings_from_disk(data());
    ASSERT_TRUE(settings);
    auto scope = normalized_proxy_scope(*settings);
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->provider_ids, std::vector<std::string>{"openai"});
    EXPECT_TRUE(scope->general_requests);
    // The id asked for is trimmed too. A blank one matches nothing in a custom scope.
    EXPECT_TRUE(read_proxy_settings_for_provider(data(), "  openai "));
    EXPECT_FALSE(read_proxy_settings_for_provider(data(), "other"));
    EXPECT_FALSE(read_proxy_settings_for_provider(data(), "  "));
    EXPECT_TRUE(read_proxy_settings_for_general_requests(data()));

    // A custom scope without ids would apply to no provider at all, so it is taken to mean every
    // provider, and a log line says so.
    write_config(R"({"proxySettings":{"enabled":true,"scope":{"mode":"custom"}}})");
    EXPECT_TRUE(read_proxy_settings_for_provider(data(), "any"));
    EXPECT_TRUE(logged("[proxy_config] Empty custom proxy scope found; falling back to all providers"));

    // The fallback to all providers needs general requests to be on. With them off and no ids, the
    // scope covers nothing.
    write_config(R"({"proxySettings":{"enabled":true,"scope":{"mode":"custom","generalRequests":false}}})");
    EXPECT_FALSE(read_proxy_settings_for_general_requests(data()));
    EXPECT_FALSE(read_proxy_settings_for_provider(data(), "any"));

    write_config(R"({"proxySettings":{"enabled":false}})");
    EXPECT_FALSE(read_proxy_settings_for_general_requests(data()));
}

TEST_F(ProxyConfigTest, ScopeWritesInByteOrder) {
    ProxyScopeSettings all;
    EXPECT_EQ(proxy_scope_to_json(all).dump(), R"({"mode":"all"})");
    ProxyScopeSettings custom{ProxyScopeSettings::Mode::Custom, false, {"a"}};
    EXPECT_EQ(proxy_scope_to_json(custom).dump(), R"({"generalRequests":false,"mode":"custom","providerIds":["a"]})");
    // An unset generalRequests leaves its key out, while an empty id list is still written as [].
    // In the "all" mode above, neither of them appears.
    custom.general_requests.reset();
    custom.provider_ids.clear();
    EXPECT_EQ(proxy_scope_to_json(custom).dump(), R"({"mode":"custom","providerIds":[]})");
}

TEST_F(ProxyConfigTest, InheritedNoProxyKeepsOwnEntriesAndAddsLoopback) {
    // The lower-case variable wins over the upper-case one. Its entries are trimmed and keep their
    // spelling; LOCALHOST already covers localhost in any letter case, so only the other loopback
    // entries are added.
    EXPECT_EQ(inherited_no_proxy_with_localhost(started_with({{"no_proxy", "corp.example, LOCALHOST"}, {"NO_PROXY", "ignored"}})),
              "corp.example,LOCALHOST,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1]");
    // A lone star already exempts every host, so nothing is appended to it.
    EXPECT_EQ(inherited_no_proxy_with_localhost(started_with({{"NO_PROXY", " * "}})), "*");
    EXPECT_EQ(inherited_no_proxy_with_localhost(started_with({{"no_proxy", "  "}})), std::string(kLoopbackNoProxy));
    // A value that is not UTF-8 text counts as unset.
    EXPECT_EQ(inherited_no_proxy_with_localhost(started_with({{"no_proxy", "\xff"}, {"NO_PROXY", "corp"}})),
              "corp,localhost,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1]");
}

TEST_F(ProxyConfigTest, InheritedEnvJsonListsOnlySetVariablesInByteOrder) {
    // A variable set to empty text is still set and gets listed; the ones that are absent are not.
    // Upper case comes first because 'H' (0x48) sorts before 'h' (0x68).
    EXPECT_EQ(inherited_proxy_env_json(started_with({{"http_proxy", ""}, {"HTTP_PROXY", "http://up:1"}})),
              R"({"HTTP_PROXY":"http://up:1","http_proxy":""})");
}

TEST_F(ProxyConfigTest, ChildEnvironmentInjection) {
    const auto inherited_vars = started_with({{"ALL_PROXY", "socks5://inherited:1"}, {"no_proxy", "corp"}});
    write_config(R"({"proxySettings":{"enabled":true,"port":8888}})");
    core::ChildSpawnOptions options;
    EXPECT_TRUE(apply_to_subprocess(data(), inherited_vars, options.env));
    const auto& env = options.env;
    EXPECT_EQ(env.get("HTTPS_PROXY"), "http://127.0.0.1:8888");
    EXPECT_EQ(env.get("http_proxy"), "http://127.0.0.1:8888");
    // With a proxy injected, the list is the loopback one alone, and the inherited "corp" is not
    // carried over. Where no proxy is set, at the end of this test, it is kept.
    EXPECT_EQ(env.get("NO_PROXY"), std::string(kLoopbackNoProxy));
    // An inherited ALL_PROXY would compete with the configured proxy, so it is taken out of the
    // child's environment.
    EXPECT_FALSE(env.get("ALL_PROXY"));
    EXPECT_EQ(env.get("BRANTOVO_PROXY_INJECTED"), "1");
    // The values that the injection replaced or removed travel along as JSON, so the child can
    // still find out what it would have inherited.
    EXPECT_EQ(env.get("BRANTOVO_PROXY_INHERITED_ENV_JSON"), R"({"ALL_PROXY":"socks5://inherited:1","no_proxy":"corp"})");
    EXPECT_FALSE(env.changes("HOME"));   // the rest stays inherited

    // Port 0 decodes but gives no URL. The child then gets no proxy variable at all, neither the
    // configured one nor those it would inherit, and variables that have nothing to do with
    // proxies stay.
    write_config(R"({"proxySettings":{"enabled":true,"port":0}})");
    platform::EnvironmentChanges broken;
    for (auto [name, value] : {std::pair{"ALL_PROXY", "x"}, {"no_proxy", "y"}, {"KEEP", "1"}}) broken.set(name, value);
    EXPECT_FALSE(apply_to_subprocess(data(), inherited_vars, broken));
    EXPECT_EQ(broken.get("KEEP"), "1");
    for (auto name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
        SCOPED_TRACE(name);
        // The two checks belong together. changes() tells a removed variable from one that was
        // never touched, and an empty get() tells it from one that was set.
        EXPECT_TRUE(broken.changes(name));
        EXPECT_FALSE(broken.get(name));
    }
    EXPECT_TRUE(logged("[proxy_config] Invalid proxy configuration: Invalid proxy port: 0."));

    write_config(R"({})");
    platform::EnvironmentChanges inherited;
    inherited.set("ALL_PROXY", "x");
    // Without a setting, the child keeps the inherited proxy; only the loopback entries are added
    // behind its own "corp".
    EXPECT_FALSE(apply_to_subprocess(data(), inherited_vars, inherited));
    EXPECT_EQ(inherited.get("ALL_PROXY"), "x");
    EXPECT_EQ(inherited.get("no_proxy"), "corp,localhost,localhost.localdomain,127.0.0.1,127.0.0.0/8,::1,[::1]");
}

TEST_F(ProxyConfigTest, ClientProxyCarriesLoopbackExemption) {
    write_config(R"({"proxySettings":{"enabled":true,"protocol":"https","host":"p","port":3128}})");
    auto proxy = general_client_proxy(data());
    ASSERT_TRUE(proxy && *proxy);
    EXPECT_EQ((*proxy)->url, "https://p:3128");
    EXPECT_EQ((*proxy)->no_proxy, std::string(kLoopbackNoProxy));
    EXPECT_TRUE(logged("[proxy_config] owner=general path=brantovo-proxy"));
    auto provider = provider_client_proxy(data(), " x ");
    ASSERT_TRUE(provider && *provider);
    // The id is logged as it was given. " x " brings a blank on each side, and the separator adds
    // one more before "path".
    EXPECT_TRUE(logged("[proxy_config] owner=provider providerId= x  path=brantovo-proxy"));
}

// Waits (a little over 2 s of real time: file times are) until a stat of each file is settled: a
// value read after that is kept, where one read within 2 s of the write is read again by the
// next call.
void settle(std::initializer_list<std::filesystem::path> files) {
    // One deadline for all the files together, so a stamp that never settles ends the wait and
    // does not hang the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto& file : files) {
        while (std::chrono::steady_clock::now() < until) {
            auto stamp = core::stat_config_file(file);
            // A file without a stamp, such as a missing one, has nothing to wait for.
            if (!stamp || stamp->settled) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

// The lines logged so far that hold `text`.
std::size_t count_logged(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Every outbound client and child asks for the setting: an unchanged file is looked at, not read.
TEST_F(ProxyConfigTest, UnchangedFileCostsOneStatAndNoOpen) {
    write_config(R"({"proxySettings":{"enabled":true,"port":8888}})");
    settle({home.data_dir() / "config.json"});
    // This read fills the kept value. The counters are taken only afterwards, so its own open is
    // not part of the difference.
    ASSERT_TRUE(read_proxy_settings_from_disk(data()));
    const auto before = core::config_file_counts();
    for (int i = 0; i < 5; ++i) {
        auto proxy = general_client_proxy(data());
        ASSERT_TRUE(proxy && *proxy);
        EXPECT_EQ((*proxy)->url, "http://127.0.0.1:8888");
    }
    platform::EnvironmentChanges env;
    EXPECT_TRUE(apply_to_subprocess(data(), {}, env));
    EXPECT_TRUE(read_proxy_settings_for_provider(data(), "any"));
    const auto after = core::config_file_counts();
    // Five calls for a client, one for a child and one for a provider make seven, with one stat
    // each.
    EXPECT_EQ(after.stats - before.stats, 7u);
    EXPECT_EQ(after.opens - before.opens, 0u);

    // A missing file is one stat too, and says nothing.
    std::filesystem::remove(home.data_dir() / "config.json");
    // The kept value does not outlive its file: the stat finds nothing, so the setting is gone
    // without an attempt to open it.
    const auto gone = core::config_file_counts();
    EXPECT_FALSE(read_proxy_settings_from_disk(data()));
    EXPECT_EQ(core::config_file_counts().stats - gone.stats, 1u);
    EXPECT_EQ(core::config_file_counts().opens - gone.opens, 0u);
}

// The sidecars and the command-line tool write the file too, some in place: each change is seen
// at the next call, even one of the same size within one clock tick of the last.
TEST_F(ProxyConfigTest, ChangedFileIsReadAgain) {
    const auto config = home.data_dir() / "config.json";
    // There is deliberately no settle() here. Each write follows the last read at once, so a value
    // read right after a write must not be trusted on the next call.
    for (const char* port : {"1234", "4321", "5678"}) {
        SCOPED_TRACE(port);
        write_config(std::string(R"({"proxySettings":{"enabled":true,"port":)") + port + "}}");
        auto settings = read_proxy_settings_from_disk(data());
        ASSERT_TRUE(settings);
        EXPECT_EQ(settings->port, std::stoi(port));
    }
    // Replaced by a rename, as the settings writer does.
    write_config(R"({"proxySettings":{"enabled":false}})");
    EXPECT_FALSE(read_proxy_settings_for_general_requests(data()));
    // The second call reads the same setting again, so the rename below replaces a file that has
    // just been looked at twice.
    EXPECT_FALSE(read_proxy_settings_for_general_requests(data()));
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before it is renamed.
    std::ofstream(home.data_dir() / "next.json") << R"({"proxySettings":{"enabled":true,"host":"renamed.lan"}})";
    std::filesystem::rename(home.data_dir() / "next.json", config);
    auto renamed = read_proxy_settings_for_general_requests(data());
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->host, "renamed.lan");
    // Two data folders are two files, each with its own setting.
    pm::test::TempHome other;
    std::filesystem::create_directories(other.data_dir());
    std::ofstream(other.data_dir() / "config.json") << R"({"proxySettings":{"enabled":true,"port":9999}})";
    EXPECT_EQ(read_proxy_settings_from_disk(other.data_dir())->port, 9999);
    // Asked again after the other folder was read, the first one still gives its own host: what is
    // kept belongs to a path, and one file does not push out another.
    EXPECT_EQ(read_proxy_settings_from_disk(data())->host, "renamed.lan");
}

// A bad file kept as it is says so on every call, as a read of it would, without being read again.
TEST_F(ProxyConfigTest, UnchangedBadFileLogsItsLineOnEveryCall) {
    struct Case {
        const char* text;
        const char* line;
    };
    // The first text repeats a key, the second lacks `enabled`, and the third holds a byte that is
    // not UTF-8. That last one fails as a read of the file and not as bad JSON, so its log line
    // differs.
    const Case cases[] = {
        {R"({"proxySettings":{"enabled":true,"enabled":false}})", "[proxy_config] Invalid JSON in \""},
        {R"({"proxySettings":{"port":1}})", "[proxy_config] Invalid JSON in \""},
        {"{\"proxySettings\":{\"host\":\"\xff\"}}", "[proxy_config] Failed to read config file \""},
    };
    // A data folder each, so that one wait settles them all.
    std::vector<std::unique_ptr<pm::test::TempHome>> homes;
    for (const auto& c : cases) {
        homes.push_back(std::make_unique<pm::test::TempHome>());
        std::filesystem::create_directories(homes.back()->data_dir());
        std::ofstream(homes.back()->data_dir() / "config.json", std::ios::binary) << c.text;
    }
    settle({homes[0]->data_dir() / "config.json", homes[1]->data_dir() / "config.json",
            homes[2]->data_dir() / "config.json"});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.text);
        const std::optional<std::filesystem::path> data = homes[i]->data_dir();
        // The log keeps growing over the cases, and two of them expect the same line. Only what
        // comes after this point belongs to the current one.
        const auto lines = logs().size();
        EXPECT_FALSE(read_proxy_settings_from_disk(data));
        EXPECT_FALSE(read_proxy_settings_from_disk(data));
        const auto before = core::config_file_counts();
        for (int n = 0; n < 3; ++n) {
            auto proxy = general_client_proxy(data);
            // Settings that cannot be decoded count as no setting: the call succeeds and holds no
            // proxy. A decoded setting with port 0 gives an error instead.
            ASSERT_TRUE(proxy);
            EXPECT_FALSE(*proxy);
        }
        EXPECT_EQ(core::config_file_counts().opens - before.opens, 0u);
        auto all = logs();
        const std::vector<std::string> these(all.begin() + static_cast<std::ptrdiff_t>(lines), all.end());
        // Two direct reads and three calls through the client make five lines, though the file was
        // not opened for the last three.
        EXPECT_EQ(count_logged(these, c.line), 5u);
    }
    EXPECT_TRUE(logged("stream did not contain valid UTF-8. Check file permissions."));
}

} // namespace
} // namespace pm::bridges
