// The worker team: member 0 is the caller, members 1..n-1 are threads that spin, then block, waiting
// for jobs; phases of claimed items between which members wait for the work. How many members a run
// takes is the owner's choice (see runtime/team_sizer.h for the live loop's).
#pragma once
#include <algorithm>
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

// Where a team hands its timed runs (kind 0..10, milliseconds, units of work): whatever sizes it.
struct vek_run_note {
    void (*fn)(void* ctx, int32_t kind, double ms, double work) = nullptr;
    void* ctx = nullptr;
};

// Where a team's members hand their accounts: at steady-clock `now_ns`, `want_ns` of time they wanted a
// processor, `lost_ns` of it unrun. Called on the members' own threads, during runs.
struct vek_account_note {
    void (*fn)(void* ctx, uint64_t now_ns, uint64_t want_ns, uint64_t lost_ns) = nullptr;
    void* ctx = nullptr;
};

class alignas(64) vek_team {
public:
    static constexpr int32_t max_members = 256;
    // Members ask the system for time slices this short (see os_thread_short_slices): under load a
    // member woken while others wait for it then runs at once rather than after other programs' slices.
    static constexpr int32_t member_slice_us = 100;

    vek_team() = default;
    vek_team(const vek_team&) = delete;
    vek_team& operator=(const vek_team&) = delete;
    ~vek_team();

    // members = clamp(n, 1, 256); active = min(members, 4); calibrates the spin budgets from
    // VEK_SPIN_US and starts the threads. When a thread cannot start, the team keeps the members that
    // did start. A team is started once.
    void start(int32_t n);

    int32_t members() const { return members_; }
    int32_t threads() const { return int32_t(threads_.size()); }
    // The members a run takes when it is not told; the owner sets it between runs (kept in 1..members).
    int32_t active() const { return active_; }
    void set_active(int32_t n) { active_ = std::clamp(n, 1, members_); }
    // The members of the run in progress (jobs deal out work by it).
    int32_t run_members() const { return run_members_; }

    // Runs job(i) for every member i < n (i = 0 on this thread; n kept in 1..members) and returns when
    // all are done. The first run on a thread asks the system for short time slices for that thread
    // (see member_slice_us), and the thread keeps them after the run.
    void run(vek_job j, int32_t n);
    void run(vek_job j) { run(j, active_); }
    // The same at active(), timed: the elapsed milliseconds and the work go to the run note.
    void run(vek_job j, int32_t kind, double work);
    template <class F>
    requires std::is_invocable_v<F&, int32_t>
    void run(F&& f) { run(make_job(f)); }
    template <class F>
    requires std::is_invocable_v<F&, int32_t>
    void run(F&& f, int32_t kind, double work) { run(make_job(f), kind, work); }

    // Hands a run the caller timed itself to the run note.
    void note(int32_t kind, double ms, double work) const {
        if (note_.fn) note_.fn(note_.ctx, kind, ms, work);
    }
    // Sets (or, with an empty note, clears) where timed runs go; the owner's thread, between runs.
    void set_note(vek_run_note n) { note_ = n; }

    // Phases whose work the members claim in items (see vek_claims): a member marks the items it has
    // finished, and waits for a phase's items rather than for the other members. `finish_items` adds n
    // finished items to a phase's count of `total` (the member that finishes the last wakes the
    // waiters); `wait_items` returns once all `total` are finished, spinning the waiters' budget first.
    void finish_items(std::atomic<int32_t>& finished, int32_t n, int32_t total);
    void wait_items(const std::atomic<int32_t>& finished, int32_t total);

    // ---- waiting ----
    // A waiter (the caller at a run's end, a member in wait_items) spins `wait_spin` pauses before it
    // blocks; a worker waiting for work spins `worker_spin`. Both are kept within the spin cap, which
    // whatever watches the members' accounts sets (any thread; see runtime/team_sizer.h).
    int32_t wait_spin() const { return std::min(caller_spin_, spin_cap_.load(std::memory_order_relaxed)); }
    int32_t caller_spin() const { return caller_spin_; }
    int32_t worker_spin() const { return worker_spin_; }
    void set_caller_spin(int32_t pauses) { caller_spin_ = pauses; }
    static constexpr int32_t no_spin_cap = 0x7fffffff;
    void cap_spin(int32_t pauses) { spin_cap_.store(pauses, std::memory_order_relaxed); }
    int32_t spin_cap() const { return spin_cap_.load(std::memory_order_relaxed); }
    // The pauses that take about `us` microseconds on this machine (timed at start; at least 64).
    int32_t pauses_for_us(double us) const;
    // Each member's account of the time it wanted a processor and did not get it, every 2 ms or so of
    // its runs, goes to the account note (none: the accounts are dropped). Set between runs.
    void set_account_note(vek_account_note n) { account_note_ = n; }
    void note_account(uint64_t now_ns, uint64_t want_ns, uint64_t lost_ns) const {
        if (account_note_.fn) account_note_.fn(account_note_.ctx, now_ns, want_ns, lost_ns);
    }

    // Spin budgets from VEK_SPIN_US's text (null: not set) and a measured ns per pause.
    static int32_t caller_spin_for(const char* spin_us, double ns_per_pause);
    static int32_t worker_spin_for(double ns_per_pause);

    static double now_ms();  // steady clock

    static inline std::atomic<uint64_t> idled_ns{0};   // workers spinning for work
    static inline std::atomic<uint64_t> waited_ns{0};  // members waiting for others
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

private:
    // A member's block: it sleeps on `call`, bumped by the caller for a run that takes the member.
    struct alignas(64) member_slot {
        std::atomic<int32_t> call{0};
        std::atomic<bool> sleeping{false};
    };

    template <class F>
    static vek_job make_job(F& f) {
        return vek_job{[](void* c, int32_t i) { (*static_cast<F*>(c))(i); },
                       const_cast<void*>(static_cast<const void*>(&f))};
    }
    void worker(int32_t member, int32_t seen);
    void wait_done(int32_t need);

    int32_t members_ = 1;
    int32_t active_ = 1;       // written by the owner between runs
    int32_t run_members_ = 1;  // the members of the run in progress
    int32_t caller_spin_ = 1000;
    int32_t worker_spin_ = 30000;
    double pause_ns_ = 1;  // one pause instruction, timed at start
    vek_run_note note_;
    vek_account_note account_note_;
    std::vector<std::thread> threads_;
    std::unique_ptr<member_slot[]> slots_;
    vek_job job_;
    // Bumped per run and once at shut-down; its low bits carry the run's member count, so a worker
    // reads who takes part in the very run it woke for.
    alignas(64) std::atomic<int32_t> generation_{0};
    alignas(64) std::atomic<int32_t> done_{0};
    alignas(64) std::atomic<bool> stopping_{false};
    alignas(64) std::atomic<int32_t> spin_cap_{no_spin_cap};
    alignas(64) std::atomic<uint64_t> run_start_ns_{0};   // when the run in progress was handed out
    alignas(64) std::atomic<uint64_t> items_done_ns_{0};  // when the last phase of items was finished
    // Members blocked in wait_items, and the caller blocked at the end of a run: wakes only when
    // someone sleeps.
    alignas(64) std::atomic<int32_t> item_sleepers_{0};
    alignas(64) std::atomic<bool> caller_sleeping_{false};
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
