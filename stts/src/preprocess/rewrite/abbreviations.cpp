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
    std::string key(core);
    if (!punct.empty() && punct[0] == '.') {
        key += '.';
        punct.remove_prefix(1);
    }
    for (const Abbreviation& a : table)
        if (a.key == key) return std::string(a.expansion) + std::string(punct);
    return std::nullopt;
}

}  // namespace stts::rewrite
