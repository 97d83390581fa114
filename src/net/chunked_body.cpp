#include "net/chunked_body.hpp"

#include <algorithm>
#include <cstring>

namespace pm::net {

namespace {
// Beyond these a peer is sending framing, not a body.
constexpr std::size_t kMaxSizeLine = 4096;
constexpr std::size_t kMaxTrailerLine = 64 * 1024;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

std::size_t ChunkedBody::decode(char* bytes, std::size_t size) {
    std::size_t in = 0, out = 0;
    while (in < size) {
        if (state_ == State::Data) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, size - in));
            if (out != in) std::memmove(bytes + out, bytes + in, n);
            in += n;
            out += n;
            left_ -= n;
            if (left_ == 0) state_ = State::DataCr;
            continue;
        }
        if (state_ == State::Done || state_ == State::Failed) break;
        const char c = bytes[in++];
        switch (state_) {
        case State::Size:
        case State::SizeSpace:
        case State::Extension:
            if (++line_ > kMaxSizeLine) {
                fail(Fault::BadChunk);
                break;
            }
            if (c == '\r') {
                if (digits_ == 0) fail(Fault::BadChunk);
                else state_ = State::SizeLf;
            } else if (state_ == State::Extension) {
                // Extensions are ignored, but a line end inside one is no extension.
                if (c == '\n') fail(Fault::BadExtension);
            } else if (c == ';') {
                if (digits_ == 0) fail(Fault::BadChunk);
                else state_ = State::Extension;
            } else if (c == ' ' || c == '\t') {
                if (digits_ == 0) fail(Fault::BadChunk);
                else state_ = State::SizeSpace;
            } else if (const int v = hex_value(c); v >= 0 && state_ == State::Size) {
                if (left_ > (~std::uint64_t{0} >> 4)) fail(Fault::BadChunk);   // would overflow
                left_ = left_ * 16 + static_cast<unsigned>(v);
                ++digits_;
            } else {
                fail(Fault::BadChunk);
            }
            break;
        case State::SizeLf:
            if (c != '\n') {
                fail(Fault::BadChunk);
                break;
            }
            line_ = 0;
            digits_ = 0;
            state_ = left_ == 0 ? State::TrailerStart : State::Data;
            break;
        case State::DataCr: expect(c, '\r', State::DataLf, Fault::BadChunk); break;
        case State::DataLf: expect(c, '\n', State::Size, Fault::BadChunk); break;
        case State::TrailerStart:
            if (c == '\r') state_ = State::EndLf;
            else if (c == '\n') fail(Fault::BadTrailer);
            else {
                line_ = 1;
                state_ = State::TrailerLine;
            }
            break;
        case State::TrailerLine:
            if (c == '\r') state_ = State::TrailerLf;
            else if (c == '\n' || ++line_ > kMaxTrailerLine) fail(Fault::BadTrailer);
            break;
        case State::TrailerLf: expect(c, '\n', State::TrailerStart, Fault::BadTrailer); break;
        case State::EndLf: expect(c, '\n', State::Done, Fault::BadTrailer); break;
        default: break;
        }
    }
    return out;
}

} // namespace pm::net
