// The Gemma 4 translator's model and its translation driver, as the interpreter sees them.
// This build has no Gemma model yet: loading fails with a plain reason and the interpreter translates
// with Orsek instead.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct vek_team;
struct vek_file;

struct vek_gemma4 {
    int n_words = 0;
    int context = 0;
    int pos = 0;
    std::vector<float> logits;
    vek_file* file = nullptr;  // the open model file, for the word list
    std::string error;

    bool load(const std::string& path, int threads, int context, vek_team* team);
    void step_batch(const int32_t* ids, int n, bool want_scores);
    void step(int32_t id, bool want_scores);
};

class vek_gemma_words;

// The translation driver: prompts of kept sentence pairs, read-ahead and answer picking.
struct vek_gemma_translator {
    vek_gemma4* model = nullptr;
    vek_gemma_words* word_list = nullptr;
    bool into_english = false;
    int32_t grows = 24;
    int32_t keep = 4;
    int32_t chunk = 32;
    bool ask_once = false;
    bool slides = true;
    std::vector<std::pair<std::string, std::string>> past;
    int32_t read_again = 0;
    int32_t slides_done = 0;
    int32_t state = 0;  // 0 idle, 1 reading the prompt, 2 writing the answer, 3 finished
    std::string source;
    std::vector<int32_t> in_memory;
    std::vector<int32_t> prompt;
    std::vector<int32_t> ahead;
    size_t ahead_at = 0;
    size_t ahead_again = 0;
    size_t prompt_at = 0;
    size_t prompt_again = 0;
    std::vector<int32_t> answer;
    int32_t next = -1;
    int32_t guard = 0;
    bool cut = false;

    bool begin(const std::string& sentence);
    void pick();
    void make_room();
    void slide(int n);
    void ahead_start(const std::string& text);
};

std::string vek_gemma_turn(const std::string& role, const std::string& message);
