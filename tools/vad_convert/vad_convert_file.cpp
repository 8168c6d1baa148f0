// The whole conversion from file to file (a file of its own, so that users of the reader alone, such as its
// fuzz target, need not link the safetensors writer).
#include <fstream>
#include <iterator>

#include "vad_convert/vad_convert.h"

bool vad_convert_file(const std::string& onnx_path, const std::string& out_path, std::string& why) {
    std::ifstream in(onnx_path, std::ios::binary);
    if (!in) {
        why = "cannot open " + onnx_path;
        return false;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    onnx_contents model;
    std::vector<vad_maker_table> tables;
    if (!onnx_read(bytes.data(), bytes.size(), model, why) || !vad_from_onnx(model, tables, why)) {
        why = onnx_path + ": " + why;
        return false;
    }
    return vad_maker_write(out_path, tables, why);
}
