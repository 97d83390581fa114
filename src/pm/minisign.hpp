// pm/minisign.hpp: minisign signature checks (Ed25519; "ED" signs the BLAKE2b-512 hash of the
// data, legacy "Ed" the data itself). Both the key and the signature come as Base64 of their
// whole minisign files; the key id, the signature and the trusted comment's signature are checked.
#pragma once
#include "pm/result.hpp"
#include <array>
#include <cstdint>
#include <memory>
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

// ---- The files as text, with the kind of each refusal ----
enum class MinisignFault {
    Encoding,      // malformed key or signature data
    Verification,  // the signature or the trusted comment's signature does not verify
    KeyMismatch,   // signed by another key than the one given
    Algorithm,     // an unknown signature algorithm
    NotPrehashed,  // a legacy signature offered to the streaming check
};
// "Invalid encoding in minisign data", "The signature verification failed", ...
std::string_view minisign_fault_text(MinisignFault fault);

struct MinisignSignature {
    bool prehashed = true;  // "ED"; false for legacy "Ed"
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};
// The text of a public-key file and of a signature file (not Base64 of them).
Result<MinisignPublicKey, MinisignFault> decode_minisign_public_key_file(std::string_view text);
Result<MinisignSignature, MinisignFault> decode_minisign_signature_file(std::string_view text);
// Either kind over data in memory: key id, signature, then the trusted comment's signature.
Result<void, MinisignFault> minisign_check(const MinisignPublicKey& key, const MinisignSignature& signature,
                                           std::string_view data);

// Pre-hashed signatures over data fed in pieces (BLAKE2b-512 as it goes), so a large file is
// never held whole. start() refuses a key id of another key (KeyMismatch) and legacy
// signatures (NotPrehashed), which sign the data itself and cannot be streamed.
class MinisignStreamVerifier {
public:
    static Result<MinisignStreamVerifier, MinisignFault> start(const MinisignPublicKey& key,
                                                               const MinisignSignature& signature);
    MinisignStreamVerifier(MinisignStreamVerifier&&) noexcept;
    MinisignStreamVerifier& operator=(MinisignStreamVerifier&&) noexcept;
    ~MinisignStreamVerifier();
    void update(std::string_view chunk);
    Result<void, MinisignFault> finish();

private:
    MinisignStreamVerifier();
    struct State;
    std::unique_ptr<State> state_;
};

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
