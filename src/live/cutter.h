// morvel_cutter: cuts the run's 16 kHz sound into pieces. The pause finder judges each 20 ms frame; when
// the speech detector is loaded its marks drop cuts with too little speech in them. The cutter keeps the
// sound of the piece still open (the hearer reads it while it grows) and, when asked, some sound from
// before each piece.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "live/pauses.h"
#include "vad/vad.h"

// One piece of speech: from the cut's start to its end.
struct morvel_piece {
    std::vector<float> sound;   // 16 kHz
    double start = 0, end = 0;  // seconds of the sample clock
    std::vector<float> before;  // up to back_s seconds of the sound just before start
};

struct morvel_cutter {
    vek_vad& vad;                                      // used only when loaded (its output table is there)
    double back_s = 0;                                 // seconds of sound kept for each piece from before it; 0: none
    std::function<void(const std::string& line)> log;  // the cuts dropped for want of speech

    int64_t clock = 0;              // samples come in since the run began, listened to or not
    std::vector<float> open_sound;  // the sound from open_base on
    int64_t open_base = 0;
    morvel_pauses pauses{0.25, 25, 1, 6, 0.12, 3, 10, 1, 0.3};
    std::deque<morvel_piece> pieces;  // cut and not yet taken
    double last_cut_end = 0;          // seconds

    explicit morvel_cutter(vek_vad& v) : vad(v) {}

    // The start of a run: the sample clock at 0.
    void begin();
    // Listening again after a time of not listening: the pause finder and the detector start afresh at
    // the clock, and the sound kept so far goes.
    void restart();
    // Sound that came while not listening: only the clock moves.
    void skip(size_t n) { clock += int64_t(n); }
    // Takes sound that came while listening; new pieces join `pieces`.
    void take(const std::vector<float>& sound);
    // The stop: speech that has started and not been cut yet becomes a last piece, up to now, unless the
    // detector finds no speech in it (logged as for any cut). True when a piece was added.
    bool cut_open();
    // Sound that came while listening was dropped before it was taken (n samples): the speech under way is
    // cut into a piece where the sound stops (true when one was added, as cut_open), the clock moves past
    // the dropped sound and cutting starts afresh after it. Speech found at once after it ran on from
    // before it and has lost its start: the piece it makes goes whole, into `ran_on`, and is not heard.
    bool gap(uint64_t n);

    // A piece that went whole because its start was dropped with the sound before it.
    struct lost_piece {
        int64_t start = 0, end = 0;  // sample positions
        double speech_s = -1;        // seconds of speech the detector found in it; -1: no detector
    };
    std::vector<lost_piece> ran_on;  // for the loop to count and report; it empties this

    // The open piece's first sample on the sample clock (never before the sound kept).
    int64_t open_from() const;
    // The longest quiet, in seconds of sound listened to, that began at a cut (or where listening
    // resumed) from `from_s` on and before `until_s`, each up to the speech that followed it, or up to
    // now while none has. What the speaker paused after a piece, however late that piece is heard.
    double quiet_after(double from_s, double until_s) const;
    // The quiet before `s` seconds is no longer asked about.
    void forget_quiet_before(double s);

private:
    // A quiet that began at a cut or where listening resumed: its frames up to the next speech start.
    struct quiet {
        int64_t from = 0;   // sample position where it began
        int64_t frame = 0;  // the pause finder's frame index there
        int32_t frames = 0;
        bool open = true;  // no speech has started since
    };
    std::deque<quiet> quiets;
    bool add_piece(const morvel_pauses::cut& c);  // false: dropped for want of speech, or it ran on
    // Cutting starts afresh at the clock; the detector's carried state is cleared only when asked.
    void resume(bool fresh_detector);
    void open_quiet(int64_t from);
    void follow_quiet();  // after each frame
    void follow_gap();    // after each frame

    // Speech that starts within this many frames (0.1 s) of where sound was dropped is taken to have
    // begun before it.
    static constexpr int64_t gap_frames = 5;
    int64_t gap_frame = -1;   // where cutting resumed after dropped sound, while the sound there is judged
    int64_t torn_frame = -1;  // the first frame of the piece whose speech ran on from before dropped sound

    std::vector<float> back_sound;   // the latest sound, for `before`
    std::vector<float> vad_pending;  // not yet a whole detector window
    int64_t vad_pos = 0;
    std::deque<std::pair<int64_t, bool>> vad_marks;  // each window's start and whether it holds speech
    std::vector<morvel_pauses::cut> cuts;
};
