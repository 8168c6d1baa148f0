// libFuzzer target for the GGUF reader: any bytes must parse or fail with a reason, never crash, and a
// parsed directory must describe tables that lie inside the input.
// fuzz-seeds: gguf tables=0
// fuzz-seeds: gguf version=2 alignment=64 tables=0
// fuzz-seeds: gguf rows=1
#include <cstdlib>
#include <string>

#include "runtime/gguf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string err;
    auto g = gguf_init_from_memory(data, size, err);
    if (!g) {
        if (err.empty()) std::abort();  // every failure carries a reason
        return 0;
    }
    // Walk everything a loader would read.
    uint64_t sum = 0;
    for (int64_t i = 0; i < static_cast<int64_t>(g->kv.size()); ++i) {
        sum += gguf_get_kv_type(*g, i) + gguf_get_val_u32(*g, i) + gguf_get_val_u64(*g, i);
        sum += static_cast<uint64_t>(gguf_get_val_i32(*g, i)) + gguf_get_val_str(*g, i).size();
        uint64_t n = gguf_get_arr_n(*g, i);
        if (gguf_get_arr_type(*g, i) == GGUF_TYPE_STRING) {
            for (uint64_t k = 0; k < n; ++k) sum += gguf_get_arr_str(*g, i, k).size();
        } else if (n > 0 && !gguf_get_arr_data(*g, i)) {
            std::abort();
        }
        if (gguf_find_key(*g, g->kv[i].key) != i) std::abort();
    }
    if (g->data_offset % g->alignment != 0) std::abort();
    for (int64_t i = 0; i < gguf_get_n_tensors(*g); ++i) {
        const vek_tensor& t = g->tensors[i];
        if (t.n_dims < 1 || t.n_dims > 4 || vek_type_bytes(t.type) == 0) std::abort();
        uint64_t bytes = t.nbytes();
        if (g->data_offset + t.offset + bytes > size) std::abort();  // no overflow: all below size
        if (t.offset % g->alignment != 0) std::abort();
        if (gguf_find_tensor(*g, gguf_get_tensor_name(*g, i)) != i) std::abort();
        // Touch the table's bytes as a loader would.
        const uint8_t* p = data + g->data_offset + t.offset;
        for (uint64_t k = 0; k < bytes; k += 4096) sum += p[k];
        if (bytes) sum += p[bytes - 1];
    }
    volatile uint64_t sink = sum;
    (void)sink;
    return 0;
}
