#include "maker/sirel_maker.h"

#include <fstream>
#include <set>
#include <vector>

#include "maker/maker.h"

namespace {

std::string json_text(const std::string& s) {
    std::string out = "\"";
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

std::string added_tokens() {
    return "[{\"id\":0,\"content\":\"<unk>\",\"special\":true},{\"id\":1,\"content\":\"<s>\",\"special\":true},"
           "{\"id\":2,\"content\":\"</s>\",\"special\":true},{\"id\":3,\"content\":\"<br>\",\"special\":false}]";
}

std::vector<std::string> base_pieces() {
    std::vector<std::string> out = {"<unk>", "<s>", "</s>", "<br>"};
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        out.emplace_back(name);
    }
    return out;
}

std::string unigram() {
    std::vector<std::pair<std::string, double>> vocab;
    std::set<std::string> seen;
    auto add = [&](const std::string& p, double score) {
        if (seen.insert(p).second) vocab.emplace_back(p, score);
    };
    for (const std::string& p : base_pieces()) add(p, 0.0);
    for (const std::string& c : characters()) add(c, -8.0);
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
        for (const char* p = w; *p; ++p) {
            const std::string next(1, *p);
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
    std::ofstream out(args.out, std::ios::binary);
    out << text;
    out.close();
    if (!out) {
        err = "cannot write " + args.out;
        return false;
    }
    return true;
}

}  // namespace

std::string sirel_tokenizer_json(const std::string& kind) {
    if (kind == "unigram") return unigram();
    if (kind == "bpe") return bpe();
    return {};
}

MAKER_REGISTER(sirel_tokenizer, "sirel-tokenizer", "Sirel tokenizer.json (kind=unigram|bpe)", write_tokenizer);
