// A bot instance's surroundings for tests: a real sidecar supervisor over the stand-in runtime in
// a temporary HOME, the Telegram fake as the platform, and a Telegram channel's configuration.
#pragma once
#include "../router/sidecar_fixture.hpp"

#include "fakes/telegram_bot_api.hpp"
#include "im/bot/lifecycle.hpp"
#include "im/model/running.hpp"
#include "net/http_client.hpp"
#include "support/blocking.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace pm::im::bot::testing {

using namespace std::chrono_literals;
using pm::test::run_sync;

// The fixture keeps two sets of instances for teardown: those `start` files in `bots`, and those
// `create` returns, which the fixture keeps in `owned`. A test that starts a bot by another route
// must leave it in one of the two, or TearDown will not stop it.
class BotFixture : public im::test::SidecarFixture {
protected:
    void SetUp() override {
        im::test::SidecarFixture::SetUp();
        api.cap_long_poll(200ms);
        env->telegram_api_base = api.base_url();
        env->http = std::make_shared<net::CurlHttpClient>();
        env->dirs = home.dirs();
        config.platform = ImPlatform::telegram();
        config.bot_token = api.token();
        config.permission_mode = "plan";
        config.enabled = true;
        // Only the path is composed here; the fixture does not create the directory. `config` is
        // handed over at each `create` or `start`, so a test may still change it after SetUp.
        config.default_workspace_path = (home.path() / "ws").string();
    }
    void TearDown() override {
        // Every instance a test left running is stopped before the supervisor goes.
        std::vector<ChannelViewPtr> left;
        // The map is emptied under its mutex, but the shutdowns wait until this coroutine has
        // ended and its guard is released, so no instance is stopped while the map is locked.
        runtime::block_on([&]() -> runtime::awaitable<void> {
            auto guard = co_await bots->mutex.lock();
            for (auto& [id, bot] : bots->bots) left.push_back(bot);
            bots->bots.clear();
        }());
        for (auto& view : left) (void)run_sync(shutdown_bot_instance(as_bot_instance(view), supervisor, "teardown"));
        for (auto& instance : owned) (void)run_sync(shutdown_bot_instance(instance, supervisor, "teardown"));
        im::test::SidecarFixture::TearDown();
    }

    Result<CreatedInstance> create(std::string bot_id, std::optional<std::string> agent_id = std::nullopt,
                                   std::shared_ptr<PendingCronEvents> pending = nullptr) {
        // The permit comes first, and its error is returned before any instance is made.
        auto permit = supervisor->spawn_gate()->begin_spawn_permit();
        if (!permit) return Unexpected(permit.error());
        auto created = run_sync(create_bot_instance_with_pending_cron_events(env, events, std::move(bot_id), config,
                                                                             std::move(agent_id), supervisor, *permit,
                                                                             std::move(pending)));
        // A second reference stays in `owned`, so the instance reaches TearDown even if the test
        // drops the result.
        if (created) owned.push_back(created->instance);
        return created;
    }
    Result<ImBotStatus> start(const std::string& bot_id) {
        return run_sync(start_im_bot(env, events, bots, supervisor, bot_id, config));
    }
    // Gives null when no bot is filed under the id. The lookup holds the map's mutex, and the
    // returned pointer keeps the view alive after the lock is gone.
    ChannelViewPtr running(const std::string& bot_id) {
        return run_sync([&]() -> runtime::awaitable<ChannelViewPtr> {
            auto guard = co_await bots->mutex.lock();
            auto it = bots->bots.find(bot_id);
            co_return it == bots->bots.end() ? nullptr : it->second;
        }());
    }
    ImHealthState health_of(const ImBotInstancePtr& instance) { return run_sync(instance->get_state()); }

    pm::test::LogCapture logs;
    fakes::FakeTelegramApi api;
    BotEnvironmentPtr env = std::make_shared<BotEnvironment>();
    ImBotStatePtr bots = std::make_shared<ImBotState>();
    ImConfig config;
    std::vector<ImBotInstancePtr> owned;
};

} // namespace pm::im::bot::testing
