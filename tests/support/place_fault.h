// The system's refusal of some steps of every placing, for as long as the object lives (os_place_fault),
// with the steps asked counted; the error numbers a refusal gives on each system; and the leftovers of
// placings in a folder.
#pragma once
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "os/files.h"
#include "os/place.h"

namespace place_fault {

#ifdef _WIN32
inline constexpr int io_error = ERROR_WRITE_FAULT;
inline constexpr int unsupported = ERROR_NOT_SUPPORTED;
#else
inline constexpr int io_error = EIO;
inline constexpr int unsupported = EPERM;  // what FAT gives a hard link
#endif

struct refusing {
    std::vector<std::string> asked;
    refusing(const std::vector<std::string>& steps, int error) {
        os_place_fault() = [this, steps, error](const char* step, const std::string&) {
            asked.push_back(step);
            return std::find(steps.begin(), steps.end(), step) != steps.end() ? error : 0;
        };
    }
    ~refusing() { os_place_fault() = nullptr; }
    refusing(const refusing&) = delete;
    refusing& operator=(const refusing&) = delete;
    long count(const std::string& step) const { return long(std::count(asked.begin(), asked.end(), step)); }
};

// The leftovers (new files, set-aside targets) in a folder, by the targets they were made for, sorted.
inline std::vector<std::string> leftovers_in(const std::string& folder) {
    std::vector<std::string> found;
    for (const std::string& name : os_folder_names(folder)) {
        std::string target;
        if (os_place_leftover_of(name, target) != os_leftover::none) found.push_back(target);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace place_fault
