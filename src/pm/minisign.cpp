/*
 * Makes and checks Ed25519 signatures in the minisign text format, using libsodium. One reading
 * path takes Base64-wrapped files and answers with error texts and the trusted comment; the other
 * takes plain file text, decodes it into structs and answers with MinisignFault values. In both, a
 * first signature covers the data or its hash, and a second covers the first signature plus the
 * trusted comment. On the struct path, the decoded key and signature go to minisign_check with the
 * whole data, or to the stream verifier: start, update with the chunks in order, then finish.
 */
#include "pm/minisign.hpp"

#include "pm/base64.hpp"

#include <cstring>
#include <mutex>
#include <sodium.h>
#include <stdexcept>
#include <vector>

namespace pm {

namespace {

void ensure_sodium() {
    static std::once_flag once;
    // If the lambda throws, the flag stays unset and the next call tries again. sodium_init
    // returns 1 when it was already initialised, so only negative results are failures.
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    });
}

// Splits on '\n' and drops one '\r' before it, so "a\r\nb\n" gives "a" and "b", with no empty line
// after the final newline. Empty lines in the middle are kept. The views point into `text`, which
// must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Unkeyed BLAKE2b at the longest output, 64 raw bytes. The stream verifier has to use the same
// length, because a BLAKE2b digest of another length is a different hash, not a prefix of this
// one.
std::string prehash(std::string_view data) {
    std::string hash(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    return hash;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// Ends in a space, unlike the prefix above: what follows it is exactly the comment text that gets
// signed.
constexpr std::string_view kTrusted = "trusted comment: ";

} // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file) {
    auto file = base64_decode(base64_file);
    if (!file) return error("public key is not Base64: " + file.error());
    auto lines = lines_of(*file);
    // substr clamps to the line's length, so a line shorter than the prefix just compares unequal.
    if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
        return error("public key file has no untrusted comment line");
    auto raw = base64_decode(lines[1]);
    // 42 bytes: 2 of algorithm, 8 of key id, 32 of public key. The size test comes first, so the
    // copies below stay inside the buffer.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return error("public key line is not an Ed25519 key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

// Gives back the trusted comment, and only after both signatures have verified.
Result<std::string> minisign_verify(const MinisignPublicKey& key, std::string_view signature_base64_file,
                                    std::string_view data) {
    ensure_sodium();
    auto file = base64_decode(signature_base64_file);
    if (!file) return error("signature is not Base64: " + file.error());
    auto lines = lines_of(*file);
    if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
        lines[2].substr(0, kTrusted.size()) != kTrusted)
        return error("signature file is malformed");
    auto signature = base64_decode(lines[1]);
    // 74 bytes: 2 of algorithm, 8 of key id, 64 of signature.
    if (!signature || signature->size() != 74) return error("signature line is malformed");
    auto algorithm = signature->substr(0, 2);
    if (algorithm != "ED" && algorithm != "Ed") return error("unsupported signature algorithm");
    // Compared ahead of the signature so that a wrong key gets its own message instead of a plain
    // verification failure.
    if (std::memcmp(signature->data() + 2, key.key_id.data(), 8) != 0)
        return error("signature was made with another key (key id mismatch)");
    // "ED" signs the 64-byte hash of the data, "Ed" the data itself.
    std::string signed_data = algorithm == "ED" ? prehash(data) : std::string(data);
    const auto* sig = reinterpret_cast<const unsigned char*>(signature->data() + 10);
    if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(signed_data.data()), signed_data.size(),
                                    key.key.data()) != 0)
        return error("signature verification failed");
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return error("trusted comment signature is malformed");
    std::string comment(lines[2].substr(kTrusted.size()));
    // The signature bytes without algorithm and key id, then the comment without its prefix: for
    // the comment "hello", 64 + 5 = 69 bytes. This ties the comment to this one signature.
    std::string covered = signature->substr(10, 64) + comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                    key.key.data()) != 0)
        return error("trusted comment signature verification failed");
    return comment;
}

MinisignKeyPair minisign_generate_key_pair() {
    ensure_sodium();
    MinisignKeyPair pair;
    std::array<unsigned char, 32> pk{};
    crypto_sign_keypair(pk.data(), pair.secret.data());
    randombytes_buf(pair.key_id.data(), pair.key_id.size());
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(pair.key_id.data()), 8);
    raw.append(reinterpret_cast<const char*>(pk.data()), 32);
    // Base64 twice: the 42 raw bytes become a 56-character line, and the whole two-line file is
    // then encoded again, the form parse_minisign_public_key undoes.
    pair.public_key_file_base64 = base64_encode("untrusted comment: minisign public key\n" + base64_encode(raw) + "\n");
    return pair;
}

// `legacy` signs the data itself under "Ed"; otherwise its hash is signed under "ED". The stream
// verifier takes only the second kind.
std::string minisign_sign(const MinisignKeyPair& pair, std::string_view data, std::string_view trusted_comment,
                          bool legacy) {
    ensure_sodium();
    std::string signed_data = legacy ? std::string(data) : prehash(data);
    std::array<unsigned char, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_data.data()),
                         signed_data.size(), pair.secret.data());
    std::string line = legacy ? "Ed" : "ED";
    line.append(reinterpret_cast<const char*>(pair.key_id.data()), 8);
    line.append(reinterpret_cast<const char*>(sig.data()), 64);
    std::string covered(reinterpret_cast<const char*>(sig.data()), 64);
    covered += trusted_comment;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                         pair.secret.data());
    // The order of the four lines is what the readers index by: comment, signature, trusted
    // comment, signature over the comment.
    std::string file = "untrusted comment: signature from minisign secret key\n" + base64_encode(line) + "\n" +
                       std::string(kTrusted) + std::string(trusted_comment) + "\n" +
                       base64_encode(std::string_view(reinterpret_cast<const char*>(global.data()), 64)) + "\n";
    return base64_encode(file);
}

std::string_view minisign_fault_text(MinisignFault fault) {
    switch (fault) {
    case MinisignFault::Encoding: return "Invalid encoding in minisign data";
    case MinisignFault::Verification: return "The signature verification failed";
    case MinisignFault::KeyMismatch: return "The signature was created with a different key than the one provided";
    case MinisignFault::Algorithm: return "This signature algorithm is not supported by this implementation";
    case MinisignFault::NotPrehashed: return "Legacy signatures cannot be verified as a stream";
    }
    // Reached only by a value that is none of the enumerators.
    return "Invalid encoding in minisign data";
}

// Takes the file text with the outer Base64 already removed. A wrong size is Encoding; the right
// size with another algorithm tag is Algorithm.
Result<MinisignPublicKey, MinisignFault> decode_minisign_public_key_file(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
        return tl::unexpected(MinisignFault::Encoding);
    auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 42) return tl::unexpected(MinisignFault::Encoding);
    if (raw->substr(0, 2) != "Ed") return tl::unexpected(MinisignFault::Algorithm);
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

// Checks form only; nothing is verified until the result goes through minisign_check or a stream
// verifier.
Result<MinisignSignature, MinisignFault> decode_minisign_signature_file(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
        lines[2].substr(0, kTrusted.size()) != kTrusted)
        return tl::unexpected(MinisignFault::Encoding);
    auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 74) return tl::unexpected(MinisignFault::Encoding);
    auto algorithm = raw->substr(0, 2);
    if (algorithm != "ED" && algorithm != "Ed") return tl::unexpected(MinisignFault::Algorithm);
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return tl::unexpected(MinisignFault::Encoding);
    MinisignSignature sig;
    sig.prehashed = algorithm == "ED";
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

namespace {

// `signed_data` is what was really signed, the digest or the raw data; the caller chooses by
// `prehashed`. Both failures give the same fault.
Result<void, MinisignFault> minisign_check_signed(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                  std::string_view signed_data) {
    ensure_sodium();
    if (crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(signed_data.data()),
                                    signed_data.size(), key.key.data()) != 0)
        return tl::unexpected(MinisignFault::Verification);
    std::string covered(reinterpret_cast<const char*>(sig.signature.data()), 64);
    covered += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(covered.data()),
                                    covered.size(), key.key.data()) != 0)
        return tl::unexpected(MinisignFault::Verification);
    return {};
}

} // namespace

Result<void, MinisignFault> minisign_check(const MinisignPublicKey& key, const MinisignSignature& signature,
                                           std::string_view data) {
    if (signature.key_id != key.key_id) return tl::unexpected(MinisignFault::KeyMismatch);
    // The temporary digest lives until the call returns, so the view of it stays valid.
    if (signature.prehashed) return minisign_check_signed(key, signature, prehash(data));
    return minisign_check_signed(key, signature, data);
}

// Lives on the heap, so moving a verifier hands over the pointer and leaves the running hash where
// it is.
struct MinisignStreamVerifier::State {
    MinisignPublicKey key;
    MinisignSignature signature;
    crypto_generichash_state hash{};
};

MinisignStreamVerifier::MinisignStreamVerifier() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is complete, as destroying it requires. A moved-from verifier has no
// state: it may be assigned to or destroyed, but not updated or finished.
MinisignStreamVerifier::MinisignStreamVerifier(MinisignStreamVerifier&&) noexcept = default;
MinisignStreamVerifier& MinisignStreamVerifier::operator=(MinisignStreamVerifier&&) noexcept = default;
MinisignStreamVerifier::~MinisignStreamVerifier() = default;

Result<MinisignStreamVerifier, MinisignFault> MinisignStreamVerifier::start(const MinisignPublicKey& key,
                                                                            const MinisignSignature& signature) {
    ensure_sodium();
    if (signature.key_id != key.key_id) return tl::unexpected(MinisignFault::KeyMismatch);
    // A legacy signature covers the data itself, which would have to be held whole; a prehashed
    // one needs only the running hash.
    if (!signature.prehashed) return tl::unexpected(MinisignFault::NotPrehashed);
    MinisignStreamVerifier verifier;
    verifier.state_->key = key;
    verifier.state_->signature = signature;
    crypto_generichash_init(&verifier.state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    return verifier;
}

// Chunk sizes don't matter, only their order: "ab" then "c" hashes like "abc".
void MinisignStreamVerifier::update(std::string_view chunk) {
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
}

// Call once, after the last update, since finalising ends the hash. With no updates it checks the
// signature against empty data.
Result<void, MinisignFault> MinisignStreamVerifier::finish() {
    std::string digest(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash_final(&state_->hash, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
    return minisign_check_signed(state_->key, state_->signature, digest);
}

} // namespace pm
