#include "search/segmenter.hpp"

#include "core/utils/unicode_text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pm::search {

namespace fs = std::filesystem;

// Data file layout (little-endian, every section 8-byte aligned):
//   header, 256 bytes: "PMSEGDAT", u32 version, u32 header size, u64 file size, u32 entries,
//     u32 slots (a power of two), u64 offsets of entries, slots, strings, u64 strings size,
//     u64 offset of the emission table, u32 its characters, u32 0, f64 log of the total
//     frequency, f64 start[B M E S], f64 trans[from][to], u64 FNV-1a of the bytes before it;
//   entries: {u32 string offset, u16 length, u16 has frequency, f64 log frequency}, one per
//     dictionary word and per prefix of one (prefixes alone have no frequency);
//   slots: entry index + 1 (0 empty), open addressing by FNV-1a of the word's bytes;
//   strings: the words' UTF-8 bytes;
//   emission: u32 code points ascending, then f64 [B M E S] log-probabilities per code point;
//   index, at the end: bitmaps (2^21 bits each) of the hashed first two and first three
//     characters of the entries, then u32 entry index + 1 (0 none) of each entry of one
//     character, by code point below U+10000: built by the converter, as every start needs them.
struct Segmenter::Entry {
    std::uint32_t offset;
    std::uint16_t length;
    std::uint16_t has_freq;
    double log_freq;
};

namespace {

constexpr char kMagic[8] = {'P', 'M', 'S', 'E', 'G', 'D', 'A', 'T'};
constexpr std::uint32_t kVersion = 2;
constexpr std::size_t kHeaderSize = 256;
constexpr double kMinFloat = -3.14e100;
constexpr unsigned kPairBits = 21;
constexpr std::size_t kBitmapWords = (std::size_t{1} << kPairBits) / 64;
constexpr std::size_t kSingleSlots = 0x10000;
constexpr std::size_t kIndexBytes = 2 * kBitmapWords * 8 + kSingleSlots * 4;
enum State { B = 0, M = 1, E = 2, S = 3 };

std::uint64_t fnv1a(const void* data, std::size_t n) {
    auto p = static_cast<const unsigned char*>(data);
    std::uint64_t h = 14695981039346656037ULL;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}


template <class T>
T read_at(const unsigned char* data, std::size_t offset) {
    T value;
    std::memcpy(&value, data + offset, sizeof(T));
    return value;
}

bool is_han(char32_t c) { return c >= 0x4E00 && c <= 0x9FD5; }
bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Characters the dictionary cut sees as one run.
bool is_run_char(char32_t c) {
    if (c < 0x80) {
        if (is_ascii_alnum(c)) return true;
        switch (c) {
        case '+': case '#': case '&': case '.': case '_': case '%': case '-': return true;
        default: return false;
        }
    }
    return is_han(c);
}
bool is_word_char(char32_t c) {
    if (c < 0x80) return is_ascii_alnum(c);
    if (u_isalnum(static_cast<UChar32>(c))) return true;
    auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & U_GC_M_MASK) != 0;
}

// One decoded character: its code point and byte range.
struct Char {
    char32_t c;
    std::uint32_t start;
    std::uint32_t end;
};

constexpr std::uint64_t kFnvBasis = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// Decodes the character at `pos` as core::text::decode_at does (an invalid byte is U+FFFD), with
// the common ASCII and three-byte forms inline, and moves `pos` past it.
inline Char decode_next(std::string_view text, std::size_t& pos) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const std::size_t start = pos;
    char32_t c = bytes[pos];
    if (c < 0x80) {
        ++pos;
    } else if (c >= 0xE1 && c <= 0xEF && c != 0xED && pos + 2 < size && (bytes[pos + 1] & 0xC0) == 0x80 &&
               (bytes[pos + 2] & 0xC0) == 0x80) {
        // Leads E1..EC, EE, EF take any two continuation bytes: never overlong nor a surrogate.
        c = ((c & 0x0F) << 12) | (static_cast<char32_t>(bytes[pos + 1] & 0x3F) << 6) | (bytes[pos + 2] & 0x3F);
        pos += 3;
    } else {
        c = core::text::decode_at(text, pos);
    }
    return {c, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(pos)};
}

// Collects pieces as byte ranges of the text being cut.
struct Pieces {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    void operator()(std::size_t start, std::size_t end, bool) { ranges.emplace_back(start, end); }
};

} // namespace

Result<std::shared_ptr<const Segmenter>> Segmenter::open(const fs::path& file) {
    static_assert(sizeof(Entry) == 16);
    const std::string name = file.string();
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error("Segmenter data " + name + " cannot be opened: " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return error("Segmenter data " + name + " is not a readable file");
    }
    auto size = static_cast<std::size_t>(st.st_size);
    if (size < kHeaderSize) {
        ::close(fd);
        return error("Segmenter data " + name + " is truncated");
    }
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return error("Segmenter data " + name + " cannot be mapped: " + std::strerror(errno));
    static std::atomic<std::uint64_t> opened{0};
    std::shared_ptr<Segmenter> seg(new Segmenter());
    seg->serial_ = ++opened;
    seg->data_ = static_cast<const unsigned char*>(map);
    seg->size_ = size;
    auto bad = [&](std::string_view why) { return error("Segmenter data " + name + " is invalid: " + std::string(why)); };
    const unsigned char* d = seg->data_;
    if (std::memcmp(d, kMagic, 8) != 0) return bad("wrong magic");
    if (read_at<std::uint32_t>(d, 8) != kVersion || read_at<std::uint32_t>(d, 12) != kHeaderSize)
        return bad("unknown version");
    if (read_at<std::uint64_t>(d, 248) != fnv1a(d, 248)) return bad("header checksum");
    if (read_at<std::uint64_t>(d, 16) != size) return bad("size differs from its header");
    seg->entry_count_ = read_at<std::uint32_t>(d, 24);
    std::uint32_t slots = read_at<std::uint32_t>(d, 28);
    auto entries_off = read_at<std::uint64_t>(d, 32);
    auto slots_off = read_at<std::uint64_t>(d, 40);
    auto strings_off = read_at<std::uint64_t>(d, 48);
    seg->strings_size_ = read_at<std::uint64_t>(d, 56);
    auto emit_off = read_at<std::uint64_t>(d, 64);
    seg->emit_count_ = read_at<std::uint32_t>(d, 72);
    auto in_bounds = [&](std::uint64_t off, std::uint64_t bytes) {
        return off % 8 == 0 && off >= kHeaderSize && off <= size && bytes <= size - off;
    };
    if (slots == 0 || (slots & (slots - 1)) != 0 || slots <= seg->entry_count_) return bad("slot table");
    std::uint64_t emit_chars_bytes = (std::uint64_t{seg->emit_count_} * 4 + 7) / 8 * 8;
    std::uint64_t emit_bytes = emit_chars_bytes + std::uint64_t{seg->emit_count_} * 32;
    if (!in_bounds(entries_off, std::uint64_t{seg->entry_count_} * sizeof(Entry)) ||
        !in_bounds(slots_off, std::uint64_t{slots} * 4) || !in_bounds(strings_off, seg->strings_size_) ||
        !in_bounds(emit_off, emit_bytes) || size - emit_off - emit_bytes != kIndexBytes)
        return bad("section out of bounds");
    seg->entries_ = reinterpret_cast<const Entry*>(d + entries_off);
    seg->slots_ = reinterpret_cast<const std::uint32_t*>(d + slots_off);
    seg->slot_mask_ = slots - 1;
    seg->strings_ = reinterpret_cast<const char*>(d + strings_off);
    seg->emit_chars_ = reinterpret_cast<const std::uint32_t*>(d + emit_off);
    seg->emit_probs_ = reinterpret_cast<const double*>(d + emit_off + emit_chars_bytes);
    seg->log_total_ = read_at<double>(d, 80);
    for (int s = 0; s < 4; ++s) seg->start_[s] = read_at<double>(d, 88 + 8 * s);
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) seg->trans_[a][b] = read_at<double>(d, 120 + 8 * (a * 4 + b));
    // Every entry must point inside the strings, and the index at entries, so lookups never read
    // past the map. The checks read every entry, lookups only what their texts need: what the
    // checks brought in leaves this process's resident set as they go (the page cache keeps it).
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto release_below = [&](const void* end) {
        ::madvise(map, static_cast<std::size_t>(static_cast<const unsigned char*>(end) - d) / page * page, MADV_DONTNEED);
    };
    const Entry* entries = seg->entries_;
    const std::uint64_t strings_size = seg->strings_size_;
    for (std::uint32_t i = 0, n = seg->entry_count_; i < n; ++i) {
        if (std::uint64_t{entries[i].offset} + entries[i].length > strings_size) return bad("entry out of bounds");
        if (i % 65536 == 65535) release_below(entries + i);
    }
    const unsigned char* index = d + emit_off + emit_bytes;
    seg->pair_bits_ = reinterpret_cast<const std::uint64_t*>(index);
    seg->triple_bits_ = seg->pair_bits_ + kBitmapWords;
    const auto* single = reinterpret_cast<const std::uint32_t*>(seg->triple_bits_ + kBitmapWords);
    for (std::size_t c = 0; c < kSingleSlots; ++c)
        if (single[c] > seg->entry_count_) return bad("index out of bounds");
    seg->single_ = single;
    release_below(d + size);
    return std::shared_ptr<const Segmenter>(std::move(seg));
}

Segmenter::~Segmenter() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
}

struct Segmenter::Scratch {
    std::vector<Char> chars;  // the run being cut
    std::vector<std::pair<std::uint32_t, std::uint32_t>> words;
    std::vector<std::uint32_t> dag_begin;
    std::vector<std::pair<std::uint32_t, double>> dag;
    std::vector<double> score;
    std::vector<std::uint32_t> best_end;
    std::vector<std::array<double, 4>> v;
    std::vector<std::array<std::uint8_t, 4>> back;
    std::vector<std::uint8_t> tags;
    // A word's finest split: its pieces, the parts still to split, the route through one part.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending;
    std::vector<double> piece_score;
    std::vector<std::uint32_t> piece_end;
    // A word's dictionary words as (length, start), to be sorted shortest first.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> graph_words;
    // Inner-loop steps of the call so far, handed to the segmenter's count at its end.
    std::uint64_t steps = 0;
};

// One scratch per thread, so that the many short texts of an index build allocate nothing; a
// nested call (a sink that segments again) gets one of its own.
template <class Body>
void Segmenter::with_scratch(Body&& body) {
    struct Slot {
        Scratch scratch;
        bool busy = false;
    };
    thread_local Slot slot;
    if (slot.busy) {
        auto own = std::make_unique<Scratch>();
        body(*own);
        return;
    }
    slot.busy = true;
    struct Release {
        Slot& slot;
        ~Release() {
            // What a long text made is not kept for the short ones.
            if (slot.scratch.chars.capacity() > (std::size_t{1} << 16)) slot.scratch = Scratch{};
            slot.busy = false;
        }
    } release{slot};
    body(slot.scratch);
}

const Segmenter::Entry* Segmenter::find(std::string_view word) const { return find_hashed(word, fnv1a(word.data(), word.size())); }

namespace {
std::uint32_t segmenter_pair_bit(char32_t first, char32_t second) {
    std::uint64_t h = (static_cast<std::uint64_t>(first) << 21 | second) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::uint32_t>(h >> (64 - kPairBits));
}
std::uint32_t segmenter_triple_bit(char32_t first, char32_t second, char32_t third) {
    std::uint64_t h = (static_cast<std::uint64_t>(first) << 42 | static_cast<std::uint64_t>(second) << 21 | third) *
                      0xC2B2AE3D27D4EB4FULL;
    return static_cast<std::uint32_t>(h >> (64 - kPairBits));
}
bool segmenter_test_bit(const std::uint64_t* bits, std::uint32_t bit) { return (bits[bit / 64] >> (bit % 64)) & 1; }
} // namespace

bool Segmenter::may_begin_with(char32_t first, char32_t second) const {
    return segmenter_test_bit(pair_bits_, segmenter_pair_bit(first, second));
}

bool Segmenter::may_begin_with(char32_t first, char32_t second, char32_t third) const {
    return segmenter_test_bit(triple_bits_, segmenter_triple_bit(first, second, third));
}

const Segmenter::Entry* Segmenter::find_char(char32_t c, std::string_view bytes) const {
    if (c >= 0x10000) return find(bytes);
    std::uint32_t index = single_[c];
    return index ? &entries_[index - 1] : nullptr;
}

const Segmenter::Entry* Segmenter::find_hashed(std::string_view word, std::uint64_t hash) const {
    std::uint32_t slot = static_cast<std::uint32_t>(hash) & slot_mask_;
    for (std::uint32_t probes = 0; probes <= slot_mask_; ++probes) {
        std::uint32_t index = slots_[slot];
        if (index == 0 || index > entry_count_) return nullptr;
        const Entry& e = entries_[index - 1];
        if (e.length == word.size() && std::memcmp(strings_ + e.offset, word.data(), word.size()) == 0) return &e;
        slot = (slot + 1) & slot_mask_;
    }
    return nullptr;
}

bool Segmenter::is_word(std::string_view word) const {
    const Entry* e = find(word);
    return e && e->has_freq;
}

const double* Segmenter::emit_row(char32_t c) const {
    const std::uint32_t* end = emit_chars_ + emit_count_;
    const std::uint32_t* it = std::lower_bound(emit_chars_, end, static_cast<std::uint32_t>(c));
    if (it == end || *it != c) return nullptr;
    return emit_probs_ + static_cast<std::size_t>(it - emit_chars_) * 4;
}

// Words the dictionary lacks: a B/M/E/S Viterbi over a run of Han characters, then pieces by
// their tags.
void Segmenter::cut_hmm(std::size_t first, std::size_t last, Scratch& scratch) const {
    const Char* chars = scratch.chars.data() + first;
    const std::size_t n = last - first;
    if (n == 0) return;
    scratch.steps += n;
    static constexpr int kPrev[4][2] = {{E, S}, {M, B}, {B, M}, {S, E}};  // for B, M, E, S
    auto& v = scratch.v;
    auto& back = scratch.back;
    v.resize(n);
    back.resize(n);
    auto emissions = [&](char32_t c, double (&em)[4]) {
        const double* row = emit_row(c);
        for (int y = 0; y < 4; ++y) em[y] = row ? row[y] : kMinFloat;
    };
    double em[4];
    emissions(chars[0].c, em);
    for (int y = 0; y < 4; ++y) v[0][y] = start_[y] + em[y];
    for (std::size_t t = 1; t < n; ++t) {
        emissions(chars[t].c, em);
        for (int y = 0; y < 4; ++y) {
            // Equal scores go to the later state letter, as a max over (score, letter) would.
            int a = kPrev[y][0], b = kPrev[y][1];
            double pa = v[t - 1][a] + trans_[a][y] + em[y];
            double pb = v[t - 1][b] + trans_[b][y] + em[y];
            int pick;
            if (pa != pb) pick = pa > pb ? a : b;
            else pick = std::max(a, b, [](int l, int r) { return "BMES"[l] < "BMES"[r]; });
            v[t][y] = pick == a ? pa : pb;
            back[t][y] = static_cast<std::uint8_t>(pick);
        }
    }
    int state = v[n - 1][S] >= v[n - 1][E] ? S : E;
    auto& tags = scratch.tags;
    tags.resize(n);
    for (std::size_t t = n; t-- > 0;) {
        tags[t] = static_cast<std::uint8_t>(state);
        if (t > 0) state = back[t][state];
    }
    auto piece = [&](std::size_t from, std::size_t to) {
        scratch.words.emplace_back(static_cast<std::uint32_t>(first + from), static_cast<std::uint32_t>(first + to));
    };
    std::size_t begin = 0, next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        switch (tags[i]) {
        case B: begin = i; break;
        case E:
            piece(begin, i + 1);
            next = i + 1;
            break;
        case S:
            piece(i, i + 1);
            next = i + 1;
            break;
        default: break;
        }
    }
    if (next < n) piece(next, n);
}

// One run of Han characters, ASCII letters, digits and "+#&._%-": the most probable route of
// dictionary words, with stretches of unknown single characters handed to the HMM.
void Segmenter::cut_run(std::string_view text, std::size_t first, std::size_t last, Scratch& scratch) const {
    const Char* chars = scratch.chars.data() + first;
    const std::size_t n = last - first;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // Word graph: for each start, the ends (inclusive) of the dictionary words beginning there.
    // Each edge keeps its word's log frequency (0 for a single character the dictionary lacks).
    // A word's hash grows with it, one character at a time.
    auto& dag_begin = scratch.dag_begin;
    auto& dag = scratch.dag;
    dag_begin.resize(n + 1);
    dag.clear();
    std::uint64_t steps = 0;
    for (std::size_t k = 0; k < n; ++k) {
        dag_begin[k] = static_cast<std::uint32_t>(dag.size());
        const std::size_t from = chars[k].start;
        std::uint64_t hash = kFnvBasis;
        for (std::size_t i = k; i < n; ++i) {
            ++steps;
            for (std::size_t b = chars[i].start; b < chars[i].end; ++b) {
                hash ^= bytes[b];
                hash *= kFnvPrime;
            }
            const std::string_view word = text.substr(from, chars[i].end - from);
            const Entry* e;
            if (i == k) e = find_char(chars[k].c, word);
            else if (i == k + 1 && !may_begin_with(chars[k].c, chars[i].c)) e = nullptr;
            else if (i == k + 2 && !may_begin_with(chars[k].c, chars[k + 1].c, chars[i].c)) e = nullptr;
            else e = find_hashed(word, hash);
            if (!e) break;
            if (e->has_freq) dag.emplace_back(static_cast<std::uint32_t>(i), e->log_freq);
        }
        if (dag.size() == dag_begin[k]) dag.emplace_back(static_cast<std::uint32_t>(k), 0.0);
    }
    dag_begin[n] = static_cast<std::uint32_t>(dag.size());
    steps += dag.size();  // the route below takes each edge once
    auto& score = scratch.score;
    auto& best_end = scratch.best_end;
    score.assign(n + 1, 0.0);
    best_end.assign(n + 1, 0);
    for (std::size_t idx = n; idx-- > 0;) {
        double best = -INFINITY;
        std::uint32_t end = static_cast<std::uint32_t>(idx);
        for (std::uint32_t j = dag_begin[idx]; j < dag_begin[idx + 1]; ++j) {
            auto [x, log_freq] = dag[j];
            double lp = log_freq - log_total_ + score[x + 1];
            if (lp >= best) {  // later ends win ties
                best = lp;
                end = x;
            }
        }
        score[idx] = best;
        best_end[idx] = end;
    }
    auto piece = [&](std::size_t from, std::size_t to) {
        scratch.words.emplace_back(static_cast<std::uint32_t>(first + from), static_cast<std::uint32_t>(first + to));
    };
    std::size_t buf_begin = 0, buf_len = 0;
    auto flush = [&] {
        if (buf_len == 0) return;
        steps += buf_len;
        std::size_t s = chars[buf_begin].start, e = chars[buf_begin + buf_len - 1].end;
        if (buf_len == 1) {
            piece(buf_begin, buf_begin + 1);
        } else if (!may_begin_with(chars[buf_begin].c, chars[buf_begin + 1].c) || !is_word(text.substr(s, e - s))) {
            // Han stretches go to the HMM; ASCII stays whole (a decimal part and "%" included).
            std::size_t i = buf_begin, end = buf_begin + buf_len;
            while (i < end) {
                if (is_han(chars[i].c)) {
                    std::size_t j = i;
                    while (j < end && is_han(chars[j].c)) ++j;
                    cut_hmm(first + i, first + j, scratch);
                    i = j;
                } else if (is_ascii_alnum(chars[i].c)) {
                    std::size_t j = i;
                    while (j < end && is_ascii_alnum(chars[j].c)) ++j;
                    if (j + 1 < end && chars[j].c == '.' && chars[j + 1].c >= '0' && chars[j + 1].c <= '9') {
                        j += 1;
                        while (j < end && chars[j].c >= '0' && chars[j].c <= '9') ++j;
                    }
                    if (j < end && chars[j].c == '%') ++j;
                    piece(i, j);
                    i = j;
                } else {
                    std::size_t j = i;
                    while (j < end && !is_han(chars[j].c) && !is_ascii_alnum(chars[j].c)) ++j;
                    piece(i, j);
                    i = j;
                }
            }
        } else {
            for (std::size_t i = buf_begin; i < buf_begin + buf_len; ++i) piece(i, i + 1);
        }
        buf_len = 0;
    };
    for (std::size_t x = 0; x < n;) {
        std::size_t y = best_end[x] + 1;
        if (y - x == 1) {
            if (buf_len == 0) buf_begin = x;
            ++buf_len;
        } else {
            flush();
            piece(x, y);
        }
        x = y;
    }
    flush();
    scratch.steps += steps + n;
}

// The whole text in search mode: each word, followed by what `sub_words` asks for; `out(start,
// end, sub_word)`. Only the run being cut is decoded into the scratch, so a long text needs no
// memory of its size.
template <class Out>
void Segmenter::search_mode(std::string_view text, Scratch& scratch, Out& out, SubWords sub_words) const {
    auto& chars = scratch.chars;
    const std::size_t size = text.size();
    std::size_t pos = 0;
    std::uint64_t steps = 0;
    while (pos < size) {
        ++steps;
        const Char first = decode_next(text, pos);
        if (is_run_char(first.c)) {
            chars.clear();
            chars.push_back(first);
            while (pos < size) {
                std::size_t next = pos;
                const Char ch = decode_next(text, next);
                if (!is_run_char(ch.c)) break;
                chars.push_back(ch);
                pos = next;
            }
            auto range = [&](std::size_t from, std::size_t to) {
                return text.substr(chars[from].start, chars[to - 1].end - chars[from].start);
            };
            scratch.words.clear();
            cut_run(text, 0, chars.size(), scratch);
            for (auto [wb, we] : scratch.words) {
                const std::size_t count = we - wb;
                out(chars[wb].start, chars[we - 1].end, false);
                if (sub_words == SubWords::None || count <= 2) continue;
                if (sub_words == SubWords::Compounds) {
                    compounds(wb, we, scratch, [&](std::size_t from, std::size_t to) {
                        out(chars[from].start, chars[to - 1].end, true);
                    });
                    continue;
                }
                steps += 2 * count;
                for (std::size_t k = wb; k + 2 <= we; ++k)
                    if (may_begin_with(chars[k].c, chars[k + 1].c) && is_word(range(k, k + 2)))
                        out(chars[k].start, chars[k + 1].end, true);
                if (count > 3)
                    for (std::size_t k = wb; k + 3 <= we; ++k)
                        if (may_begin_with(chars[k].c, chars[k + 1].c, chars[k + 2].c) && is_word(range(k, k + 3)))
                            out(chars[k].start, chars[k + 2].end, true);
            }
        } else if (is_word_char(first.c)) {
            std::size_t end = first.end;
            while (pos < size) {
                std::size_t next = pos;
                const Char ch = decode_next(text, next);
                if (is_run_char(ch.c) || !is_word_char(ch.c)) break;
                ++steps;
                end = ch.end;
                pos = next;
            }
            out(first.start, end, false);
        }
    }
    scratch.steps += steps;
}

// The word [wb, we) of the run that cut_run just cut (its word graph still in the scratch): every
// dictionary word of two or more characters inside it, then each run of two or more adjacent
// pieces of its finest split that is no such word (长江三角洲地区: 长江, 三角, 地区, 三角洲,
// 长江三角, 长江三角洲, then 三角洲地区 of the pieces 长江, 三角洲, 地区). The finest split takes the most probable route of words
// of two or more characters through the word (never the word itself), and splits its pieces
// again the same way; a word with no such route stays whole.
template <class Emit>
void Segmenter::compounds(std::size_t wb, std::size_t we, Scratch& scratch, Emit&& emit) const {
    const auto& dag_begin = scratch.dag_begin;
    const auto& dag = scratch.dag;
    auto is_graph_word = [&](std::size_t from, std::size_t to) {
        for (std::uint32_t j = dag_begin[from]; j < dag_begin[from + 1]; ++j)
            if (dag[j].first + 1 == to) return true;
        return false;
    };
    // Shortest first, each length from left to right: read off the graph's edges, so the work
    // follows the edges inside the word and not the square of its length.
    auto& graph_words = scratch.graph_words;
    graph_words.clear();
    std::uint64_t steps = 0;
    for (std::size_t k = wb; k < we; ++k)
        for (std::uint32_t j = dag_begin[k]; j < dag_begin[k + 1]; ++j) {
            ++steps;
            const std::size_t end = dag[j].first + 1;
            if (end > we) break;  // a start's ends ascend
            if (end - k >= 2 && end - k < we - wb)
                graph_words.emplace_back(static_cast<std::uint32_t>(end - k), static_cast<std::uint32_t>(k));
        }
    std::sort(graph_words.begin(), graph_words.end());
    for (auto [length, k] : graph_words) emit(k, k + length);
    steps += graph_words.size();
    // No two pieces of two characters fit, or no shorter word inside gives a route to split by
    // (a long run of letters has none).
    if (we - wb < 4 || graph_words.empty()) {
        scratch.steps += steps;
        return;
    }
    auto& pieces = scratch.pieces;
    auto& pending = scratch.pending;
    pieces.clear();
    pending.assign(1, {static_cast<std::uint32_t>(wb), static_cast<std::uint32_t>(we)});
    auto& score = scratch.piece_score;
    auto& next = scratch.piece_end;
    // Depth first, so the pieces come out in order.
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        ++steps;
        if (to - from < 4) {
            pieces.emplace_back(from, to);
            continue;
        }
        score.assign(to - from + 1, -INFINITY);
        next.assign(to - from + 1, 0);
        score[to - from] = 0;
        steps += to - from;
        for (std::size_t i = to; i-- > from;)
            for (std::uint32_t j = dag_begin[i]; j < dag_begin[i + 1]; ++j) {
                ++steps;
                const std::size_t end = dag[j].first + 1;
                if (end - i < 2 || end > to || (i == from && end == to) || score[end - from] == -INFINITY) continue;
                const double lp = dag[j].second - log_total_ + score[end - from];
                if (lp >= score[i - from]) {  // later ends win ties, as in the cut
                    score[i - from] = lp;
                    next[i - from] = static_cast<std::uint32_t>(end);
                }
            }
        if (score[0] == -INFINITY) {
            pieces.emplace_back(from, to);
            continue;
        }
        const std::size_t mark = pending.size();
        for (std::uint32_t at = from; at < to; at = next[at - from]) pending.emplace_back(at, next[at - from]);
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(mark), pending.end());
    }
    // A run of 40 bytes or more would be dropped as a token, and so would every longer run from
    // the same piece: the runs from a piece stop there, so a long word's pieces are not paired
    // each with each.
    const auto& chars = scratch.chars;
    for (std::size_t a = 0; a < pieces.size(); ++a)
        for (std::size_t b = a + 1; b < pieces.size(); ++b) {
            ++steps;
            const std::size_t from = pieces[a].first, to = pieces[b].second;
            if (chars[to - 1].end - chars[from].start >= kMaxTokenBytes) break;
            if (from == wb && to == we) continue;
            if (!is_graph_word(from, to)) emit(from, to);
        }
    scratch.steps += steps;
}

void Segmenter::tokenize(std::string_view text, TokenSink& sink, Cut cut) const {
    struct Filter {
        std::string_view text;
        TokenSink& sink;
        std::string lowered;
        // Whether the current word has a position already: its sub-words share it. A word
        // dropped for its length leaves the position to its first sub-word.
        bool position_held = false;
        void operator()(std::size_t start, std::size_t end, bool sub_word) {
            if (!sub_word) position_held = false;
            if (end - start >= kMaxTokenBytes) return;
            std::string_view piece = text.substr(start, end - start);
            // Characters U+4000..U+9FFF (lead bytes E4..E9) have no case: such tokens, like ASCII
            // ones, need no full case mapping.
            bool ascii = true, caseless = true, has_word_char = false, upper = false;
            for (std::size_t i = 0; i < piece.size(); ++i) {
                auto c = static_cast<unsigned char>(piece[i]);
                if (c < 0x80) {
                    if (is_ascii_alnum(c)) has_word_char = true;
                    if (c >= 'A' && c <= 'Z') upper = true;
                } else {
                    ascii = false;
                    if ((c & 0xC0) == 0x80) continue;
                    if (c < 0xE4 || c > 0xE9) caseless = false;
                }
            }
            if (ascii && !has_word_char) return;  // "-", "_", "." and the like carry nothing
            const bool colocated = position_held;
            position_held = true;
            if (caseless && !upper) {
                sink.token(piece, start, end, colocated);
                return;
            }
            if (caseless) {
                lowered.assign(piece);
                for (char& c : lowered)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            } else {
                lowered = core::text::to_lower_full(piece);
            }
            sink.token(lowered, start, end, colocated);
        }
    } filter{text, sink, {}};
    with_scratch([&](Scratch& scratch) {
        search_mode(text, scratch, filter, cut == Cut::Document ? SubWords::Compounds : SubWords::None);
        steps_.fetch_add(std::exchange(scratch.steps, 0), std::memory_order_relaxed);
    });
}

std::vector<std::string> Segmenter::tokens(std::string_view text, Cut cut) const {
    struct Collect final : TokenSink {
        std::vector<std::string> out;
        void token(std::string_view t, std::size_t, std::size_t, bool) override { out.emplace_back(t); }
    } collect;
    tokenize(text, collect, cut);
    return std::move(collect.out);
}

std::vector<std::string> Segmenter::cut_for_search(std::string_view text) const {
    Pieces pieces;
    with_scratch([&](Scratch& scratch) {
        search_mode(text, scratch, pieces, SubWords::Reference);
        steps_.fetch_add(std::exchange(scratch.steps, 0), std::memory_order_relaxed);
    });
    std::vector<std::string> out;
    for (auto [s, e] : pieces.ranges) out.emplace_back(text.substr(s, e - s));
    return out;
}

bool may_be_one_token(std::string_view text) {
    if (text.empty() || text.size() >= kMaxTokenBytes) return false;
    bool run = false, word = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const Char ch = decode_next(text, pos);
        if (is_run_char(ch.c)) run = true;
        else if (is_word_char(ch.c)) word = true;
        else return false;
    }
    return run != word;
}

} // namespace pm::search
