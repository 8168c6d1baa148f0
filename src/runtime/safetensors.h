// The header of a safetensors file, read the one way every reader of such files uses (the speech
// detector, the voice engine's weights and voice files): a JSON object naming each tensor once, with its
// dtype, shape and byte range in the data that follows, and an optional "__metadata__" of texts. Every
// name, field, dimension and byte range is checked before anything is read from the data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct vek_st_entry {
    std::string name;
    std::string dtype;             // as written ("F32", "I64", ...), one the format defines
    std::vector<uint64_t> shape;   // at most vek_st_max_rank dimensions
    uint64_t begin = 0, end = 0;   // byte range in the data section; end - begin is the shape's bytes
};

struct vek_st_header {
    std::vector<vek_st_entry> entries;                         // header order
    std::vector<std::pair<std::string, std::string>> metadata;  // text members of "__metadata__", in order
};

// Limits of a shape. No dimension is above vek_st_max_dim, and the dimensions multiplied, a zero
// taken as one, stay within vek_st_max_extent: a tensor with no values still has the strides of its
// other dimensions, and those must be numbers a program can hold (a shape [0, 2^62, 2^62] is refused
// although it holds nothing).
inline constexpr size_t vek_st_max_rank = 8;
inline constexpr uint64_t vek_st_max_dim = uint64_t(1) << 32;
inline constexpr uint64_t vek_st_max_extent = uint64_t(1) << 40;

// Bytes per element of a dtype the format defines; 0 for any other name.
uint64_t vek_st_dtype_bytes(std::string_view dtype);

// Reads a header (its JSON text) that describes a data section of data_size bytes. False with the
// reason in `why` when the text is not JSON, a name or a field is given twice, an entry lacks a field or
// has one of the wrong kind, a dtype is unknown, a shape is past the limits above, a byte range lies
// outside the data or does not hold its shape, or two tensors share a byte of the data.
bool vek_st_read_header(std::string_view header, uint64_t data_size, vek_st_header& out, std::string& why);
