// The ONNX model's names (the training code's) and the detector's, in the detector file's order.
#include "vad_convert/vad_convert.h"

namespace {

// One row of the renaming: the tensor's name in the model, its name in the output and the exact
// shape required of it.
struct wanted {
    const char* onnx;
    const char* ours;
    std::vector<int64_t> dims;
};

// Built on the first call and shared afterwards. Row 0 must stay the front transform, because
// vad_from_onnx picks the graph by that row's name; the order of the rows is the order of the
// output tables.
const std::vector<wanted>& names() {
    static const std::vector<wanted> w = {
        {"stft.forward_basis_buffer", "stft.conv.weight", {258, 1, 256}},
        {"encoder.0.reparam_conv.weight", "encoder.0.conv.weight", {128, 129, 3}},
        {"encoder.0.reparam_conv.bias", "encoder.0.conv.bias", {128}},
        {"encoder.1.reparam_conv.weight", "encoder.1.conv.weight", {64, 128, 3}},
        {"encoder.1.reparam_conv.bias", "encoder.1.conv.bias", {64}},
        {"encoder.2.reparam_conv.weight", "encoder.2.conv.weight", {64, 64, 3}},
        {"encoder.2.reparam_conv.bias", "encoder.2.conv.bias", {64}},
        {"encoder.3.reparam_conv.weight", "encoder.3.conv.weight", {128, 64, 3}},
        {"encoder.3.reparam_conv.bias", "encoder.3.conv.bias", {128}},
        {"decoder.rnn.weight_ih", "decoder.lstm.weight_ih_l0", {512, 128}},
        {"decoder.rnn.weight_hh", "decoder.lstm.weight_hh_l0", {512, 128}},
        {"decoder.rnn.bias_ih", "decoder.lstm.bias_ih_l0", {512}},
        {"decoder.rnn.bias_hh", "decoder.lstm.bias_hh_l0", {512}},
        {"decoder.decoder.2.weight", "decoder.output.weight", {1, 128, 1}},
        {"decoder.decoder.2.bias", "decoder.output.bias", {1}},
    };
    return w;
}

// Formats a shape for error messages: {258, 1, 256} gives "[258,1,256]", and no dims give "[]".
std::string dims_text(const std::vector<int64_t>& d) {
    std::string s = "[";
    for (size_t i = 0; i < d.size(); ++i) s += (i ? "," : "") + std::to_string(d[i]);
    return s + "]";
}

}  // namespace

bool vad_from_onnx(const onnx_contents& model, std::vector<vad_maker_table>& tables, std::string& why) {
    tables.clear();
    // The 16 kHz network lives in the graph whose front transform has 258 rows (129 bins, two parts).
    int32_t graph = -1;
    // Only the row count is tested here, after the check for empty dims that makes dims[0] valid.
    // A 258 x 1 x 128 transform would still select its graph, then be refused by the full shape
    // check below.
    for (const onnx_tensor& t : model.tensors)
        if (t.name == names()[0].onnx && t.data_type == 1 && !t.dims.empty() && t.dims[0] == 258) {
            graph = t.graph;
            break;
        }
    if (graph < 0) {
        why = "no 16 kHz network (no stft.forward_basis_buffer of 258 rows)";
        return false;
    }
    for (const wanted& w : names()) {
        const onnx_tensor* found = nullptr;
        // Names can repeat across graphs, so a match counts only in the chosen graph; within it
        // the first one wins.
        for (const onnx_tensor& t : model.tensors)
            if (t.graph == graph && t.name == w.onnx) {
                found = &t;
                break;
            }
        if (!found) {
            why = std::string("the 16 kHz network has no ") + w.onnx;
            return false;
        }
        // Rank and order count too: {128, 1} does not pass for {128}.
        if (found->data_type != 1 || found->dims != w.dims) {
            why = std::string(w.onnx) + " is " + (found->data_type == 1 ? "float32 " : "not float32 ") +
                  dims_text(found->dims) + ", not float32 " + dims_text(w.dims);
            // Tables pushed for earlier rows remain in the output, so callers may use it only
            // after true.
            return false;
        }
        tables.push_back({w.ours, w.dims, found->values});
    }
    return true;
}
