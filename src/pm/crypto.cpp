/*
 * Computes SHA-256 digests and HMAC-SHA256 codes through OpenSSL, and compares secrets without
 * leaking where they differ. Data can come as one piece, as a stream of chunks or from a file, and
 * the hex forms pass the raw digest through hex_lower. A failing OpenSSL call throws, while a file
 * that cannot be opened or read comes back as an error result.
 */
#include "pm/crypto.hpp"

#include "pm/strings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdexcept>

namespace pm {

std::string sha256_bytes(std::string_view data) {
    // Sized for the largest digest OpenSSL offers; len reports how much was really written, 32
    // bytes for SHA-256.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP_Digest(SHA-256) failed");
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256_bytes(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // OpenSSL wants a non-null key pointer even for an empty key.
    static const unsigned char empty = 0;
    const void* key_ptr = key.empty() ? &empty : static_cast<const void*>(key.data());
    if (!HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), md, &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) { return hex_lower(hmac_sha256(key, data)); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    // The context is kept as a void pointer so that the header needs no OpenSSL types; each method
    // casts it back.
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP_DigestInit_ex(SHA-256) failed");
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// Only the order of the bytes matters, not where the chunks are cut: "ab" then "c" gives the
// digest of "abc".
void Sha256Stream::update(std::string_view chunk) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), chunk.data(), chunk.size()) != 1)
        throw std::runtime_error("EVP_DigestUpdate failed");
}

std::string Sha256Stream::final_hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len) != 1)
        throw std::runtime_error("EVP_DigestFinal_ex failed");
    return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
    // The smart pointers close the file and free the context on each way out, exceptions included.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return error("cannot open " + path.string() + ": " + std::strerror(errno));
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP_DigestInit_ex(SHA-256) failed");
    std::string buffer(64 * 1024, '\0');
    while (true) {
        std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1)
            throw std::runtime_error("EVP_DigestUpdate failed");
        // A short count means either the end or a read error, and only ferror tells them apart. A
        // file of 150000 bytes arrives as 65536, 65536 and 18928. One of exactly 65536 needs a
        // second read that returns 0. On Linux a folder can be opened but not read, so it fails
        // here.
        if (n < buffer.size()) {
            if (std::ferror(file.get())) return error("cannot read " + path.string() + ": " + std::strerror(errno));
            break;
        }
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) throw std::runtime_error("EVP_DigestFinal_ex failed");
    return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Different lengths return early, so the length itself is not hidden, only the position of a
    // difference. Two empty texts are equal without a call on their possibly null pointers.
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace pm
