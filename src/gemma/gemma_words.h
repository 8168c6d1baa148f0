// Gemma's word list: a merge-rank BPE over UTF-8 characters with the space written as U+2581, special
// words recognised in the text, runs of line breaks as single words, and byte words for characters the
// list lacks; read from gemma.gguf's tokenizer keys.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct vek_file;

class vek_gemma_words {
public:
    // Reads the word list, kinds and merges; false (with a line on standard error, the reason in error)
    // when one is missing, a kind is none of GGUF's or the start or end word's id is out of the list.
    bool load(const vek_file& file);
    // UTF-8 text of the ids: control words give nothing, byte words their byte, the space mark a space.
    std::string text(const int32_t* ids, int n) const;
    // The ids of a prompt, special words recognised (control words too), the BOS first when asked.
    std::vector<int32_t> encode_prompt(const std::string& text, bool bos) const;
    // The same with protected byte ranges (begin, end), increasing: no special word starts in one or
    // runs into one.
    std::vector<int32_t> encode_prompt(const std::string& text, const std::vector<std::pair<size_t, size_t>>& ranges,
                                       bool bos) const;
    // Only user-defined special words recognised.
    std::vector<int32_t> encode(const std::string& text) const;
    std::vector<int32_t> encode_special(const std::string& text, bool control,
                                        const std::vector<std::pair<size_t, size_t>>* ranges) const;
    std::vector<int32_t> encode_plain(const std::string& text) const;
    void encode_run(const std::string& run, std::vector<int32_t>& out) const;
    int32_t find(const std::string& text) const;

    std::vector<std::string> texts;
    std::vector<int32_t> kinds;
    int32_t bos = -1, eos = -1, end_of_turn = -1;
    std::unordered_map<std::string, int32_t> id_of;
    std::unordered_map<std::string, int32_t> ranks;
    std::vector<std::pair<std::string, int32_t>> specials;
    int32_t byte_ids[256];
    std::string error;

private:
    bool refuse(const std::string& why);  // keeps and prints the reason; false
};
