// pm/ids.hpp: identifiers and secrets from the operating system's CSPRNG.
#pragma once
#include <cstddef>
#include <string>

namespace pm {

// Random version-4 UUID, lower case: "3f0c1e2a-7b4d-4c1e-9a2b-0123456789ab".
std::string uuid_v4();

// `bytes` random bytes as lower-case hex (2 * bytes characters), for tokens and nonces.
std::string random_token(std::size_t bytes);

// `bytes` raw random bytes.
std::string random_bytes(std::size_t bytes);

} // namespace pm
