// The worker team: who runs a job, phases of claimed items, spin budgets from VEK_SPIN_US, thread start
// failures, waiting under load; and the live loop's sizing of it: the tuner driven with made-up
// measurements, and lending.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "os/cpus.h"
#include "runtime/team.h"
#include "runtime/team_sizer.h"

namespace {

// Counts how often each member index ran.
struct tally {
    std::vector<std::atomic<int>> ran;
    explicit tally(int n) : ran(size_t(n)) {}
    int total() const {
        int t = 0;
        for (const auto& r : ran) t += r.load();
        return t;
    }
};

void set_spin_us(const char* v) {
    if (v)
        os_env_set("VEK_SPIN_US", v);
    else
        os_env_set("VEK_SPIN_US", "");
}

}  // namespace

TEST(Team, NoMembersMeansTheCallerAlone) {
    vek_team t;
    t.start(0);
    EXPECT_EQ(t.members(), 1);
    EXPECT_EQ(t.active(), 1);
    EXPECT_EQ(t.threads(), 0);
    std::thread::id where;
    int calls = 0;
    t.run([&](int32_t i) {
        EXPECT_EQ(i, 0);
        where = std::this_thread::get_id();
        ++calls;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(Team, SixMembersRunFourAtFirst) {
    vek_team t;
    t.start(6);
    EXPECT_EQ(t.members(), 6);
    EXPECT_EQ(t.active(), 4);
    EXPECT_EQ(t.threads(), 5);
    tally c(6);
    for (int run = 0; run < 50; ++run) t.run([&](int32_t i) { c.ran[size_t(i)]++; });
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c.ran[size_t(i)].load(), i < 4 ? 50 : 0) << i;
}

TEST(Team, EachRunTakesExactlyTheMembersItIsGiven) {
    // Members that sat out block at once; a later, larger run must wake them and a smaller one
    // must not let a late sleeper run a job it was not part of. Counts given to the run, and counts
    // set as the team's active one, alike; counts outside 1..members are kept inside.
    vek_team t;
    t.start(8);
    tally c(8);
    std::vector<int> want(8, 0);
    const int pattern[] = {1, 8, 2, 8, 8, 3, 1, 1, 7, 4, 8, 2, 5, 6, 0, 12};
    for (int round = 0; round < 320; ++round) {
        const int given = pattern[round % 16];
        const int a = std::clamp(given, 1, 8);
        for (int i = 0; i < a; ++i) want[size_t(i)]++;
        int32_t seen = 0;
        auto job = [&](int32_t i) {
            c.ran[size_t(i)]++;
            if (i == 0) seen = t.run_members();
        };
        if (round % 2) {
            t.set_active(given);
            EXPECT_EQ(t.active(), a);
            t.run(job);
        } else {
            t.run(vek_job{[](void* f, int32_t i) { (*static_cast<decltype(job)*>(f))(i); }, &job}, given);
        }
        EXPECT_EQ(seen, a) << round;
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c.ran[size_t(i)].load(), want[size_t(i)]) << i;
}

TEST(Team, ClaimingWorkWithACounterCoversEveryItemOnce) {
    // The way model steps share rows: fetch-and-add on a counter, the phase's items waited for, then
    // the next phase.
    vek_team t;
    t.start(4);
    std::vector<std::atomic<int>> hits(1000);
    std::atomic<int> counter0{0}, counter1{0}, finished0{0};
    t.run([&](int32_t) {
        for (int k; (k = counter0.fetch_add(1)) < 1000;) {
            hits[size_t(k)]++;
            t.finish_items(finished0, 1, 1000);
        }
        t.wait_items(finished0, 1000);
        for (int k; (k = counter1.fetch_add(1)) < 1000;) {
            EXPECT_EQ(hits[size_t(k)].load(), 1);
            hits[size_t(k)]++;
        }
    });
    for (auto& h : hits) ASSERT_EQ(h.load(), 2);
}

// Phases of claimed items: every item is done once, each phase sees the whole of the phase before (every
// value is a sum over it), and members wait for the work, not for one another: the last member starts
// only once the others have finished every phase, which a barrier among the members would never allow.
TEST(Team, PhasesOfClaimedItemsWaitForTheWorkNotForTheMembers) {
    set_spin_us("20");  // short spins: the test may share the processors
    constexpr int32_t phases = 60, items = 37;
    std::vector<int64_t> want(size_t(phases) * items);
    for (int32_t p = 0; p < phases; ++p)
        for (int32_t i = 0; i < items; ++i) {
            int64_t before = 0;
            for (int32_t j = 0; p > 0 && j < items; ++j) before += want[size_t(p - 1) * items + size_t(j)] % 1000;
            want[size_t(p) * items + size_t(i)] = before + i * (p + 1);
        }
    for (int32_t members : {1, 2, 3, 4, 6}) {
        vek_team t;
        t.start(members);
        t.set_active(members);
        for (int32_t step : {1, 2, 5}) {
            vek_claims c;
            c.reset(phases);
            std::vector<int64_t> got(want.size(), -1);  // plain values: the finished counts order them
            std::vector<std::atomic<int32_t>> times(want.size());
            std::atomic<bool> late_found_all_done{false};
            t.run([&](int32_t m) {
                if (m == t.run_members() - 1 && m > 0) {  // the last member comes once the work is done
                    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                    while (c.finished[phases - 1].load() < items && std::chrono::steady_clock::now() < give_up)
                        std::this_thread::yield();
                    late_found_all_done = c.finished[phases - 1].load() == items;
                }
                vek_phase_walk walk(t, c, "test");
                for (int32_t p = 0; p < phases; ++p) {
                    // The phase's input: the sum over the phase before, made once before the first claim.
                    int64_t before = -1;
                    walk.items(
                        items, step,
                        [&](bool) {
                            before = 0;
                            for (int32_t j = 0; p > 0 && j < items; ++j)
                                before += got[size_t(p - 1) * items + size_t(j)] % 1000;
                        },
                        [&](int32_t i0, int32_t i1) {
                            for (int32_t i = i0; i < i1; ++i) {
                                got[size_t(p) * items + size_t(i)] = before + i * (p + 1);
                                times[size_t(p) * items + size_t(i)]++;
                            }
                        });
                }
                if (walk.phases() != size_t(phases)) times[0] += 100;
            });
            const std::string what = "members " + std::to_string(members) + " step " + std::to_string(step);
            for (const auto& n : times) ASSERT_EQ(n.load(), 1) << what;
            EXPECT_EQ(got, want) << what;
            EXPECT_EQ(late_found_all_done.load(), members > 1) << what;
        }
    }
    set_spin_us(nullptr);
}

TEST(Team, NeverMoreThan256Members) {
    vek_team t;
    t.start(300);
    EXPECT_EQ(t.members(), 256);
    EXPECT_EQ(t.threads(), 255);
    t.set_active(256);
    tally c(256);
    t.run([&](int32_t i) { c.ran[size_t(i)]++; });
    EXPECT_EQ(c.total(), 256);
    for (auto& r : c.ran) EXPECT_EQ(r.load(), 1);
}

TEST(Team, AThreadThatCannotStartLeavesAWorkingTeam) {
    vek_team::start_hook = [](int32_t member) { return member < 3; };
    vek_team t;
    t.start(6);
    vek_team::start_hook = nullptr;
    EXPECT_EQ(t.members(), 3);
    EXPECT_EQ(t.threads(), 2);
    EXPECT_EQ(t.active(), 3);
    tally c(3);
    std::atomic<int> after{0};
    for (int run = 0; run < 20; ++run) {
        std::atomic<int> finished{0};
        t.run([&](int32_t i) {
            c.ran[size_t(i)]++;
            t.finish_items(finished, 1, 3);
            t.wait_items(finished, 3);
            after++;
        });
    }
    for (auto& r : c.ran) EXPECT_EQ(r.load(), 20);
    EXPECT_EQ(after.load(), 60);
}

// ---- spin budgets ----

TEST(TeamSpin, CallerBudgetFollowsVEK_SPIN_US) {
    struct spin_case {
        const char* env;
        double ns_per_pause;
        int32_t want;
    };
    const spin_case cases[] = {
        {nullptr, 10.0, 100000},  // default 1000 us
        {"1000", 10.0, 100000},
        {"0", 10.0, 64},
        {"-5", 10.0, 64},
        {"50", 2.0, 25000},
        {"1000", 0.01, 4000000},  // at most 0.1 ns per pause is assumed
        {"100000000", 10.0, 4000000},
        {"abc", 10.0, 100000},  // not a number: the default
        {"1", 40.0, 64},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vek_team::caller_spin_for(c.env, c.ns_per_pause), c.want) << (c.env ? c.env : "unset");
}

TEST(TeamSpin, WorkerBudgetIsOneMillisecondOfPauses) {
    EXPECT_EQ(vek_team::worker_spin_for(10.0), 100000);
    EXPECT_EQ(vek_team::worker_spin_for(0.1), 4000000);
    EXPECT_EQ(vek_team::worker_spin_for(0.05), 4000000);
    EXPECT_EQ(vek_team::worker_spin_for(100000.0), 64);
}

TEST(TeamSpin, StartReadsTheEnvironment) {
    set_spin_us("0");
    vek_team t;
    t.start(2);
    EXPECT_EQ(t.caller_spin(), 64);
    EXPECT_GE(t.worker_spin(), 64);
    EXPECT_LE(t.worker_spin(), 4000000);
    set_spin_us(nullptr);
}

// ---- the tuner ----

namespace {

// Feeds runs of one kind: ms each, work each, wall time advancing by ms + gap per run.
struct feeder {
    vek_team_sizer& t;
    double now = 100000;
    void runs(int n, int32_t kind, double ms, double work, double gap) {
        for (int i = 0; i < n; ++i) {
            now += ms + gap;
            t.tune_at(kind, ms, work, now);
        }
    }
    // One full window (8 runs of at least 187.5 ms reach 1500 ms).
    void window(double ms, double gap = 200, int32_t kind = 0) { runs(8, kind, ms, 1.0, gap); }
};

}  // namespace

TEST(TeamTuner, RecordsNothingWhenOffOrGivenBadRuns) {
    vek_team_sizer off(8, 4, false);
    off.tune_at(0, 100, 1, 1000);
    EXPECT_EQ(off.tuner().window.total_ms, 0);
    vek_team_sizer t(8, 4, true);
    t.tune_at(11, 100, 1, 1000);
    t.tune_at(-1, 100, 1, 1000);
    t.tune_at(3, 100, 0, 1000);
    t.tune_at(3, 100, -2, 1000);
    EXPECT_EQ(t.tuner().window.total_ms, 0);
    EXPECT_EQ(t.tuner().window.start_ms, 0);
    for (int k = 0; k < vek_team_sizer::kinds; ++k) EXPECT_EQ(t.tuner().window.runs[k], 0);
    vek_team_sizer one(1, 1, true);
    one.tune_at(0, 100, 1, 1000);
    EXPECT_EQ(one.tuner().window.total_ms, 0);  // a team of one has nothing to adapt
}

TEST(TeamTuner, FirstWindowBecomesTheBaselineAfterTheEighthRun) {
    vek_team_sizer t(8, 4, true);
    feeder f{t};
    f.runs(7, 0, 200, 1, 200);
    EXPECT_EQ(t.tuner().window.runs[0], 7);
    EXPECT_EQ(t.tuner().window.start_ms, 100000 + 200);  // first run ended at +400 and took 200 ms
    f.runs(1, 0, 200, 1, 200);
    EXPECT_EQ(t.tuner().saved.runs[0], 8);
    EXPECT_EQ(t.tuner().saved.total_ms, 1600);
    EXPECT_DOUBLE_EQ(t.tuner().saved_rates[0], 200);
    EXPECT_EQ(t.tuner().window.runs[0], 0);
    EXPECT_EQ(t.tuner().windows, 1);
    EXPECT_DOUBLE_EQ(t.tuner().busy, 1600.0 / 3000.0);
    EXPECT_DOUBLE_EQ(t.tuner().best[4][0], 200);
    EXPECT_EQ(t.active(), 4);
    f.runs(2, 0, 200, 1, 200);  // runs 9 and 10 start the next window
    EXPECT_EQ(t.tuner().window.runs[0], 2);
}

TEST(TeamTuner, NothingIsTriedBeforeTheEighthWindow) {
    vek_team_sizer t(8, 4, true);
    feeder f{t};
    for (int w = 0; w < 7; ++w) f.window(200);
    EXPECT_EQ(t.tuner().windows, 7);
    EXPECT_EQ(t.active(), 4);
    EXPECT_EQ(t.tuner().trial_from, 0);
    f.window(200);  // the 8th prefers one member more
    EXPECT_EQ(t.tuner().trial_from, 4);
    EXPECT_EQ(t.active(), 5);
    EXPECT_TRUE(t.tuner().down_first);
}

TEST(TeamTuner, AnAddedMemberStaysOnlyWhenItSavesMoreThanFivePercent) {
    struct trial_case {
        double factor;
        bool kept;
    };
    for (const trial_case c : {trial_case{0.96, false}, trial_case{0.94, true}, trial_case{1.10, false}}) {
        vek_team_sizer t(8, 4, true);
        feeder f{t};
        for (int w = 0; w < 8; ++w) f.window(200);
        ASSERT_EQ(t.active(), 5);
        f.window(200 * c.factor);
        EXPECT_EQ(t.tuner().trial_from, 0) << c.factor;
        EXPECT_EQ(t.active(), c.kept ? 5 : 4) << c.factor;
        EXPECT_EQ(t.tuner().changes, c.kept ? 1 : 0) << c.factor;
        EXPECT_EQ(t.tuner().windows, 8) << c.factor;  // judging windows are not counted
    }
}

TEST(TeamTuner, TurnsAlternateAndFullTeamsTryOneFewer) {
    vek_team_sizer t(4, 4, true);  // already at the member count: up is impossible
    feeder f{t};
    for (int w = 0; w < 8; ++w) f.window(200, 800);  // busy 0.2: one fewer would still be idle
    EXPECT_EQ(t.tuner().trial_from, 4);
    EXPECT_EQ(t.active(), 3);
    EXPECT_TRUE(t.tuner().not_busy_at_trial);
    // Removing the member with the same speed: not busy at trial, ratio 1.0 <= 1.02, and q2 <= 1.02.
    f.window(200, 800);
    EXPECT_EQ(t.active(), 3);
    EXPECT_EQ(t.tuner().changes, 1);
}

TEST(TeamTuner, ABusyTeamKeepsItsMembers) {
    vek_team_sizer t(4, 4, true);
    feeder f{t};
    for (int w = 0; w < 8; ++w) f.window(200, 0);  // busy 1.0: nothing to try at the top
    EXPECT_EQ(t.tuner().trial_from, 0);
    EXPECT_EQ(t.active(), 4);
}

TEST(TeamTuner, RemovingAMemberFromABusyTeamIsReverted) {
    vek_team_sizer t(4, 4, true);
    feeder f{t};
    for (int w = 0; w < 8; ++w) f.window(200, 800);
    ASSERT_EQ(t.active(), 3);
    f.window(200, 10);  // now busy: the trial's window shows the team fully occupied
    EXPECT_EQ(t.active(), 4);
    EXPECT_EQ(t.tuner().changes, 0);
}

TEST(TeamTuner, ASlowWindowDropsAMemberAtOnceButOnlyOnceInEight) {
    vek_team_sizer t(8, 4, true);
    feeder f{t};
    f.window(200);
    f.window(200);
    f.window(270, 200);  // 1.35 times the best at 4 members
    EXPECT_EQ(t.tuner().windows, 3);
    EXPECT_EQ(t.tuner().last_drop, 3);
    EXPECT_EQ(t.tuner().trial_from, 4);
    EXPECT_EQ(t.active(), 3);
    f.window(280);  // the drop did not pay (ratio 1.04, above 1.02): back to 4
    EXPECT_EQ(t.active(), 4);
    f.window(270);  // slow again, but within 8 windows of the last drop
    EXPECT_EQ(t.tuner().trial_from, 0);
    EXPECT_EQ(t.active(), 4);
}

TEST(TeamTuner, ATrialThatDoesNotCoverTheBaselineGivesUpAt6000ms) {
    vek_team_sizer t(8, 4, true);
    feeder f{t};
    for (int w = 0; w < 8; ++w) f.window(200);
    ASSERT_EQ(t.active(), 5);
    // Only another kind runs now: nothing to compare, so the window grows.
    f.runs(29, 3, 200, 1, 200);  // 5800 ms
    EXPECT_EQ(t.tuner().trial_from, 4);
    EXPECT_EQ(t.active(), 5);
    f.runs(1, 3, 200, 1, 200);  // 6000 ms: give up
    EXPECT_EQ(t.tuner().trial_from, 0);
    EXPECT_EQ(t.active(), 4);
    EXPECT_EQ(t.tuner().changes, 0);
    EXPECT_EQ(t.tuner().window.total_ms, 0);
}

TEST(TeamTuner, PriceComparesTheCostOfAWindowsWork) {
    struct vek_team_sizer::window w;
    w.ms[0] = 600, w.work[0] = 3, w.runs[0] = 3;
    w.ms[1] = 300, w.work[1] = 10, w.runs[1] = 2;
    w.ms[2] = 100, w.work[2] = 1, w.runs[2] = 1;  // one run: never counted
    w.total_ms = 1000;
    vek_team_sizer::rates a{}, b{};
    a[0] = 100, a[1] = 30, a[2] = 1;
    b[0] = 200, b[1] = 30, b[2] = 1;
    double ratio = 0, share = 0;
    ASSERT_TRUE(vek_team_sizer::price(w, a, b, ratio, share));
    EXPECT_DOUBLE_EQ(ratio, (100.0 * 3 + 30 * 10) / (200.0 * 3 + 30 * 10));
    EXPECT_DOUBLE_EQ(share, 0.9);
    b[1] = 0;  // kind 1 drops out without a rate on both sides
    ASSERT_TRUE(vek_team_sizer::price(w, a, b, ratio, share));
    EXPECT_DOUBLE_EQ(ratio, 0.5);
    EXPECT_DOUBLE_EQ(share, 0.6);
    b[0] = 0;
    EXPECT_FALSE(vek_team_sizer::price(w, a, b, ratio, share));
    struct vek_team_sizer::window empty;
    EXPECT_FALSE(vek_team_sizer::price(empty, a, a, ratio, share));
}


TEST(TeamTuner, TimedRunsReachTheSizerWhileItLives) {
    vek_team t;
    t.start(2);
    t.run([](int32_t) {}, 5, 2.0);  // no sizer yet: nothing to tell
    {
        vek_team_sizer s(t, true);
        t.run([](int32_t) {}, 5, 2.0);
        t.run([](int32_t) {}, 12, 2.0);  // no such kind
        t.note(8, 3.0, 0.5);             // a run the caller timed itself
        EXPECT_EQ(s.tuner().window.runs[5], 1);
        EXPECT_EQ(s.tuner().window.work[5], 2.0);
        EXPECT_EQ(s.tuner().window.runs[8], 1);
        EXPECT_EQ(s.tuner().window.ms[8], 3.0);
        EXPECT_GT(s.tuner().window.start_ms, 0);
    }
    t.run([](int32_t) {}, 5, 2.0);  // the sizer has gone: the team no longer calls it
}

// ---- lending ----

// While the voice makes a piece one member sits out, and comes back after it; a sizer that goes gives
// a lent member back. A self-sizing team lends nothing (the tuner owns the count).
TEST(TeamLending, OneMemberSitsOutWhileLent) {
    struct lend_case {
        const char* what;
        int32_t members;
        bool self_sizing;
        std::vector<std::pair<bool, int32_t>> steps;  // lend, then the active count
        int32_t after;                                // the team's count once the sizer is gone
    };
    const lend_case cases[] = {
        {"lent and back", 6, false, {{true, 3}, {true, 3}, {false, 4}, {true, 3}}, 4},
        {"a sizer that goes gives the member back", 6, false, {{true, 3}}, 4},
        {"two members lend one", 2, false, {{true, 1}, {false, 2}}, 2},
        {"self-sizing lends nothing", 6, true, {{true, 4}, {false, 4}}, 4},
    };
    for (const lend_case& c : cases) {
        SCOPED_TRACE(c.what);
        vek_team t;
        t.start(c.members);
        {
            vek_team_sizer s(t, c.self_sizing);
            for (const auto& [lend, active] : c.steps) {
                s.lend(lend);
                EXPECT_EQ(s.active(), active);
                EXPECT_EQ(t.active(), active);
                EXPECT_EQ(s.lent(), c.self_sizing || !lend ? 0 : 1);
                tally ran(c.members);
                t.run([&](int32_t i) { ran.ran[size_t(i)]++; });
                EXPECT_EQ(ran.total(), active);
            }
        }
        EXPECT_EQ(t.active(), c.after);
    }
}

// ---- waiting under load ----

// One member's account that finds the machine crowded makes every waiter spin only the crowded budget
// before it blocks; accounts that find it calm bring the full budget back only 100 ms after the last
// crowded one. Accounts of too little wanted time judge nothing. A released watch leaves the full spin.
TEST(TeamWaiting, CrowdedAccountsShortenTheSpinUntilTheMachineIsCalm) {
    struct account {
        double at_ms, want_ms, lost_ms;
        bool crowded = false;
    };
    struct waiting_case {
        const char* what;
        std::vector<account> accounts;
        int32_t spells;
    };
    const waiting_case cases[] = {
        {"calm accounts leave the full budget", {{0, 2, 0}, {2, 2, 0.5}}, 0},
        {"more than a quarter unrun is crowded", {{0, 2, 0.51, true}}, 1},
        {"crowded until 100 ms after the last crowded account",
         {{0, 2, 1, true}, {50, 2, 0, true}, {99, 2, 1.9, true}, {150, 2, 0, true}, {199, 2, 0, true}, {199.5, 2, 0}},
         1},
        {"a second spell counts again", {{0, 2, 1, true}, {101, 2, 0}, {102, 2, 2, true}}, 2},
        {"half a millisecond wanted judges nothing", {{0, 0.4, 0.4}, {1, 2, 1, true}, {200, 0.4, 0, true}}, 1},
    };
    // A full budget above any crowded one (about 100 us of pauses, however slow the timed pause was).
    const int32_t full = 2'000'000;
    vek_team t;
    t.start(2);
    t.set_caller_spin(full);
    for (const waiting_case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            vek_team_sizer s(t, false);
            EXPECT_EQ(t.wait_spin(), full);
            EXPECT_LT(s.crowded_spin(), full);
            const uint64_t base = 1'000'000'000;
            for (const account& a : c.accounts) {
                t.note_account(base + uint64_t(a.at_ms * 1e6), uint64_t(a.want_ms * 1e6), uint64_t(a.lost_ms * 1e6));
                EXPECT_EQ(s.crowded(), a.crowded) << a.at_ms;
                EXPECT_EQ(t.wait_spin(), a.crowded ? s.crowded_spin() : full) << a.at_ms;
            }
            EXPECT_EQ(s.crowded_spells(), c.spells);
        }
        EXPECT_EQ(t.wait_spin(), full);
    }
}

namespace {

// The members' clocks for the next test: while `starved`, a thread never seems to run, and its time
// waiting for a processor either follows the wall clock (`starved_waits`) or stands still (it is kept
// from running by something other than other work: a processor waking from sleep). `ready_known` false:
// the system tells no waiting time.
std::atomic<bool> starved{false};
bool starved_waits = true;
bool ready_known = true;
int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
int64_t scripted_cpu_ns() { return starved.load() ? 0 : steady_ns(); }
int64_t scripted_ready_ns() {
    if (!ready_known) return -1;
    return starved.load() && starved_waits ? steady_ns() : 0;
}

}  // namespace

// Members that are kept from running make the waiters go over to the short spin when they wait for
// processors (or, where the system does not say what they wait for, when their processor time stands
// still); members that do not run but wait for no processor leave the full spin. Whatever the spin,
// every item of a claimed phase and every share of a dealt one is done once, and the results are the
// same bits.
TEST(TeamWaiting, MembersKeptFromRunningShortenTheSpinAndAllWorkIsStillDone) {
    struct starving_case {
        const char* what;
        bool ready_known, starved_waits, crowded;
    };
    const starving_case cases[] = {
        {"members that wait for processors", true, true, true},
        {"members whose processor time stands still, their waiting untold", false, true, true},
        {"members that wait for no processor", true, false, false},
    };
    vek_team::thread_cpu_ns = scripted_cpu_ns;
    vek_team::thread_ready_ns = scripted_ready_ns;
    for (const starving_case& c : cases) {
        SCOPED_TRACE(c.what);
        ready_known = c.ready_known;
        starved_waits = c.starved_waits;
        starved = true;
        vek_team t;
        t.start(4);
        vek_team_sizer sizer(t, false);
        const int items = 96;
        std::vector<double> first;
        auto one_run = [&] {
            std::vector<std::atomic<int>> hits(items);
            std::vector<double> mid(items, 0), out(items, 0);
            std::atomic<int> claim{0}, dealt{0}, claimed{0};
            t.run([&](int32_t m) {
                const int32_t k = t.run_members();
                // A dealt phase: member m of k takes items m, m + k, ...
                int mine = 0;
                for (int i = m; i < items; i += k, ++mine) {
                    hits[size_t(i)]++;
                    mid[size_t(i)] = std::sqrt(double(i) + 0.5);
                }
                t.finish_items(dealt, mine, items);
                t.wait_items(dealt, items);
                // A claimed phase reading what the others wrote.
                for (int i; (i = claim.fetch_add(1)) < items;) {
                    hits[size_t(i)]++;
                    out[size_t(i)] = mid[size_t(i)] + mid[size_t((i + 1) % items)] * 0.25;
                    t.finish_items(claimed, 1, items);
                }
                // The last member stays busy for 3 ms, past the 2 ms between accounts, while the others
                // wait for its items.
                if (m == k - 1) {
                    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
                    while (std::chrono::steady_clock::now() < until) _mm_pause();
                }
                t.wait_items(claimed, items);
            });
            for (auto& h : hits) EXPECT_EQ(h.load(), 2);
            if (first.empty())
                first = out;
            else
                EXPECT_EQ(out, first);
        };
        for (int r = 0; r < 40 && sizer.crowded_spells() == 0; ++r) one_run();
        EXPECT_EQ(sizer.crowded_spells() > 0, c.crowded);
        EXPECT_EQ(t.wait_spin() == sizer.crowded_spin(), c.crowded);
        one_run();
    }
    starved = false;
    vek_team::thread_cpu_ns = os_thread_cpu_ns;
    vek_team::thread_ready_ns = os_thread_ready_ns;
}
