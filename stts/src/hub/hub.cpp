/*
 * Splits a model address into repo and revision, rebuilds its text forms, and answers each hub
 * operation with an error.
 */
#include "hub/hub.h"

#include "error.h"

namespace stts {

std::optional<HubSource> HubSource::parse(std::string_view text) {
    constexpr std::string_view scheme = "hf://";
    // Text without the scheme is no error, so a caller can try it as something else.
    if (text.size() < scheme.size() || text.substr(0, scheme.size()) != scheme) return std::nullopt;
    const std::string_view rest = text.substr(scheme.size());
    // The first @ ends the repo, so a revision may hold slashes or another @; without one, substr
    // takes all the rest.
    const size_t at = rest.find('@');
    const std::string_view repo = rest.substr(0, at);
    const size_t slash = repo.find('/');
    // Exactly one slash with text on both sides: a/b passes, while /b, a/ and a/b/c fail.
    const bool two_parts = slash != std::string_view::npos && slash > 0 && slash + 1 < repo.size() &&
                           repo.find('/', slash + 1) == std::string_view::npos;
    const bool revision_ok = at == std::string_view::npos || at + 1 < rest.size();
    if (!two_parts || !revision_ok)
        throw Error::invalid_argument("`" + std::string(text) +
                                      "` is not a Hugging Face model; expected hf://owner/name or hf://owner/name@revision");
    HubSource s{std::string(repo), std::nullopt};
    if (at != std::string_view::npos) s.revision = std::string(rest.substr(at + 1));
    return s;
}

std::string HubSource::to_string() const { return "hf://" + repo + (revision ? "@" + *revision : std::string()); }

std::string HubSource::url() const { return std::string("https://") + hub::host + "/" + repo; }

namespace hub {

void resolve(const HubSource& source) {
    throw Error::unsupported("cannot download " + source.to_string() + ": stts was built without the `hub` feature");
}

// resolve throws, which is how this function keeps its promise not to return.
void download(const HubSource& source) { resolve(source); }

}  // namespace hub
}  // namespace stts
