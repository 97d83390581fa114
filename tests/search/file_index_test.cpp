#include "search/file_indexer.hpp"

#include "pm/json.hpp"
#include "pm/strings.hpp"
#include "search/schema.hpp"
#include "search_fixture.hpp"
#include "workspace_files/protected_paths.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace pm::search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

class FileIndexTest : public ::testing::Test {
protected:
    pm::test::TempHome home;
    fs::path root = home.data_dir() / "search_index" / "workspaces";
    fs::path ws = home.path() / "ws";
    std::string workspace = ws.string();
    FileIndexManager manager{root, test::shared_segmenter(), home.path()};

    std::vector<std::string> paths(const FileSearchResult& r) {
        std::vector<std::string> out;
        for (const auto& h : r.hits) out.push_back(h.path);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::pair<std::uint64_t, std::uint64_t> refresh() {
        auto r = manager.refresh_or_create(workspace);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : std::pair<std::uint64_t, std::uint64_t>{99, 99};
    }
};

TEST(FileIndexNames, FnvFoldersAndExtensions) {
    // Published FNV-1a 64 vectors.
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
    EXPECT_EQ(index_dir_for_workspace("/r", "").filename(), "cbf29ce484222325");
    EXPECT_NE(index_dir_for_workspace("/r", "/Users/a/ws"), index_dir_for_workspace("/r", "/Users/a/ws/"));
    // Names keep 16 digits with leading zeros: find a text whose hash is below 2^60.
    for (int i = 0;; ++i) {
        std::string text = "ws" + std::to_string(i);
        if (fnv1a64(text) >> 60 == 0) {
            auto name = index_dir_for_workspace("/r", text).filename().string();
            EXPECT_EQ(name.size(), 16u);
            EXPECT_EQ(name[0], '0');
            break;
        }
    }
    const std::pair<std::string_view, std::string_view> ext[] = {
        {"notes.PNG", "png"}, {"image.png.txt", "txt"}, {".env", ""}, {"Makefile", ""}, {"a.tar.GZ", "gz"}, {"x.", ""},
    };
    for (auto [name, e] : ext) EXPECT_EQ(file_extension(name), e) << name;
    for (std::string_view d : {".git", ".vscode", "node_modules", "target", "build", "dist", "venv", "__pycache__", ".pelloMarix"})
        EXPECT_TRUE(should_skip_dir(d)) << d;
    for (std::string_view d : {"src", "", "Build", "builds"}) EXPECT_FALSE(should_skip_dir(d)) << d;
}

TEST_F(FileIndexTest, WalkRules) {
    write_file(ws / "docs/guide.md", "guide");
    write_file(ws / "image.png.txt", "text");
    write_file(ws / "notes.PNG", "png");
    write_file(ws / ".env", "secret");
    write_file(ws / ".vscode/settings.json", "{}");
    write_file(ws / "src/node_modules/x.js", "x");
    write_file(ws / "deep/target/out.txt", "x");
    write_file(ws / "exact.txt", std::string(kMaxIndexedFileBytes, 'a'));
    write_file(ws / "over.txt", std::string(kMaxIndexedFileBytes + 1, 'a'));
    fs::create_symlink(ws / "docs/guide.md", ws / "link.md");
    fs::create_directory_symlink(ws / "docs", ws / "linked-docs");
    WalkedFiles files;
    walk_dir(ws, ws, files);
    std::vector<std::string> names;
    for (const auto& [rel, entry] : files) names.push_back(rel);
    EXPECT_EQ(names, (std::vector<std::string>{"docs/guide.md", "exact.txt", "image.png.txt"}));
}

// Kernel file systems hold interfaces, not documents: reading /proc/kmsg waits for the next
// kernel message, for good. Walks keep out of them, and a read never waits.
TEST_F(FileIndexTest, KernelFileSystemsAreNotWalked) {
    std::vector<std::pair<std::string, bool>> cases = {{"/proc/self", true}, {"/sys", true}, {ws.string(), false}};
    // One mount point of each kind this machine has, and a plain tmpfs, which statfs reports
    // as it reports devtmpfs.
    std::string mounts = read_file("/proc/self/mountinfo");
    std::set<std::string> seen;
    for (const auto& row : split(mounts, '\n')) {
        auto fields = split(row, ' ');
        auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
        const std::string& type = *(dash + 1);
        const bool pseudo = type == "devtmpfs" || type == "cgroup" || type == "cgroup2" || type == "tracefs";
        if ((pseudo || type == "tmpfs") && fields[4].find('\\') == std::string::npos && seen.insert(type).second)
            cases.emplace_back(fields[4], pseudo);
    }
    for (const auto& [path, pseudo] : cases) EXPECT_EQ(is_pseudo_file_system(path), pseudo) << path;

    WalkedFiles files;
    walk_dir("/proc/self", "/proc/self", files);
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(direct_search_workspace_files("name", "/proc/self", 50, 10, std::chrono::steady_clock::now(), fs::path()).hits.empty());

    if (::geteuid() != 0 || !fs::exists("/proc/kmsg")) GTEST_SKIP() << "reading /proc/kmsg needs root";
    struct stat st {};
    ASSERT_EQ(::lstat("/proc/kmsg", &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode));  // what made it a candidate
    workspace_files::ProtectedIdentities no_home{fs::path()};
    EXPECT_FALSE(read_indexable_file("/proc/kmsg", file_state_from_metadata(st), no_home));
}

TEST_F(FileIndexTest, BuildRefreshAndManifest) {
    write_file(ws / "a.md", "hello world\nsecond line");
    write_file(ws / "b.txt", "中文内容搜索测试");
    write_file(ws / "latin1.txt", "caf\xE9");  // never indexable
    test::LogCapture logs;
    EXPECT_EQ(refresh(), (std::pair<std::uint64_t, std::uint64_t>{3, 1}));  // the Latin-1 file is retried
    EXPECT_EQ(logs.matching("[search] Indexed 2 files for workspace: " + workspace).size(), 1u);
    fs::path dir = index_dir_for_workspace(root, workspace);
    EXPECT_EQ(read_file(dir / ".schema_version"), "3");
    auto manifest = nlohmann::json::parse(read_file(dir / ".file_index_manifest.json"));
    EXPECT_EQ(manifest["schemaVersion"], 3);
    EXPECT_EQ(manifest["workspace"], workspace);
    EXPECT_EQ(manifest["files"].size(), 2u);
    EXPECT_EQ(manifest["files"]["a.md"]["size"], fs::file_size(ws / "a.md"));
    EXPECT_EQ(read_file(dir / ".file_index_manifest.json").find(' '), std::string::npos);

    fs::remove(ws / "latin1.txt");
    EXPECT_EQ(refresh(), (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
    logs.clear();
    EXPECT_EQ(refresh(), (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
    EXPECT_TRUE(logs.matching("[search]").empty());  // nothing written, nothing logged

    auto r = manager.search("hello", workspace, 50, 10);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(paths(*r), std::vector<std::string>{"a.md"});
    EXPECT_EQ(r->hits[0].matches[0].line_number, 1u);
    EXPECT_EQ(r->hits[0].matches[0].highlights, (std::vector<Highlight>{{0, 5}}));
    EXPECT_EQ(paths(manager.search("搜索", workspace, 50, 10).value()), std::vector<std::string>{"b.txt"});

    // Touch without change, delete, add: each counts.
    fs::last_write_time(ws / "a.md", fs::last_write_time(ws / "a.md") + std::chrono::seconds(5));
    fs::remove(ws / "b.txt");
    write_file(ws / "c.txt", "hello again");
    EXPECT_EQ(refresh(), (std::pair<std::uint64_t, std::uint64_t>{2, 3}));
    EXPECT_EQ(paths(manager.search("hello", workspace, 50, 10).value()), (std::vector<std::string>{"a.md", "c.txt"}));
    EXPECT_TRUE(manager.search("搜索", workspace, 50, 10).value().hits.empty());

    // A restart loads the persisted index.
    FileIndexManager again{root, test::shared_segmenter(), home.path()};
    logs.clear();
    auto warm = again.search("again", workspace, 50, 10);
    ASSERT_TRUE(warm);
    EXPECT_EQ(paths(*warm), std::vector<std::string>{"c.txt"});
    EXPECT_EQ(logs.matching("[search] Loaded persisted workspace index: 2 files for " + workspace).size(), 1u);
    EXPECT_TRUE(logs.matching("using direct scan fallback").empty());
}

// A hard link in a workspace to a key under the home is another name of a protected file: neither
// the index nor the direct scan shows its lines, while two names of an ordinary file are both found.
TEST_F(FileIndexTest, AHardLinkToAProtectedFileIsNeitherIndexedNorScanned) {
    write_file(home.path() / ".ssh" / "id_ed25519", "BEGIN OPENSSH PRIVATE KEY marker\n");
    write_file(ws / "plain.txt", "marker in plain text\n");
    fs::create_hard_link(home.path() / ".ssh" / "id_ed25519", ws / "notes.txt");
    fs::create_hard_link(ws / "plain.txt", ws / "plain-link.txt");
    const std::vector<std::string> found{"plain-link.txt", "plain.txt"};
    refresh();
    auto warm = manager.search("marker", workspace, 50, 10);
    ASSERT_TRUE(warm) << warm.error();
    EXPECT_EQ(paths(*warm), found);
    EXPECT_TRUE(manager.search("PRIVATE", workspace, 50, 10).value().hits.empty());
    EXPECT_EQ(paths(direct_search_workspace_files("marker", workspace, 50, 10, std::chrono::steady_clock::now(), home.path())),
              found);
}

// A file whose line is one run of 40,000 letters costs the index twice the work of one of 20,000,
// not four times, and its other words are found.
TEST_F(FileIndexTest, WorkGrowsWithTheLengthOfOneRun) {
    auto seg = test::own_segmenter();
    auto work = [&](std::size_t letters) {
        const fs::path tree = home.path() / ("run" + std::to_string(letters));
        std::string run;
        for (std::size_t i = 0; i < letters; ++i) run.push_back(static_cast<char>('a' + i % 26));
        write_file(tree / "long.txt", "first " + run + " last\n");
        FileIndexManager files{home.path() / ("index" + std::to_string(letters)), seg, home.path()};
        const std::uint64_t before = seg->steps();
        auto made = files.refresh_or_create(tree.string());
        EXPECT_TRUE(made) << (made ? "" : made.error());
        const std::uint64_t steps = seg->steps() - before;
        auto found = files.search("last", tree.string(), 50, 10);
        EXPECT_EQ(found ? paths(*found) : std::vector<std::string>{"<error>"}, std::vector<std::string>{"long.txt"});
        return steps;
    };
    const std::uint64_t shorter = work(20'000), longer = work(40'000);
    EXPECT_GE(shorter, 20'000u);
    EXPECT_LE(longer * 2, shorter * 5) << shorter << " steps for 20,000 letters, " << longer << " for 40,000";
}

TEST_F(FileIndexTest, ChineseWordsFindTheSameFilesWarmAndCold) {
    for (const auto& d : test::kChineseDocs) write_file(ws / (std::string(d.name) + ".txt"), d.text);
    refresh();
    auto names = [](const FileSearchResult& r) {
        std::vector<std::string> out;
        for (const auto& h : r.hits) out.push_back(fs::path(h.path).stem().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    auto warm = [&](std::string_view query) {
        auto r = manager.search(query, workspace, 50, 10);
        EXPECT_TRUE(r) << r.error();
        return r ? names(*r) : std::vector<std::string>{"<error>"};
    };
    auto cold = [&](std::string_view query) {
        return names(direct_search_workspace_files(query, workspace, 50, 10, std::chrono::steady_clock::now(), home.path()));
    };
    test::LogCapture logs;
    for (const auto& q : test::kChineseQueries) {
        SCOPED_TRACE(std::string(q.query));
        EXPECT_EQ(join(warm(q.query), "|"), q.found);
        EXPECT_EQ(join(cold(q.query), "|"), q.found);
    }
    // Every token of a text, sub-words included, finds in the index each file that holds it as
    // a token, and nothing the scan does not find.
    for (const auto& d : test::kChineseDocs)
        for (const auto& token : test::shared_segmenter()->tokens(d.text)) {
            SCOPED_TRACE(token);
            const auto found = warm(token), scanned = cold(token);
            const auto holding = test::docs_holding_token(token);
            EXPECT_TRUE(std::includes(found.begin(), found.end(), holding.begin(), holding.end())) << join(found, "|");
            EXPECT_TRUE(std::includes(scanned.begin(), scanned.end(), found.begin(), found.end())) << join(found, "|");
        }
    EXPECT_TRUE(logs.matching("No warm workspace index").empty());
}

// The index holds exactly each file's cut, every token of its name and its text at its position,
// when a build or a refresh reads enough files that helper threads read and cut them ahead of
// the inserts: more large files than the read-ahead holds at once, an empty one, one that is not
// UTF-8.
TEST_F(FileIndexTest, EveryFileHoldsExactlyItsOwnCut) {
    std::map<std::string, std::string> texts;  // every indexable file's text, by path
    auto put = [&](const std::string& rel, const std::string& text) {
        write_file(ws / rel, text);
        texts[rel] = text;
    };
    auto small_text = [](int i, std::string_view extra) {
        const auto& doc = test::kChineseDocs[static_cast<std::size_t>(i) % std::size(test::kChineseDocs)];
        return std::string(doc.text) + "\nFile" + std::to_string(i) + " ÜBER Straße " + std::string(extra) + " 第" +
               std::to_string(i) + "行";
    };
    for (int i = 0; i < 120; ++i) {
        const auto& doc = test::kChineseDocs[static_cast<std::size_t>(i) % std::size(test::kChineseDocs)];
        put("d" + std::to_string(i % 7) + "/" + std::string(doc.name) + std::to_string(i) + ".md", small_text(i, "first"));
    }
    for (int i = 0; i < 5; ++i) {
        // Mostly white space, which the cut passes over quickly.
        const std::string words = "长江大桥 big" + std::to_string(i) + "\n";
        put("big/" + std::to_string(i) + ".txt", words + std::string(kMaxIndexedFileBytes - 2 * words.size(), ' ') + words);
    }
    put("d3/empty.txt", "");
    write_file(ws / "d0/latin1.txt", "caf\xE9");

    using Posting = std::tuple<std::string, std::string, std::int64_t, std::string>;  // path, column, position, term
    // Each file's cut, kept with the text it was cut from: a file the refresh leaves alone (the
    // large ones) is not cut again, which the sanitized build takes seconds over.
    std::map<std::string, std::pair<std::string, std::vector<Posting>>> cuts;
    auto cut_of_files = [&] {
        struct Positions final : Segmenter::TokenSink {
            std::vector<Posting>* out;
            std::string path, column;
            std::int64_t position = -1;
            void token(std::string_view text, std::size_t, std::size_t, bool colocated) override {
                if (!colocated) ++position;
                out->emplace_back(path, column, position, std::string(text));
            }
        };
        std::vector<Posting> out;
        for (const auto& [rel, text] : texts) {
            auto& [cut_text, postings] = cuts[rel];
            if (postings.empty() || cut_text != text) {
                cut_text = text;
                postings.clear();
                for (auto [column, value] : {std::pair<std::string, std::string>{"name", fs::path(rel).filename().string()},
                                             {"content", text}}) {
                    Positions sink;
                    sink.out = &postings;
                    sink.path = rel;
                    sink.column = column;
                    test::shared_segmenter()->tokenize(value, sink);
                }
            }
            out.insert(out.end(), postings.begin(), postings.end());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    auto postings_in_index = [&] {
        auto conn = Connection::open(index_dir_for_workspace(root, workspace) / "index.db", Connection::Mode::ReadWrite,
                                     test::shared_segmenter(), 1 << 20);
        EXPECT_TRUE(conn) << conn.error().detail;
        std::vector<Posting> out;
        if (!conn) return out;
        EXPECT_TRUE((*conn)->exec("CREATE VIRTUAL TABLE temp.postings USING fts5vocab(main, files_text, instance)"));
        auto rows = (*conn)->prepare(
            "SELECT f.path, p.col, p.offset, p.term FROM temp.postings p JOIN files f ON f.id = p.doc");
        EXPECT_TRUE(rows);
        while (rows && rows->step().value_or(false))
            out.emplace_back(std::string(rows->text(0)), std::string(rows->text(1)), rows->int64(2), std::string(rows->text(3)));
        std::sort(out.begin(), out.end());
        return out;
    };
    auto same = [](const std::vector<Posting>& index, const std::vector<Posting>& cut) {
        auto [a, b] = std::mismatch(index.begin(), index.end(), cut.begin(), cut.end());
        if (a == index.end() && b == cut.end()) return testing::AssertionSuccess();
        auto text = [](auto it, auto end) {
            return it == end ? std::string("<end>")
                             : std::get<0>(*it) + " " + std::get<1>(*it) + " " + std::to_string(std::get<2>(*it)) + " " +
                                   std::get<3>(*it);
        };
        return testing::AssertionFailure() << index.size() << " postings in the index, " << cut.size()
                                           << " in the cut; first difference: " << text(a, index.end()) << " | "
                                           << text(b, cut.end());
    };

    EXPECT_EQ(refresh(), (std::pair<std::uint64_t, std::uint64_t>{127, 1}));  // the Latin-1 file is retried
    const auto first = cut_of_files();
    EXPECT_GT(first.size(), 2000u);
    EXPECT_TRUE(same(postings_in_index(), first));

    // A refresh that reads many files again: every other one changed, a few gone, new ones.
    std::uint64_t count = 0;
    for (int i = 0; i < 120; i += 2, ++count) {
        const auto& doc = test::kChineseDocs[static_cast<std::size_t>(i) % std::size(test::kChineseDocs)];
        const std::string rel = "d" + std::to_string(i % 7) + "/" + std::string(doc.name) + std::to_string(i) + ".md";
        if (i % 10 == 0) {
            fs::remove(ws / rel);
            texts.erase(rel);
        } else {
            put(rel, small_text(i, "second round 名字"));
            fs::last_write_time(ws / rel, fs::last_write_time(ws / rel) + std::chrono::seconds(5));
        }
    }
    for (int i = 0; i < 40; ++i, ++count) put("new/" + std::to_string(i) + ".txt", small_text(i + 500, "new"));
    EXPECT_EQ(refresh(), (std::pair<std::uint64_t, std::uint64_t>{texts.size() + 1, count + 1}));
    EXPECT_TRUE(same(postings_in_index(), cut_of_files()));
}

TEST_F(FileIndexTest, StoredIndexProblemsLeadToARebuild) {
    write_file(ws / "a.md", "alpha");
    refresh();
    fs::path dir = index_dir_for_workspace(root, workspace);
    struct Case {
        std::string name;
        std::function<void()> damage;
        std::string warning;
    };
    const Case cases[] = {
        {"version 4", [&] { write_file(dir / ".schema_version", "4"); },
         "Workspace index schema version mismatch for " + workspace + " (stored=Some(4), current=3); rebuilding"},
        {"version word", [&] { write_file(dir / ".schema_version", "three"); }, "(stored=None, current=3); rebuilding"},
        {"manifest", [&] { write_file(dir / ".file_index_manifest.json", "{"); },
         "Workspace index manifest missing or invalid for " + workspace + "; rebuilding"},
        {"older layout", [&] { write_file(dir / "meta.json", R"({"engine":"sqlite-fts5","version":2})"); },
         "Failed to open persisted workspace index for " + workspace + ": index of another layout in "},
        {"other workspace", [&] {
             auto m = nlohmann::json::parse(read_file(dir / ".file_index_manifest.json"));
             m["workspace"] = "/elsewhere";
             write_file(dir / ".file_index_manifest.json", m.dump());
         },
         "Workspace index manifest mismatch for " + workspace + "; rebuilding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(manager.invalidate_index(workspace));
        refresh();
        c.damage();
        FileIndexManager fresh{root, test::shared_segmenter(), home.path()};
        test::LogCapture logs;
        // A search does not rebuild: it scans.
        auto scanned = fresh.search("alpha", workspace, 50, 10);
        ASSERT_TRUE(scanned);
        EXPECT_EQ(scanned->hits.size(), 1u);
        EXPECT_EQ(logs.matching(c.warning).size(), 1u);
        EXPECT_EQ(logs.matching("No warm workspace index").size(), 1u);
        auto rebuilt = fresh.refresh_or_create(workspace);
        ASSERT_TRUE(rebuilt) << rebuilt.error();
        EXPECT_EQ(*rebuilt, (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
        EXPECT_EQ(read_file(dir / ".schema_version"), "3");
    }
}

TEST_F(FileIndexTest, NotADirectoryAndInvalidation) {
    EXPECT_EQ(refresh(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));  // no folder: an empty index
    fs::path dir = index_dir_for_workspace(root, workspace);
    EXPECT_TRUE(fs::exists(dir / ".file_index_manifest.json"));
    EXPECT_TRUE(manager.invalidate_index(workspace));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(manager.invalidate_index(workspace));  // nothing there: fine
    EXPECT_TRUE(manager.invalidate_index(workspace + "/"));
}

TEST_F(FileIndexTest, BusySlotScansDirectly) {
    write_file(ws / "a.md", "needle");
    refresh();
    auto slot = manager.slot_for(workspace).value();
    test::LogCapture logs;
    {
        std::lock_guard held(slot->mutex);  // a refresh in progress
        auto r = manager.search("needle", workspace, 50, 10);
        ASSERT_TRUE(r);
        EXPECT_EQ(paths(*r), std::vector<std::string>{"a.md"});
    }
    EXPECT_EQ(logs.matching("[search] Workspace index busy for " + workspace + "; using direct scan fallback").size(), 1u);
    EXPECT_EQ(logs.matching("[search] Direct workspace scan for \"needle\" in " + workspace + " -> 1 hits, 1 files scanned (").size(), 1u);
    EXPECT_TRUE(manager.search("needle", workspace, 0, 10).value().hits.empty());
    auto parse = manager.search("\"open", workspace, 50, 10);
    ASSERT_FALSE(parse);
    EXPECT_EQ(parse.error(), "Query parse error: unbalanced quote");
}

// An invalidate that waits for a long refresh of its workspace holds up no other workspace: a
// search elsewhere answers at once, the workspace itself is scanned directly meanwhile (its new
// slot held by the invalidate), and the folder the refresh wrote is removed once it ends.
TEST_F(FileIndexTest, InvalidateWaitingForARefreshHoldsUpNoOtherWorkspace) {
    // The refresh lasts until the test lets it go: it stops at a file with a second name, whose
    // check asks the protected set's clock, and this clock waits for the gate (half a minute at
    // most, so that a failure that leaves a thread waiting for the refresh still ends). The file
    // lies past the first 2000 in name order, where the direct scan stops, so only the refresh
    // reaches it.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool reached = false, open = false;
    };
    auto gate = std::make_shared<Gate>();
    workspace_files::ProtectedLimits limits;
    limits.clock = [gate] {
        std::unique_lock lock(gate->mutex);
        gate->reached = true;
        gate->changed.notify_all();
        gate->changed.wait_for(lock, 30s, [&] { return gate->open; });
        return std::chrono::steady_clock::now();
    };
    FileIndexManager gated{root, test::shared_segmenter(),
                           std::make_shared<workspace_files::ProtectedIdentities>(home.path(), limits)};
    for (int d = 0; d < 3; ++d) {
        const fs::path dir = ws / ("d" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < 1000; ++f) {
            const int fd = ::open((dir / ("f" + std::to_string(f) + ".txt")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    }
    write_file(ws / "d0" / "needle.txt", "needle");
    write_file(ws / "zz" / "gate.txt", "gate");
    fs::create_hard_link(ws / "zz" / "gate.txt", home.path() / "gate-too.txt");
    const fs::path other = home.path() / "other";
    write_file(other / "a.md", "a needle");
    write_file(other / "b.md", "hay");
    auto original = gated.slot_for(workspace).value();
    auto held = [](FileIndexManager::Slot& slot) {
        std::unique_lock probe(slot.mutex, std::try_to_lock);
        return !probe.owns_lock();
    };
    std::future<Result<std::pair<std::uint64_t, std::uint64_t>>> refreshing;
    std::future<Result<void>> invalidating;
    // Whatever happens, the gate opens before the two are waited for.
    struct OpenOnExit {
        std::shared_ptr<Gate> gate;
        void operator()() const {
            std::lock_guard lock(gate->mutex);
            gate->open = true;
            gate->changed.notify_all();
        }
        ~OpenOnExit() { (*this)(); }
    } open_gate{gate};
    refreshing = std::async(std::launch::async, [&] { return gated.refresh_or_create(workspace); });
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, 60s, [&] { return gate->reached; })) << "the refresh never reached the gate";
    }
    ASSERT_TRUE(held(*original));
    invalidating = std::async(std::launch::async, [&] { return gated.invalidate_index(workspace); });
    // The invalidate has taken the workspace's slot out of the table once another one stands there.
    std::shared_ptr<FileIndexManager::Slot> standing;
    while (!standing) {
        auto looked = std::async(std::launch::async, [&] { return gated.slot_for(workspace).value(); });
        ASSERT_EQ(looked.wait_for(1s), std::future_status::ready) << "the slot table waits for the refresh";
        if (auto slot = looked.get(); slot != original) standing = slot;
    }
    auto elsewhere = std::async(std::launch::async, [&] { return gated.search("needle", other.string(), 50, 10); });
    ASSERT_EQ(elsewhere.wait_for(1s), std::future_status::ready) << "a search of another workspace waits";
    EXPECT_EQ(paths(elsewhere.get().value()), std::vector<std::string>{"a.md"});
    EXPECT_EQ(refreshing.wait_for(0s), std::future_status::timeout) << "the refresh ended too soon to prove anything";
    EXPECT_TRUE(held(*standing));
    test::LogCapture logs;
    EXPECT_EQ(paths(gated.search("needle", workspace, 50, 10).value()), std::vector<std::string>{"d0/needle.txt"});
    EXPECT_EQ(logs.matching("[search] Workspace index busy for " + workspace + "; using direct scan fallback").size(), 1u);
    EXPECT_EQ(refreshing.wait_for(0s), std::future_status::timeout) << "the refresh ended too soon to prove anything";

    open_gate();
    auto refreshed = refreshing.get();
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(refreshed->first, 3'002u);
    EXPECT_TRUE(invalidating.get());
    EXPECT_FALSE(fs::exists(index_dir_for_workspace(root, workspace)));
    auto after = gated.slot_for(workspace).value();
    EXPECT_EQ(after, standing);
    EXPECT_FALSE(held(*after));
    EXPECT_FALSE(after->index);
}

TEST_F(FileIndexTest, DirectScanStopsAfter2000Files) {
    for (int i = 0; i < 2100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.txt", i);
        write_file(ws / name, i == 2050 ? "needle" : "hay");
    }
    test::LogCapture logs;
    auto r = direct_search_workspace_files("needle", workspace, 50, 10, std::chrono::steady_clock::now(), home.path());
    EXPECT_TRUE(r.hits.empty());  // the match lies after the 2000th file in name order
    EXPECT_EQ(logs.matching("-> 0 hits, 2000 files scanned (stopped early) (").size(), 1u);
    r = direct_search_workspace_files("f0000", workspace, 3, 10, std::chrono::steady_clock::now(), home.path());
    ASSERT_EQ(r.hits.size(), 3u);  // name matches, up to the limit
    EXPECT_EQ(r.hits[0].path, "f00000.txt");
    EXPECT_EQ(r.hits[0].match_count, 1u);
    EXPECT_TRUE(r.hits[0].matches.empty());
}

TEST(FileMatchLines, Rules) {
    auto lines = find_matching_lines("Foo one\r\nbar two\nnothing\nFOO bar foo\n", "foo bar", 10);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].line_content, "Foo one");
    EXPECT_EQ(lines[1].line_number, 2u);
    EXPECT_EQ(lines[2].line_number, 4u);
    EXPECT_EQ(lines[2].highlights, (std::vector<Highlight>{{0, 3}, {4, 7}, {8, 11}}));
    EXPECT_EQ(find_matching_lines("foo\nfoo\nfoo", "foo", 0).size(), 1u);  // at least one line
    EXPECT_TRUE(find_matching_lines("foo", "   ", 10).empty());

    std::string long_line = std::string(250, 'x') + "needle" + std::string(44, 'y');
    auto cut = find_matching_lines(long_line, "needle", 10);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].line_content, std::string(200, 'x') + "...");
    EXPECT_TRUE(cut[0].highlights.empty());
    std::string spanning = std::string(197, 'x') + "needle";
    EXPECT_EQ(find_matching_lines(spanning, "needle", 10)[0].highlights, (std::vector<Highlight>{{197, 200}}));
    // A cut never splits a character.
    std::string chinese = std::string(199, 'x') + "中文";
    EXPECT_EQ(find_matching_lines(chinese, "x", 1)[0].line_content, std::string(199, 'x') + "...");

    // UTF-16 units: a Chinese character counts one, a character outside the BMP two.
    EXPECT_EQ(find_matching_lines("中文😀 match", "match", 10)[0].highlights, (std::vector<Highlight>{{5, 10}}));
}

} // namespace
} // namespace pm::search
