// pm/minisign.hpp: minisign signature checks (Ed25519; "ED" signs the BLAKE2b-512 hash of the
// data, legacy "Ed" the data itself). Both the key and the signature come as Base64 of their
// whole minisign files; the key id, the signature and the trusted comment's signature are checked.
#pragma once
#include "pm/result.hpp"
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pm {

struct MinisignPublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};
// Base64 of a public-key file ("untrusted comment: ...\n<base64 key>\n").
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file);

// Success when `signature_base64_file` (Base64 of a signature file) signs `data` with `key`.
// Gives the trusted comment.
Result<std::string> minisign_verify(const MinisignPublicKey& key, std::string_view signature_base64_file,
                                    std::string_view data);

// For tests and tools: a key pair and signature files in the same formats.
struct MinisignKeyPair {
    std::string public_key_file_base64;
    std::array<unsigned char, 64> secret{};
    std::array<unsigned char, 8> key_id{};
};
MinisignKeyPair minisign_generate_key_pair();
// "ED" (prehashed) unless `legacy`.
std::string minisign_sign(const MinisignKeyPair& pair, std::string_view data, std::string_view trusted_comment,
                          bool legacy = false);

} // namespace pm
