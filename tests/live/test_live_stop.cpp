// A stop that comes while the loop is busy with a long step (hearing takes seconds on the full-size
// models): the sound that arrived during that step is taken and heard before the run ends, and what the
// stop has not finished yet is known at every moment, for the one line said when the program is ended
// before it has.
#include <gtest/gtest.h>

#include "fakes/live_fixture.h"
#include "fakes/live_loaded.h"
#include "live/live_run.h"

using namespace live_test;

namespace {

// A run started by hand, passes and the finish driven by the test, with 3 s to finish at a stop.
struct hand_run {
    loaded l{model_files::get().orsek_repeat};
    morvel_events ev = l.rec.events();
    morvel_run r{l.live, ev, l.stop};
    hand_run() { l.live.stop_finish_s = 3.0; }
};

}  // namespace

// The loop took the sound up to `taken`; the rest arrived while its last step ran, and the stop came at
// the end of that step. Whatever the speaker said in it is heard and said before the run ends.
TEST(LiveStopLastStep, TheSoundThatCameDuringTheLastStepIsHeardAndSaid) {
    struct row {
        const char* name;
        std::vector<float> taken, arrived;
        double heard_to;  // where the one piece heard ends, seconds
    };
    const row rows[] = {
        {"a whole sentence came during the step", background(0.5),
         join({background(0.3, 3), speech(1.5, 1), background(0.4, 4)}), 2.3},
        {"a sentence under way ended during the step", join({background(0.5), speech(1.0, 1)}),
         join({speech(0.8, 5), background(0.4, 4)}), 2.3},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        hand_run h;
        loaded& l = h.l;
        morvel_run& r = h.r;
        ASSERT_TRUE(r.start());
        l.push(w.taken);
        r.pass();
        ASSERT_TRUE(r.cut.pieces.empty());
        l.push(w.arrived);
        l.stop = true;
        r.finish();

        const auto spans = heard_spans(l.rec);
        ASSERT_EQ(spans.size(), 1u) << l.rec.all_logs();
        EXPECT_GE(spans[0].second, w.heard_to - 0.1) << l.rec.all_logs();
        ASSERT_EQ(l.rec.said.size(), 1u) << l.rec.all_logs();
        EXPECT_EQ(l.rec.said[0].heard, l.rec.heard.at(0));
        EXPECT_EQ(l.rec.logs.back(), "stopped");
    }
}

// What a stop would leave unkept, published as the loop goes: sound pushed and not yet taken, sound
// taken and not yet heard, and sentences heard and not yet said; nothing once the run has finished.
TEST(LiveStopLastStep, WhatIsNotYetKeptIsKnownAtEveryMoment) {
    hand_run h;
    loaded& l = h.l;
    morvel_run& r = h.r;
    ASSERT_TRUE(r.start());
    auto unheard_s = [&l] { return l.live.unheard_s(); };

    l.push(join({background(0.5), speech(1.2, 1)}));
    EXPECT_NEAR(unheard_s(), 1.7, 1e-3) << "pushed, not yet taken";
    EXPECT_EQ(l.live.unkept.sentences.load(), 0);
    r.pass();
    // Taken: the speech under way is still to be heard (with the room's sound before it that the piece
    // will hold).
    EXPECT_GT(unheard_s(), 1.2);
    EXPECT_LE(unheard_s(), 1.7 + 1e-3);
    l.push(background(0.6, 3));
    r.pass();  // the pause cuts the piece, which waits to be heard
    ASSERT_EQ(r.cut.pieces.size(), 1u);
    const double piece_s = r.cut.pieces[0].end - r.cut.pieces[0].start;
    EXPECT_NEAR(unheard_s(), piece_s, 0.02);
    EXPECT_EQ(l.live.unkept.sentences.load(), 0);
    for (int i = 0; i < 200 && l.rec.heard.empty(); ++i) r.pass();
    ASSERT_EQ(l.rec.heard.size(), 1u) << l.rec.all_logs();
    EXPECT_NEAR(unheard_s(), 0.0, 0.02);
    EXPECT_EQ(l.live.unkept.sentences.load(), 1) << "heard, not yet said";
    l.live.listening = false;
    l.push(background(2.0, 5));
    EXPECT_NEAR(unheard_s(), 0.0, 0.02) << "sound that is not listened to is never heard";
    l.live.listening = true;

    l.stop = true;
    r.finish();
    ASSERT_EQ(l.rec.said.size(), 1u) << l.rec.all_logs();
    EXPECT_EQ(l.live.unkept.sentences.load(), 0);
    EXPECT_EQ(unheard_s(), 0.0);
}
