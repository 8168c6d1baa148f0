// Orsek's own voice inside the loop (no Sirel voice): loading its code generator and codec, the talker
// of each run, reading a translation's speech prompt alongside the translation, starting a text, and
// making one frame per unit of work.
#include <algorithm>
#include <cmath>

#include "live/live_run.h"

#include "orsek/codec.h"
#include "orsek/talk.h"
#include "orsek/voice.h"

// Gives Orsek a voice of his own by letting him read a speech prompt and then produce sound frame
// by frame. Two memories both begin with the same prompt head: his current one, which speaks, and
// the spare talker_state, into which the next translation's first sentence is read while it is
// still being written. start_own_voice() completes the spare and swaps it in, and own_voice_step()
// then makes one frame per call, carrying a translating or hearing word along in the same pass.
// make_talker() must come before own_voice_setup(), and both before any text is voiced.
void morvel_voice_free::operator()(vek_voice* v) const { delete v; }
void morvel_codec_free::operator()(vek_codec* c) const { delete c; }
// live_run.h only forward-declares the talker, so the delete has to stand here, where the full
// type is known.
void morvel_talker_free::operator()(vek_talker* t) const { delete t; }

bool morvel_live::load_own_voice() {
    voice.reset(new vek_voice());
    codec.reset(new vek_codec());
    // The codec is not loaded if the code generator fails.
    return voice->load(mm_path, threads, &team) && codec->load(mm_path, threads, &team);
}

void morvel_run::make_talker() {
    // Without voice or codec the talker stays null, which the setup and frame steps check for.
    if (!live.voice || !live.codec) return;
    talker.reset(new vek_talker());
    talker->lm = &live.orsek;
    talker->voice = live.voice.get();
    talker->codec = live.codec.get();
    talker->system = vek_tts_system("American English", false);
    talker->rng.seed(5489);
    talker->max_frames = 2000;
    // This head must come from the same system text as the prompt in start_own_voice(), or the
    // comparison there fails and nothing read ahead can be used.
    voice_head = live.words.encode_prompt(vek_tts_head(talker->system));
}

void morvel_run::own_voice_setup() {
    if (!talker) return;
    vek_orsek& o = live.orsek;
    talker_state = o.new_state();
    // The head is read once into Orsek's current memory and once into the spare. The two trade
    // places at each text, so either must be ready to be rewound to the end of the head.
    o.reset();
    o.step_batch(voice_head.data(), nullptr, int32_t(voice_head.size()), false, nullptr);
    voice_head_conv = o.conv;
    o.swap_state(talker_state);
    o.reset();
    o.step_batch(voice_head.data(), nullptr, int32_t(voice_head.size()), false, nullptr);
    o.swap_state(talker_state);
    talker->set_head(voice_head, voice_head_conv);
}

void morvel_run::begin_prefill(uint64_t id) {
    // Setting the position back to the head's length and restoring its conv forgets the previous
    // speech without reading the head again.
    talker_state.pos = int32_t(voice_head.size());
    talker_state.conv = voice_head_conv;
    prefill_sentence = int32_t(id);
    prefill_bad = false;
    prefill_tokens.clear();
    prefill_fed = 0;
}

void morvel_run::prefill_update() {
    if (prefill_sentence < 0 || uint64_t(prefill_sentence) != tr_sentence || prefill_bad) return;
    std::string text = live.words.text(tr_ids);
    text.erase(0, std::min(text.size(), text.find_first_not_of(" \t\n")));
    if (text.empty()) return;
    const std::vector<std::string> parts = vek_sentences(text);
    std::string front;
    if (parts.size() <= 1) {
        const size_t b = text.find_last_of(" \t\n");
        if (b == std::string::npos) return;
        front = text.substr(0, b);
        front.erase(std::min(front.size(), front.find_last_not_of(" \t\n") + 1));
    } else {
        front = parts[0];
    }
    std::vector<int32_t> ids = encode_outside(front);
    size_t common = 0;
    while (common < ids.size() && common < prefill_tokens.size() && ids[common] == prefill_tokens[common]) ++common;
    // Tokens already fed cannot be changed. If 4 were fed and only the first 3 still agree, the
    // prefill is given up; if 2 were fed, the new list simply replaces the old.
    if (common < prefill_fed)
        prefill_bad = true;
    else
        prefill_tokens = std::move(ids);
}

void morvel_run::start_own_voice() {
    vek_orsek& o = live.orsek;
    voiced = own_voice_texts.front();
    own_voice_texts.pop_front();
    const std::string& translation = sentences[voiced].translation;
    std::vector<std::string> parts = vek_sentences(translation);
    const std::string first = parts.empty() ? translation : parts[0];
    const std::vector<int32_t> ids = vek_tts_ids(live.words, first, vek_tts_system("American English", false));

    bool read_itself = true;
    const size_t count = voice_head.size();
    if (count < ids.size() && std::equal(voice_head.begin(), voice_head.end(), ids.begin())) {
        // What was read ahead counts only if it belongs to this text, matches its tokens and
        // leaves at least one to read, since the first frame needs the result of a last token.
        // With a head of 20, 6 fed and 30 in all, 4 are read; otherwise the spare is rewound and
        // 10 are read.
        const bool keep =
            prefill_sentence >= 0 && uint64_t(prefill_sentence) == voiced && !prefill_bad &&
            ids.size() > count + prefill_fed &&
            (prefill_fed == 0 ||
             std::equal(prefill_tokens.begin(), prefill_tokens.begin() + long(prefill_fed), ids.begin() + long(count)));
        if (!keep) {
            talker_state.pos = int32_t(count);
            talker_state.conv = voice_head_conv;
            prefill_fed = 0;
        }
        const size_t from = count + prefill_fed;
        o.swap_state(talker_state);
        o.step_batch(ids.data() + from, nullptr, int32_t(ids.size() - from), false, nullptr);
        o.swap_state(talker_state);
        // The talker's memory becomes Orsek's own; what Orsek had is the spare from now on.
        o.swap_state(talker_state);
        read_itself = false;
    }

    prefill_sentence = -1;
    prefill_bad = false;
    prefill_tokens.clear();
    prefill_fed = 0;
    // A translation already under way can claim the new spare at once; prefill_update() encodes
    // its text from the start, so nothing written so far is missed.
    if (translating && voice_test()) begin_prefill(tr_sentence);

    talker->begin_sentences(&live.words, translation, uint32_t(voiced + 11), 2000, false, read_itself);
    talking = true;
    own_before_sound = true;
    own_held.clear();
}

void morvel_run::own_voice_step() {
    vek_orsek& o = live.orsek;
    if (!talker) {
        talking = false;
        return;
    }
    talk_row.resize(size_t(o.n_embd));
    talking = talker->next(talk_out, talk_row);
    const double at = now();
    std::vector<float> fresh;
    // Swapping leaves talk_out empty, so a frame cannot be played twice.
    fresh.swap(talk_out);

    auto pass_on = [&](const float* s, size_t n) {
        if (n == 0) return;
        // Sound is laid end to end: 4800 samples arriving at 11.5 s while playback lasts to 12.0 s
        // extend it to 12.2 s. After a pause it starts now.
        const double start = std::max(own_play_end, at);
        sentence& v = sentences[voiced];
        if (v.voice_at < 0) v.voice_at = start;
        own_play_end = start + double(n) / 24000;
        if (ev.on_sound) ev.on_sound(int32_t(voiced), s, n);
    };

    if (!fresh.empty()) {
        // Leading quiet is held back only when nothing is playing; behind earlier speech it is
        // passed on as a natural gap.
        if (own_before_sound && at >= own_play_end) {
            own_held.insert(own_held.end(), fresh.begin(), fresh.end());
            // Leading quiet as the Sirel take trims it.
            size_t from = 0;
            if (morvel_leading_quiet(own_held, from)) {
                pass_on(own_held.data() + from, own_held.size() - from);
                own_held.clear();
                own_before_sound = false;
            }
        } else {
            own_before_sound = false;
            pass_on(fresh.data(), fresh.size());
        }
    }

    // After the last frame there is no row to feed back.
    if (!talking) return;
    const double t0 = clk->now();
    if (tr_token >= 0) {
        // The talker's row runs in Orsek's current memory and the word in its own. Half the time
        // is charged to the word; the voice's half has no slot and shows up as other time in the
        // report.
        o.step2(-1, talk_row.data(), false, tr_state, tr_token, nullptr, true);
        add_time(slot_tr_wrote, (clk->now() - t0) / 2, 1);
        translate_next();
    } else if (hear_token >= 0) {
        o.step2(-1, talk_row.data(), false, hear_state, hear_token, nullptr, true);
        add_time(slot_hear_wrote, (clk->now() - t0) / 2, 1);
        hear_next();
    } else {
        o.step(-1, talk_row.data(), false);
    }
}
