// The flat C interface over the engine. Every function converts its texts (invalid UTF-8 becomes
// U+FFFD), calls one engine operation and keeps the failure's text as the last error; nothing thrown
// inside crosses this boundary.
#include <cmath>
#include <exception>
#include <optional>
#include <string>

#include "engine.h"
#include "error.h"
#include "runtime/per_thread.h"
#include "stts.h"
#include "utils.h"

// One engine with the texts lent to the host. Both blocks are built once in stts_new and not
// changed afterwards, so pointers to them hold until stts_free. The last error is replaced by the
// next failure and is not cleared by a success, so it means something only after a call that
// failed.
struct SttsHandle {
    stts::Engine engine;
    std::string voices_block;
    std::string languages_block;
    std::optional<std::string> last_error;
};

namespace {

// The last failure of this thread's calls without a handle (stts_new).
struct NewError {
    std::optional<std::string> text;
};
std::optional<std::string>& last_new_error() { return vek_per_thread<NewError>().text; }

// The text as UTF-8 (invalid sequences replaced).
std::string text_of(const char* s) { return stts::utf8_encode(stts::utf8_decode(s)); }

// An error text as handed out: a NUL inside becomes a space.
std::string c_string(std::string message) {
    // The host reads up to the first NUL, so one inside would cut the message short.
    for (char& c : message)
        if (c == '\0') c = ' ';
    return message;
}

// Each name ends with a NUL and one more closes the block: "ann" and "bob" become ann, NUL, bob,
// NUL, NUL. A reader walks from name to name until it meets an empty one; with no names the block
// is empty from the start.
std::string nul_separated(const std::vector<std::string>& names) {
    std::string block;
    for (const std::string& n : names) {
        block += n;
        block.push_back('\0');
    }
    block.push_back('\0');
    return block;
}

// Runs f; on failure stores its text through `store` and answers false.
template <class F, class S>
bool guarded(F&& f, S&& store) {
    try {
        f();
        return true;
    } catch (const stts::Error& e) {
        // The engine's own errors are passed on as worded; the branches below mark everything else
        // as internal.
        store(c_string(e.text()));
    } catch (const std::exception& e) {
        store(c_string(std::string("internal error: ") + e.what()));
    } catch (...) {
        store(std::string("internal error: unknown"));
    }
    return false;
}

// A handle's error store (a null handle cannot hold one: the thread's text takes it).
auto store_in(const SttsHandle* handle) {
    return [handle](std::string text) {
        if (handle) const_cast<SttsHandle*>(handle)->last_error = std::move(text);
        else last_new_error() = std::move(text);
    };
}

// Answers true when the pointer is null, with the reason already stored, so callers can chain
// checks with || and stop at the first null.
bool refuse_null(const void* p, const SttsHandle* handle, const char* what) {
    if (p) return false;
    store_in(handle)(std::string(what) + " is null");
    return true;
}

}  // namespace

extern "C" {

SttsHandle* stts_new(const char* model_folder, uint32_t compute_unit, const char* language) {
    if (refuse_null(model_folder, nullptr, "the model folder") || refuse_null(language, nullptr, "the language"))
        return nullptr;
    SttsHandle* made = nullptr;
    guarded(
        [&] {
            stts::Engine engine = stts::Engine::open(text_of(model_folder), compute_unit, text_of(language));
            auto handle = std::make_unique<SttsHandle>();
            // The blocks are made before the engine is moved into the handle, since the move takes
            // its lists along.
            handle->voices_block = nul_separated(engine.voices);
            handle->languages_block = nul_separated(engine.languages);
            handle->engine = std::move(engine);
            // Ownership leaves the smart pointer last: if an earlier step throws, the half-filled
            // handle is freed and the result stays null.
            made = handle.release();
        },
        store_in(nullptr));
    return made;
}

void stts_free(SttsHandle* handle) { delete handle; }

const char* stts_last_error(const SttsHandle* handle) {
    // Calls refused for a null handle leave their reason in the thread's text, so it is read with
    // a null handle on the same thread.
    const std::optional<std::string>& e = handle ? handle->last_error : last_new_error();
    return e ? e->c_str() : nullptr;
}

bool stts_set_voice(SttsHandle* handle, const char* voice) {
    if (!handle) return refuse_null(handle, nullptr, "the handle"), false;
    if (refuse_null(voice, handle, "the voice name")) return false;
    return guarded(
        [&] {
            const std::string name = text_of(voice);
            // Only an exact match with a listed name is accepted; otherwise the voice chosen
            // before stays in force.
            for (const std::string& v : handle->engine.voices)
                if (v == name) return handle->engine.set_voice(name);
            throw stts::Error::not_found("no voice named " + stts::quoted(name));
        },
        store_in(handle));
}

bool stts_set_language(SttsHandle* handle, const char* language) {
    if (!handle) return refuse_null(handle, nullptr, "the handle"), false;
    if (refuse_null(language, handle, "the language")) return false;
    return guarded([&] { handle->engine.set_language(text_of(language)); }, store_in(handle));
}

bool stts_set_temperature(SttsHandle* handle, float temperature) {
    if (!handle) return refuse_null(handle, nullptr, "the handle"), false;
    // NaN and the infinities fail the first test, negative numbers the second; 0 is allowed. A
    // refusal leaves the earlier temperature as it was.
    if (!std::isfinite(temperature) || !(temperature >= 0.0f)) {
        handle->last_error = c_string("temperature must be finite and >= 0, got " + stts::plain_decimal(temperature));
        return false;
    }
    handle->engine.temperature = temperature;
    return true;
}

void stts_set_seed(SttsHandle* handle, uint64_t seed) {
    if (handle) handle->engine.seed = seed;
}

// Blocks until the speech ends or the callback answers false; stopping that way still counts as
// success.
bool stts_speak(SttsHandle* handle, const char* text, SttsAudioCallback callback, void* user, SttsStats* stats) {
    if (!handle) return refuse_null(handle, nullptr, "the handle"), false;
    if (refuse_null(text, handle, "the text") || refuse_null(reinterpret_cast<const void*>(callback), handle, "the callback") ||
        refuse_null(stats, handle, "the statistics pointer"))
        return false;
    return guarded(
        [&] {
            const SttsStats s = handle->engine.speak(text_of(text), [&](std::span<const float> chunk) {
                // The samples belong to a chunk that is gone after this call, so the host must
                // copy what it wants to keep.
                return callback(chunk.data(), chunk.size(), user);
            });
            *stats = s;
        },
        store_in(handle));
}

// The literal holds two NULs, so a null handle reads as a block with no names.
const char* stts_voices(const SttsHandle* handle) { return handle ? handle->voices_block.c_str() : "\0"; }

const char* stts_languages(const SttsHandle* handle) { return handle ? handle->languages_block.c_str() : "\0"; }

}  // extern "C"
