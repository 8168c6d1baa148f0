// How many of a worker team's members run and how long its waiters spin: the live loop's policy. The
// tuner (when self-sizing) times each kind of run per unit of work, tries one member more or fewer from
// time to time and keeps the change only when it pays; lending lets one member sit out while the voice
// makes a piece; the crowd watch shortens the waiters' spin while the members' accounts find the machine
// crowded.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

class vek_team;

class vek_team_sizer {
public:
    static constexpr int32_t kinds = 11;
    using rates = std::array<double, kinds>;  // ms per unit of work per kind; 0 = no rate
    struct window {
        double ms[kinds] = {};
        double work[kinds] = {};
        int32_t runs[kinds] = {};
        double total_ms = 0;
        double start_ms = 0;  // steady-clock ms at which the first run began; 0 while empty
    };

    // A sizer of a team of `members` that runs `active` of them; the tuner acts only when self-sizing.
    vek_team_sizer(int32_t members, int32_t active, bool self_sizing);
    // The same for a started team: takes its timed runs and its members' accounts, and sets its active
    // count and spin cap, until released.
    vek_team_sizer(vek_team& team, bool self_sizing);
    ~vek_team_sizer();
    vek_team_sizer(const vek_team_sizer&) = delete;
    vek_team_sizer& operator=(const vek_team_sizer&) = delete;

    // The tuner's state.
    struct tuner_state {
        int32_t changes = 0;  // trials whose change was kept
        double busy = 0;      // share of wall time in runs over the last full window
        struct window window;  // the measuring window being filled
        struct window saved;   // the last full window before a trial
        rates saved_rates{};
        rates best[257]{};        // the lowest rate seen per active count (row) and kind
        int32_t trial_from = 0;   // the active count before the running trial; 0 when none runs
        int32_t windows = 0;      // full windows seen without a running trial
        int32_t last_drop = -8;   // the window of the last fast drop
        bool down_first = false;  // the next periodic trial prefers one member fewer
        bool not_busy_at_trial = false;
    };

    int32_t members() const { return members_; }
    int32_t active() const { return active_; }
    bool self_sizing() const { return self_sizing_; }
    int32_t changes() const { return t_.changes; }
    double busy() const { return t_.busy; }
    const tuner_state& tuner() const { return t_; }

    // Lending (never while self-sizing): while `lent`, one member fewer than the first count runs.
    void lend(bool lent);
    int32_t lent() const { return lent_; }

    // Records one run (kind 0..10, work > 0) at steady-clock `now_ms` and, when self-sizing, adapts the
    // active count.
    void tune_at(int32_t kind, double ms, double work, double now_ms);

    // The crowd watch. One member's account (any member's thread) with more than a quarter of its wanted
    // time unrun finds the machine crowded: every waiter then spins only `crowded_spin` pauses (about
    // 100 us, at most the team's caller spin) before it blocks, as a member that spins while the one it
    // waits for has no processor only takes time from it. The full spin comes back 100 ms after the
    // last crowded account.
    void note_account(uint64_t now_ns, uint64_t want_ns, uint64_t lost_ns);
    bool crowded() const { return crowded_.load(std::memory_order_relaxed); }
    int32_t crowded_spin() const { return crowded_spin_; }
    // Times the watch found the machine crowded after it was calm.
    int32_t crowded_spells() const { return crowded_spells_.load(std::memory_order_relaxed); }

    // Cost of w's work at rates a relative to rates b (ratio) and the share of w's time that the
    // comparison covers; false when no kind qualifies or w is empty.
    static bool price(const window& w, const rates& a, const rates& b, double& ratio, double& share);
    static rates rates_of(const window& w);

private:
    void set_active(int32_t n);
    void try_active(int32_t x, int32_t m, bool not_busy);

    vek_team* team_ = nullptr;
    int32_t members_ = 1;
    int32_t base_active_ = 1;
    int32_t active_ = 1;
    bool self_sizing_ = false;
    int32_t lent_ = 0;
    tuner_state t_;
    int32_t crowded_spin_ = 64;
    std::mutex crowd_change_;  // taken only to go over to crowded or back, so the cap follows the flag
    std::atomic<bool> crowded_{false};
    std::atomic<uint64_t> crowded_at_ns_{0};  // steady-clock ns of the last crowded account
    std::atomic<int32_t> crowded_spells_{0};
};
