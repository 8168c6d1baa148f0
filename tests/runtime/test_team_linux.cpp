// The worker team's waiting as Linux shows it: waiters that block, short time slices, the system's count
// of a thread's waiting for a processor; and a phase walk past its claims' room.
#include <gtest/gtest.h>

#include <immintrin.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "os/cpus.h"
#include "runtime/team.h"
#include "runtime/team_sizer.h"

namespace {

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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

// Member 1 of a two-member team waits for a phase's items while member 0 holds its item until a watcher
// has seen member 1's thread asleep (sleeps_while_waiting): true when it was.
bool item_wait_sleeps(vek_team& team) {
    std::atomic<pid_t> waiting{0};
    std::atomic<bool> release{false}, slept{false};
    std::thread watcher([&] {
        slept = sleeps_while_waiting(waiting);
        release = true;
    });
    std::atomic<int32_t> finished{0};
    team.run([&](int32_t m) {
        if (m == 1) {
            waiting = pid_t(syscall(SYS_gettid));
        } else {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        team.finish_items(finished, 1, 2);
        team.wait_items(finished, 2);
    });
    watcher.join();
    return slept;
}

}  // namespace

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

TEST(Team, WaitsPastTheSpinBudgetBlock) {
    vek_team team;
    team.start(2);
    team.set_caller_spin(100);
    // A member waiting for a phase's items while the other still works on them.
    EXPECT_TRUE(item_wait_sleeps(team)) << "a member waiting for items must block";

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

// While the machine is crowded, a member waiting for items blocks after the short spin instead of its
// full budget. The full budget here is the largest there is (some 2^31 pauses, tens of seconds), so a
// waiter that spun it could not be seen asleep before the watcher gives up; a processor-time bound would
// not do, as time a busy host takes from the machine counts as the thread's own.
TEST(TeamWaiting, ACrowdedWaitBlocksWithoutItsFullSpin) {
    vek_team t;
    t.start(2);
    t.set_caller_spin(std::numeric_limits<int32_t>::max());
    vek_team_sizer sizer(t, false);
    const uint64_t now =
        uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                     .count());
    t.note_account(now, 2'000'000, 1'000'000);
    ASSERT_EQ(t.wait_spin(), sizer.crowded_spin());
    EXPECT_TRUE(item_wait_sleeps(t)) << "the waiter spun its full budget";
}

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
