/*
 * Fills an AppContext from constants and the folders it is given, in one straight pass that ends
 * with the capability table. The threaded entry point packs its arguments and a result slot into a
 * ThreadJob on its own stack, starts a thread that calls the plain builder, and joins it before
 * reading the slot. The finished context only borrows the asset table, so that table has to
 * outlive it.
 */
#include "app/app_context.hpp"

#include "runtime/runtime.hpp"

#include <charconv>
#include <cstring>
#include <pthread.h>

namespace pm::app {

namespace {

constexpr std::string_view kFontStyles = "https://fonts.googleapis.com";
constexpr std::string_view kFontFiles = "https://fonts.gstatic.com";
// A minisign public-key file in Base64. The release signing key pair is kept outside the tree.
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUJDMDRDNzIxNDRDMzg0NApSV1JFT0V3VWNrekFteGJ1WjdTdktw"
    "UUNYKzdDTEVEZlUrWW9KYUVMQ1BTUlVYMjhadFpzMEtabAo=";

// Joins a name and its sources with single spaces and closes with a semicolon: "script-src" with
// 'self' and 'unsafe-inline' gives "script-src 'self' 'unsafe-inline';". With no sources the
// result is just the name and the semicolon.
std::string directive(std::string_view name, std::initializer_list<std::string_view> sources) {
    std::string out(name);
    for (auto s : sources) {
        out += ' ';
        out += s;
    }
    out += ';';
    return out;
}

// Lives on the starter's stack and is reached by the new thread through a raw pointer, which holds
// only because the starter joins before it returns. The result starts as an error, so a value
// appears there only once the builder has assigned one.
struct ThreadJob {
    const AssetTable* assets;
    const shell::WellKnownFolders* folders;
    runtime::RuntimeHandle runtime;   // the starter's
    Result<AppContext> result = error("the context was not built");
};

void* build_on_thread(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    // Entered before the build, so that the work on this thread runs under the starter's runtime
    // handle; the scope ends after the result is stored.
    runtime::OwnThreadScope own(job->runtime);
    job->result = generate_context(*job->assets, *job->folders);
    return nullptr;
}

} // namespace

// Accepts exactly three unsigned decimal numbers parted by dots. Each round parses a number off
// the front and cuts it away: "0.4.4" shrinks to ".4.4", "4.4", ".4", "4" and then nothing. "1.2"
// fails for want of a second dot, and a number too large for unsigned fails through the error
// code.
Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    unsigned* parts[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *parts[i]);
        if (ec != std::errc{} || end == text.data()) return error("invalid version: " + std::string(text));
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (i < 2) {
            if (text.empty() || text.front() != '.') return error("invalid version");
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) return error("invalid version");
    return v;
}

std::string content_security_policy() {
    const std::string_view fe = kFrontendSchemeSource, up = kUpdateOrigin;
    std::vector<std::string> parts = {
        directive("default-src", {"'self'", "ipc:", fe, "asset:", "http://ipc.localhost"}),
        directive("script-src", {"'self'", "'unsafe-inline'"}),
        directive("style-src", {"'self'", "'unsafe-inline'", kFontStyles}),
        directive("font-src", {"'self'", "data:", kFontFiles}),
        directive("connect-src", {"'self'", "ipc:", fe, "asset:", "http://ipc.localhost", "http://localhost:*",
                                  "http://127.0.0.1:*", "ws://localhost:*", "ws://127.0.0.1:*", up}),
        directive("img-src", {"'self'", "data:", "blob:", "asset:", "pellomarix:", "http://pellomarix.localhost",
                              "http://asset.localhost", "https://asset.localhost", up, "https:"}),
        directive("media-src", {"'self'", "blob:", "asset:", "pellomarix:", "http://pellomarix.localhost",
                                "http://asset.localhost", "https://asset.localhost"}),
    };
    std::string out;
    for (const auto& p : parts) {
        // The space goes in front of each directive but the first, so the policy has none at
        // either end.
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

Result<AppContext> generate_context(const AssetTable& assets, const shell::WellKnownFolders& folders) {
    AppContext context;
    auto& c = context.config;
    c.product_name = std::string(kProductName);
    c.version = std::string(kVersion);
    c.identifier = std::string(kIdentifier);
    c.csp = content_security_policy();
    c.asset_scope = asset_scope(folders.home);
    c.dev_url = "http://localhost:5173/";
    if (c.dev_url.rfind("http://", 0) != 0) return error("called `Result::unwrap()` on an `Err` value");
    c.frontend_dist = "../dist";
    c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    c.external_binaries = {"binaries/cuse"};
    c.updater_endpoints = {std::string(kUpdateOrigin) + "/update/{{target}}.json"};
    c.updater_pubkey = std::string(kUpdaterPubkey);
    // A borrowed pointer, not a copy; the table from embedded_assets() is a static and meets this.
    context.assets = &assets;
    // The version text is parsed at run time, so a kVersion that is not three plain numbers still
    // compiles but makes every context build fail.
    auto version = parse_semver(kVersion);
    if (!version) return error("called `Result::unwrap()` on an `Err` value");
    context.package = PackageInfo{std::string(kProductName), *version, "The pelloMarix Team",
                                  "pelloMarix, a desktop AI agent assistant", "pellomarix"};
    context.capabilities = build_capability_table(folders);
    return context;
}

Result<AppContext> generate_context_on_thread(const AssetTable& assets, const shell::WellKnownFolders& folders) {
    ThreadJob job{&assets, &folders, runtime::this_runtime()};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_on_thread, &job);
    pthread_attr_destroy(&attr);
    // The pthread calls return their error number instead of setting errno, so rc is what gets
    // turned into text. No thread exists on this path, so there is nothing to join.
    if (rc != 0) return error(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_setname_np(thread, "gen-context");
    pthread_join(thread, nullptr);
    // A member of a local is not moved implicitly on return; without the explicit move the whole
    // context would be copied.
    return std::move(job.result);
}

} // namespace pm::app
