// What both systems' file layers share: refusals in words, whole-file reads on top of the positioned
// reader, and joining and showing paths with the system's separator.
#include "os/files.h"

#include <cstring>

#include "os/paths.h"

std::string os_file_error(int err) {
    if (err == os_not_a_file) return "Not a regular file (a named pipe, a device or a socket)";
    return std::strerror(err);
}

bool os_read_whole(const std::string& path, uint64_t cap, std::string& bytes, std::string& why) {
    bytes.clear();
    os_read_file f;
    if (const int err = f.open(path)) {
        why = os_file_error(err);
        return false;
    }
    uint64_t size = 0;
    if (!f.regular_size(size)) {
        why = "its size cannot be read";
        return false;
    }
    if (size > cap) {
        why = "it is larger than " +
              (cap >= (1u << 20) ? std::to_string(cap >> 20) + " MB" : std::to_string(cap) + " bytes");
        return false;
    }
    // Exactly the size it had when opened is read (at most cap bytes): what a writer adds later is not
    // taken, and a file cut short meanwhile is refused rather than read in part.
    bytes.resize(size_t(size));
    const int got = f.read_at(0, bytes.data(), size);
    if (got != 0) {
        bytes.clear();
        why = got < 0 ? "it got shorter while it was read" : os_file_error(got);
        return false;
    }
    return true;
}

bool os_file_size(const std::string& path, uint64_t& size) {
    os_file_stamp stamp;
    if (!os_stamp_of(path, stamp)) return false;
    size = uint64_t(stamp.size);
    return true;
}

std::string os_join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    const char last = folder.back();
    if (last == '/' || last == os_separator) return folder + name;
    return folder + os_separator + name;
}

std::string os_native_path(std::string path) {
    // Only Windows takes both: a backslash is a letter of a Linux file name.
    if (os_separator == '\\')
        for (char& c : path)
            if (c == '/') c = os_separator;
    return path;
}
