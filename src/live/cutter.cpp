// Cutting the run's sound into pieces at pauses.
#include "live/cutter.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

void morvel_cutter::begin() { clock = open_base = vad_pos = 0; }

void morvel_cutter::restart() { resume(true); }

void morvel_cutter::resume(bool fresh_detector) {
    // The quiet before listening stopped ends there; the quiet that follows is counted afresh.
    if (!quiets.empty()) quiets.back().open = false;
    pauses.restart(clock / 320);
    open_quiet(clock);
    open_sound.clear();
    back_sound.clear();
    vad_pending.clear();
    if (fresh_detector) vad.reset();
    vad_pos = open_base = clock;
    gap_frame = torn_frame = -1;
}

bool morvel_cutter::gap(uint64_t n) {
    // Before any sound was judged the room's level is unknown and the first frame always counts as loud:
    // then nothing can be told from it.
    const bool judged = !pauses.history.empty();
    const bool kept = cut_open();
    skip(size_t(n));
    // The room is the same on both sides of the dropped sound: the detector keeps what it learnt of it,
    // as the pause finder keeps its levels.
    resume(false);
    if (judged) gap_frame = pauses.frames;
    return kept;
}

void morvel_cutter::follow_gap() {
    if (gap_frame < 0) return;
    if (pauses.speech_start >= 0) {
        if (pauses.speech_start < gap_frame + gap_frames) torn_frame = pauses.piece_start;
        gap_frame = -1;
    } else if (pauses.frames >= gap_frame + gap_frames) {
        gap_frame = -1;
    }
}

int64_t morvel_cutter::open_from() const { return std::max<int64_t>(pauses.piece_start * 320, open_base); }

void morvel_cutter::take(const std::vector<float>& s) {
    const size_t n = s.size();
    open_sound.insert(open_sound.end(), s.begin(), s.end());

    if (back_s > 0) {
        back_sound.insert(back_sound.end(), s.begin(), s.end());
        const size_t B = size_t((back_s + 8) * 16000);
        if (back_sound.size() > 2 * B) back_sound.erase(back_sound.begin(), back_sound.end() - B);
    }

    if (!vad.out_b.empty()) {
        vad_pending.insert(vad_pending.end(), s.begin(), s.end());
        size_t at_w = 0;
        for (; at_w + 512 <= vad_pending.size(); at_w += 512) {
            const float p = vad.prob(vad_pending.data() + at_w);
            vad_marks.emplace_back(vad_pos, p > 0.5f);
            vad_pos += 512;
        }
        vad_pending.erase(vad_pending.begin(), vad_pending.begin() + at_w);
    }

    cuts.clear();
    for (float x : s) {
        pauses.samples[pauses.fill++] = x;
        if (pauses.fill == 320) {
            pauses.fill = 0;
            const size_t had = cuts.size();
            pauses.frame(cuts);
            if (cuts.size() > had) open_quiet(cuts.back().end);
            follow_quiet();
            follow_gap();
        }
    }
    clock += int64_t(n);

    for (const morvel_pauses::cut& c : cuts) add_piece(c);

    // The newest 2000 verdicts (64 s) stay for the pieces still open; only after this take's cuts are
    // judged, so that sound that piled up while the loop was busy keeps its verdicts.
    while (vad_marks.size() > 2000) vad_marks.pop_front();

    const int64_t first = pauses.piece_start * 320;
    if (first > open_base) {
        const int64_t drop = std::min<int64_t>(first - open_base, int64_t(open_sound.size()));
        open_sound.erase(open_sound.begin(), open_sound.begin() + drop);
        open_base += drop;
    }
}

bool morvel_cutter::add_piece(const morvel_pauses::cut& c) {
    const bool torn = torn_frame >= 0 && c.start / 320 == torn_frame;
    if (torn) torn_frame = -1;
    double speech_s = -1;
    if (!vad.out_b.empty()) {
        int windows = 0;
        for (const auto& [pos, speech] : vad_marks)
            if (speech && pos + 256 >= c.start && pos + 256 < c.end) ++windows;
        speech_s = 0.032 * windows;
        if (speech_s < 0.15) {
            if (log) {
                char line[128];
                std::snprintf(line, sizeof line, "no speech in %.1f-%.1f s (%.2f s): not heard", c.start / 16000.0,
                              c.end / 16000.0, speech_s);
                log(line);
            }
            return false;
        }
    }
    if (torn) {
        // Its first words went with the sound dropped before it: heard from mid-word it would be taken
        // for something else.
        ran_on.push_back({c.start, c.end, speech_s});
        return false;
    }
    morvel_piece p;
    // The cut's positions lie on the sample clock; clamp them to the sound still kept.
    const int64_t from = std::clamp<int64_t>(c.start, open_base, clock);
    const int64_t to = std::clamp<int64_t>(c.end, from, open_base + int64_t(open_sound.size()));
    p.sound.assign(open_sound.begin() + (from - open_base), open_sound.begin() + (to - open_base));
    if (back_s > 0) {
        const int64_t back_first = clock - int64_t(back_sound.size());
        const int64_t b_from = std::max<int64_t>(c.start - int64_t(back_s * 16000), back_first);
        if (b_from < c.start) {
            const int64_t b_to = std::min<int64_t>(c.start, clock);
            p.before.assign(back_sound.begin() + (b_from - back_first), back_sound.begin() + (b_to - back_first));
        }
    }
    p.start = c.start / 16000.0;
    p.end = c.end / 16000.0;
    last_cut_end = p.end;
    pieces.push_back(std::move(p));
    return true;
}

bool morvel_cutter::cut_open() {
    if (pauses.speech_start < 0) return false;
    // The sound kept up to now, the part of a frame not yet judged included (sound that came while not
    // listening is not in it); the detector judges the windows it has, as for any cut.
    const morvel_pauses::cut c{open_from(), open_base + int64_t(open_sound.size())};
    pauses.restart(clock / 320);
    if (c.end - c.start < 320) return false;
    const bool kept = add_piece(c);
    open_sound.clear();
    open_base = clock;
    return kept;
}

void morvel_cutter::open_quiet(int64_t from) {
    quiet q;
    q.from = from;
    q.frame = from / 320;
    quiets.push_back(q);
    // Bounded: only the quiet after pieces still to be heard is asked about.
    while (quiets.size() > 4096) quiets.pop_front();
}

void morvel_cutter::follow_quiet() {
    if (quiets.empty() || !quiets.back().open) return;
    quiet& q = quiets.back();
    if (pauses.speech_start >= q.frame) {
        q.frames = int32_t(pauses.speech_start - q.frame);
        q.open = false;
    } else {
        q.frames = int32_t(pauses.frames - q.frame);
    }
}

double morvel_cutter::quiet_after(double from_s, double until_s) const {
    const int64_t from = std::llround(from_s * 16000);
    const int64_t until = until_s >= 1e15 ? INT64_MAX : std::llround(until_s * 16000);
    int32_t most = 0;
    for (const quiet& q : quiets)
        if (q.from >= from && q.from < until) most = std::max(most, q.frames);
    return most * 0.02;
}

void morvel_cutter::forget_quiet_before(double s) {
    const int64_t at = std::llround(s * 16000);
    while (!quiets.empty() && quiets.front().from < at) quiets.pop_front();
}
