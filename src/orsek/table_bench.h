// Orsek's table benchmark (vek_orsek::bench_tables): the worker team multiplies every 4-bit table of
// the model with one test input, or two at once through the paired product; the best of the repeats.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orsek/orsek.h"

struct vek_table_bench {
    static constexpr int32_t out_rows = 32768;  // at least; more when a table has more rows

    std::vector<const vek_q4*> tables;     // every layer's tables in order, empty ones left out
    std::vector<float> out0, out1;         // results of the first and second input, shared
    std::vector<vek_q8> in0, in1;          // per member: the quantised inputs
    std::vector<std::vector<float>> test;  // per member: the test vector
    int32_t inputs = 1;                    // 1, or 2 for the paired product
    std::vector<std::atomic<int32_t>> finished;  // per table: its groups finished in this run

    // Builds the table list, the buffers and the members' inputs for the model's team; false with the
    // reason when the model has no team, more tables than work counters, or is not loaded.
    bool make(const vek_orsek& m, int32_t inputs, std::string& why);
    // The job of one member: for each table, quantise the test vector, take groups 4 at a time from the
    // table's counter, then wait for the table's last groups (the next table writes the same rows).
    void run(vek_orsek& m, int32_t member);
    // Value i of member m's test vector: ((m + 7 i) mod 13) x 0.01 - 0.06.
    static float test_value(int32_t member, int32_t i);
};

// The least of `repeats` results of `once` (each one timed repetition, in ms); 1e9 when repeats < 1,
// without calling it.
double vek_bench_best(int32_t repeats, const std::function<double()>& once);
