// What start-up's stages hand each other: the command line as read, the staged update in use and the
// files found. main.cpp runs the stages in order; the model loading lives in load_models.cpp.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/shell.h"
#include "app/install.h"
#include "live/live.h"
#include "sound/sound.h"

struct morvel_command_line {
    std::optional<int> end;         // the process ends here with this code
    std::vector<std::string> args;  // as UTF-8, the program's own path first
    std::string program_dir, home_dir;
    morvel_options o;
    bool replay = false;
    morvel_wav wav;  // the file to replay, read at once
};

struct morvel_update_use {
    std::optional<int> end;  // a newer program ran in this one's place
    morvel_update_files files;

    bool in_use() const { return !files.version.empty() || !files.files.empty() || !files.voice_folder.empty(); }
    // The version a failure of the staged files marks bad: the staged one, or the bundle's own when only
    // its second-list files are staged.
    std::string version() const { return files.version.empty() ? files.extra_version : files.version; }
    // Whether a file start-up loads is the update's.
    bool staged(const char* name, const std::string& path) const {
        const auto it = files.files.find(name);
        return it != files.files.end() && it->second == path;
    }
};

// Every file start-up reads, worked out from the options, the update and the folders.
struct morvel_start_files {
    morvel_model_files m;  // found again from scratch when the update is dropped
    std::string settings_dir, terms_path, transcripts_dir;
};

// The version in use and the interpreter once loaded.
struct morvel_loaded_models {
    std::optional<int> end;
    std::string version;
};

// The version line, the models (the staged ones first; when they fail, their version is marked bad and
// the files that came with this computer are loaded in the same start), the voice, the speech detector,
// the settings after loading and the terms.
morvel_loaded_models morvel_load_models(const morvel_command_line& c, morvel_update_use& u, morvel_start_files& f,
                                        std::unique_ptr<morvel_live>& live);
