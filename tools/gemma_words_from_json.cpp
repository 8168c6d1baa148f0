// gemma-words-from-json TOKENIZER.json OUT.gguf: writes a published Gemma tokenizer.json as the word-list
// keys gemma.gguf carries (a file without tables), for the tokenizer's tests and the model-file maker.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "gemma_words/words_json.h"
#include "runtime/gguf.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: gemma-words-from-json TOKENIZER.json OUT.gguf\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "gemma-words-from-json: cannot read %s\n", argv[1]);
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    gemma_json_words words;
    std::string why;
    if (!gemma_words_from_json(text.str(), words, why)) {
        std::fprintf(stderr, "gemma-words-from-json: %s: %s\n", argv[1], why.c_str());
        return 1;
    }
    gguf_writer w;
    w.set_str("tokenizer.ggml.model", "gemma");
    gemma_words_put(words, w);
    if (!w.write(argv[2], why)) {
        std::fprintf(stderr, "gemma-words-from-json: %s\n", why.c_str());
        return 1;
    }
    std::printf("gemma-words-from-json: %zu words, %zu merges into %s\n", words.tokens.size(), words.merges.size(),
                argv[2]);
    return 0;
}
