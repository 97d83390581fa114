/*
 * Checks minisign signatures through two entry points, one for bytes in memory and one for a file
 * on disk, with the same content behind both. One key pair is trusted through the settings and a
 * second one signs as a stranger, and the table gives the outcome expected from each entry point.
 * The last part turns this round: the signatures are good and the configured public key is
 * spoiled.
 */
#include "codex_fixture.hpp"

#include "managed_codex/manifest.hpp"

namespace pm::managed_codex {
namespace {

namespace fs = std::filesystem;

// The trusted comment of a signature file changed after signing.
std::string minisign_with_comment(const std::string& signature_base64, const std::string& comment) {
    // The signature lines are kept and only the comment text between them is swapped. The
    // signature over the data therefore still fits, while the one that covers the trusted comment
    // does not. The input must decode and must contain a trusted comment line.
    auto text = *base64_decode(signature_base64);
    // The leading line feed matters: the first line of the file, "untrusted comment: ", also
    // contains "trusted comment: " and would otherwise be found first.
    auto start = text.find("\ntrusted comment: ") + std::string("\ntrusted comment: ").size();
    auto end = text.find('\n', start);
    return base64_encode(text.substr(0, start) + comment + text.substr(end));
}

TEST(CodexMinisign, BytesAndFilesAgainstTheTrustedKey) {
    test::TempHome home;
    test::MinisignTool tool(home.path() / "keys");
    test::MinisignTool stranger(home.path() / "stranger");
    DownloadSettings settings;
    settings.public_key_base64 = tool.public_key_base64();
    const std::string data = "manifest bytes\n";
    auto file = home.path() / "artifact.bin";
    test::codex_write_file(file, data);

    struct Case {
        const char* what;
        std::string signature;
        std::string bytes_expected;
        std::string file_expected;
    };
    const std::string other = "The signature was created with a different key than the one provided";
    // The two entry points notice a foreign key at different stages. The file check already fails
    // while setting up its verifier, whereas the byte check reports a signature mismatch, so the
    // prefixes differ while the reason after them is the same.
    const Case cases[] = {
        {"pre-hashed", tool.sign(data), "ok", "ok"},
        {"legacy", tool.sign(data, true), "ok", "ok"},
        {"another key", stranger.sign(data), "[managed-codex] manifest signature signature mismatch: " + other,
         "[managed-codex] Cannot initialize artifact signature verifier: " + other},
        {"another key, legacy", stranger.sign(data, true), "[managed-codex] manifest signature signature mismatch: " + other,
         "[managed-codex] Cannot initialize artifact signature verifier: " + other},
        {"changed trusted comment", minisign_with_comment(tool.sign(data), "forged"),
         "[managed-codex] manifest signature signature mismatch: The signature verification failed",
         "[managed-codex] Artifact signature mismatch: The signature verification failed"},
        {"other data", tool.sign("something else"),
         "[managed-codex] manifest signature signature mismatch: The signature verification failed",
         "[managed-codex] Artifact signature mismatch: The signature verification failed"},
        {"not Base64 at all", "@@@", "[managed-codex] Invalid manifest signature base64: ", "[managed-codex] Invalid artifact signature base64: "},
        {"Base64 of no signature", base64_encode("hello"),
         "[managed-codex] Invalid manifest signature: Invalid encoding in minisign data",
         "[managed-codex] Invalid artifact signature: Invalid encoding in minisign data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last argument is a label that goes into the error text, which explains the doubled
        // word in "manifest signature signature mismatch".
        auto bytes = verify_minisign_bytes(settings, data, c.signature, "manifest signature");
        auto on_disk = verify_minisign_file(settings, file, c.signature);
        std::string got_bytes = bytes ? "ok" : bytes.error();
        std::string got_file = on_disk ? "ok" : on_disk.error();
        // Only the start is compared, because the text for bad Base64 goes on with the decoder's
        // own detail.
        EXPECT_TRUE(got_bytes.starts_with(c.bytes_expected)) << got_bytes;
        EXPECT_TRUE(got_file.starts_with(c.file_expected)) << got_file;
    }

    settings.public_key_base64 = "not base64!";
    EXPECT_TRUE(verify_minisign_bytes(settings, data, tool.sign(data), "manifest signature")
                    .error()
                    .starts_with("[managed-codex] Invalid public key base64: "));
    // This key is valid Base64 around a malformed minisign key, so it passes the first decoding
    // step and fails in the second.
    settings.public_key_base64 = base64_encode("untrusted comment: x\nAAAA\n");
    EXPECT_EQ(verify_minisign_bytes(settings, data, tool.sign(data), "manifest signature").error(),
              "[managed-codex] Invalid minisign public key: Invalid encoding in minisign data");
    settings.public_key_base64.clear();
    EXPECT_FALSE(verify_minisign_file(settings, file, tool.sign(data)));
}

} // namespace
} // namespace pm::managed_codex
