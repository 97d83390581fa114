#include "platform/process_info.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <limits.h>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace pm::platform {
namespace {

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return std::move(ss).str();
}

struct Stat {
    std::string name;
    char state = '?';
    pid_t ppid = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ...", where comm may itself hold parentheses.
std::optional<Stat> read_stat(pid_t pid) {
    auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    auto open = text->find('(');
    auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    Stat st;
    st.name = text->substr(open + 1, close - open - 1);
    std::istringstream rest(text->substr(close + 1));
    long ppid = 0;
    if (!(rest >> st.state >> ppid)) return std::nullopt;
    st.ppid = static_cast<pid_t>(ppid);
    return st;
}

bool is_pid_name(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR* dir = opendir("/proc");
    if (!dir) return pids;
    while (dirent* e = readdir(dir))
        if (is_pid_name(e->d_name)) pids.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
    closedir(dir);
    return pids;
}

} // namespace

bool process_exists(pid_t pid) {
    if (pid <= 0) return false;
    return kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<ProcessInfo> read_process(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto st = read_stat(pid);
    if (!st) return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.name = st->name;
    if (st->ppid > 0) info.parent = st->ppid;
    const std::string base = "/proc/" + std::to_string(pid);
    if (auto cmdline = read_small_file(base + "/cmdline")) {
        std::string_view rest = *cmdline;
        while (!rest.empty()) {
            auto nul = rest.find('\0');
            info.args.emplace_back(rest.substr(0, nul));
            if (nul == std::string_view::npos) break;
            rest.remove_prefix(nul + 1);
        }
    }
    char buf[PATH_MAX];
    ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof buf);
    if (n > 0) {
        std::string exe(buf, static_cast<std::size_t>(n));
        // A replaced executable reads as "<path> (deleted)"; the path is still the one it ran from.
        constexpr std::string_view kDeleted = " (deleted)";
        if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
        info.exe = std::move(exe);
    }
    return info;
}

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> out;
    for (pid_t pid : all_pids())
        if (auto info = read_process(pid)) out.push_back(std::move(*info));
    return out;
}

std::vector<pid_t> refresh_existing(const std::vector<pid_t>& pids) {
    std::vector<pid_t> out;
    for (pid_t pid : pids) {
        auto st = read_stat(pid);
        if (st && st->state != 'Z' && st->state != 'X') out.push_back(pid);
    }
    return out;
}

std::vector<pid_t> child_pids(pid_t pid) {
    std::vector<pid_t> out;
    for (pid_t p : all_pids())
        if (auto st = read_stat(p); st && st->ppid == pid) out.push_back(p);
    return out;
}

bool kill_process(pid_t pid) { return pid > 0 && kill(pid, SIGKILL) == 0; }

std::optional<std::string> host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string name(buf);
    if (name.empty()) return std::nullopt;
    return name;
}

namespace {
std::optional<std::string> os_release_field(std::string_view key) {
    auto text = read_small_file("/etc/os-release");
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}
} // namespace

std::optional<std::string> os_long_version() {
    auto name = os_release_field("NAME");
    auto version = os_release_field("VERSION_ID");
    if (!name) return std::nullopt;
    // Mirrors "<system name> <version>" as other platforms report it.
    return version ? *name + " " + *version : *name;
}

std::optional<std::string> os_version() {
    if (auto v = os_release_field("VERSION_ID")) return v;
    utsname u{};
    if (uname(&u) != 0) return std::nullopt;
    return std::string(u.release);
}

} // namespace pm::platform
