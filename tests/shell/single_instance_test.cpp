/*
 * Checks that one instance per data folder owns a Unix socket, and that later launches reach it
 * there. A claim ends as Primary, holding a listener, or as HandedOver, carrying what the running
 * instance answered. Resetting the listener stops an instance cleanly and frees the path; a crash
 * is imitated by binding a socket and closing it, which leaves its file behind. The page lookup
 * builds on the same socket, comparing its time with that of the address file.
 */
#include "shell/single_instance.hpp"

#include "support/temp_home.hpp"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace shell = pm::shell;
using namespace std::chrono_literals;

namespace {

class SingleInstanceTest : public pm::test::TempHomeTest {
protected:
    // The path follows from the temporary home's data folder, so these tests do not meet an
    // instance running for the real user.
    std::filesystem::path socket_path() const { return shell::single_instance_socket_path(home.data_dir()); }
};

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsArgumentsToTheFirst) {
    std::promise<shell::SecondInstance> received;
    // The handler runs while the test is waiting inside the second claim, and must reply for that
    // claim to end with an outcome. A promise carries the launch across, and as set_value throws
    // when repeated, it also expects a single hand-over.
    auto first = shell::claim_single_instance(socket_path(), {{"pellomarix"}, "/"},
                                              [&](shell::SecondInstance s, shell::HandOverReply reply) {
                                                  received.set_value(std::move(s));
                                                  reply(shell::HandOverOutcome::WindowShown);
                                              });
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->role, shell::InstanceRole::Primary);
    struct stat info {};
    ASSERT_EQ(::stat(socket_path().c_str(), &info), 0);
    // 0077 masks the permission bits of group and others, so modes such as 0600 and 0700 both
    // pass.
    EXPECT_EQ(info.st_mode & 0077, 0u);  // nobody else may connect

    // The folder is only passed on as text, and the argument with letters outside ASCII must
    // arrive unchanged. This launch's own handler must stay unused, as it never becomes the
    // primary.
    auto second = shell::claim_single_instance(socket_path(), {{"pellomarix", "--minimized", "ünï"}, "/tmp/x"},
                                               [](shell::SecondInstance, shell::HandOverReply) { ADD_FAILURE(); });
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->role, shell::InstanceRole::HandedOver);
    EXPECT_FALSE(second->listener);
    EXPECT_EQ(second->outcome, shell::HandOverOutcome::WindowShown);
    // Taking the future after the value was set is fine, since the promise keeps it; the 5 s limit
    // turns a lost hand-over into a failure instead of a hang.
    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    auto launch = future.get();
    EXPECT_EQ(launch.args, (std::vector<std::string>{"pellomarix", "--minimized", "ünï"}));
    EXPECT_EQ(launch.cwd, "/tmp/x");

    // Once the first stops, its socket is gone and the next launch runs the application.
    first->listener.reset();
    EXPECT_FALSE(std::filesystem::exists(socket_path()));
    auto third = shell::claim_single_instance(socket_path(), {}, [](shell::SecondInstance, shell::HandOverReply) {});
    ASSERT_TRUE(third);
    EXPECT_EQ(third->role, shell::InstanceRole::Primary);
}

// A later launch returns only once the running instance said what it did: the window in front,
// none to show, the page it serves, or nothing (the reply dropped, as when its loop has ended). A
// reply given late, from another thread, is still waited for.
TEST_F(SingleInstanceTest, ALaterLaunchHearsWhatTheRunningInstanceDid) {
    using shell::HandOverAnswer;
    using shell::HandOverOutcome;
    const std::string page = "http://127.0.0.1:4321/?token=abc";
    // What is sent and what is heard differ only in the last case, where a reply dropped uncalled
    // must be heard as Unknown.
    struct Case {
        const char* name;
        std::optional<HandOverAnswer> reply;  // none: dropped uncalled
        HandOverAnswer heard;
    };
    const Case cases[] = {
        {"shown", HandOverOutcome::WindowShown, HandOverOutcome::WindowShown},
        {"no window", HandOverOutcome::NoWindow, HandOverOutcome::NoWindow},
        {"page", HandOverAnswer{HandOverOutcome::PageServed, page}, HandOverAnswer{HandOverOutcome::PageServed, page}},
        {"unknown", HandOverOutcome::Unknown, HandOverOutcome::Unknown},
        {"dropped", std::nullopt, HandOverOutcome::Unknown},
    };
    // Guards next_reply and replies, which the handler uses while the test's own thread sets up
    // the cases.
    std::mutex mutex;
    std::optional<HandOverAnswer> next_reply;
    std::vector<std::thread> replies;
    // Set just before the reply is given, so a claim that returned without waiting would find it
    // still false.
    std::atomic<bool> replied{false};
    auto first = shell::claim_single_instance(socket_path(), {{"pellomarix"}, "/"},
                                              [&](shell::SecondInstance, shell::HandOverReply reply) {
                                                  std::lock_guard lock(mutex);
                                                  // The answer is copied while the lock is held,
                                                  // because the thread runs on after the lock is gone
                                                  // and the next case overwrites next_reply. The
                                                  // lambda is mutable so that it can clear its own
                                                  // reply.
                                                  replies.emplace_back([&, reply = std::move(reply), answer = next_reply]() mutable {
                                                      std::this_thread::sleep_for(300ms);
                                                      replied = true;
                                                      if (answer) reply(*answer);
                                                      // Destroys the reply here, at a known moment. In the
                                                      // dropped case this is the only sign the waiting
                                                      // launch gets.
                                                      reply = nullptr;
                                                  });
                                              });
    ASSERT_TRUE(first) << first.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The lock must end before the claim below: the handler takes the same mutex while
            // this thread waits for its reply, and holding it would leave both stuck.
            std::lock_guard lock(mutex);
            next_reply = c.reply;
        }
        replied = false;
        auto second = shell::claim_single_instance(socket_path(), {{"pellomarix"}, "/"});
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(replied);
        EXPECT_EQ(second->role, shell::InstanceRole::HandedOver);
        EXPECT_EQ(second->outcome, c.heard.outcome);
        EXPECT_EQ(second->page, c.heard.page);
    }
    // The listener goes first so that no further hand-over can add a thread while the list is
    // being joined.
    first->listener.reset();
    for (auto& t : replies) t.join();
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashIsTakenOver) {
    std::filesystem::create_directories(home.data_dir());
    // A bound socket nobody listens on: what a killed process leaves behind.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    // Binding creates the socket's file, and closing the descriptor does not remove it. With no
    // listen in between, a later connect is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(socket_path()));

    auto claim = shell::claim_single_instance(socket_path(), {}, [](shell::SecondInstance, shell::HandOverReply) {});
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_EQ(claim->role, shell::InstanceRole::Primary);
}

TEST_F(SingleInstanceTest, AnotherFileAtThePathIsAnError) {
    std::filesystem::create_directories(home.data_dir());
    std::ofstream(socket_path()) << "not a socket";
    // Unlike the dead socket in the test before, an ordinary file is not taken over: the claim
    // fails and the launch does not become the primary.
    EXPECT_FALSE(shell::claim_single_instance(socket_path(), {}, [](shell::SecondInstance, shell::HandOverReply) {}));
}

// The page a second launch and the command line point to is the running instance's own: its
// address file, written after it bound its socket.
TEST_F(SingleInstanceTest, TheRunningInstancesPageIsTheAddressFileNewerThanItsSocket) {
    const auto data = home.data_dir();
    const auto file = shell::headless_address_file(data);
    std::filesystem::create_directories(data);
    const std::string url = "http://127.0.0.1:40123/?token=t";
    std::ofstream(file) << R"({"port":40123,"token":"t","url":")" + url + R"("})";
    // The file's modification time, `seconds` after the socket's.
    auto touch = [&](int seconds) {
        // Times are set relative to the socket's own, so the order is certain without sleeping or
        // relying on how finely the file system keeps time.
        struct stat socket_info {};
        ASSERT_EQ(::lstat(socket_path().c_str(), &socket_info), 0);
        timespec times[2] = {socket_info.st_mtim, socket_info.st_mtim};
        times[0].tv_sec += seconds;
        times[1].tv_sec += seconds;
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    // The address file is already there, so this shows that the file without a socket is not
    // enough.
    EXPECT_EQ(shell::running_instance_page(data), std::nullopt);  // nothing runs

    // Looking up the page must not count as a launch, so a hand-over reaching this handler is a
    // failure.
    auto running = shell::claim_single_instance(socket_path(), {}, [](shell::SecondInstance, shell::HandOverReply) { ADD_FAILURE(); });
    ASSERT_TRUE(running) << running.error();
    touch(-1);  // an earlier run's file beside a window instance
    EXPECT_EQ(shell::running_instance_page(data), std::nullopt);
    touch(1);
    EXPECT_EQ(shell::running_instance_page(data), url);

    // A crashed instance: its socket is still bound, nobody listens.
    running->listener.reset();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // The socket bound just now is newer than the file, so the file is moved ahead again.
    // Otherwise its age could explain the empty result, and not the missing listener.
    touch(1);
    EXPECT_EQ(shell::running_instance_page(data), std::nullopt);
}

TEST(SingleInstance, CurrentLaunchReadsThisProcess) {
    auto self = shell::current_launch();
    ASSERT_FALSE(self.args.empty());
    // Searched for within the argument, since the program may have been started with a folder in
    // front of its name.
    EXPECT_NE(self.args[0].find("pm_unit_tests"), std::string::npos);
    EXPECT_EQ(self.cwd, std::filesystem::current_path().string());
}

} // namespace
