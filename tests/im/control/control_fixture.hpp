// Channel control tests: running channels made of the real health record and session router,
// a bot runtime that records its calls and files such channels, and a temporary HOME holding
// config.json.
#pragma once
#include "im/adapter/recording_clients.hpp"
#include "im/model/auto_start.hpp"
#include "im/model/running.hpp"
#include "im/router/channel_control.hpp"
#include "im/router/channel_parts.hpp"
#include "im/router/sidecar_ensure.hpp"
#include "im/router/sidecar_fixture.hpp"
#include "pm/json.hpp"
#include "runtime/runtime.hpp"
#include "sidecar/registry.hpp"
#include "support/blocking.hpp"
#include "support/log_capture.hpp"
#include "support/recording_app_handle.hpp"
#include "support/temp_home.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>

namespace pm::im::control_test {

using ::pm::test::run_sync;

// Serves as both the channel's parts and its own control view, so control code handed a
// TestChannel works on the cells below. The view methods return the shared pointers themselves: a
// test can set a value in a member and have the code under test read it, or the other way round.
class TestChannel final : public ChannelParts, public ChannelControlView {
public:
    // `dir` has two uses: the health record is kept in dir/state.json and the session router is
    // opened on dir itself. With an agent id the router is made for that agent, without one it is
    // made from the directory alone.
    TestChannel(const std::filesystem::path& dir, ImPlatform platform, std::optional<std::string> name,
                std::optional<std::string> agent_id, std::string bind_code = "bind-1")
        : ChannelParts(std::make_shared<HealthManager>(dir / "state.json"),
                       std::make_shared<SharedSessionRouter>(agent_id ? SessionRouter(dir, *agent_id) : SessionRouter(dir)),
                       std::make_shared<ConsumerMap>()),
          bind_code_(std::move(bind_code)) {
        set_identity(std::move(platform), std::move(name));
    }
    runtime::Clock::time_point started_at() const override { return started_; }
    std::string bind_code() const override { return bind_code_; }
    // None unless a test fills provider_id, as the constructor takes no provider.
    std::optional<std::string> started_provider_id() const override { return provider_id; }
    ChannelLiveCells live_cells() const override { return cells; }
    SharedCellPtr<bool> group_activation_always() const override { return activation_always; }
    SharedCellPtr<std::vector<GroupPermission>> group_permissions() const override { return groups; }
    std::shared_ptr<SharedGroupHistory> group_history() const override { return history; }
    // Null until set_adapter is called; a test that expects a message to be sent must set one
    // first.
    std::shared_ptr<AnyAdapter> adapter() const override { return adapter_; }

    void set_adapter(std::shared_ptr<AnyAdapter> a) { adapter_ = std::move(a); }
    void set_started(runtime::Clock::time_point t) { started_ = t; }

    std::optional<std::string> provider_id;
    // The initializers go by position, and neighbours share types (two optional strings, two
    // optional JSON values), so a changed member order in ChannelLiveCells could still compile
    // while putting values in the wrong cells. The first is the runtime, the last the permission
    // mode.
    ChannelLiveCells cells{make_cell<std::string>("builtin"), make_cell<std::optional<JsonValue>>(),
                           make_cell<std::optional<std::string>>(), make_cell<std::optional<std::string>>(),
                           make_cell<std::optional<JsonValue>>(), make_cell<std::string>("plan")};
    SharedCellPtr<bool> activation_always = make_cell<bool>(false);
    // A test may replace this whole cell and not only its value. The view hands out whichever cell
    // is here when asked, so replace it before the code under test has fetched the old one.
    SharedCellPtr<std::vector<GroupPermission>> groups = make_cell<std::vector<GroupPermission>>();
    std::shared_ptr<SharedGroupHistory> history = std::make_shared<SharedGroupHistory>();

private:
    std::string bind_code_;
    // Construction time unless set_started gives another.
    runtime::Clock::time_point started_ = runtime::now();
    std::shared_ptr<AnyAdapter> adapter_;
};

// Creates TestChannels (online) under the data directory; records every call.
class ControlBotRuntime final : public BotRuntime {
public:
    explicit ControlBotRuntime(std::filesystem::path dir) : dir_(std::move(dir)) {}
    // Returns a copy taken under the lock, in call order, with entries such as "create:c1" or
    // "shutdown:c1". Failed calls are listed too, because recording comes before the failure
    // check.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Null for an id whose creation never succeeded. A shutdown does not remove the entry, so a
    // test can still inspect the channel afterwards; creating the same id again replaces it.
    std::shared_ptr<TestChannel> created(const std::string& channel_id) {
        std::lock_guard lock(mutex_);
        auto it = created_.find(channel_id);
        return it == created_.end() ? nullptr : it->second;
    }
    // Applies to every later creation, whatever the channel, until it is called again with
    // nullopt.
    void fail_creates(std::optional<std::string> why) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(why);
    }
    // One config per creation attempt, in order, including the attempts that fail_creates made
    // fail.
    std::vector<ImConfig> configs() {
        std::lock_guard lock(mutex_);
        return configs_;
    }
    // Applies to this channel id alone and stays in force for the life of the runtime; a second
    // call for the id replaces the text.
    void fail_shutdown(const std::string& channel_id, std::string why) {
        std::lock_guard lock(mutex_);
        shutdown_failures_[channel_id] = std::move(why);
    }

    // Recorded, then refused: the error shows up in the result if a path under test starts a bot
    // this way.
    runtime::awaitable<Result<ImBotStatus>> start_im_bot(AppHandlePtr, ImBotStatePtr, SidecarsPtr, std::string bot_id,
                                                         ImConfig) override {
        record("start:" + bot_id);
        co_return Unexpected(std::string("not in these tests"));
    }
    runtime::awaitable<Result<CreatedBotInstance>> create_bot_instance(AppHandlePtr, SidecarsPtr,
                                                                       sidecar::LifecycleSpawnPermit&, std::string channel_id,
                                                                       ImConfig config, std::optional<std::string> agent_id,
                                                                       std::shared_ptr<PendingCronEvents>) override {
        record("create:" + channel_id);
        std::optional<std::string> failure;
        {
            // The lock ends with this block, before the first co_await. A std::mutex must be
            // released by the thread that took it, and a coroutine may resume on another one.
            std::lock_guard lock(mutex_);
            failure = failure_;
            configs_.push_back(config);
        }
        if (failure) co_return Unexpected(*failure);
        // Its health manager reads the stored state, as the real creation does on the blocking pool.
        auto channel = co_await runtime::blocking([&] {
            // Reading config and agent_id by reference works because they live in this coroutine's
            // frame, which waits here for the result. For "c1" the channel's directory is run/c1
            // under dir_ and its bind code "code-c1".
            return std::make_shared<TestChannel>(dir_ / "run" / channel_id, config.platform, config.name, agent_id,
                                                 "code-" + channel_id);
        });
        // Done before the channel is filed in created_, so whoever finds it there finds its status
        // already set.
        co_await channel->health()->set_status(ImStatus::Online);
        {
            std::lock_guard lock(mutex_);
            created_[channel_id] = channel;
        }
        // The bind code repeats the one given to the channel, so the status and the channel's view
        // agree.
        ImBotStatus status;
        status.bot_username = "bot-" + channel_id;
        status.bind_code = "code-" + channel_id;
        co_return CreatedBotInstance{channel, status};
    }
    // Only records and answers; the channel object and its health status stay as they were. An id
    // without a planned failure succeeds, even if it was never created.
    runtime::awaitable<Result<void>> shutdown_bot_instance(ChannelInstance, SidecarsPtr, std::string channel_id) override {
        record("shutdown:" + channel_id);
        std::optional<std::string> failure;
        {
            std::lock_guard lock(mutex_);
            if (auto it = shutdown_failures_.find(channel_id); it != shutdown_failures_.end()) failure = it->second;
        }
        if (failure) co_return Unexpected(*failure);
        co_return Result<void>{};
    }
    // Answers with the value false, not an error, and adds no entry to calls().
    runtime::awaitable<Result<bool>> restart_agent_channel_instance(AppHandlePtr, AgentStatePtr, SidecarsPtr, std::string,
                                                                    std::string) override {
        co_return false;
    }

private:
    // Takes mutex_ itself, so it must not be called with the lock held: std::mutex is not
    // recursive.
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::filesystem::path dir_;
    // Guards the containers and failure texts below; dir_ is set once at construction and read
    // without it.
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, std::shared_ptr<TestChannel>> created_;
    std::vector<ImConfig> configs_;
    std::optional<std::string> failure_;
    std::map<std::string, std::string> shutdown_failures_;
};

// An agent record of config.json with telegram channels.
inline Json agent_json(const std::string& id, const std::string& workspace, std::vector<Json> channels, bool enabled = true) {
    return Json{{"id", id}, {"name", "Agent " + id}, {"enabled", enabled}, {"workspacePath", workspace},
                {"channels", std::move(channels)}};
}
// Without a token the key is left out altogether, not stored empty. For "c1" the name is "Chan c1"
// and the token "tok-c1".
inline Json channel_json(const std::string& id, bool enabled = true, bool with_token = true) {
    Json c{{"id", id}, {"type", "telegram"}, {"name", "Chan " + id}, {"enabled", enabled}};
    if (with_token) c["botToken"] = "tok-" + id;
    return c;
}

// Builds the background context that control functions take, with no agents or bots running. A
// derived fixture must call this SetUp before it touches ctx, whose agents and bots are created
// there.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        bots_runtime = std::make_shared<ControlBotRuntime>(home.path());
        auto services = std::make_shared<ImRuntimeServices>();
        // The same object is kept in bots_runtime, so tests can plan failures and read the calls
        // made through ctx.
        services->bots = bots_runtime;
        ctx.app = app;
        ctx.dirs = home.dirs();
        ctx.agents = std::make_shared<AgentState>();
        ctx.bots = std::make_shared<ImBotState>();
        // No supervisor here; tests that need live sidecars use ChannelSidecarTest.
        ctx.sidecars = nullptr;
        ctx.services = services;
    }
    // Replaces any earlier config. The stream is a temporary, closed at the end of its statement,
    // so the file is complete when this returns.
    void write_config(const Json& settings) {
        std::filesystem::create_directories(home.data_dir());
        std::ofstream(home.data_dir() / "config.json") << settings.dump(2);
    }

    ::pm::test::TempHome home;
    // Members are destroyed in reverse order, so the temporary home, declared first, outlives
    // those that hold paths in it.
    std::shared_ptr<::pm::test::RecordingAppHandle> app = std::make_shared<::pm::test::RecordingAppHandle>();
    std::shared_ptr<ControlBotRuntime> bots_runtime;
    ImBackground ctx;
};

// Channels of the agent "a1" over a real sidecar supervisor: the background context they run in,
// and their chats bound to live sidecars or to sessions without one.
class ChannelSidecarTest : public im::test::SidecarFixture {
public:
    void SetUp() override {
        // Goes first so that the base fixture's events, home and supervisor are ready when ctx
        // takes them.
        SidecarFixture::SetUp();
        ctx.app = events;
        ctx.dirs = home.dirs();
        ctx.agents = std::make_shared<AgentState>();
        ctx.bots = std::make_shared<ImBotState>();
        // The supervisor bind_live starts sidecars on, so code run with ctx sees those same
        // sidecars.
        ctx.sidecars = supervisor;
        ctx.services = services;
    }
    std::string workspace() const { return (home.path() / "ws").string(); }
    // A Telegram channel `id` of "a1" (the agent made on first use), entered in the running agents.
    std::shared_ptr<TestChannel> add_channel(const std::string& id) {
        auto channel = std::make_shared<TestChannel>(home.path() / "ws", ImPlatform::telegram(), std::nullopt, std::string("a1"));
        auto& agents = ctx.agents->agents;
        // The second and later channels join the existing agent, so "a1" can run several channels
        // at once.
        if (!agents.contains("a1")) {
            AgentConfig config;
            config.id = "a1";
            config.workspace_path = workspace();
            agents.emplace("a1", AgentInstance::from_config(config, "plan"));
        }
        // An id used before is overwritten: the agent then runs the new channel.
        agents.at("a1").channels[id] = ChannelInstance{channel, id};
        return channel;
    }
    // As add_channel, replying through a recording bridge client.
    std::shared_ptr<TestChannel> add_bridge_channel(const std::string& id) {
        auto channel = add_channel(id);
        auto bridge = std::make_shared<im::test::RecordingBridge>();
        // Kept by channel id so a test can read what was sent through that channel.
        bridges[id] = bridge;
        channel->set_adapter(std::make_shared<AnyAdapter>(AnyAdapter::Bridge(bridge)));
        return channel;
    }
    // The chat's session with a sidecar of its own; the sidecar's port (0 when it did not start).
    std::uint16_t bind_live(const std::shared_ptr<TestChannel>& channel, const std::string& key) {
        // The inputs are parameters and not captures: a coroutine copies its parameters into its
        // own frame, while captures stay in the lambda object.
        auto ensured = run_sync([](SessionRouterHandle r, std::string k, sidecar::SharedSidecarState s)
                                    -> runtime::awaitable<Result<EnsuredSidecar>> {
            // Held until the sidecar is ensured, as the router is used by reference all that time.
            auto guard = co_await r->mutex.lock();
            co_return co_await ensure_sidecar_with_runtime_identity(r->router, k, std::nullopt, std::nullopt, s);
        }(channel->router(), key, supervisor));
        // EXPECT, because ASSERT needs a function returning void; the next line then turns the
        // failure into port 0.
        EXPECT_TRUE(ensured) << ensured.error();
        return ensured ? ensured->port : 0;
    }
    // The chat bound to session `id` without a sidecar; the sender shows as "Ann".
    void bind_idle(const std::shared_ptr<TestChannel>& channel, const std::string& key, const std::string& id,
                   bool birth_pending, bool indexed, runtime::Clock::time_point last_active = runtime::now()) {
        PeerSession peer;
        peer.session_key = key;
        peer.session_id = id;
        peer.workspace = home.path() / "ws";
        // The source type and id come from the key, so the session cannot disagree with the key it
        // is filed under.
        peer.source_type = parse_session_key(key).first;
        peer.source_id = parse_session_key(key).second;
        peer.source_display_name = "Ann";
        peer.last_active = last_active;
        peer.metadata_birth_pending = birth_pending;
        peer.metadata_indexed = indexed;
        // Inserts without taking the router's mutex, unlike bind_live, so call it while nothing
        // else is using the router.
        channel->router()->router.insert_peer_session(peer);
    }

    std::shared_ptr<ImRuntimeServices> services = std::make_shared<ImRuntimeServices>();
    ImBackground ctx;
    std::map<std::string, std::shared_ptr<im::test::RecordingBridge>> bridges;
};

} // namespace pm::im::control_test
