// The pause finder: frame levels, the room's reference level (95th percentile of the last 30 s or a
// recent loud maximum), normal cuts after enough quiet, and forced cuts at the quietest point.
#include "live/pauses.h"

#include <algorithm>
#include <cmath>

morvel_pauses::morvel_pauses(double pause_s, double quiet_db, double speech_s, double max_piece_s, double short_pause_s,
                             double long_speech_s, double jump_db, double long_pause_s, double loud_s)
    : pause_s(pause_s),
      quiet_db(quiet_db),
      speech_s(speech_s),
      max_piece_s(max_piece_s),
      short_pause_s(short_pause_s),
      long_speech_s(long_speech_s),
      jump_db(jump_db),
      long_pause_s(long_pause_s),
      loud_s(loud_s) {}

void morvel_pauses::restart(int64_t frame) {
    speech_start = -1;
    quiet_run = 0;
    fill = 0;
    frames = piece_start = frame;
    piece_db.clear();
    piece_quiet.clear();
}

void morvel_pauses::frame(std::vector<cut>& cuts) {
    double energy = 0;
    for (float s : samples) energy += static_cast<double>(s) * s;
    float level = static_cast<float>(10.0 * std::log10(energy / 320 + 1e-12));
    // Broken samples (NaN, infinities) must not reach the selection below, whose ordering needs
    // comparable numbers: NaN counts as silence, an infinity as very loud.
    if (std::isnan(level))
        level = -120.0f;
    else if (std::isinf(level))
        level = 1000.0f;

    history.push_back(level);
    if (history.size() > 1500) history.pop_front();

    // 95th percentile with linear interpolation between the Q-th and (Q+1)-th smallest levels.
    work.assign(history.begin(), history.end());
    const size_t n = work.size();
    const double pos = static_cast<double>(n - 1) * 0.95;
    const size_t q = static_cast<size_t>(pos);
    std::nth_element(work.begin(), work.begin() + q, work.end());
    double g = work[q];
    if (q + 1 < n) {
        double w = *std::min_element(work.begin() + q + 1, work.end());
        g = g + (pos - static_cast<double>(q)) * (w - g);
    }

    if (frames % 50 == 0) {
        levels.push_back(g);
        if (levels.size() > 120) levels.pop_front();
    }
    ++frames;

    const double top = levels.empty() ? g : *std::max_element(levels.begin(), levels.end());
    const double reference = top - g > jump_db ? top : g;
    const double threshold = reference - quiet_db;
    const bool quiet = threshold > level;
    piece_db.push_back(level);
    piece_quiet.push_back(quiet ? 1 : 0);

    const int64_t now = frames;
    int64_t run_start;
    if (!quiet) {
        quiet_run = 0;
        if (speech_start == -1) speech_start = now - 1;
        run_start = now;
    } else if (speech_start >= 0) {
        ++quiet_run;
        run_start = now - quiet_run;
    } else {
        // No sound yet in this piece: its start trails the present by at most 15 frames.
        ++quiet_run;
        const int64_t held = now - piece_start;
        if (held > 15) {
            const int64_t drop = held - 15;
            piece_db.erase(piece_db.begin(), piece_db.begin() + drop);
            piece_quiet.erase(piece_quiet.begin(), piece_quiet.begin() + drop);
            piece_start += drop;
            return;
        }
        run_start = -1;  // no normal cut for so short a piece
    }

    if (run_start >= 0) {
        const double qs = quiet_run * 0.02;
        const double ss = static_cast<double>(run_start - piece_start) * 0.02;
        bool do_cut = (qs >= pause_s && ss >= speech_s) || (qs >= short_pause_s - 1e-9 && ss >= long_speech_s);
        if (!do_cut && qs >= long_pause_s - 1e-9) {
            const auto loud = std::count(piece_quiet.begin(), piece_quiet.end(), uint8_t{0});
            do_cut = static_cast<double>(loud) * 0.02 >= loud_s - 1e-9;
        }
        if (do_cut) {
            cuts.push_back({piece_start * 320, now * 320});
            piece_start = now;
            speech_start = -1;
            quiet_run = 0;
            piece_db.clear();
            piece_quiet.clear();
            return;
        }
    }

    // Forced cut of a long piece at its quietest point (mean level over five frames).
    const int64_t k = now - piece_start;
    if (static_cast<double>(k) * 0.02 < max_piece_s) return;
    const int64_t i0 = static_cast<int64_t>(speech_s / 0.02);
    int64_t cut_frame = now;
    if (i0 < k) {
        const int64_t size = static_cast<int64_t>(piece_db.size());
        int64_t best_i = i0;
        double best = 0;
        for (int64_t i = std::max<int64_t>(i0, 0); i < k; ++i) {
            double sum = 0;
            for (int64_t j = i - 2; j <= i + 2; ++j)
                if (j >= 0 && j < size) sum += piece_db[j];
            const double mean = sum / 5;
            if (i == std::max<int64_t>(i0, 0) || mean < best) best = mean, best_i = i;
        }
        cut_frame = piece_start + best_i;
    }
    cuts.push_back({piece_start * 320, cut_frame * 320});
    const int64_t drop = std::min<int64_t>(cut_frame - piece_start, static_cast<int64_t>(piece_db.size()));
    piece_db.erase(piece_db.begin(), piece_db.begin() + drop);
    piece_quiet.erase(piece_quiet.begin(), piece_quiet.begin() + drop);
    piece_start = cut_frame;
    speech_start = -1;
    for (size_t i = 0; i < piece_quiet.size(); ++i)
        if (!piece_quiet[i]) {
            speech_start = piece_start + static_cast<int64_t>(i);
            break;
        }
    quiet_run = 0;
    for (size_t i = piece_quiet.size(); i > 0 && piece_quiet[i - 1]; --i) ++quiet_run;
}
