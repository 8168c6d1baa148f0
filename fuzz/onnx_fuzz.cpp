// libFuzzer target for the ONNX reader of the speech detector's converter: any bytes must read or fail
// with a reason, never crash, and a float tensor that was read must hold as many values as its dims say.
// Its hand-made seeds (small models the project's own writer makes: constants and initializers, an If
// with two branches, the network's table names on tiny tables, other element types) are written into the
// corpus folder when the run starts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "hand_seeds.h"
#include "vad_convert/onnx_read.h"
#include "vad_convert/onnx_write.h"
#include "vad_convert/vad_convert.h"

namespace {

std::vector<std::string> seed_files() {
    using namespace onnx_write;
    const std::vector<float> six = {0.5f, -1.0f, 2.0f, 0.25f, 3.0f, -0.75f};
    // A tensor of 64-bit integers, kept without values.
    const std::string ints = bytes_field(1, varint(2)) + int_field(2, 7) + bytes_field(9, std::string(16, '\1')) +
                             bytes_field(8, "steps");
    const std::string plain = constant(tensor("a", {2, 3}, six)) + initializer(tensor("b", {3, 2}, six, false, false)) +
                              initializer(ints);
    // The converter's table names, each on a table of one value.
    std::string named;
    for (const char* name : {"stft.forward_basis_buffer", "encoder.0.reparam_conv.weight", "encoder.0.reparam_conv.bias",
                             "decoder.rnn.weight_ih", "decoder.rnn.bias_hh", "decoder.decoder.2.weight",
                             "decoder.decoder.2.bias"})
        named += constant(tensor(name, {1}, {1.0f}));
    return {
        model(plain),
        model(if_node(plain, named)),
        model(named),
        model(if_node(if_node(constant(tensor("deep", {1, 1}, {4.0f})), ""), initializer(tensor("c", {0, 5}, {})))),
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    write_hand_seeds(*argc, *argv, seed_files);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    onnx_contents c;
    std::string why;
    if (!onnx_read(data, size, c, why)) {
        if (why.empty()) std::abort();
        return 0;
    }
    for (const onnx_tensor& t : c.tensors) {
        if (t.data_type != 1) continue;
        uint64_t n = 1;
        for (int64_t d : t.dims) n *= uint64_t(d);
        if (n != t.values.size()) std::abort();
    }
    std::vector<vad_maker_table> tables;
    vad_from_onnx(c, tables, why);
    return 0;
}
