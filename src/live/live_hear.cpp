// Hearing: Orsek's ears turn a piece into rows that Orsek reads inside a chat prompt, with the
// earlier pieces kept in its hearing memory; or the Whisper hearer takes the piece instead.
#include <algorithm>
#include <cmath>

#include "live/live_run.h"
#include "live/text_rules.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int32_t best_id(const std::vector<float>& scores) {
    // Highest score; the lowest id on equal scores.
    int32_t best = 0;
    for (int32_t i = 1; i < int32_t(scores.size()); ++i)
        if (scores[size_t(i)] > scores[size_t(best)]) best = i;
    return best;
}

bool only_blanks(const std::string& s) {
    for (char c : s)
        if (c != ' ' && c != '\n') return false;
    return true;
}

}  // namespace

bool morvel_repeats_at_end(const std::string& text) {
    const size_t last_blank = text.rfind(' ');
    if (text.empty() || last_blank == std::string::npos) return false;
    std::vector<std::string_view> w;
    std::string_view rest(text.data(), last_blank);
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && is_space(rest[i])) ++i;
        size_t j = i;
        while (j < rest.size() && !is_space(rest[j])) ++j;
        if (j > i) w.push_back(rest.substr(i, j - i));
        i = j;
    }
    const size_t n = w.size();
    for (size_t j = 1; j <= 3; ++j) {
        if (n < 4 * j) continue;
        bool same = true;
        for (size_t k = n - 3 * j; k < n && same; ++k) same = w[k] == w[k - j];
        if (same) return true;
    }
    return false;
}

std::string morvel_run::chat_head(const std::string& system) {
    return "<|startoftext|><|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n";
}

bool morvel_run::check_repeat(std::vector<int32_t>& ids) const {
    const bool r = morvel_repeats_at_end(live.words.text(ids));
    if (r && !ids.empty()) {
        const int32_t last = ids.back();
        ids.pop_back();
        if (!morvel_repeats_at_end(live.words.text(ids) + " ")) ids.push_back(last);
    }
    return r;
}

std::vector<int32_t> morvel_run::trim_blank_ids(std::vector<int32_t> ids) const {
    while (!ids.empty() && only_blanks(live.words.text(&ids.back(), 1))) ids.pop_back();
    return ids;
}

void morvel_run::prepare_hearing() {
    vek_orsek& o = live.orsek;
    if (hearing_memory_built && memory_sound_s > memory_limit_s - 3) {
        double sum = 0;
        for (size_t i = earlier_list.size(); i-- > 0;) {
            sum += earlier_list[i].seconds;
            if (sum > memory_keep_s) {
                earlier_list.erase(earlier_list.begin(), earlier_list.begin() + long(i) + 1);
                break;
            }
        }
        hearing_memory_built = false;
    }

    o.swap_state(hear_state);
    if (!hearing_memory_built) {
        const double t0 = clk->now();
        double computed = 0;
        memory_sound_s = 0;
        const bool can_move =
            live.forget_hear && !head_conv.empty() &&
            std::all_of(earlier_list.begin(), earlier_list.end(), [](const earlier& e) { return e.pos >= 0; });
        if (can_move) {
            int32_t h = int32_t(hear_head.size());
            for (earlier& e : earlier_list) {
                o.move_rows(e.pos, e.row_count, h);
                memory_sound_s += e.seconds;
                e.pos = h;
                h += e.row_count;
            }
            o.pos = h;
            o.conv = earlier_list.empty() ? head_conv : earlier_list.back().conv;
            slid += h - int32_t(hear_head.size());
        } else {
            o.reset();
            o.step_batch(hear_head.data(), nullptr, int32_t(hear_head.size()), false, nullptr);
            head_conv = o.conv;
            for (earlier& e : earlier_list) {
                e.pos = o.pos;
                o.step_batch(nullptr, e.rows.data(), e.row_count, false, nullptr);
                e.conv = o.conv;
                memory_sound_s += e.seconds;
                computed += e.row_count;
            }
        }
        add_time(slot_hear_over, clk->now() - t0, computed);
        hearing_memory_built = true;
        live_pos = o.pos;
        live_conv = o.conv;
    }
    o.swap_state(hear_state);
    base_pos = live_pos;
    base_conv = live_conv;
    open_rows_fed = 0;
    hearing_memory_ready = true;
}

void morvel_run::feed_open_rows(const std::vector<float>& rows, int32_t from, int32_t to) {
    if (from >= to) return;
    vek_orsek& o = live.orsek;
    const double t0 = clk->now();
    o.swap_state(hear_state);
    o.pos = live_pos;
    o.conv = live_conv;
    o.step_batch(nullptr, rows.data() + size_t(from) * size_t(o.n_embd), to - from, false, nullptr);
    live_pos = o.pos;
    live_conv = o.conv;
    o.swap_state(hear_state);
    add_time(slot_hear_new, clk->now() - t0, to - from);
    memory_sound_s += 0.08 * (to - from);
    open_rows_fed = to;
}

double morvel_run::hearing_time() const {
    double t = 0;
    for (int i = slot_ears; i <= slot_hear_wrote; ++i) t += slot_time[1][i];
    return t;
}

void morvel_run::start_hearing() {
    hear_spent = hearing_time();
    if (!hearing_memory_ready) prepare_hearing();
    vek_orsek& o = live.orsek;
    const piece& p = cut.pieces.front();

    double t0 = clk->now();
    piece_row_count = live.ears.encode(p.sound.data(), int32_t(p.sound.size()), piece_rows);
    add_time(slot_ears, clk->now() - t0, double(p.sound.size()) / 16000);

    if (open_rows_fed >= piece_row_count) {
        // The rows fed while the piece was open cannot be extended: start the piece over.
        memory_sound_s -= 0.08 * open_rows_fed;
        live_pos = base_pos;
        live_conv = base_conv;
        open_rows_fed = 0;
        if (piece_row_count >= 1) feed_open_rows(piece_rows, 0, piece_row_count);
    } else {
        feed_open_rows(piece_rows, open_rows_fed, piece_row_count);
    }

    std::vector<int32_t> forced;
    for (const earlier& e : earlier_list) forced.insert(forced.end(), e.tokens.begin(), e.tokens.end());

    o.swap_state(hear_state);
    o.pos = live_pos;
    o.conv = live_conv;
    t0 = clk->now();
    o.step_batch(hear_tail.data(), nullptr, int32_t(hear_tail.size()), forced.empty(), nullptr);
    add_time(slot_hear_new, clk->now() - t0, double(hear_tail.size()));
    if (!forced.empty()) {
        t0 = clk->now();
        o.step_batch(forced.data(), nullptr, int32_t(forced.size()), true, nullptr);
        add_time(slot_hear_again, clk->now() - t0, double(forced.size()));
    }
    o.swap_state(hear_state);

    heard_ids.clear();
    hearing_active = true;
}

void morvel_run::hear_next() {
    const piece& p = cut.pieces.front();
    const int32_t b = best_id(hear_state.logits);
    if (b != live.words.im_end) {
        int64_t n = int64_t(std::floor(double(p.sound.size()) * 30 / 16000));
        n = std::max<int64_t>(48, std::min<int64_t>(512, n));
        if (int64_t(heard_ids.size()) < n) {
            heard_ids.push_back(b);
            if (check_repeat(heard_ids)) {
                log("heard the same thing 4 times in a row: the piece ends there");
                hear_guarded = true;
            } else {
                hear_token = b;
                return;
            }
        } else {
            log("heard %zu word pieces from %.1f s of sound, past the most anyone says: the piece ends there",
                heard_ids.size(), double(p.sound.size()) / 16000);
            hear_guarded = true;
        }
    }

    hear_token = -1;
    hearing_active = false;
    piece done = std::move(cut.pieces.front());
    cut.pieces.pop_front();

    if (hear_guarded) {
        hear_guarded = false;
        hearing_memory_built = false;
    } else {
        earlier e;
        e.rows = piece_rows;
        e.row_count = piece_row_count;
        e.seconds = double(done.sound.size()) / 16000;
        e.tokens = trim_blank_ids(heard_ids);
        e.pos = base_pos;
        e.conv = live_conv;
        earlier_list.push_back(std::move(e));
    }
    hearing_memory_ready = false;
    open_rows_fed = 0;

    // What hearing this piece took from its start, per second of its sound.
    if (!done.sound.empty()) {
        const double speed = (hearing_time() - hear_spent) / (double(done.sound.size()) / 16000);
        hear_speed = hear_measures == 0 ? speed : 0.8 * hear_speed + 0.2 * speed;
        ++hear_measures;
    }

    std::string text = vek_whole_utf8(live.words.text(heard_ids));  // a guard may stop inside a character
    text = english ? vek_en_piece(std::move(text)) : vek_ko_piece(std::move(text));
    on_heard_piece(done, text);
}

double morvel_run::hear_word() {
    const double t = orsek_word(hear_state, hear_token, slot_hear_wrote);
    hear_next();
    return t;
}

void morvel_run::hear_with_whisper(double most_s) {
    piece p = std::move(cut.pieces.front());
    cut.pieces.pop_front();
    const double w = double(p.sound.size()) / 16000;
    vek_listen& ear = *live.whisper;

    const std::string prompt =
        live.whisper_context
            ? morvel_whisper_prompt(sentences.empty() ? std::string_view() : sentences.back().heard, pending_text)
            : std::string();

    const double t0 = clk->now();
    vek_heard heard;
    double heard_s = 0;
    bool alone = true;
    if (live.ears_back > 0 && !english) {
        const char* reason = nullptr;
        const double V = ear_speed > 0 ? (w * live.whisper_speed_factor + 0.5) / ear_speed : 0;
        const size_t waiting = to_translate.size() + (translating ? 1 : 0);
        if (!cut.pieces.empty())
            reason = "another piece is waiting";
        else if (waiting > 1)
            reason = "sentences are waiting to be translated";
        else if (ear_measures < 3)
            reason = "the ear's speed is not measured yet";
        else if (w + 1 > V)
            reason = "the ear is too slow on this computer";
        // The earlier pieces heard with it.
        size_t first = wrote_pieces.size();
        int64_t n_before = 0;
        if (!reason) {
            const double before_s = double(p.before.size()) / 16000;
            double next_start = p.start;
            for (size_t i = wrote_pieces.size(); i-- > 0;) {
                const wrote_piece& r = wrote_pieces[i];
                if (r.tokens.empty() || next_start - r.end > 1.0 || p.end - r.start > live.ears_back ||
                    p.end - r.start > V || p.start - r.start > before_s)
                    break;
                first = i;
                next_start = r.start;
            }
            if (first < wrote_pieces.size()) {
                n_before = std::min<int64_t>(std::llround((p.start - wrote_pieces[first].start) * 16000),
                                             int64_t(p.before.size()));
                // At a stop with little time left: the sound before, and the piece once more should the
                // ear hear it again alone, at the speed measured.
                if ((double(n_before) / 16000 + 2 * w) * ear_speed > most_s) {
                    reason = "the stop leaves no time for the sound before";
                    first = wrote_pieces.size();
                }
            }
        }
        if (reason) {
            if (ear_mode != 0) {
                log("ears: pieces are heard alone (%s)", reason);
                ear_mode = 0;
            }
        } else {
            if (ear_mode != 1) {
                log("ears: pieces are heard with the sound before them (the ear takes %.2f s for a second of sound)",
                    ear_speed);
                ear_mode = 1;
            }
            if (first < wrote_pieces.size()) {
                alone = false;
                std::vector<float> sound(p.before.end() - n_before, p.before.end());
                sound.insert(sound.end(), p.sound.begin(), p.sound.end());
                std::vector<int32_t> ids;
                for (size_t i = first; i < wrote_pieces.size(); ++i)
                    ids.insert(ids.end(), wrote_pieces[i].tokens.begin(), wrote_pieces[i].tokens.end());
                heard = ear.hear_on(sound.data(), int32_t(sound.size()), int32_t(n_before), ids, "ko", 2.0);
                heard_s = double(sound.size()) / 16000 + (heard.heard_twice ? w : 0);
            }
        }
    }
    if (alone) {
        heard = ear.hear_as(p.sound.data(), int32_t(p.sound.size()), english ? "en" : "ko", prompt, 2.0);
        heard_s = w;
    }
    const double t = clk->now() - t0;
    if (heard_s > 0) {
        ear_speed = ear_measures == 0 ? t / heard_s : 0.8 * ear_speed + 0.2 * t / heard_s;
        ++ear_measures;
    }
    if (live.ears_back > 0) {
        wrote_pieces.push_back({p.start, p.end, heard.ids});
        while (wrote_pieces.size() >= 25) wrote_pieces.pop_front();
    }
    add_time(slot_ears, t, w);
    std::string text = english ? vek_en_piece(heard.text) : vek_ko_piece(heard.text);
    on_heard_piece(p, text);
}
