/*
 * Runs speech generation on worker threads and gives the reader a stream of sample blocks.
 * stream_chunks checks the length budget, claims the model and starts either one thread or a pair,
 * where a language-model thread sends latent frames to a decoder thread. Each text chunk steps a
 * Flow begun from a copy of the primed state until Tail or the frame limit ends it. The decoder
 * state restarts per chunk, while the audio chain runs on across them. Errors in the loops travel
 * through the audio channel, and a closed reader shows as a failing send.
 */
#include "synth/generate.h"

#include <algorithm>
#include <limits>

#include "error.h"
#include "utils.h"
#include "stop.h"

namespace stts {

using tensor::Tensor;
using tensor::TensorError;

namespace {

// Bounded queues make a slow reader hold back the decoder, and through it the language model.
constexpr size_t audio_capacity = 4;
constexpr size_t frame_capacity = 16;
constexpr size_t max_batch = 16;

struct FirstAudio {};

bool is_chunk_end(const Frame& f) { return std::holds_alternative<Frame::EndOfChunk>(f.content); }

// The first batch row of a decoded sound tensor, as samples.
std::vector<float> first_row(const Tensor& sound) { return sound.select(0, 0).contiguous().to_vector(); }

// Drops up to `to_drop` leading samples (lowering the count by what was dropped).
void drop_front(std::vector<float>& samples, size_t& to_drop) {
    // With 100 to drop and 80 samples, the block becomes empty and 20 remain for the next one.
    const size_t d = std::min(to_drop, samples.size());
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(d));
    to_drop -= d;
}

// The chain's last samples pushed out by its latency in zeros, less what is still to be dropped;
// nothing when the latency is all still to drop.
std::optional<std::vector<float>> flush(Chain& chain, size_t to_drop) {
    const size_t latency = chain.latency();
    // Dropping the latency at the start and flushing it at the end keeps the sound's length. With
    // a latency of 100 and 20 still to drop, 80 samples come out.
    if (latency <= to_drop) return std::nullopt;
    std::vector<float> tail(latency, 0.0f);
    chain.process(tail);
    drop_front(tail, to_drop);
    return tail;
}

// Runs the frame loop; an unguided generation takes (and at once gives back) a step graph first.
template <class F>
void with_step_graph(GraphPool& pool, bool guided, F&& body) {
    if (!guided) (void)pool.take();
    body();
}

// mimi_state stays as the untouched starting point; the thread decodes on clones of it.
struct DecoderThreadArgs {
    Sender<AudioItem> audio_sender;
    std::shared_ptr<const SpeechModel> model;
    Receiver<Frame> frame_receiver;
    Chain chain;
    MimiDecoderState mimi_state;
    Sender<FirstAudio> first_audio_sender;
};

// Members are destroyed in reverse order, so a fault releases the in-flight guard first.
struct LmThreadArgs {
    Sender<AudioItem> audio_sender;
    Sender<Frame> frame_sender;
    std::shared_ptr<const SpeechModel> model;
    std::shared_ptr<GraphPool> graph_pool;
    TTSState cond_state;
    std::optional<Guidance> guidance;
    std::vector<Chunk> chunks;
    std::unique_ptr<Rng> rng;
    Receiver<FirstAudio> first_audio_receiver;
    InFlight in_flight_guard;
};

struct SingleThreadArgs {
    Sender<AudioItem> audio_sender;
    std::shared_ptr<const SpeechModel> model;
    std::shared_ptr<GraphPool> graph_pool;
    TTSState cond_state;
    std::optional<Guidance> guidance;
    std::vector<Chunk> chunks;
    std::unique_ptr<Rng> rng;
    Chain chain;
    MimiDecoderState mimi_state;
    InFlight in_flight_guard;
};

// Runs f; the engine's and the tensor layer's errors come back as an Error, anything else escapes.
template <class F>
std::optional<Error> caught(F&& f) {
    // Stopped is not converted, so code that passes a stop flag to the decoder must catch it
    // itself.
    try {
        f();
    } catch (const Error& e) {
        return e;
    } catch (const TensorError& e) {
        return Error::from(e);
    }
    return std::nullopt;
}

// Sends one latent per step and an end mark per chunk. Returning early is not an error: it means
// that the decoder or the reader is gone.
void lm_frame_loop(LmThreadArgs& a) {
    const SpeechModel& model = *a.model;
    const float threshold = model.eos_threshold();
    // A stream released by its reader: no further chunk is prompted and no step follows a prompt.
    const std::atomic<bool>* gone = a.audio_sender.receiver_closed();
    auto stopped = [gone] { return gone && gone->load(); };
    for (const Chunk& chunk : a.chunks) {
        if (stopped()) return;
        Flow flow = Flow::start(model, a.cond_state, a.guidance, chunk.tokens, gone);
        if (stopped()) return;
        std::optional<Tensor> previous;
        Tail tail;
        for (uint64_t left = chunk.max_frames; left > 0; --left) {
            // A null previous makes the first step of a chunk start from the beginning-of-sequence
            // input.
            std::pair<Tensor, FrameEos> stepped = flow.step(model, previous ? &*previous : nullptr, *a.rng);
            const bool eos = std::move(stepped.second).resolve(threshold);
            if (!a.frame_sender.send(model.latent_for_mimi(stepped.first))) return;
            // After the generation's very first frame, waits until its sound has been sent, so the
            // decoder handles that frame alone and soonest. Closing the receiver makes this happen
            // once. An empty answer means the decoder left without sending sound.
            if (a.first_audio_receiver.holds()) {
                const bool signalled = a.first_audio_receiver.recv().has_value();
                a.first_audio_receiver.close();
                if (!signalled) return;
            }
            // Tested after the send, so the frame on which the end was detected is heard too.
            if (tail.ends_after(eos, chunk.frames_after_eos)) break;
            previous = std::move(stepped.first);
        }
        if (!a.frame_sender.send(Frame{Frame::EndOfChunk{}})) return;
    }
}

// Turns latents into sound, batching whatever has queued up meanwhile. It finishes normally when
// the frame channel is drained and its sender gone, and only then flushes the chain.
void decoder_thread(DecoderThreadArgs a) {
    const SpeechModel& model = *a.model;
    MimiDecoderState working = a.mimi_state.clone();
    size_t to_drop = a.chain.latency();
    bool receiver_gone = false;
    std::optional<Error> error = caught([&] {
        while (std::optional<Frame> frame = a.frame_receiver.recv()) {
            if (is_chunk_end(*frame)) {
                working = a.mimi_state.clone();
                continue;
            }
            std::vector<Tensor> batch{model.mimi_latent(*frame)};
            bool chunk_end = false;
            // Takes queued frames without waiting: if 5 more are ready after the first, 6 are
            // decoded in one call; if none is, the first goes alone.
            while (batch.size() < max_batch) {
                Receiver<Frame>::TryRecv more = a.frame_receiver.try_recv();
                if (!more.item) break;
                if (is_chunk_end(*more.item)) {
                    // The end mark closes the batch, so frames of two chunks never share a decoder
                    // state. The reset waits until this batch has been decoded.
                    chunk_end = true;
                    break;
                }
                batch.push_back(model.mimi_latent(*more.item));
            }
            // Frames are joined along dimension 1, the time axis.
            const Tensor latents = batch.size() == 1 ? batch.front() : tensor::cat(batch, 1);
            batch.clear();
            // A stream released meanwhile ends the decode part-way: its sound could not be sent anyway.
            std::vector<float> samples;
            try {
                samples = first_row(model.decode_latent(latents, working, a.audio_sender.receiver_closed()));
            } catch (const Stopped&) {
                // This return leaves only the lambda; the flag then keeps the flush below from
                // running.
                receiver_gone = true;
                return;
            }
            a.chain.process(samples);
            drop_front(samples, to_drop);
            if (!a.audio_sender.send(std::move(samples))) {
                receiver_gone = true;
                return;
            }
            // Signals only after the first block was accepted, then drops the sender, as one
            // signal is enough.
            if (a.first_audio_sender.holds()) {
                (void)a.first_audio_sender.send(FirstAudio{});
                a.first_audio_sender.reset();
            }
            if (chunk_end) working = a.mimi_state.clone();
        }
    });
    if (error) {
        (void)a.audio_sender.send(std::move(*error));
    } else if (!receiver_gone) {
        if (std::optional<std::vector<float>> tail = flush(a.chain, to_drop)) (void)a.audio_sender.send(std::move(*tail));
    }
    // Runs on every outcome. Dropping the signal sender wakes a language-model thread still
    // waiting for first audio, and closing the frame receiver fails its pending send. The audio
    // sender goes last, so the reader cannot see the end while this thread holds the model.
    working = MimiDecoderState();
    a.first_audio_sender.reset();
    a.mimi_state = MimiDecoderState();
    a.chain = Chain();
    a.frame_receiver.close();
    a.model.reset();
    a.audio_sender.reset();
}

// The loop of the single generation thread. False when it must stop sending (the receiver is gone or
// its decoding error has been delivered).
void single_frame_loop(SingleThreadArgs& a) {
    const SpeechModel& model = *a.model;
    const float threshold = model.eos_threshold();
    MimiDecoderState working = a.mimi_state.clone();
    // Counted once for the whole generation, not per chunk, because the chain is never restarted.
    size_t to_drop = a.chain.latency();
    for (const Chunk& chunk : a.chunks) {
        Flow flow = Flow::start(model, a.cond_state, a.guidance, chunk.tokens);
        std::optional<Tensor> previous;
        Tail tail;
        for (uint64_t left = chunk.max_frames; left > 0; --left) {
            std::pair<Tensor, FrameEos> stepped = flow.step(model, previous ? &*previous : nullptr, *a.rng);
            std::vector<float> samples;
            // A decoding error is delivered here and the loop returns normally, which skips the
            // flush and leaves generation_thread nothing more to report. Errors from the flow go
            // to generation_thread instead.
            std::optional<Error> failed = caught([&] { samples = first_row(model.decode_latent(stepped.first, working)); });
            if (failed) {
                (void)a.audio_sender.send(std::move(*failed));
                return;
            }
            a.chain.process(samples);
            drop_front(samples, to_drop);
            if (!a.audio_sender.send(std::move(samples))) return;
            const bool eos = std::move(stepped.second).resolve(threshold);
            if (tail.ends_after(eos, chunk.frames_after_eos)) break;
            previous = std::move(stepped.first);
        }
        // The next chunk must not continue from this chunk's decoder history.
        working = a.mimi_state.clone();
    }
    if (std::optional<std::vector<float>> rest = flush(a.chain, to_drop)) (void)a.audio_sender.send(std::move(*rest));
}

// A thread that runs a generation's frame loop (the language-model thread or the single thread): a
// fault goes to the reader; then the generation is no longer in flight, and all it holds is released
// before the sound's sender closes, so a reader that has seen the stream end finds the model free.
template <class Args>
void generation_thread(Args a, void (*frame_loop)(Args&)) {
    std::optional<Error> error =
        caught([&] { with_step_graph(*a.graph_pool, a.guidance.has_value(), [&] { frame_loop(a); }); });
    if (error) (void)a.audio_sender.send(std::move(*error));
    a.in_flight_guard.release();
    // The requires test lets one body serve both argument types; the single thread has neither of
    // these channel ends.
    if constexpr (requires { a.first_audio_receiver; }) a.first_audio_receiver.close();
    a.rng.reset();
    a.chunks.clear();
    a.graph_pool.reset();
    a.cond_state = TTSState();
    a.guidance.reset();
    a.model.reset();
    // The decoder thread's recv ends once this is gone and the queue is empty, which lets it flush
    // the tail.
    if constexpr (requires { a.frame_sender; }) a.frame_sender.reset();
    a.audio_sender.reset();
}

}  // namespace

// Callable only on an rvalue, because a stored logit is moved out. A ready answer ignores the
// threshold.
bool FrameEos::resolve(float threshold) && {
    if (const bool* ends = std::get_if<bool>(&v_)) return *ends;
    const Tensor logits = std::move(std::get<Tensor>(v_));
    return guarded([&] { return first_logit_above(logits, threshold); });
}

Flow Flow::start(const SpeechModel& model, const TTSState& cond_state, const std::optional<Guidance>& guidance,
                 std::span<const uint32_t> ids, const std::atomic<bool>* stop) {
    // The flow advances its own clones, so the caller's primed states can start the next chunk
    // afresh.
    Flow flow{cond_state.clone(), std::nullopt};
    if (guidance) flow.guidance = Guidance{guidance->cfg_coef, guidance->null_state.clone()};
    guarded([&] {
        model.prompt_text(flow.cond_state, ids);
        // A reader that left during the first prompt saves the second one. The flow is then only
        // partly prompted and must not be stepped.
        if (stop && stop->load()) return;
        if (flow.guidance) model.prompt_text_null(flow.guidance->null_state);
    });
    return flow;
}

std::pair<Tensor, FrameEos> Flow::step(const SpeechModel& model, const Tensor* previous, Rng& rng) {
    const StepInput input = previous ? StepInput::from_latent(*previous) : StepInput::bos(1);
    return guarded([&]() -> std::pair<Tensor, FrameEos> {
        // Guided steps advance both states and return a decided end; unguided steps return a logit
        // that is compared with the threshold later.
        if (guidance) {
            std::pair<Tensor, bool> r =
                model.generate_step_cfg(cond_state, guidance->null_state, guidance->cfg_coef, input, rng);
            return {std::move(r.first), FrameEos::ready(r.second)};
        }
        std::pair<Tensor, Tensor> r = model.generate_step_parts(cond_state, input, rng);
        return {std::move(r.first), FrameEos::logit(std::move(r.second))};
    });
}

// Once the countdown is active, later eos values are ignored. With frames_after_eos = 2, the eos
// step stores 1, the next stores 0 and the third returns true, so two frames follow the eos frame.
// With 0 the eos step itself ends the chunk.
bool Tail::ends_after(bool eos, uint64_t frames_after_eos) {
    uint64_t count;
    if (active_) count = count_;
    else if (eos) count = frames_after_eos;
    else return false;
    if (count == 0) return true;
    count_ = count - 1;
    active_ = true;
    return false;
}

SpeechStream stream_chunks(const GenerationSource& source, std::vector<Chunk> chunks, std::unique_ptr<Rng> rng) {
    if (!chunks.empty()) {
        uint64_t need = 0;
        // The largest chunk decides, not the sum, since each starts again from the primed state.
        // Primed 100, 20 tokens and 200 frames need 320. Saturation keeps a huge frame limit from
        // wrapping to a small need.
        for (const Chunk& c : chunks)
            need = std::max(need, saturating_add(saturating_add(source.primed_len, c.tokens.size()), c.max_frames));
        if (need > source.seq_budget) throw Error::budget_too_small(need, source.seq_budget);
    }
    bool idle = false;
    // The exchange tests and claims in one step, so of two simultaneous callers one gets the busy
    // error. Coming after the budget check, a refusal there leaves the flag untouched.
    if (!source.in_flight->compare_exchange_strong(idle, true)) throw Error::busy(busy_text);
    InFlight guard(source.in_flight);
    TTSState cond_state = source.cond_state.clone();
    std::optional<Guidance> guidance;
    if (source.guidance) guidance = Guidance{source.guidance->cfg_coef, source.guidance->null_state.clone()};
    MimiDecoderState mimi_state = guarded([&] { return source.model->init_decoder_state(); });
    Chain chain = Chain::from_modules(source.model->sample_rate(), source.post);
    std::pair<Sender<AudioItem>, Receiver<AudioItem>> audio = channel<AudioItem>(audio_capacity);
    std::vector<Worker> workers;
    try {
        if (!source.single_thread) {
            std::pair<Sender<Frame>, Receiver<Frame>> frames = channel<Frame>(frame_capacity);
            // Capacity 0 is unbounded, so the decoder never waits when it signals.
            std::pair<Sender<FirstAudio>, Receiver<FirstAudio>> first_audio = channel<FirstAudio>(0);
            // The audio sender is copied here and moved below, so both threads can report errors
            // and the stream ends only when both have let go.
            DecoderThreadArgs d{audio.first,           source.model,           std::move(frames.second),
                                std::move(chain),      std::move(mimi_state), std::move(first_audio.first)};
            workers.push_back(Worker::spawn([d = std::move(d)]() mutable { decoder_thread(std::move(d)); }));
            LmThreadArgs l{std::move(audio.first),   std::move(frames.first),  source.model,
                           source.graph_pool,         std::move(cond_state),    std::move(guidance),
                           std::move(chunks),         std::move(rng),           std::move(first_audio.second),
                           std::move(guard)};
            // The language-model thread comes first in the list: it is joined first.
            workers.insert(workers.begin(), Worker::spawn([l = std::move(l)]() mutable {
                               generation_thread(std::move(l), lm_frame_loop);
                           }));
        } else {
            SingleThreadArgs s{std::move(audio.first), source.model,          source.graph_pool,
                               std::move(cond_state),  std::move(guidance),   std::move(chunks),
                               std::move(rng),         std::move(chain),      std::move(mimi_state),
                               std::move(guard)};
            workers.push_back(Worker::spawn(
                [s = std::move(s)]() mutable { generation_thread(std::move(s), single_frame_loop); }));
        }
    } catch (...) {
        // A worker already started stops at its next send or wait; it is joined (with `workers`) before
        // the fault leaves.
        audio.second.close();
        throw;
    }
    // The stream takes the receiver and the workers; from here a failure reaches the caller as an
    // item, not as an exception from this function.
    return SpeechStream(std::move(audio.second), std::move(workers), source.model->sample_rate());
}

}  // namespace stts
