/*
 * Checks the update path from version comparison and progress throttling up to a full silent
 * download. The first tests call the helpers directly; the rest go through a fixture that points a
 * real updater and HTTP client at a local fake feed. There a test offers a manifest and an
 * archive, runs one check to its end, and then looks at the result, the emitted events, the shared
 * state and the updates folder. State carries over between checks in one test, so the order of
 * offers matters.
 */
#include "support/blocking.hpp"
#include "desktop/updater.hpp"
#include "desktop_fixture.hpp"
#include "fakes/update_feed.hpp"
#include "net/http_client.hpp"
#include "pm/json.hpp"
#include "core/utils/file_io.hpp"
#include "pm/base64.hpp"
#include "pm/json_read.hpp"
#include "pm/minisign.hpp"
#include "shell/updater.hpp"

namespace desktop = pm::desktop;
using namespace std::chrono_literals;

namespace {
using pm::test::run_sync;

TEST(UpdateVersions, ComparesTheNumericPieces) {
    struct Case {
        const char* a;
        const char* b;
        bool greater;
    };
    // Leading lower-case v's are dropped, however many, but a capital V is not, so "V2" does not
    // beat "1". Missing pieces count as zero, which makes "1.2" and "1.2.0" equal. A pre-release
    // is not ranked above its release, "+2" still reads as 2, and a piece too large for the number
    // type does not win over 1.
    const Case cases[] = {
        {"v1.2.0", "1.2.0", false}, {"1.2.0", "v1.2.0", false}, {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false},
        {"1.10.0", "1.9.9", true},  {"1.2.3-beta.1", "1.2.3", false}, {"2.0.0-rc", "1.9.9", true},
        {"", "0.0.1", false},       {"0.0.1", "", true},     {"vv2", "1", true},  {"V2", "1", false},
        {"1.+2", "1.1", true},      {"1.99999999999999999999", "1.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::is_version_greater(c.a, c.b), c.greater) << c.a << " vs " << c.b;
}

TEST(UpdateProgress, ThrottlesEventsAndLogLines) {
    desktop::ProgressThrottle declared;
    std::vector<std::uint32_t> percents;
    int logs = 0;
    // One byte of 1000 is 0.1 percent, so an event every 2 points comes at each 20th byte: 2, 4
    // and so on to 100, which makes the 50 events expected below. Log lines are much rarer, four
    // for the whole download.
    for (int i = 0; i < 1000; ++i) {
        auto step = declared.on_chunk(1, 1000);
        if (step.event) percents.push_back(*step.event->percent);
        logs += step.log;
    }
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.front(), 2u);
    EXPECT_EQ(percents.back(), 100u);
    EXPECT_EQ(percents.size(), 50u);
    EXPECT_EQ(logs, 4);
    EXPECT_FALSE(declared.on_chunk(10, 1000).event);  // more than declared: no further event

    desktop::ProgressThrottle odd;
    EXPECT_TRUE(odd.on_chunk(985, 1000).event);   // 98
    // Reaching 100 must be reported whatever the distance from the last event, or a progress
    // display would stop short of the end.
    auto last = odd.on_chunk(15, 1000);           // 100, less than 2 points above
    ASSERT_TRUE(last.event);
    EXPECT_EQ(*last.event->percent, 100u);

    desktop::ProgressThrottle undeclared;
    int events = 0;
    for (int i = 0; i < 12; ++i) {
        // A declared total of 0 is treated like no total: no percentage can be worked out, so
        // events go by bytes received, one per 5 MiB. Twelve chunks of 1 MiB therefore give two
        // events, and the last 2 MiB give none.
        auto step = undeclared.on_chunk(1'048'576, std::optional<std::uint64_t>(0));
        if (step.event) {
            ++events;
            EXPECT_FALSE(step.event->total);
            EXPECT_FALSE(step.event->percent);
            EXPECT_FALSE(step.log);
        }
    }
    EXPECT_EQ(events, 2);  // at 5 and 10 MiB
    pm::OrderedJson j;
    // Unknown values are written as null and their keys stay in the object, so a reader finds the
    // same three fields each time.
    to_json(j, desktop::DownloadProgress{5, std::nullopt, std::nullopt});
    EXPECT_EQ(j.dump(), R"({"downloaded":5,"total":null,"percent":null})");
}

TEST(UpdateArchive, RefusesUnsafeNamesLinksAndVersions) {
    pm::test::TempHome home;
    auto root = home.path() / "updates";
    std::filesystem::create_directories(root);
    EXPECT_TRUE(pm::shell::unpack_update_archive(pm::fakes::make_zip({{"app/", ""}, {"app/a.txt", "A"}}), root / "1"));
    EXPECT_EQ(pm::core::utils::read_whole_file(root / "1" / "app" / "a.txt"), "A");
    EXPECT_FALSE(pm::shell::unpack_update_archive(pm::fakes::make_zip({{"../evil", "x"}}), root / "2"));
    // This name starts inside the target and climbs out only later, so looking at the first path
    // component alone would not catch it.
    EXPECT_FALSE(pm::shell::unpack_update_archive(pm::fakes::make_zip({{"a/../../evil", "x"}}), root / "3"));
    EXPECT_FALSE(pm::shell::unpack_update_archive(pm::fakes::make_zip({{"/abs", "x"}}), root / "4"));
    EXPECT_FALSE(pm::shell::unpack_update_archive(pm::fakes::make_zip({}, {{"link", "/etc/passwd"}}), root / "5"));
    EXPECT_FALSE(pm::shell::unpack_update_archive("not a zip", root / "6"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "evil"));
    // The version becomes a folder name under the updates root, so separators, spaces, dot names
    // and the empty name are refused, while pre-release and build suffixes pass.
    for (const char* bad : {"", ".", "..", "1/2", "1 2", "a\\b"}) EXPECT_FALSE(pm::shell::is_plain_version_name(bad)) << bad;
    for (const char* good : {"1.2.3", "1.0.0-rc.1+build5", "v2"}) EXPECT_TRUE(pm::shell::is_plain_version_name(good)) << good;
    // Nothing but the good one is left behind.
    std::size_t entries = 0;
    // Adds 1 for each entry other than the good folder "1". A refused archive must not leave even
    // its empty target folder, and "../evil" resolved against root/2 would be root/evil, which is
    // counted here too.
    for (auto& e : std::filesystem::directory_iterator(root)) entries += e.path().filename() != "1";
    EXPECT_EQ(entries, 0u);
}

class Updates : public pm::test::DesktopFixture {
protected:
    void SetUp() override {
        // The base must run first, since home and state, used below, come from it.
        DesktopFixture::SetUp();
        client = std::make_shared<pm::net::CurlHttpClient>();
        client->set_default_proxy(pm::net::ProxySettings{"", ""});
        keys = pm::minisign_generate_key_pair();
        auto updater = std::make_shared<pm::shell::FeedUpdater>(*client, home.data_dir() / "updates", "1.0.0");
        // Only archives signed with this fresh key pair can pass; {{target}} in the address is a
        // placeholder for the updater to fill in.
        updater->configure({{feed.base_url() + "/update/{{target}}.json"}, keys.public_key_file_base64});
        state->updater = updater;
        // This is a raw pointer; the fixture's client member keeps the object alive while state
        // uses it.
        state->http_client = client.get();
        state->current_version = "1.0.0";
        state->update_target = "linux-x86_64";
    }
    // Version, archive and signature are independent here, so a test can pair an archive with a
    // signature that does not fit it, or offer the same bytes under another version. Each call
    // replaces the previous offer.
    void offer(const std::string& version, const std::string& archive, const std::string& signature) {
        feed.serve_archive(archive);
        pm::Json manifest{{"version", version}, {"url", feed.archive_url()}, {"signature", signature}, {"notes", "n"}};
        feed.serve_manifest({200, manifest.dump()});
    }
    // There are three outcomes: an error when the check or download failed, an empty optional when
    // there was nothing to do, and otherwise the version that was downloaded.
    pm::Result<std::optional<std::string>> check() { return run_sync(desktop::check_and_download_silently(state)); }

    pm::fakes::FakeUpdateFeed feed;
    std::shared_ptr<pm::net::CurlHttpClient> client;
    pm::MinisignKeyPair keys;
};

TEST_F(Updates, AVerifiedNewerArchiveIsUnpackedOnceAndAnnounced) {
    auto archive = pm::fakes::make_zip({{"bin/pellomarix", "new build"}});
    offer("1.1.0", archive, pm::minisign_sign(keys, archive, "timestamp:1 file:archive.zip"));
    auto outcome = check();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, "1.1.0");
    EXPECT_EQ(pm::core::utils::read_whole_file(home.data_dir() / "updates" / "1.1.0" / "bin" / "pellomarix"), "new build");
    EXPECT_EQ(events->events_named("updater:download-started").at(0).ordered_payload.dump(), R"({"version":"1.1.0"})");
    EXPECT_EQ(events->events_named("updater:ready-to-restart").size(), 1u);
    EXPECT_FALSE(state->update_in_progress.load());

    // Offered again: nothing to do.
    auto again = check();
    // 1.1.0 is still newer than the running 1.0.0; it is the earlier download that makes this a
    // success without a version. The unchanged event count shows that no second download was
    // started.
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(events->events_named("updater:download-started").size(), 1u);

    // A legacy "Ed" signature of a newer one is good too.
    offer("1.2.0", archive, pm::minisign_sign(keys, archive, "legacy", true));
    auto legacy = check();
    ASSERT_TRUE(legacy) << legacy.error();
    EXPECT_EQ(*legacy, "1.2.0");
    EXPECT_EQ(state->downloaded_version, "1.2.0");
}

TEST_F(Updates, TamperedArchivesCommentsAndOtherKeysAreRefused) {
    auto archive = pm::fakes::make_zip({{"a", "A"}});
    auto signature = pm::minisign_sign(keys, archive, "good comment");
    struct Case {
        const char* name;
        std::string archive;
        std::string signature;
    };
    auto decoded = *pm::base64_decode(signature);
    auto tampered_comment = decoded;
    // Both comments are 12 characters long, so only the text changes and the signature file keeps
    // its layout. Minisign's second signature covers this trusted comment, which is why the edit
    // must be noticed although the archive itself is untouched.
    tampered_comment.replace(tampered_comment.find("good comment"), 12, "evil comment");
    auto other = pm::minisign_generate_key_pair();
    std::vector<Case> cases = {
        {"tampered archive", pm::fakes::make_zip({{"a", "B"}}), signature},
        {"tampered comment", archive, pm::base64_encode(tampered_comment)},
        {"another key", archive, pm::minisign_sign(other, archive, "c")},
        {"not a signature", archive, "bm90IGEgc2lnbmF0dXJl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, failure events from earlier cases would add up and the count of exactly
        // one would not hold.
        events->clear();
        offer("1.1.0", c.archive, c.signature);
        auto outcome = check();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().rfind("Silent download failed: ", 0), 0u) << outcome.error();
        EXPECT_EQ(events->events_named("updater:download-failed").size(), 1u);
        // This also matters to the next case: if a refused version were recorded as downloaded,
        // the same 1.1.0 would then be skipped instead of failing.
        EXPECT_FALSE(state->downloaded_version);
        EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "updates" / "1.1.0"));
    }
    // An escaping entry, even signed, and an unsafe version name never land anywhere.
    auto escaping = pm::fakes::make_zip({{"../../escaped", "x"}});
    // The signature is valid for this archive, so the refusal has to come from the entry name.
    // From updates/1.1.0, "../../escaped" would land in the data folder, where it is looked for
    // below.
    offer("1.1.0", escaping, pm::minisign_sign(keys, escaping, "c"));
    EXPECT_FALSE(check());
    // Archive and signature match here, so only the version name is at fault; joined to the
    // updates folder it would resolve to "x" in the data folder.
    offer("9.9.9/../../x", archive, signature);
    EXPECT_FALSE(check());
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "escaped"));
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "x"));
}

TEST_F(Updates, NoUpdateStaleOffersFailuresAndTimeOuts) {
    feed.serve_manifest({204, ""});
    auto none = check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);

    auto archive = pm::fakes::make_zip({{"a", "A"}});
    // The offered version equals the running one, and an update must be strictly newer.
    offer("1.0.0", archive, pm::minisign_sign(keys, archive, "c"));
    auto stale = check();
    ASSERT_TRUE(stale);
    EXPECT_FALSE(*stale);

    feed.serve_manifest({404, "<html><body>Not Found</body></html>", "text/html"});
    auto failed = check();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("Update check failed: ", 0), 0u);

    // A slow body fails with the builder's time-out, not after 15 s.
    state->update_timeout = 300ms;
    offer("1.1.0", archive, pm::minisign_sign(keys, archive, "c"));
    // This has to follow offer(), which serves the archive at normal speed; the manifest already
    // points at the archive's address.
    feed.serve_archive(archive + std::string(300000, 'x'), 200ms);
    auto started = std::chrono::steady_clock::now();
    auto slow = check();
    ASSERT_FALSE(slow);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(slow.error().rfind("Silent download failed: ", 0), 0u);

    // Another check running: nothing new at once.
    state->update_in_progress = true;
    auto skipped = check();
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(*skipped);
    state->update_in_progress = false;
}

// The manifest is outside input: one nested past the parser's limit is refused where it is read,
// and nothing is downloaded; one at the limit is taken.
TEST_F(Updates, AManifestNestedPastTheLimitIsRefused) {
    auto archive = pm::fakes::make_zip({{"a", "A"}});
    feed.serve_archive(archive);
    const auto signature = pm::minisign_sign(keys, archive, "c");
    const auto manifest = [&](std::size_t arrays) {  // the object, and `arrays` arrays inside it
        pm::Json fields{{"version", "1.1.0"}, {"url", feed.archive_url()}, {"signature", signature}};
        std::string text = fields.dump();
        // Drops the closing brace so that one more member can be appended; the brace is put back
        // at the end.
        text.pop_back();
        return text + R"(,"extra":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    // The outer object is a level of its own, so this many arrays make the depth one more than the
    // limit. One array fewer, as below, lands exactly on it.
    feed.serve_manifest({200, manifest(pm::kMaxJsonDepth)});
    auto refused = check();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Update check failed: the update manifest is not a JSON object");
    EXPECT_FALSE(state->downloaded_version);
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "updates" / "1.1.0"));

    feed.serve_manifest({200, manifest(pm::kMaxJsonDepth - 1)});
    auto taken = check();
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, "1.1.0");
}

TEST_F(Updates, ConnectivityReportShowsStatusValidationAndAPreview) {
    // The body is 6 + 795 + 7 = 808 bytes, just over the preview's 800, so the report must give
    // the full length but cut the text.
    feed.serve_manifest({404, "<html>" + std::string(795, 'x') + "</html>", "text/html"});
    auto report = run_sync(desktop::test_update_connectivity(state));
    // A 404 still yields a report, because any answer from the server is worth showing; only a
    // failed request is an error, as at the end of this test.
    ASSERT_TRUE(report) << report.error();
    EXPECT_NE(report->find("Status: 404 Not Found"), std::string::npos) << *report;
    EXPECT_NE(report->find("Content-Type: Some(\"text/html\")"), std::string::npos);
    EXPECT_NE(report->find("Body length: 808 bytes"), std::string::npos);
    EXPECT_NE(report->find("✗ JSON parse error: "), std::string::npos);
    // The heading with its line break is 17 characters, and the preview is the last section, so
    // the rest of the report is the raw body alone.
    auto raw = report->substr(report->find("=== Raw Body ===\n") + 17);
    EXPECT_EQ(raw.size(), 800u);

    feed.serve_manifest({200, R"({"version":"2.0.0","url":"http://x/a.zip","signature":"abcd"})"});
    report = run_sync(desktop::test_update_connectivity(state));
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("✓ JSON valid!\n  version: 2.0.0\n  url: http://x/a.zip\n  signature length: 4"),
              std::string::npos);

    auto closed = std::make_shared<pm::shell::FeedUpdater>(*client, home.data_dir() / "updates", "1.0.0");
    // Nothing is expected to listen on this local port, so the connection is refused at once, and
    // the flags in the error must tell that apart from a time-out.
    closed->configure({{"http://127.0.0.1:9/update/{{target}}.json"}, keys.public_key_file_base64});
    state->updater = closed;
    auto refused = run_sync(desktop::test_update_connectivity(state));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("(is_connect: true, is_timeout: false, is_request: false)"), std::string::npos)
        << refused.error();
}

} // namespace
