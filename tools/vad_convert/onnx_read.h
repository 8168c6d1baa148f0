// A small, bounds-checked reader of ONNX model files (protocol buffers): it collects every named float
// tensor the model holds, as an initializer or as a Constant node's value, in the main graph and in every
// subgraph (If branches), each with the graph it belongs to.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct onnx_tensor {
    std::string name;
    std::vector<int64_t> dims;
    int32_t data_type = 0;      // 1: float32; other types are kept without values
    std::vector<float> values;  // float32 tensors only
    int32_t graph = 0;          // index of the graph it was found in (0: the main graph)
};

struct onnx_contents {
    std::vector<onnx_tensor> tensors;
    int32_t graphs = 0;  // graphs seen, the main one included
};

// Reads the model's bytes; false with a reason for anything that is not a well-formed model (a length
// past the end, a bad varint, nesting deeper than 64, a float tensor whose data does not match its dims).
bool onnx_read(const uint8_t* data, size_t size, onnx_contents& out, std::string& why);
