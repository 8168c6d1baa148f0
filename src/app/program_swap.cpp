// The program swap: the new program copied and placed by the file layer's one placing routine, the old
// one kept under a second name.
#include "app/program_swap.h"

#include <filesystem>

#include "os/paths.h"
#include "os/place.h"

namespace fs = std::filesystem;

morvel_swap_result morvel_swap_program(const std::string& source, const std::string& installed,
                                       const std::string& sha) {
    morvel_swap_result out;
    // The program there keeps a second name while the new one takes its own; a file system without
    // links, or an older program still running under that name, keeps none.
    const std::string old = installed + ".old";
    std::error_code ec;
    fs::remove(os_path(old), ec);
    bool kept = false;
    if (fs::is_regular_file(os_path(installed), ec)) {
        fs::create_hard_link(os_path(installed), os_path(old), ec);
        kept = !ec;
    }
    os_place_options o;
    o.sha = sha;
    o.runnable = 1;
    // A program running under the installed name is set aside at once where the system says so; other
    // holders (a virus scanner reading the new program) are waited for a second.
    o.patience.tries = 10;
    o.repair_at_logon = true;
    const os_placed p = os_place_copy(source, installed, o);
    if (p) {
        out.on_disk = p.on_disk;
        if (!p.on_disk) out.why = "the new program is in place, but " + p.why;
        return out;
    }
    out.stage = p.stage == os_place_stage::place ? morvel_swap_stage::place : morvel_swap_stage::copy;
    out.err = p.err;
    out.why = p.why;
    if (kept) fs::remove(os_path(old), ec);
    return out;
}
