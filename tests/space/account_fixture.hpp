// The Dazo Zerer account commands bound to a real HTTP client, against the TLS fake of the cloud,
// in a temporary HOME. Every log line is captured so tests can look for secrets in them.
#pragma once
#include "core/logger.hpp"
#include "fakes/space_cloud.hpp"
#include "ipc/registry.hpp"
#include "net/http_client.hpp"
#include "pm/json.hpp"
#include "space/account/account.hpp"
#include "space/account/cloud_client.hpp"
#include "space/account/commands.hpp"
#include "support/command_call.hpp"
#include "support/recording_opener.hpp"
#include "support/temp_home.hpp"
#include "support/test_pki.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace pm::test {

inline space::SpaceBuildCapability available_capability(std::string base_url) {
    space::SpaceBuildCapability c;
    c.available = true;
    c.base_url = std::move(base_url);
    c.reason.reset();
    return c;
}

class SpaceAccountTest : public TempHomeTest {
protected:
    void SetUp() override {
        core::set_diagnostic_sink([this](core::LogLevel, std::string_view message) {
            std::lock_guard lock(log_mutex);
            log_lines.emplace_back(message);
        });
        pki = make_loopback_pki(home.path() / "pki");
        fake = std::make_unique<fakes::FakeSpaceCloud>(pki);
        http.set_extra_ca_file(pki.ca_cert);
        bind(available_capability(fake->base_url()));
    }
    void TearDown() override { core::set_diagnostic_sink(nullptr); }
    // A sign-in leaves the device upsert running on its own; it holds its cloud, and the cloud
    // holds the client and the opener by reference. Without this wait a late upsert started its
    // request on a client being destroyed and freed it twice, or on the test's freed memory when
    // the test had bound another cloud since the sign-in.
    ~SpaceAccountTest() override {
        registry.reset();
        auto in_use = [&] {
            return cloud.use_count() > 1 || std::ranges::any_of(clouds_made, [&](const std::weak_ptr<space::SpaceCloud>& made) {
                       return made.lock().get() != cloud.get() && !made.expired();
                   });
        };
        for (int i = 0; i < 30000 && in_use(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Rebinds the commands to a cloud with this capability.
    void bind(space::SpaceBuildCapability capability) {
        cloud = std::make_shared<space::SpaceCloud>(std::move(capability), home.dirs(), http, opener);
        clouds_made.push_back(cloud);
        registry = std::make_unique<ipc::Registry>();
        space::register_space_account_commands(*registry, cloud);
    }

    ipc::Reply call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        return call_command(*registry, command, std::move(args));
    }
    static nlohmann::json input(nlohmann::json value) { return {{"input", std::move(value)}}; }

    std::filesystem::path session_file() const { return home.data_dir() / "space" / "session.json"; }
    std::string session_text() const {
        std::ifstream in(session_file(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    unsigned session_mode() const {
        struct stat st {};
        if (::stat(session_file().c_str(), &st) != 0) return 0;
        return st.st_mode & 0777;
    }

    // Signs in through the hand-off with `token` as the session token.
    void sign_in(const std::string& token = "sess-token-1") {
        fake->script("GET", "/api/auth/desktop/poll",
                     fakes::FakeSpaceCloud::data(R"({"status":"done","sessionToken":")" + token +
                                                 R"(","expiresAt":"2027-01-01T00:00:00Z",)" +
                                                 fakes::default_me_data_json().substr(1)));
        auto reply = call("cmd_space_auth_poll", input({{"loginToken", "login-1"}}));
        ASSERT_EQ(reply.kind, ipc::Reply::Kind::Ok) << error_of(reply);
    }

    template <class T>
    static T run(runtime::awaitable<T> task) {
        std::optional<T> out;
        runtime::block_on([&]() -> runtime::awaitable<void> { out.emplace(co_await std::move(task)); }());
        return std::move(*out);
    }

    bool logs_contain(std::string_view text) {
        core::flush_logs();
        std::lock_guard lock(log_mutex);
        for (const auto& line : log_lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // The background device upsert logs after its reply: wait (real time, bounded) for a line.
    bool wait_until_logged(std::string_view text) {
        for (int i = 0; i < 500; ++i) {
            if (logs_contain(text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TestPki pki;
    std::unique_ptr<fakes::FakeSpaceCloud> fake;
    net::CurlHttpClient http;
    RecordingOpener opener;
    std::shared_ptr<space::SpaceCloud> cloud;
    std::vector<std::weak_ptr<space::SpaceCloud>> clouds_made;  // by bind and rebind, for the wait at the end
    std::unique_ptr<ipc::Registry> registry;
    std::mutex log_mutex;
    std::vector<std::string> log_lines;
};

} // namespace pm::test
