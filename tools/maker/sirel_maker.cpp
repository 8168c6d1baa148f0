/*
 * Builds synthetic files for a voice model: tokenizer JSON, safetensors weights, a GGUF copy of
 * those weights, a config and voice files. The tokenizer text and the safetensors headers are
 * assembled by hand as strings, with one shared helper quoting names and pieces. For a whole
 * folder, one table of sizes drives both the config and the tensor shapes, so the two agree, and
 * one seeded generator supplies the tensor values in call order. The weights are collected in a
 * list first, then written twice from it. Two registered writers expose the tokenizer alone and
 * the whole folder.
 */
#include "maker/sirel_maker.h"

#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>
#include <vector>

#include "maker/maker.h"
#include "os/paths.h"
#include "runtime/gguf.h"

namespace {

std::string json_text(const std::string& s) {
    std::string out = "\"";
    // Reading each byte as unsigned keeps UTF-8 bytes of 0x80 and up out of the control-character
    // branch, so they pass through unchanged. Were they signed, they would compare below 0x20 and
    // come out as broken escapes.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

const char* const space = "\xe2\x96\x81";  // U+2581, the word-start mark

// Words the tokenizers know whole (each written with the word-start mark).
const char* const words[] = {"the", "a", "hello", "world", "is", "of", "and", "to", "in", "it", "I", "you",
                             "that", "this", "good", "morning", "Hello", "World", "sentence", "one", "two",
                             "three", "four", "five", "six", "seven", "eight", "nine", "ten", "It", "The",
                             "This", "we", "speak", "now", "time", "day", "night", "very", "long", "short",
                             "text", "word", "words", "Good", "Yes", "No", "yes", "no", "how", "are", "What",
                             "what", "where", "here", "there", "thank", "Thank"};

// Single characters: letters, digits, punctuation and a few of other scripts.
std::vector<std::string> characters() {
    std::vector<std::string> out = {space};
    for (char c = 'a'; c <= 'z'; ++c) out.emplace_back(1, c);
    for (char c = 'A'; c <= 'Z'; ++c) out.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) out.emplace_back(1, c);
    for (const char* p : {".", ",", "!", "?", "'", "\"", "-", ":", ";", "(", ")", "...", "\xe3\x80\x82",
                          "\xef\xbc\x81", "\xef\xbc\x9f", "\xe3\x80\x81", "\xef\xbc\x8c", "\xe0\xa5\xa4",
                          "\xd8\x9f", "\xe6\x97\xa5", "\xe6\x9c\xac", "\xe8\xaa\x9e", "\xe4\xbd\xa0", "\xe5\xa5\xbd"})
        out.emplace_back(p);
    return out;
}

// The ids 0 to 3 here are fixed text and must match the first four entries of base_pieces(), since
// both tokenizers number their vocabulary by position.
std::string added_tokens() {
    return "[{\"id\":0,\"content\":\"<unk>\",\"special\":true},{\"id\":1,\"content\":\"<s>\",\"special\":true},"
           "{\"id\":2,\"content\":\"</s>\",\"special\":true},{\"id\":3,\"content\":\"<br>\",\"special\":false}]";
}

// The four named tokens come first, then one piece for each byte value, which byte fallback needs
// to spell text the vocabulary lacks. Byte b gets id 4 + b, so <0x41> is id 69, and ordinary
// pieces start at id 260.
std::vector<std::string> base_pieces() {
    std::vector<std::string> out = {"<unk>", "<s>", "</s>", "<br>"};
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        out.emplace_back(name);
    }
    return out;
}

// A piece's id is its position in vocab, so the order of the add calls fixes the ids: base pieces,
// single characters, words, then inner pieces. A unigram model picks the split with the highest
// sum of scores, so the scores are set to make whole words win.
std::string unigram() {
    std::vector<std::pair<std::string, double>> vocab;
    std::set<std::string> seen;
    // A repeated piece is dropped and its first score stays; a second entry would give the same
    // text two ids.
    auto add = [&](const std::string& p, double score) {
        if (seen.insert(p).second) vocab.emplace_back(p, score);
    };
    for (const std::string& p : base_pieces()) add(p, 0.0);
    for (const std::string& c : characters()) add(c, -8.0);
    // Scores fall from -3.00 to -3.57 along the list, still well above any spelling from parts:
    // "the" with its mark costs -3.00 as one piece, but -22 as mark (-8), "th" (-6) and "e" (-8).
    for (size_t i = 0; i < std::size(words); ++i) add(std::string(space) + words[i], -3.0 - 0.01 * static_cast<double>(i));
    // A few pieces inside words.
    for (const char* p : {"ing", "ed", "er", "ll", "th", "re", "st"}) add(p, -6.0);
    std::string out = "{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,\"added_tokens\":" + added_tokens() +
                      ",\"normalizer\":null,"
                      "\"pre_tokenizer\":{\"type\":\"Metaspace\",\"replacement\":\"" +
                      std::string(space) +
                      "\",\"prepend_scheme\":\"always\",\"split\":true},\"post_processor\":null,"
                      "\"decoder\":{\"type\":\"Sequence\",\"decoders\":[{\"type\":\"ByteFallback\"},"
                      "{\"type\":\"Metaspace\",\"replacement\":\"" +
                      std::string(space) +
                      "\",\"prepend_scheme\":\"always\",\"split\":true}]},"
                      "\"model\":{\"type\":\"Unigram\",\"unk_id\":0,\"byte_fallback\":true,\"vocab\":[";
    for (size_t i = 0; i < vocab.size(); ++i) {
        char score[32];
        std::snprintf(score, sizeof score, "%.2f", vocab[i].second);
        out += (i ? ",[" : "[") + json_text(vocab[i].first) + "," + score + "]";
    }
    return out + "]}}";
}

// Here the ids are again positions in vocab, and the priority of a merge is its position in
// merges. The word-start mark is put in by the normalizer (prepend, then replace spaces), where
// the unigram file leaves that to its Metaspace pre-tokenizer.
std::string bpe() {
    std::vector<std::string> vocab;
    std::set<std::string> seen;
    auto add = [&](const std::string& p) {
        if (seen.insert(p).second) vocab.push_back(p);
    };
    for (const std::string& p : base_pieces()) add(p);
    for (const std::string& c : characters()) add(c);
    std::vector<std::pair<std::string, std::string>> merges;
    std::set<std::string> merged;
    for (const char* w : words) {
        // Left to right: the mark with the first letter, then each next letter.
        std::string piece = space;
        // Each word becomes a chain of merges that grows from the mark: for "the", mark+t, then
        // +h, then +e. Stepping one byte at a time works because the words are plain ASCII; a
        // multi-byte letter would be cut into pieces that are not valid UTF-8.
        for (const char* p = w; *p; ++p) {
            const std::string next(1, *p);
            // Words with a common start share their merges, so "this" after "the" adds only the
            // steps for "i" and "s". The merged text is also added to the vocabulary below,
            // because a merge must produce a piece that has an id.
            if (merged.insert(piece + next).second) merges.emplace_back(piece, next);
            piece += next;
            add(piece);
        }
    }
    std::string out = "{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,\"added_tokens\":" + added_tokens() +
                      ",\"normalizer\":{\"type\":\"Sequence\",\"normalizers\":[{\"type\":\"Prepend\",\"prepend\":\"" +
                      std::string(space) +
                      "\"},{\"type\":\"Replace\",\"pattern\":{\"String\":\" \"},\"content\":\"" + std::string(space) +
                      "\"}]},\"pre_tokenizer\":null,\"post_processor\":null,"
                      "\"decoder\":{\"type\":\"Sequence\",\"decoders\":[{\"type\":\"Replace\",\"pattern\":{\"String\":\"" +
                      std::string(space) +
                      "\"},\"content\":\" \"},{\"type\":\"ByteFallback\"},{\"type\":\"Fuse\"},"
                      "{\"type\":\"Strip\",\"content\":\" \",\"start\":1,\"stop\":0}]},"
                      "\"model\":{\"type\":\"BPE\",\"dropout\":null,\"unk_token\":\"<unk>\",\"continuing_subword_prefix\":"
                      "null,\"end_of_word_suffix\":null,\"fuse_unk\":true,\"byte_fallback\":true,\"vocab\":{";
    for (size_t i = 0; i < vocab.size(); ++i) out += (i ? "," : "") + json_text(vocab[i]) + ":" + std::to_string(i);
    out += "},\"merges\":[";
    // Each merge is written as its two halves with a space between. That is unambiguous only
    // because no piece holds a real space; the mark stands in for it.
    for (size_t i = 0; i < merges.size(); ++i)
        out += (i ? "," : "") + json_text(merges[i].first + " " + merges[i].second);
    return out + "]}}";
}

bool write_tokenizer(const maker_args& args, std::string& err) {
    const std::string kind = args.opt("kind", "unigram");
    const std::string text = sirel_tokenizer_json(kind);
    if (text.empty()) {
        err = "sirel-tokenizer: kind must be unigram or bpe";
        return false;
    }
    if (!maker_write_file(args.out, text)) {
        err = "cannot write " + args.out;
        return false;
    }
    return true;
}

}  // namespace

// An unknown kind gives an empty string, which write_tokenizer turns into its error; a new kind
// must be added here and to that message.
std::string sirel_tokenizer_json(const std::string& kind) {
    if (kind == "unigram") return unigram();
    if (kind == "bpe") return bpe();
    return {};
}

MAKER_REGISTER(sirel_tokenizer, "sirel-tokenizer", "Sirel tokenizer.json (kind=unigram|bpe)", write_tokenizer);

// ---- safetensors and model folders -------------------------------------------------------------------

bool sirel_write_safetensors(const std::string& path, const std::vector<sirel_st_tensor>& tensors,
                             const std::map<std::string, std::string>& metadata) {
    // The file is an 8-byte header length, the JSON header, then the raw data of the tensors back
    // to back. Header and data are built side by side, because each header entry needs the offsets
    // its tensor got in the data.
    std::string header = "{";
    std::vector<uint8_t> data;
    bool first = true;
    if (!metadata.empty()) {
        header += "\"__metadata__\":{";
        bool m_first = true;
        for (const auto& [k, v] : metadata) {
            header += (m_first ? "" : ",") + json_text(k) + ":" + json_text(v);
            m_first = false;
        }
        header += "}";
        first = false;
    }
    for (const sirel_st_tensor& t : tensors) {
        // Offsets count from the start of the data area, not of the file. Two F32 tensors of
        // shapes {2,3} and {4} get [0,24] and [24,40].
        const size_t begin = data.size();
        // F32 tensors take their data from values, any other dtype takes the ready-made bytes. The
        // caller must keep the element count in step with shape, which goes into the header as
        // given.
        if (t.dtype == "F32") {
            const auto* p = reinterpret_cast<const uint8_t*>(t.values.data());
            data.insert(data.end(), p, p + t.values.size() * 4);
        } else {
            data.insert(data.end(), t.bytes.begin(), t.bytes.end());
        }
        std::string shape = "[";
        for (size_t i = 0; i < t.shape.size(); ++i) shape += (i ? "," : "") + std::to_string(t.shape[i]);
        header += (first ? "" : ",") + json_text(t.name) + ":{\"dtype\":\"" + t.dtype + "\",\"shape\":" + shape +
                  "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(data.size()) + "]}";
        first = false;
    }
    // Trailing spaces are legal after JSON, so they pad the header to a multiple of 8 and the data
    // then starts on an 8-byte boundary. A header of 61 bytes grows to 64, and the data begins at
    // byte 72.
    header += "}";
    while (header.size() % 8 != 0) header += ' ';
    std::string bytes(8, '\0');
    const uint64_t n = header.size();
    // The length goes out lowest byte first whatever the host's byte order, and it includes the
    // padding: 320 (0x140) is written as 40 01 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) bytes[size_t(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    bytes += header;
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    return maker_write_file(path, bytes);
}

namespace {

// Both sets of sizes in sirel_write_model_folder fill this struct by position, so moving or
// inserting a field silently shifts the numbers after it. The codec halves its width once per
// ratio, so the length of ratios also sets the depth of its convolution stacks.
struct sirel_shapes {
    uint64_t d_model, heads, layers, ff, n_bins, lut_dim, flow_dim, flow_depth, ldim;
    uint64_t codec_dim, filters, codec_d_model, codec_heads, codec_layers, codec_ff;
    std::vector<uint64_t> ratios;
};

// Some numbers here are fixed text that the tensor code repeats: 24000 and 12.5 return in the
// stride calculation, and the conditioners' dim of 8 is the width of their embedding and
// projection inputs. Change them in both places.
std::string sirel_config(const sirel_shapes& s) {
    std::string ratios;
    for (size_t i = 0; i < s.ratios.size(); ++i) ratios += (i ? "," : "") + std::to_string(s.ratios[i]);
    std::ostringstream o;
    o << "{\n  \"flow_lm\": {\"d_model\": " << s.d_model << ", \"num_heads\": " << s.heads << ", \"num_layers\": " << s.layers
      << ", \"dim_feedforward\": " << s.ff << ", \"max_period\": 10000, \"n_bins\": " << s.n_bins
      << ", \"lut_dim\": " << s.lut_dim << ", \"flow_dim\": " << s.flow_dim << ", \"flow_depth\": " << s.flow_depth
      << ", \"ldim\": " << s.ldim << "},\n"
      << "  \"mimi\": {\"channels\": 1, \"sample_rate\": 24000, \"frame_rate\": 12.5, \"dimension\": " << s.codec_dim
      << ", \"quantizer_dimension\": " << s.ldim << ", \"quantizer_output_dimension\": " << s.codec_dim
      << ", \"n_filters\": " << s.filters << ", \"n_residual_layers\": 1, \"ratios\": [" << ratios
      << "], \"kernel_size\": 7, \"last_kernel_size\": 3, \"residual_kernel_size\": 3, \"dilation_base\": 2, "
         "\"compress\": 2, \"transformer_d_model\": "
      << s.codec_d_model << ", \"transformer_num_heads\": " << s.codec_heads << ", \"transformer_num_layers\": "
      << s.codec_layers << ", \"transformer_layer_scale\": 0.01, \"transformer_context\": 250, "
         "\"transformer_max_period\": 10000, \"transformer_dim_feedforward\": "
      << s.codec_ff << "},\n"
      << "  \"conditioners\": [{\"type\": \"lut\", \"name\": \"num_speakers\", \"lut\": {\"n_bins\": 3, \"dim\": 8, "
         "\"tokenizer\": \"noop\", \"possible_values\": [\"1\", \"2\", \"3\"]}},\n"
         "    {\"type\": \"continuous\", \"name\": \"padding_bonus\", \"continuous\": {\"scale_factor\": 1.0, \"dim\": 8, "
         "\"max_period\": 100.0}}],\n"
      << "  \"fuser\": {\"sum\": [\"num_speakers\", \"padding_bonus\"]},\n"
      << "  \"lsd_decode_steps\": 1,\n  \"eos_threshold\": -4.0,\n  \"languages\": [\"en\"]\n}\n";
    return o.str();
}

}  // namespace

bool sirel_write_model_folder(const std::string& folder, bool tiny, uint64_t seed, std::string& err) {
    const sirel_shapes s = tiny ? sirel_shapes{32, 2, 1, 64, 512, 16, 32, 2, 8, 32, 8, 32, 2, 1, 64, {4, 2}}
                                : sirel_shapes{1024, 16, 6, 4096, 4000, 1024, 512, 6, 32, 512, 64, 512, 8, 8, 2048, {8, 6, 5, 4}};
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(os_path(folder + "/voices"), ec);
    fs::create_directories(os_path(folder + "/embeddings"), ec);
    if (ec) {
        err = "cannot make " + folder + ": " + ec.message();
        return false;
    }
    maker_rng rng(seed);
    // All tensors draw from the one generator, so their values depend on the order of the calls; a
    // tensor added in the middle changes those after it for the same seed. The shape is given
    // outermost axis first.
    auto tensor = [&](const std::string& name, std::vector<uint64_t> shape, float scale) {
        sirel_st_tensor t;
        t.name = name;
        t.shape = std::move(shape);
        uint64_t n = 1;
        for (uint64_t d : t.shape) n *= d;
        t.values = maker_random(rng, static_cast<int64_t>(n), scale);
        return t;
    };
    // The weights the loaders of this build read, under their training-time names, and tensors that
    // are only used in training (dropped when the file is opened) or may stay unread.
    std::vector<sirel_st_tensor> weights = {
        tensor("flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight", {s.d_model, s.codec_dim}, 0.05f),
        tensor("flow_lm.flow.w_s_t.weight", {4, 4}, 0.1f),
        tensor("mimi.model.quantizer.vq.codebook", {8, 4}, 0.1f),
        tensor("mimi.model.quantizer.input_proj.weight", {s.ldim, s.codec_dim, 1}, 0.1f),
    };
    // The two streaming transformers: the flow model's backbone and the codec decoder's.
    auto stack = [&](const std::string& prefix, uint64_t layers, uint64_t d, uint64_t ff, bool layer_scale) {
        // The spread shrinks with the root of the input width, so a sum over many inputs keeps
        // about the same size: width 1024 gives 1/32. linear2 reads ff inputs and therefore uses
        // ff instead.
        const float w = 1.0f / std::sqrt(static_cast<float>(d));
        for (uint64_t i = 0; i < layers; ++i) {
            const std::string p = prefix + "layers." + std::to_string(i) + ".";
            weights.push_back(tensor(p + "self_attn.in_proj.weight", {3 * d, d}, w));
            weights.push_back(tensor(p + "self_attn.out_proj.weight", {d, d}, w));
            for (const char* n : {"norm1", "norm2"}) {
                // Weights of one and biases of zero make each norm a plain normalization, with no
                // random scaling on top.
                sirel_st_tensor one = tensor(p + n + ".weight", {d}, 0.0f);
                std::fill(one.values.begin(), one.values.end(), 1.0f);
                weights.push_back(one);
                weights.push_back(tensor(p + n + ".bias", {d}, 0.0f));
            }
            weights.push_back(tensor(p + "linear1.weight", {ff, d}, w));
            weights.push_back(tensor(p + "linear2.weight", {d, ff}, 1.0f / std::sqrt(static_cast<float>(ff))));
            if (layer_scale) {
                weights.push_back(tensor(p + "layer_scale_1.scale", {d}, 0.01f));
                weights.push_back(tensor(p + "layer_scale_2.scale", {d}, 0.01f));
            }
        }
    };
    stack("flow_lm.backbone.", s.layers, s.d_model, s.ff, false);
    // The flow model around its backbone: the text conditioner, two named conditioners, the flow head
    // with its two time embedders, the latent statistics, the start latent and the output layers.
    auto linear = [&](const std::string& p, uint64_t out, uint64_t in, bool bias) {
        weights.push_back(tensor(p + ".weight", {out, in}, 1.0f / std::sqrt(static_cast<float>(in))));
        if (bias) weights.push_back(tensor(p + ".bias", {out}, 0.01f));
    };
    // Despite the name, the values are noise of scale 0.05 around base, so a base of 0 gives a
    // tensor scattered around zero.
    auto ones = [&](const std::string& name, uint64_t n, float base) {
        sirel_st_tensor t = tensor(name, {n}, 0.05f);
        for (float& v : t.values) v += base;
        weights.push_back(t);
    };
    {
        const std::string c = "flow_lm.condition_provider.conditioners.";
        // The table must have a row for each token id. The unigram tokenizer written to the same
        // folder has 412 pieces, which fits the tiny size of 512; a longer word list has to stay
        // below that.
        weights.push_back(tensor(c + "transcript_in_segment.embed.weight", {s.n_bins + 1, s.lut_dim}, 1.0f));
        weights.push_back(tensor(c + "transcript_in_segment.learnt_padding", {1, 1, s.d_model}, 1.0f));
        // The projection exists only when the embedding width differs from the model's: the tiny
        // model maps 16 to 32, while the full one has 1024 on both sides and gets no such tensor.
        if (s.lut_dim != s.d_model) linear(c + "transcript_in_segment.output_proj", s.d_model, s.lut_dim, false);
        weights.push_back(tensor(c + "num_speakers.embed.weight", {4, 8}, 0.2f));
        linear(c + "num_speakers.output_proj", s.d_model, 8, false);
        linear(c + "padding_bonus.output_proj", s.d_model, 8, false);
        const std::string f = "flow_lm.flow.";
        const uint64_t w = s.flow_dim;
        for (int i = 0; i < 2; ++i) {
            const std::string t = f + "time_embed." + std::to_string(i) + ".";
            linear(t + "mlp.0", w, 256, true);
            linear(t + "mlp.2", w, w, true);
            ones(t + "mlp.3.alpha", w, 1.0f);
            sirel_st_tensor freqs = tensor(t + "freqs", {128}, 0.0f);
            // The frequencies fall geometrically from 1 at j = 0 through 0.01 at j = 64 to just
            // above 1/10000. There are 128 of them, half the 256 inputs of mlp.0.
            for (size_t j = 0; j < 128; ++j) freqs.values[j] = std::exp(-std::log(10000.0f) * static_cast<float>(j) / 128.0f);
            weights.push_back(freqs);
        }
        linear(f + "cond_embed", w, s.d_model, true);
        linear(f + "input_proj", w, s.ldim, true);
        for (uint64_t j = 0; j < s.flow_depth; ++j) {
            const std::string b = f + "res_blocks." + std::to_string(j) + ".";
            ones(b + "in_ln.weight", w, 1.0f);
            ones(b + "in_ln.bias", w, 0.0f);
            linear(b + "mlp.0", w, w, true);
            linear(b + "mlp.2", w, w, true);
            linear(b + "adaLN_modulation.1", 3 * w, w, true);
        }
        linear(f + "final_layer.linear", s.ldim, w, true);
        linear(f + "final_layer.adaLN_modulation.1", 2 * w, w, true);
        ones("flow_lm.emb_std", s.ldim, 1.0f);
        ones("flow_lm.emb_mean", s.ldim, 0.0f);
        ones("flow_lm.bos_emb", s.ldim, 0.0f);
        linear("flow_lm.input_linear", s.d_model, s.ldim, false);
        ones("flow_lm.out_norm.weight", s.d_model, 1.0f);
        ones("flow_lm.out_norm.bias", s.d_model, 0.0f);
        linear("flow_lm.out_eos", 1, s.d_model, true);
    }
    stack("mimi.model.decoder_transformer.transformer.", s.codec_layers, s.codec_d_model, s.codec_ff, true);
    stack("mimi.model.encoder_transformer.transformer.", s.codec_layers, s.codec_d_model, s.codec_ff, true);
    // The codec's convolutions: SEANet decoder and encoder (one residual block per layer), the
    // quantizer's output projection, the decoder's upsampling and the encoder's downsampling.
    auto conv = [&](const std::string& p, uint64_t out, uint64_t in, uint64_t k) {
        // The weight is laid out as outputs, inputs, kernel, and each output sums in * k products,
        // hence the spread.
        weights.push_back(tensor(p + ".weight", {out, in, k}, 1.0f / std::sqrt(static_cast<float>(in * k))));
        weights.push_back(tensor(p + ".bias", {out}, 0.01f));
    };
    // A residual block narrows to half the width with a kernel of 3 and widens again with a kernel
    // of 1. The numbers 1 and 3 are positions in the block; 0 and 2 get no tensors.
    auto block = [&](const std::string& p, uint64_t width) {
        conv(p + ".block.1.conv", width / 2, width, 3);
        conv(p + ".block.3.conv", width, width / 2, 1);
    };
    const uint64_t L = s.ratios.size(), F = s.filters;
    {
        const std::string d = "mimi.model.decoder.model.";
        // Here n tracks the position in the layer list, and positions without weights are skipped.
        // With ratios {4,2} and 8 filters, the first convolution gives 32 channels, then come an
        // upsampler at 2 (32 to 16), a block at 3, an upsampler at 5 (16 to 8), a block at 6 and
        // the last convolution at 8. Upsampler weights put the input channels first, unlike conv.
        uint64_t mult = uint64_t(1) << L, n = 1;
        conv(d + "0.conv", F * mult, s.codec_dim, 7);
        for (uint64_t r : s.ratios) {
            const uint64_t W = mult * F;
            weights.push_back(tensor(d + std::to_string(n + 1) + ".convtr.weight", {W, W / 2, 2 * r},
                                     1.0f / std::sqrt(static_cast<float>(W))));
            weights.push_back(tensor(d + std::to_string(n + 1) + ".convtr.bias", {W / 2}, 0.01f));
            n += 2;
            block(d + std::to_string(n), W / 2);
            n += 1;
            mult /= 2;
        }
        conv(d + std::to_string(n + 1) + ".conv", 1, F, 3);
    }
    {
        const std::string e = "mimi.model.encoder.model.";
        // The mirror of the decoder: ratios are taken from the back, width doubles, and the block
        // comes before the resampling step. With ratios {4,2} and 8 filters, that is a block at 1,
        // a convolution at 3 (8 to 16, kernel 4), a block at 4, a convolution at 6 (16 to 32,
        // kernel 8) and the last one at 8.
        uint64_t mult = 1, n = 1;
        conv(e + "0.conv", F, 1, 7);
        for (uint64_t i = 0; i < L; ++i) {
            const uint64_t r = s.ratios[L - 1 - i];
            block(e + std::to_string(n), mult * F);
            n += 1;
            conv(e + std::to_string(n + 1) + ".conv", 2 * mult * F, mult * F, 2 * r);
            n += 2;
            mult *= 2;
        }
        conv(e + std::to_string(n + 1) + ".conv", s.codec_dim, F << L, 3);
    }
    weights.push_back(tensor("mimi.model.quantizer.output_proj.weight", {s.codec_dim, s.ldim, 1}, 0.1f));
    uint64_t hop = 1;
    for (uint64_t r : s.ratios) hop *= r;
    // Times 2 over 25 divides by 12.5 in whole numbers. Ratios {8,6,5,4} give a hop of 960, a rate
    // of 25 and a stride of 2; {4,2} give 8, 3000 and 240. Other ratios must divide evenly, or the
    // stride is rounded down.
    const uint64_t stride = 24000 / hop * 2 / 25;  // the internal rate over 12.5 frames per second
    weights.push_back(tensor("mimi.model.upsample.convtr.convtr.weight", {s.codec_dim, 1, 2 * stride}, 0.1f));
    weights.push_back(tensor("mimi.model.downsample.conv.conv.weight", {s.codec_dim, s.codec_dim, 2 * stride},
                             1.0f / std::sqrt(static_cast<float>(s.codec_dim * 2 * stride))));
    if (!sirel_write_safetensors(folder + "/model.safetensors", weights)) {
        err = "cannot write " + folder + "/model.safetensors";
        return false;
    }
    // The same values as Q8_0 where the last axis allows it, else f32.
    gguf_writer g;
    g.set_str("general.architecture", "sirel");
    for (const sirel_st_tensor& t : weights) {
        // GGUF lists the fastest-moving axis first, so the shape is reversed while the data keeps
        // its order: {3072, 1024} becomes ne {1024, 3072}, with 1024 columns and 3072 rows.
        std::vector<int64_t> ne(t.shape.rbegin(), t.shape.rend());
        const int64_t cols = ne.empty() ? 1 : ne[0];
        const int64_t rows = static_cast<int64_t>(t.values.size()) / std::max<int64_t>(cols, 1);
        // Q8_0 packs values in blocks of 32 along a row, so only rows of a multiple of 32 qualify.
        // Biases of such a length are quantized too, as a single row, while convolution kernels of
        // 7 stay f32.
        if (cols % 32 == 0) {
            g.add_tensor(t.name, VEK_TYPE_Q8_0, ne, maker_quantize(VEK_TYPE_Q8_0, t.values.data(), cols, rows));
        } else {
            const auto* p = reinterpret_cast<const uint8_t*>(t.values.data());
            g.add_tensor(t.name, VEK_TYPE_F32, ne, std::vector<uint8_t>(p, p + t.values.size() * 4));
        }
    }
    if (!g.write(folder + "/model.q8.gguf", err)) return false;
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"config.json", sirel_config(s)},
                                     {"tokenizer.json", sirel_tokenizer_json("unigram")}}) {
        if (!maker_write_file(folder + "/" + name, text)) {
            err = "cannot write " + folder + "/" + name;
            return false;
        }
    }
    // Voices: a ready embedding, latents for the speaker projection, and the default voice.
    if (!sirel_write_safetensors(folder + "/voices/alto.safetensors", {tensor("emb", {1, 5, s.d_model}, 0.5f)}) ||
        !sirel_write_safetensors(folder + "/embeddings/bass.safetensors", {tensor("speaker_wavs", {1, s.codec_dim, 6}, 0.5f)}) ||
        !sirel_write_safetensors(folder + "/default-voice.safetensors", {tensor("emb", {4, s.d_model}, 0.5f)})) {
        err = "cannot write the voice files of " + folder;
        return false;
    }
    // Any earlier failure returns at once and leaves the files already written in the folder.
    return true;
}

namespace {

// voice=NAME: one more voice file under that name (a ready embedding, as alto's).
bool write_model_folder(const maker_args& args, std::string& err) {
    if (!sirel_write_model_folder(args.out, args.tiny(), args.seed, err)) return false;
    const std::string name = args.opt("voice", "");
    if (name.empty()) return true;
    // The name becomes part of a path, so separators and the dot names are refused to keep the
    // copy inside voices. By this point the model folder is already complete.
    if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
        err = "sirel: voice=NAME takes a plain file name";
        return false;
    }
    std::error_code ec;
    // Copying alto's file gives the new voice the same embedding, and overwriting lets a repeated
    // run into the same folder succeed.
    std::filesystem::copy_file(os_path(args.out + "/voices/alto.safetensors"), os_path(args.out + "/voices/" + name + ".safetensors"),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) err = "cannot write the voice " + name + ": " + ec.message();
    return !ec;
}

}  // namespace

MAKER_REGISTER(sirel, "sirel", "Sirel voice model folder (config, weights, tokenizer, voices; voice=NAME adds a voice)",
               write_model_folder);
