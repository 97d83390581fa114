#include "core/system_binary.hpp"

#include "core/app_dirs.hpp"
#include "core/utils/unicode_text.hpp"
#include "platform/spawn.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pm::core::system_binary {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> utf8_or_none(std::optional<std::string> value) {
    if (value && !text::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::vector<std::string> split_colon(std::string_view s) {
    std::vector<std::string> out;
    while (true) {
        auto colon = s.find(':');
        out.emplace_back(s.substr(0, colon));
        if (colon == std::string_view::npos) break;
        s.remove_prefix(colon + 1);
    }
    return out;
}

std::optional<std::filesystem::path> current_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

void drain(int fd, std::string& out) {
    char buf[4096];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}

} // namespace

void push_path_string(std::vector<std::string>& parts, std::string_view value) {
    if (value.empty()) return;
    if (std::find(parts.begin(), parts.end(), value) != parts.end()) return;
    parts.emplace_back(value);
}

void push_path_part(std::vector<std::string>& parts, const std::filesystem::path& path) {
    push_path_string(parts, text::to_valid_utf8(path.string()));
}

std::optional<std::string> probe_login_shell_path(const std::string& shell, std::chrono::milliseconds timeout) {
    const std::string marker = "__BRANTOVO_PATH_" + std::to_string(getpid()) + "__";
    const std::string script = "echo \"" + marker + "${PATH}" + marker + "\"";
    platform::SpawnRequest request;
    request.argv = {shell, "-i", "-l", "-c", script};
    // Its own group, so a hung profile's children go down with it.
    request.group = platform::ProcessGroup::Own;
    request.out = platform::Stream::Pipe;
    request.err = platform::Stream::Null;
    auto child = platform::spawn_child(request);
    if (!child) return std::nullopt;
    const pid_t pid = child->pid;
    const int out = child->out;
    fcntl(out, F_SETFL, O_NONBLOCK);
    std::string output;
    const auto deadline = runtime::Clock::now() + timeout;
    int status = 0;
    bool exited = false;
    while (true) {
        // Read as we go so a chatty profile cannot fill the pipe and stall the shell.
        drain(out, output);
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            exited = true;
            break;
        }
        if (w < 0 || runtime::Clock::now() >= deadline) break;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - runtime::Clock::now());
        runtime::sleep_blocking_real(std::clamp(left, std::chrono::microseconds(1000), std::chrono::microseconds(50'000)));
    }
    if (!exited) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        close(out);
        return std::nullopt;
    }
    drain(out, output);
    close(out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::string decoded = text::to_valid_utf8(output);
    auto first = decoded.find(marker);
    if (first == std::string::npos) return std::nullopt;
    auto begin = first + marker.size();
    auto second = decoded.find(marker, begin);
    if (second == std::string::npos) return std::nullopt;
    std::string path = decoded.substr(begin, second - begin);
    if (path.size() <= 10) return std::nullopt;
    return path;
}

struct ProgramSearch::ShellPath {
    std::once_flag once;
    std::optional<std::string> value;
};

ProgramSearch::ProgramSearch() : ProgramSearch(std::nullopt) {}

ProgramSearch::ProgramSearch(std::optional<std::filesystem::path> home, std::optional<std::string> path,
                             std::optional<std::string> shell)
    : home_(std::move(home)), path_(utf8_or_none(std::move(path))), shell_(utf8_or_none(std::move(shell))),
      shell_path_(std::make_shared<ShellPath>()) {
    if (home_ && home_->empty()) home_.reset();
}

std::optional<std::string> ProgramSearch::login_shell_path() const {
    std::call_once(shell_path_->once, [this] {
        std::string shell = shell_.value_or("/bin/zsh");
        auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::scaled(3s));
        shell_path_->value = probe_login_shell_path(shell, std::max(timeout, std::chrono::milliseconds(1)));
    });
    return shell_path_->value;
}

std::string ProgramSearch::augmented_path() const {
    std::vector<std::string> parts = split_colon(path_.value_or(""));
    if (auto exe = current_exe()) {
        auto dir = exe->parent_path();
        if (dir.has_parent_path() && dir.parent_path() != dir)
            push_path_part(parts, dir.parent_path() / "Resources" / "nodejs" / "bin");
        push_path_part(parts, dir / "nodejs" / "bin");
    }
    for (const char* p : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin", "/usr/bin", "/bin"})
        push_path_string(parts, p);
    // A home that is not UTF-8 text adds no folders.
    if (home_ && text::is_valid_utf8(home_->native())) {
        const std::filesystem::path& h = *home_;
        push_path_part(parts, h / core::kDataFolderName / "npm-global" / "bin");
        push_path_part(parts, h / core::kDataFolderName / "bin");
        push_path_part(parts, h / ".local" / "bin");
        push_path_part(parts, h / ".bun" / "bin");
    }
    if (auto shell_path = login_shell_path())
        for (const auto& part : split_colon(*shell_path)) push_path_string(parts, part);
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += ':';
        joined += parts[i];
    }
    return joined;
}

std::optional<std::filesystem::path> ProgramSearch::find(std::string_view name) const {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    for (const auto& element : split_colon(augmented_path())) {
        if (element.empty() || element.front() != '/') continue;
        std::filesystem::path candidate = std::filesystem::path(element) / name;
        struct stat st{};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

} // namespace pm::core::system_binary
