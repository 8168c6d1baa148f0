/*
 * Turns the text of a voice catalog into a list of names and file paths, refusing entries whose
 * file lies outside the catalog's folder. The whole file is read into memory, then split into
 * lines, and each non-blank line is parsed as its own JSON document. A bad line stops the load, so
 * no partial list is returned.
 */
#include "loader/catalog.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "error.h"
#include "os/paths.h"
#include "utils.h"

namespace stts::loader {

namespace fs = std::filesystem;

bool leads_outside(const std::string& path, const std::string& folder) {
    std::error_code ec;
    const fs::path real = fs::canonical(os_path(path), ec);
    if (ec) return false;  // nothing there to lead anywhere
    const fs::path base = fs::canonical(os_path(folder.empty() ? "." : folder), ec);
    if (ec) return true;
    // Inside when the folder's parts begin the file's and the file has more; compared part by part, so
    // either separator (and Windows' drive letters) count alike.
    const auto [b, r] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
    // With base /v/cat, /v/cat/a.bin is inside because base runs out first; /v/cat2/a.bin differs
    // at the part "cat2" and is outside. The folder itself also counts as outside.
    return !(b == base.end() && r != real.end());
}

void for_each_catalog_line(const std::string& path, std::string_view text,
                           const std::function<void(json::Reader&, size_t line)>& read) {
    require_utf8(text);
    size_t number = 0, at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) continue;
        try {
            json::Reader r(line);
            read(r, number);
            r.finish();
        } catch (const json::Error& e) {
            // The reader saw one line only, so its own line number is dropped for the catalog's.
            // An Error thrown by the callback is not caught here and keeps its own text.
            throw Error::invalid_data(path + ":" + std::to_string(number) + ": " + e.message() + " at column " +
                                      std::to_string(e.pos().column));
        }
    }
}

VoiceList read_voice_catalog(const std::string& path) {
    const fs::path folder = os_path(path).parent_path();
    std::ifstream in(os_path(path), std::ios::binary);
    if (!in) throw Error::io(IoError::from_errno(errno, {}));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw Error::io(IoError::from_errno(EIO, {}));
    const std::string text = bytes.str();
    VoiceList out;
    for_each_catalog_line(path, text, [&](json::Reader& r, size_t line) {
        std::string name, filename;
        const json::Field fields[] = {
            {"name", true, false, [&](json::Cursor& c) { name = c.read_string(); }},
            {"filename", true, false, [&](json::Cursor& c) { filename = c.read_string(); }},
        };
        json::read_record(r, "struct Entry", fields);
        const std::string file = folder.empty() ? filename : os_path_text((folder / os_path(filename)).make_preferred());
        // The name is checked as text first; links are resolved only if that passes. A voice file
        // that does not exist yet is accepted.
        if (!is_path_inside(filename) || leads_outside(file, os_path_text(folder)))
            throw Error::invalid_data(path + ":" + std::to_string(line) + ": voice '" + name + "' names the file '" +
                                      filename + "', which is not a path inside the catalog");
        out.emplace_back(std::move(name), file);
    });
    return out;
}

}  // namespace stts::loader
