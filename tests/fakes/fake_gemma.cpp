// The scripted Gemma translator (see fake_gemma.h), linked by the interpreter's tests in place of the
// translator's model code.
#include "fakes/fake_gemma.h"

#include <cstdio>

#include "gemma/gemma4.h"
#include "gemma/gemma_words.h"
#include "runtime/model.h"

// Stands in for the translator's model code with scripted answers. One process-wide script holds
// both what the test sets and what the driver did, and the code here locks its mutex around each
// use. begin() copies the script's values into the translator and sets state 1; each pick() then
// adds one scripted id until the answer runs out and state becomes 3. Steps compute nothing: they
// record their size or id and advance the position.
fake_gemma_script& fake_gemma() {
    static fake_gemma_script s;
    return s;
}

void fake_gemma_script::reset() {
    std::lock_guard l(mutex);
    prompt_length = 70;
    answer = {11, 12, 13};
    texts.clear();
    guard_ends = false;
    batches.clear();
    steps.clear();
    sentences = 0;
    refuse = 0;
    read_again = 0;
    prompt_again = 0;
    slides = 0;
    start_over = false;
    kept.clear();
}

bool vek_gemma4::load(const std::string& path, int threads, int ctx, vek_team* team) {
    (void)threads;
    (void)team;
    context = ctx;
    if (path.rfind("fake:", 0) != 0) {
        error = "the Gemma translator is not part of this build yet";
        return false;
    }
    // Gives file a static object to point at, which outlives the models using it; nothing is read
    // from disk.
    static vek_file none;
    file = &none;
    n_words = 256;
    return true;
}

void vek_gemma4::step_batch(const int32_t*, int n, bool) {
    std::lock_guard l(fake_gemma().mutex);
    fake_gemma().batches.push_back(n);
    pos += n;
}

void vek_gemma4::step(int32_t id, bool) {
    std::lock_guard l(fake_gemma().mutex);
    fake_gemma().steps.push_back(id);
    ++pos;
}

bool vek_gemma_translator::begin(const std::string& sentence) {
    fake_gemma_script& f = fake_gemma();
    std::lock_guard l(f.mutex);
    // Recorded before the refusal and the drop below, so refused begins count too, and two kept
    // sentences are noted as 2 even when one is then erased.
    f.kept.push_back(past.size());
    // Counts down: 2 refuses the next two begins and lets the third through.
    if (f.refuse > 0) {
        --f.refuse;
        return false;
    }
    if (f.start_over && !past.empty()) past.erase(past.begin());
    slides_done += f.slides;
    read_again = f.read_again;
    source = sentence;
    prompt.assign(size_t(f.prompt_length), 7);
    prompt_at = 0;
    prompt_again = f.prompt_again;
    answer.clear();
    cut = false;
    state = 1;
    ++f.sentences;
    return true;
}

void vek_gemma_translator::pick() {
    std::lock_guard l(fake_gemma().mutex);
    const std::vector<int>& a = fake_gemma().answer;
    // The answer's size is the index of the next id: with {11, 12, 13}, three picks give those ids
    // and the fourth ends the answer.
    if (answer.size() < a.size()) {
        next = a[answer.size()];
        answer.push_back(next);
    } else {
        cut = fake_gemma().guard_ends;
        state = 3;
    }
}
void vek_gemma_translator::make_room() {}
void vek_gemma_translator::slide(int) {}
void vek_gemma_translator::ahead_start(const std::string&) {}

std::string vek_gemma_turn(const std::string& role, const std::string& message) {
    return "<|turn>" + role + "\n" + message + "<turn|>\n";
}

bool vek_gemma_words::load(const vek_file&) { return true; }
std::string vek_gemma_words::text(const int32_t* ids, int n) const {
    std::lock_guard l(fake_gemma().mutex);
    std::string t;
    for (int i = 0; i < n; ++i) {
        const auto given = fake_gemma().texts.find(ids[i]);
        // Ids 11 and 12 without scripted text give "w11 w12"; the blank belongs to the made-up
        // word, so scripted text is joined without one.
        t += given != fake_gemma().texts.end() ? given->second : (i ? " w" : "w") + std::to_string(ids[i]);
    }
    return t;
}
std::vector<int32_t> vek_gemma_words::encode_prompt(const std::string&, bool) const { return {}; }
