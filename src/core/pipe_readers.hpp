// core/pipe_readers.hpp: the threads that read a child's output pipes line by line (its log
// readers). They belong to the child's record (ChildTree keeps them): whoever reaps the child
// ends them once the pipes have reached their end, so none outlives the program's exit.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace pm::core {

// Gets each line without its "\n" or "\r\n"; a line that is not valid UTF-8 is skipped.
using LineHandler = std::function<void(std::string_view line)>;

class PipeReaders {
public:
    PipeReaders();
    PipeReaders(PipeReaders&& other) noexcept;
    // Ends the readers it held first.
    PipeReaders& operator=(PipeReaders&& other) noexcept;
    PipeReaders(const PipeReaders&) = delete;
    PipeReaders& operator=(const PipeReaders&) = delete;
    // finish() with no grace.
    ~PipeReaders();

    // A thread that reads `fd` (8 KiB at a time; the descriptor becomes its own and is closed at
    // its end) and hands `on_line` each line until the pipe's end. When no thread can be made the
    // descriptor is closed and nothing is read.
    void start(int fd, LineHandler on_line);
    bool empty() const;
    // Waits up to `grace` for every pipe to reach its end, which a process that left the child's
    // group may hold off for ever; then each reader takes what its pipe holds at once and ends.
    // Joins them all. Idempotent; readers started later are ended by the next call.
    void finish(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

    struct Shared;

private:
    std::unique_ptr<Shared> shared_;
};

} // namespace pm::core
