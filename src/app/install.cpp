// Install, setup and update services of a program that was put in place by hand: nothing staged,
// nothing to set up, no firewall rule needed.
#include "app/install.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/ask.h"
#include "app/shell.h"

morvel_update_state g_update;

bool morvel_setup_job(const std::vector<std::string>& args, int& exit_code) {
    if (args.size() < 2) return false;
    const std::string& job = args[1];
    if (job != "--allow-phones" && job != "--forget-phones" && job != "--uninstall") return false;
    // Nothing was installed and no firewall rule keeps phones out, so each job is done at once.
    bool quiet = args.size() > 2 && args[2] == "--quiet";
    if (!quiet) std::printf("Morvel: %s: nothing to do here (this copy was not installed by a setup).\n", job.c_str());
    exit_code = 0;
    return true;
}

void morvel_setup_tidy(const std::string& folder) {
    std::error_code ec;
    std::filesystem::path old = std::filesystem::path(folder) / (std::string(morvel_program_file) + ".old");
    if (std::filesystem::is_regular_file(old, ec)) std::filesystem::remove(old, ec);
}

bool morvel_setup_unfinished(const std::string& folder) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(folder) / "install.txt", ec);
}

int morvel_setup_run(const std::string& program_dir, int port, bool window) {
    std::string text =
        "Morvel has no model files to run with, and this build has no setup page to download them.\n"
        "  Put orsek.gguf and orsek-mm.gguf (and silero_vad.safetensors, the sirel voice folder,\n"
        "  gemma.gguf or whisper.bin when you have them) in " +
        program_dir + " or " + program_dir +
        "/models,\n"
        "  or in the folder you start Morvel from, or name them with --model and --mm.\n"
        "  To try Morvel without real models, run scripts/demo: it makes small demo model files.\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    if (g_no_console) morvel_asker().tell("Morvel", text);
    return 1;
}

bool morvel_phones_reach(const std::string&) { return true; }

bool morvel_allow_phones(std::string&) { return true; }
