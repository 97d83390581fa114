/*
 * Collects log lines through a sink that the constructor installs and the destructor removes. The
 * sink appends under a mutex, and the queries work on the copy that lines() takes under the same
 * mutex, so their searching does not hold up a logging thread.
 */
#include "support/log_capture.hpp"

#include <mutex>
#include <thread>

namespace pm::test {

struct LogCapture::State {
    std::mutex mutex;
    std::vector<std::pair<core::LogLevel, std::string>> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    core::set_diagnostic_sink([state = state_](core::LogLevel level, std::string_view message) {
        std::lock_guard lock(state->mutex);
        // Copied into a string, since the view need not outlive this call.
        state->lines.emplace_back(level, std::string(message));
    });
}

LogCapture::~LogCapture() { core::set_diagnostic_sink(nullptr); }

std::vector<std::pair<core::LogLevel, std::string>> LogCapture::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::vector<std::pair<core::LogLevel, std::string>> LogCapture::containing(const std::string& needle) const {
    std::vector<std::pair<core::LogLevel, std::string>> out;
    for (auto& l : lines())
        if (l.second.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

bool LogCapture::has(const std::string& needle) const { return !containing(needle).empty(); }

std::size_t LogCapture::count(std::string_view needle) const {
    std::size_t n = 0;
    // Adds 0 or 1 for each line: a line holding the needle twice counts once.
    for (auto& l : lines()) n += l.second.find(needle) != std::string::npos;
    return n;
}

std::string LogCapture::all() const {
    std::string out;
    for (auto& l : lines()) out += l.second + "\n";
    return out;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    for (auto& l : lines()) out.push_back(l.second);
    return out;
}

// Polls every 5 ms, copying the lines each time; a zero limit returns false without looking.
bool LogCapture::wait_for(const std::string& needle, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (has(needle)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace pm::test
