// A writer killed between the steps of a placing: the test program starts itself again as a child that
// runs one writer and dies (as a crash or a power cut would stop it) right after the step named, and the
// parent looks at what the target holds afterwards.
//
// The parent writes a job file (UTF-8 lines: what to write, the step, the target and any further words)
// and starts this program with --gtest_filter=<child test> and MORVEL_PLACE_JOB naming the file (an ASCII
// path, so Korean targets survive the environment on Windows). The child test reads the job with
// place_child::job() and calls place_child::die_after(target, step) before it writes.
#pragma once
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "os/folders.h"
#include "os/place.h"
#include "os/process.h"

namespace place_child {

inline constexpr int killed = 137;  // the exit code of a child that died at its step

// The job of this process when it runs as a child; empty otherwise.
inline std::vector<std::string> job() {
    const char* file = std::getenv("MORVEL_PLACE_JOB");
    std::vector<std::string> lines;
    if (!file || !*file) return lines;
    std::ifstream in(std::filesystem::path(file), std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline void die() {
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), killed);
#else
    ::raise(SIGKILL);
#endif
}

// Ends this process right after the placing of target reaches step.
inline void die_after(const std::string& target, const std::string& step) {
    os_place_watch() = [target, step](const std::string& t, const char* s) {
        if (t == target && step == s) die();
    };
}

// Runs the child test `filter` of this program with the job's lines; its exit code (killed when it died
// at its step), or -1 when it could not be started.
inline int run(const std::string& filter, const std::string& job_file, const std::vector<std::string>& lines) {
    {
        std::ofstream out(std::filesystem::path(job_file), std::ios::binary);
        for (const std::string& l : lines) out << l << "\n";
    }
    setenv("MORVEL_PLACE_JOB", job_file.c_str(), 1);
    int code = -1;
    const bool ran = os_run_program({os_program_path(), "--gtest_filter=" + filter, "--gtest_brief=1"}, code);
    setenv("MORVEL_PLACE_JOB", "", 1);
    // A signal ends a Linux child with 128 + its number: SIGKILL's is the same 137.
    return ran ? code : -1;
}

}  // namespace place_child
