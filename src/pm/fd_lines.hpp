// pm/fd_lines.hpp: a child's output read line by line, as its log readers want it.
#pragma once
#include "pm/strings.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <unistd.h>

namespace pm {

// Reads `fd` to its end (8 KiB at a time), then closes it. `on_line` gets each line without its
// "\n" or "\r\n"; a line that is not valid UTF-8 is dropped, as is nothing else.
template <class F>
void read_fd_lines(int fd, F on_line) {
    std::string pending;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
            std::string_view line(pending.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (is_valid_utf8(line)) on_line(line);
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty() && is_valid_utf8(pending)) on_line(std::string_view(pending));
    ::close(fd);
}

} // namespace pm
