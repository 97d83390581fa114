// net/chunked_body.hpp: the chunked transfer coding of an HTTP/1.1 body, taken off in place, so a
// body read straight into a caller's buffer needs no second copy.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pm::net {

class ChunkedBody {
public:
    enum class Fault { None, BadChunk, BadExtension, BadTrailer };

    // Decodes `size` raw bytes at `bytes` (what follows the previous call's) and moves the body
    // bytes among them to the front of the same room; returns how many there are. Bytes after the
    // body's end are ignored. Once failed, it stays so.
    std::size_t decode(char* bytes, std::size_t size);
    bool done() const { return state_ == State::Done; }
    Fault fault() const { return fault_; }

private:
    enum class State { Size, SizeSpace, Extension, SizeLf, Data, DataCr, DataLf, TrailerStart, TrailerLine,
                       TrailerLf, EndLf, Done, Failed };
    void fail(Fault f) {
        fault_ = f;
        state_ = State::Failed;
    }
    // A byte the framing fixes: on to `next`, or the fault.
    void expect(char c, char wanted, State next, Fault f) {
        if (c == wanted) state_ = next;
        else fail(f);
    }
    State state_ = State::Size;
    Fault fault_ = Fault::None;
    std::uint64_t left_ = 0;       // of the chunk being read, or its size while its line is read
    unsigned digits_ = 0;          // of the size line
    std::size_t line_ = 0;         // bytes of the size line or trailer line so far
};

} // namespace pm::net
