// The speech detector: reading silero_vad.safetensors (its header through the shared safetensors reader)
// and the network of one 512-sample window (front transform, four convolutions, one LSTM step) on the
// kernels of vad_kernels.h.
#include "vad/vad.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "os/files.h"
#include "runtime/safetensors.h"
#include "vad/vad_kernels.h"

namespace {

// A shape without its dimensions of size one, which change no value's place: [258, 1, 256] is [258, 256].
std::vector<uint64_t> without_ones(const std::vector<uint64_t>& shape) {
    std::vector<uint64_t> out;
    for (const uint64_t d : shape)
        if (d != 1) out.push_back(d);
    return out;
}

std::string shape_text(const std::vector<uint64_t>& shape) {
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

// Table `name` of float32 values in the shape `dims` (dimensions of size one may be there or not), from
// an entry the header reader has checked (its byte range lies inside the data and holds its shape).
// A table of the right size in another shape, a matrix stored the other way round, is refused: its
// values would land in the wrong places.
bool read_table(const vek_st_header& header, const std::vector<uint8_t>& data, const std::string& name,
                const std::vector<uint64_t>& dims, std::vector<float>& dest, std::string& error) {
    const auto e = std::find_if(header.entries.begin(), header.entries.end(),
                                [&](const vek_st_entry& t) { return t.name == name; });
    if (e == header.entries.end()) {
        error = "no tensor " + name;
        return false;
    }
    if (e->dtype != "F32") {
        error = name + " is not float32";
        return false;
    }
    uint64_t count = 1;
    for (const uint64_t d : dims) count *= d;
    if (e->end - e->begin != 4 * count) {
        error = name + ": " + std::to_string((e->end - e->begin) / 4) + " numbers, " + std::to_string(count) + " expected";
        return false;
    }
    if (without_ones(e->shape) != without_ones(dims)) {
        error = name + ": shape " + shape_text(e->shape) + ", " + shape_text(dims) + " expected";
        return false;
    }
    dest.resize(count);
    std::memcpy(dest.data(), data.data() + e->begin, e->end - e->begin);  // little-endian float32, as stored
    return true;
}

float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

// Sizes inside the scratch area.
constexpr int sig_n = 640;
constexpr int front_rows8 = 264;
constexpr int patch_max = 4 * 129 * 3;

}  // namespace

bool vek_vad::load(const std::string& path) {
    front.clear();
    for (int i = 0; i < 4; ++i) enc_w[i].clear(), enc_b[i].clear();
    lstm_w_ih.clear(), lstm_w_hh.clear(), lstm_b_ih.clear(), lstm_b_hh.clear();
    out_w.clear(), out_b.clear();
    error.clear();

    int open_error = 0;
    std::FILE* f = os_open_file(path, open_error);
    if (!f) {
        error = "can't open " + path + ": " + os_file_error(open_error);
        return false;
    }
    uint64_t file_bytes = 0;
    if (os_regular_file_size(f, file_bytes) && file_bytes > uint64_t(max_file_bytes)) {
        std::fclose(f);
        error = "file too large (over " + std::to_string(max_file_bytes >> 20) + " MiB)";
        return false;
    }
    uint8_t len8[8];
    uint64_t n = 0;
    if (std::fread(len8, 1, 8, f) != 8 || (n = [&] {
                                              uint64_t v = 0;
                                              for (int i = 7; i >= 0; --i) v = (v << 8) | len8[i];
                                              return v;
                                          }()) > uint64_t(max_header_bytes)) {
        std::fclose(f);
        error = "not a safetensors file";
        return false;
    }
    std::string header(n, '\0');
    if (n && std::fread(header.data(), 1, n, f) != n) {
        std::fclose(f);
        error = "short header";
        return false;
    }
    // The data area, read to the end of the file but never beyond the size cap.
    const uint64_t data_cap = static_cast<uint64_t>(max_file_bytes) - 8 - n;
    std::vector<uint8_t> data;
    for (;;) {
        size_t old = data.size();
        data.resize(old + 65536);
        size_t got = std::fread(data.data() + old, 1, 65536, f);
        data.resize(old + got);
        if (data.size() > data_cap) {
            std::fclose(f);
            error = "file too large (over " + std::to_string(max_file_bytes >> 20) + " MiB)";
            return false;
        }
        if (got < 65536) break;
    }
    std::fclose(f);

    // The whole header is checked first, as every reader of these files checks it: each name once, every
    // entry whole, every byte range inside the data and its own.
    vek_st_header h;
    if (!vek_st_read_header(header, data.size(), h, error)) return false;
    if (!read_table(h, data, front_name, {258, 256}, front, error)) return false;
    for (int i = 0; i < 4; ++i) {
        std::string prefix = "encoder." + std::to_string(i) + ".conv.";
        const uint64_t out = uint64_t(enc_out[i]), in = uint64_t(enc_in[i]);
        if (!read_table(h, data, prefix + "weight", {out, in, 3}, enc_w[i], error) ||
            !read_table(h, data, prefix + "bias", {out}, enc_b[i], error))
            return false;
    }
    std::vector<float> last_bias;
    if (!read_table(h, data, "decoder.lstm.weight_ih_l0", {512, 128}, lstm_w_ih, error) ||
        !read_table(h, data, "decoder.lstm.weight_hh_l0", {512, 128}, lstm_w_hh, error) ||
        !read_table(h, data, "decoder.lstm.bias_ih_l0", {512}, lstm_b_ih, error) ||
        !read_table(h, data, "decoder.lstm.bias_hh_l0", {512}, lstm_b_hh, error) ||
        !read_table(h, data, "decoder.output.weight", {128}, out_w, error) ||
        !read_table(h, data, "decoder.output.bias", {1}, last_bias, error))
        return false;

    p_front = vek_vad_pack(front.data(), 258, 256);
    for (int i = 0; i < 4; ++i)
        p_enc[i] = vek_vad_pack(enc_w[i].data(), enc_out[i], enc_in[i] * 3, nullptr, 0, enc_b[i].data());
    p_lstm = vek_vad_pack(lstm_w_ih.data(), 512, 128, lstm_w_hh.data(), 128, lstm_b_ih.data(), lstm_b_hh.data());
    scratch.assign(sig_n + 4 * front_rows8 + 4 * 129 + patch_max + 4 * 128 + 2 * 64 + 64 + 128 + 256 + 512, 0.0f);
    out_b = std::move(last_bias);  // last: the detector counts as loaded from here on
    reset();
    return true;
}

float vek_vad::prob(const float* samples) {
    if (out_b.empty()) return 0.0f;        // not loaded: no scratch, no tables
    float* x = scratch.data();             // 640: context, window, reflection
    float* spec = x + sig_n;               // 4 x 264 front outputs
    float* act0 = spec + 4 * front_rows8;  // 4 x 129 magnitudes
    float* patch = act0 + 4 * 129;         // im2col of one layer
    float* act1 = patch + patch_max;       // 4 x 128
    float* act2 = act1 + 4 * 128;          // 2 x 64
    float* act3 = act2 + 2 * 64;           // 1 x 64
    float* act4 = act3 + 64;               // 1 x 128
    float* lin = act4 + 128;               // 256: LSTM input and old hidden
    float* gates = lin + 256;              // 512

    std::memcpy(x, context, sizeof context);
    std::memcpy(x + 64, samples, window * sizeof(float));
    for (int i = 0; i < 64; ++i) x[576 + i] = x[574 - i];
    std::memcpy(context, samples + window - context_n, sizeof context);

    // Front transform: four frames of 256 samples, hop 128; magnitude of each bin.
    vek_vad_matmul4(p_front, x, 128, spec, front_rows8);
    for (int t = 0; t < frames; ++t) {
        const float* s = spec + t * front_rows8;
        for (int k = 0; k < bins; ++k) act0[t * bins + k] = std::sqrt(s[k] * s[k] + s[bins + k] * s[bins + k]);
    }

    // Encoder: 3-tap convolutions with one zero on each side, strides 1, 2, 2, 1, each with a ReLU.
    const float* in = act0;
    float* outs[4] = {act1, act2, act3, act4};
    int t_in = frames;
    for (int l = 0; l < 4; ++l) {
        const int c = enc_in[l], kk = c * 3, s = enc_stride[l];
        const int t_out = (t_in - 1) / s + 1;
        for (int t = 0; t < t_out; ++t) {
            float* pt = patch + t * kk;
            for (int tap = 0; tap < 3; ++tap) {
                int src = t * s + tap - 1;
                if (src < 0 || src >= t_in) {
                    for (int i = 0; i < c; ++i) pt[i * 3 + tap] = 0.0f;
                } else {
                    const float* row = in + src * c;
                    for (int i = 0; i < c; ++i) pt[i * 3 + tap] = row[i];
                }
            }
        }
        float* out = outs[l];
        vek_vad_matmul_cols(p_enc[l], patch, kk, t_out, out, enc_out[l]);
        for (int i = 0; i < t_out * enc_out[l]; ++i) out[i] = std::max(out[i], 0.0f);
        in = out;
        t_in = t_out;
    }

    // LSTM step: all 512 gate rows from the layer-3 output and the old hidden state.
    std::memcpy(lin, act4, 128 * sizeof(float));
    std::memcpy(lin + 128, hidden, sizeof hidden);
    vek_vad_matmul1(p_lstm, lin, gates);
    float y = out_b[0];
    for (int n = 0; n < width; ++n) {
        float c = sigmoid(gates[128 + n]) * cell[n] + sigmoid(gates[n]) * std::tanh(gates[256 + n]);
        cell[n] = c;
        hidden[n] = sigmoid(gates[384 + n]) * std::tanh(c);
        y += out_w[n] * std::max(hidden[n], 0.0f);
    }
    return sigmoid(y);
}

void vek_vad::reset() {
    std::fill(std::begin(hidden), std::end(hidden), 0.0f);
    std::fill(std::begin(cell), std::end(cell), 0.0f);
    std::fill(std::begin(context), std::end(context), 0.0f);
}
