// vad-probe MODEL.safetensors SOUND.f32: the speech detector's probability for every 512-sample window
// of 16 kHz mono float32 sound (little-endian, as written by sox -t f32), one number a line, the
// detector's state carried from window to window.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "vad/vad.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vad-probe MODEL.safetensors SOUND.f32\n");
        return 2;
    }
    vek_vad vad;
    if (!vad.load(argv[1])) {
        std::fprintf(stderr, "vad-probe: %s\n", vad.error.c_str());
        return 1;
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vad-probe: cannot open %s\n", argv[2]);
        return 1;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> sound(bytes.size() / 4);
    std::copy(bytes.begin(), bytes.begin() + long(sound.size() * 4), reinterpret_cast<char*>(sound.data()));
    for (size_t at = 0; at + 512 <= sound.size(); at += 512) std::printf("%.9g\n", double(vad.prob(sound.data() + at)));
    return 0;
}
