// net/loopback_failure.hpp: the kind of failure an error text of the loopback client names. A
// connect failure means the request never reached the server, so the caller knows the peer
// cannot have acted on it.
#pragma once
#include <string_view>

namespace pm::net {

enum class LoopbackFailure { Connect, Timeout, Cancelled, Response, TooLarge, Other };
LoopbackFailure classify_loopback_error(std::string_view error_text);

} // namespace pm::net
