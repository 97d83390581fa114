// The Grok credential file: its reading rules, the written form and mode, the locked changes and
// the round trip of an error through the lock directory.
#include "grok_auth/store.hpp"

#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_home.hpp"
#include "support/scoped_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace pm::grok_auth;
using pm::core::utils::FileLockError;

namespace {

std::string store_test_read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void store_test_write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

GrokGrant store_test_grant(std::uint64_t version, std::string lineage = "lin-1") {
    GrokGrant g;
    g.lineage = std::move(lineage);
    g.access_token = "at-secret";
    g.refresh_token = "rt-secret";
    g.id_token = "idt";
    g.token_type = "Bearer";
    g.issued_at = 1700000000;
    g.expires_at = 1700003600;
    g.expires_in = 3600;
    g.credential_version = version;
    g.endpoints = {"https://auth.example.test/authorize", "https://auth.example.test/token"};
    return g;
}

std::vector<std::string> store_test_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class GrokStoreTest : public pm::test::TempHomeTest {
protected:
    fs::path path = home.data_dir() / "credentials" / "grok-oauth.json";
};

} // namespace

TEST(GrokAuthErrorTest, JsonFormAndLockRoundTrip) {
    struct Case {
        GrokAuthError error;
        std::string json;
    };
    const Case cases[] = {
        {GrokAuthError::make(GrokAuthErrorCode::auth_required, "请先登录"),
         R"({"code":"auth_required","message":"请先登录","retryable":false})"},
        {GrokAuthError::http(GrokAuthErrorCode::rate_limited, 429, "slow", true),
         R"({"code":"rate_limited","message":"slow","httpStatus":429,"retryable":true})"},
        {GrokAuthError::http(GrokAuthErrorCode::login_unavailable, 503, "x", false),
         R"({"code":"login_unavailable","message":"x","httpStatus":503,"retryable":false})"},
        {GrokAuthError::make(GrokAuthErrorCode::internal, ""), R"({"code":"internal","message":"","retryable":false})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(grok_error_to_json(c.error).dump(), c.json);
        EXPECT_EQ(c.error.text(), c.error.message);
        EXPECT_EQ(from_file_lock_error(FileLockError::io(lock_io_error(c.error))), c.error) << c.json;
    }
    for (int i = 0; i < 12; ++i) {
        auto code = static_cast<GrokAuthErrorCode>(i);
        EXPECT_EQ(grok_error_code_from_name(grok_error_code_name(code)), code);
    }
}

TEST(GrokAuthErrorTest, ReadingAndLockFailures) {
    struct Case {
        const char* text;
        bool ok;
        std::optional<std::uint16_t> status;
        bool retryable;
    };
    const Case cases[] = {
        {R"({"code":"network","message":"m"})", true, std::nullopt, false},
        {R"({"code":"network","message":"m","httpStatus":null,"extra":[1]})", true, std::nullopt, false},
        {R"({"code":"network","message":"m","httpStatus":502,"retryable":true})", true, 502, true},
        {R"({"code":"network","message":"m","code":"network"})", false, std::nullopt, false},
        {R"({"code":"nope","message":"m"})", false, std::nullopt, false},
        {R"({"message":"m"})", false, std::nullopt, false},
    };
    const auto internal = GrokAuthError::make(GrokAuthErrorCode::internal, "无法更新 Grok 登录凭据");
    for (const auto& c : cases) {
        auto back = from_file_lock_error(FileLockError::io(c.text));
        if (!c.ok) {
            EXPECT_EQ(back, internal) << c.text;
            continue;
        }
        EXPECT_EQ(back.code, GrokAuthErrorCode::network) << c.text;
        EXPECT_EQ(back.http_status, c.status) << c.text;
        EXPECT_EQ(back.retryable, c.retryable) << c.text;
    }
    // Trailing white space is allowed after the record, nothing else.
    EXPECT_EQ(from_file_lock_error(FileLockError::io(R"({"code":"network","message":"m"}  )")).code,
              GrokAuthErrorCode::network);
    EXPECT_EQ(from_file_lock_error(FileLockError::io(R"({"code":"network","message":"m"} x)")), internal);
    EXPECT_EQ(from_file_lock_error(FileLockError::io("Permission denied (os error 13)")), internal);
    EXPECT_EQ(from_file_lock_error(FileLockError::busy("/x.lock", std::chrono::milliseconds(45000))),
              GrokAuthError::make(GrokAuthErrorCode::store_busy, "Grok 登录凭据正在更新，请稍后重试"));

    GrokAccountSummary none;
    EXPECT_EQ(grok_account_to_json(none).dump(), "{}");
    EXPECT_EQ(grok_account_from_json(pm::Json::object(), ""), none);
}

TEST_F(GrokStoreTest, ReadingRules) {
    const std::string grant =
        R"("grant":{"accessToken":"a","refreshToken":"r","tokenType":"Bearer","issuedAt":1,"credentialVersion":1,)"
        R"("endpoints":{"authorizationEndpoint":"https://h/a","tokenEndpoint":"https://h/t"}})";
    const char* corrupt = "Grok 登录凭据已损坏，请重新登录";
    const char* version = "Grok 登录凭据版本不受支持，请重新登录";
    const char* incomplete = "Grok 登录凭据不完整，请重新登录";
    struct Case {
        std::string text;
        const char* error;  // null: reads
    };
    const Case cases[] = {
        {"", corrupt},
        {"{", corrupt},
        {R"({"schemaVersion":1})", corrupt},
        {R"({"schemaVersion":2,"nextCredentialVersion":1})", version},
        {R"({"schemaVersion":0,"nextCredentialVersion":1})", version},
        {R"({"schemaVersion":1,"nextCredentialVersion":1,"schemaVersion":1})", corrupt},
        {R"({"schemaVersion":1,"nextCredentialVersion":1,"lastAuthError":{"code":"odd","message":"m"}})", corrupt},
        {R"({"schemaVersion":1,"nextCredentialVersion":1,)" + grant + "}", nullptr},
        {R"({"schemaVersion":1,"nextCredentialVersion":1,"unknown":5,)" + grant + "}", nullptr},
        {R"({"schemaVersion":1,"nextCredentialVersion":1,"grant":{"accessToken":"a","refreshToken":"  ","tokenType":"B","issuedAt":1,"credentialVersion":1,"endpoints":{"authorizationEndpoint":"x","tokenEndpoint":"y"}}})",
         incomplete},
        {R"({"schemaVersion":1,"nextCredentialVersion":1,"grant":{"accessToken":"a","refreshToken":"r","tokenType":"B","issuedAt":1,"credentialVersion":1}})",
         corrupt},
    };
    for (const auto& c : cases) {
        store_test_write(path, c.text);
        auto store = read_store(path);
        if (!c.error) {
            ASSERT_TRUE(store) << c.text << ": " << store.error().message;
            EXPECT_FALSE(store->quarantined);
            ASSERT_TRUE(store->grant);
            EXPECT_EQ(store->grant->lineage, "");
            continue;
        }
        ASSERT_FALSE(store) << c.text;
        EXPECT_EQ(store.error(), GrokAuthError::make(GrokAuthErrorCode::store_corrupt, c.error)) << c.text;
    }
    fs::remove(path);
    EXPECT_EQ(read_store(path), GrokCredentialStore{});
    store_test_write(path, "\xff\xfe");
    EXPECT_EQ(read_store(path).error(), GrokAuthError::make(GrokAuthErrorCode::internal, "无法读取 Grok 登录凭据"));
}

TEST_F(GrokStoreTest, WriteKeepsKeyOrderModeAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(write_store_atomic(path, GrokCredentialStore{}));
    EXPECT_EQ(store_test_read(path), "{\n  \"schemaVersion\": 1,\n  \"nextCredentialVersion\": 1,\n  \"quarantined\": false\n}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    GrokCredentialStore full;
    full.next_credential_version = 4;
    full.grant = store_test_grant(3);
    full.grant->last_refresh_at = "2026-12-17T12:00:00.000Z";
    full.account = GrokAccountSummary{"a@example.test", "A"};
    full.verified_at = "2026-12-17T12:00:00.000Z";
    full.verification_state = "valid";
    full.last_auth_error = GrokAuthError::http(GrokAuthErrorCode::rate_limited, 429, "m", true);
    ASSERT_TRUE(write_store_atomic(path, full));
    auto doc = pm::parse_ordered_json(store_test_read(path));
    ASSERT_TRUE(doc);
    std::vector<std::string> keys, grant_keys;
    for (auto& [k, v] : doc->items()) keys.push_back(k);
    for (auto& [k, v] : (*doc)["grant"].items()) grant_keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "nextCredentialVersion", "grant", "account", "verifiedAt",
                                              "verificationState", "lastAuthError", "quarantined"}));
    EXPECT_EQ(grant_keys, (std::vector<std::string>{"lineage", "accessToken", "refreshToken", "idToken", "tokenType",
                                                    "issuedAt", "expiresAt", "expiresIn", "credentialVersion",
                                                    "lastRefreshAt", "endpoints"}));
    EXPECT_EQ(read_store(path), full);
    EXPECT_EQ(store_test_files(path.parent_path()), std::vector<std::string>{"grok-oauth.json"});

    // A directory standing where the store goes: the rename fails, the temporary file is gone.
    fs::path blocked = home.data_dir() / "other" / "grok-oauth.json";
    fs::create_directories(blocked / "inside");
    auto failed = write_store_atomic(blocked, full);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), GrokAuthError::make(GrokAuthErrorCode::internal, "无法替换 Grok 登录凭据"));
    EXPECT_EQ(store_test_files(blocked.parent_path()), std::vector<std::string>{"grok-oauth.json"});
    EXPECT_EQ(write_store_atomic("grok-oauth.json", full).error().message, "Invalid Grok credential path");
}

TEST_F(GrokStoreTest, LockedChangesWriteOnlyWhenVersionOrLineageMatches) {
    GrokCredentialStore signed_in;
    signed_in.next_credential_version = 8;
    signed_in.grant = store_test_grant(7);
    signed_in.account = GrokAccountSummary{"a@example.test", std::nullopt};
    signed_in.verified_at = "t";
    signed_in.verification_state = "valid";
    const auto rejected = GrokAuthError::http(GrokAuthErrorCode::auth_required, 401, "rejected", false);

    struct Case {
        const char* name;
        GrokLockedChange change;
        bool writes;
    };
    const Case cases[] = {
        {"quarantine other version", [&] { return quarantine_if_version_locked(path, rejected, 6); }, false},
        {"record other version", [&] { return record_verification_error_locked(path, "rate_limited", rejected, 6); },
         false},
        {"clear other lineage", [&] { return clear_grant_if_lineage_locked(path, "lin-2"); }, false},
        {"quarantine", [&] { return quarantine_if_version_locked(path, rejected, 7); }, true},
        {"record", [&] { return record_verification_error_locked(path, "rate_limited", rejected, 7); }, true},
        {"clear", [&] { return clear_grant_if_lineage_locked(path, "lin-1"); }, true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_store_atomic(path, signed_in));
        const auto before = store_test_read(path);
        struct stat st {};
        ::stat(path.c_str(), &st);
        const auto inode = st.st_ino;
        auto after = with_store_lock_blocking(path, c.change);
        ASSERT_TRUE(after) << c.name << ": " << after.error().message;
        ::stat(path.c_str(), &st);
        EXPECT_EQ(st.st_ino != inode, c.writes) << c.name;
        if (!c.writes) {
            EXPECT_EQ(store_test_read(path), before) << c.name;
            EXPECT_EQ(*after, signed_in) << c.name;
        } else {
            EXPECT_EQ(read_store(path), *after) << c.name;
        }
        EXPECT_FALSE(fs::exists(auth_lock_path(path))) << c.name;
    }
    // The last change cleared the grant: the version moved on, nothing of the sign-in is left.
    auto cleared = read_store(path);
    EXPECT_EQ(cleared->next_credential_version, 9u);
    EXPECT_FALSE(cleared->account);
    EXPECT_FALSE(cleared->verification_state);

    ASSERT_TRUE(write_store_atomic(path, signed_in));
    auto quarantined = *with_store_lock_blocking(path, [&] { return quarantine_if_version_locked(path, rejected, 7); });
    EXPECT_FALSE(quarantined.grant);
    EXPECT_TRUE(quarantined.quarantined);
    EXPECT_EQ(quarantined.verification_state, "auth_required");
    EXPECT_EQ(quarantined.last_auth_error, rejected);
    EXPECT_EQ(quarantined.account, signed_in.account);
    EXPECT_EQ(quarantined.verified_at, "t");
    EXPECT_EQ(quarantined.next_credential_version, 8u);

    signed_in.next_credential_version = std::numeric_limits<std::uint64_t>::max();
    ASSERT_TRUE(write_store_atomic(path, signed_in));
    auto saturated = with_store_lock_blocking(path, [&] { return clear_grant_if_lineage_locked(path, "lin-1"); });
    EXPECT_EQ(saturated->next_credential_version, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(GrokStoreTest, CorruptFileIsMovedAsideForReplacementAndErrorsLeaveTheLock) {
    store_test_write(path, "not json");
    auto replaced = with_store_lock_blocking(path, [&] { return read_store_for_replacement(path); });
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, GrokCredentialStore{});
    auto files = store_test_files(path.parent_path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].size(), std::string("grok-oauth.corrupt-20261217120000.json").size());
    EXPECT_EQ(files[0].rfind("grok-oauth.corrupt-", 0), 0u);
    EXPECT_EQ(store_test_read(path.parent_path() / files[0]), "not json");

    // A corrupt store met by a change that does not replace it comes out as store_corrupt.
    store_test_write(path, "{}");
    auto failed = with_store_lock_blocking(path, [&] { return clear_grant_if_lineage_locked(path, "x"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, GrokAuthErrorCode::store_corrupt);
    EXPECT_EQ(store_test_read(path), "{}");
}

// Damaged stores moved aside within one second each keep a copy of their own (-2, -3, …), moved
// without replacing; a store that cannot be moved aside is not written over.
TEST_F(GrokStoreTest, QuarantinesWithinOneSecondKeepEveryCopy) {
    pm::runtime::RuntimeOptions options;
    options.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797508800)); };
    pm::test::ScopedRuntime fixed(options);  // 2026-12-17 12:00:00 UTC on every call
    const fs::path dir = path.parent_path();
    for (const char* text : {"first", "second", "third"}) {
        store_test_write(path, text);
        auto replaced = with_store_lock_blocking(path, [&] { return read_store_for_replacement(path); });
        ASSERT_TRUE(replaced) << replaced.error().message;
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_EQ(store_test_files(dir), (std::vector<std::string>{"grok-oauth.corrupt-20261217120000-2.json",
                                                               "grok-oauth.corrupt-20261217120000-3.json",
                                                               "grok-oauth.corrupt-20261217120000.json"}));
    EXPECT_EQ(store_test_read(dir / "grok-oauth.corrupt-20261217120000.json"), "first");
    EXPECT_EQ(store_test_read(dir / "grok-oauth.corrupt-20261217120000-2.json"), "second");
    EXPECT_EQ(store_test_read(dir / "grok-oauth.corrupt-20261217120000-3.json"), "third");

    // Every name of the second taken: the store stays where it is, and a caller about to replace
    // it hears that it is corrupt instead.
    for (int n = 4; n <= 1000; ++n)
        store_test_write(dir / ("grok-oauth.corrupt-20261217120000-" + std::to_string(n) + ".json"), "");
    store_test_write(path, "fourth");
    EXPECT_FALSE(quarantine_corrupt_store(path));
    auto refused = with_store_lock_blocking(path, [&] { return read_store_for_replacement(path); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, GrokAuthErrorCode::store_corrupt);
    EXPECT_EQ(store_test_read(path), "fourth");
    EXPECT_EQ(store_test_read(dir / "grok-oauth.corrupt-20261217120000.json"), "first");
}

TEST_F(GrokStoreTest, HeldLockDirectoryGivesStoreBusy) {
    fs::create_directories(auth_lock_path(path));
    std::ofstream(auth_lock_path(path) / "owner") << pm::core::utils::own_lock_owner_record();
    bool ran = false;
    auto busy = [&] {
        pm::test::ScopedRuntime scaled(0.002);  // the 45 s wait lasts 90 ms
        return with_store_lock_blocking(path, [&]() -> pm::Result<GrokCredentialStore> {
            ran = true;
            return GrokCredentialStore{};
        });
    }();
    ASSERT_FALSE(busy);
    EXPECT_FALSE(ran);
    EXPECT_EQ(busy.error(), GrokAuthError::make(GrokAuthErrorCode::store_busy, "Grok 登录凭据正在更新，请稍后重试"));
    EXPECT_TRUE(fs::exists(auth_lock_path(path) / "owner"));
}

TEST_F(GrokStoreTest, CachedReadFollowsEveryReplacementOfTheFile) {
    StoreReadCache cache;
    auto missing = cache.read(path);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->grant);
    GrokCredentialStore s;
    GrokGrant g;
    g.lineage = "lin";
    g.refresh_token = "r";
    g.token_type = "Bearer";
    g.credential_version = 1;
    // Rewrites of the same size in quick succession, as a refresh makes them.
    for (int i = 0; i < 60; ++i) {
        g.access_token = "token-" + std::to_string(100 + i);
        s.grant = g;
        ASSERT_TRUE(write_store_atomic(path, s));
        auto read = cache.read(path);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->grant->access_token, g.access_token) << i;
        EXPECT_EQ(*cache.read(path), *read_store(path));
    }
    // Broken in place by hand: not taken from the cache.
    std::ofstream(path, std::ios::trunc) << "{ broken";
    auto broken = cache.read(path);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, GrokAuthErrorCode::store_corrupt);
}
