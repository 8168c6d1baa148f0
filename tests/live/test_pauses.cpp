// The pause finder: cuts from sequences of frame levels (loud speech, quiet pauses, digital silence),
// forced cuts at the quietest point, the trailing start of a soundless piece, and the threshold. The
// cutter over it: pieces whatever sizes the sound comes in, their sound and the sound before them, and
// listening again after a time away.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "live/cutter.h"
#include "live/pauses.h"

namespace {

morvel_pauses make_finder() { return morvel_pauses(0.25, 25, 1, 6, 0.12, 3, 10, 1, 0.3); }

// Frames of constant magnitude (alternating sign): the level is 20 log10(amp) dB.
constexpr float loud = 0.1f;         // -20 dB
constexpr float quiet = 0.001f;      // -60 dB, 40 dB under loud
constexpr float very_quiet = 1e-4f;  // -80 dB
constexpr float silent = 0.0f;       // -120 dB

struct segment {
    int frames;
    float amp;
};

struct seen_cut {
    int64_t start_frame, end_frame, at_frame;  // at_frame: frames seen when it came
    bool operator==(const seen_cut&) const = default;
};

std::ostream& operator<<(std::ostream& os, const seen_cut& c) {
    return os << "(" << c.start_frame << ", " << c.end_frame << " @" << c.at_frame << ")";
}

// Feeds samples the way the interpreter loop does, sample by sample into `samples`.
std::vector<seen_cut> feed(morvel_pauses& p, const std::vector<segment>& segments) {
    std::vector<seen_cut> seen;
    std::vector<morvel_pauses::cut> cuts;
    for (const auto& s : segments)
        for (int f = 0; f < s.frames; ++f)
            for (int i = 0; i < 320; ++i) {
                p.samples[p.fill++] = (i % 2 ? -s.amp : s.amp);
                if (p.fill == 320) {
                    p.fill = 0;
                    size_t before = cuts.size();
                    p.frame(cuts);
                    EXPECT_LE(cuts.size(), before + 1) << "more than one cut from one frame";
                    for (size_t c = before; c < cuts.size(); ++c) {
                        EXPECT_EQ(cuts[c].start % 320, 0);
                        EXPECT_EQ(cuts[c].end % 320, 0);
                        seen.push_back({cuts[c].start / 320, cuts[c].end / 320, p.frames});
                    }
                    EXPECT_EQ(p.piece_db.size(), static_cast<size_t>(p.frames - p.piece_start));
                    EXPECT_EQ(p.piece_quiet.size(), p.piece_db.size());
                }
            }
    return seen;
}

struct pause_case {
    const char* what;
    std::vector<segment> segments;
    std::vector<seen_cut> cuts;
};

TEST(pauses, cuts_from_level_sequences) {
    const pause_case cases[] = {
        {"13 quiet frames after 1 s of sound cut", {{50, loud}, {13, quiet}}, {{0, 63, 63}}},
        {"12 quiet frames after 1 s of sound do not", {{50, loud}, {12, quiet}}, {}},
        {"13 quiet frames after 0.98 s do not", {{49, loud}, {49, quiet}}, {}},
        {"1 s of quiet cuts a piece with 15 loud frames", {{49, loud}, {50, quiet}}, {{0, 99, 99}}},
        {"6 quiet frames after 3 s cut", {{150, loud}, {6, quiet}}, {{0, 156, 156}}},
        {"5 quiet frames after 3 s do not", {{150, loud}, {5, quiet}}, {}},
        {"12 quiet frames after 2.98 s do not", {{149, loud}, {12, quiet}}, {}},
        {"digital silence is loud and is cut by force, first at 1 s, then every second",
         {{400, silent}},
         {{0, 50, 300}, {50, 100, 350}, {100, 150, 400}}},
        {"a forced cut goes to the quietest point; the rest keeps its trailing quiet",
         {{100, loud}, {5, very_quiet}, {190, loud}, {6, quiet}},
         {{0, 102, 300}, {102, 301, 301}}},
        {"a piece of sound followed by nothing but quiet is cut once", {{60, loud}, {113, quiet}}, {{0, 73, 73}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        morvel_pauses p = make_finder();
        EXPECT_EQ(feed(p, c.segments), c.cuts);
    }
}

TEST(pauses, scattered_loud_frames) {
    // 15 loud frames, each followed by 2 quiet ones, all within the first second: rules 1 and 2 never
    // hold, and 1 s of quiet after them cuts.
    std::vector<segment> fifteen;
    for (int i = 0; i < 15; ++i) fifteen.push_back({1, loud}), fifteen.push_back({2, quiet});
    fifteen.push_back({50, quiet});
    morvel_pauses p = make_finder();
    EXPECT_EQ(feed(p, fifteen), (std::vector<seen_cut>{{0, 93, 93}}));

    // With 14 loud frames nothing but the forced rule cuts, at frame 50; the quiet rest then trails.
    std::vector<segment> fourteen;
    for (int i = 0; i < 14; ++i) fourteen.push_back({1, loud}), fourteen.push_back({2, quiet});
    fourteen.push_back({400, quiet});
    morvel_pauses q = make_finder();
    EXPECT_EQ(feed(q, fourteen), (std::vector<seen_cut>{{0, 50, 300}}));
    EXPECT_EQ(q.speech_start, -1);
    EXPECT_EQ(q.frames - q.piece_start, 15);
}

TEST(pauses, soundless_piece_start_trails_the_present) {
    morvel_pauses p = make_finder();
    feed(p, {{60, loud}, {13, quiet}});
    ASSERT_EQ(p.piece_start, 73);
    feed(p, {{10, quiet}});
    EXPECT_EQ(p.piece_start, 73);  // 10 frames: nothing dropped yet
    feed(p, {{90, quiet}});
    EXPECT_EQ(p.frames, 173);
    EXPECT_EQ(p.piece_start, 158);
    EXPECT_EQ(p.piece_db.size(), 15u);
    EXPECT_EQ(p.quiet_run, 100);
    EXPECT_EQ(p.speech_start, -1);
    // Sound then starts the piece at most 15 frames back.
    auto cuts = feed(p, {{50, loud}, {13, quiet}});
    EXPECT_EQ(cuts, (std::vector<seen_cut>{{158, 236, 236}}));
}

TEST(pauses, resumed_listening_moves_the_frame_clock) {
    morvel_pauses p = make_finder();
    feed(p, {{100, loud}});
    // What the cutter does when listening resumes at sample 320000.
    p.restart(320000 / 320);
    EXPECT_EQ(feed(p, {{50, loud}, {13, quiet}}), (std::vector<seen_cut>{{1000, 1063, 1063}}));
}

// The level the finder gives to a frame of constant magnitude, computed as plainly as it is defined.
float frame_level(float amp) {
    double e = 0;
    for (int i = 0; i < 320; ++i) e += static_cast<double>(amp) * amp;
    return static_cast<float>(10.0 * std::log10(e / 320 + 1e-12));
}

TEST(pauses, a_frame_exactly_at_the_threshold_is_loud) {
    const float room = 10.0f;  // +20 dB
    const float x = frame_level(room);
    const double target = static_cast<double>(x) - 25;
    ASSERT_EQ(static_cast<double>(static_cast<float>(target)), target);
    // Find magnitudes whose level is exactly the threshold, and just under it.
    float at = std::pow(10.0f, static_cast<float>(target) / 20), under = 0;
    for (int i = 0; i < 4000 && frame_level(at) != static_cast<float>(target); ++i)
        at = frame_level(at) < target ? std::nextafter(at, 1.0f) : std::nextafter(at, 0.0f);
    ASSERT_EQ(frame_level(at), static_cast<float>(target));
    under = at;
    while (frame_level(under) >= target) under = std::nextafter(under, 0.0f);

    morvel_pauses p = make_finder();
    feed(p, {{60, room}, {1, at}});
    EXPECT_EQ(p.piece_quiet.back(), 0);
    morvel_pauses q = make_finder();
    feed(q, {{60, room}, {1, under}});
    EXPECT_EQ(q.piece_quiet.back(), 1);
}

TEST(pauses, reference_follows_a_recent_loud_maximum) {
    // After 40 s of quiet the 95th percentile sits at the quiet level; a loud stretch within the
    // last 120 s keeps the reference up (the maximum lies more than 10 dB above), so the quiet
    // frames stay quiet and speech is still cut at its pauses.
    morvel_pauses p = make_finder();
    auto cuts = feed(p, {{100, loud}, {2000, quiet}});
    ASSERT_FALSE(cuts.empty());
    EXPECT_EQ(p.piece_quiet.back(), 1);
    auto more = feed(p, {{50, loud}, {13, quiet}});
    EXPECT_EQ(more.size(), 1u);
}

TEST(pauses, broken_samples_do_not_break_the_reference) {
    morvel_pauses p = make_finder();
    feed(p, {{30, loud}, {5, NAN}, {5, INFINITY}, {30, loud}, {13, quiet}});
    EXPECT_EQ(p.piece_db.size(), static_cast<size_t>(p.frames - p.piece_start));
    for (float l : p.history) EXPECT_FALSE(std::isnan(l));
}

}  // namespace

// ---- the cutter ----

namespace {

// Speech-like sound: segments of constant magnitude with a sign that alternates, plus a ramp so that
// every sample differs and a wrong slice shows.
std::vector<float> sound_of(const std::vector<segment>& segments) {
    std::vector<float> s;
    for (const auto& g : segments)
        for (int f = 0; f < g.frames; ++f)
            for (int i = 0; i < 320; ++i) {
                const float a = g.amp * (1.0f + 0.001f * float(s.size() % 997));
                s.push_back(i % 2 ? -a : a);
            }
    return s;
}

void push_in(morvel_cutter& c, const std::vector<float>& s, size_t step) {
    for (size_t at = 0; at < s.size(); at += step) {
        const size_t n = std::min(step, s.size() - at);
        c.take(std::vector<float>(s.begin() + long(at), s.begin() + long(at + n)));
    }
}

}  // namespace

TEST(cutter, pieces_hold_their_sound_and_the_sound_before_whatever_the_push_sizes) {
    // Three utterances with pauses, the last one cut by the 6 s limit.
    const std::vector<float> s =
        sound_of({{40, quiet}, {80, loud}, {30, quiet}, {120, loud}, {40, very_quiet}, {400, loud}, {60, quiet}});
    vek_vad vad;
    morvel_cutter whole(vad);
    whole.back_s = 0.5;
    whole.begin();
    whole.take(s);
    ASSERT_GE(whole.pieces.size(), 3u);
    EXPECT_EQ(whole.clock, int64_t(s.size()));
    for (const morvel_piece& p : whole.pieces) {
        SCOPED_TRACE(p.start);
        const size_t a = size_t(std::lround(p.start * 16000)), b = size_t(std::lround(p.end * 16000));
        ASSERT_LT(a, b);
        ASSERT_LE(b, s.size());
        EXPECT_EQ(p.sound, std::vector<float>(s.begin() + long(a), s.begin() + long(b)));
        const size_t back = std::min<size_t>(a, 8000);
        EXPECT_EQ(p.before, std::vector<float>(s.begin() + long(a - back), s.begin() + long(a)));
    }
    EXPECT_DOUBLE_EQ(whole.last_cut_end, whole.pieces.back().end);

    for (size_t step : {1u, 7u, 333u, 512u, 4001u}) {
        SCOPED_TRACE(step);
        morvel_cutter bits(vad);
        bits.back_s = 0.5;
        bits.begin();
        push_in(bits, s, step);
        ASSERT_EQ(bits.pieces.size(), whole.pieces.size());
        for (size_t i = 0; i < bits.pieces.size(); ++i) {
            EXPECT_EQ(bits.pieces[i].start, whole.pieces[i].start);
            EXPECT_EQ(bits.pieces[i].end, whole.pieces[i].end);
            EXPECT_EQ(bits.pieces[i].sound, whole.pieces[i].sound);
            EXPECT_EQ(bits.pieces[i].before, whole.pieces[i].before);
        }
        EXPECT_EQ(bits.open_from(), whole.open_from());
        EXPECT_EQ(bits.open_sound, whole.open_sound);
    }
}

TEST(cutter, the_open_piece_and_the_quiet_after_it) {
    vek_vad vad;
    morvel_cutter c(vad);
    c.begin();
    c.take(sound_of({{30, quiet}, {60, loud}}));
    EXPECT_TRUE(c.pieces.empty());
    EXPECT_GE(c.pauses.speech_start, 0);
    EXPECT_EQ(c.quiet_after(0, 1e300), 0.0);  // no quiet has begun at a cut yet
    // The open piece's sound is what the cutter keeps from its start on.
    ASSERT_GE(c.clock, c.open_from());
    EXPECT_EQ(int64_t(c.open_sound.size()) - (c.open_from() - c.open_base), c.clock - c.open_from());
    c.take(sound_of({{50, quiet}}));
    ASSERT_EQ(c.pieces.size(), 1u);
    const double end = c.pieces[0].end;
    const int32_t run = c.pauses.quiet_run;  // quiet frames since the cut
    EXPECT_DOUBLE_EQ(c.quiet_after(end, 1e300), run * 0.02);
    c.take(sound_of({{80, quiet}}));
    EXPECT_GE(c.quiet_after(end, 1e300), 1.25) << c.pauses.quiet_run;
    EXPECT_DOUBLE_EQ(c.quiet_after(end, 1e300), c.pauses.quiet_run * 0.02);
    EXPECT_EQ(c.quiet_after(end + 0.02, 1e300), 0.0);  // nothing began after the cut
    // Speech ends the quiet: it stays what it was when the speech began, however long that piece waits.
    const double before_speech = c.quiet_after(end, 1e300);
    c.take(sound_of({{60, loud}, {50, quiet}, {10, quiet}}));
    ASSERT_EQ(c.pieces.size(), 2u);
    const double next_end = c.pieces[1].end;
    EXPECT_DOUBLE_EQ(c.quiet_after(end, next_end), before_speech);
    // The quiet after the second piece is its own, asked about from its end.
    EXPECT_DOUBLE_EQ(c.quiet_after(next_end, 1e300), c.pauses.quiet_run * 0.02);
    c.forget_quiet_before(next_end);
    EXPECT_DOUBLE_EQ(c.quiet_after(end, next_end), 0.0);
}

TEST(cutter, listening_again_cuts_afresh_on_the_sample_clock) {
    vek_vad vad;
    morvel_cutter c(vad);
    c.begin();
    // Speech under way when listening stops: it is never cut, and a minute passes unheard.
    c.take(sound_of({{20, quiet}, {50, loud}}));
    c.skip(60 * 16000);
    c.restart();
    EXPECT_TRUE(c.open_sound.empty());
    EXPECT_EQ(c.open_base, c.clock);
    EXPECT_EQ(c.pauses.speech_start, -1);
    const int64_t back_at = c.clock;
    c.take(sound_of({{20, quiet}, {50, loud}, {40, quiet}}));
    ASSERT_EQ(c.pieces.size(), 1u);
    const morvel_piece& p = c.pieces.front();
    EXPECT_GE(p.start * 16000, double(back_at));
    EXPECT_LE(p.end * 16000, double(c.clock));
    EXPECT_GE(p.end - p.start, 50 * 0.02);
    EXPECT_EQ(p.sound.size(), size_t(std::lround((p.end - p.start) * 16000)));
    EXPECT_TRUE(p.before.empty());  // nothing kept from before unless asked
}
