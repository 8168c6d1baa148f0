// The worker team: who runs a job, barriers under stress, spin budgets from VEK_SPIN_US, thread
// start failures, and the self-sizing tuner driven with made-up measurements.
#include <gtest/gtest.h>

#include <immintrin.h>
#ifndef _WIN32
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <fstream>
#include <string>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "os/cpus.h"
#include "runtime/team.h"

namespace {

// Counts how often each member index ran, and on which thread member 0 ran.
struct tally {
    std::vector<std::atomic<int>> ran;
    explicit tally(int n) : ran(size_t(n)) {}
    int total() const {
        int t = 0;
        for (const auto& r : ran) t += r.load();
        return t;
    }
};

}  // namespace

TEST(Team, NoMembersMeansTheCallerAlone) {
    vek_team t;
    t.start(0);
    EXPECT_EQ(t.members, 1);
    EXPECT_EQ(t.active, 1);
    EXPECT_TRUE(t.threads.empty());
    std::thread::id where;
    int calls = 0;
    t.run([&](int32_t i) {
        EXPECT_EQ(i, 0);
        where = std::this_thread::get_id();
        ++calls;
        t.sync();  // returns at once with one active member
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(Team, SixMembersRunFourAtFirst) {
    vek_team t;
    t.start(6);
    t.watching = false;  // who runs, not the load watch (which may rightly run fewer on a busy machine)
    EXPECT_EQ(t.members, 6);
    EXPECT_EQ(t.base_active, 4);
    EXPECT_EQ(t.active, 4);
    EXPECT_EQ(t.threads.size(), 5u);
    tally c(6);
    for (int run = 0; run < 50; ++run) t.run([&](int32_t i) { c.ran[size_t(i)]++; });
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c.ran[size_t(i)].load(), i < 4 ? 50 : 0) << i;
}

TEST(Team, ChangingActiveBetweenRunsRunsExactlyThoseMembers) {
    // Members that sat out block at once; a later, larger run must wake them and a smaller one
    // must not let a late sleeper run a job it was not part of.
    vek_team t;
    t.start(8);
    t.watching = false;
    tally c(8);
    std::vector<int> want(8, 0);
    const int pattern[] = {1, 8, 2, 8, 8, 3, 1, 1, 7, 4, 8, 2, 5, 6};
    for (int round = 0; round < 300; ++round) {
        int a = pattern[round % 14];
        t.active = a;
        for (int i = 0; i < a; ++i) want[size_t(i)]++;
        t.run([&](int32_t i) { c.ran[size_t(i)]++; });
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c.ran[size_t(i)].load(), want[size_t(i)]) << i;
}

TEST(Team, BarrierHoldsEveryPhaseForOneToEightMembers) {
    setenv("VEK_SPIN_US", "20", 1);  // short spins: the test may share the processors
    for (int members = 1; members <= 8; ++members) {
        vek_team t;
        t.start(members);
        t.watching = false;
        t.active = members;
        std::vector<int> slot(size_t(members), -1);  // plain ints: the barrier orders them
        std::atomic<int> wrong{0};
        const int phases = 300;
        for (int run = 0; run < 10; ++run) {
            t.run([&](int32_t i) {
                for (int ph = 0; ph < phases; ++ph) {
                    int value = run * phases + ph;
                    slot[size_t(i)] = value * 8 + i;
                    t.sync();
                    for (int j = 0; j < members; ++j)
                        if (slot[size_t(j)] != value * 8 + j) wrong++;
                    t.sync();
                }
            });
        }
        EXPECT_EQ(wrong.load(), 0) << members;
        EXPECT_EQ(t.arrived.load(), 0) << members;
    }
    unsetenv("VEK_SPIN_US");
}

TEST(Team, ClaimingWorkWithACounterCoversEveryItemOnce) {
    // The way model steps share rows: fetch-and-add on a counter, a barrier, then the next phase.
    vek_team t;
    t.start(4);
    std::vector<std::atomic<int>> hits(1000);
    std::atomic<int> counter0{0}, counter1{0};
    t.run([&](int32_t) {
        for (int k; (k = counter0.fetch_add(1)) < 1000;) hits[size_t(k)]++;
        t.sync();
        for (int k; (k = counter1.fetch_add(1)) < 1000;) hits[size_t(k)]++;
    });
    for (auto& h : hits) ASSERT_EQ(h.load(), 2);
}

// Phases of claimed items: every item is done once, each phase sees the whole of the phase before (every
// value is a sum over it), and members wait for the work, not for one another: the last member starts
// only once the others have finished every phase, which a barrier among the members would never allow.
TEST(Team, PhasesOfClaimedItemsWaitForTheWorkNotForTheMembers) {
    setenv("VEK_SPIN_US", "20", 1);  // short spins: the test may share the processors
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
        t.watching = false;
        t.active = members;
        for (int32_t step : {1, 2, 5}) {
            vek_claims c;
            c.reset(phases);
            std::vector<int64_t> got(want.size(), -1);  // plain values: the finished counts order them
            std::vector<std::atomic<int32_t>> times(want.size());
            std::atomic<bool> late_found_all_done{false};
            t.run([&](int32_t m) {
                if (m == t.run_active - 1 && m > 0) {  // the last member comes once the work is done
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
    unsetenv("VEK_SPIN_US");
}

// A walk that enters more phases than the last reset made ready stops with a message, even where an
// earlier, longer job left the claims' vectors longer (their counts past the room were not cleared).
TEST(Team, APhaseWalkPastItsClaimsRoomStops) {
    vek_team t;
    t.start(1);
    vek_claims c;
    c.reset(5);
    c.reset(2);
    EXPECT_EQ(c.room, 2u);
    auto walk_phases = [&](int32_t n) {
        vek_phase_walk walk(t, c, "vek-test");
        t.run([&](int32_t) {
            for (int32_t p = 0; p < n; ++p) walk.items(3, 1, [] {}, [](int32_t, int32_t) {});
        });
        return walk.phases();
    };
    EXPECT_EQ(walk_phases(2), 2u);
    c.reset(2);
    EXPECT_DEATH(walk_phases(3), "vek-test: the job has more phases than its claims made room for");
}

TEST(Team, NeverMoreThan256Members) {
    vek_team t;
    t.start(300);
    t.watching = false;
    EXPECT_EQ(t.members, 256);
    EXPECT_EQ(t.threads.size(), 255u);
    t.active = 256;
    tally c(256);
    t.run([&](int32_t i) { c.ran[size_t(i)]++; });
    EXPECT_EQ(c.total(), 256);
    for (auto& r : c.ran) EXPECT_EQ(r.load(), 1);
}

TEST(Team, AThreadThatCannotStartLeavesAWorkingTeam) {
    vek_team::start_hook = [](int32_t member) { return member < 3; };
    vek_team t;
    t.start(6);
    t.watching = false;
    vek_team::start_hook = nullptr;
    EXPECT_EQ(t.members, 3);
    EXPECT_EQ(t.threads.size(), 2u);
    EXPECT_EQ(t.active, 3);
    EXPECT_EQ(t.base_active, 3);
    tally c(3);
    std::atomic<int> after{0};
    for (int run = 0; run < 20; ++run)
        t.run([&](int32_t i) {
            c.ran[size_t(i)]++;
            t.sync();
            after++;
        });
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
    setenv("VEK_SPIN_US", "0", 1);
    vek_team t;
    t.start(2);
    EXPECT_EQ(t.caller_spin, 64);
    EXPECT_GE(t.worker_spin, 64);
    EXPECT_LE(t.worker_spin, 4000000);
    unsetenv("VEK_SPIN_US");
}

// ---- the tuner ----

namespace {

// A team's tuner without threads: only the fields the tuner reads.
void tuner(vek_team& t, int32_t members, int32_t active) {
    t.members = members;
    t.active = active;
    t.base_active = active;
    t.self_sizing = true;
}

// Feeds runs of one kind: ms each, work each, wall time advancing by ms + gap per run.
struct feeder {
    vek_team& t;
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
    vek_team t;
    tuner(t, 8, 4);
    t.self_sizing = false;
    t.tune_at(0, 100, 1, 1000);
    t.self_sizing = true;
    t.tune_at(11, 100, 1, 1000);
    t.tune_at(-1, 100, 1, 1000);
    t.tune_at(3, 100, 0, 1000);
    t.tune_at(3, 100, -2, 1000);
    EXPECT_EQ(t.window.total_ms, 0);
    EXPECT_EQ(t.window.start_ms, 0);
    for (int k = 0; k < vek_team::kinds; ++k) EXPECT_EQ(t.window.runs[k], 0);
    vek_team one;
    tuner(one, 1, 1);
    one.tune_at(0, 100, 1, 1000);
    EXPECT_EQ(one.window.total_ms, 0);  // a team of one has nothing to adapt
}

TEST(TeamTuner, FirstWindowBecomesTheBaselineAfterTheEighthRun) {
    vek_team t;
    tuner(t, 8, 4);
    feeder f{t};
    f.runs(7, 0, 200, 1, 200);
    EXPECT_EQ(t.window.runs[0], 7);
    EXPECT_EQ(t.window.start_ms, 100000 + 200);  // first run ended at +400 and took 200 ms
    f.runs(1, 0, 200, 1, 200);
    EXPECT_EQ(t.saved.runs[0], 8);
    EXPECT_EQ(t.saved.total_ms, 1600);
    EXPECT_DOUBLE_EQ(t.saved_rates[0], 200);
    EXPECT_EQ(t.window.runs[0], 0);
    EXPECT_EQ(t.windows, 1);
    EXPECT_DOUBLE_EQ(t.busy, 1600.0 / 3000.0);
    EXPECT_DOUBLE_EQ(t.best[4][0], 200);
    EXPECT_EQ(t.active, 4);
    f.runs(2, 0, 200, 1, 200);  // runs 9 and 10 start the next window
    EXPECT_EQ(t.window.runs[0], 2);
}

TEST(TeamTuner, NothingIsTriedBeforeTheEighthWindow) {
    vek_team t;
    tuner(t, 8, 4);
    feeder f{t};
    for (int w = 0; w < 7; ++w) f.window(200);
    EXPECT_EQ(t.windows, 7);
    EXPECT_EQ(t.active, 4);
    EXPECT_EQ(t.trial_from, 0);
    f.window(200);  // the 8th prefers one member more
    EXPECT_EQ(t.trial_from, 4);
    EXPECT_EQ(t.active, 5);
    EXPECT_TRUE(t.down_first);
}

TEST(TeamTuner, AnAddedMemberStaysOnlyWhenItSavesMoreThanFivePercent) {
    struct trial_case {
        double factor;
        bool kept;
    };
    for (const trial_case c : {trial_case{0.96, false}, trial_case{0.94, true}, trial_case{1.10, false}}) {
        vek_team t;
        tuner(t, 8, 4);
        feeder f{t};
        for (int w = 0; w < 8; ++w) f.window(200);
        ASSERT_EQ(t.active, 5);
        f.window(200 * c.factor);
        EXPECT_EQ(t.trial_from, 0) << c.factor;
        EXPECT_EQ(t.active, c.kept ? 5 : 4) << c.factor;
        EXPECT_EQ(t.changes, c.kept ? 1 : 0) << c.factor;
        EXPECT_EQ(t.windows, 8) << c.factor;  // judging windows are not counted
    }
}

TEST(TeamTuner, TurnsAlternateAndFullTeamsTryOneFewer) {
    vek_team t;
    tuner(t, 4, 4);  // already at the member count: up is impossible
    feeder f{t};
    for (int w = 0; w < 8; ++w) f.window(200, 800);  // busy 0.2: one fewer would still be idle
    EXPECT_EQ(t.trial_from, 4);
    EXPECT_EQ(t.active, 3);
    EXPECT_TRUE(t.not_busy_at_trial);
    // Removing the member with the same speed: not busy at trial, ratio 1.0 <= 1.02, and q2 <= 1.02.
    f.window(200, 800);
    EXPECT_EQ(t.active, 3);
    EXPECT_EQ(t.changes, 1);
}

TEST(TeamTuner, ABusyTeamKeepsItsMembers) {
    vek_team t;
    tuner(t, 4, 4);
    feeder f{t};
    for (int w = 0; w < 8; ++w) f.window(200, 0);  // busy 1.0: nothing to try at the top
    EXPECT_EQ(t.trial_from, 0);
    EXPECT_EQ(t.active, 4);
}

TEST(TeamTuner, RemovingAMemberFromABusyTeamIsReverted) {
    vek_team t;
    tuner(t, 4, 4);
    feeder f{t};
    for (int w = 0; w < 8; ++w) f.window(200, 800);
    ASSERT_EQ(t.active, 3);
    f.window(200, 10);  // now busy: the trial's window shows the team fully occupied
    EXPECT_EQ(t.active, 4);
    EXPECT_EQ(t.changes, 0);
}

TEST(TeamTuner, ASlowWindowDropsAMemberAtOnceButOnlyOnceInEight) {
    vek_team t;
    tuner(t, 8, 4);
    feeder f{t};
    f.window(200);
    f.window(200);
    f.window(270, 200);  // 1.35 times the best at 4 members
    EXPECT_EQ(t.windows, 3);
    EXPECT_EQ(t.last_drop, 3);
    EXPECT_EQ(t.trial_from, 4);
    EXPECT_EQ(t.active, 3);
    f.window(280);  // the drop did not pay (ratio 1.04, above 1.02): back to 4
    EXPECT_EQ(t.active, 4);
    f.window(270);  // slow again, but within 8 windows of the last drop
    EXPECT_EQ(t.trial_from, 0);
    EXPECT_EQ(t.active, 4);
}

TEST(TeamTuner, ATrialThatDoesNotCoverTheBaselineGivesUpAt6000ms) {
    vek_team t;
    tuner(t, 8, 4);
    feeder f{t};
    for (int w = 0; w < 8; ++w) f.window(200);
    ASSERT_EQ(t.active, 5);
    // Only another kind runs now: nothing to compare, so the window grows.
    f.runs(29, 3, 200, 1, 200);  // 5800 ms
    EXPECT_EQ(t.trial_from, 4);
    EXPECT_EQ(t.active, 5);
    f.runs(1, 3, 200, 1, 200);  // 6000 ms: give up
    EXPECT_EQ(t.trial_from, 0);
    EXPECT_EQ(t.active, 4);
    EXPECT_EQ(t.changes, 0);
    EXPECT_EQ(t.window.total_ms, 0);
}

TEST(TeamTuner, PriceComparesTheCostOfAWindowsWork) {
    struct vek_team::window w;
    w.ms[0] = 600, w.work[0] = 3, w.runs[0] = 3;
    w.ms[1] = 300, w.work[1] = 10, w.runs[1] = 2;
    w.ms[2] = 100, w.work[2] = 1, w.runs[2] = 1;  // one run: never counted
    w.total_ms = 1000;
    vek_team::rates a{}, b{};
    a[0] = 100, a[1] = 30, a[2] = 1;
    b[0] = 200, b[1] = 30, b[2] = 1;
    double ratio = 0, share = 0;
    ASSERT_TRUE(vek_team::price(w, a, b, ratio, share));
    EXPECT_DOUBLE_EQ(ratio, (100.0 * 3 + 30 * 10) / (200.0 * 3 + 30 * 10));
    EXPECT_DOUBLE_EQ(share, 0.9);
    b[1] = 0;  // kind 1 drops out without a rate on both sides
    ASSERT_TRUE(vek_team::price(w, a, b, ratio, share));
    EXPECT_DOUBLE_EQ(ratio, 0.5);
    EXPECT_DOUBLE_EQ(share, 0.6);
    b[0] = 0;
    EXPECT_FALSE(vek_team::price(w, a, b, ratio, share));
    struct vek_team::window empty;
    EXPECT_FALSE(vek_team::price(empty, a, a, ratio, share));
}

TEST(TeamTuner, RunsWithAKindFeedTheTuner) {
    vek_team t;
    t.self_sizing = true;
    t.start(2);
    t.run([](int32_t) {}, 5, 2.0);
    t.run([](int32_t) {}, 12, 2.0);
    EXPECT_EQ(t.window.runs[5], 1);
    EXPECT_EQ(t.window.work[5], 2.0);
    EXPECT_GT(t.window.start_ms, 0);
}

#ifndef _WIN32  // a thread is seen asleep through /proc
namespace {

// The scheduler state of one of this process's threads ('R' running or runnable, 'S' sleeping, ...).
char thread_state(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(f, line);
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// True when the thread comes to sleep while it waits and stays asleep at several looks after that: a wait
// that only spins or yields stays runnable ('R') and takes processor time from the members it waits for.
// The thread may need a while to get past its spin budget on a busy machine: the first sleep is awaited
// (up to 20 s, so a wait that never blocks fails instead of hanging).
bool sleeps_while_waiting(const std::atomic<pid_t>& tid) {
    while (tid.load() == 0) std::this_thread::yield();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (thread_state(tid.load()) != 'S') {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int look = 0; look < 5; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (thread_state(tid.load()) != 'S') return false;
    }
    return true;
}

}  // namespace

TEST(Team, WaitsPastTheSpinBudgetBlock) {
    vek_team team;
    team.start(2);
    team.caller_spin = 100;
    // A member at the barrier while the other is still working.
    std::atomic<pid_t> waiting{0};
    std::atomic<bool> release{false};
    std::thread watcher([&] {
        EXPECT_TRUE(sleeps_while_waiting(waiting)) << "a member waiting at the barrier must block";
        release = true;
    });
    team.run([&](int32_t m) {
        if (m == 1) {
            waiting = pid_t(syscall(SYS_gettid));
        } else {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        team.sync();
    });
    watcher.join();

    // The caller waiting for a member to finish its part of a run.
    std::atomic<pid_t> caller{0};
    std::atomic<bool> done{false};
    std::thread runner([&] {
        caller = pid_t(syscall(SYS_gettid));
        team.run([&](int32_t m) {
            if (m == 1)
                while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    EXPECT_TRUE(sleeps_while_waiting(caller)) << "the caller waiting for the end of a run must block";
    done = true;
    runner.join();
}
#endif

// ---- the load watch ----

namespace {

// A team's load watch without threads, fed made-up totals of its members' wanted and unrun time.
struct watched {
    vek_team t;
    double now = 100000;
    uint64_t want = 0, lost = 0, stall = 0, in_runs = 0;
    watched(int32_t members, int32_t active) {
        t.members = members;
        t.active = active;
        t.room = members;
    }
    // A window of `ms` wanted milliseconds of which `share` went unrun, judged `after` ms later; in it
    // the members spent the share `stalled` of their time in runs waiting for one another.
    void window(double share, double ms = 20, double after = 50, double stalled = 1.0) {
        want += uint64_t(ms * 1e6);
        lost += uint64_t(share * ms * 1e6);
        in_runs += uint64_t(ms * 1e6);
        stall += uint64_t(stalled * ms * 1e6);
        now += after;
        t.watch_at(now, want, lost, stall, in_runs);
    }
    void wait(double ms) {
        now += ms;
        t.watch_at(now, want, lost, stall, in_runs);
    }
};

}  // namespace

TEST(TeamWatch, CrowdedWindowsHalveTheRunningMembers) {
    struct step {
        double share, ms;
        int32_t room, changes;
        double stalled = 1.0;
    };
    struct watch_case {
        const char* what;
        int32_t members, active;
        std::vector<step> steps;
    };
    const watch_case cases[] = {
        {"crowded windows: 4, 2, then the caller alone", 4, 4, {{0.3, 20, 2, 1}, {0.3, 20, 1, 2}, {0.9, 20, 1, 2}}},
        {"a quarter unrun is not crowded", 4, 4, {{0.25, 20, 4, 0}, {0.0, 20, 4, 0}}},
        {"a window is judged once it holds 20 ms", 4, 4, {{1.0, 10, 4, 0}, {1.0, 10, 2, 1}}},
        {"the owner's own count is what halves", 8, 2, {{0.5, 20, 1, 1}}},
        {"three run: one stays", 4, 3, {{0.5, 20, 1, 1}}},
        {"members that keep pace on a busy machine all stay; half their time waiting is not yet a stall",
         4, 4, {{0.9, 20, 4, 0, 0.2}, {0.6, 20, 4, 0, 0.5}, {0.6, 20, 2, 1, 0.51}, {0.6, 20, 2, 1, 0.1}}},
    };
    for (const watch_case& c : cases) {
        SCOPED_TRACE(c.what);
        watched w(c.members, c.active);
        for (const step& s : c.steps) {
            w.window(s.share, s.ms, 50, s.stalled);
            EXPECT_EQ(w.t.room, s.room) << s.share;
            EXPECT_EQ(w.t.room_changes, s.changes) << s.share;
        }
    }
}

TEST(TeamWatch, ProbesGrowTheRoomBackWhileMembersRunFreely) {
    watched w(4, 4);
    w.window(0.5);
    w.window(0.5);
    ASSERT_EQ(w.t.room, 1);
    w.wait(200);  // the first probe waits 250 ms
    EXPECT_EQ(w.t.room, 1);
    EXPECT_EQ(w.t.probe_from, 0);
    w.wait(60);
    EXPECT_EQ(w.t.room, 2);
    EXPECT_EQ(w.t.probe_from, 1);
    w.window(0.05);  // ran freely: kept
    EXPECT_EQ(w.t.room, 2);
    EXPECT_EQ(w.t.probe_from, 0);
    EXPECT_EQ(w.t.room_changes, 3);
    w.wait(260);
    EXPECT_EQ(w.t.room, 3);
    w.window(0.9, 20, 50, 0.2);  // a busy machine, but the members keep pace: kept
    w.wait(260);
    EXPECT_EQ(w.t.room, 4);
    w.window(0.0);
    EXPECT_EQ(w.t.room_changes, 5);
    w.wait(100000);  // at the owner's count: nothing more to try
    EXPECT_EQ(w.t.room, 4);
    EXPECT_EQ(w.t.probe_from, 0);
}

TEST(TeamWatch, AFailedProbeBacksOffByItsCost) {
    watched w(4, 4);
    w.window(0.5);
    w.window(0.5);
    ASSERT_EQ(w.t.room, 1);
    struct probe_case {
        double cost_ms, gap_ms;
    };
    // Twice the last gap, at least ten times the probe's cost, at most a minute.
    for (const probe_case p : {probe_case{30, 500}, probe_case{30, 1000}, probe_case{150, 2000},
                               probe_case{1000, 10000}, probe_case{2000, 20000}, probe_case{5000, 50000},
                               probe_case{1000, 60000}}) {
        SCOPED_TRACE(p.cost_ms);
        w.wait(w.t.probe_at_ms - w.now);
        ASSERT_EQ(w.t.room, 2);
        w.window(0.6, 20, p.cost_ms);
        EXPECT_EQ(w.t.room, 1);
        EXPECT_DOUBLE_EQ(w.t.probe_gap_ms, p.gap_ms);
        EXPECT_DOUBLE_EQ(w.t.probe_at_ms, w.now + p.gap_ms);
        w.wait(p.gap_ms - 1);
        EXPECT_EQ(w.t.room, 1);
    }
    EXPECT_EQ(w.t.room_changes, 2);  // failed probes change nothing for good
}

TEST(TeamWatch, AStillCrowdedCountHalvesRatherThanProbes) {
    watched w(8, 8);
    w.window(0.5);
    ASSERT_EQ(w.t.room, 4);
    w.wait(1000);  // past the probe time, but 4 has not been seen to run freely
    EXPECT_EQ(w.t.room, 4);
    w.window(0.5);
    EXPECT_EQ(w.t.room, 2);
    w.window(0.1);  // 2 run freely: after the gap a probe tries 3
    w.wait(300);
    EXPECT_EQ(w.t.room, 3);
    EXPECT_EQ(w.t.probe_from, 2);
}

TEST(TeamWatch, SqueezedRunsDoNotFeedTheTuner) {
    vek_team t;
    t.self_sizing = true;
    t.start(4);
    t.watching = false;
    t.active = 4;
    t.room = 2;
    t.run([](int32_t) {}, 5, 2.0);
    EXPECT_EQ(t.run_active, 2);
    EXPECT_EQ(t.window.runs[5], 0);
    t.room = 4;
    t.run([](int32_t) {}, 5, 2.0);
    EXPECT_EQ(t.window.runs[5], 1);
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

// Members that are kept from running and hold the others up make the team run fewer of them when they
// wait for processors (or, where the system does not say what they wait for, when their processor time
// stands still); when they run freely again, probes bring the count back. Members that do not run but
// wait for no processor leave the count alone. Whatever runs, every item of a claimed phase and every
// share of a dealt one is done once, and the results are the same bits.
TEST(TeamWatch, MembersKeptFromRunningShrinkTheRunsAndAllWorkIsStillDone) {
    struct starving_case {
        const char* what;
        bool ready_known, starved_waits, shrinks;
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
        ASSERT_TRUE(t.watching);
        t.watch_window_ms = 4;
        t.stalled_share = 0.3;  // one slow member in two is a stall here
        const int items = 96;
        std::vector<double> first;
        std::vector<int32_t> counts;
        auto one_run = [&] {
            std::vector<std::atomic<int>> hits(items);
            std::vector<double> mid(items, 0), out(items, 0);
            std::atomic<int> claim{0};
            t.run([&](int32_t m) {
                const int32_t k = t.run_active;
                // A dealt phase: member m of k takes items m, m + k, ...
                for (int i = m; i < items; i += k) {
                    hits[size_t(i)]++;
                    mid[size_t(i)] = std::sqrt(double(i) + 0.5);
                }
                t.sync();
                // A claimed phase reading what the others wrote.
                for (int i; (i = claim.fetch_add(1)) < items;) {
                    hits[size_t(i)]++;
                    out[size_t(i)] = mid[size_t(i)] + mid[size_t((i + 1) % items)] * 0.25;
                }
                // The last member stays busy for 3 ms, past the 2 ms between accounts, while the others
                // wait for it at the barrier.
                if (m == k - 1) {
                    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
                    while (std::chrono::steady_clock::now() < until) _mm_pause();
                }
                t.sync();
            });
            for (auto& h : hits) EXPECT_EQ(h.load(), 2);
            if (first.empty())
                first = out;
            else
                EXPECT_EQ(out, first);
            counts.push_back(t.run_active);
        };
        for (int r = 0; r < 40 && t.room > 1; ++r) one_run();
        EXPECT_EQ(counts.front(), 4);
        if (!c.shrinks) {
            EXPECT_EQ(t.room, 4);
            EXPECT_EQ(t.room_changes, 0);
            EXPECT_EQ(counts.back(), 4);
            continue;
        }
        EXPECT_EQ(t.room, 1);
        EXPECT_NE(std::find(counts.begin(), counts.end(), 2), counts.end());
        EXPECT_GE(t.room_changes, 2);

        starved = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (t.room < 4 && std::chrono::steady_clock::now() < give_up) {
            one_run();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(t.room, 4);
        one_run();
        EXPECT_EQ(counts.back(), 4);
    }
    starved = false;
    vek_team::thread_cpu_ns = os_thread_cpu_ns;
    vek_team::thread_ready_ns = os_thread_ready_ns;
}

#ifndef _WIN32  // a processor is given to one thread by affinity (sched_setaffinity)
// The system's count of a thread's time waiting for a processor, where it keeps one, grows while another
// thread holds the one processor it may use, and not while it sleeps.
TEST(TeamWatch, WaitingForAProcessorIsCountedOnlyWhileOthersHoldThem) {
    if (os_thread_ready_ns() < 0) GTEST_SKIP() << "this system does not count a thread's waiting";
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
    std::atomic<bool> go{false}, over{false};
    std::atomic<int64_t> slept{-1}, slept_wall{0}, crowded{-1};
    std::thread([&] {
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        int64_t r0 = os_thread_ready_ns();
        const int64_t s0 = steady_ns();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        slept = os_thread_ready_ns() - r0;
        slept_wall = steady_ns() - s0;
        // A rival on the same processor: the thread waits while the rival runs.
        std::thread rival([&] {
            ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
            go = true;
            while (!over.load()) _mm_pause();
        });
        while (!go.load()) std::this_thread::yield();
        r0 = os_thread_ready_ns();
        const int64_t c0 = os_thread_cpu_ns();
        while (os_thread_cpu_ns() - c0 < 30'000'000) _mm_pause();  // 30 ms of its own processor time
        crowded = os_thread_ready_ns() - r0;
        over = true;
        rival.join();
    }).join();
    EXPECT_GE(slept.load(), 0);
    EXPECT_LT(slept.load(), slept_wall.load() / 2);  // at most the moment it waited to run again
    EXPECT_GT(crowded.load(), 0);
}
#endif

// ---- waiting under load ----

// One member's account that finds the machine crowded makes every waiter spin only `crowded_spin` pauses
// before it blocks; accounts that find it calm bring the full budget back only `calm_after_ns` after the
// last crowded one. Accounts of too little wanted time judge nothing.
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
    for (const waiting_case& c : cases) {
        SCOPED_TRACE(c.what);
        vek_team t;
        t.caller_spin = 5000;
        EXPECT_EQ(t.wait_spin(), 5000);
        const uint64_t base = 1'000'000'000;
        for (const account& a : c.accounts) {
            t.note_account(base + uint64_t(a.at_ms * 1e6), uint64_t(a.want_ms * 1e6), uint64_t(a.lost_ms * 1e6));
            EXPECT_EQ(t.wait_spin(), a.crowded ? t.crowded_spin : 5000) << a.at_ms;
        }
        EXPECT_EQ(t.crowded_spells.load(), c.spells);
    }
}

#ifndef _WIN32  // nice values by kernel thread ids; the sleeping waiter seen through /proc
// Every member, the caller among them, asks for short time slices, and keeps its nice value.
TEST(TeamWaiting, MembersAskForShortSlices) {
    bool supported = false;
    std::thread([&] {
        ASSERT_EQ(setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 3), 0);
        supported = os_thread_short_slices(250);
        if (!supported) return;
        EXPECT_EQ(os_thread_slice_ns(), 250'000);
        EXPECT_EQ(getpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid))), 3);
    }).join();
    if (!supported) GTEST_SKIP() << "this system has no slice setting";
    std::thread([] {
        vek_team t;
        t.start(3);
        std::vector<int64_t> slices(3, 0);
        t.run([&](int32_t m) { slices[size_t(m)] = os_thread_slice_ns(); });
        for (int64_t s : slices) EXPECT_EQ(s, int64_t(vek_team::member_slice_us) * 1000);
    }).join();
}

// While the machine is crowded, a member waiting at a barrier blocks after the short spin instead of its
// full budget. The full budget here is the largest there is (some 2^31 pauses, tens of seconds), so a
// waiter that spun it could not be seen asleep before the watcher gives up; a processor-time bound would
// not do, as time a busy host takes from the machine counts as the thread's own.
TEST(TeamWaiting, ACrowdedBarrierBlocksWithoutItsFullSpin) {
    vek_team t;
    t.start(2);
    t.watching = false;
    t.caller_spin = std::numeric_limits<int32_t>::max();
    const uint64_t now =
        uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                     .count());
    t.note_account(now, 2'000'000, 1'000'000);
    ASSERT_EQ(t.wait_spin(), t.crowded_spin);

    std::atomic<pid_t> waiting{0};
    std::atomic<bool> release{false};
    std::thread watcher([&] {
        EXPECT_TRUE(sleeps_while_waiting(waiting)) << "the waiter spun its full budget";
        release = true;
    });
    t.run([&](int32_t m) {
        if (m == 1) {
            waiting = pid_t(syscall(SYS_gettid));
            t.sync();
        } else {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            t.sync();
        }
    });
    watcher.join();
}
#endif
