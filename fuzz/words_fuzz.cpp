// libFuzzer target for the word list's reading of a model file's tokenizer keys: any GGUF bytes must
// load or fail with a reason, never crash, and a loaded list must only give ids it holds.
// fuzz-sources: src/words.cpp src/words_tables.cpp src/gguf.cpp src/model.cpp
// fuzz-seeds: words vocab=10
// fuzz-seeds: words vocab=400
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gguf.h"
#include "words.h"

namespace {

void check_ids(const vek_words& w, const std::vector<int32_t>& ids) {
    for (int32_t id : ids)
        if (id < 0 || static_cast<size_t>(id) >= w.words.size()) std::abort();
    volatile size_t n = w.text(ids).size();
    (void)n;
}

}  // namespace

// The loader says why it refuses a file on standard error; a run would print that at every turn, so
// libFuzzer is asked to close standard error (its own reports go to a copy it keeps).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char quiet[] = "-close_fd_mask=2";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, quiet);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string err;
    auto g = gguf_init_from_memory(data, size, err);
    if (!g) return 0;
    vek_words w;
    if (!w.load(*g)) {
        if (w.error.empty()) std::abort();  // every failure carries a reason
        return 0;
    }
    if (w.types.size() != w.words.size()) std::abort();
    if (w.im_end >= static_cast<int32_t>(w.words.size())) std::abort();
    for (int32_t id : w.byte_ids)
        if (id >= static_cast<int32_t>(w.words.size())) std::abort();
    for (const auto& [key, value] : w.merges)
        if (value.second < 0 || static_cast<size_t>(value.second) >= w.words.size()) std::abort();
    // Texts through every road, the file's own last bytes among them (often a token's text).
    std::string_view tail(reinterpret_cast<const char*>(data) + size - std::min<size_t>(size, 48),
                          std::min<size_t>(size, 48));
    for (std::string_view t : {std::string_view("Hello, world! 2024 it's \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"),
                               std::string_view("<|im_start|>user\nhi<|im_end|>\n"), std::string_view("\xff\xfe a\xc3"),
                               tail}) {
        check_ids(w, w.encode(t));
        check_ids(w, w.encode_prompt(t));
        check_ids(w, w.encode_prompt(t, {{0, t.size() / 2}}));
        int32_t id = w.find(t);
        if (id >= static_cast<int32_t>(w.words.size())) std::abort();
    }
    return 0;
}
