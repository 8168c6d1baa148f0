// A Gemma word list from a published tokenizer.json (a BPE model with byte fallback), turned into the
// word-list keys that gemma.gguf carries: the texts, GGUF's word kinds, the merges as "left right" texts
// and the start and end words' ids.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class gguf_writer;

struct gemma_json_words {
    std::vector<std::string> tokens;  // indexed by id
    std::vector<int32_t> kinds;       // 1 normal, 3 control, 4 user-defined, 6 byte
    std::vector<std::string> merges;  // in rank order
    int32_t bos = -1, eos = -1;       // ids of "<bos>" and "<eos>", -1 when absent
};

// Reads the word list; false with why set when the text is no JSON, the model is not BPE, an id is
// given to two different words or an id below the largest one has no word.
bool gemma_words_from_json(std::string_view json, gemma_json_words& out, std::string& why);
// Puts the word-list keys into a model file being written.
void gemma_words_put(const gemma_json_words& words, gguf_writer& w);
