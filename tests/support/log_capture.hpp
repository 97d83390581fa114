// Lines the program logs during a test, captured from the logger's diagnostic sink.
#pragma once
#include "core/logger.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::test {

// Captures the unified log's diagnostic lines for the test's lifetime. Defined in
// log_capture.cpp, compiled once rather than in every test file that includes this.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    std::vector<std::pair<core::LogLevel, std::string>> lines() const;
    // Lines that contain `needle`.
    std::vector<std::pair<core::LogLevel, std::string>> containing(const std::string& needle) const;
    bool has(const std::string& needle) const;
    // How many lines contain `needle`.
    std::size_t count(std::string_view needle) const;
    // Every line, one a row, for a failure message.
    std::string all() const;
    // The lines' texts, in order.
    std::vector<std::string> texts() const;
    // Waits (real time) until a line contains `needle`.
    bool wait_for(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct State;
    // The sink holds the lines by a shared pointer: a thread may still be inside it when the
    // capture ends, and must not write into a destroyed capture.
    std::shared_ptr<State> state_;
};

} // namespace pm::test
