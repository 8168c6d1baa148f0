// What both systems' file layers say about a refused file.
#include "os/files.h"

#include <cstring>

std::string os_file_error(int err) {
    if (err == os_not_a_file) return "Not a regular file (a named pipe, a device or a socket)";
    return std::strerror(err);
}
