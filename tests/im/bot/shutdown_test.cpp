#include "bot_fixture.hpp"

#include "../adapter/recording_clients.hpp"
#include "pm/json.hpp"
#include "pm/json_read.hpp"
#include "support/scoped_runtime.hpp"

#include <fstream>

namespace pm::im::bot::testing {
namespace {

std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class BotShutdownTest : public BotFixture {};

TEST_F(BotShutdownTest, AStopEndsTheTasksSavesTheBufferAndMarksTheChannelStopped) {
    auto created = create("b1");
    ASSERT_TRUE(created) << created.error();
    auto instance = created->instance;
    owned.clear();
    const auto dir = home.data_dir() / "im_bots" / "b1";
    // The stop runs at real time: the loop's 10 s to end would last 200 ms on the test clock,
    // which a loaded machine can spend before the cancelled loop runs again.
    const auto stopped = [&] {
        pm::test::ScopedRuntime real_time(1.0);
        return run_sync(shutdown_bot_instance(instance, supervisor, "b1"));
    }();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(logs.has("[im] Stopping bot instance b1..."));
    EXPECT_TRUE(logs.has("[im] Processing loop exited gracefully"));
    EXPECT_TRUE(logs.has("[im] Bot instance b1 stopped"));
    for (const auto* task : {&instance->main_loop_handle, &instance->approval_handle, &instance->question_handle,
                             &instance->persist_handle, &instance->sidecar_stop_handle, &instance->listen_handle})
        EXPECT_TRUE(pm::test::eventually([&] { return task->is_finished(); }));
    ASSERT_TRUE(instance->heartbeat_handle);
    EXPECT_TRUE(pm::test::eventually([&] { return instance->heartbeat_handle->is_finished(); }));
    auto state = parse_json(text_of(dir / "state.json"));
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ((*state)["status"], "stopped");
    EXPECT_TRUE(std::filesystem::exists(dir / "buffer.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "dedup.json"));  // only Feishu writes one here
}

TEST_F(BotShutdownTest, AMainLoopThatIgnoresTheSignalDelaysTheStopByTenSecondsAtMost) {
    auto ctx = std::make_shared<BotContext>();
    ctx->bot_id = "b1";
    ctx->sidecars = supervisor;
    ctx->adapter = std::make_shared<AnyAdapter>(std::make_shared<im::test::RecordingTelegram>());
    ctx->health = std::make_shared<HealthManager>(home.path() / "b1" / "state.json");
    ctx->router = std::make_shared<SharedSessionRouter>(SessionRouter(home.path() / "ws"));
    ctx->inbox = std::make_shared<ChannelInbox>(MessageBuffer::load_from_disk(home.path() / "b1" / "buffer.json"),
                                                ctx->queues.inbound, std::nullopt);
    auto instance = std::make_shared<ImBotInstance>(ctx, config);
    runtime::CancellationToken never;
    instance->main_loop_handle = runtime::spawn(never.cancelled(), "stubborn-loop");
    const auto started = runtime::now();
    const auto started_real = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_sync(shutdown_bot_instance(instance, supervisor, "b1")));
    EXPECT_GE(runtime::now() - started, 10s);
    // In real time: under load the steps after the wait stretch in program time, but a wait that
    // was unbounded or not scaled would take ten real seconds or more.
    EXPECT_LT(std::chrono::steady_clock::now() - started_real, 8s);
    EXPECT_TRUE(logs.has("[im] Processing loop did not exit within 10s, proceeding with shutdown"));
    EXPECT_EQ(run_sync(ctx->health->get_state()).status, ImStatus::Stopped);
    EXPECT_FALSE(instance->main_loop_handle.is_finished());
    never.cancel();
}

} // namespace
} // namespace pm::im::bot::testing
