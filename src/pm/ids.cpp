#include "pm/ids.hpp"

#include "pm/strings.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/random.h>

namespace pm {

std::string random_bytes(std::size_t bytes) {
    std::string out(bytes, '\0');
    for (std::size_t done = 0; done < bytes;) {
        // The kernel's generator itself: OpenSSL's, seeded from it, would load its configuration
        // and providers for the first id of every start.
        auto n = ::getrandom(out.data() + done, bytes - done, 0);
        if (n < 0 && errno == EINTR) continue;
        // It fails only when the OS entropy source is unusable; no id or secret can be made then.
        if (n < 0) throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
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
