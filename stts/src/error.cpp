/*
 * Builds the engine's errors, moves them to and from the tensor layer, and provides the text
 * helpers that messages and settings rely on. A factory composes the display text first and then
 * stores the payload that belongs to its kind, so kind_ decides which payload fields mean
 * something. from and to_tensor form the bridge between the layers. The quoting functions share
 * one escaping routine, and the number functions avoid the locale so that results are the same on
 * any machine.
 */
#include "error.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "ucd/ucd.h"
#include "utils.h"

namespace stts {

Error Error::unknown_voice(std::string name, std::vector<std::string> available) {
    std::string list;
    for (size_t i = 0; i < available.size(); ++i) list += (i ? ", " : "") + available[i];
    // The text is composed while both arguments are still intact; the moves below empty them.
    Error e(ErrorKind::UnknownVoice, "no voice '" + name + "' is registered; this model has " + list);
    e.voice_ = std::move(name);
    e.available_ = std::move(available);
    return e;
}

Error Error::budget_too_small(uint64_t needed, uint64_t primed) {
    Error e(ErrorKind::BudgetTooSmall, "needs a KV budget of " + std::to_string(needed) +
                                           " but the session was primed with " + std::to_string(primed) +
                                           "; build the session with a larger max_seq_len, or split the text");
    e.counts_[0] = needed;
    e.counts_[1] = primed;
    return e;
}

Error Error::voice_prompt_too_long(uint64_t prompt_frames, uint64_t budget) {
    Error e(ErrorKind::VoicePromptTooLong,
            "the voice prompt alone is " + std::to_string(prompt_frames) +
                " frames, which does not fit a KV budget of " + std::to_string(budget) +
                "; build the session with a larger max_seq_len, or use a shorter voice prompt");
    e.counts_[0] = prompt_frames;
    e.counts_[1] = budget;
    return e;
}

Error Error::invalid_argument(std::string_view m) { return Error(ErrorKind::InvalidArgument, std::string(m)); }
Error Error::not_found(std::string_view m) { return Error(ErrorKind::NotFound, std::string(m)); }
Error Error::unsupported(std::string_view m) { return Error(ErrorKind::Unsupported, std::string(m)); }
Error Error::invalid_data(std::string_view m) { return Error(ErrorKind::InvalidData, std::string(m)); }
Error Error::busy(std::string_view m) { return Error(ErrorKind::Busy, std::string(m)); }

Error Error::io(IoError error) {
    Error e(ErrorKind::Io, error.message);
    e.io_ = std::move(error);
    return e;
}

// The whole chain is searched, so a file failure wrapped in tensor context still counts as Io. It
// takes the kind from the innermost error and the text from the outermost, which keeps the
// context.
Error Error::from(tensor::TensorError error) {
    if (const IoError* inner = error.innermost().io_error()) {
        IoError io{inner->kind, error.text(), {}};
        return Error::io(std::move(io));
    }
    // Reads the text before the error is moved into the payload.
    Error e(ErrorKind::Tensor, error.text());
    e.tensor_ = std::move(error);
    return e;
}

// Kinds without a tensor or I/O payload lose their kind and counts here: a BudgetTooSmall that
// comes back through from has kind Tensor.
tensor::TensorError Error::to_tensor() const {
    switch (kind_) {
    case ErrorKind::Io: return tensor::TensorError::io(io_);
    case ErrorKind::Tensor: return tensor_;
    default: return tensor::TensorError::message(text_);
    }
}

std::optional<std::string> Error::cause() const {
    if (kind_ == ErrorKind::Io) return io_.cause;
    // Goes one level down the chain, not to the innermost error that from looks at.
    if (kind_ == ErrorKind::Tensor && tensor_.inner()) return tensor_.inner()->text();
    return std::nullopt;
}

namespace {

// The plain space is accepted first because its category, Zs, is refused below along with
// look-alikes such as the no-break space. Characters that extend a grapheme are refused too, since
// they would merge with the character before them, even the opening quote.
bool printable(char32_t c) {
    if (c == U' ') return true;
    using enum ucd::Category;
    switch (ucd::category(c)) {
    case Cc: case Cf: case Cs: case Co: case Cn: case Zl: case Zp: case Zs:
        return false;
    default:
        return !ucd::grapheme_extend(c);
    }
}

}  // namespace

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + quoted(texts[i]);
    return out + "]";
}

namespace {

// Quotes text; a path keeps its quotes and backslashes as written (C:\Users, not C:\\Users).
std::string quote(std::string_view text, bool path) {
    std::string out = "\"";
    for (char32_t c : utf8_decode(text)) {
        // Handled before the switch, which would double the backslash. Control characters in a
        // path still reach the switch and are escaped.
        if (path && (c == U'"' || c == U'\\')) {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
        case U'"': out += "\\\""; continue;
        case U'\\': out += "\\\\"; continue;
        case U'\t': out += "\\t"; continue;
        case U'\r': out += "\\r"; continue;
        case U'\n': out += "\\n"; continue;
        case U'\0': out += "\\0"; continue;
        default: break;
        }
        if (printable(c)) {
            utf8_append(out, c);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string quoted(std::string_view text) { return quote(text, false); }

std::string quoted_path(std::string_view path) { return quote(path, true); }

namespace {

// Folds ASCII letters of the first argument only, so the second must already be in lower case.
bool equals_folded(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

// Checks the grammar by hand before converting, because std::from_chars alone is both stricter (no
// leading plus) and looser (it stops quietly at trailing characters). The sign is removed first
// and applied at the end, so "-0" gives negative zero; a second sign, as in "+-5", fails for want
// of digits.
std::optional<double> parse_number(std::string_view text) {
    bool negative = false;
    std::string_view s = text;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (equals_folded(s, "inf") || equals_folded(s, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
    if (equals_folded(s, "nan")) return negative ? -std::nan("") : std::nan("");

    // Check the shape, and note where the first significant digit stands against the decimal point.
    size_t i = 0, digits = 0;
    long first_significant = 0;  // power of ten of the first non-zero digit, before the exponent
    bool seen_significant = false;
    long int_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Stored relative to the digits read so far and completed after the loop: in "0012" the 1
        // gives -3, and adding the 4 integer digits gives 1, the power of its tens place.
        if (s[i] != '0' && !seen_significant) seen_significant = true, first_significant = -1 - int_digits;
        ++i, ++digits, ++int_digits;
    }
    if (seen_significant) first_significant += int_digits;  // the digit's power: count to the point
    if (i < s.size() && s[i] == '.') {
        ++i;
        long place = -1;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Applies when the integer part was all zeros: "0.00012" gives -4.
            if (s[i] != '0' && !seen_significant) seen_significant = true, first_significant = place;
            ++i, ++digits, --place;
        }
    }
    // Refuses "." and an empty string, while "1." and ".5" pass.
    if (digits == 0) return std::nullopt;
    long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
        size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Stops growing below 1e9, which fits a 32-bit long; further digits are still
            // consumed, so the shape check goes on.
            if (exponent < 100000000) exponent = exponent * 10 + (s[i] - '0');
            ++i, ++exp_digits;
        }
        if (exp_digits == 0) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != s.size()) return std::nullopt;

    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // std::from_chars reports overflow and underflow alike and leaves the value untouched, so the
    // size of the leading digit decides: "0.001e400" has power -3 + 400 = 397 and becomes
    // infinity, "1e-400" becomes zero.
    if (ec == std::errc::result_out_of_range) {
        value = seen_significant && first_significant + exponent > 0 ? HUGE_VAL : 0.0;
    } else if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::string plain_decimal(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation can be long, but a float's shortest form stays near 50 characters even at the
    // ends of its range, so the conversion cannot run out of room.
    char buf[128];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace stts
