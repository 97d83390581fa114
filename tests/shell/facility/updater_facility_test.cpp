// A page's update: check, download with its progress, install, against the loopback feed.
#include "fakes/update_feed.hpp"
#include "net/http_client.hpp"
#include "pm/minisign.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/updater.hpp"
#include "support/headless_page.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace shell = pm::shell;
using pm::Json;
using pm::test::HeadlessPage;

namespace {

// Runs a headless shell with the updater plugin against a local feed. A test first calls offer to
// publish a version, then drives the update through a page's invoke calls, and finally looks into
// the updates folder.
class PageUpdates : public pm::test::TempHomeTest {
protected:
    void SetUp() override {
        client = std::make_shared<pm::net::CurlHttpClient>();
        client->set_default_proxy(pm::net::ProxySettings{"", ""});
        // A new pair for each test. The updater is given only the public half, and the tests sign
        // with the whole pair.
        keys = pm::minisign_generate_key_pair();
        // 1.0.0 stands as the running version, so the 1.1.0 and 1.2.0 offered by the tests count
        // as newer.
        auto updater = std::make_shared<shell::FeedUpdater>(*client, home.data_dir() / "updates", "1.0.0");
        updater->configure({{feed.base_url() + "/update/{{target}}.json"}, keys.public_key_file_base64});
        shell::HeadlessSettings settings;
        settings.updater = updater;
        shell_ = std::make_unique<pm::test::RunningHeadless>(
            settings, [](shell::HeadlessShell& s) { s.register_plugin(shell::PluginKind::Updater); });
    }
    // The signature travels in the manifest, apart from the archive, so a test can pair an archive
    // with a signature that does not fit. Call it before a page checks for updates.
    void offer(const std::string& version, const std::string& archive, const std::string& signature) {
        feed.serve_archive(archive);
        Json manifest{{"version", version}, {"url", feed.archive_url()}, {"signature", signature}, {"notes", "n"}};
        feed.serve_manifest({200, manifest.dump()});
    }
    HeadlessPage page() { return shell_->page(); }

    // Members are destroyed in reverse order, so shell_ goes first, while the client and the feed
    // its updater was set up with still exist. Keep it declared last.
    pm::fakes::FakeUpdateFeed feed;
    std::shared_ptr<pm::net::CurlHttpClient> client;
    pm::MinisignKeyPair keys;
    std::unique_ptr<pm::test::RunningHeadless> shell_;
};

TEST_F(PageUpdates, AnOfferedUpdateIsDownloadedWithItsProgressThenInstalled) {
    auto archive = pm::fakes::make_zip({{"bin/pellomarix", "new build"}});
    offer("1.1.0", archive, pm::minisign_sign(keys, archive, "timestamp:1 file:archive.zip"));
    auto p = page();
    // A second page of the same shell, used to show that neither the resource id nor the progress
    // events reach beyond the page that checked.
    auto other = page();
    auto checked = p.invoke("plugin:updater|check");
    ASSERT_EQ(checked["ok"], true) << checked.dump();
    auto rid = checked["result"]["rid"];
    EXPECT_EQ(checked["result"]["version"], "1.1.0");

    // Download and install are separate steps, and install refuses until this handle has been
    // downloaded.
    EXPECT_EQ(p.invoke("plugin:updater|install", {{"rid", rid}})["error"], "the update has not been downloaded yet");
    EXPECT_EQ(other.invoke("plugin:updater|download", {{"rid", rid}})["error"], "resource id " + rid.dump() + " is invalid");

    auto downloaded = p.invoke("plugin:updater|download", {{"rid", rid}});
    // Compares the whole reply, so an unexpected extra field would fail too. The id is copied from
    // the reply because it is not known beforehand.
    EXPECT_EQ(downloaded, (Json{{"id", downloaded["id"]}, {"ok", true}, {"result", nullptr}}));
    std::vector<std::string> steps;
    std::uint64_t received = 0;
    // Ends at Finished, or when no event arrives within a second. In the latter case the check on
    // the last step fails instead of the test hanging.
    while (auto event = p.event("updater:download", 1s)) {
        const auto& payload = (*event)["payload"];
        EXPECT_EQ(payload["rid"], rid);
        steps.push_back(payload["event"]);
        if (payload["event"] == "Started") {
            EXPECT_EQ(payload["contentLength"], archive.size());
        }
        if (payload["event"] == "Progress") received += payload["chunkLength"].get<std::uint64_t>();
        if (payload["event"] == "Finished") break;
    }
    ASSERT_GE(steps.size(), 3u);  // Started, Progress for each piece that arrived, Finished
    EXPECT_EQ(steps.front(), "Started");
    EXPECT_EQ(steps.back(), "Finished");
    // Chunk lengths are sizes of single pieces, not running totals, so their sum must equal the
    // archive size.
    EXPECT_EQ(received, archive.size());
    EXPECT_FALSE(other.event("updater:download", 200ms));
    // Downloading unpacks nothing into the version's folder; it appears only with the install
    // below.
    EXPECT_FALSE(fs::exists(home.data_dir() / "updates/1.1.0"));

    EXPECT_EQ(p.invoke("plugin:updater|install", {{"rid", rid}})["ok"], true);
    std::ifstream in(home.data_dir() / "updates/1.1.0/bin/pellomarix");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new build");
}

TEST_F(PageUpdates, AnArchiveThatDoesNotVerifyIsNeverInstalled) {
    auto archive = pm::fakes::make_zip({{"bin/pellomarix", "tampered"}});
    // The signature is well formed and covers these very bytes, but comes from a key the updater
    // was not given. The refusal therefore depends on the key, not on damaged data.
    auto other_keys = pm::minisign_generate_key_pair();
    offer("1.2.0", archive, pm::minisign_sign(other_keys, archive, "timestamp:1 file:archive.zip"));
    auto p = page();
    auto checked = p.invoke("plugin:updater|check");
    ASSERT_EQ(checked["ok"], true) << checked.dump();
    auto failed = p.invoke("plugin:updater|download_and_install", {{"rid", checked["result"]["rid"]}});
    EXPECT_EQ(failed["ok"], false);
    // rfind with position 0 tests the start of the text only; the reason after the prefix is left
    // open.
    EXPECT_EQ(failed["error"].get<std::string>().rfind("signature check failed: ", 0), 0u) << failed.dump();
    EXPECT_FALSE(fs::exists(home.data_dir() / "updates/1.2.0"));
    // The handle stays usable: asked again, it fails the same way rather than as busy.
    auto again = p.invoke("plugin:updater|download_and_install", {{"rid", checked["result"]["rid"]}});
    EXPECT_EQ(again["error"].get<std::string>().rfind("signature check failed: ", 0), 0u) << again.dump();
}

} // namespace
