// search/segmenter.hpp: the word segmenter behind the "chinese" analyzer. Chinese runs are cut on a
// dictionary (highest-probability route through the word graph) with an HMM for words the
// dictionary lacks; other scripts split into runs of letters and digits. Documents and queries
// share it, so both sides see the same tokens.
#pragma once
#include "pm/result.hpp"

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

class Segmenter {
public:
    // Maps the data file the converter wrote. Errors name the file.
    static Result<std::shared_ptr<const Segmenter>> open(const std::filesystem::path& file);
    ~Segmenter();
    Segmenter(const Segmenter&) = delete;
    Segmenter& operator=(const Segmenter&) = delete;

    // Called once per token with its lower-cased text and its byte range in the input.
    struct TokenSink {
        virtual void token(std::string_view text, std::size_t start, std::size_t end) = 0;

    protected:
        ~TokenSink() = default;
    };
    // The analyzer: search-mode words, long tokens dropped, the rest lower-cased.
    void tokenize(std::string_view text, TokenSink& sink) const;
    std::vector<std::string> tokens(std::string_view text) const;

    // Search-mode words before filtering and lower-casing (for checking against the reference).
    std::vector<std::string> cut_for_search(std::string_view text) const;

    // Whether the dictionary holds the word with a frequency.
    bool is_word(std::string_view word) const;
    std::size_t data_bytes() const { return size_; }

private:
    Segmenter() = default;
    struct Entry;
    const Entry* find(std::string_view word) const;
    double emit(int state, char32_t c) const;
    template <class Out>
    void cut_run(std::string_view text, std::size_t base, Out& out) const;
    template <class Out>
    void cut_hmm(std::string_view text, std::size_t base, Out& out) const;
    template <class Out>
    void search_mode(std::string_view text, Out& out) const;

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
};

} // namespace pm::search
