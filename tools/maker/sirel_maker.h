// Sirel model files written by the maker: tokenizer.json files of the kinds the voice engine reads.
#pragma once
#include <string>

// A small tokenizer.json: kind "unigram" (Unigram model, Metaspace pre-tokenizer, ByteFallback and
// Metaspace decoder, byte fallback) or "bpe" (BPE with byte fallback, Prepend/Replace normaliser, Replace/ByteFallback/Fuse/
// Strip decoder). Both know the same English words, digits, punctuation and a few CJK characters, have
// the special tokens "<unk>" (0), "<s>" (1) and "</s>" (2) and the plain added token "<br>".
// Empty for an unknown kind.
std::string sirel_tokenizer_json(const std::string& kind);

#include <cstdint>
#include <map>
#include <vector>

// One tensor of a safetensors file the maker writes: dtype "F32" (values), or any other dtype given as
// raw bytes.
struct sirel_st_tensor {
    std::string name;
    std::string dtype = "F32";
    std::vector<uint64_t> shape;
    std::vector<float> values;   // F32
    std::vector<uint8_t> bytes;  // other dtypes
};

// Writes a safetensors file (header in the tensors' order, data aligned to 8 bytes); false on failure.
bool sirel_write_safetensors(const std::string& path, const std::vector<sirel_st_tensor>& tensors,
                             const std::map<std::string, std::string>& metadata = {});

// A complete Sirel model folder at `folder`: config.json, model.safetensors (training-time names, with
// tensors that are dropped on loading), model.q8.gguf from the same values, tokenizer.json, voices/,
// embeddings/ and default-voice.safetensors. Tiny or full shapes; false with err on failure.
bool sirel_write_model_folder(const std::string& folder, bool tiny, uint64_t seed, std::string& err);
