// vad-from-onnx MODEL.onnx OUT.safetensors: writes the trained speech detector's 16 kHz network from its
// ONNX model as the detector's own file.
#include <cstdio>
#include <string>

#include "vad_convert/vad_convert.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vad-from-onnx MODEL.onnx OUT.safetensors\n");
        return 2;
    }
    std::string why;
    if (!vad_convert_file(argv[1], argv[2], why)) {
        std::fprintf(stderr, "vad-from-onnx: %s\n", why.c_str());
        return 1;
    }
    std::printf("vad-from-onnx: wrote %s\n", argv[2]);
    return 0;
}
