// support/display_session.hpp: a private desktop session for tests that mean a real window: an
// Xvfb server that picks its own display (-displayfd, no TCP) and a private session bus
// (dbus-daemon --session). Both are children of the test and end with it.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace pm::test {

class DisplaySession {
public:
    DisplaySession();
    ~DisplaySession();
    DisplaySession(const DisplaySession&) = delete;
    DisplaySession& operator=(const DisplaySession&) = delete;

    bool ready() const { return !display_.empty() && !bus_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& display() const { return display_; }  // ":<n>"
    const std::string& bus_address() const { return bus_; }
    const std::string& runtime_dir() const { return runtime_dir_; }
    // What a child needs to use the session: DISPLAY, the bus, a runtime folder, X11 only.
    std::vector<std::string> environment() const;
    // Runs a shell command with the session's display and bus; its standard output.
    std::string output_of(const std::string& command) const;

private:
    pid_t xvfb_ = -1;
    pid_t bus_daemon_ = -1;
    std::string display_;
    std::string bus_;
    std::string runtime_dir_;
    std::string error_;
};

} // namespace pm::test
