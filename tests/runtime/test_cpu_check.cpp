// The processor check: a processor without AVX2, FMA or F16C gets the message and exit code 1; the
// feature query is replaced through its seam.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/cpu_check.h"

namespace {

// Runs the processor check in child processes, through GoogleTest's exit tests, with a made-up
// feature set in place of the real one. The parent fills g_fake before each child starts; the
// child points the query seam at it, sends its output to a file and runs the check, and the parent
// then judges the exit code and, where it can, the file. A last test compares the real query with
// the flags Linux reports.
morvel_cpu_features g_fake;
morvel_cpu_features fake_query() { return g_fake; }

const char k_message[] =
    "This computer's processor is too old for Morvel. It needs AVX2: an Intel processor from 2013 or newer, or\n"
    "an AMD one from 2015 or newer. Press Enter to close.\n";

std::string read_all(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct cpu_case {
    const char* name;
    morvel_cpu_features f;
    bool passes;
};

void PrintTo(const cpu_case& c, std::ostream* os) { *os << c.name; }

class CpuCheck : public ::testing::TestWithParam<cpu_case> {};

TEST_P(CpuCheck, MissingFeaturesEndTheProcessWithTheMessage) {
    std::string out = (std::filesystem::temp_directory_path() /
                       ("morvel-cpu-" + std::to_string(getpid()) + "-" + GetParam().name + ".txt"))
                          .string();
    std::remove(out.c_str());
    g_fake = GetParam().f;
    // Runs in the child only, so the replaced seam and streams never reach the parent;
    // CpuCheckQuery relies on that when it expects the default seam.
    auto run = [&](bool close_stdin) {
        morvel_cpu_feature_query = fake_query;
        // Code 3 marks a failed set-up and matches neither expected code, 0 or 1.
        if (!std::freopen(out.c_str(), "w", stdout)) std::_Exit(3);
        if (close_stdin)
            close(0);  // end of input ends the wait at once
#ifdef _WIN32
        else if (!std::freopen("NUL", "r", stdin))
#else
        else if (!std::freopen("/dev/null", "r", stdin))
#endif
            std::_Exit(3);
        morvel_cpu_check();
        // _Exit need not flush stdio, so without this an unwanted message could be lost and the
        // empty-file check would pass wrongly.
        std::fflush(stdout);
        std::_Exit(0);
    };
    for (bool close_stdin : {false, true}) {
        if (GetParam().passes) {
            EXPECT_EXIT(run(close_stdin), ::testing::ExitedWithCode(0), "");
            EXPECT_EQ(read_all(out), "");
        } else {
            EXPECT_EXIT(run(close_stdin), ::testing::ExitedWithCode(1), "");
#ifndef _WIN32  // GoogleTest's Windows death tests keep the child's standard output to themselves
            EXPECT_EQ(read_all(out), k_message);
#endif
        }
    }
    std::remove(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Processors, CpuCheck,
                         ::testing::Values(cpu_case{"all", {true, true, true}, true},
                                           cpu_case{"avx2_without_fma", {true, false, true}, false},
                                           cpu_case{"fma_without_avx2", {false, true, true}, false},
                                           cpu_case{"without_f16c", {true, true, false}, false},
                                           cpu_case{"none", {false, false, false}, false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(CpuCheckQuery, AgreesWithTheKernelsFeatureList) {
    std::ifstream info("/proc/cpuinfo");
    std::string line, flags;
    while (std::getline(info, line))
        if (line.rfind("flags", 0) == 0) {
            // The added space lets the last flag match too, since has() looks for a whole word
            // between spaces: "fma" must not match "fma4".
            flags = line + " ";
            break;
        }
    if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
    auto has = [&](const char* f) { return flags.find(std::string(" ") + f + " ") != std::string::npos; };
    morvel_cpu_features f = morvel_cpu_query();
    EXPECT_EQ(f.avx2, has("avx2"));
    EXPECT_EQ(f.fma, has("fma"));
    EXPECT_EQ(f.f16c, has("f16c"));
    EXPECT_EQ(morvel_cpu_feature_query, &morvel_cpu_query);  // the default seam is the real query
}

}  // namespace
