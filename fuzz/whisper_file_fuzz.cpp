// libFuzzer target for the Whisper model reader: any bytes must load or fail with a one-line reason,
// never crash or read outside what the file holds.
// fuzz-seeds: whisper layers=1 width=32 heads=1 audio_ctx=8 text_ctx=8
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "whisper/whisper_own.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("whisper.bin", 0);
    if (fd < 0) return 0;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) break;
        written += size_t(n);
    }
    vek_whisper w;
    if (!w.load("/proc/self/fd/" + std::to_string(fd), nullptr)) {
        if (w.error.empty() || w.error.find('\n') != std::string::npos) std::abort();
    }
    close(fd);
    return 0;
}
