// Which program a run of `pellomarix` ends up in and what it maps: a headless run maps none of the
// desktop's libraries, and libcurl only from its first outside request; a run that chooses the
// GTK shell becomes `pellomarix-gtk` in the same process, which gives way to the headless shell
// where the display cannot be opened.
#include "e2e/page_socket.hpp"
#include "e2e/program.hpp"
#include "pm/ids.hpp"

#include <fstream>

namespace fs = std::filesystem;
using namespace pm;
using test::Program;
using test::read_file;
using namespace std::chrono_literals;

namespace {

class ShellProgram : public test::TempHomeTest {
protected:
    static fs::path executable(pid_t pid) {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    }
    // One page call answered, so the run is the program's whole start-up and not a half of it.
    static void call_the_page(const test::PageAddress& address) {
        runtime::block_on([&]() -> runtime::awaitable<void> {
            auto connection = co_await test::connect_page(address.port, address.token);
            if (!connection) co_return;
            auto platform = co_await connection->page.call("cmd_get_platform", Json::object());
            EXPECT_EQ(platform["ok"], true) << platform.dump();
        }());
    }
};

TEST_F(ShellProgram, AHeadlessRunMapsNoDesktopLibrary) {
    auto out = home.path() / "stdout.txt";
    Program program(home.path(), out);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    call_the_page(*address);

    EXPECT_EQ(executable(program.pid()), test::build_dir() / "bin/pellomarix");
    auto maps = read_file("/proc/" + std::to_string(program.pid()) + "/maps");
    ASSERT_NE(maps.find("libc.so"), std::string::npos) << "no maps read";
    for (std::string_view library :
         {"libgtk-3.so", "libgdk-3.so", "libgdk_pixbuf-2.0.so", "libcairo", "libpango", "libwebkit2gtk",
          "libjavascriptcoregtk", "libsoup", "libayatana-appindicator", "libdbusmenu", "libnotify.so",
          "libkeybinder", "libX11.so", "libxcb.so"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(30s), 0) << read_file(out);
}

TEST_F(ShellProgram, LibcurlIsLoadedByTheFirstOutsideRequest) {
    auto out = home.path() / "stdout.txt";
    // In real time, so that no periodic check makes a request of its own meanwhile.
    Program program(home.path(), out, {"PELLOMARIX_TEST_TIME_SCALE=1"});
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    auto maps = [&] { return read_file("/proc/" + std::to_string(program.pid()) + "/maps"); };
    call_the_page(*address);
    EXPECT_EQ(maps().find("libcurl"), std::string::npos);

    // The update feed is a closed loopback port: the check fails, once libcurl has tried it.
    runtime::block_on([&]() -> runtime::awaitable<void> {
        auto connection = co_await test::connect_page(address->port, address->token);
        if (!connection) co_return;
        auto checked = co_await connection->page.call("check_and_download_update", Json::object());
        EXPECT_EQ(checked["ok"], false) << checked.dump();
    }());
    EXPECT_NE(maps().find("libcurl"), std::string::npos);
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(30s), 0) << read_file(out);
}

TEST_F(ShellProgram, AChosenGtkShellRunsInTheDesktopProgramWhichFallsBackToHeadless) {
    if (!fs::exists(test::build_dir() / "bin/pellomarix-gtk")) GTEST_SKIP() << "this build has no GTK shell";
    auto out = home.path() / "stdout.txt";
    // The shell is chosen (not forced) for a display that is not there.
    Program program(home.path(), out,
                    {"PELLOMARIX_SHELL=", "WAYLAND_DISPLAY=" + (home.path() / ("no-display-" + uuid_v4())).string()},
                    true);
    auto address = test::wait_for_page_address(home.data_dir());
    ASSERT_TRUE(address) << read_file(out);
    call_the_page(*address);

    EXPECT_EQ(executable(program.pid()), test::build_dir() / "bin/pellomarix-gtk");
    auto cmdline = read_file("/proc/" + std::to_string(program.pid()) + "/cmdline");
    EXPECT_EQ(cmdline, (test::build_dir() / "bin/pellomarix").string() + '\0');
    EXPECT_NE(read_file(out).find("starting the headless shell instead"), std::string::npos) << read_file(out);
    ::kill(program.pid(), SIGTERM);
    EXPECT_EQ(program.wait_exit(30s), 0) << read_file(out);
}

} // namespace
