// Orsek's input recorder: with VEK_REC naming a folder, the per-token and batch passes append the
// vectors that enter each layer's weight tables to one half-float file per layer and kind.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct vek_recorder {
    // Kinds, numbered as VEK_REC_SLOT numbers them.
    enum : int32_t { in = 0, conv_out = 1, attn_out = 2, ffn_in = 3, ffn_down = 4, kinds = 5 };

    std::string dir;
    int64_t every = 1;             // record one position in this many
    int64_t count = 0;             // positions passed through the model since the recorder was made
    int32_t slot = -1;             // the one kind recorded; negative: all; kinds or more: none
    std::vector<FILE*> files;      // layer x kinds + kind; null until first used
    std::vector<uint16_t> halves;  // one row's conversion buffer

    // The process's recorder, or null when recording is off. Made once, at the first call, from
    // VEK_REC, VEK_REC_EVERY and VEK_REC_SLOT; never freed.
    static vek_recorder* get();
    // Tests: when set, get() gives this recorder instead.
    static inline vek_recorder* stand_in = nullptr;

    // A recorder for these settings (the variables' texts, each may be null); null when dir is null or
    // empty. Prints the recording line.
    static vek_recorder* make(const char* dir, const char* every, const char* slot);
    static const char* kind_name(int32_t kind);  // "in", "conv_out", ... ; "?" outside 0..4
    // File of one layer and kind: dir + "/L" + layer + "." + name + ".f16".
    std::string path(int32_t layer, int32_t kind) const;

    // Offers n rows of `width` floats (row i at rows + i x stride) for positions first .. first + n - 1;
    // the positions that are multiples of `every` are appended. A file that cannot be opened ends the
    // process with exit code 1.
    void rows(int32_t layer, int32_t kind, const float* rows, int32_t width, int32_t n, uint64_t stride, int64_t first);
    // One row at the current position.
    void row(int32_t layer, int32_t kind, const float* v, int32_t width) { rows(layer, kind, v, width, 1, 0, count); }

    vek_recorder() = default;
    vek_recorder(const vek_recorder&) = delete;
    vek_recorder& operator=(const vek_recorder&) = delete;
    ~vek_recorder();
};
