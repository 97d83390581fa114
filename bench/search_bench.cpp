// Full-text search figures, each beside the baseline it is judged against, measured side by side
// in alternating runs (medians). The data is generated into a temporary folder at start:
// sessions with mixed Latin and Chinese messages and a file tree, with query words planted in
// four classes of document frequency (rare: about 10 documents; 2%; 20%; 90%). Each class has
// 50 fixed queries of one or two words, Latin and Chinese; latencies are reported per class as
// p50 and p99, never pooled.
//
// Sizes: --sessions=N --messages=N (total) --files=N, defaults 10000, 1000000, 100000; the one
// file against which a run of token characters is timed, --run-bytes=N, default 1000000.
// Other flags go to Google Benchmark.
#include "core/logger.hpp"
#include "core/utils/unicode_text.hpp"
#include "pm/json.hpp"
#include "search/engine.hpp"
#include "search/file_indexer.hpp"
#include "search/schema.hpp"
#include "search/searcher.hpp"
#include "search/segmenter.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace pm;
using namespace pm::search;
using Clock = std::chrono::steady_clock;

// main sets these from the flags before the benchmarks run. The corpus takes its sizes from them
// when it is first asked for, so a later change would not reach it.
std::size_t g_sessions = 10000, g_messages = 1000000, g_files = 100000, g_run_bytes = 1000000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
// Takes a copy, so the caller's samples keep their order. An even count gives the upper of the two
// middle values: 1, 2, 3, 4 gives 3. No samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
// Picks a real sample, without interpolation: index p times the count, rounded down and held to
// the last one. Of 50 samples, p50 is index 25 and p99 index 49, which is the slowest.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// TextMaker::filler draws from both lists with `% 20`, so their lengths and that number must
// change together.
const char* kLatinFiller[] = {"the", "report", "server", "deploy", "build", "review", "change", "meeting", "budget", "plan",
                              "error", "request", "module", "update", "design", "client", "branch", "release", "metric", "query"};
const char* kChineseFiller[] = {"我们", "今天", "讨论", "项目", "进度", "问题", "需要", "解决", "方案", "测试",
                                "服务器", "部署", "代码", "评审", "会议", "预算", "计划", "用户", "数据", "分析"};
// Planted words, five Latin and five Chinese per class; none occurs in the filler.
const char* kPlanted[4][10] = {
    {"zqrare0", "zqrare1", "zqrare2", "zqrare3", "zqrare4", "琵琶", "蝴蝶", "骆驼", "葡萄", "玫瑰"},
    {"zqtwo0", "zqtwo1", "zqtwo2", "zqtwo3", "zqtwo4", "橄榄", "蜻蜓", "鹦鹉", "枇杷", "珊瑚"},
    {"zqtwenty0", "zqtwenty1", "zqtwenty2", "zqtwenty3", "zqtwenty4", "琥珀", "翡翠", "麒麟", "凤凰", "鸳鸯"},
    {"zqninety0", "zqninety1", "zqninety2", "zqninety3", "zqninety4", "芙蓉", "牡丹", "茉莉", "蔷薇", "芍药"},
};
const char* kClassName[4] = {"rare", "2pct", "20pct", "90pct"};

// 50 queries per class: the ten words alone, then pairs.
std::vector<std::vector<std::string>> class_queries(int c) {
    // Ten words make 45 pairs, of which the first 40 are taken, the last being words 6 and 7. The
    // single words must stay at indexes 0 to 9: BM_SessionSearch picks its grep queries by that
    // position.
    std::vector<std::vector<std::string>> q;
    for (int i = 0; i < 10; ++i) q.push_back({kPlanted[c][i]});
    for (int i = 0; i < 10 && q.size() < 50; ++i)
        for (int j = i + 1; j < 10 && q.size() < 50; ++j) q.push_back({kPlanted[c][i], kPlanted[c][j]});
    return q;
}
std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
    return s;
}

// One generated document: filler with the planted words of each class at its frequency.
class TextMaker {
public:
    // The fixed seed gives the same texts on each run of a build, so figures from two runs rest on
    // the same data.
    explicit TextMaker(std::size_t documents) : rng_(42) {
        // Chance of a rare word in one document: with 1,000,000 documents it is 0.00001, so about
        // ten hold it. Below ten documents it is capped at 1, and a count of 0 is taken as 1 to
        // avoid dividing by zero.
        probability_[0] = std::min(1.0, 10.0 / static_cast<double>(std::max<std::size_t>(documents, 1)));
        probability_[1] = 0.02;
        probability_[2] = 0.20;
        probability_[3] = 0.90;
    }
    std::string make() {
        // The filler is drawn in a statement of its own. Both calls use one generator, and within
        // a single `+` expression the language leaves their order open, which could change the
        // texts from compiler to compiler.
        std::string text = filler();
        return text + planted();
    }
    std::string filler() {
        std::string text;
        // Between 8 and 23 words. Latin words end in a space while Chinese words are run together,
        // so their bounds have to be found by segmentation.
        int words = 8 + static_cast<int>(rng_() % 16);
        for (int i = 0; i < words; ++i) {
            if (rng_() % 2) text += kLatinFiller[rng_() % 20], text += ' ';
            else text += kChineseFiller[rng_() % 20];
            if (rng_() % 5 == 0) text += "，";
        }
        return text;
    }
    // The planted words of one document.
    std::string planted() {
        // The forty words are drawn independently, so one document holds on average nine of the
        // 90% words, two of the 20% ones and 0.2 of the 2% ones. The spaces keep a planted word
        // from joining its neighbours into another word.
        std::string text;
        for (int c = 0; c < 4; ++c)
            for (int w = 0; w < 10; ++w)
                if (uniform_(rng_) < probability_[c]) text += std::string(" ") + kPlanted[c][w] + " ";
        return text;
    }

private:
    std::mt19937_64 rng_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    double probability_[4];
};

// Opened on the first call and shared from then on. The data file is found from the program's own
// path: /x/bin/bench reads /x/Resources/search/segmenter.dat. If opening throws, the static stays
// unset and the next call tries again.
std::shared_ptr<const Segmenter> segmenter() {
    static auto seg = [] {
        auto exe = fs::read_symlink("/proc/self/exe");
        auto opened = Segmenter::open(exe.parent_path().parent_path() / "Resources" / "search" / "segmenter.dat");
        if (!opened) throw std::runtime_error(opened.error());
        return *opened;
    }();
    return seg;
}

// ---- The generated corpus, made once ----
struct Corpus {
    // Declared first so that it is destroyed last: the index at the end of the struct has its
    // files under this folder and must be released before it.
    pm::test::TempHome home;
    fs::path data;
    fs::path tree;
    fs::path scan_tree;  // 2000 files for the direct scan
    std::size_t session_bytes = 0;
    std::size_t tree_bytes = 0;
    std::vector<std::string> texts;  // every message text, for the bare bulk load
    std::shared_ptr<SessionIndex> index;

    Corpus() {
        data = home.data_dir();
        tree = home.path() / "tree";
        scan_tree = home.path() / "scan";
        fs::create_directories(data / "sessions");
        TextMaker maker(g_messages);
        Json sessions = Json::array();
        // Whole messages per session, 100 with the defaults. The division rounds down, so 25
        // messages in 10 sessions become 20, and with fewer messages than sessions each session
        // still gets one. The line printed at the end therefore takes the count from texts.
        std::size_t per_session = std::max<std::size_t>(1, g_messages / std::max<std::size_t>(g_sessions, 1));
        texts.reserve(g_messages);
        for (std::size_t s = 0; s < g_sessions; ++s) {
            std::string id = "s" + std::to_string(s);
            sessions.push_back({{"id", id}, {"title", "Session " + std::to_string(s)}, {"lastActiveAt", "2026-01-01"},
                                {"stats", {{"messageCount", per_session}}}});
            std::string lines;
            for (std::size_t m = 0; m < per_session; ++m) {
                std::string text = maker.make();
                // The text is copied into the JSON line first and moved into texts afterwards; the
                // other order would write empty messages.
                lines += Json{{"role", m % 2 ? "assistant" : "user"}, {"id", id + "-" + std::to_string(m)}, {"content", text}}.dump();
                lines += '\n';
                texts.push_back(std::move(text));
            }
            session_bytes += lines.size();
            std::ofstream(data / "sessions" / (id + ".jsonl"), std::ios::binary) << lines;
        }
        std::ofstream(data / "sessions.json", std::ios::binary) << sessions.dump();
        TextMaker file_maker(g_files);
        for (std::size_t f = 0; f < g_files; ++f) {
            // Spreads the files over 1000 folders, 100 by 10: file 1234 goes to d34/e2.
            fs::path dir = tree / ("d" + std::to_string(f % 100)) / ("e" + std::to_string((f / 100) % 10));
            if (f % 1000 == 0 || !fs::exists(dir)) fs::create_directories(dir);
            // A file is one document: its words are planted once, on one of its lines.
            std::string text;
            // A file has 5 to 14 lines and its planted words go on line f % 5, which thus exists
            // in the shortest file too. File 7 has 12 lines, with the words on the one at index 2.
            int lines = 5 + static_cast<int>(f % 10);
            std::string planted = file_maker.planted();
            for (int l = 0; l < lines; ++l) text += file_maker.filler() + (l == static_cast<int>(f % 5) ? planted : "") + "\n";
            tree_bytes += text.size();
            std::ofstream(dir / ("f" + std::to_string(f) + ".md"), std::ios::binary) << text;
        }
        // Has its own document count, so a rare word has a chance of 10 in 2000 here, whatever
        // --files says.
        TextMaker scan_maker(2000);
        fs::create_directories(scan_tree);
        for (int f = 0; f < 2000; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "f%05d.txt", f);
            std::string text;
            std::string planted = scan_maker.planted();
            for (int l = 0; l < 10; ++l) text += scan_maker.filler() + (l == f % 10 ? planted : "") + "\n";
            std::ofstream(scan_tree / name, std::ios::binary) << text;
        }
        std::fprintf(stderr, "corpus: %zu sessions, %zu messages (%.1f MB), %zu files (%.1f MB)\n", g_sessions, texts.size(),
                     static_cast<double>(session_bytes) / 1e6, g_files, static_cast<double>(tree_bytes) / 1e6);
    }
};
Corpus& corpus() {
    // Built on the first call, which comes after main has read the flags. A run filtered to
    // benchmarks that do not use the corpus does not pay for it.
    static Corpus c;
    return c;
}

// The output is dropped so that no terminal slows the command down. The callers ignore the status,
// because grep also returns 1 when nothing matches.
int run_command(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
// A single quote cannot stand inside a single-quoted shell word, so it closes the word, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
// Several -e patterns match a line that holds any one of them. The callers pass a single word, for
// which that makes no difference.
std::string grep_words(const std::vector<std::string>& words) {
    std::string args;
    for (const auto& w : words) args += " -e " + shell_quote(w);
    return args;
}

// ---- Segmenter ----
void BM_SegmenterVersusDecode(benchmark::State& state, bool mixed) {
    // At least 4 MiB of text, made before the timed loop, so that one pass is long against the
    // clock's resolution.
    std::string text;
    TextMaker maker(1000);
    while (text.size() < (4u << 20)) {
        std::string t = maker.make();
        if (!mixed) {
            std::string han;
            // decode_at moves p past the code point it reads, so the bytes from `at` to p are that
            // character. The test drops Latin letters and spaces; the full-width comma, U+FF0C,
            // lies above U+4E00 and stays as a break between sentences.
            for (std::size_t p = 0; p < t.size();) {
                std::size_t at = p;
                char32_t c = core::text::decode_at(t, p);
                if (c >= 0x4E00) han.append(t, at, p - at);
            }
            t = han;
        }
        text += t;
    }
    auto seg = segmenter();
    // Counts the tokens without storing them, so the time measured is the segmenter's and that of
    // one virtual call per token.
    struct Count final : Segmenter::TokenSink {
        std::size_t n = 0;
        void token(std::string_view, std::size_t, std::size_t, bool) override { ++n; }
    };
    std::vector<double> ours, decode;
    for (auto _ : state) {
        auto t0 = Clock::now();
        Count count;
        seg->tokenize(text, count);
        ours.push_back(seconds_since(t0));
        benchmark::DoNotOptimize(count.n);
        t0 = Clock::now();
        // The least work a pass over the text can do: decode it once. The sum is used below, or
        // the compiler could drop the loop.
        std::uint64_t sum = 0;
        for (std::size_t p = 0; p < text.size();) sum += core::text::decode_at(text, p);
        decode.push_back(seconds_since(t0));
        benchmark::DoNotOptimize(sum);
    }
    double mb = static_cast<double>(text.size()) / 1e6;
    state.counters["seg_MBps"] = mb / median(ours);
    state.counters["decode_MBps"] = mb / median(decode);
    // Times are divided the other way round to give a ratio of speeds: 4 ms of decoding against
    // 100 ms of segmenting is 0.04, or 1/25, which meets the goal for Chinese but not the one for
    // mixed text.
    state.counters["ratio"] = median(decode) / median(ours);  // goal >= 1/50 Chinese, 1/20 mixed
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    // Linux gives ru_maxrss in KiB. It is the peak of the whole process so far, so benchmarks that
    // ran earlier count in it too.
    state.counters["maxrss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
    state.counters["data_MB"] = static_cast<double>(seg->data_bytes()) / 1e6;
}
BENCHMARK_CAPTURE(BM_SegmenterVersusDecode, chinese, false)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SegmenterVersusDecode, mixed, true)->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- Session indexing against the engine's bulk load ----
void BM_IndexAllSessionsVersusBulkLoad(benchmark::State& state) {
    Corpus& c = corpus();
    std::vector<double> ours, bulk;
    for (auto _ : state) {
        fs::path dir = c.home.path() / "idx";
        fs::remove_all(dir);
        auto t0 = Clock::now();
        auto index = SessionIndex::create(dir, c.data, segmenter()).value();
        auto n = index->index_all_sessions(c.data);
        ours.push_back(seconds_since(t0));
        if (!n) state.SkipWithError(n.error().c_str());
        // Left for BM_SessionSearch, which is registered later and so searches the index built by
        // the last iteration here.
        c.index = index;

        fs::path bare = c.home.path() / "bare.db";
        fs::remove(bare);
        // A write-ahead log left behind would belong to the database just removed, and the new one
        // must not find it.
        fs::remove(bare.string() + "-wal");
        t0 = Clock::now();
        auto conn = Connection::open(bare, Connection::Mode::Create, segmenter(), 50'000'000).value();
        (void)conn->exec("CREATE VIRTUAL TABLE t USING fts5(content, tokenize='chinese'); BEGIN");
        auto insert = conn->prepare("INSERT INTO t(content) VALUES(?1)").value();
        // The baseline inserts texts that are already in memory, in one transaction, with no
        // session files to read and no JSON to parse. The commit is timed as well, since much of
        // the writing can wait until then.
        for (const auto& text : c.texts) {
            insert.bind(1, text);
            (void)insert.run();
        }
        (void)conn->exec("COMMIT");
        bulk.push_back(seconds_since(t0));
    }
    // Both rates use the size of the session files, JSON included, so the bare load is credited
    // with bytes it does not read. The ratio comes from the times alone and is not affected.
    double mb = static_cast<double>(c.session_bytes) / 1e6;
    state.counters["ours_MBps"] = mb / median(ours);
    state.counters["bulk_MBps"] = mb / median(bulk);
    state.counters["ratio"] = median(bulk) / median(ours);  // goal >= 0.5
}
BENCHMARK(BM_IndexAllSessionsVersusBulkLoad)->Iterations(3)->Unit(benchmark::kSecond);

// ---- Session search per class: ours, the bare FTS5 query, grep -F ----
void BM_SessionSearch(benchmark::State& state) {
    Corpus& c = corpus();
    // Happens when a filter left out the indexing benchmark: the index is then built here, outside
    // the timed queries.
    if (!c.index) {
        c.index = SessionIndex::create(c.home.path() / "idx", c.data, segmenter()).value();
        (void)c.index->index_all_sessions(c.data);
    }
    const int cls = static_cast<int>(state.range(0));
    auto queries = class_queries(cls);
    // A second, read-only connection to the same database file, so both sides search the same
    // table with the same contents.
    auto bare = Connection::open(c.home.path() / "idx" / "index.db", Connection::Mode::ReadOnly, segmenter(), 8 << 20).value();
    auto run_ours = [&](const std::string& text) {
        auto t0 = Clock::now();
        auto r = c.index->search(text, 50);
        benchmark::DoNotOptimize(r);
        return seconds_since(t0) * 1000;
    };
    auto run_fts = [&](const std::string& text) {
        // Built before the clock starts: the baseline is the SQL query alone, while the time of
        // our search includes turning the text into a query.
        auto match = build_match_query(text, *segmenter()).value().value();
        auto t0 = Clock::now();
        // Ordering by rank makes FTS5 score the matching rows before the limit can apply, so the
        // cost grows with the word's frequency even though at most 150 rows come back.
        auto stmt = bare->cached("SELECT rowid, rank FROM docs_text WHERE docs_text MATCH ?1 ORDER BY rank LIMIT 150").value();
        stmt->bind(1, match);
        // The rows are stepped through and dropped; an error ends the loop like the last row does.
        // The reset lets the next query bind the cached statement again.
        while (stmt->step().value_or(false)) {
        }
        stmt->reset();
        return seconds_since(t0) * 1000;
    };
    // Untimed first, so that neither side pays for pages the other then finds cached: a round of
    // both for the fast classes, the single words once for the slow ones (the pairs reuse them).
    // The fast classes then run several rounds, so that p99 rests on more than the slowest single
    // query; the side that goes first alternates from query to query.
    const int rounds = cls == 0 ? 10 : cls == 1 ? 3 : 1;
    // For the two frequent classes just the bare query is run here. It reads the same index.db as
    // our search, so it warms the file's pages for both.
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (cls >= 2 && queries[i].size() > 1) continue;
        if (cls < 2) run_ours(joined(queries[i]));
        run_fts(joined(queries[i]));
    }
    std::vector<double> ours, fts, grep;
    for (auto _ : state) {
        // The rare class gives 500 samples a side and the 2% class 150, so their p99 are indexes
        // 495 and 148. The other two have 50 samples, and their p99 is the slowest query.
        for (int round = 0; round < rounds; ++round)
            for (std::size_t i = 0; i < queries.size(); ++i) {
                std::string text = joined(queries[i]);
                // The parity of query plus round picks who goes first: query 0 starts with ours in
                // round 0 and with the bare one in round 1, so neither side gains from caches the
                // other has just filled.
                if ((i + static_cast<std::size_t>(round)) % 2 == 0) {
                    ours.push_back(run_ours(text));
                    fts.push_back(run_fts(text));
                } else {
                    fts.push_back(run_fts(text));
                    ours.push_back(run_ours(text));
                }
                if (round == 0 && i < 10) {  // grep on the single words (it is slow)
                    auto t0 = Clock::now();
                    // The time includes starting a shell and grep, which the two searches in this
                    // process do not have.
                    run_command("grep -rlF" + grep_words(queries[i]) + " " + shell_quote((c.data / "sessions").string()));
                    grep.push_back(seconds_since(t0) * 1000);
                }
            }
    }
    state.SetLabel(kClassName[cls]);
    state.counters["ours_p50_ms"] = percentile(ours, 0.5);
    state.counters["ours_p99_ms"] = percentile(ours, 0.99);
    state.counters["fts_p50_ms"] = percentile(fts, 0.5);
    state.counters["fts_p99_ms"] = percentile(fts, 0.99);
    state.counters["grep_p50_ms"] = percentile(grep, 0.5);
}
// One run per class, the argument being the row of kPlanted and kClassName.
BENCHMARK(BM_SessionSearch)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond);

// ---- Workspace files ----
std::uint64_t lstat_walk(const fs::path& dir) {
    // Counts the entries below a folder with one stat each, the least a check for changed files
    // can do. Hidden entries are skipped, and with them "." and "..", without which the recursion
    // would not end. A folder that cannot be opened counts as 0.
    std::uint64_t n = 0;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    // The stream takes over the descriptor: closedir closes it, and a close of its own would be a
    // second one. Until then fd serves the fstatat calls.
    DIR* d = ::fdopendir(fd);
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        // Links are not followed, so a link to a folder counts as one entry and cannot lead the
        // walk round in a circle.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        ++n;
        if (S_ISDIR(st.st_mode)) n += lstat_walk(dir / e->d_name);
    }
    ::closedir(d);
    return n;
}

void BM_FileIndex(benchmark::State& state) {
    Corpus& c = corpus();
    const std::string ws = c.tree.string();
    std::vector<double> first, bulk, unchanged, walk;
    // Declared outside the loop because the searches after it use the index that the last
    // iteration built.
    std::unique_ptr<FileIndexManager> manager;
    // The tree is read once untimed: the first refresh runs before the bulk load and would be the
    // one to fetch the files from disk.
    for (const auto& entry : fs::recursive_directory_iterator(c.tree)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        benchmark::DoNotOptimize(text);
    }
    for (auto _ : state) {
        fs::path root = c.home.path() / "fidx";
        fs::remove_all(root);
        manager = std::make_unique<FileIndexManager>(root, segmenter(), c.home.path());
        auto t0 = Clock::now();
        auto r = manager->refresh_or_create(ws);
        first.push_back(seconds_since(t0));
        if (!r) state.SkipWithError(r.error().c_str());

        fs::path bare = c.home.path() / "bare-files.db";
        fs::remove(bare);
        t0 = Clock::now();
        auto conn = Connection::open(bare, Connection::Mode::Create, segmenter(), 30'000'000).value();
        (void)conn->exec("CREATE VIRTUAL TABLE t USING fts5(name, content, tokenize='chinese'); BEGIN");
        auto insert = conn->prepare("INSERT INTO t(name, content) VALUES(?1, ?2)").value();
        // This baseline walks the tree and reads the files from disk as our index does, so the
        // ratio compares the indexing and not the input.
        for (const auto& entry : fs::recursive_directory_iterator(c.tree)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            insert.bind(1, entry.path().filename().string()).bind(2, text);
            (void)insert.run();
        }
        (void)conn->exec("COMMIT");
        bulk.push_back(seconds_since(t0));
        // Nothing has changed since the first refresh, so these calls show the cost of finding
        // that out. Each is paired with a bare walk of the same tree, so both see the machine in
        // the same state.
        for (int i = 0; i < 3; ++i) {
            t0 = Clock::now();
            (void)manager->refresh_or_create(ws);
            unchanged.push_back(seconds_since(t0));
            t0 = Clock::now();
            benchmark::DoNotOptimize(lstat_walk(c.tree));
            walk.push_back(seconds_since(t0));
        }
    }
    double mb = static_cast<double>(c.tree_bytes) / 1e6;
    state.counters["first_MBps"] = mb / median(first);
    state.counters["bulk_MBps"] = mb / median(bulk);
    state.counters["first_ratio"] = median(bulk) / median(first);     // goal >= 0.5
    state.counters["unchanged_ms"] = median(unchanged) * 1000;
    state.counters["lstat_walk_ms"] = median(walk) * 1000;
    state.counters["unchanged_ratio"] = median(unchanged) / median(walk);  // goal <= 2

    for (int cls = 0; cls < 4; ++cls) {
        std::vector<double> ours, grep;
        // The 50 queries of a class run once, so its p99 is the slowest of them.
        for (const auto& q : class_queries(cls)) {
            auto t0 = Clock::now();
            auto r = manager->search(joined(q), ws, 50, 10);
            ours.push_back(seconds_since(t0) * 1000);
            benchmark::DoNotOptimize(r);
        }
        // Words 0 to 4 of a row are the Latin ones, so the grep figure rests on five Latin words,
        // while ours covers both scripts and the pairs.
        for (int i = 0; i < 5; ++i) {
            auto t0 = Clock::now();
            run_command("grep -rlF" + grep_words({kPlanted[cls][i]}) + " " + shell_quote(ws));
            grep.push_back(seconds_since(t0) * 1000);
        }
        std::string k = kClassName[cls];
        state.counters["search_" + k + "_p50_ms"] = percentile(ours, 0.5);
        state.counters["search_" + k + "_p99_ms"] = percentile(ours, 0.99);
        state.counters["grep_" + k + "_p50_ms"] = percentile(grep, 0.5);
    }
}
BENCHMARK(BM_FileIndex)->Iterations(1)->Unit(benchmark::kSecond);

// ---- A workspace of 10,000 files against FTS5's own tokenizer ----
// The first index of a tree of 10,000 files (our walk, reads, segmentation and inserts) against
// FTS5 with its default unicode61 tokenizer loading the same texts from memory into a database in
// memory: the engine's own speed, with no word segmentation and no disk. Made apart from the
// corpus, so its size does not follow the flags.
struct TenThousandFiles {
    pm::test::TempHome home;
    fs::path tree;
    std::size_t bytes = 0;
    std::vector<std::pair<std::string, std::string>> texts;  // name and content of each file
    TenThousandFiles() {
        tree = home.path() / "tree";
        TextMaker maker(10'000);
        for (int f = 0; f < 10'000; ++f) {
            fs::path dir = tree / ("d" + std::to_string(f % 100));
            // The first hundred files fall into a hundred different folders, so by file 100 they
            // all exist.
            if (f < 100) fs::create_directories(dir);
            std::string text;
            int lines = 5 + f % 10;
            std::string planted = maker.planted();
            for (int l = 0; l < lines; ++l) text += maker.filler() + (l == f % 5 ? planted : "") + "\n";
            // The size is added before the text is moved into texts; after the move it could no
            // longer be read from here.
            bytes += text.size();
            std::ofstream(dir / ("f" + std::to_string(f) + ".md"), std::ios::binary) << text;
            texts.emplace_back("f" + std::to_string(f) + ".md", std::move(text));
        }
    }
};

// The process's CPU time, every thread's: the index reads and cuts files on helper threads.
double cpu_seconds() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

void BM_FileIndexVersusUnicode61(benchmark::State& state) {
    // Built on the first call and kept until the process ends, so making the files is outside the
    // timing.
    static TenThousandFiles files;
    const std::string ws = files.tree.string();
    struct Times {
        std::vector<double> wall, cpu;
        // Takes wall and CPU time of the same run. CPU time above wall time means that threads
        // worked side by side: 0.6 s of CPU in 0.2 s is three busy threads on average.
        void measure(const std::function<void()>& body) {
            auto t0 = Clock::now();
            const double c0 = cpu_seconds();
            body();
            wall.push_back(seconds_since(t0));
            cpu.push_back(cpu_seconds() - c0);
        }
    } ours, anchor;
    auto index_ours = [&] {
        fs::path root = files.home.path() / "fidx";
        fs::remove_all(root);
        // The manager is destroyed inside the measured body, so closing the index counts. The
        // connection of the other side ends within its body too, which keeps the two alike.
        FileIndexManager manager(root, segmenter(), files.home.path());
        auto r = manager.refresh_or_create(ws);
        if (!r) throw std::runtime_error(r.error());
    };
    auto index_unicode61 = [&] {
        auto conn = Connection::open(":memory:", Connection::Mode::Create, segmenter(), kFileWriterBudgetBytes).value();
        (void)conn->exec("CREATE VIRTUAL TABLE t USING fts5(name, content); BEGIN");
        auto insert = conn->prepare("INSERT INTO t(name, content) VALUES(?1, ?2)").value();
        for (const auto& [name, text] : files.texts) {
            // The strings belong to files.texts, which outlives the run of the statement, so it
            // does not matter whether binding copies them.
            insert.bind_view(1, name).bind_view(2, text);
            (void)insert.run();
        }
        (void)conn->exec("COMMIT");
    };
    index_ours();  // untimed: the tree's pages into the cache
    for (auto _ : state) {
        // An odd number of rounds gives a true middle sample, the fourth of seven. Our side goes
        // first in rounds 0, 2, 4 and 6, the other in the rest.
        for (int round = 0; round < 7; ++round) {
            if (round % 2 == 0) {
                ours.measure(index_ours);
                anchor.measure(index_unicode61);
            } else {
                anchor.measure(index_unicode61);
                ours.measure(index_ours);
            }
        }
    }
    const double ratio = median(ours.wall) / median(anchor.wall);
    state.counters["ours_ms"] = median(ours.wall) * 1000;
    state.counters["unicode61_ms"] = median(anchor.wall) * 1000;
    state.counters["ratio"] = ratio;  // goal <= 2
    state.counters["ours_cpu_ms"] = median(ours.cpu) * 1000;
    state.counters["unicode61_cpu_ms"] = median(anchor.cpu) * 1000;
    state.counters["MB"] = static_cast<double>(files.bytes) / 1e6;
    std::printf("first index of 10,000 files: ours %.0f ms, FTS5 unicode61 %.0f ms, ratio %.2f; CPU time ours %.0f ms "
                "(all threads), FTS5 unicode61 %.0f ms, ratio %.2f\n",
                median(ours.wall) * 1000, median(anchor.wall) * 1000, ratio, median(ours.cpu) * 1000,
                median(anchor.cpu) * 1000, median(ours.cpu) / median(anchor.cpu));
}
BENCHMARK(BM_FileIndexVersusUnicode61)->Iterations(1)->Unit(benchmark::kSecond);

// ---- One unbroken run of token characters against ordinary Chinese text ----
// A workspace of one file of 1 MB (--run-bytes): one run of letters (one token, as an encoded
// blob is), one run of "-", or Chinese sentences with their punctuation; the first index of each,
// in alternating rounds (medians). Goal: a run takes at most twice the time of the Chinese text.
void BM_OneTokenVersusChinese(benchmark::State& state) {
    const std::size_t bytes = g_run_bytes;
    pm::test::TempHome home;
    std::string chinese;
    TextMaker maker(1000);
    for (bool full = false; !full;) {
        const std::string t = maker.make();
        for (std::size_t p = 0; p < t.size();) {
            const std::size_t at = p;
            // decode_at has already moved p on, so `continue` skips the character and cannot loop
            // for ever. Latin letters and spaces lie below U+3000 and are dropped.
            if (core::text::decode_at(t, p) < 0x3000) continue;  // Han and full-width punctuation
            // Stops before a character that would pass the limit, so none is cut in half. The
            // characters take three bytes each, so a limit of 1,000,000 gives 333,333 of them, or
            // 999,999 bytes.
            if (chinese.size() + (p - at) > bytes) {
                full = true;
                break;
            }
            chinese.append(t, at, p - at);
        }
    }
    std::string letters;
    // The alphabet over and over, with no space or punctuation at which a token could end.
    for (std::size_t i = 0; i < bytes; ++i) letters.push_back(static_cast<char>('a' + i % 26));
    const std::pair<const char*, std::string> kinds[] = {{"chinese", chinese}, {"letters", letters}, {"dashes", std::string(bytes, '-')}};
    std::vector<double> seconds[3];
    for (int k = 0; k < 3; ++k) {
        const fs::path tree = home.path() / kinds[k].first;
        fs::create_directories(tree);
        std::ofstream(tree / "one.txt", std::ios::binary) << kinds[k].second;
    }
    auto index_one = [&](int k) {
        const fs::path root = home.path() / "fidx";
        fs::remove_all(root);
        FileIndexManager manager(root, segmenter(), home.path());
        // The clock starts after the old index is removed and the manager is made, so the refresh
        // alone is timed and each run is a first index.
        auto t0 = Clock::now();
        auto r = manager.refresh_or_create((home.path() / kinds[k].first).string());
        seconds[k].push_back(seconds_since(t0));
        if (!r) throw std::runtime_error(r.error());
    };
    for (auto _ : state) {
        // Starts each round one kind further on: Chinese, letters, dashes, then letters, dashes,
        // Chinese. No kind is thus the first in all rounds.
        for (int round = 0; round < 5; ++round)
            for (int i = 0; i < 3; ++i) index_one((i + round) % 3);
    }
    const double base = median(seconds[0]);
    state.counters["chinese_ms"] = base * 1000;
    state.counters["letters_ms"] = median(seconds[1]) * 1000;
    state.counters["dashes_ms"] = median(seconds[2]) * 1000;
    state.counters["letters_ratio"] = median(seconds[1]) / base;  // goal <= 2
    state.counters["dashes_ratio"] = median(seconds[2]) / base;   // goal <= 2
    std::printf("first index of one file of %zu bytes: Chinese text %.1f ms, one run of letters %.1f ms (ratio %.2f), "
                "one run of \"-\" %.1f ms (ratio %.2f)\n",
                bytes, base * 1000, median(seconds[1]) * 1000, median(seconds[1]) / base, median(seconds[2]) * 1000,
                median(seconds[2]) / base);
}
BENCHMARK(BM_OneTokenVersusChinese)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DirectScanVersusGrep(benchmark::State& state) {
    Corpus& c = corpus();
    std::vector<double> ours, grep;
    for (auto _ : state) {
        for (int i = 0; i < 5; ++i) {
            auto t0 = Clock::now();
            // The word occurs in neither the filler nor the planted lists, so no limit on results
            // can end the scan early and both sides have to go through the 2000 files.
            auto r = direct_search_workspace_files("zqnomatch", c.scan_tree.string(), 50, 10, Clock::now(), c.home.path());
            ours.push_back(seconds_since(t0) * 1000);
            benchmark::DoNotOptimize(r);
            t0 = Clock::now();
            run_command("grep -rFin zqnomatch " + shell_quote(c.scan_tree.string()));
            grep.push_back(seconds_since(t0) * 1000);
        }
    }
    state.counters["scan_ms"] = median(ours);
    state.counters["grep_ms"] = median(grep);
    state.counters["ratio"] = median(ours) / median(grep);  // goal <= 3
}
BENCHMARK(BM_DirectScanVersusGrep)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    // Takes out the flags of this program and keeps the rest in order, starting with the program
    // name at index 0, which Google Benchmark expects there.
    for (int i = 0; i < argc; ++i) {
        std::string_view a = argv[i];
        auto size_flag = [&](std::string_view name, std::size_t& out) {
            // The name includes the "=", so "--files" without it is passed on to Google Benchmark.
            // A value that does not start with a number makes stoull throw, which ends the program
            // before any data is made.
            if (!a.starts_with(name)) return false;
            out = static_cast<std::size_t>(std::stoull(std::string(a.substr(name.size()))));
            return true;
        };
        if (size_flag("--sessions=", g_sessions) || size_flag("--messages=", g_messages) || size_flag("--files=", g_files) ||
            size_flag("--run-bytes=", g_run_bytes))
            continue;
        rest.push_back(argv[i]);
    }
    int n = static_cast<int>(rest.size());
    core::set_diagnostic_sink([](core::LogLevel, std::string_view) {});  // the per-search log lines
    // Must come after the loop above, because it gets the list without our flags, and before the
    // run, because it reads the filter and the output options.
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
