// vek_vad: the speech detector, a small recurrent network over 512-sample windows of 16 kHz sound,
// read from silero_vad.safetensors; gives each window's probability of speech.
#pragma once
#include <string>
#include <vector>

struct vek_vad {
    static constexpr int window = 512;    // new samples per call
    static constexpr int context_n = 64;  // samples carried from the previous window
    static constexpr int bins = 129;      // frequency bins of the front transform
    static constexpr int taps = 256;      // taps per front row
    static constexpr int frames = 4;      // front frames per window
    static constexpr int width = 128;     // LSTM width
    // Encoder layers: input and output channels, stride.
    static constexpr int enc_in[4] = {129, 128, 64, 64};
    static constexpr int enc_out[4] = {128, 64, 64, 128};
    static constexpr int enc_stride[4] = {1, 2, 2, 1};
    // The largest file the loader reads (header included): the network needs about 1.2 MB.
    static constexpr long long max_file_bytes = 64ll << 20;
    // The largest header it reads.
    static constexpr long long max_header_bytes = 16ll << 20;

    const char* front_name = "stft.conv.weight";
    std::vector<float> front;      // 258 rows x 256 taps: rows 0..128 real, 129..257 imaginary
    std::vector<float> enc_w[4];   // [out][in][3]
    std::vector<float> enc_b[4];   // [out]
    std::vector<float> lstm_w_ih;  // 512 x 128, gate blocks input, forget, cell, output
    std::vector<float> lstm_w_hh;  // 512 x 128
    std::vector<float> lstm_b_ih;  // 512
    std::vector<float> lstm_b_hh;  // 512
    std::vector<float> out_w;      // 128
    std::vector<float> out_b;      // 1; holds its value only when loaded
    float hidden[128] = {};
    float cell[128] = {};
    float context[64] = {};
    std::string error;

    // Reads the fifteen tables; false with the reason in `error`. Clears the carried state on success.
    bool load(const std::string& path);
    // Clears the carried state (hidden, cell, context), as after a load.
    void reset();
    // Speech probability in (0, 1) of 512 new samples; updates hidden, cell and context. A detector
    // that is not loaded (out_b empty) gives 0.
    float prob(const float* samples);

    // Packed copies of the tables for the kernels (groups of 8 rows, 8 floats per tap), made by load,
    // and the scratch of one call; kept here so that a call allocates nothing.
    struct packed {
        int rows = 0, rows8 = 0, k = 0;
        std::vector<float> w;  // rows8 / 8 groups x k x 8
        std::vector<float> b;  // rows8 (zero when the table has no bias)
    };
    packed p_front, p_enc[4], p_lstm;
    std::vector<float> scratch;
};
