// Seeds shared by the fuzz targets that read safetensors files: a file around a header, and headers as
// large as a reader takes whose values a reader must not build into memory (made when the run starts,
// not kept in the tree).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The file: 8-byte little-endian header length, then the header (and no data).
inline std::string safetensors_seed_file(const std::string& header) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += char(uint64_t(header.size()) >> (8 * i) & 255);
    return out + header;
}

// `open`, then "0,0,0,..." and `close`, `size` bytes in all (blanks fill what a last item cannot).
inline std::string safetensors_seed_zeros(const std::string& open, size_t size, const std::string& close) {
    std::string h = open + "0";
    h.reserve(size);
    while (h.size() + 2 + close.size() <= size) h += ",0";
    h.append(size - h.size() - close.size(), ' ');
    return h + close;
}

// A header of `size` bytes that is one array of zeros, and one of a tensor whose entry holds as many
// zeros in a field the format does not define: both refused where the zeros begin.
inline std::string safetensors_seed_array(size_t size) { return safetensors_seed_zeros("[", size, "]"); }
inline std::string safetensors_seed_note(size_t size) {
    return safetensors_seed_zeros(R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[0,0],"note":[)", size, "]}}");
}
