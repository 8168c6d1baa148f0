// A few protocol-buffer writers for small ONNX models in the layout onnx_read.h reads (ModelProto.graph,
// nodes with attributes, initializers, float tensors): the converter's tests and the reader's fuzz seeds
// build their models with them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace onnx_write {

inline std::string varint(uint64_t v) {
    std::string s;
    do {
        uint8_t b = v & 0x7f;
        v >>= 7;
        if (v) b |= 0x80;
        s += char(b);
    } while (v);
    return s;
}
inline std::string key(uint32_t field, uint32_t wire) { return varint(uint64_t(field) << 3 | wire); }
inline std::string bytes_field(uint32_t field, const std::string& b) { return key(field, 2) + varint(b.size()) + b; }
inline std::string int_field(uint32_t field, uint64_t v) { return key(field, 0) + varint(v); }

// A float tensor: dims packed or one by one, values as raw data or as float_data.
inline std::string tensor(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& values,
                          bool raw = true, bool packed_dims = true) {
    std::string t;
    if (packed_dims) {
        std::string d;
        for (int64_t x : dims) d += varint(uint64_t(x));
        t += bytes_field(1, d);
    } else {
        for (int64_t x : dims) t += int_field(1, uint64_t(x));
    }
    t += int_field(2, 1);
    std::string data(reinterpret_cast<const char*>(values.data()), values.size() * 4);
    t += raw ? bytes_field(9, data) : bytes_field(4, data);
    t += bytes_field(8, name);
    return t;
}
// A Constant node whose value is the tensor, as a graph's field.
inline std::string constant(const std::string& tensor_bytes) {
    std::string attr = bytes_field(1, "value") + bytes_field(5, tensor_bytes);
    return bytes_field(1, bytes_field(2, "out") + bytes_field(4, "Constant") + bytes_field(5, attr));
}
// An initializer of a graph.
inline std::string initializer(const std::string& tensor_bytes) { return bytes_field(5, tensor_bytes); }
// An If node with its two branch graphs, as a graph's field.
inline std::string if_node(const std::string& then_graph, const std::string& else_graph) {
    std::string a = bytes_field(1, "then_branch") + bytes_field(6, then_graph);
    std::string b = bytes_field(1, "else_branch") + bytes_field(6, else_graph);
    return bytes_field(1, bytes_field(4, "If") + bytes_field(5, a) + bytes_field(5, b));
}
inline std::string model(const std::string& graph) { return int_field(1, 8) + bytes_field(7, graph); }

}  // namespace onnx_write
