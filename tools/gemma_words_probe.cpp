// gemma-words-probe WORDS.gguf CASES: the Gemma tokenizer over texts given one per line as hexadecimal
// UTF-8 bytes. For each text one line: the ids of encode_prompt without and with the BOS, of encode, and
// the text of encode's ids in hexadecimal, the four parts separated by "|".
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gemma/gemma_words.h"
#include "runtime/model.h"

namespace {

std::string from_hex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string ids_text(const std::vector<int32_t>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? " " : "") + std::to_string(ids[i]);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: gemma-words-probe WORDS.gguf CASES\n");
        return 2;
    }
    vek_file f;
    vek_gemma_words words;
    if (!f.load(argv[1], false, true) || !words.load(f)) return 1;
    std::ifstream cases(argv[2], std::ios::binary);
    if (!cases) {
        std::fprintf(stderr, "gemma-words-probe: cannot read %s\n", argv[2]);
        return 1;
    }
    std::string line;
    while (std::getline(cases, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string text = from_hex(line);
        const std::vector<int32_t> plain = words.encode(text);
        std::printf("%s|%s|%s|%s\n", ids_text(words.encode_prompt(text, false)).c_str(),
                    ids_text(words.encode_prompt(text, true)).c_str(), ids_text(plain).c_str(),
                    to_hex(words.text(plain.data(), int(plain.size()))).c_str());
    }
    return 0;
}
