// The header of a safetensors file, read the one way every reader of such files uses (the speech
// detector, the voice engine's weights and voice files): a JSON object naming each tensor once, with its
// dtype, shape and byte range in the data that follows, and an optional "__metadata__" of texts. Every
// name, field, dimension and byte range is checked before anything is read from the data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct vek_st_entry {
    std::string name;
    std::string dtype;             // as written ("F32", "I64", ...), one the format defines
    std::vector<uint64_t> shape;   // at most vek_st_max_rank dimensions
    uint64_t begin = 0, end = 0;   // byte range in the data section; end - begin is the shape's bytes
};

// The members of "__metadata__", each a text naming a text, in file order. They are kept as one text
// with where each key and value ends, so that a header of many small members costs a few bytes for each.
struct vek_st_metadata {
    std::string text;            // every key and its value, back to back
    std::vector<uint64_t> ends;  // the end in `text` of member 0's key, of its value, of member 1's key, ...

    size_t size() const { return ends.size() / 2; }
    std::string_view key(size_t i) const;
    std::string_view value(size_t i) const;
    // The value of `key`, or nothing when no member has that key.
    std::optional<std::string_view> find(std::string_view key) const;
};

struct vek_st_header {
    std::vector<vek_st_entry> entries;  // header order
    vek_st_metadata metadata;
};

// Limits of a shape. No dimension is above vek_st_max_dim, and the dimensions multiplied, a zero
// taken as one, stay within vek_st_max_extent: a tensor with no values still has the strides of its
// other dimensions, and those must be numbers a program can hold (a shape [0, 2^62, 2^62] is refused
// although it holds nothing).
inline constexpr size_t vek_st_max_rank = 8;
inline constexpr uint64_t vek_st_max_dim = uint64_t(1) << 32;
inline constexpr uint64_t vek_st_max_extent = uint64_t(1) << 40;

// Bits per element of a dtype the format defines (4 for F4, 6 for the F6 kinds, 8 and up for the rest);
// 0 for any other name.
uint64_t vek_st_dtype_bits(std::string_view dtype);

// Reads a header (its JSON text) that describes a data section of data_size bytes (UINT64_MAX when the
// header is read without its file). False with the reason in `why` when the text is not JSON, a name or
// a field is given twice, an entry lacks a field, has one of the wrong kind or one the format does not
// define, a dtype is unknown, a shape is past the limits above, a shape's bits are not a whole number of
// bytes, a byte range lies outside the data or does not hold its shape, two tensors share a byte of the
// data, or a member of "__metadata__" is not a text.
//
// The header is checked as it is read, and only what it describes is kept: the memory and time taken
// grow with its tensors and metadata texts, never with values it is refused for (a value of the wrong
// kind is refused where it begins, a shape past the rank limit at its ninth dimension).
bool vek_st_read_header(std::string_view header, uint64_t data_size, vek_st_header& out, std::string& why);
