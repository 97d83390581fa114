// Lines the program logs during a test, captured from the logger's diagnostic sink.
#pragma once
#include "core/logger.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pm::test {

// Captures the unified log's diagnostic lines for the test's lifetime.
class LogCapture {
public:
    // The sink holds the lines by a shared pointer: a thread may still be inside it when the
    // capture ends, and must not write into a destroyed capture.
    LogCapture() {
        core::set_diagnostic_sink([state = state_](core::LogLevel level, std::string_view message) {
            std::lock_guard lock(state->mutex);
            state->lines.emplace_back(level, std::string(message));
        });
    }
    ~LogCapture() { core::set_diagnostic_sink(nullptr); }
    std::vector<std::pair<core::LogLevel, std::string>> lines() const {
        std::lock_guard lock(state_->mutex);
        return state_->lines;
    }
    // Lines that contain `needle`.
    std::vector<std::pair<core::LogLevel, std::string>> containing(const std::string& needle) const {
        std::vector<std::pair<core::LogLevel, std::string>> out;
        for (auto& l : lines())
            if (l.second.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    bool has(const std::string& needle) const { return !containing(needle).empty(); }
    // How many lines contain `needle`.
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (auto& l : lines()) n += l.second.find(needle) != std::string::npos;
        return n;
    }
    // Every line, one a row, for a failure message.
    std::string all() const {
        std::string out;
        for (auto& l : lines()) out += l.second + "\n";
        return out;
    }
    // The lines' texts, in order.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(l.second);
        return out;
    }
    // Waits (real time) until a line contains `needle`.
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (has(needle)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::pair<core::LogLevel, std::string>> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace pm::test
