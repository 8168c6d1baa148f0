// libFuzzer target for the ONNX reader of the speech detector's converter: any bytes must read or fail
// with a reason, never crash, and a float tensor that was read must hold as many values as its dims say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vad_convert/onnx_read.h"
#include "vad_convert/vad_convert.h"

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
