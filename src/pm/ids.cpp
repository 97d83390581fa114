#include "pm/ids.hpp"

#include "pm/strings.hpp"

#include <algorithm>
#include <openssl/rand.h>
#include <stdexcept>

namespace pm {

std::string random_bytes(std::size_t bytes) {
    std::string out(bytes, '\0');
    auto* data = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t done = 0; done < bytes;) {
        int chunk = static_cast<int>(std::min<std::size_t>(bytes - done, 1 << 20));
        // RAND_bytes fails only when the OS entropy source is unusable; no id or secret can be made then.
        if (RAND_bytes(data + done, chunk) != 1) throw std::runtime_error("RAND_bytes failed");
        done += static_cast<std::size_t>(chunk);
    }
    return out;
}

std::string random_token(std::size_t bytes) { return hex_lower(random_bytes(bytes)); }

std::string uuid_v4() {
    std::string b = random_bytes(16);
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);  // RFC 4122 variant
    std::string hex = hex_lower(b);
    std::string out;
    out.reserve(36);
    out.append(hex, 0, 8).append("-").append(hex, 8, 4).append("-").append(hex, 12, 4).append("-");
    out.append(hex, 16, 4).append("-").append(hex, 20, 12);
    return out;
}

} // namespace pm
