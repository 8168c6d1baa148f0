// The reference every bandwidth figure is a ratio to: a plain streaming read of a buffer, split over the
// worker team's active members, each reading 128-byte steps with four independent 256-bit sums.
#pragma once
#include <immintrin.h>

#include <atomic>
#include <cstdint>

#include "runtime/team.h"

// Reads [p, p + bytes) once over `members` active members of `team`; `sink` keeps the sums observable.
inline void bench_stream_read(vek_team& team, const void* p, uint64_t bytes, int32_t members,
                              std::atomic<uint64_t>& sink) {
    team.run([&](int32_t i) {
        uint64_t lo = bytes / 128 * uint64_t(i) / uint64_t(members) * 128;
        uint64_t hi = bytes / 128 * uint64_t(i + 1) / uint64_t(members) * 128;
        const char* b = static_cast<const char*>(p);
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
        for (uint64_t k = lo; k < hi; k += 128) {
            a0 = _mm256_add_epi64(a0, _mm256_load_si256(reinterpret_cast<const __m256i*>(b + k)));
            a1 = _mm256_add_epi64(a1, _mm256_load_si256(reinterpret_cast<const __m256i*>(b + k + 32)));
            a2 = _mm256_add_epi64(a2, _mm256_load_si256(reinterpret_cast<const __m256i*>(b + k + 64)));
            a3 = _mm256_add_epi64(a3, _mm256_load_si256(reinterpret_cast<const __m256i*>(b + k + 96)));
        }
        __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
        sink.fetch_add(uint64_t(_mm256_extract_epi64(s, 0) ^ _mm256_extract_epi64(s, 3)), std::memory_order_relaxed);
    });
}
