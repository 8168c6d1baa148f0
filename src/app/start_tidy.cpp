// The start's tidy of what writers killed before they placed their files left in the program's own
// files' folders.
#include "app/setup.h"
#include "app/start.h"
#include "app/update_stage.h"
#include "os/paths.h"
#include "os/place.h"

void morvel_tidy_own_files(const std::string& home_dir, const std::string& settings_dir, const std::string& terms_path,
                           bool updates) {
    // Folders the user may share with other files: only the program's own targets there.
    for (const char* name : {"terms.txt", "bundle.txt", "install.txt"}) os_place_tidy(os_join(home_dir, name));
    if (!settings_dir.empty()) os_place_tidy(os_join(settings_dir, "terms.txt"));
    if (!terms_path.empty()) os_place_tidy(terms_path);
    if (const std::string phones = morvel_phones_record(); !phones.empty()) os_place_tidy(phones);
    if (!updates) return;
    // The update folders are the program's alone (staged names reach two folders below files and extra,
    // run copies one below run).
    const std::string dir = update_dir(), records = update_records_dir();
    if (!dir.empty()) os_place_tidy_folder(dir, 3);
    if (!records.empty() && records != dir) os_place_tidy_folder(records);
}
