// Copying a pnpm-like tree into a workspace: 10,000 files that are all hard links into a store,
// against the same tree of ordinary files. Every linked file is compared with the home's
// protected files by identity; the set of those is gathered once per copy, so the linked tree
// should copy in about the time of the plain one. The home holds protected folders with files in
// them (~/.ssh, ~/.kube's cache, the stored credentials), as a developer's home does.
// The second group measures one linked file checked on its own: a fresh set gathered for it
// against the set kept for the process (what every door asks). The third measures previews of
// linked files in a row beside 40,000 files in ~/Library/Mail: the first gathers the set, every
// later one (the tenth is the figure: at most 5 ms) only looks at what it came from.
#include "core/utils/file_io.hpp"
#include "support/temp_home.hpp"
#include "workspace_files/copy.hpp"
#include "workspace_files/protected_paths.hpp"
#include "workspace_files/read_preview.hpp"

#include <benchmark/benchmark.h>

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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
    ProtectedIdentities kept(t.home->path());
    int n = 0;
    for (auto _ : state) {
        const std::string target = "copy" + std::to_string(n++);
        auto copied = workspace_copy_paths(t.workspace.string(), {source.string()}, target, std::nullopt, kept);
        if (!copied || !copied->errors.empty()) state.SkipWithError("the copy failed");
        state.PauseTiming();
        fs::remove_all(t.workspace / target);
        state.ResumeTiming();
    }
    state.counters["files"] = kPackages * kFilesPerPackage;
}

void BM_CopyPlainTree(benchmark::State& state) { copy_tree(state, trees().plain); }
void BM_CopyHardLinkedTree(benchmark::State& state) { copy_tree(state, trees().linked); }

pm::core::utils::UniqueFd linked_file() {
    return pm::core::utils::UniqueFd(
        ::open((trees().linked / ".pnpm/pkg0@1.0.0/node_modules/pkg0/file1.js").c_str(), O_RDONLY | O_CLOEXEC));
}

void BM_CheckLinkedFileGatheredForIt(benchmark::State& state) {
    const auto fd = linked_file();
    const fs::path home = trees().home->path();
    for (auto _ : state) benchmark::DoNotOptimize(ProtectedIdentities(home).check_descriptor(fd.get()));
}

void BM_CheckLinkedFileKeptSet(benchmark::State& state) {
    const auto fd = linked_file();
    ProtectedIdentities kept(trees().home->path());
    for (auto _ : state) benchmark::DoNotOptimize(kept.check_descriptor(fd.get()));
}

// A home with 40,000 files in ~/Library/Mail, set up long ago, and a workspace of linked files.
struct MailHome {
    std::unique_ptr<pm::test::TempHome> home;
    fs::path workspace;
};
const MailHome& mail_home() {
    static const MailHome made = [] {
        MailHome m;
        m.home = std::make_unique<pm::test::TempHome>();
        const fs::path h = m.home->path();
        const fs::path mail = h / "Library/Mail/V10";
        fs::create_directories(mail);
        for (int i = 0; i < 40'000; ++i) {
            const int fd = ::open((mail / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
        }
        const timespec then[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
        for (const auto& folder : {h / "Library", h / "Library/Mail", mail}) ::utimensat(AT_FDCWD, folder.c_str(), then, 0);
        m.workspace = h / "ws";
        for (int i = 0; i < 10; ++i) {
            write_file(h / "store" / ("f" + std::to_string(i) + ".txt"), "linked " + std::to_string(i));
            fs::create_directories(m.workspace);
            fs::create_hard_link(h / "store" / ("f" + std::to_string(i) + ".txt"), m.workspace / ("f" + std::to_string(i) + ".txt"));
        }
        return m;
    }();
    return made;
}

// Each iteration: a fresh set, then ten previews in a row; the time of the tenth alone.
void BM_TenthLinkedPreviewBesideALargeMailFolder(benchmark::State& state) {
    const auto& m = mail_home();
    for (auto _ : state) {
        state.PauseTiming();
        ProtectedIdentities kept(m.home->path());
        for (int i = 0; i < 9; ++i)
            if (!workspace_read_preview(m.workspace.string(), "f" + std::to_string(i) + ".txt", kept)) state.SkipWithError("a preview failed");
        state.ResumeTiming();
        if (!workspace_read_preview(m.workspace.string(), "f9.txt", kept)) state.SkipWithError("the tenth preview failed");
    }
}

// The first of them, which gathers the set: what every preview cost when each gathered its own.
void BM_FirstLinkedPreviewBesideALargeMailFolder(benchmark::State& state) {
    const auto& m = mail_home();
    for (auto _ : state) {
        ProtectedIdentities kept(m.home->path());
        if (!workspace_read_preview(m.workspace.string(), "f0.txt", kept)) state.SkipWithError("the preview failed");
    }
}

} // namespace

BENCHMARK(BM_CopyPlainTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyHardLinkedTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckLinkedFileGatheredForIt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckLinkedFileKeptSet)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TenthLinkedPreviewBesideALargeMailFolder)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FirstLinkedPreviewBesideALargeMailFolder)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
