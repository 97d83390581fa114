// Programs started together, each on a home of its own, share one range of sidecar ports, as
// every program of a machine shares the product's. Each asks for a session sidecar at the same
// instant: every one gets a working agent, the sidecar of its own session, within 10 s, however
// many of their starts lost a port to one of the others.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "net/loopback_client.hpp"
#include "support/sidecar_ports.hpp"

#include <chrono>
#include <memory>
#include <vector>

namespace fs = std::filesystem;
using namespace pm;
using namespace std::chrono_literals;
using test::Program;
using test::read_file;

namespace {

// One program's ask for the sidecar of `session`: its answer, and how long it took.
struct Asked {
    Json answer;
    std::chrono::steady_clock::duration took{};
};

runtime::awaitable<void> ask_for_sidecar(net::WebSocketClient& page, std::string session, fs::path workspace,
                                         Asked& asked) {
    const Json call{{"id", 1},
                    {"cmd", "cmd_ensure_session_sidecar"},
                    {"args", {{"sessionId", session}, {"workspacePath", workspace.string()}, {"ownerType", "tab"},
                              {"ownerId", "t1"}}}};
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await page.send_text(call.dump()));
    asked.answer = co_await test::read_until(page, [](const Json& m) { return m.value("id", 0) == 1; });
    asked.took = std::chrono::steady_clock::now() - sent;
}

TEST(ProgramsStartedTogether, EachGetsAWorkingAgent) {
    // Room for what the programs start (a Global Sidecar and a session sidecar each) as the
    // product's own range has it for a few programs: the losses come from counters that meet,
    // not from a range full to its end.
    const auto shared = test::claim_sidecar_port_blocks(4);
    ASSERT_TRUE(shared) << "no four blocks of test ports are free";
    const std::string ports =
        "PELLOMARIX_TEST_SIDECAR_PORTS=" + std::to_string(shared->first) + "-" + std::to_string(shared->last);
    for (const std::size_t count : {4u, 6u}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::to_string(count) + " programs, round " + std::to_string(round));
            std::vector<std::unique_ptr<test::TempHome>> homes;
            std::vector<std::unique_ptr<Program>> programs;
            for (std::size_t i = 0; i < count; ++i) {
                homes.push_back(std::make_unique<test::TempHome>());
                fs::create_directories(homes[i]->path() / "ws");
                // Real time: a lost start must cost what it costs a user.
                std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=", "PELLOMARIX_TEST_TIME_SCALE=1", ports};
                programs.push_back(
                    std::make_unique<Program>(homes[i]->path(), homes[i]->path() / "out.txt", std::move(env), true));
            }
            std::vector<test::PageAddress> addresses;
            for (std::size_t i = 0; i < count; ++i) {
                auto address = test::wait_for_page_address(homes[i]->data_dir());
                ASSERT_TRUE(address) << read_file(homes[i]->path() / "out.txt");
                addresses.push_back(*address);
            }
            std::vector<Asked> asked(count);
            runtime::block_on([&]() -> runtime::awaitable<void> {
                std::vector<std::unique_ptr<net::WebSocketClient>> pages;
                for (const auto& address : addresses) {
                    auto connected =
                        co_await net::WebSocketClient::connect(test::page_socket_options(address.port, address.token));
                    EXPECT_TRUE(connected) << (connected ? "" : connected.error());
                    if (!connected) co_return;
                    pages.push_back(std::move(*connected));
                }
                // Every ask leaves at once.
                std::vector<runtime::TaskHandle> asks;
                for (std::size_t i = 0; i < count; ++i)
                    asks.push_back(runtime::spawn(ask_for_sidecar(*pages[i], "together-" + std::to_string(i),
                                                                  homes[i]->path() / "ws", asked[i])));
                for (auto& ask : asks) co_await ask.join();
            }());
            for (std::size_t i = 0; i < count; ++i) {
                SCOPED_TRACE(i);
                const auto& answer = asked[i].answer;
                // No answer (null) within the page's 15 s, or a failed one, fails alike.
                ASSERT_TRUE(answer.is_object() && answer.value("ok", false))
                    << answer.dump() << "\n" << read_file(homes[i]->path() / "out.txt");
                EXPECT_LT(asked[i].took, 10s) << read_file(homes[i]->path() / "out.txt");
                // The agent on that port is this program's sidecar of this session.
                const auto port = answer.contains("result") ? answer["result"].value("port", 0) : 0;
                Json health;
                runtime::block_on([&]() -> runtime::awaitable<void> {
                    auto got = co_await net::LoopbackClient().get(static_cast<std::uint16_t>(port), "/health", 5s);
                    if (got && got->status == 200) health = Json::parse(got->body, nullptr, false);
                }());
                EXPECT_EQ(health.value("sidecarId", ""), "together-" + std::to_string(i)) << health.dump();
            }
        }
    }
}

} // namespace
