// Copying a pnpm-like tree into a workspace: 10,000 files that are all hard links into a store,
// against the same tree of ordinary files. Every linked file is compared with the home's
// protected files by identity; the set of those is gathered once per copy, so the linked tree
// should copy in about the time of the plain one. The home holds protected folders with files in
// them (~/.ssh, ~/.kube's cache, the stored credentials), as a developer's home does.
// The second group measures one linked file checked on its own: a fresh set gathered for it (what
// one preview or download does) against a set kept while nothing it came from changed (what the
// pages' file system and the asset scheme do).
#include "support/temp_home.hpp"
#include "workspace_files/copy.hpp"
#include "workspace_files/protected_paths.hpp"

#include <benchmark/benchmark.h>

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace pm::workspace_files;

namespace {

constexpr int kPackages = 200;
constexpr int kFilesPerPackage = 50;  // 10,000 files

struct Trees {
    std::unique_ptr<pm::test::TempHome> home;
    fs::path workspace;
    fs::path linked;  // node_modules/.pnpm/<package>/... hard links into store/
    fs::path plain;   // the same tree of ordinary files
};

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

const Trees& trees() {
    static const Trees made = [] {
        Trees t;
        t.home = std::make_unique<pm::test::TempHome>();
        const fs::path h = t.home->path();
        for (int i = 0; i < 5; ++i) write_file(h / ".ssh" / ("key" + std::to_string(i)), "key");
        for (int i = 0; i < 300; ++i)
            write_file(h / ".kube/cache/discovery/api" / std::to_string(i % 30) / ("v" + std::to_string(i) + ".json"), "{}");
        write_file(h / ".pelloMarix/credentials/grok-oauth.json", "{}");
        write_file(h / ".pelloMarix/management-api.json", "{}");
        // Set up long ago, as a real home's are: a folder changed in the last moments makes a
        // kept set be gathered again.
        const timespec then[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
        for (const auto& top : {h / ".ssh", h / ".kube", h / ".pelloMarix"}) {
            ::utimensat(AT_FDCWD, top.c_str(), then, 0);
            for (const auto& entry : fs::recursive_directory_iterator(top))
                if (entry.is_directory()) ::utimensat(AT_FDCWD, entry.path().c_str(), then, 0);
        }
        t.workspace = h / "ws";
        fs::create_directories(t.workspace);
        const fs::path store = h / "store";
        t.linked = h / "linked/node_modules";
        t.plain = h / "plain/node_modules";
        const std::string body(300, 'x');
        for (int p = 0; p < kPackages; ++p) {
            const std::string package = ".pnpm/pkg" + std::to_string(p) + "@1.0.0/node_modules/pkg" + std::to_string(p);
            for (int f = 0; f < kFilesPerPackage; ++f) {
                const std::string file = (f % 5 == 0 ? "lib/" : "") + std::string("file") + std::to_string(f) + ".js";
                const fs::path in_store = store / std::to_string(p) / file;
                write_file(in_store, body);
                fs::create_directories((t.linked / package / file).parent_path());
                fs::create_hard_link(in_store, t.linked / package / file);
                write_file(t.plain / package / file, body);
            }
        }
        return t;
    }();
    return made;
}

void copy_tree(benchmark::State& state, const fs::path& source) {
    const auto& t = trees();
    const fs::path home = t.home->path();
    int n = 0;
    for (auto _ : state) {
        const std::string target = "copy" + std::to_string(n++);
        auto copied = workspace_copy_paths(t.workspace.string(), {source.string()}, target, std::nullopt, home);
        if (!copied || !copied->errors.empty()) state.SkipWithError("the copy failed");
        state.PauseTiming();
        fs::remove_all(t.workspace / target);
        state.ResumeTiming();
    }
    state.counters["files"] = kPackages * kFilesPerPackage;
}

void BM_CopyPlainTree(benchmark::State& state) { copy_tree(state, trees().plain); }
void BM_CopyHardLinkedTree(benchmark::State& state) { copy_tree(state, trees().linked); }

struct stat linked_file_status() {
    struct stat st {};
    ::stat((trees().linked / ".pnpm/pkg0@1.0.0/node_modules/pkg0/file1.js").c_str(), &st);
    return st;
}

void BM_CheckLinkedFileGatheredForIt(benchmark::State& state) {
    const auto st = linked_file_status();
    const fs::path home = trees().home->path();
    for (auto _ : state) benchmark::DoNotOptimize(ProtectedIdentities(home).check(st));
}

void BM_CheckLinkedFileKeptSet(benchmark::State& state) {
    const auto st = linked_file_status();
    ProtectedIdentities kept(trees().home->path(), ProtectedIdentities::Reuse::WhileUnchanged);
    for (auto _ : state) benchmark::DoNotOptimize(kept.check(st));
}

} // namespace

BENCHMARK(BM_CopyPlainTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyHardLinkedTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckLinkedFileGatheredForIt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckLinkedFileKeptSet)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
