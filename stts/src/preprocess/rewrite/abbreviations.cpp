// The English abbreviation list (the two-word "Lt Col" is the driver's).
#include <string>

#include "preprocess/rewrite/rewrite.h"

namespace stts::rewrite {

namespace {

struct Abbreviation {
    std::string_view key, expansion;
};

// Compared exactly, in this order; the first equal key wins.
constexpr Abbreviation table[] = {
    {"Lt", "Lieutenant"},        {"Lt.", "Lieutenant"},        {"Col.", "Colonel"},
    {"Sgt.", "Sergeant"},        {"Sgt", "Sergeant"},          {"Capt.", "Captain"},
    {"Cpl.", "Corporal"},        {"Gen.", "General"},          {"Adm.", "Admiral"},
    {"Sen.", "Senator"},         {"Sens.", "Senators"},        {"Rep.", "Representative"},
    {"Reps.", "Representatives"}, {"Gov.", "Governor"},        {"Pres.", "President"},
    {"Det.", "Detective"},       {"Insp.", "Inspector"},       {"Supt.", "Superintendent"},
    {"Ft.", "Fort"},             {"Mt.", "Mount"},             {"Jan.", "January"},
    {"Feb.", "February"},        {"Mar.", "March"},            {"Apr.", "April"},
    {"Jun.", "June"},            {"Jul.", "July"},             {"Aug.", "August"},
    {"Sep.", "September"},       {"Sept.", "September"},       {"Oct.", "October"},
    {"Nov.", "November"},        {"Dec.", "December"},         {"Mon.", "Monday"},
    {"Tue.", "Tuesday"},         {"Tues.", "Tuesday"},         {"Wed.", "Wednesday"},
    {"Thu.", "Thursday"},        {"Thur.", "Thursday"},        {"Thurs.", "Thursday"},
    {"Fri.", "Friday"},          {"Sat.", "Saturday"},         {"Sun.", "Sunday"},
    {"vol.", "volume"},          {"Vol.", "Volume"},           {"ed.", "edition"},
    {"approx.", "approximately"}, {"Approx.", "Approximately"}, {"dept.", "department"},
    {"Dept.", "Department"},     {"vs.", "versus"},            {"w/", "with"},
    {"W/", "With"},              {"w/o", "without"},           {"W/o", "Without"},
};
static_assert(sizeof(table) / sizeof(table[0]) == 54);

}  // namespace

std::optional<std::string> abbreviations(std::string_view word, Lang lang) {
    if (lang != Lang::En) return std::nullopt;
    auto [core, punct] = split_suffix(word);
    // The key is the core, with the first mark of the punctuation when that is ".": the core and that
    // full stop stand side by side in the word.
    size_t key_size = core.size();
    if (!punct.empty() && punct[0] == '.') {
        ++key_size;
        punct.remove_prefix(1);
    }
    if (key_size == 0 || key_size > 8) return std::nullopt;  // no key is longer
    const std::string_view key = word.substr(0, key_size);
    for (const Abbreviation& a : table)
        if (a.key[0] == key[0] && a.key == key) return std::string(a.expansion) + std::string(punct);
    return std::nullopt;
}

}  // namespace stts::rewrite
