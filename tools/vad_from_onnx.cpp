// vad-from-onnx MODEL.onnx OUT.safetensors: writes the trained speech detector's 16 kHz network from its
// ONNX model as the detector's own file.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "maker/vad_maker.h"
#include "vad_convert/vad_convert.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vad-from-onnx MODEL.onnx OUT.safetensors\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vad-from-onnx: cannot open %s\n", argv[1]);
        return 1;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    onnx_contents model;
    std::vector<vad_maker_table> tables;
    std::string why;
    if (!onnx_read(bytes.data(), bytes.size(), model, why) || !vad_from_onnx(model, tables, why)) {
        std::fprintf(stderr, "vad-from-onnx: %s: %s\n", argv[1], why.c_str());
        return 1;
    }
    if (!vad_maker_write(argv[2], tables, why)) {
        std::fprintf(stderr, "vad-from-onnx: %s\n", why.c_str());
        return 1;
    }
    std::printf("vad-from-onnx: wrote %s (%zu tables)\n", argv[2], tables.size());
    return 0;
}
