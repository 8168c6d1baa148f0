/*
 * Turns a language id and a symbol, number or letter into spoken text. Nearly all answers come
 * from constant tables with one row per language, read at row id_ without a bounds check, so
 * from_str and from_index check the language on the way in. Long word lists are packed into one
 * "|"-separated string per language and cut by list_piece. Phrases with a number in them are
 * templates completed by fill. A few choices that follow no table, such as the half mark and the
 * letters a language keeps, are switches on the id.
 */
#include "preprocess/lang.h"

#include <algorithm>

#include "error.h"
#include "preprocess/chars.h"
#include "preprocess/unaccented_table.h"
#include "utils.h"

namespace stts::preprocess {

namespace {

// Row order must match Lang::Id here and in each table below. from_str turns a match position
// straight into an Id, so a code out of place would select another language's words.
constexpr std::string_view codes[Lang::count] = {"en", "fr", "de", "es", "pt", "ar", "hi", "ko", "pl",
                                                 "sv", "fi", "no", "it", "nl", "ja", "zh", "da", "tr"};

// One row of single words; the initialisers below are positional, so a new field has to be added
// at the same place in all 18 rows.
struct Words {
    std::string_view plus_minus, love, star, about, number;
};

constexpr Words words[Lang::count] = {
    {"plus or minus", "love", "star", "about", "number"},
    {"plus ou moins", "aime", "étoile", "environ", "numéro"},
    {"plus minus", "liebe", "Stern", "etwa", "Nummer"},
    {"más o menos", "amo", "asterisco", "aproximadamente", "número"},
    {"mais ou menos", "amo", "asterisco", "aproximadamente", "número"},
    {"زائد أو ناقص", "أحب", "نجمة", "حوالي", "رقم"},
    {"प्लस माइनस", "प्यार", "तारा", "लगभग", "नंबर"},
    {"플러스 마이너스", "사랑해", "별표", "약", "번호"},
    {"plus minus", "kocham", "gwiazdka", "około", "numer"},
    {"plus minus", "älskar", "stjärna", "cirka", "nummer"},
    {"plus miinus", "rakastan", "tähti", "noin", "numero"},
    {"pluss minus", "elsker", "stjerne", "cirka", "nummer"},
    {"più o meno", "amo", "asterisco", "circa", "numero"},
    {"plus of min", "hou van", "sterretje", "ongeveer", "nummer"},
    {"プラスマイナス", "大好き", "アスタリスク", "約", "番号"},
    {"正负", "爱", "星号", "约", "号"},
    {"plus minus", "elsker", "stjerne", "cirka", "nummer"},
    {"artı eksi", "seviyorum", "yıldız", "yaklaşık", "numara"},
};

// The columns follow the field order of Lang::Special. Some entries hold more than one word, such
// as "guion bajo", so a caller can't take an entry for a single token.
constexpr Lang::Special specials[Lang::count] = {
    {"at", "plus", "equals", "colon", "slash", "dash", "dot", "underscore"},
    {"arobaze", "plus", "égal", "deux-points", "slash", "tiret", "point", "underscore"},
    {"ät", "Plus", "Gleich", "Doppelpunkt", "Slash", "Bindestrich", "Punkt", "Unterstrich"},
    {"arroba", "mas", "igual", "dos-puntos", "slash", "guion", "punto", "guion bajo"},
    {"arroba", "mais", "igual", "dois-pontos", "slash", "hifen", "ponto", "underscore"},
    {"آت", "زائد", "يساوي", "نقطتان", "شرطة مائلة", "شرطة", "نقطة", "شرطة سفلية"},
    {"ऐट", "प्लस", "बराबर", "कोलन", "स्लैश", "डैश", "डॉट", "अंडरस्कोर"},
    {"골뱅이", "플러스", "이퀄", "콜론", "슬래시", "하이픈", "점", "밑줄"},
    {"małpa", "plus", "równa się", "dwukropek", "ukośnik", "myślnik", "kropka", "podkreślnik"},
    {"snabel-a", "plus", "lika med", "kolon", "snedstreck", "bindestreck", "punkt", "understreck"},
    {"ät", "plus", "on yhtä kuin", "kaksoispiste", "kauttaviiva", "viiva", "piste", "alaviiva"},
    {"alfakrøll", "pluss", "er lik", "kolon", "skråstrek", "bindestrek", "punktum", "understrek"},
    {"chiocciola", "più", "uguale", "due punti", "barra", "trattino", "punto", "trattino basso"},
    {"apenstaartje", "plus", "is gelijk aan", "dubbele punt", "schuine streep", "streepje", "punt",
     "liggend streepje"},
    {"アットマーク", "プラス", "イコール", "コロン", "スラッシュ", "ハイフン", "ドット", "アンダーバー"},
    {"艾特", "加", "等于", "冒号", "斜杠", "横杠", "点", "下划线"},
    {"snabel-a", "plus", "er lig med", "kolon", "skråstreg", "bindestreg", "punktum", "understreg"},
    {"et", "artı", "eşittir", "iki nokta", "eğik çizgi", "tire", "nokta", "alt çizgi"},
};

// The 24 letters in alphabet order. A name's position is the index that Lang::greek computes, with
// sigma at 17 and omega at 23, and final sigma has no entry of its own.
constexpr std::string_view greek_latin =
    "alpha|beta|gamma|delta|epsilon|zeta|eta|theta|iota|kappa|lambda|mu|nu|xi|omicron|pi|rho|sigma|tau|upsilon|"
    "phi|chi|psi|omega";

// The first five languages share the Latin list. Each other row must keep 24 pieces in the same
// order, because a missing piece would shift every later letter to the wrong name.
constexpr std::string_view greek_names[Lang::count] = {
    greek_latin,
    greek_latin,
    greek_latin,
    greek_latin,
    greek_latin,
    "ألفا|بيتا|غاما|دلتا|إبسيلون|زيتا|إيتا|ثيتا|يوتا|كابا|لامدا|مو|نو|كسي|أوميكرون|باي|رو|سيغما|تاو|أبسيلون|فاي|"
    "خي|بساي|أوميغا",
    "अल्फा|बीटा|गामा|डेल्टा|एप्सिलॉन|जीटा|ईटा|थीटा|आयोटा|कप्पा|लैम्ब्डा|म्यू|न्यू|क्साई|ओमिक्रॉन|पाई|रो|सिग्मा|"
    "टाऊ|अप्सिलॉन|फाई|काई|साई|ओमेगा",
    "알파|베타|감마|델타|엡실론|제타|에타|세타|요타|카파|람다|뮤|뉴|크시|오미크론|파이|로|시그마|타우|입실론|피|"
    "카이|프사이|오메가",
    "alfa|beta|gamma|delta|epsilon|dzeta|eta|theta|jota|kappa|lambda|mi|ni|ksi|omikron|pi|ro|sigma|tau|ypsilon|"
    "fi|chi|psi|omega",
    "alfa|beta|gamma|delta|epsilon|zeta|eta|theta|jota|kappa|lambda|my|ny|xi|omikron|pi|rho|sigma|tau|ypsilon|"
    "fi|chi|psi|omega",
    "alfa|beeta|gamma|delta|epsilon|zeeta|eeta|theeta|ioota|kappa|lambda|myy|nyy|ksii|omikron|pii|rhoo|sigma|tau|"
    "ypsilon|fii|khii|psii|oomega",
    "alfa|beta|gamma|delta|epsilon|zeta|eta|theta|jota|kappa|lambda|my|ny|ksi|omikron|pi|rho|sigma|tau|ypsilon|"
    "fi|khi|psi|omega",
    "alfa|beta|gamma|delta|epsilon|zeta|eta|theta|iota|kappa|lambda|mi|ni|xi|omicron|pi greco|rho|sigma|tau|"
    "ipsilon|fi|chi|psi|omega",
    "alfa|bèta|gamma|delta|epsilon|zèta|èta|thèta|jota|kappa|lambda|mu|nu|xi|omikron|pi|rho|sigma|tau|upsilon|"
    "phi|chi|psi|omega",
    "アルファ|ベータ|ガンマ|デルタ|イプシロン|ゼータ|イータ|シータ|イオタ|カッパ|ラムダ|ミュー|ニュー|クシー|"
    "オミクロン|パイ|ロー|シグマ|タウ|ウプシロン|ファイ|カイ|プサイ|オメガ",
    "阿尔法|贝塔|伽马|德尔塔|艾普西隆|泽塔|伊塔|西塔|约塔|卡帕|拉姆达|缪|纽|克西|奥密克戎|派|柔|西格玛|陶|"
    "宇普西龙|斐|卡|普西|欧米伽",
    "alfa|beta|gamma|delta|epsilon|zeta|eta|theta|jota|kappa|lambda|my|ny|ksi|omikron|pi|rho|sigma|tau|ypsilon|"
    "fi|khi|psi|omega",
    "alfa|beta|gama|delta|epsilon|zeta|eta|teta|iota|kapa|lambda|mü|nü|ksi|omikron|pi|ro|sigma|tau|ipsilon|fi|"
    "ki|psi|omega",
};

// Position i here pairs with piece i of each symbol_words row: U+00D7 at 0 reads "times" in
// English, and U+2030 at 9 reads "per mille". A new symbol needs this array, its size, the loop
// bound in Lang::symbol and all 18 rows changed together.
constexpr char32_t symbol_chars[10] = {0x00D7, 0x00F7, 0x2264, 0x2265, 0x2260,
                                       0x2248, 0x221A, 0x221E, 0x2211, 0x2030};

// Ten pieces per row, in the order of symbol_chars. A piece may contain blanks, since only "|"
// separates.
constexpr std::string_view symbol_words[Lang::count] = {
    "times|divided by|less than or equal to|greater than or equal to|is not equal to|approximately|"
    "square root of|infinity|sigma|per mille",
    "fois|divisé par|inférieur ou égal à|supérieur ou égal à|différent de|environ|racine carrée de|infini|sigma|"
    "pour mille",
    "mal|geteilt durch|kleiner oder gleich|größer oder gleich|ungleich|ungefähr|Wurzel aus|unendlich|Sigma|"
    "Promille",
    "por|dividido entre|menor o igual que|mayor o igual que|distinto de|aproximadamente|raíz cuadrada de|"
    "infinito|sigma|por mil",
    "vezes|dividido por|menor ou igual a|maior ou igual a|diferente de|aproximadamente|raiz quadrada de|"
    "infinito|sigma|por mil",
    "ضرب|تقسيم|أصغر من أو يساوي|أكبر من أو يساوي|لا يساوي|تقريبا|الجذر التربيعي لـ|ما لا نهاية|سيغما|في الألف",
    "गुणा|भाग|से कम या बराबर|से अधिक या बराबर|बराबर नहीं|लगभग|वर्गमूल|अनंत|सिग्मा|प्रति हज़ार",
    "곱하기|나누기|작거나 같다|크거나 같다|같지 않다|약|루트|무한대|시그마|퍼밀",
    "razy|podzielić przez|mniejsze lub równe|większe lub równe|różne od|około|pierwiastek z|nieskończoność|"
    "sigma|promil",
    "gånger|delat med|mindre än eller lika med|större än eller lika med|inte lika med|ungefär|roten ur|"
    "oändligheten|sigma|promille",
    "kertaa|jaettuna|pienempi tai yhtä suuri kuin|suurempi tai yhtä suuri kuin|eri suuri kuin|noin|neliöjuuri|"
    "ääretön|sigma|promille",
    "ganger|delt på|mindre enn eller lik|større enn eller lik|ikke lik|omtrent|kvadratroten av|uendelig|sigma|"
    "promille",
    "per|diviso|minore o uguale a|maggiore o uguale a|diverso da|circa|radice quadrata di|infinito|sigma|"
    "per mille",
    "keer|gedeeld door|kleiner dan of gelijk aan|groter dan of gelijk aan|is niet gelijk aan|ongeveer|wortel van|"
    "oneindig|sigma|promille",
    "かける|わる|以下|以上|ノットイコール|約|ルート|無限大|シグマ|パーミル",
    "乘以|除以|小于等于|大于等于|不等于|约等于|根号|无穷大|西格玛|千分之",
    "gange|divideret med|mindre end eller lig med|større end eller lig med|ikke lig med|cirka|kvadratroden af|"
    "uendelig|sigma|promille",
    "çarpı|bölü|küçük eşit|büyük eşit|eşit değil|yaklaşık|karekök|sonsuz|sigma|binde",
};

// Column 0 is the form for exactly one, column 1 the form for other amounts. Languages without the
// distinction repeat the word, so degree_word needs no special case.
constexpr std::string_view degrees[Lang::count][2] = {
    {"degree", "degrees"}, {"degré", "degrés"}, {"Grad", "Grad"},     {"grado", "grados"},   {"grau", "graus"},
    {"درجة", "درجات"},     {"डिग्री", "डिग्री"}, {"도", "도"},         {"stopień", "stopni"}, {"grad", "grader"},
    {"aste", "astetta"},   {"grad", "grader"},  {"grado", "gradi"},   {"graad", "graden"},   {"度", "度"},
    {"度", "度"},          {"grad", "grader"},  {"derece", "derece"},
};

// Templates for a row of stars. The placeholders carry no names and are filled from left to right,
// so a language that says the total first needs the flag to swap the values.
struct StarRating {
    std::string_view some_empty;
    bool total_first;  // the some-empty template takes the total before the filled value
    std::string_view all_filled;
};

constexpr StarRating star_ratings[Lang::count] = {
    {"{} out of {} stars", false, "{} stars"},
    {"{} étoiles sur {}", false, "{} étoiles"},
    {"{} von {} Sternen", false, "{} Sterne"},
    {"{} de {} estrellas", false, "{} estrellas"},
    {"{} de {} estrelas", false, "{} estrelas"},
    {"{} من {} نجوم", false, "{} نجوم"},
    {"{} में से {} सितारे", true, "{} सितारे"},
    {"{}개 중 별 {}개", true, "별 {}개"},
    {"{} z {} gwiazdek", false, "{} gwiazdek"},
    {"{} av {} stjärnor", false, "{} stjärnor"},
    {"{} tähteä {}:stä", false, "{} tähteä"},
    {"{} av {} stjerner", false, "{} stjerner"},
    {"{} stelle su {}", false, "{} stelle"},
    {"{} van de {} sterren", false, "{} sterren"},
    {"{}つ星のうち{}つ", true, "星{}つ"},
    {"{}星，满分{}星", false, "{}星"},
    {"{} ud af {} stjerner", false, "{} stjerner"},
    {"{} üzerinden {} yıldız", true, "{} yıldız"},
};

// The phrase spoken after a base. `squared` and `cubed` are complete phrases, while `other` has
// one "{}" for the exponent.
struct Power {
    std::string_view squared, cubed, other;  // an empty word: the template serves
};

// German, Arabic and Japanese leave the first two words empty, so exponent 2 goes through the
// template there: "hoch 2" in German.
constexpr Power powers[Lang::count] = {
    {"squared", "cubed", "to the power of {}"},
    {"au carré", "au cube", "puissance {}"},
    {"", "", "hoch {}"},
    {"al cuadrado", "al cubo", "elevado a {}"},
    {"ao quadrado", "ao cubo", "elevado a {}"},
    {"", "", "أس {}"},
    {"का वर्ग", "का घन", "की घात {}"},
    {"제곱", "세제곱", "{}제곱"},
    {"do kwadratu", "do sześcianu", "do potęgi {}"},
    {"i kvadrat", "i kubik", "upphöjt till {}"},
    {"toiseen", "kolmanteen", "potenssiin {}"},
    {"i andre", "i tredje", "opphøyd i {}"},
    {"al quadrato", "al cubo", "alla {}"},
    {"kwadraat", "tot de derde", "tot de macht {}"},
    {"", "", "の{}乗"},
    {"的平方", "的立方", "的{}次方"},
    {"i anden", "i tredje", "opløftet i {}"},
    {"kare", "küp", "üzeri {}"},
};

// Fills each "{}" of the template, left to right, with the next value.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
    // Inserted values are not scanned again, so a "{}" inside a value stays as it is. Placeholders
    // left over when the values run out are copied literally, and surplus values are ignored.
    std::string out;
    auto next = values.begin();
    size_t i = 0;
    while (i < pattern.size()) {
        // At the last character compare sees a single character, which can't equal "{}", so a lone
        // closing "{" is copied as text.
        if (pattern.compare(i, 2, "{}") == 0 && next != values.end()) {
            out += *next++;
            i += 2;
        } else {
            out += pattern[i++];
        }
    }
    return out;
}

}  // namespace

std::optional<Lang> Lang::from_index(unsigned index) {
    // The index is unsigned, so this one test also rejects a negative number converted by the
    // caller. The cast below is valid only after it.
    if (index >= count) return std::nullopt;
    return Lang(static_cast<Id>(index));
}

std::string_view all_codes() {
    // Written out by hand for the error message in from_str; it has to be kept in step with
    // `codes`.
    return "en, fr, de, es, pt, ar, hi, ko, pl, sv, fi, no, it, nl, ja, zh, da, tr";
}

Lang Lang::from_str(std::string_view text) {
    // The cleaned copy is used for matching only, and the error quotes the text as the caller gave
    // it.
    std::string code = lower_text(trim_text(text));
    if (code == "nb") code = "no";
    for (unsigned i = 0; i < count; ++i)
        if (codes[i] == code) return Lang(static_cast<Id>(i));
    throw Error::invalid_argument("unsupported language code: " + std::string(text) + "; expected one of " +
                                  std::string(all_codes()) + ", or none to skip normalization");
}

// Id is an unscoped enum, so id_ converts to a row number by itself. The views returned here and
// below point at string literals and stay valid for the whole run.
std::string_view Lang::code() const { return codes[id_]; }
std::string_view Lang::plus_minus() const { return words[id_].plus_minus; }
std::string_view Lang::love() const { return words[id_].love; }
std::string_view Lang::star() const { return words[id_].star; }
std::string_view Lang::about() const { return words[id_].about; }
std::string_view Lang::number_word() const { return words[id_].number; }
const Lang::Special& Lang::special_chars() const { return specials[id_]; }

// Skips `index` bars, then cuts at the next bar or at the end of the list. For "a|b|c" and index
// 1, start becomes 2 and end is 3, giving "b". The result is a view into `list`, so it lives no
// longer than the list's characters.
std::string_view list_piece(std::string_view list, size_t index) {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
        size_t bar = list.find('|', start);
        if (bar == std::string_view::npos) return {};
        start = bar + 1;
    }
    size_t end = list.find('|', start);
    return list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::optional<std::string> Lang::greek(char32_t c) const {
    // Each case is split at sigma. Alpha to rho give 0 to 16; final sigma U+03C2 sits between rho
    // and sigma and shares 17 with it. From sigma on the offset restarts at 17, so omega is 0x03C9
    // - 0x03C3 + 17 = 23. Capitals have a gap at U+03A2, which falls through to nothing, as do
    // accented Greek letters.
    int index;
    if (c >= 0x03B1 && c <= 0x03C1) index = static_cast<int>(c - 0x03B1);
    else if (c == 0x03C2) index = 17;
    else if (c >= 0x03C3 && c <= 0x03C9) index = static_cast<int>(c - 0x03C3) + 17;
    else if (c >= 0x0391 && c <= 0x03A1) index = static_cast<int>(c - 0x0391);
    else if (c >= 0x03A3 && c <= 0x03A9) index = static_cast<int>(c - 0x03A3) + 17;
    else return std::nullopt;
    std::string name(list_piece(greek_names[id_], static_cast<size_t>(index)));
    // German nouns take a capital, but the German row is the shared lower-case list, so "alpha"
    // becomes "Alpha" here. The range test keeps the subtraction of 32 to ASCII lower-case
    // letters.
    if (id_ == De && !name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 32);
    return name;
}

std::optional<std::string_view> Lang::symbol(char32_t c) const {
    // The bound must equal the length of symbol_chars. Nothing is returned for other characters,
    // which lets the caller go on to its later cases.
    for (size_t i = 0; i < 10; ++i)
        if (symbol_chars[i] == c) return list_piece(symbol_words[id_], i);
    return std::nullopt;
}

std::string_view Lang::degree_word(bool one) const { return degrees[id_][one ? 0 : 1]; }

std::string_view Lang::half_mark() const {
    // These six languages write a half with a point and the rest with a comma: three and a half
    // stars become "3.5" in English and "3,5" in French.
    switch (id_) {
    case En: case Ar: case Hi: case Ko: case Ja: case Zh: return ".5";
    default: return ",5";
    }
}

// `filled` is text because it may already carry a half mark, such as "3.5". With all_filled set,
// the total isn't spoken.
std::string Lang::star_rating(std::string_view filled, unsigned total, bool all_filled) const {
    const StarRating& r = star_ratings[id_];
    if (all_filled) return fill(r.all_filled, {filled});
    // Kept in a named string because the list passed to fill holds views, and its characters must
    // last until fill returns. For "3" of 5, English gives "3 out of 5 stars", while Turkish puts
    // the 5 first.
    const std::string t = std::to_string(total);
    return r.total_first ? fill(r.some_empty, {t, filled}) : fill(r.some_empty, {filled, t});
}

std::string Lang::power_phrase(std::string_view exponent) const {
    // The exponent is compared as text, so only a plain "2" or "3" takes the fixed word. "10" or
    // "-1" uses the template, as in "to the power of -1".
    const Power& p = powers[id_];
    if (exponent == "2" && !p.squared.empty()) return std::string(p.squared);
    if (exponent == "3" && !p.cubed.empty()) return std::string(p.cubed);
    return fill(p.other, {exponent});
}

std::optional<char32_t> Lang::fold(char32_t c) const {
    // Letters this language must not lose. They are tested before the general table, which would
    // otherwise be free to replace them. For languages without a case the set is empty, finds
    // nothing, and leaves every letter to unaccented.
    std::u32string_view kept;
    switch (id_) {
    case Pl: kept = U"ąćęńśźżĄĆĘŃŚŹŻ"; break;
    case It: kept = U"ìòÌÒ"; break;
    case Tr: kept = U"ğşİĞŞ"; break;
    default: break;
    }
    if (kept.find(c) != std::u32string_view::npos) return std::nullopt;
    return unaccented(c);
}

std::optional<char32_t> unaccented(char32_t c) {
    // A quick exit that spares ASCII and the signs of Latin-1 the table search.
    if (c < 0x00CC) return std::nullopt;
    const UnaccentedPair* end = unaccented_pairs + unaccented_pair_count;
    // The binary search needs unaccented_pairs sorted by ascending `letter`. It yields the first
    // entry not below c, which may be a different letter or the end, so both are checked before
    // the base is read.
    const UnaccentedPair* it =
        std::lower_bound(unaccented_pairs, end, c, [](const UnaccentedPair& p, char32_t v) { return p.letter < v; });
    if (it == end || it->letter != c) return std::nullopt;
    return static_cast<char32_t>(it->base);
}

std::string_view korean_topic_particle(std::optional<char32_t> last) {
    // "은" follows a final consonant and "는" follows a vowel. Without a preceding character, or
    // after one of unknown sound, "는" is used.
    constexpr std::string_view eun = "은", neun = "는";
    if (!last) return neun;
    const char32_t c = *last;
    // Hangul syllables come in blocks of 28 per initial and vowel, and the first of each block has
    // no final consonant. U+AC00 has remainder 0 and takes "는"; U+BB3C is at offset 3900,
    // remainder 8, and takes "은".
    if (c >= 0xAC00 && c <= 0xD7A3) return (c - 0xAC00) % 28 != 0 ? eun : neun;
    // Digits and Latin letters are judged by how their Korean names end: 1 is read "일", with a
    // final consonant, and 2 is "이", without one.
    if (is_ascii_digit(c)) return std::u32string_view(U"013678").find(c) != std::u32string_view::npos ? eun : neun;
    if (is_ascii_letter(c)) return std::u32string_view(U"lmnrLMNR").find(c) != std::u32string_view::npos ? eun : neun;
    return neun;
}

}  // namespace stts::preprocess
