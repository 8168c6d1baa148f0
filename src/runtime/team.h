// The worker team: member 0 is the caller, members 1..n-1 are threads that spin, then block, waiting
// for jobs; barriers between a job's phases; an optional tuner that adapts how many members take part;
// and a load watch that runs fewer members while other work keeps them from running.
#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// A job without allocation: a function of the member index over a caller-owned context.
struct vek_job {
    void (*fn)(void* ctx, int32_t member) = nullptr;
    void* ctx = nullptr;
};

struct alignas(64) vek_team {
    static constexpr int32_t max_members = 256;
    static constexpr int32_t kinds = 11;

    using rates = std::array<double, kinds>;  // ms per unit of work per kind; 0 = no rate
    struct window {
        double ms[kinds] = {};
        double work[kinds] = {};
        int32_t runs[kinds] = {};
        double total_ms = 0;
        double start_ms = 0;  // steady-clock ms at which the first run began; 0 while empty
    };

    int32_t members = 1;
    const char* name = nullptr;
    bool self_sizing = false;
    int32_t changes = 0;
    double busy = 0;
    std::vector<std::thread> threads;
    vek_job job;
    // Bumped by `generation_step` per run and once at shut-down; its low bits carry the run's
    // active count, so a worker reads who takes part in the very run it woke for.
    alignas(64) std::atomic<int32_t> generation{0};
    alignas(64) std::atomic<int32_t> done{0};
    alignas(64) std::atomic<int32_t> arrived{0};
    alignas(64) std::atomic<int32_t> barrier_generation{0};
    alignas(64) std::atomic<bool> stopping{false};
    int32_t caller_spin = 1000;
    int32_t worker_spin = 30000;
    int32_t base_active = 1;
    int32_t lent = 0;
    int32_t active = 1;      // written by the owner between runs
    int32_t run_active = 1;  // the members of the run in progress: min(active, room) (what sync counts)
    struct window window;    // the measuring window being filled
    struct window saved;
    rates saved_rates{};
    rates best[max_members + 1]{};
    int32_t trial_from = 0;
    int32_t windows = 0;
    int32_t last_drop = -8;
    bool down_first = false;
    bool not_busy_at_trial = false;

    // ---- the load watch ----
    // Each worker accounts, every few milliseconds, the time it wanted a processor (neither waiting
    // for work nor blocked at a barrier) and how much of it the system kept it from running: the time
    // it waited for a processor while others ran, as the system counts it (where the system does not
    // count it: wanted less its own processor time). A window is crowded when more than `crowded_share` of the members'
    // wanted time went unrun and more than `stalled_share` of the members' time in runs went to
    // waiting for one another (at barriers and for the end of a run): then members that are not
    // running hold the others up, and fewer members do more. `room` halves; later probes try one
    // member more and keep it when the window after is not crowded, backing off while it is. A
    // machine that is merely busy while the members keep pace leaves the room alone: more members
    // then also get more of the processors. Runs take min(active, room).
    struct alignas(64) member_slot {
        std::atomic<uint64_t> want_ns{0};   // wanted time accounted so far (written by the member)
        std::atomic<uint64_t> lost_ns{0};   // of it, time not run
        std::atomic<int32_t> call{0};       // bumped to wake the member from its own block
        std::atomic<bool> sleeping{false};  // the member blocks on `call`
    };
    static constexpr double crowded_share = 0.25;
    static constexpr double probe_first_ms = 250, probe_last_ms = 60000;
    bool watching = true;         // false when the system does not tell a thread's processor time
    double watch_window_ms = 20;  // members' wanted time that fills a window
    double stalled_share = 0.5;   // of the members' time in runs spent waiting, above which they stall
    int32_t room = max_members;
    int32_t room_changes = 0;      // settled changes of `room`; the owner may log them
    double lost_share = 0;         // of the last judged window
    double stall_share = 0;        // of the last judged window (1 when the members' time is not known)
    bool room_ran_freely = false;  // a window at the present room was not crowded
    int32_t probe_from = 0;        // the room before the running probe; 0 when none runs
    double probe_started_ms = 0, probe_at_ms = 0, probe_gap_ms = probe_first_ms;
    uint64_t judged_want_ns = 0, judged_lost_ns = 0;  // the members' totals at the last judgement
    uint64_t judged_stall_ns = 0, judged_in_runs_ns = 0;
    uint64_t in_runs_ns = 0;  // the members' time in runs: each run's wall time times its members
    std::unique_ptr<member_slot[]> slots;
    // Members ask the system for time slices this short (see os_thread_short_slices): under load a
    // member woken at a barrier then runs at once rather than after other programs' slices.
    static constexpr int32_t member_slice_us = 100;
    // Waiting under load: a member that spins while the one it waits for has no processor only takes
    // time from it (and from its own share), so while any member's account shows more than
    // `crowded_share` of its wanted time unrun, waiters spin `crowded_spin` pauses (about
    // `crowded_spin_us`, never more than the caller's budget) before they block; `calm_after_ns` after
    // the last such account they spin their full budgets again. The short spin still covers what a
    // phase's last items usually take to finish, so a waiter blocks (and pays a wake-up it may wait
    // for behind other programs) only when the wait is long: one that blocked at once took the pass a
    // quarter longer beside a crowd of busy threads than one that spun about this long.
    static constexpr double crowded_spin_us = 100;
    int32_t crowded_spin = 64;
    static constexpr uint64_t calm_after_ns = 100'000'000;
    alignas(64) std::atomic<uint64_t> stall_ns{0};  // the members' waits for one another in runs
    alignas(64) std::atomic<bool> crowded{false};
    std::atomic<uint64_t> crowded_at_ns{0};     // steady-clock ns of the last crowded account
    std::atomic<int32_t> crowded_spells{0};     // times the waiters went over to crowded_spin
    // Pauses a waiter at a barrier or at the end of a run spins before it blocks.
    int32_t wait_spin() const { return crowded.load(std::memory_order_relaxed) ? crowded_spin : caller_spin; }
    alignas(64) std::atomic<uint64_t> run_start_ns{0};     // when the run in progress was handed out
    alignas(64) std::atomic<uint64_t> barrier_open_ns{0};  // when the last barrier opened
    alignas(64) std::atomic<uint64_t> items_done_ns{0};    // when the last phase of items was finished

    static constexpr int32_t generation_step = 512;  // low 9 bits: active count (<= 256)

    static inline std::atomic<uint64_t> idled_ns{0};
    static inline std::atomic<uint64_t> waited_ns{0};
    // Test hook: when set and it returns false for a member index, that thread is treated as
    // failing to start.
    static inline bool (*start_hook)(int32_t member) = nullptr;
    // Test hook: when set, a worker calls it before its part of each job (to hold a member back).
    static inline void (*job_hook)(int32_t member) = nullptr;
    // The calling thread's processor time in ns, or -1 when unknown (tests may set their own).
    static int64_t (*thread_cpu_ns)();
    // The calling thread's time spent waiting for a processor in ns, or -1 when unknown (tests may set
    // their own).
    static int64_t (*thread_ready_ns)();

    vek_team() = default;
    vek_team(const vek_team&) = delete;
    vek_team& operator=(const vek_team&) = delete;
    ~vek_team();

    // members = clamp(n, 1, 256); base_active = active = min(members, 4); calibrates the spin
    // budgets from VEK_SPIN_US and starts the threads. When a thread cannot start, the team keeps
    // the members that did start.
    void start(int32_t n);

    // Runs job(i) for every member i < active (i = 0 on this thread) and returns when all are done.
    void run(vek_job j);
    // The same, then hands the run's elapsed milliseconds and the work to tune().
    void run(vek_job j, int32_t kind, double work);
    template <class F>
    requires std::is_invocable_v<F&, int32_t>
    void run(F&& f) { run(make_job(f)); }
    template <class F>
    requires std::is_invocable_v<F&, int32_t>
    void run(F&& f, int32_t kind, double work) { run(make_job(f), kind, work); }

    // Barrier among the active members; every active member calls it the same number of times.
    void sync();

    // Phases whose work the members claim in items (see vek_claims): a member marks the items it has
    // finished, and waits for a phase's items rather than for the other members. `finish_items` adds n
    // finished items to a phase's count of `total` (the member that finishes the last wakes the
    // waiters); `wait_items` returns once all `total` are finished, spinning the waiters' budget first.
    void finish_items(std::atomic<int32_t>& finished, int32_t n, int32_t total);
    void wait_items(const std::atomic<int32_t>& finished, int32_t total);

    // Records one run (kind 0..10, work > 0) and, when self-sizing, adapts `active`.
    void tune(int32_t kind, double ms, double work);
    // The same at a given steady-clock time in milliseconds (tests drive the tuner with it).
    void tune_at(int32_t kind, double ms, double work, double now_ms);

    // Judges the members' totals of wanted and unrun time and of waiting for one another in their time
    // in runs (the load watch); run() calls it after every run, tests drive it with made-up totals
    // (without the last two every window counts as stalled).
    void watch_at(double now_ms, uint64_t want_ns, uint64_t lost_ns, uint64_t stall_ns = 0, uint64_t in_runs_ns = 0);
    // One member's account of `want_ns` wanted and `lost_ns` unrun nanoseconds, ending at steady-clock
    // `now_ns`: sets how long waiters spin (members call it, tests drive it).
    void note_account(uint64_t now_ns, uint64_t want_ns, uint64_t lost_ns);

    // Cost of w's work at rates a relative to rates b (ratio) and the share of w's time that the
    // comparison covers; false when no kind qualifies or w is empty.
    static bool price(const struct window& w, const rates& a, const rates& b, double& ratio, double& share);
    static rates rates_of(const struct window& w);

    // Spin budgets from VEK_SPIN_US's text (null: not set) and a measured ns per pause.
    static int32_t caller_spin_for(const char* spin_us, double ns_per_pause);
    static int32_t worker_spin_for(double ns_per_pause);

    static double now_ms();  // steady clock

private:
    template <class F>
    static vek_job make_job(F& f) {
        return vek_job{[](void* c, int32_t i) { (*static_cast<F*>(c))(i); },
                       const_cast<void*>(static_cast<const void*>(&f))};
    }
    void worker(int32_t member, int32_t seen);
    void wait_done(int32_t need);
    void watch_after_run();
    void try_active(int32_t x, int32_t m, bool not_busy);
    // Waiters blocked at the barrier and the caller blocked at the end of a run: wakes only when someone
    // sleeps.
    alignas(64) std::atomic<int32_t> barrier_sleepers{0};
    alignas(64) std::atomic<int32_t> item_sleepers{0};  // members blocked in wait_items
    alignas(64) std::atomic<bool> caller_sleeping{false};
};

// The claims of one team job whose phases hand out their work in items (a product's row groups, the heads
// of an attention): per phase, the next item to claim and the count of finished items. Each item is done
// by exactly one member, whichever claims it, so the results do not depend on which members run or how
// many. Between phases a member waits for the items of the phase before to be finished (wait_items), not
// for the other members to arrive: a member the machine keeps from running then holds the others up only
// while it holds an item, and one that comes late finds the phases done and nothing left to claim.
// A member claims before it reads what the phase before wrote, so none reads a row that a later phase
// is already changing (that phase cannot have started while it holds an item).
struct vek_claims {
    std::vector<std::atomic<int32_t>> next, finished;
    size_t room = 0;  // phases made ready by the last reset (the vectors may hold more, from earlier jobs)
    // Room for `phases` phases, every count zero (before the job runs).
    void reset(size_t phases);
    // Claims up to `step` items of phase p out of `total`: the first claimed, or total when none is left.
    int32_t claim(size_t p, int32_t step, int32_t total) {
        const int32_t first = next[p].fetch_add(step, std::memory_order_relaxed);
        return first < total ? first : total;
    }
};

// One member's way through a job's phases of claimed items. `items(total, step, input, item)` enters
// the next phase once the phase before is finished (whoever finished it), then claims `step` items at a
// time of its `total` until none is left: `input` makes the member's input for the phase before its
// first item (called as input(lead), lead meaning it claimed item 0, when it takes a bool; else
// input()), `item(i0, i1)` computes items i0 ... i1 - 1, and each claim is marked finished after it.
// A job that enters more phases than its claims have room for stops the program with a message naming
// `owner` (a phase past the room would count into memory the claims do not own).
class vek_phase_walk {
public:
    vek_phase_walk(vek_team& team, vek_claims& claims, const char* owner) : team_(team), claims_(claims), owner_(owner) {}

    template <class Input, class Item>
    void items(int32_t total, int32_t step, Input&& input, Item&& item) {
        if (phase_ >= claims_.room) overflow();
        if (phase_ > 0) team_.wait_items(claims_.finished[phase_ - 1], before_);
        const size_t p = phase_++;
        before_ = total;
        bool ready = false;
        for (int32_t i0; (i0 = claims_.claim(p, step, total)) < total;) {
            if (!ready) {
                if constexpr (std::is_invocable_v<Input&, bool>)
                    input(i0 == 0);
                else
                    input();
                ready = true;
            }
            const int32_t i1 = std::min(total, i0 + step);
            item(i0, i1);
            team_.finish_items(claims_.finished[p], i1 - i0, total);
        }
    }
    // Phases entered so far.
    size_t phases() const { return phase_; }

private:
    [[noreturn]] void overflow() const;
    vek_team& team_;
    vek_claims& claims_;
    const char* owner_;
    size_t phase_ = 0;
    int32_t before_ = 0;  // the items of the phase before
};

// One job of `count` items that the members claim `per` at a time, from phase 0 of `claims` (reset here):
// body(member, i) for each. A member the system keeps from running takes fewer items, and nobody waits
// for a share dealt out to it in advance.
template <class Body>
void vek_claimed_job(vek_team& team, vek_claims& claims, int32_t count, int32_t per, Body&& body) {
    claims.reset(1);
    team.run([&](int32_t member) {
        for (int32_t i0; (i0 = claims.claim(0, per, count)) < count;)
            for (int32_t i = i0, i1 = std::min(count, i0 + per); i < i1; ++i) body(member, i);
    });
}
