// morvel_pauses: the pause finder. It judges the loudness of each 20 ms frame (320 samples at
// 16 kHz) against a reference that follows the room, and cuts the sound into pieces at pauses.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

struct morvel_pauses {
    // One cut: a piece is the sound from start up to, not including, end (sample positions, each a
    // frame index x 320).
    struct cut {
        int64_t start = 0;
        int64_t end = 0;
    };

    double pause_s;        // quiet needed after speech for a normal cut
    double quiet_db;       // how far below the reference a quiet frame lies
    double speech_s;       // time from the piece's start to its quiet run for a normal cut
    double max_piece_s;    // piece length that forces a cut
    double short_pause_s;  // quiet enough for a cut after long speech
    double long_speech_s;  // time to the quiet run that makes a short pause enough
    double jump_db;        // how far a recent maximum must lie above the percentile to lead
    double long_pause_s;   // quiet that cuts a piece with little sound in it
    double loud_s;         // loud time such a piece must hold

    float samples[320] = {};
    int32_t fill = 0;
    int64_t frames = 0;
    int64_t piece_start = 0;
    int64_t speech_start = -1;
    int32_t quiet_run = 0;
    std::deque<float> history;         // levels of the last 1500 frames, dB
    std::deque<double> levels;         // the percentile at every 50th frame, the last 120
    std::vector<float> piece_db;       // level of each frame of the current piece
    std::vector<uint8_t> piece_quiet;  // 1 for each quiet frame of the current piece
    std::vector<float> work;           // working copy of history for the percentile

    morvel_pauses(double pause_s, double quiet_db, double speech_s, double max_piece_s, double short_pause_s,
                  double long_speech_s, double jump_db, double long_pause_s, double loud_s);

    // Starts a new piece at `frame` with no speech, quiet or partial frame behind it; the room's
    // reference (history, levels) stays.
    void restart(int64_t frame);

    // Judges the 320 samples in `samples`; appends at most one cut to `cuts` (never clears it).
    void frame(std::vector<cut>& cuts);
};
