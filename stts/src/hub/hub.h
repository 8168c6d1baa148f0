// Model-hub sources ("hf://owner/name" or "hf://owner/name@revision"). This build has no network code:
// every hub operation is refused.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace stts {

struct HubSource {
    std::string repo;                     // owner/name
    std::optional<std::string> revision;  // never empty when present

    // Nothing when the text does not begin with "hf://"; an Error (InvalidArgument) when it does but is
    // malformed.
    static std::optional<HubSource> parse(std::string_view text);
    // "hf://" + repo, then "@" + revision.
    std::string to_string() const;
    // The model page, without the revision.
    std::string url() const;
};

namespace hub {

inline constexpr const char* host = "huggingface.co";

// Both refuse: "cannot download SOURCE: stts was built without the `hub` feature" (Unsupported).
[[noreturn]] void resolve(const HubSource& source);
[[noreturn]] void download(const HubSource& source);

}  // namespace hub
}  // namespace stts
