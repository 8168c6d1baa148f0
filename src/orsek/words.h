// Orsek's word list: a byte-level BPE (GPT-2 byte alphabet, ranked pair merges, special tokens) read
// from the tokenizer keys of a GGUF model file. After load it is only read, from any thread.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct gguf_context;
struct vek_file;

// One inclusive range of code points; the tables below are sorted and disjoint.
struct vek_cp_range {
    uint32_t first;
    uint32_t last;
};

// General categories N (Nd, Nl, No) and L (Lu, Ll, Lt, Lm, Lo) of Unicode 15.1
// (src/words_tables.cpp, written by tools/gen_words_tables).
extern const vek_cp_range vek_numbers[137];
extern const vek_cp_range vek_letters[660];

bool vek_is_number(uint32_t cp);
bool vek_is_letter(uint32_t cp);

// The pieces the splitting rules cut a text into, each as the UTF-8 of its code points (malformed input
// bytes appear as U+FFFD). Concatenated they give the text back when it is well-formed UTF-8.
std::vector<std::string> vek_words_pieces(std::string_view text);

class vek_words {
public:
    // Hash for the byte-string map that also takes string views, so lookups need no copies.
    struct text_hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    std::vector<std::string> words;  // per id: a normal token's bytes, any other token's file text
    std::vector<int32_t> types;      // per id: GGUF token type (1 normal, 3 control, else other)
    int32_t im_end = -1;             // id of "<|im_end|>" or -1
    std::unordered_map<std::string, int32_t, text_hash, std::equal_to<>> ids;  // normal file text -> id
    std::unordered_map<uint64_t, std::pair<int32_t, int32_t>> merges;          // (left<<32 | right) -> (rank, id)
    std::array<std::string, 256> byte_text;  // byte -> UTF-8 of its character in the byte alphabet

    // Derived at load for speed; they change no result.
    std::array<int32_t, 256> byte_ids{};  // id of each byte's one-character token, or -1
    std::vector<int32_t> specials;        // ids of the non-normal tokens, ascending
    std::string error;                    // why the last load failed

    // Fills the word list from the tokenizer keys of an open model file (or of its parsed keys).
    // False after a message on standard error ("vek-words: ...") when the keys are missing or malformed.
    bool load(const vek_file& file);
    bool load(const gguf_context& g);

    // Plain BPE of the text; special-token text is encoded as text.
    std::vector<int32_t> encode(std::string_view text) const;
    // Special tokens written in the text become their ids; the text between them goes through encode.
    std::vector<int32_t> encode_prompt(std::string_view text) const;
    // As above, but no special token is taken that starts inside or runs into one of the byte ranges
    // [begin, end) (outside text: heard sentences, translations, terms).
    std::vector<int32_t> encode_prompt(std::string_view text,
                                       const std::vector<std::pair<uint64_t, uint64_t>>& spans) const;

    // The bytes the ids stand for; ids out of range and control tokens are skipped.
    std::string text(const int32_t* id_list, int32_t n) const;
    std::string text(const std::vector<int32_t>& id_list) const {
        return text(id_list.data(), (int32_t)id_list.size());
    }

    // Id of a token whose bytes equal the text (a non-normal token first), or -1.
    int32_t find(std::string_view text) const;

private:
    void encode_piece(const std::string& piece_bytes, std::vector<int32_t>& out) const;
    void clear();
};
