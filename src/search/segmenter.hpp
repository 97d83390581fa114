// search/segmenter.hpp: the word segmenter behind the "chinese" analyzer. Chinese runs are cut on a
// dictionary (highest-probability route through the word graph) with an HMM for words the
// dictionary lacks; other scripts split into runs of letters and digits. A document's word is
// followed by the shorter dictionary words inside it and the runs of adjacent pieces of its finest
// split, which share its position, so a phrase of words, or a compound of pieces, still finds the
// word in the middle of a longer one; a query yields the words alone.
#pragma once
#include "pm/result.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pm::search {

// Tokens of 40 bytes or more are never indexed nor searched.
inline constexpr std::size_t kMaxTokenBytes = 40;

// Whether the text could be one token of some document: it is not empty, shorter than 40 bytes,
// and lies within one run of characters that the cut keeps together (Han, ASCII letters and
// digits with "+#&._%-"; or the letters of other scripts).
bool may_be_one_token(std::string_view text);

class Segmenter {
public:
    // Maps the data file the converter wrote. Errors name the file.
    static Result<std::shared_ptr<const Segmenter>> open(const std::filesystem::path& file);
    ~Segmenter();
    Segmenter(const Segmenter&) = delete;
    Segmenter& operator=(const Segmenter&) = delete;

    // Called once per token with its lower-cased text and its byte range in the input;
    // `colocated`: the token shares the position of the token before it.
    struct TokenSink {
        virtual void token(std::string_view text, std::size_t start, std::size_t end, bool colocated) = 0;

    protected:
        ~TokenSink() = default;
    };
    // Document: each word, then its sub-words at its position. Query: the words alone.
    enum class Cut { Document, Query };
    // The analyzer: the cut's words, long tokens dropped, the rest lower-cased.
    void tokenize(std::string_view text, TokenSink& sink, Cut cut = Cut::Document) const;
    std::vector<std::string> tokens(std::string_view text, Cut cut = Cut::Document) const;

    // Search-mode words before filtering and lower-casing (for checking against the reference).
    std::vector<std::string> cut_for_search(std::string_view text) const;

    // Whether the dictionary holds the word with a frequency.
    bool is_word(std::string_view word) const;
    std::size_t data_bytes() const { return size_; }
    // Differs between any two segmenters this process opened, unlike their addresses.
    std::uint64_t serial() const { return serial_; }
    // The steps of the cut's inner loops (lookups, graph edges, characters) that all calls on this
    // segmenter took so far: a measure of their work that no machine's speed or load changes.
    std::uint64_t steps() const { return steps_.load(std::memory_order_relaxed); }

private:
    Segmenter() = default;
    struct Entry;
    // Working memory of one call, reused from run to run.
    struct Scratch;
    // Runs `body` with this thread's scratch (a fresh one when a call on the thread holds it).
    template <class Body>
    static void with_scratch(Body&& body);
    const Entry* find(std::string_view word) const;
    // Whether some entry may begin with the two characters (false: none does), and the entry of
    // one character: both spare most lookups their hashing and probing.
    bool may_begin_with(char32_t first, char32_t second) const;
    bool may_begin_with(char32_t first, char32_t second, char32_t third) const;
    const Entry* find_char(char32_t c, std::string_view bytes) const;
    // `hash` is the FNV-1a of the word's bytes.
    const Entry* find_hashed(std::string_view word, std::uint64_t hash) const;
    // The B/M/E/S emission log-probabilities of a character, or null when the table lacks it.
    const double* emit_row(char32_t c) const;
    // These cut the characters [first, last) of the decoded text, adding the pieces as ranges of
    // character indices to the scratch's words.
    void cut_run(std::string_view text, std::size_t first, std::size_t last, Scratch& scratch) const;
    void cut_hmm(std::size_t first, std::size_t last, Scratch& scratch) const;
    // After each word: nothing, its 2- and 3-character dictionary words (the reference search
    // mode), or every part of it that a query may name alone (compounds()).
    enum class SubWords { None, Reference, Compounds };
    template <class Out>
    void search_mode(std::string_view text, Scratch& scratch, Out& out, SubWords sub_words) const;
    template <class Emit>
    void compounds(std::size_t wb, std::size_t we, Scratch& scratch, Emit&& emit) const;

    std::uint64_t serial_ = 0;
    mutable std::atomic<std::uint64_t> steps_{0};
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    const Entry* entries_ = nullptr;
    const std::uint32_t* slots_ = nullptr;
    std::uint32_t slot_mask_ = 0;
    const char* strings_ = nullptr;
    std::uint64_t strings_size_ = 0;
    std::uint32_t entry_count_ = 0;
    const std::uint32_t* emit_chars_ = nullptr;
    const double* emit_probs_ = nullptr;
    std::uint32_t emit_count_ = 0;
    double log_total_ = 0;
    double start_[4] = {};
    double trans_[4][4] = {};
    // The index at the end of the map.
    const std::uint64_t* pair_bits_ = nullptr;
    const std::uint64_t* triple_bits_ = nullptr;
    const std::uint32_t* single_ = nullptr;  // entry index + 1 by code point (below U+10000), 0 none
};

} // namespace pm::search
