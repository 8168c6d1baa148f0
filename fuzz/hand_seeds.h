// A fuzz target's hand-made seeds go into the corpus folder libFuzzer was given (its first argument that
// is not an option) as "hand-0", "hand-1", ... when the run starts; a run given no folder writes nothing.
// With MORVEL_FUZZ_WRITE_SEEDS set in the environment the program writes them and ends at once: that is
// how scripts/fuzz has them in the folder before it sizes the run's inputs to the largest seed.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// `make` gives the seeds' bytes; it is called only when there is a folder to write them into.
template <class Make>
void write_hand_seeds(int argc, char** argv, Make&& make) {
    const char* only = std::getenv("MORVEL_FUZZ_WRITE_SEEDS");
    for (int i = 1; i < argc; ++i) {
        const std::string dir = argv[i];
        if (dir.empty() || dir[0] == '-') continue;
        if (!std::filesystem::is_directory(dir)) break;
        const std::vector<std::string> files = make();
        for (size_t k = 0; k < files.size(); ++k)
            std::ofstream(dir + "/hand-" + std::to_string(k), std::ios::binary) << files[k];
        break;
    }
    if (only && *only) std::exit(0);
}
