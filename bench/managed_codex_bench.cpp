// One verified download of a 256 MiB runtime archive from the HTTPS fake host (hash and write
// while streaming, then the streamed pre-hashed signature check) against a bare download of the
// same bytes through the HTTP client. The verified run should stay within 1.5 times the bare one,
// with its peak resident memory growing by less than 32 MiB.
#include "fakes/codex_runtime_host.hpp"
#include "managed_codex/download.hpp"
#include "managed_codex/manifest.hpp"
#include "managed_codex/status.hpp"
#include "net/http_client.hpp"
#include "pm/base64.hpp"
#include "pm/crypto.hpp"
#include "runtime/runtime.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/test_pki.hpp"

#include <benchmark/benchmark.h>
#include <fstream>
#include <memory>
#include <sys/resource.h>

namespace {

using namespace pm;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kArtifactBytes = 256ull << 20;

std::string bench_read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct BenchWorld {
    test::TempHome home;
    test::ScopedEnv env;
    test::TestPki pki;
    fakes::FakeCodexRuntimeHost host;
    net::CurlHttpClient http;
    managed_codex::DownloadSettings settings;
    managed_codex::ManifestArtifact artifact;
    std::string path = "/runtimes/codex/sets/codex-0.146.0/" + std::string(managed_codex::kPlatform) + "/artifacts/big.zip";

    BenchWorld() : pki(test::make_loopback_pki(home.path() / "pki")), host(pki) {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.unset(name);
        host.serve_generated(path, kArtifactBytes);
        // The same bytes on disk, hashed and signed by the minisign tool (which streams them).
        auto file = home.path() / "artifact.bin";
        {
            std::ofstream out(file, std::ios::binary);
            std::string piece(1 << 20, '\0');
            Sha256Stream sha;
            for (std::uint64_t at = 0; at < kArtifactBytes; at += piece.size()) {
                for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = fakes::generated_byte(at + i);
                sha.update(piece);
                out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            }
            artifact.sha256 = sha.final_hex();
        }
        auto keys = home.path() / "keys";
        fs::create_directories(keys);
        std::string k = keys.string();
        if (std::system(("minisign -G -W -f -p " + k + "/key.pub -s " + k + "/key.sec >/dev/null 2>&1").c_str()) != 0 ||
            std::system(("minisign -S -s " + k + "/key.sec -m " + file.string() + " -x " + k + "/a.sig >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("minisign is needed (scripts/install-deps)");
        fs::remove(file);
        settings.origin = host.origin();
        settings.public_key_base64 = base64_encode(bench_read(keys / "key.pub"));
        settings.extra_ca_file = pki.ca_cert;
        artifact.url = host.origin() + path;
        artifact.signature = base64_encode(bench_read(keys / "a.sig"));
        artifact.archive_size_bytes = kArtifactBytes;
    }
};

// Made by the first bench that needs it, shared by both, and removed (with its two 256 MiB
// files) once they have run.
std::unique_ptr<BenchWorld> g_world;

BenchWorld& world() {
    if (!g_world) g_world = std::make_unique<BenchWorld>();
    return *g_world;
}

void BM_VerifiedArtifactDownload(benchmark::State& state) {
    auto& w = world();
    auto client = *managed_codex::direct_external_http_client(w.http, w.settings, 900s);
    auto target = w.home.path() / "verified.zip";
    auto before = peak_rss_kib();
    for (auto _ : state) {
        // Progress is recorded in the bench home's data folder, as an install records it.
        managed_codex::ProgressContext progress{std::string(managed_codex::kPlatform),
                                                managed_codex::runtime_install_state(w.home.data_dir()), {},
                                                w.home.data_dir()};
        auto done = managed_codex::download_and_verify_artifact_attempt(w.settings, client, 900s, w.artifact, target, progress);
        if (!done) state.SkipWithError(done.error().c_str());
    }
    state.counters["peak_rss_growth_mib"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArtifactBytes));
}

void BM_BareClientDownload(benchmark::State& state) {
    auto& w = world();
    auto target = w.home.path() / "bare.zip";
    for (auto _ : state) {
        net::HttpClientRequest request;
        request.url = w.artifact.url;
        request.proxy = net::ProxySettings{};
        request.ca_file = w.settings.extra_ca_file;
        request.total_timeout = 900s;
        request.download_to = target;
        std::optional<Result<net::HttpClientResponse>> response;
        runtime::block_on([&]() -> runtime::awaitable<void> { response.emplace(co_await w.http.send(request)); }());
        if (!*response) state.SkipWithError(response->error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArtifactBytes));
}

BENCHMARK(BM_BareClientDownload)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VerifiedArtifactDownload)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_world.reset();
    return 0;
}
