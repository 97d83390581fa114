// The start-up reconcile of the Grok record in config.json: it follows the store, and never makes
// a settings file only to say that nobody is signed in.
#include "grok_auth/manager.hpp"
#include "grok_auth/projection.hpp"

#include "core/config_io.hpp"
#include "pm/json.hpp"
#include "support/blocking.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace fs = std::filesystem;
using namespace pm::grok_auth;
using pm::Json;

namespace {

GrokCredentialStore signed_in_store() {
    GrokCredentialStore s;
    s.next_credential_version = 2;
    GrokGrant g;
    g.lineage = "lin-1";
    g.access_token = "at";
    g.refresh_token = "rt";
    g.token_type = "Bearer";
    g.expires_in = 3600;
    g.credential_version = 1;
    s.grant = g;
    s.verified_at = "2026-12-17T12:00:00+00:00";
    s.verification_state = "valid";
    return s;
}

enum class Store { Missing, SignedOut, Corrupt, SignedIn };

TEST(GrokProjection, StartupReconcileWritesOnlyWhatThereIsToKeep) {
    struct Case {
        const char* name;
        Store store;
        std::optional<const char*> config;  // none: no config.json
        std::optional<const char*> expected;  // providerVerifyStatus; none: still no config.json
    };
    const Case cases[] = {
        {"no file, no store", Store::Missing, std::nullopt, std::nullopt},
        {"no file, signed out", Store::SignedOut, std::nullopt, std::nullopt},
        {"no file, corrupt store", Store::Corrupt, std::nullopt, std::nullopt},
        {"no file, signed in", Store::SignedIn, std::nullopt, R"({"xai-sub":{"accountEmail":null,"error":null,"invalidReason":null,"status":"valid","verifiedAt":"2026-12-17T12:00:00+00:00"}})"},
        {"a file, signed out", Store::SignedOut, R"({"uiLanguage":"en-US"})", "{}"},
        {"a record to remove", Store::Corrupt, R"({"providerVerifyStatus":{"other":1,"xai-sub":{"status":"valid"}}})", R"({"other":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pm::test::TempHome home;
        auto service = std::make_shared<GrokAuthService>(home.data_dir(), nullptr);
        auto manager = *service->manager();
        fs::create_directories(manager->store_path().parent_path());
        if (c.store == Store::SignedOut) ASSERT_TRUE(write_store_atomic(manager->store_path(), GrokCredentialStore{}));
        if (c.store == Store::SignedIn) ASSERT_TRUE(write_store_atomic(manager->store_path(), signed_in_store()));
        if (c.store == Store::Corrupt) std::ofstream(manager->store_path()) << "{not json";
        auto config = home.data_dir() / "config.json";
        if (c.config) std::ofstream(config) << *c.config;

        pm::test::run_sync(reconcile_provider_projection(service));

        if (!c.expected) {
            EXPECT_FALSE(fs::exists(config));
        } else {
            auto value = pm::core::read_config_json(config);
            ASSERT_TRUE(value) << value.error();
            EXPECT_EQ((*value)["providerVerifyStatus"].dump(), *c.expected);
            auto given = Json::parse(c.config.value_or("{}"));
            for (const auto& [key, kept] : given.items())
                if (key != "providerVerifyStatus") EXPECT_EQ((*value)[key], kept) << key;
        }
        if (c.store == Store::Corrupt) EXPECT_TRUE(read_store(manager->store_path())->quarantined);
    }
}

} // namespace
