/*
 * Pins the results and exact error texts of the rules for archive paths, installed records, URLs,
 * manifests, output redaction, progress throttling and stored records. Many tests run a table of
 * inputs through one function and compare text. The manifest and installed-record tables start
 * from one good sample and change it per case, so a failure points at a single rule. Clock values
 * are passed in as arguments, so no test has to sleep.
 */
#include "managed_codex/download.hpp"
#include "managed_codex/installed.hpp"
#include "managed_codex/login.hpp"
#include "managed_codex/manifest.hpp"
#include "managed_codex/path_rules.hpp"
#include "managed_codex/runner.hpp"
#include "pm/json.hpp"
#include "managed_codex/codex_fixture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace pm::managed_codex {
namespace {

using namespace std::chrono_literals;

// Folds success and failure into one string, so a table can hold either. The "ok:" prefix keeps a
// returned value apart from an error text, and the value itself is compared too, which shows how
// it was normalized.
std::string rules_err(const Result<std::string>& r) { return r ? "ok:" + *r : r.error(); }
std::string rules_err(const Result<void>& r) { return r ? "ok" : r.error(); }

TEST(CodexPathRules, ArchivePaths) {
    struct Case { std::string path; std::string expected; };
    // Covers a backslash, a doubled slash and a NUL byte. The NUL case passes its length of 3
    // explicitly, since a string built from the bare literal would stop at the NUL and become the
    // valid path "a".
    const std::string u = "Archive entry contains an unsafe separator: ";
    // Covers a leading slash, a leading dot segment and ".." at the start or in the middle. A dot
    // segment further inside is dropped instead: "x/./y" becomes "x/y".
    const std::string rel = "Archive entry must be a relative normalized path: ";
    // Covers names that Windows treats specially: a colon, a trailing dot or space, and the
    // reserved device names. Those match in any letter case and with an extension, as in "con.txt"
    // and "Aux", but not as part of a longer name such as "CONSOLE" or "con_txt".
    const std::string seg = "Archive entry contains unsafe segment: ";
    // Two limits share this text: 64 segments and 255 characters are accepted, 65 and 256 are not.
    const std::string deep = "Archive entry path is too deep or too long: ";
    std::string deep64, deep65;
    // Builds 64 one-letter segments, 64 letters and 63 slashes, so 127 characters. One more
    // segment gives 129, still far below the length limit, so only the depth can be what fails.
    for (int i = 0; i < 64; ++i) deep64 += (i ? "/a" : "a");
    deep65 = deep64 + "/a";
    // The last case has 254 letters and a dot, exactly 255 characters. It passes the length limit,
    // so its error comes from the trailing dot.
    const Case cases[] = {
        {"", "Archive entry path is empty"},
        {"a//b", u + "a//b"},
        {"a\\b", u + "a\\b"},
        {std::string("a\0b", 3), u + std::string("a\0b", 3)},
        {"/abs", rel + "/abs"},
        {"./a", rel + "./a"},
        {".", rel + "."},
        {"a/../b", rel + "a/../b"},
        {"../evil", rel + "../evil"},
        {"C:/x", seg + "C:/x"},
        {"x/con.txt", seg + "x/con.txt"},
        {"x/Aux", seg + "x/Aux"},
        {"x/lpt9.log", seg + "x/lpt9.log"},
        {"x/name.", seg + "x/name."},
        {"x/name ", seg + "x/name "},
        {"x/...", seg + "x/..."},
        {"x/./y", "ok:x/y"},
        {"a/b/", "ok:a/b"},
        {"x/COM0", "ok:x/COM0"},
        {"x/CONSOLE", "ok:x/CONSOLE"},
        {"x/.hidden", "ok:x/.hidden"},
        {"x/con_txt", "ok:x/con_txt"},
        {deep64, "ok:" + deep64},
        {deep65, deep + deep65},
        {std::string(255, 'a'), "ok:" + std::string(255, 'a')},
        {std::string(256, 'a'), deep + std::string(256, 'a')},
        {std::string(254, 'a') + ".", seg + std::string(254, 'a') + "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(rules_err(validate_relative_archive_path(c.path)), c.expected);
    }
}

TEST(CodexPathRules, ExecutablesAllowlistAndDigests) {
    EXPECT_EQ(rules_err(validate_executable_relative_path("bin/codex")), "ok:bin/codex");
    EXPECT_EQ(rules_err(validate_executable_relative_path("codex.exe")), "ok:codex.exe");
    EXPECT_EQ(rules_err(validate_executable_relative_path("tools/codex.cmd")), "ok:tools/codex.cmd");
    // The file name is compared with its case: "Codex" is refused even though its letters match.
    EXPECT_EQ(rules_err(validate_executable_relative_path("bin/Codex")),
              "Managed Codex executable must be codex/codex.exe/codex.cmd, got bin/Codex");
    EXPECT_EQ(rules_err(validate_executable_relative_path("bin/codex.sh")),
              "Managed Codex executable must be codex/codex.exe/codex.cmd, got bin/codex.sh");
    // The archive path rule on its own would reduce "bin/" to "bin", as it does with "a/b/" above,
    // so the trailing slash needs a refusal of its own.
    EXPECT_EQ(rules_err(validate_executable_relative_path("bin/")), "Managed Codex executable path must point to a file");

    EXPECT_EQ(validate_artifact_file_allowlist({}, "bin/codex").error(), "Managed Codex artifact fileAllowlist is required");
    EXPECT_EQ(validate_artifact_file_allowlist({"lib/"}, "bin/codex").error(),
              "Managed Codex fileAllowlist entries must be files, got lib/");
    EXPECT_EQ(validate_artifact_file_allowlist({"README"}, "bin/codex").error(),
              "Managed Codex fileAllowlist does not contain executable bin/codex");
    // Entries are compared after normalization, so "bin/./codex" counts as the executable. The
    // result holds the normalized names, and callers can look up plain paths in it.
    auto keys = validate_artifact_file_allowlist({"bin/./codex", "README"}, "bin/codex");
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(*keys, (std::set<std::string>{"README", "bin/codex"}));

    std::string upper(64, 'A');
    // Surrounding white space is trimmed and capitals are lowered, so digests can later be
    // compared as plain text.
    EXPECT_EQ(rules_err(normalize_sha256_hex("  " + upper + "\n")), "ok:" + std::string(64, 'a'));
    // The error quotes at most the first 16 characters: 63 letters are cut to 16, while "abc"
    // below appears whole.
    EXPECT_EQ(rules_err(normalize_sha256_hex(std::string(63, 'a'))),
              "Invalid SHA-256 value in Managed Codex manifest: aaaaaaaaaaaaaaaa");
    EXPECT_EQ(rules_err(normalize_sha256_hex(std::string(65, 'a'))),
              "Invalid SHA-256 value in Managed Codex manifest: aaaaaaaaaaaaaaaa");
    EXPECT_EQ(rules_err(normalize_sha256_hex("g" + std::string(63, 'a'))),
              "Invalid SHA-256 value in Managed Codex manifest: gaaaaaaaaaaaaaaa");
    EXPECT_EQ(rules_err(normalize_sha256_hex("abc")), "Invalid SHA-256 value in Managed Codex manifest: abc");
}

TEST(CodexInstalledRules, VersionsAndSecurity) {
    // Three numeric parts and an optional pre-release suffix are accepted, and leading zeros are
    // tolerated, as in "00.1.2".
    for (auto v : {"0.146.0", "1.2.3-beta.1", "00.1.2", "0.146.0-rc.1"}) EXPECT_TRUE(is_canonical_runtime_version(v)) << v;
    // Build metadata after a plus, a leading "v", surrounding space and an empty suffix are
    // refused along with a wrong number of parts.
    for (auto v : {"0.146", "0.146.0.1", "0.146.0-", "v0.146.0", "0.146.0+5", " 0.146.0", "0.146.", "", "0.1a.0"})
        EXPECT_FALSE(is_canonical_runtime_version(v)) << v;

    // This record satisfies the whole check. The cases below break or vary it one field at a time.
    InstalledJson base;
    base.version = "0.146.0";
    base.platform = std::string(kPlatform);
    base.manifest_signature = "sig";
    base.artifact_signature_verified = true;
    SigningVerification verification;
    verification.type = "codesign";
    verification.verified_at = "t";
    verification.team_id = std::string(64, 'a');
    base.platform_signature = verification;
    struct Case { const char* what; std::function<void(InstalledJson&)> edit; std::string platform; bool expected; };
    // The recorded platform must equal the one asked for and must also be known: "linux-x64" on
    // both sides still fails. For the artifact signature flag, null counts the same as false.
    const Case cases[] = {
        {"complete", [](InstalledJson&) {}, std::string(kPlatform), true},
        {"no manifest signature", [](InstalledJson& m) { m.manifest_signature.reset(); }, std::string(kPlatform), false},
        {"blank manifest signature", [](InstalledJson& m) { m.manifest_signature = "  "; }, std::string(kPlatform), false},
        {"artifact signature false", [](InstalledJson& m) { m.artifact_signature_verified = false; }, std::string(kPlatform), false},
        {"artifact signature null", [](InstalledJson& m) { m.artifact_signature_verified.reset(); }, std::string(kPlatform), false},
        {"no platform signature", [](InstalledJson& m) { m.platform_signature.reset(); }, std::string(kPlatform), false},
        {"blank team", [](InstalledJson& m) { m.platform_signature->team_id = "   "; }, std::string(kPlatform), false},
        {"capital type", [](InstalledJson& m) { m.platform_signature->type = "Codesign"; }, std::string(kPlatform), false},
        {"other platform asked", [](InstalledJson&) {}, "darwin-arm64", false},
        {"darwin-x64 both", [](InstalledJson& m) { m.platform = "darwin-x64"; }, "darwin-x64", true},
        {"unknown platform", [](InstalledJson& m) { m.platform = "linux-x64"; }, "linux-x64", false},
        {"pre-release version", [](InstalledJson& m) { m.version = "0.146.0-rc.1"; }, std::string(kPlatform), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy for each case keeps one edit from reaching the next.
        auto meta = base;
        c.edit(meta);
        EXPECT_EQ(installed_meta_has_required_security(meta, c.platform), c.expected);
    }
}

TEST(CodexInstalledRules, FileFormatAndReading) {
    InstalledJson meta;
    meta.version = "0.146.0";
    meta.platform = std::string(kPlatform);
    auto text = installed_json_text(meta);
    // The text ends with the closing brace, with no line feed after it.
    EXPECT_EQ(text.back(), '}');
    // Optional fields without a value are written as null rather than left out, with an indent of
    // two spaces.
    EXPECT_NE(text.find("\n  \"sha256\": null,"), std::string::npos) << text;
    // Fields keep their declared order. Keys sorted by name would put executableRelativePath
    // before version.
    EXPECT_LT(text.find("\"version\""), text.find("\"executableRelativePath\""));
    auto read = parse_installed_json(R"({"version":"0.146.0","platform":"p","extra":1})");
    ASSERT_TRUE(read);
    // An unknown key is ignored and a missing optional field reads as unset, while version and
    // platform are both required, as the next line shows for platform.
    EXPECT_FALSE(read->manifest_signature);
    EXPECT_FALSE(parse_installed_json(R"({"version":"0.146.0"})"));
    EXPECT_FALSE(parse_installed_json(R"({"version":146,"platform":"p"})"));
    // A repeated key refuses the whole record. A plain nlohmann parse would quietly keep one of
    // the two values.
    EXPECT_FALSE(parse_installed_json(R"({"version":"0.146.0","platform":"p","platform":"q"})"));
    // The byte 0xff can never occur in UTF-8, so the text is refused even though its structure is
    // fine.
    EXPECT_FALSE(parse_installed_json("{\"version\":\"0.146.0\",\"platform\":\"\xff\"}"));
    // A platform signature that is present must be complete; an incomplete one refuses the whole
    // record and is not treated as absent.
    EXPECT_FALSE(parse_installed_json(R"({"version":"0.146.0","platform":"p","platformSignature":{"type":"codesign"}})"));
}

TEST(CodexUrlRules, DownloadAndArtifactUrls) {
    DownloadSettings s;
    s.origin = "https://dl.example.test";
    std::string base = "https://dl.example.test/runtimes/codex/sets/codex-0.146.0/" + std::string(kPlatform) + "/";
    EXPECT_EQ(manifest_url_for_platform(s, kPlatform), base + "manifest-v1.json");
    EXPECT_EQ(manifest_signature_url_for_platform(s, kPlatform), base + "manifest-v1.json.sig");
    struct Case { std::string url; std::string expected; };
    // These helpers build the expected texts, which quote the URL as it was given and not its
    // normalized form.
    auto https = [](const std::string& u) { return "Managed Codex URL must use HTTPS: " + u; };
    auto hosted = [](const std::string& u) { return "Managed Codex URL must be hosted on dl.example.test: " + u; };
    auto under = [](const std::string& u) { return "Managed Codex URL must stay under /runtimes/codex/: " + u; };
    auto auth = [](const std::string& u) { return "Managed Codex URL contains unsupported auth/fragment: " + u; };
    // Scheme and host are compared without regard to case, and a port or a query is allowed. Dot
    // segments are resolved before the path test: "/runtimes/codex/../x" becomes "/runtimes/x" and
    // falls outside. The prefix includes its final slash, so "/runtimes/codex" alone fails. Empty
    // credentials (":@") and an empty fragment ("#") are refused like filled ones.
    const Case cases[] = {
        {"https://dl.example.test/runtimes/codex/x", "ok"},
        {"HTTPS://DL.EXAMPLE.TEST/runtimes/codex/x", "ok"},
        {"https://dl.example.test:8443/runtimes/codex/x?q=1", "ok"},
        {"http://dl.example.test/runtimes/codex/x", https("http://dl.example.test/runtimes/codex/x")},
        {"https://other.test/runtimes/codex/x", hosted("https://other.test/runtimes/codex/x")},
        {"https://dl.example.test/runtimes/codex", under("https://dl.example.test/runtimes/codex")},
        {"https://dl.example.test/runtimes/codex/../x", under("https://dl.example.test/runtimes/codex/../x")},
        {"https://user@dl.example.test/runtimes/codex/x", auth("https://user@dl.example.test/runtimes/codex/x")},
        {"https://:@dl.example.test/runtimes/codex/x", auth("https://:@dl.example.test/runtimes/codex/x")},
        {"https://dl.example.test/runtimes/codex/x#", auth("https://dl.example.test/runtimes/codex/x#")},
        // A parse that follows the URL standard reads backslashes as slashes and drops tabs and line feeds.
        {"https:\\\\dl.example.test\\runtimes\\codex\\x", "ok"},
        {"https://dl.exa\tmple.test/runtimes/co\ndex/x", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(rules_err(validate_download_url(s, c.url)), c.expected);
    }
    EXPECT_TRUE(validate_download_url(s, "not a url").error().starts_with("Invalid Managed Codex URL: "));
    EXPECT_EQ(rules_err(validate_artifact_url(s, base + "artifacts/codex.zip", kPlatform)), "ok");
    // This URL would pass the general download rule. The artifact rule is narrower and asks for
    // the artifacts directory of this version and platform.
    EXPECT_EQ(rules_err(validate_artifact_url(s, "https://dl.example.test/runtimes/codex/other.zip", kPlatform)),
              "Managed Codex artifact URL must stay under " + base + "artifacts/");
}

TEST(CodexManifestRules, ChecksInOrder) {
    DownloadSettings s;
    s.origin = "https://dl.example.test";
    std::string p(kPlatform);
    std::string base = "https://dl.example.test/runtimes/codex/sets/codex-0.146.0/" + p + "/";
    // Returns a fresh document on each call. It leaves out the optional platform, archive type,
    // size and count fields, so the good case also shows that those may be missing.
    auto good = [&] {
        return nlohmann::json{{"schemaVersion", 1}, {"runtimeSet", "codex-0.146.0"}, {"codexVersion", "0.146.0"},
                              {"artifacts", {{p, {{"url", base + "artifacts/a.zip"}, {"sha256", std::string(64, 'a')},
                                                  {"signature", "c2ln"}, {"executableRelativePath", "bin/codex"},
                                                  {"fileAllowlist", {"bin/codex"}},
                                                  {"signing", {{"type", "codesign"}, {"teamId", "T"}}}}}}}};
    };
    struct Case { const char* what; std::function<void(nlohmann::json&)> edit; std::string expected; };
    // Returns a reference into the document, so an edit made through it changes the case's own
    // manifest and not a copy.
    auto a = [p](nlohmann::json& m) -> nlohmann::json& { return m["artifacts"][p]; };
    // The numeric limits are inclusive: 536870912 bytes (512 * 1024 * 1024) packed, 943718400
    // bytes (900 * 1024 * 1024) unpacked and 4096 entries pass, and one more fails. Zero is
    // refused for the archive size and the entry count. A null platform counts as absent, and a
    // missing fileAllowlist gives the same error as an empty one.
    const Case cases[] = {
        {"good", [](nlohmann::json&) {}, "ok"},
        {"schema", [](nlohmann::json& m) { m["schemaVersion"] = 2; }, "Unsupported Managed Codex manifest schema: 2"},
        {"set", [](nlohmann::json& m) { m["runtimeSet"] = "codex-1"; },
         "Managed Codex manifest runtimeSet mismatch: expected codex-0.146.0, got codex-1"},
        {"version", [](nlohmann::json& m) { m["codexVersion"] = "0.145.0"; },
         "Managed Codex manifest codexVersion mismatch: expected 0.146.0, got 0.145.0"},
        {"platform", [](nlohmann::json& m) { m["platform"] = "darwin-x64"; },
         "Managed Codex manifest platform mismatch: expected " + p + ", got darwin-x64"},
        {"null platform", [](nlohmann::json& m) { m["platform"] = nullptr; }, "ok"},
        {"no artifact", [p](nlohmann::json& m) { m["artifacts"] = {{"darwin-arm64", m["artifacts"][p]}}; },
         "Managed Codex manifest has no artifact for " + p},
        {"ZIP", [a](nlohmann::json& m) { a(m)["archiveType"] = "ZIP"; }, "Unsupported Managed Codex archive type for " + p + ": ZIP"},
        {"url", [a](nlohmann::json& m) { a(m)["url"] = "https://dl.example.test/runtimes/codex/a.zip"; },
         "Managed Codex artifact URL must stay under " + base + "artifacts/"},
        {"sha", [a](nlohmann::json& m) { a(m)["sha256"] = "xyz"; }, "Invalid SHA-256 value in Managed Codex manifest: xyz"},
        {"exe", [a](nlohmann::json& m) { a(m)["executableRelativePath"] = "bin/codex.sh"; },
         "Managed Codex executable must be codex/codex.exe/codex.cmd, got bin/codex.sh"},
        {"allowlist", [a](nlohmann::json& m) { a(m).erase("fileAllowlist"); }, "Managed Codex artifact fileAllowlist is required"},
        {"signature", [a](nlohmann::json& m) { a(m)["signature"] = "   "; }, "Managed Codex artifact signature is required"},
        {"no signing", [a](nlohmann::json& m) { a(m)["signing"] = nullptr; },
         "Managed Codex artifact signing metadata is required for " + p},
        {"signing type", [a](nlohmann::json& m) { a(m)["signing"]["type"] = "Codesign"; },
         "Managed Codex Linux artifact must use codesign signing metadata, got Codesign"},
        {"blank team", [a](nlohmann::json& m) { a(m)["signing"]["teamId"] = "  "; },
         "Managed Codex Linux artifact signing metadata requires teamId"},
        {"size max", [a](nlohmann::json& m) { a(m)["archiveSizeBytes"] = 536870912; }, "ok"},
        {"size over", [a](nlohmann::json& m) { a(m)["archiveSizeBytes"] = 536870913; },
         "Managed Codex artifact size is outside allowed bounds: 536870913 bytes"},
        {"size zero", [a](nlohmann::json& m) { a(m)["archiveSizeBytes"] = 0; },
         "Managed Codex artifact size is outside allowed bounds: 0 bytes"},
        {"unpacked max", [a](nlohmann::json& m) { a(m)["unpackedSizeBytes"] = 943718400; }, "ok"},
        {"unpacked over", [a](nlohmann::json& m) { a(m)["unpackedSizeBytes"] = 943718401; },
         "Managed Codex unpacked size is outside allowed bounds: 943718401 bytes"},
        {"entries 4096", [a](nlohmann::json& m) { a(m)["entryCount"] = 4096; }, "ok"},
        {"entries 4097", [a](nlohmann::json& m) { a(m)["entryCount"] = 4097; },
         "Managed Codex archive entry count is outside allowed bounds: 4097"},
        {"entries 0", [a](nlohmann::json& m) { a(m)["entryCount"] = 0; },
         "Managed Codex archive entry count is outside allowed bounds: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto doc = good();
        c.edit(doc);
        auto manifest = parse_manifest(doc.dump());
        // Each edited document must still parse, so the expected errors come from the validation
        // and not from the JSON reader.
        ASSERT_TRUE(manifest) << manifest.error();
        auto artifact = validate_manifest_for_platform(std::move(*manifest), kPlatform, s);
        EXPECT_EQ(artifact ? std::string("ok") : artifact.error(), c.expected);
    }
    // Repeated keys are already refused while parsing, before any rule looks at the values.
    EXPECT_FALSE(parse_manifest(R"({"schemaVersion":1,"schemaVersion":1})"));
}

TEST(CodexManifestRules, PlatformSigning) {
    auto mac = test::codex_signing("codesign", "TEAM");
    auto win = test::codex_signing("authenticode");
    // Capitals are accepted here because the certificate digest goes through the same
    // normalization as the other SHA-256 values.
    win.certificate_sha256 = std::string(64, 'A');
    EXPECT_EQ(rules_err(validate_platform_signing("darwin-arm64", mac)), "ok");
    EXPECT_EQ(rules_err(validate_platform_signing("win32-x64", win)), "ok");
    win.certificate_sha256 = "zz";
    EXPECT_EQ(rules_err(validate_platform_signing("win32-x64", win)), "Invalid SHA-256 value in Managed Codex manifest: zz");
    EXPECT_EQ(rules_err(validate_platform_signing("darwin-arm64", test::codex_signing("authenticode"))),
              "Managed Codex macOS artifact must use codesign signing metadata, got authenticode");
    // The metadata is good in itself, so the refusal is about the platform name.
    EXPECT_EQ(rules_err(validate_platform_signing("linux-x64", mac)),
              "Managed Codex platform signing metadata is unsupported for linux-x64");
    // Missing metadata is reported before the platform is looked at: the same name now gives the
    // "required" text, not the "unsupported" one.
    EXPECT_EQ(rules_err(validate_platform_signing("linux-x64", std::nullopt)),
              "Managed Codex artifact signing metadata is required for linux-x64");
}

TEST(CodexRedaction, ExamplesOfTheRules) {
    struct Case { std::string input; std::string expected; };
    // The separator after a secret is removed with it: the comma after "abc" and the space after
    // "xyz" are gone. A run of 24 letters is taken for a token, one of 23 is not. Spaces and tabs
    // shrink to one space and vanish before a line end, CRLF becomes a line feed, and blank lines
    // are trimmed at both ends but kept in the middle.
    const Case cases[] = {
        {R"({"refresh_token":"abc","x":1})", R"({"refresh_token":<redacted>"x":1})"},
        {"api_key value next", "<redacted><redacted>next"},
        {"Authorization=xyz ok", "Authorization=<redacted>ok"},
        {"see https://chatgpt.com/x now", "see <redacted-url> now"},
        {"HTTPS://EXAMPLE.COM stays", "HTTPS://EXAMPLE.COM stays"},
        {"BEARER abc", "Bearer <redacted> abc"},
        {std::string(23, 'a'), std::string(23, 'a')},
        {std::string(24, 'a'), "<redacted-token>"},
        {std::string(39, 'a') + "+", std::string(39, 'a') + "+"},
        {"a  \t b \r\nc", "a b\nc"},
        {"\n\nfirst\n\nsecond\n", "first\n\nsecond"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(redact_managed_codex_output(c.input), c.expected);
    }
    std::string thousand;
    // "xx" followed by 499 times " x" makes 2 + 998 = 1000 characters. The words are too short to
    // look like a token and the single spaces do not shrink, so only the length rule can act.
    for (int i = 0; i < 500; ++i) thousand += i ? " x" : "xx";
    ASSERT_EQ(thousand.size(), 1000u);
    EXPECT_EQ(redact_managed_codex_output(thousand), thousand);
    auto cut = redact_managed_codex_output(thousand + "y");
    // 1000 characters are kept and the 14 of the truncation mark are added.
    EXPECT_EQ(cut.size(), 1014u);
    EXPECT_TRUE(cut.ends_with("...<truncated>"));
    // The line feed is added only when both outputs have text, so a single one gets no blank line
    // before or after it.
    EXPECT_EQ(combine_sanitized_output("", "only err"), "only err");
    EXPECT_EQ(combine_sanitized_output("out", "err"), "out\nerr");
    EXPECT_EQ(combine_sanitized_output("", ""), "");
}

TEST(CodexLoginUrls, Extraction) {
    struct Case { std::string text; std::optional<std::string> url; };
    // An https URL wins over an http one that comes earlier in the text, and http is used only
    // when there is no https. Closing brackets, quotes and full stops after the URL are not part
    // of it.
    const Case cases[] = {
        {"open https://a.test/x) now", "https://a.test/x"},
        {"go to https://a.test/x.", "https://a.test/x"},
        {"\"https://a.test/q?x=1\" please", "https://a.test/q?x=1"},
        {"http://plain.test/ then https://secure.test/", "https://secure.test/"},
        {"no url here", std::nullopt},
        {"http://only.test/path", "http://only.test/path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(extract_first_http_url(c.text), c.url);
    }
}

TEST(CodexDownloadProgress, ThrottleOnAnInjectedClock) {
    using Clock = ProgressThrottle::Clock;
    auto t0 = Clock::time_point{} + 1h;
    ProgressThrottle throttle;
    throttle.reset(true, t0);
    // 200 bytes in 1-byte pieces: every second byte starts a new whole percent.
    int writes = 0;
    // All offers fall within 200 ms, so the one-second rule never acts. Percentages are rounded
    // down: byte 1 is 0 percent and writes nothing, byte 2 is 1 percent and writes, and so on to
    // 100 at byte 200.
    for (std::uint64_t d = 1; d <= 200; ++d) writes += throttle.offer(d, 200, t0 + std::chrono::milliseconds(d)) ? 1 : 0;
    EXPECT_EQ(writes, 100);
    // Without a total: at most once a second.
    ProgressThrottle unknown;
    unknown.reset(false, t0);
    EXPECT_FALSE(unknown.offer(10, std::nullopt, t0 + 999ms));
    EXPECT_TRUE(unknown.offer(20, std::nullopt, t0 + 1000ms));
    // The second is counted from the last accepted offer at 1000 ms, not from the reset, so 500 ms
    // later is too early.
    EXPECT_FALSE(unknown.offer(30, std::nullopt, t0 + 1500ms));
    // A count of 0 after 30 passes at the same instant at which 30 was refused.
    EXPECT_TRUE(unknown.offer(0, std::nullopt, t0 + 1500ms));
    // The same percentage is written again once a second has passed.
    ProgressThrottle same;
    same.reset(true, t0);
    EXPECT_FALSE(same.offer(1, 1000, t0 + 10ms));
    EXPECT_TRUE(same.offer(2, 1000, t0 + 1010ms));
    // Multiplying this value by 100 in 64 bits would overflow, yet the result must still be 100.
    EXPECT_EQ(progress_percent(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()), 100);
    // A total of zero gives no percentage instead of a division by zero.
    EXPECT_EQ(progress_percent(5, 0), std::nullopt);
}

TEST(CodexRecords, TimeTextAndStoredState) {
    using namespace std::chrono;
    auto whole = sys_days{2026y / 12 / 17} + 10h;
    // The fraction has no digits for a whole second and otherwise 3, 6 or 9, the fewest that show
    // the value exactly.
    EXPECT_EQ(iso_text(whole), "2026-12-17T10:00:00+00:00");
    EXPECT_EQ(iso_text(whole + 5ms), "2026-12-17T10:00:00.005+00:00");
    EXPECT_EQ(iso_text(whole + 5us), "2026-12-17T10:00:00.000005+00:00");
    EXPECT_EQ(iso_text(whole + 5ns), "2026-12-17T10:00:00.000000005+00:00");
    // The status is required, and a field of the wrong type below refuses the record instead of
    // being converted.
    EXPECT_FALSE(install_state_from_json(nlohmann::json{{"usable", true}}));
    EXPECT_FALSE(install_state_from_json(nlohmann::json{{"status", "installed"}, {"usable", "yes"}}));
    auto read = install_state_from_json(nlohmann::json{{"status", "installed"}, {"other", 1}});
    ASSERT_TRUE(read);
    // A missing usable field reads as not usable, even when the status says installed.
    EXPECT_FALSE(read->usable);
}

TEST(CodexRecords, LocationsNeedAHome) {
    test::TempHome home;
    // The three lookups share one error when there is no data directory; none falls back to
    // another place.
    for (auto r : {codex_home(std::nullopt), config_path(std::nullopt), runtime_root(std::nullopt)})
        EXPECT_EQ(r.error(), "[managed-codex] Cannot determine ~/.pelloMarix directory");
    EXPECT_EQ(*runtime_root(home.data_dir()), home.data_dir() / "runtimes" / "codex");
    // Working out a location creates nothing on disk.
    EXPECT_FALSE(std::filesystem::exists(home.data_dir()));
}

} // namespace
} // namespace pm::managed_codex
