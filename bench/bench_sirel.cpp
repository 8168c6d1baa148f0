// Speed of the voice engine's model steps at the full model's shapes on one thread. First lines: one
// flow-model backbone step (Q8_0 weights, 6 layers 1024 wide) over a 200-position memory, and one codec
// transformer step (f32, 8 layers 512 wide, 2 positions over a 248-position window), each with the ratio
// of a streaming read of the weights' bytes (measured in the same run) to the step's time. Then, from the
// maker's full model folder: the bytes a guided frame and a step read, one guided frame of the flow model
// (with its parts: one backbone step, the two-row step, the flow head; and again with the flow head's
// int8 copies, an option that is off by default), the codec decoding as real-time factor,
// the two-thread generation's time against the single-thread one's (same text, same seed), and the
// engine's headline figures through the flat interface (Q8_0, as the interpreter speaks): compute
// seconds per second of speech, the first sound of a 12-word sentence, and how long a stop takes. The
// folder's end-of-speech threshold is raised so that random weights speak every chunk to its limit.
#include <immintrin.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "checkpoint/config.h"
#include "flow_lm/flow_lm.h"
#include "loader/weights.h"
#include "maker/sirel_maker.h"
#include "os/files.h"
#include "loader/voices.h"
#include "mimi/mimi.h"
#include "stts.h"
#include "synth/synth.h"
#include "transformer/transformer.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

using namespace stts;
using tensor::Shape;
using tensor::Tensor;
using tensor::WeightPath;
using tensor::WeightSource;
using clock_type = std::chrono::steady_clock;

Tensor random(const Shape& shape, std::mt19937& rng, float scale) {
    std::normal_distribution<float> n(0.0f, scale);
    size_t count = 1;
    for (size_t d : shape) count *= d;
    std::vector<float> v(count);
    for (float& x : v) x = n(rng);
    return Tensor::from_vector(std::move(v), shape);
}

// The best of `rounds` timed runs of f after one untimed; `prepare` runs before each, outside the timing.
double best_time(const std::function<void()>& f, int rounds, const std::function<void()>& prepare = [] {}) {
    prepare();
    f();
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        prepare();
        const auto t0 = clock_type::now();
        f();
        best = std::min(best, std::chrono::duration<double>(clock_type::now() - t0).count());
    }
    return best;
}

volatile uint64_t sink;

void stream_read(const std::vector<uint8_t>& buf) {
    const char* b = reinterpret_cast<const char*>(buf.data());
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t k = 0; k + 128 <= buf.size(); k += 128) {
        a0 = _mm256_add_epi64(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k)));
        a1 = _mm256_add_epi64(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k + 32)));
        a2 = _mm256_add_epi64(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k + 64)));
        a3 = _mm256_add_epi64(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k + 96)));
    }
    const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
    sink = sink + uint64_t(_mm256_extract_epi64(s, 0));
}

// Random layer weights under "layers.i" for a stack; returns the bytes the step reads in `bytes_per_weight`.
double fill_stack(WeightSource& s, size_t layers, size_t d, size_t qkv_out, size_t ff, bool layer_scale, std::mt19937& rng) {
    double weights = 0;
    for (size_t i = 0; i < layers; ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        s.insert(p + "self_attn.in_proj.weight", random({qkv_out, d}, rng, 0.02f));
        s.insert(p + "self_attn.out_proj.weight", random({d, d}, rng, 0.02f));
        s.insert(p + "linear1.weight", random({ff, d}, rng, 0.02f));
        s.insert(p + "linear2.weight", random({d, ff}, rng, 0.02f));
        for (const char* n : {"norm1", "norm2"}) {
            s.insert(p + n + ".weight", Tensor::full({d}, 1.0f));
            s.insert(p + n + ".bias", Tensor::zeros({d}));
        }
        if (layer_scale) {
            s.insert(p + "layer_scale_1.scale", Tensor::full({d}, 0.01f));
            s.insert(p + "layer_scale_2.scale", Tensor::full({d}, 0.01f));
        }
        weights += double(qkv_out * d + d * d + 2 * ff * d);
    }
    return weights;
}

}  // namespace

int main() {
    os_keep_freed_memory();  // as the program does first thing
    std::printf("cores %u (each model step on one thread; speech uses the generation's two)\n", std::thread::hardware_concurrency());
    std::mt19937 rng(1);

    // The flow model's backbone, Q8_0.
    double flow_ms, flow_ratio;
    {
        auto source = std::make_shared<WeightSource>();
        const double weights = fill_stack(*source, 6, 1024, 3072, 4096, false, rng);
        const StreamingTransformer st = StreamingTransformer::load(WeightPath(source), 1024, 16, 6, std::nullopt, 4096,
                                                                   std::nullopt, 10000.0f,
                                                                   StreamingTransformer::FlowAttention{1024, 16}, WeightType::Q8_0);
        source.reset();
        StreamingTransformerState base = st.init_state(1, 256);
        st.forward(random({1, 200, 1024}, rng, 1.0f), base);
        const Tensor x = random({1, 1, 1024}, rng, 1.0f);
        StreamingTransformerState s;
        const double t = best_time([&] { (void)st.forward(x, s); }, 20, [&] { s = base; });
        const std::vector<uint8_t> bytes(static_cast<size_t>(weights / 32 * 34), 1);
        const double read = best_time([&] { stream_read(bytes); }, 20);
        flow_ms = t * 1e3;
        flow_ratio = read / t;
        std::printf("flow backbone step (Q8_0, 6 x 1024, memory 200): %.2f ms; streaming read of its %.0f MiB: %.2f ms\n",
                    flow_ms, bytes.size() / 1048576.0, read * 1e3);
    }

    // The codec decoder's transformer, f32, two positions per step over a full window.
    double codec_ms, codec_ratio;
    {
        auto source = std::make_shared<WeightSource>();
        const double weights = fill_stack(*source, 8, 512, 1536, 2048, true, rng);
        const StreamingTransformer st = StreamingTransformer::load(WeightPath(source), 512, 8, 8, 0.01, 2048, 250, 10000.0f,
                                                                   std::nullopt);
        source.reset();
        StreamingTransformerState base = st.init_state(1, 0);
        st.forward(random({1, 250, 512}, rng, 1.0f), base);
        const Tensor x = random({1, 2, 512}, rng, 1.0f);
        const double t = best_time([&] {
            StreamingTransformerState s = base;
            (void)st.forward(x, s);
        }, 20);
        const std::vector<uint8_t> bytes(static_cast<size_t>(weights * 4), 1);
        const double read = best_time([&] { stream_read(bytes); }, 20);
        codec_ms = t * 1e3;
        codec_ratio = read / t;
        std::printf("codec transformer step (f32, 8 x 512, 2 positions, window 250): %.2f ms; streaming read of its %.0f MiB: %.2f ms\n",
                    codec_ms, bytes.size() / 1048576.0, read * 1e3);
    }

    // The full-size codec decoding latent frames as the generation does: 16 frames per call, f32 and with
    // the int8 copies, from the maker's full model folder.
    double realtime = 0, realtime_q8 = 0, frame_ms = 0, first_audio_ms = 0, speech_realtime = 0, two_thread_ratio = 0;
    double sirel_rtf = 0, sirel_first_ms = 0, sirel_stop_ms = 0, frame_q8_head_ms = 0, speech_q8_head_rtf = 0;
    double two_row_over_one = 0, head_cold_over_one = 0, frame_bytes_floor = 0;
    {
        const std::string folder = std::filesystem::temp_directory_path() / ("sirel_bench_" + std::to_string(getpid()));
        std::string err;
        if (!sirel_write_model_folder(folder, false, 3, err)) {
            std::printf("cannot write the model folder: %s\n", err.c_str());
            return 1;
        }
        {  // random weights would end speech at once: raise the end-of-speech threshold
            std::ifstream in(folder + "/config.json");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const size_t at = text.find("\"eos_threshold\": ");
            const size_t end = text.find(',', at);
            if (at != std::string::npos && end != std::string::npos)
                text.replace(at, end - at, "\"eos_threshold\": 1000000.0");
            std::ofstream(folder + "/config.json") << text;
        }
        const TTSConfig config = checkpoint::read_config(folder + "/config.json");
        const auto weights = loader::load_weights(folder + "/model.safetensors");
        MimiDecoder dec = MimiDecoder::load(weights.pp("mimi"), config.mimi_with_gelu(config.mimi));
        // One guided frame of the full flow model (Q8_0 backbone): the backbone on the conditional and the
        // null state over a 200-position memory, then the flow head's LSD steps on the guided vector.
        {
            const auto q8 = loader::load_weights(folder + "/model.q8.gguf");
            {  // the bytes a frame and a step must read, whatever the kernels: the floor of their ratio
                double backbone = 0, head = 0;
                for (const std::string& key : q8.source()->keys()) {
                    const Shape shape = q8.source()->shape_of(key);
                    size_t n = 1;
                    for (size_t e : shape) n *= e;
                    if (key.starts_with("flow_lm.transformer.") && shape.size() == 2)
                        backbone += double(n) / 32 * 34;  // the matrices, as Q8_0
                    else if (key.starts_with("flow_lm.flow_net."))
                        head += double(n) * 4;  // f32
                }
                const double cache_row = double(config.flow_lm.num_layers) * 2 * 200 * config.flow_lm.d_model * 4;
                frame_bytes_floor = (backbone + 2 * cache_row + head) / (backbone + cache_row);
                std::printf("bytes read: backbone %.1f MB, memory of 200 positions %.1f MB a row, flow head %.1f MB: "
                            "a guided frame reads %.2f x a step's bytes\n",
                            backbone / 1e6, cache_row / 1e6, head / 1e6, frame_bytes_floor);
            }
            FlowLM flow = FlowLM::load(q8.pp("flow_lm"), nullptr, config, {}, WeightType::Q8_0);
            const size_t d = config.flow_lm.d_model;
            TTSState cond = flow.init_state(1, 256), null = flow.init_state(1, 256);
            const Tensor none = Tensor::zeros({1, 0, d});
            flow.backbone(random({1, 200, d}, rng, 1.0f), none, 200, cond);
            flow.backbone(random({1, 200, d}, rng, 1.0f), none, 200, null);
            const Tensor latent = random({1, 1, config.flow_lm.ldim}, rng, 1.0f);
            NormalRng noise(0.7f, 5);
            // Each timed run starts from the same states (clones share the buffers; a run writes only
            // past their filled prefix), made outside the timing as a generation keeps its own.
            TTSState c, n;
            const auto fresh_states = [&] {
                c = cond.clone();
                n = null.clone();
            };
            const auto guided_frame = [&] {
                (void)flow.sample_next_latent_cfg(StepInput::from_latent(latent), none, c, n, 1.5f,
                                                  config.lsd_decode_steps, noise, config.eos_threshold);
            };
            frame_ms = 1e3 * best_time(guided_frame, 20, fresh_states);
            std::printf("flow model guided frame (Q8_0 backbone twice, flow head %zu step(s)): %.2f ms\n",
                        static_cast<size_t>(config.lsd_decode_steps), frame_ms);
            // Where a frame's time goes: one backbone step of the model, the two-row step of the guided
            // frame, and the flow head's LSD decode on one vector.
            const Tensor x = random({1, 1, d}, rng, 1.0f);
            const double one_ms = 1e3 * best_time([&] { (void)flow.backbone(x, none, 1, c); }, 20, fresh_states);
            StreamingTransformerState* rows_of[2] = {&c.transformer_state, &n.transformer_state};
            const Tensor two_rows = tensor::cat(std::vector<Tensor>{x.reshape({1, 1, d}), x.reshape({1, 1, d})}, 0);
            const double two_ms =
                1e3 * best_time([&] { (void)flow.transformer().step_rows(two_rows, rows_of); }, 20, fresh_states);
            // The flow head alone keeps its weights in the caches from one run to the next; in a frame
            // the backbone's reads have pushed them out, so it is timed again after reading a buffer
            // larger than the caches give one core, as a frame finds them.
            const Tensor g = random({1, flow.cond_dim()}, rng, 1.0f);
            const auto head = [&] { (void)flow.sample_from(g, 1, config.lsd_decode_steps, noise); };
            const double head_ms = 1e3 * best_time(head, 20);
            const std::vector<uint8_t> other(size_t{256} << 20, 1);
            const double head_cold_ms = 1e3 * best_time(head, 20, [&] { stream_read(other); });
            std::printf("  of which: backbone step %.2f ms, two-row step %.2f ms, flow head (eos and LSD) %.2f ms from "
                        "memory (%.2f ms with its weights in the caches)\n",
                        one_ms, two_ms, head_cold_ms, head_ms);
            two_row_over_one = two_ms / one_ms;
            head_cold_over_one = head_cold_ms / one_ms;
            // The same with the flow head's int8 copies (an option, off by default).
            flow.quantize_flow_head();
            frame_q8_head_ms = 1e3 * best_time(guided_frame, 20, fresh_states);
            std::printf("  with the flow head's int8 copies (option, off by default): frame %.2f ms\n", frame_q8_head_ms);
        }
        // Whole sentences through the synthesiser, as the interpreter speaks them.
        {
            SynthBuilder b(config, folder + "/model.q8.gguf", preprocess::Normalize());
            b.tokenizer_file = folder + "/tokenizer.json";
            b.quant = Quant::Q8_0;
            b.device = DeviceKind::Cpu;
            for (const auto& [name, file] : loader::checkpoint_voices(folder)) b.voices.emplace_back(name, file);
            Synth synth = std::move(b).build();
            const char* text = "Good morning. It is a fine day, and we speak now of the time that is here.";
            SpeechOptions options;
            options.seed = 4;
            size_t samples = 0;
            double first = 0;
            const double total = best_time([&] {
                const auto t0 = clock_type::now();
                SpeechStream stream = synth->stream_with(text, options);
                samples = 0;
                first = 0;
                while (auto chunk = stream.next()) {
                    if (!chunk->empty() && first == 0)
                        first = std::chrono::duration<double>(clock_type::now() - t0).count();
                    samples += chunk->size();
                }
            }, 2);
            first_audio_ms = first * 1e3;
            speech_realtime = double(samples) / synth->sample_rate() / total;
            {  // the same speech with the flow head's int8 copies
                SynthBuilder bq(config, folder + "/model.q8.gguf", preprocess::Normalize());
                bq.tokenizer_file = folder + "/tokenizer.json";
                bq.quant = Quant::Q8_0;
                bq.device = DeviceKind::Cpu;
                bq.quantize_flow_head = true;
                for (const auto& [name, file] : loader::checkpoint_voices(folder)) bq.voices.emplace_back(name, file);
                Synth sq = std::move(bq).build();
                size_t n = 0;
                const double t = best_time([&] {
                    SpeechStream stream = sq->stream_with(text, options);
                    n = 0;
                    while (auto chunk = stream.next()) n += chunk->size();
                }, 2);
                speech_q8_head_rtf = t / (double(n) / sq->sample_rate());
            }
            // The same plan and noise on a session, in each thread mode.
            const Session session = synth->session_default(options);
            const SessionOf& r = session.record();
            const std::vector<Chunk> chunks =
                plan::chunks(*r.model->flow_lm.conditioner().tokenizer(), text, r.normalize, 50, r.frame_rate);
            auto seconds = [&](bool single) {
                const GenerationSource source{std::make_shared<ModelSpeech>(r.model), r.state, r.guidance, r.post,
                                              r.in_flight, r.graph_pool, r.seq_budget, r.primed_len, single};
                return best_time([&] { (void)collect(stream_chunks(source, chunks, std::make_unique<NormalRng>(0.3f, 4))); }, 2);
            };
            two_thread_ratio = seconds(true) / seconds(false);
            std::printf("speech (Q8_0, %.2f s of sound): first sound after %.1f ms, %.2f x real time; two threads %.2f x "
                        "faster than one\n",
                        double(samples) / synth->sample_rate(), first_audio_ms, speech_realtime, two_thread_ratio);
            std::printf("speech with the flow head's int8 copies: %.3f s of compute per s of speech (%.3f without)\n",
                        speech_q8_head_rtf, 1.0 / speech_realtime);
        }
        // The flat interface, as the interpreter speaks.
        {
            SttsHandle* h = stts_new(folder.c_str(), STTS_UNIT_CPU, "en");
            if (!h) {
                std::printf("stts_new failed: %s\n", stts_last_error(nullptr));
                return 1;
            }
            struct Listen {
                size_t chunks = 0, stop_after = 0;
                clock_type::time_point stopped{};
            };
            auto listen = [](const float*, size_t, void* user) {
                auto* l = static_cast<Listen*>(user);
                if (++l->chunks != l->stop_after) return true;
                l->stopped = clock_type::now();
                return false;
            };
            SttsStats st{};
            double compute = 0, spoken = 0, first = 1e30, stop = 1e30;
            for (int round = 0; round < 3; ++round) {
                stts_set_seed(h, uint64_t(round));
                Listen whole;
                const auto t0 = clock_type::now();
                if (!stts_speak(h, "Good morning. It is a fine day, and we speak now of the time that is here.", listen,
                                &whole, &st))
                    std::printf("stts_speak failed: %s\n", stts_last_error(h));
                compute += std::chrono::duration<double>(clock_type::now() - t0).count();
                spoken += double(st.samples) / 24000.0;
                Listen twelve;
                twelve.stop_after = 1;
                (void)stts_speak(h, "Good morning everyone, and thank you all for coming to the meeting.", listen, &twelve, &st);
                first = std::min(first, st.first_audio_ms);
                Listen cut;
                cut.stop_after = 6;  // mid-sentence, with both threads busy
                (void)stts_speak(h, "Good morning. It is a fine day, and we speak now of the time that is here.", listen,
                                 &cut, &st);
                stop = std::min(stop, 1e3 * std::chrono::duration<double>(clock_type::now() - cut.stopped).count());
            }
            stts_free(h);
            sirel_rtf = compute / spoken;
            sirel_first_ms = first;
            sirel_stop_ms = stop;
            std::printf("flat interface: %.3f s of compute per s of speech, first sound of a 12-word sentence after %.1f ms, "
                        "stopped within %.1f ms\n",
                        sirel_rtf, sirel_first_ms, sirel_stop_ms);
        }
        std::filesystem::remove_all(folder);
        const Tensor latents = random({1, config.mimi.dimension, 64}, rng, 1.0f);
        auto run = [&] {
            MimiDecoderState s = dec.init_state(1, 0);
            for (size_t at = 0; at < 64; at += 16) (void)dec.decode_from_latent_step(latents.narrow(2, at, 16), s);
        };
        const double seconds_of_sound = 64.0 / config.mimi.frame_rate;
        realtime = seconds_of_sound / best_time(run, 3);
        dec.quantize_q8();
        realtime_q8 = seconds_of_sound / best_time(run, 3);
        std::printf("codec decoding (24 kHz, 64 frames in calls of 16): %.1f x real time in f32, %.1f x with int8 copies\n",
                    realtime, realtime_q8);
    }

    std::printf("flowlm_step_ms %.3f\n", flow_ms);
    std::printf("flowlm_step_read_ratio %.3f\n", flow_ratio);
    std::printf("flowlm_frame_ms %.3f\n", frame_ms);
    std::printf("flowlm_frame_over_step %.3f\n", frame_ms / flow_ms);
    // What the bytes alone allow that ratio: a step's weights and memory against a frame's, the flow head's included.
    std::printf("flowlm_frame_over_step_bytes %.3f\n", frame_bytes_floor);
    std::printf("flowlm_frame_q8_head_ms %.3f\n", frame_q8_head_ms);
    // A guided frame's parts against the model's own one-row backbone step, in the same minutes.
    std::printf("flowlm_two_row_over_step %.3f\n", two_row_over_one);
    std::printf("flowlm_head_over_step %.3f\n", head_cold_over_one);
    std::printf("speech_rtf_q8_head %.3f\n", speech_q8_head_rtf);
    std::printf("codec_step_ms %.3f\n", codec_ms);
    std::printf("codec_step_read_ratio %.3f\n", codec_ratio);
    std::printf("codec_x_realtime %.2f\n", realtime);
    std::printf("codec_x_realtime_int8 %.2f\n", realtime_q8);
    std::printf("speech_first_audio_ms %.1f\n", first_audio_ms);
    std::printf("speech_x_realtime %.2f\n", speech_realtime);
    std::printf("speech_two_thread_speedup %.2f\n", two_thread_ratio);
    std::printf("sirel_rtf %.3f\n", sirel_rtf);
    std::printf("sirel_first_audio_ms %.1f\n", sirel_first_ms);
    std::printf("sirel_stop_ms %.1f\n", sirel_stop_ms);
    return 0;
}
