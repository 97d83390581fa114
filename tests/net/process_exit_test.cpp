// A test process that ends while TLS connections are still being opened and closed on the
// runtime's workers. OpenSSL's exit handler frees its global locks, so by the time exit handlers
// run no worker may be inside OpenSSL: the process must end without a fault or a report.
#include "net/http_server.hpp"
#include "net/websocket_client.hpp"
#include "runtime/runtime.hpp"
#include "support/blocking.hpp"
#include "support/temp_home.hpp"
#include "support/test_pki.hpp"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace net = pm::net;
namespace rt = pm::runtime;
using namespace std::chrono_literals;

constexpr const char* kExitChildDir = "PM_NET_EXIT_CHILD_DIR";
constexpr int kTlsLoops = 4;

// Opens a TLS WebSocket, echoes one message and closes it, over and over: handshakes, record
// work and the freeing of TLS sessions all keep happening on the workers.
rt::awaitable<void> churn_tls(std::shared_ptr<net::HttpServer> server, net::WebSocketConnectOptions options,
                              std::shared_ptr<std::atomic<int>> rounds) {
    while (true) {
        auto ws = co_await net::WebSocketClient::connect(options);
        if (!ws) continue;
        if (co_await (*ws)->send_text("round")) (void)co_await (*ws)->read(5s);
        (void)co_await (*ws)->close();
        ++*rounds;
    }
}

// Run only as the child of the test below, which checks how the process ends.
TEST(ExitWithTlsInFlightChild, LeavesTlsLoopsRunning) {
    const char* dir = std::getenv(kExitChildDir);
    if (!dir) GTEST_SKIP() << "only run as a child of ExitWithTlsInFlight";
    auto pki = pm::test::make_loopback_pki(fs::path(dir) / "pki");
    net::HttpServerOptions options;
    options.tls = net::HttpServerOptions::Tls{pki.server_cert, pki.server_key};
    auto server = std::make_shared<net::HttpServer>(options);
    server->websocket_route("/echo", [](std::shared_ptr<net::WebSocketConnection> ws) -> rt::awaitable<void> {
        while (auto message = co_await ws->read()) {
            if (!co_await ws->send(*message)) break;
        }
    });
    auto port = server->start();
    ASSERT_TRUE(port) << port.error();

    net::WebSocketConnectOptions connect;
    connect.url = "wss://127.0.0.1:" + std::to_string(*port) + "/echo";
    connect.ca_file = pki.ca_cert;
    auto rounds = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kTlsLoops; ++i) rt::spawn(churn_tls(server, connect, rounds), "tls churn");
    ASSERT_TRUE(pm::test::eventually([&] { return *rounds >= 2 * kTlsLoops; }, 60s)) << "no TLS round trip";
    // Returns with every loop still running.
}

struct ChildEnd {
    bool ended = false;
    int status = 0;
    std::string output;
};

// Runs the child test of this program with its output in `log`, waiting at most `limit` for it.
ChildEnd run_exit_child(const fs::path& dir, std::chrono::milliseconds limit) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env;
    // The child is one test, never a shard of the parent's run.
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("GTEST_", 0) != 0) env.emplace_back(*e);
    env.push_back(std::string(kExitChildDir) + "=" + dir.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=ExitWithTlsInFlightChild.LeavesTlsLoopsRunning";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};

    const fs::path log = dir / "child.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ChildEnd end;
    if (spawned != 0) {
        end.output = "spawn failed";
        return end;
    }
    // A sanitizer report at exit can hang its process, so the wait has a limit.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd fd{pidfd, POLLIN, 0};
        end.ended = ::poll(&fd, 1, static_cast<int>(limit.count())) == 1;
        ::close(pidfd);
    }
    if (!end.ended) ::kill(pid, SIGKILL);
    ::waitpid(pid, &end.status, 0);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    end.output = text.str();
    return end;
}

TEST(ExitWithTlsInFlight, TestProcessEndsCleanly) {
    pm::test::TempHome home;
    auto end = run_exit_child(home.path(), 120s);
    ASSERT_TRUE(end.ended) << "the child hung at exit:\n" << end.output;
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << end.output;
    EXPECT_NE(end.output.find("[  PASSED  ] 1 test"), std::string::npos) << end.output;
    EXPECT_EQ(end.output.find("Sanitizer"), std::string::npos) << end.output;
    EXPECT_EQ(end.output.find("runtime error"), std::string::npos) << end.output;
}

} // namespace
