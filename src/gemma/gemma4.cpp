// Stand-ins for the Gemma translation driver and word list until they land: the word list's load fails
// with a plain reason, so the interpreter keeps translating with Orsek.
#include "gemma/gemma4.h"
#include "gemma/gemma_words.h"

#include <cstdio>

bool vek_gemma_translator::begin(const std::string& sentence) {
    source = sentence;
    return false;
}
void vek_gemma_translator::pick() { state = 3; }
void vek_gemma_translator::make_room() {}
void vek_gemma_translator::slide(int) {}
void vek_gemma_translator::ahead_start(const std::string&) {}

std::string vek_gemma_turn(const std::string& role, const std::string& message) {
    return "<|turn>" + role + "\n" + message + "<turn|>\n";
}

bool vek_gemma_words::load(const vek_file&) {
    error = "the Gemma word list is not part of this build yet";
    return false;
}
std::string vek_gemma_words::text(const int32_t*, int) const { return {}; }
std::vector<int32_t> vek_gemma_words::encode_prompt(const std::string&, bool) const { return {}; }
