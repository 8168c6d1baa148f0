// Reading safetensors files: an 8-byte little-endian header length, a JSON header (tensor name ->
// dtype, shape, data_offsets; optional "__metadata__" of texts), then the data. The header is read by the
// reader the speech detector uses too (runtime/safetensors.h), which checks every name, length, offset
// and shape against the file before anything is read; bytes are read out of the file with pread, so
// nothing maps the file and a file truncated later cannot hurt.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/safetensors.h"
#include "tensor/store.h"

class os_read_file;

namespace stts::loader {

// Header lengths above this are refused (100 MiB).
inline constexpr uint64_t max_safetensors_header = 104857600;

// One tensor of the header: name, dtype as written ("F32", "I64", ...), shape, byte range in the data.
using SafetensorsEntry = vek_st_entry;

struct SafetensorsFile {
    std::string path;
    std::vector<SafetensorsEntry> entries;  // header order
    vek_st_metadata metadata;               // the texts of "__metadata__"
    uint64_t data_start = 0;  // file offset of the data section

    // Reads and checks the header; throws tensor::TensorError (naming the path) for a bad file.
    static SafetensorsFile open(const std::string& path);
    // The element type of a kept dtype (F32, F16, BF16), else nothing (the tensor is skipped).
    static std::optional<tensor::DType> kept_type(std::string_view dtype);
    // The stored tensor of an entry of a kept dtype, its bytes read from the file now.
    tensor::StoredTensor stored(const SafetensorsEntry& entry) const;
    // The bytes of one entry, read from the file now.
    std::vector<uint8_t> read(const SafetensorsEntry& entry) const;

    std::shared_ptr<const os_read_file> file;  // the open file (closed with the last copy)
};

// The tensors and metadata of a header (the JSON text), checked against a data section of data_size
// bytes; throws tensor::TensorError with the reason.
void parse_safetensors_header(std::string_view header, uint64_t data_size, SafetensorsFile& out);

}  // namespace stts::loader
