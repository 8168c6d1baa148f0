// Gemma's word list, as the interpreter sees it. Not part of this build yet: loading fails.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct vek_file;

class vek_gemma_words {
public:
    bool load(const vek_file& file);
    std::string text(const int32_t* ids, int n) const;
    std::vector<int32_t> encode_prompt(const std::string& text, bool bos) const;
    std::string error;
};
