// A tokenizer.json file, read once and run many times. Supported (anything else is refused with a
// reason that names it):
//   normalizer     null, Sequence, Prepend, Replace (plain-text pattern), NFC, NFD, NFKC, NFKD, Lowercase,
//                  Strip
//   pre_tokenizer  null, Metaspace (prepend_scheme always/first/never, or the older add_prefix_space;
//                  split on or off)
//   model          Unigram (unk_id, byte_fallback) and BPE (merges as "a b" or ["a", "b"], unk_token,
//                  fuse_unk, byte_fallback; no subword prefix or suffix, no dropout)
//   decoder        null, Sequence, Metaspace, Replace (plain-text pattern), ByteFallback, Fuse, Strip
//   added_tokens   matched in the text before anything else (longest first); special ones are skipped
//                  when decoding
// The post-processor is not applied (encoding never adds special tokens); truncation and padding must
// be null.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace stts {

class TokenizerFile {
public:
    // Throws tensor::TensorError with a reason.
    static TokenizerFile parse(std::string_view json_text);

    std::vector<uint32_t> encode(std::string_view text) const;
    std::string decode(std::span<const uint32_t> ids) const;
    size_t vocab_size() const { return pieces_.size(); }

private:
    struct Normalizer {
        enum Kind { Prepend, Replace, Nfc, Nfd, Nfkc, Nfkd, Lowercase, Strip } kind;
        std::string a, b;  // Prepend: a; Replace: a -> b
        bool left = false, right = false;
    };
    struct Decoder {
        enum Kind { Metaspace, Replace, ByteFallback, Fuse, Strip } kind;
        std::string a, b;             // Replace: a -> b; Metaspace: a = replacement; Strip: a = content
        size_t start = 0, stop = 0;   // Strip
        bool prepend = true;          // Metaspace: strip the first token's leading space
    };
    struct Added {
        std::string content;
        uint32_t id;
        bool special;
    };
    struct Merge {
        uint32_t rank, id;
    };

    std::string normalize(std::string text) const;
    void pre_tokenize(std::string_view segment, bool first, std::vector<std::string>& words) const;
    void model_unigram(std::string_view word, std::vector<uint32_t>& out) const;
    void model_bpe(std::string_view word, std::vector<uint32_t>& out) const;
    // The ids of the bytes of `text` as <0xXX> pieces; false when one is missing.
    bool byte_ids(std::string_view text, std::vector<uint32_t>& out) const;
    void add_unknown(std::vector<uint32_t>& out, bool& last_unknown) const;

    std::vector<Normalizer> normalizers_;
    bool metaspace_ = false;
    std::string replacement_ = "\xe2\x96\x81";
    enum class Prepend { Always, First, Never } prepend_ = Prepend::Always;
    bool split_ = true;
    std::vector<Decoder> decoders_;
    bool has_decoder_ = false;
    std::vector<Added> added_;  // longest content first

    bool unigram_ = true;
    std::vector<std::string> pieces_;  // by id (model and added tokens)
    std::vector<uint8_t> special_;     // by id
    std::unordered_map<std::string, uint32_t> ids_;
    std::vector<double> scores_;  // Unigram
    double unk_score_ = 0;
    size_t max_piece_bytes_ = 1;
    bool has_unk_ = false;
    uint32_t unk_id_ = 0;
    bool byte_fallback_ = false;
    bool fuse_unk_ = true;
    std::unordered_map<uint64_t, Merge> merges_;  // (left id << 32 | right id) -> rank, merged id
    uint32_t byte_piece_[256];
    bool have_byte_piece_[256] = {};
};

}  // namespace stts
