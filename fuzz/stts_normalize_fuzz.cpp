// libFuzzer target over the voice engine's text normaliser: any language, any rule set, any bytes. No
// crash, no sanitizer report, valid UTF-8 out; the setting and rule-list readers either read the text or
// throw the engine's error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "error.h"
#include "preprocess/normalize.h"
#include "utils.h"

namespace {

bool valid_utf8(std::string_view s) { return stts::utf8_encode(stts::utf8_decode(s)) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace stts::preprocess;
    if (size < 3) return 0;
    const Lang lang = *Lang::from_index(data[0] % Lang::count);
    const stts::rewrite::Rules rules{(data[1] | (data[2] << 8)) & stts::rewrite::Rules::all_bits};
    const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);

    const std::string out = normalize_text(text, lang, rules);
    if (!valid_utf8(out)) std::abort();

    try {
        (void)Normalize::from_str(text);
    } catch (const stts::Error&) {
    }
    try {
        (void)stts::rewrite::Rules::from_str(text);
    } catch (const stts::Error&) {
    }
    if (!valid_utf8(stts::quoted(text))) std::abort();
    (void)stts::parse_number(text);
    return 0;
}
