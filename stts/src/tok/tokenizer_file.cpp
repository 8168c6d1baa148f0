/*
 * Loads a tokenizer.json text into lookup tables, then runs those tables in both directions, text
 * to ids and ids to text. parse fills a TokenizerFile in dependency order: the model's pieces must
 * be in ids_ before merges, the unknown token, the byte pieces and the added tokens can be
 * resolved against them. encode repairs the UTF-8, cuts the text at added tokens, and sends the
 * stretches between them through normalize, pre_tokenize and then model_unigram or model_bpe,
 * which append to one shared output vector. decode looks the ids up in pieces_ and passes the
 * resulting token list through the decoder steps in file order. Nothing changes the tables once
 * parse returns, as the running methods are const.
 */
#include "tok/tokenizer_file.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <tuple>

#include "error.h"
#include "json/json.h"
#include "tensor/tensor_error.h"
#include "ucd/ucd.h"
#include "utils.h"

namespace stts {

namespace {

using json::Kind;
using json::Value;
using tensor::TensorError;

// The noreturn mark lets callers use a value straight after the check, as member does with its
// pointer, and lets pattern_of end on a refusal without a return.
[[noreturn]] void refuse(const std::string& why) { throw TensorError::message("tokenizer.json: " + why); }

// The reference points into the parsed JSON tree, so it is good only while that tree lives. A key
// holding null still counts as present here and is left to the caller's type check.
const Value& member(const Value& obj, std::string_view key, std::string_view where) {
    const Value* v = obj.find(key);
    if (!v) refuse(std::string(where) + " has no \"" + std::string(key) + "\"");
    return *v;
}

// An explicit null is treated like a missing key, so both lead to the caller's default.
const Value* optional_member(const Value& obj, std::string_view key) {
    const Value* v = obj.find(key);
    return v && v->kind != Kind::Null ? v : nullptr;
}

std::string text_of(const Value& v, std::string_view what) {
    if (v.kind != Kind::String) refuse(std::string(what) + " must be a string");
    return v.string;
}

bool bool_of(const Value* v, bool fallback, std::string_view what) {
    if (!v) return fallback;
    if (v->kind != Kind::Bool) refuse(std::string(what) + " must be true or false");
    return v->boolean;
}

// 1 << 24 is 16777216. Ids index pieces_ and special_ directly, and set_piece grows both to id +
// 1, so this bound also limits how much memory one stray id can claim.
constexpr uint64_t max_id = 1u << 24;

uint32_t id_of(const Value& v, std::string_view what) {
    // The number must have been parsed as an unsigned integer, so a value held as Signed or Float
    // is refused rather than rounded.
    if (v.kind != Kind::Number || v.number.kind != json::Number::Unsigned || v.number.u >= max_id)
        refuse(std::string(what) + " must be a token id below " + std::to_string(max_id));
    return static_cast<uint32_t>(v.number.u);
}

double number_of(const Value& v, std::string_view what) {
    if (v.kind != Kind::Number) refuse(std::string(what) + " must be a number");
    switch (v.number.kind) {
    case json::Number::Unsigned: return static_cast<double>(v.number.u);
    case json::Number::Signed: return static_cast<double>(v.number.i);
    case json::Number::Float: return v.number.f;
    }
    // Reached only if the kind is none of the three above.
    return 0;
}

std::string type_of(const Value& v, std::string_view what) {
    if (v.kind != Kind::Object) refuse(std::string(what) + " must be an object");
    return text_of(member(v, "type", what), std::string(what) + " type");
}

// The plain-text pattern of a Replace step ({"String": "..."}).
std::string pattern_of(const Value& step, std::string_view what) {
    const Value& p = member(step, "pattern", what);
    if (p.kind != Kind::Object) refuse(std::string(what) + " pattern must be an object");
    // Any other kind of pattern object falls through to the refusal, which keeps replace_all a
    // plain substring search.
    if (const Value* s = p.find("String")) return text_of(*s, std::string(what) + " pattern");
    refuse(std::string(what) + " pattern kind is not supported (only plain text)");
}

// Works left to right and never rescans what it has inserted: replacing "aa" by "a" in "aaa" gives
// "aa", not "a". An empty pattern would match everywhere without advancing, so it is a no-op.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    size_t at = 0;
    while (true) {
        const size_t hit = s.find(from, at);
        if (hit == std::string::npos) break;
        out.append(s, at, hit - at);
        out += to;
        at = hit + from.size();
    }
    // from is not empty, so a hit always moves at above 0. Still being 0 means there was no match,
    // and s stays untouched.
    if (at == 0) return;
    out.append(s, at, std::string::npos);
    s = std::move(out);
}

// The code points with the Unicode White_Space property, which the Strip normalizer trims. The
// zero width space U+200B is not among them.
bool is_space(char32_t c) {
    return c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The byte of a "<0xXX>" piece, or -1.
int byte_piece(std::string_view piece) {
    // Only upper-case hex digits are accepted, matching the "%02X" names that parse looks up.
    // "<0x0A>" gives 10, while "<0x0a>" gives -1 and stays ordinary text.
    if (piece.size() != 6 || piece.substr(0, 3) != "<0x" || piece[5] != '>') return -1;
    int v = 0;
    for (char c : piece.substr(3, 2)) {
        v *= 16;
        if (c >= '0' && c <= '9') v += c - '0';
        else if (c >= 'A' && c <= 'F') v += c - 'A' + 10;
        else return -1;
    }
    return v;
}

// Reads the length from the lead byte: 0xE2 gives 3. A continuation byte counts as 1, and the
// result is cut at the end of s, so a caller's step is at least 1 and never passes the end. The
// caller must ensure at < s.size().
size_t char_len(std::string_view s, size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return std::min(n, s.size() - at);
}

}  // namespace

// Builds the object section by section and throws at the first thing it cannot honour, so a caller
// never gets a half-loaded tokenizer. JSON syntax errors are rethrown through refuse, giving
// callers one error type.
TokenizerFile TokenizerFile::parse(std::string_view json_text) {
    Value root;
    try {
        root = json::parse(json_text);
    } catch (const json::Error& e) {
        refuse(e.text());
    }
    if (root.kind != Kind::Object) refuse("the file must hold an object");
    TokenizerFile t;
    for (const char* key : {"truncation", "padding"})
        if (optional_member(root, key)) refuse(std::string(key) + " is not supported");

    // Normaliser.
    std::function<void(const Value&)> add_normalizer = [&](const Value& step) {
        const std::string type = type_of(step, "normalizer");
        // The kind here is a placeholder that each branch below replaces.
        Normalizer n{Normalizer::Prepend, {}, {}};
        if (type == "Sequence") {
            const Value& list = member(step, "normalizers", "normalizer Sequence");
            if (list.kind != Kind::Array) refuse("normalizer Sequence must list normalizers");
            // A Sequence adds no step of its own. Its children are appended in order through
            // recursion, so nested sequences end up as one flat list in normalizers_.
            for (const Value& s : list.items) add_normalizer(s);
            return;
        } else if (type == "Prepend") {
            n.kind = Normalizer::Prepend;
            n.a = text_of(member(step, "prepend", "normalizer Prepend"), "normalizer Prepend");
        } else if (type == "Replace") {
            n.kind = Normalizer::Replace;
            n.a = pattern_of(step, "normalizer Replace");
            n.b = text_of(member(step, "content", "normalizer Replace"), "normalizer Replace content");
        } else if (type == "NFC") {
            n.kind = Normalizer::Nfc;
        } else if (type == "NFD") {
            n.kind = Normalizer::Nfd;
        } else if (type == "NFKC") {
            n.kind = Normalizer::Nfkc;
        } else if (type == "NFKD") {
            n.kind = Normalizer::Nfkd;
        } else if (type == "Lowercase") {
            n.kind = Normalizer::Lowercase;
        } else if (type == "Strip") {
            n.kind = Normalizer::Strip;
            // A missing strip_left or strip_right means true, so a bare Strip trims both ends.
            n.left = bool_of(optional_member(step, "strip_left"), true, "normalizer Strip strip_left");
            n.right = bool_of(optional_member(step, "strip_right"), true, "normalizer Strip strip_right");
        } else {
            refuse("unsupported normalizer " + quoted(type));
        }
        t.normalizers_.push_back(std::move(n));
    };
    if (const Value* n = optional_member(root, "normalizer")) add_normalizer(*n);

    // Metaspace settings, shared by the pre-tokenizer and the decoder.
    auto prepend_scheme = [&](const Value& step, std::string_view what) {
        // prepend_scheme wins when both settings are present. Without it, add_prefix_space true or
        // missing means Always, and false means Never.
        if (const Value* s = optional_member(step, "prepend_scheme")) {
            const std::string v = text_of(*s, std::string(what) + " prepend_scheme");
            if (v == "always") return Prepend::Always;
            if (v == "first") return Prepend::First;
            if (v == "never") return Prepend::Never;
            refuse(std::string(what) + " prepend_scheme " + quoted(v) + " is not supported");
        }
        return bool_of(optional_member(step, "add_prefix_space"), true, std::string(what) + " add_prefix_space")
                   ? Prepend::Always
                   : Prepend::Never;
    };
    auto replacement = [&](const Value& step, std::string_view what) {
        const std::string r = text_of(member(step, "replacement", what), std::string(what) + " replacement");
        // pre_tokenize relies on this being a single character: it steps over one character and
        // then searches for the next replacement.
        if (utf8_decode(r).size() != 1) refuse(std::string(what) + " replacement must be one character");
        return r;
    };

    if (const Value* p = optional_member(root, "pre_tokenizer")) {
        const std::string type = type_of(*p, "pre_tokenizer");
        if (type != "Metaspace") refuse("unsupported pre_tokenizer " + quoted(type));
        t.metaspace_ = true;
        t.replacement_ = replacement(*p, "pre_tokenizer Metaspace");
        t.prepend_ = prepend_scheme(*p, "pre_tokenizer Metaspace");
        t.split_ = bool_of(optional_member(*p, "split"), true, "pre_tokenizer Metaspace split");
    }

    // Model.
    const Value& model = member(root, "model", "the file");
    const std::string model_type = type_of(model, "model");
    auto set_piece = [&](uint32_t id, const std::string& piece) {
        // pieces_ and special_ grow together so that one bounds check covers both. Ids skipped by
        // the growth keep an empty piece, which marks them as unused.
        if (id >= t.pieces_.size()) {
            t.pieces_.resize(id + 1);
            t.special_.resize(id + 1, 0);
        }
        if (!t.pieces_[id].empty()) refuse("token id " + std::to_string(id) + " is given twice");
        // An empty piece would look like an unused id, so it is refused.
        if (piece.empty()) refuse("token id " + std::to_string(id) + " has an empty piece");
        t.pieces_[id] = piece;
        // emplace keeps the first id when the same piece text turns up under a second one. The
        // later id can still be decoded through pieces_.
        t.ids_.emplace(piece, id);
        // The longest piece in bytes bounds the inner search loop of model_unigram.
        t.max_piece_bytes_ = std::max(t.max_piece_bytes_, piece.size());
    };
    if (model_type == "Unigram") {
        t.unigram_ = true;
        const Value& vocab = member(model, "vocab", "model Unigram");
        if (vocab.kind != Kind::Array || vocab.items.empty()) refuse("model Unigram vocab must be a non-empty list");
        if (vocab.items.size() >= max_id) refuse("model Unigram vocab is too large");
        double min_score = std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < vocab.items.size(); ++i) {
            const Value& e = vocab.items[i];
            if (e.kind != Kind::Array || e.items.size() != 2) refuse("model Unigram vocab entries must be [piece, score]");
            const double score = number_of(e.items[1], "a Unigram score");
            if (!std::isfinite(score)) refuse("a Unigram score must be finite");
            // A Unigram piece's id is its position in the list, so scores_[id] is that piece's
            // score.
            set_piece(static_cast<uint32_t>(i), text_of(e.items[0], "a Unigram piece"));
            t.scores_.push_back(score);
            min_score = std::min(min_score, score);
        }
        // An unknown character costs 10 more than the worst real piece: with a lowest score of
        // -12.5 it scores -22.5. This makes the search turn to known pieces where they compete.
        t.unk_score_ = min_score - 10.0;
        if (const Value* u = optional_member(model, "unk_id")) {
            t.unk_id_ = id_of(*u, "model Unigram unk_id");
            if (t.unk_id_ >= vocab.items.size()) refuse("model Unigram unk_id is outside the vocab");
            t.has_unk_ = true;
        }
        t.byte_fallback_ = bool_of(optional_member(model, "byte_fallback"), false, "model byte_fallback");
    } else if (model_type == "BPE") {
        t.unigram_ = false;
        for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
            // An empty prefix or suffix changes nothing, so it is accepted like a missing one. The
            // same goes for a dropout of 0 below.
            if (const Value* v = optional_member(model, key); v && !text_of(*v, key).empty())
                refuse(std::string("model BPE ") + key + " is not supported");
        }
        if (const Value* d = optional_member(model, "dropout"); d && number_of(*d, "model BPE dropout") > 0)
            refuse("model BPE dropout is not supported");
        if (bool_of(optional_member(model, "ignore_merges"), false, "model BPE ignore_merges"))
            refuse("model BPE ignore_merges is not supported");
        const Value& vocab = member(model, "vocab", "model BPE");
        if (vocab.kind != Kind::Object || vocab.members.empty()) refuse("model BPE vocab must be a non-empty map");
        for (const auto& [piece, id] : vocab.members) {
            // set_piece catches one id used for two pieces; this catches one piece given two ids.
            if (t.ids_.count(piece)) refuse("model BPE vocab gives " + quoted(piece) + " twice");
            set_piece(id_of(id, "a BPE vocab id"), piece);
        }
        const Value& merges = member(model, "merges", "model BPE");
        if (merges.kind != Kind::Array) refuse("model BPE merges must be a list");
        for (size_t rank = 0; rank < merges.items.size(); ++rank) {
            const Value& m = merges.items[rank];
            std::string left, right;
            if (m.kind == Kind::String) {
                // The text form must hold exactly one space, since with two the split would be
                // ambiguous. Pieces that contain spaces need the pair form.
                const size_t space = m.string.find(' ');
                if (space == std::string::npos || m.string.find(' ', space + 1) != std::string::npos)
                    refuse("model BPE merge " + quoted(m.string) + " must be two pieces");
                left = m.string.substr(0, space);
                right = m.string.substr(space + 1);
            } else if (m.kind == Kind::Array && m.items.size() == 2) {
                left = text_of(m.items[0], "a BPE merge piece");
                right = text_of(m.items[1], "a BPE merge piece");
            } else {
                refuse("model BPE merges must be \"a b\" texts or [a, b] pairs");
            }
            // The joined piece is looked up now and its id stored with the merge, so model_bpe can
            // merge on ids alone without building strings.
            const auto l = t.ids_.find(left), r = t.ids_.find(right), joined = t.ids_.find(left + right);
            if (l == t.ids_.end() || r == t.ids_.end() || joined == t.ids_.end())
                refuse("model BPE merge " + quoted(left + " " + right) + " uses a piece outside the vocab");
            // The left id fills the high 32 bits and the right id the low ones, so order matters:
            // ids 5 and 7 give 5 * 2^32 + 7, while 7 and 5 give another key.
            const uint64_t key = (uint64_t(l->second) << 32) | r->second;
            // The list position is the rank, and lower ranks merge first. For a repeated pair
            // emplace keeps the first entry, which is the lower rank.
            t.merges_.emplace(key, Merge{static_cast<uint32_t>(rank), joined->second});
        }
        if (const Value* u = optional_member(model, "unk_token")) {
            const std::string unk = text_of(*u, "model BPE unk_token");
            const auto it = t.ids_.find(unk);
            if (it == t.ids_.end()) refuse("model BPE unk_token " + quoted(unk) + " is not in the vocab");
            t.unk_id_ = it->second;
            t.has_unk_ = true;
        }
        t.fuse_unk_ = bool_of(optional_member(model, "fuse_unk"), false, "model BPE fuse_unk");
        t.byte_fallback_ = bool_of(optional_member(model, "byte_fallback"), false, "model BPE byte_fallback");
    } else {
        refuse("unsupported model " + quoted(model_type));
    }
    // This runs before the added tokens are read, so only pieces from the model's vocab can serve
    // as byte fallback.
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        if (auto it = t.ids_.find(name); it != t.ids_.end()) {
            t.byte_piece_[b] = it->second;
            t.have_byte_piece_[b] = true;
        }
    }

    // Added tokens.
    if (const Value* added = optional_member(root, "added_tokens")) {
        if (added->kind != Kind::Array) refuse("added_tokens must be a list");
        for (const Value& a : added->items) {
            if (a.kind != Kind::Object) refuse("an added token must be an object");
            const uint32_t id = id_of(member(a, "id", "an added token"), "an added token id");
            const std::string content = text_of(member(a, "content", "an added token"), "an added token content");
            // encode advances by the length of the matched content, so an empty one would match at
            // every position and loop forever.
            if (content.empty()) refuse("an added token has an empty content");
            const bool special = bool_of(optional_member(a, "special"), false, "an added token special");
            // An added token may restate a piece the model already has, but then the text must
            // agree. Otherwise it takes a free id, possibly beyond the model's vocab.
            if (id < t.pieces_.size() && !t.pieces_[id].empty()) {
                if (t.pieces_[id] != content)
                    refuse("added token " + quoted(content) + " takes the id of " + quoted(t.pieces_[id]));
            } else {
                set_piece(id, content);
            }
            // When an id is listed twice, the flag of the later entry stands.
            t.special_[id] = special;
            t.added_.push_back({content, id, special});
        }
        // encode takes the first match in this list, so longer contents have to come first: with
        // "<a>" and "<a><b>" the text "<a><b>" gives the second. The stable sort keeps file order
        // among equal lengths.
        std::stable_sort(t.added_.begin(), t.added_.end(),
                         [](const Added& a, const Added& b) { return a.content.size() > b.content.size(); });
    }

    // Decoder.
    std::function<void(const Value&)> add_decoder = [&](const Value& step) {
        const std::string type = type_of(step, "decoder");
        // Also a placeholder kind. Sequences are flattened here in the same way as for the
        // normalizers.
        Decoder d{Decoder::Fuse, {}, {}};
        if (type == "Sequence") {
            const Value& list = member(step, "decoders", "decoder Sequence");
            if (list.kind != Kind::Array) refuse("decoder Sequence must list decoders");
            for (const Value& s : list.items) add_decoder(s);
            return;
        } else if (type == "Metaspace") {
            d.kind = Decoder::Metaspace;
            d.a = replacement(step, "decoder Metaspace");
            // First and Always are the same to the decoder: both allow the marker at the start of
            // the first token to be removed.
            d.prepend = prepend_scheme(step, "decoder Metaspace") != Prepend::Never;
        } else if (type == "Replace") {
            d.kind = Decoder::Replace;
            d.a = pattern_of(step, "decoder Replace");
            d.b = text_of(member(step, "content", "decoder Replace"), "decoder Replace content");
        } else if (type == "ByteFallback") {
            d.kind = Decoder::ByteFallback;
        } else if (type == "Fuse") {
            d.kind = Decoder::Fuse;
        } else if (type == "Strip") {
            d.kind = Decoder::Strip;
            d.a = text_of(member(step, "content", "decoder Strip"), "decoder Strip content");
            if (utf8_decode(d.a).size() != 1) refuse("decoder Strip content must be one character");
            auto count = [&](const char* key) {
                const Value& v = member(step, key, "decoder Strip");
                if (v.kind != Kind::Number || v.number.kind != json::Number::Unsigned || v.number.u > 1000000)
                    refuse(std::string("decoder Strip ") + key + " must be a small count");
                return static_cast<size_t>(v.number.u);
            };
            d.start = count("start");
            d.stop = count("stop");
        } else {
            refuse("unsupported decoder " + quoted(type));
        }
        t.decoders_.push_back(std::move(d));
    };
    if (const Value* d = optional_member(root, "decoder")) {
        add_decoder(*d);
        // Set even when the decoder is an empty Sequence. decode then joins the tokens directly
        // instead of putting spaces between them.
        t.has_decoder_ = true;
    }
    return t;
}

// Steps run in file order and each sees the result of the one before, so a Replace of " " also
// changes spaces brought in by an earlier Prepend. The Unicode forms, Lowercase and Strip go
// through code points and back to UTF-8.
std::string TokenizerFile::normalize(std::string text) const {
    for (const Normalizer& n : normalizers_) {
        switch (n.kind) {
        case Normalizer::Prepend:
            // Empty text stays empty, so the prefix alone never produces tokens.
            if (!text.empty()) text = n.a + text;
            break;
        case Normalizer::Replace: replace_all(text, n.a, n.b); break;
        case Normalizer::Nfc: text = utf8_encode(ucd::normalize(utf8_decode(text), ucd::Form::Nfc)); break;
        case Normalizer::Nfd: text = utf8_encode(ucd::normalize(utf8_decode(text), ucd::Form::Nfd)); break;
        case Normalizer::Nfkc: text = utf8_encode(ucd::normalize(utf8_decode(text), ucd::Form::Nfkc)); break;
        case Normalizer::Nfkd: text = utf8_encode(ucd::normalize(utf8_decode(text), ucd::Form::Nfkd)); break;
        case Normalizer::Lowercase: text = utf8_encode(ucd::full_lower(utf8_decode(text))); break;
        case Normalizer::Strip: {
            std::u32string chars = utf8_decode(text);
            size_t a = 0, b = chars.size();
            if (n.left)
                while (a < b && is_space(chars[a])) ++a;
            if (n.right)
                while (b > a && is_space(chars[b - 1])) --b;
            text = utf8_encode(std::u32string_view(chars).substr(a, b - a));
            break;
        }
        }
    }
    return text;
}

// Appends the words of one normalized segment. first tells whether the segment opens the text,
// which matters only for Prepend::First. Without Metaspace the whole segment is one word.
void TokenizerFile::pre_tokenize(std::string_view segment, bool first, std::vector<std::string>& words) const {
    if (segment.empty()) return;
    if (!metaspace_) {
        words.emplace_back(segment);
        return;
    }
    std::string s(segment);
    replace_all(s, " ", replacement_);
    const bool prepend = prepend_ == Prepend::Always || (prepend_ == Prepend::First && first);
    // The marker is not doubled. With "▁" as replacement, "hi" becomes "▁hi", and " hi", already
    // turned into "▁hi", stays as it is.
    if (prepend && s.compare(0, replacement_.size(), replacement_) != 0) s = replacement_ + s;
    if (!split_) {
        words.push_back(std::move(s));
        return;
    }
    // Each word runs up to the next replacement character after its own first character.
    size_t start = 0;
    while (start < s.size()) {
        // The search starts after the word's first character, otherwise it would find the marker
        // the word begins with and never advance. "▁▁a" is cut into "▁" and "▁a".
        size_t next = s.find(replacement_, start + char_len(s, start));
        if (next == std::string::npos) next = s.size();
        words.push_back(s.substr(start, next - start));
        start = next;
    }
}

bool TokenizerFile::byte_ids(std::string_view text, std::vector<uint32_t>& out) const {
    // All bytes are checked before any id is pushed, so on false out is unchanged and the caller
    // can fall back to the unknown token.
    for (unsigned char b : text)
        if (!have_byte_piece_[b]) return false;
    for (unsigned char b : text) out.push_back(byte_piece_[b]);
    return true;
}

void TokenizerFile::model_unigram(std::string_view word, std::vector<uint32_t>& out) const {
    const size_t n = word.size();
    constexpr double none = -std::numeric_limits<double>::infinity();
    std::vector<double> best(n + 1, none);
    std::vector<size_t> from(n + 1, 0);
    std::vector<int64_t> piece(n + 1, -1);  // -1: the unknown node
    best[0] = 0;
    for (size_t i = 0; i < n; ++i) {
        // Positions inside a multi-byte character are never reached and keep the none score.
        // Character boundaries are always reached, because the unknown step below covers a
        // character that has no piece.
        if (best[i] == none) continue;
        const size_t one = char_len(word, i);
        bool single = false;
        for (size_t len = one; i + len <= n && len <= max_piece_bytes_;) {
            const auto it = ids_.find(std::string(word.substr(i, len)));
            // Added tokens share ids_ but have no score when their id lies past the model's vocab.
            // The check keeps them out of the search and keeps scores_ in range.
            if (it != ids_.end() && it->second < scores_.size()) {
                const double s = best[i] + scores_[it->second];
                // Noted whether or not this piece improves the score: a character with its own
                // piece gets no unknown step.
                if (len == one) single = true;
                // The strict comparison keeps the first candidate on a tie. Starts are tried from
                // left to right, so that is the one with the longest last piece.
                if (s > best[i + len]) {
                    best[i + len] = s;
                    from[i + len] = i;
                    piece[i + len] = it->second;
                }
            }
            // Stops before char_len would read the byte past the end of the word.
            if (i + len >= n) break;
            len += char_len(word, i + len);
        }
        if (!single) {
            const double s = best[i] + unk_score_;
            if (s > best[i + one]) {
                best[i + one] = s;
                from[i + one] = i;
                piece[i + one] = -1;
            }
        }
    }
    // Back from the end: (start, end, id or -1) in order.
    std::vector<std::tuple<size_t, size_t, int64_t>> path;
    // from[at] is always smaller than at, so the walk ends at 0. An empty word gives an empty path
    // and no ids.
    for (size_t at = n; at > 0; at = from[at]) path.emplace_back(from[at], at, piece[at]);
    std::reverse(path.begin(), path.end());
    for (size_t k = 0; k < path.size();) {
        auto [start, end, id] = path[k];
        if (id >= 0) {
            out.push_back(static_cast<uint32_t>(id));
            ++k;
            continue;
        }
        // Unknown characters next to each other are one unknown piece.
        size_t stop = end;
        while (++k < path.size() && std::get<2>(path[k]) < 0) stop = std::get<1>(path[k]);
        const std::string_view unknown = word.substr(start, stop - start);
        // The whole unknown run becomes bytes or none of it does: "é" alone gives the ids of
        // <0xC3> and <0xA9>. The loop above has already moved k past the run, so continue is
        // enough.
        if (byte_fallback_ && byte_ids(unknown, out)) continue;
        // Unlike model_bpe, which drops characters it cannot express, this stops the encoding with
        // an error.
        if (!has_unk_) throw TensorError::message("tokenizer: " + quoted(unknown) + " cannot be encoded (no unknown token)");
        out.push_back(unk_id_);
    }
}

// last_unknown belongs to the caller, which clears it after a known character or a byte fallback.
// With fuse_unk_ set, a run of unknown characters therefore gives one unknown id.
void TokenizerFile::add_unknown(std::vector<uint32_t>& out, bool& last_unknown) const {
    if (!has_unk_) return;  // characters without a piece are dropped
    if (fuse_unk_ && last_unknown) return;
    out.push_back(unk_id_);
    last_unknown = true;
}

// Starts with one symbol per character, or one per byte where the fallback applies, then joins
// neighbours by rank. Symbols stay in their slots; prev and next link the live ones, so a merge
// needs no shifting.
void TokenizerFile::model_bpe(std::string_view word, std::vector<uint32_t>& out) const {
    std::vector<uint32_t> symbols;
    bool last_unknown = false;
    for (size_t i = 0; i < word.size();) {
        const size_t len = char_len(word, i);
        const std::string ch(word.substr(i, len));
        i += len;
        if (auto it = ids_.find(ch); it != ids_.end()) {
            symbols.push_back(it->second);
            last_unknown = false;
            continue;
        }
        if (byte_fallback_ && byte_ids(ch, symbols)) {
            last_unknown = false;
            continue;
        }
        add_unknown(symbols, last_unknown);
    }
    // Merge the pair of lowest rank first (leftmost on a tie) until no pair merges.
    const size_t n = symbols.size();
    std::vector<int64_t> prev(n), next(n);
    std::vector<bool> alive(n, true);
    for (size_t i = 0; i < n; ++i) {
        prev[i] = static_cast<int64_t>(i) - 1;
        next[i] = i + 1 < n ? static_cast<int64_t>(i + 1) : -1;
    }
    using Entry = std::tuple<uint32_t, size_t, uint32_t, uint32_t>;  // rank, left, left id, right id
    // std::greater turns the queue into a min-heap, so the tuple order gives the lowest rank and
    // then the leftmost slot.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
    auto consider = [&](int64_t left) {
        if (left < 0 || next[left] < 0) return;
        const uint32_t a = symbols[left], b = symbols[next[left]];
        if (auto it = merges_.find((uint64_t(a) << 32) | b); it != merges_.end())
            heap.emplace(it->second.rank, static_cast<size_t>(left), a, b);
    };
    for (size_t i = 0; i + 1 < n; ++i) consider(static_cast<int64_t>(i));
    while (!heap.empty()) {
        const auto [rank, left, a, b] = heap.top();
        heap.pop();
        // Entries are not removed when a merge changes their symbols, so outdated ones are skipped
        // here. For a, b, c with "b c" at rank 0 and "a b" at rank 1, b and c join first; the
        // entry for a and b then finds the joined symbol to the right of a and is dropped.
        if (!alive[left] || next[left] < 0 || symbols[left] != a || symbols[next[left]] != b) continue;
        const int64_t right = next[left];
        // The left slot takes the merged id and the right one is unlinked. The left slot's
        // position therefore remains valid as a tie-breaker.
        symbols[left] = merges_.at((uint64_t(a) << 32) | b).id;
        alive[right] = false;
        next[left] = next[right];
        if (next[right] >= 0) prev[next[right]] = static_cast<int64_t>(left);
        // Only the pairs on either side of the merged symbol are new, so only these two need to be
        // looked up.
        consider(prev[left]);
        consider(static_cast<int64_t>(left));
    }
    for (size_t i = 0; i < n; ++i)
        if (alive[i]) out.push_back(symbols[i]);
}

// Added tokens are matched on the repaired but not yet normalized text, so a normalizer cannot
// alter them. start marks the beginning of the plain text not yet encoded and at the position
// being tested.
std::vector<uint32_t> TokenizerFile::encode(std::string_view raw) const {
    const std::string text = utf8_encode(utf8_decode(raw));  // invalid bytes become U+FFFD
    std::vector<uint32_t> out;
    std::vector<std::string> words;
    bool first = true;
    auto plain = [&](std::string_view segment) {
        if (segment.empty()) return;
        words.clear();
        pre_tokenize(normalize(std::string(segment)), first, words);
        // Cleared even if normalizing left nothing, so first refers to the input segment and not
        // to the words it produced.
        first = false;
        for (const std::string& w : words) {
            if (unigram_) model_unigram(w, out);
            else model_bpe(w, out);
        }
    };
    size_t start = 0, at = 0;
    while (at < text.size()) {
        const Added* hit = nullptr;
        for (const Added& a : added_) {
            if (text.compare(at, a.content.size(), a.content) == 0) {
                hit = &a;
                break;
            }
        }
        if (!hit) {
            // Moves by whole characters, so an added token is tried only where a character starts.
            at += char_len(text, at);
            continue;
        }
        // The pending text must be encoded before the token's id is pushed, or the ids would come
        // out in the wrong order.
        plain(std::string_view(text).substr(start, at - start));
        out.push_back(hit->id);
        // Needed when the text opens with an added token, because plain returns early on the empty
        // segment before it. Under Prepend::First the text after that token then gets no marker.
        first = false;
        at += hit->content.size();
        start = at;
    }
    plain(std::string_view(text).substr(start));
    return out;
}

// The steps work on a list of tokens, not on joined text, so their order matters: after Fuse there
// is one token, and Strip or Metaspace then treats the whole text as the first token.
std::string TokenizerFile::decode(std::span<const uint32_t> ids) const {
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (uint32_t id : ids) {
        // The range check comes first, then the empty piece that marks an unused id. An unknown id
        // is an error even though special ids are silently skipped.
        if (id >= pieces_.size() || pieces_[id].empty())
            throw TensorError::message("tokenizer: token id " + std::to_string(id) + " is not in the vocabulary");
        if (special_[id]) continue;
        tokens.push_back(pieces_[id]);
    }
    if (!has_decoder_) {
        std::string out;
        for (size_t i = 0; i < tokens.size(); ++i) out += (i ? " " : "") + tokens[i];
        return out;
    }
    for (const Decoder& d : decoders_) {
        switch (d.kind) {
        case Decoder::Replace:
            for (std::string& t : tokens) replace_all(t, d.a, d.b);
            break;
        case Decoder::ByteFallback: {
            std::vector<std::string> next;
            std::string bytes;
            size_t count = 0;
            // Turns a run of neighbouring byte pieces into text as a unit, since one character may
            // span several of them. E2 96 81 gives "▁", but E2 96 alone is not valid UTF-8 and
            // gives two U+FFFD, one per byte.
            auto flush = [&] {
                if (count == 0) return;
                const bool valid = utf8_valid(bytes);
                if (valid) {
                    next.push_back(bytes);
                } else {
                    for (size_t k = 0; k < count; ++k) next.emplace_back("\xef\xbf\xbd");
                }
                bytes.clear();
                count = 0;
            };
            for (std::string& t : tokens) {
                const int b = byte_piece(t);
                if (b >= 0) {
                    bytes += static_cast<char>(b);
                    ++count;
                } else {
                    flush();
                    next.push_back(std::move(t));
                }
            }
            // A run that reaches the end of the list has no ordinary token after it to flush it.
            flush();
            tokens = std::move(next);
            break;
        }
        case Decoder::Fuse: {
            std::string all;
            for (const std::string& t : tokens) all += t;
            tokens.assign(1, std::move(all));
            break;
        }
        case Decoder::Strip:
            for (std::string& t : tokens) {
                // Removes at most start copies of the character from the front and at most stop
                // from the back of each token. With start 1 and a space as content, two leading
                // spaces become one.
                for (size_t k = 0; k < d.start && t.compare(0, d.a.size(), d.a) == 0; ++k) t.erase(0, d.a.size());
                for (size_t k = 0; k < d.stop && t.size() >= d.a.size() &&
                                   t.compare(t.size() - d.a.size(), d.a.size(), d.a) == 0;
                     ++k)
                    t.erase(t.size() - d.a.size());
            }
            break;
        case Decoder::Metaspace:
            for (size_t i = 0; i < tokens.size(); ++i) {
                std::string& t = tokens[i];
                // The marker that pre_tokenize may have put in front is removed before the others
                // become spaces, so "▁hi", "▁you" gives "hi you" with no leading space.
                if (i == 0 && d.prepend && t.compare(0, d.a.size(), d.a) == 0) t.erase(0, d.a.size());
                replace_all(t, d.a, " ");
            }
            break;
        }
    }
    std::string out;
    for (const std::string& t : tokens) out += t;
    return out;
}

}  // namespace stts
