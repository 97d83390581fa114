// The process side of support/run_ledger.hpp, without gtest: the run's last test links it too.
#include "support/run_ledger.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace pm::test {

namespace {

// Read with plain reads: a process that ends under the read makes it fail (ESRCH), which a stream
// buffer throws from.
std::string ledger_file_text(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// A field of /proc/<pid>/stat, counted from the state (1) after the command's closing bracket,
// since the command may hold spaces and brackets of its own.
std::string_view stat_field(std::string_view stat, unsigned wanted) {
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return {};
    unsigned field = 0;
    std::size_t at = close + 1;
    while (at < stat.size()) {
        while (at < stat.size() && stat[at] == ' ') ++at;
        auto end = stat.find(' ', at);
        if (++field == wanted) return stat.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (end == std::string_view::npos) break;
        at = end;
    }
    return {};
}

// The group: the fifth field of the line.
pid_t ledger_group_of(const std::string& stat) {
    return static_cast<pid_t>(std::atol(std::string(stat_field(stat, 3)).c_str()));
}

// When the process was started, in clock ticks since boot: the twenty-second field.
std::uint64_t ledger_start_of(const std::string& stat) {
    return std::strtoull(std::string(stat_field(stat, 20)).c_str(), nullptr, 10);
}

void visit_processes(std::optional<std::uint64_t> started_since, const std::function<void(const ProcessTexts&)>& visit) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::atol(name.c_str()));
        if (pid == self) continue;
        ProcessTexts texts;
        texts.pid = pid;
        texts.cmdline = ledger_file_text("/proc/" + name + "/cmdline");
        std::string stat;
        if (started_since && !texts.cmdline.empty()) {
            // The status line tells an older process, whose environment (read out of its memory)
            // is then left unread.
            stat = ledger_file_text("/proc/" + name + "/stat");
            if (ledger_start_of(stat) < *started_since) continue;
        }
        texts.environ = ledger_file_text("/proc/" + name + "/environ");
        // Kernel threads and processes that have ended (zombies) show neither.
        if (texts.environ.empty() && texts.cmdline.empty()) continue;
        if (stat.empty()) stat = ledger_file_text("/proc/" + name + "/stat");
        if (started_since && ledger_start_of(stat) < *started_since) continue;
        texts.group = ledger_group_of(stat);
        visit(texts);
    }
    ::closedir(proc);
}

} // namespace

std::filesystem::path run_ledger_path() { return std::filesystem::path(PM_BUILD_DIR) / "test-run" / "ledger"; }

void for_each_process(const std::function<void(const ProcessTexts&)>& visit) { visit_processes(std::nullopt, visit); }

std::uint64_t boot_clock_ticks() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    return static_cast<std::uint64_t>(now.tv_sec) * per_second +
           static_cast<std::uint64_t>(now.tv_nsec) / (1'000'000'000ull / per_second);
}

bool process_running(pid_t pid) {
    const std::string stat = ledger_file_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

std::string command_of(const ProcessTexts& texts) {
    std::string out = texts.cmdline;
    while (!out.empty() && out.back() == '\0') out.pop_back();
    for (char& c : out)
        if (c == '\0') c = ' ';
    return out;
}

std::vector<CarryingProcess> processes_carrying(std::string_view key, std::optional<std::uint64_t> started_since) {
    std::vector<CarryingProcess> out;
    visit_processes(started_since, [&](const ProcessTexts& p) {
        if (p.environ.find(key) == std::string::npos && p.cmdline.find(key) == std::string::npos) return;
        out.push_back({p.pid, p.group, command_of(p)});
    });
    return out;
}

void end_processes_carrying(std::string_view key) {
    using namespace std::chrono_literals;
    const pid_t own_group = ::getpgrp();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (true) {
        const auto left = processes_carrying(key);
        if (left.empty() || std::chrono::steady_clock::now() > deadline) return;
        for (const auto& p : left) {
            if (p.group > 1 && p.group != own_group) ::kill(-p.group, SIGKILL);
            else ::kill(p.pid, SIGKILL);
        }
        std::this_thread::sleep_for(20ms);
    }
}

} // namespace pm::test
