// libFuzzer target for the word list's reading of a model file's tokenizer keys: any GGUF bytes must
// load or fail with a reason, never crash, and a loaded list must only give ids it holds.
// The hand-made seeds (seed_files, written with the GGUF writer) go into the corpus folder when the run
// starts, so that the run needs no model-file maker.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hand_seeds.h"
#include "runtime/gguf.h"
#include "orsek/words.h"

namespace {

void check_ids(const vek_words& w, const std::vector<int32_t>& ids) {
    for (int32_t id : ids)
        if (id < 0 || static_cast<size_t>(id) >= w.words.size()) std::abort();
    volatile size_t n = w.text(ids).size();
    (void)n;
}

// The characters that stand for bytes in the word list's files: printable Latin-1 bytes stand for
// themselves, the others for 256, 257, ... in byte order.
std::string byte_char(int b) {
    bool self = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    uint32_t cp = uint32_t(b);
    if (!self) {
        cp = 256;
        for (int k = 0; k < b; ++k)
            if (!((k >= 33 && k <= 126) || (k >= 161 && k <= 172) || (k >= 174 && k <= 255))) ++cp;
    }
    std::string out;
    if (cp < 0x80) {
        out += char(cp);
    } else {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 63));
    }
    return out;
}

std::vector<std::string> seed_files() {
    std::vector<std::string> tokens = {"<|endoftext|>", "<|im_start|>", "<|im_end|>"};
    std::vector<int32_t> types = {3, 3, 3};
    for (int b = 0; b < 256; ++b) tokens.push_back(byte_char(b)), types.push_back(1);
    const std::string space = byte_char(' ');
    for (const std::string& t :
         {std::string("he"), std::string("ll"), std::string("hell"), space + "w", std::string("\xC3\xAD")})
        tokens.push_back(t), types.push_back(1);
    tokens.push_back("<think>"), types.push_back(4);
    const std::vector<std::string> merges = {"h e", "l l", "he ll", space + " w", "\xC3 \xAD", "x"};

    gguf_writer full;
    full.set_str("tokenizer.ggml.model", "gpt2");
    full.set_arr_str("tokenizer.ggml.tokens", tokens);
    full.set_arr("tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    full.set_arr_str("tokenizer.ggml.merges", merges);
    gguf_writer plain;  // tokens only: every one normal, no merges
    plain.set_arr_str("tokenizer.ggml.tokens", std::vector<std::string>(tokens.begin() + 3, tokens.begin() + 40));
    std::vector<std::string> out;
    for (const gguf_writer* w : {&full, &plain}) {
        std::vector<uint8_t> bytes = w->to_bytes();
        out.emplace_back(bytes.begin(), bytes.end());
    }
    return out;
}

}  // namespace

// The loader says why it refuses a file on standard error; a run would print that at every turn, so
// libFuzzer is asked to close standard error (its own reports go to a copy it keeps).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    write_hand_seeds(*argc, *argv, seed_files);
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
    for (std::string_view t :
         {std::string_view("Hello, world! 2024 it's \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"),
          std::string_view("<|im_start|>user\nhi<|im_end|>\n"), std::string_view("\xff\xfe a\xc3"), tail}) {
        check_ids(w, w.encode(t));
        check_ids(w, w.encode_prompt(t));
        check_ids(w, w.encode_prompt(t, {{0, t.size() / 2}}));
        int32_t id = w.find(t);
        if (id >= static_cast<int32_t>(w.words.size())) std::abort();
    }
    return 0;
}
