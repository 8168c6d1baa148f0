// The update folder and what is staged in it, shared by the watcher and the hand-over.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/update.h"
#include "os/files.h"

// The update folder (os_update_folder) with files/ and extra/, made when missing; "" when it cannot be
// had. Linux: the user's own, used only while no one else may change it. Windows: the computer's, shared
// by its users (whoever makes it lets them all change it); only real folders, never links, are used.
std::string update_dir();
// Where this user keeps their own records of the update folder (the checks remembered, the versions
// found bad): a folder no one else may change. The update folder itself where it is the user's own;
// else the Morvel folder of the user's local data ("" when there is none such).
std::string update_records_dir();
// The versions never to take again: the update folder's bad.txt and this user's own.
std::set<std::string> bad_versions(const std::string& dir);
// Where a listed file is staged: in the sub-folder ("files" or "extra") of the update folder, each '/' of
// its name a folder.
std::string staged_path(const std::string& dir, const std::string& sub, const std::string& name);
// A staged list (ready.txt kind 1, ready2.txt kind 2), checked again, signature included.
bool staged_list(const std::string& dir, const char* file, int kind, list& out);

// Whether a list name is one of the voice folder's files ("sirel/...").
bool is_voice_file(const std::string& name);
// Whether the bundle holds the entry's file (the same name with the same SHA-256).
bool bundle_holds(const bundle_info& bundle, const entry& e);
// The voice folder is staged whole, or not at all: it is needed when one of its files in the second
// list is not the bundle's.
bool staged_voice_needed(const list& second, const bundle_info& bundle);
// Whether a listed file is staged for the bundle (and used from the update folder at a start): not
// Orsek's for a bundle without him, and not one the bundle has, unless the voice folder is staged whole
// (voice, from staged_voice_needed) and it is one of the voice's.
bool staged_needed(const entry& e, const bundle_info& bundle, bool voice);

// Holds a staged file (or a run copy) for its check and use: no one may change, rename or delete it
// meanwhile (Windows), and it is reached through no link from the folder above the update folder's own
// down, so that its name leads to the file checked for as long as it is held.
int hold_staged(os_held_file& file, const std::string& path, std::string& why);

// The staged files a start uses, held from their check on for as long as the start keeps them.
struct morvel_held_files {
    std::vector<std::unique_ptr<os_held_file>> files;
};

// The staged files' SHA-256 checks. A staged file is used only when its contents are the listed ones,
// read through its holding; hashing several GB at every start costs seconds, so a file found right is
// remembered in checked.txt by its mark (os_held_file::mark: what no user can set back) and hashed again
// only once the mark changes; where the volume gives no such mark, it is hashed at every check. The
// record lives in the folder given, which must be one only this user can change (update_records_dir): a
// record that another user could write would let a file of theirs pass as checked. With no folder,
// nothing is remembered.
class morvel_staged_checks {
public:
    explicit morvel_staged_checks(const std::string& records_dir);
    // The file at path held (hold_staged) and found to be e's; null, with why set, when it is not.
    std::unique_ptr<os_held_file> take(const std::string& path, const entry& e);
    // Whether the held file at path is e's: its size, then its SHA-256 (or a remembered check).
    bool check(const os_held_file& file, const std::string& path, const entry& e);
    // Whether the held file at path has this SHA-256: remembered while its mark is the same, else hashed.
    bool holds(const os_held_file& file, const std::string& path, const std::string& sha);
    // The same for the file at path, held while it is checked.
    bool check(const std::string& path, const entry& e);
    bool holds(const std::string& path, const std::string& sha);
    // The file at path was just written by this program, which found these bytes on the way, in a folder
    // only this user can change: remembered without hashing it again.
    void note(const std::string& path, const std::string& sha);
    // Writes checked.txt when something was learnt.
    void save();
    // Files hashed by the checks so far (for tests).
    int hashed = 0;
    // Why the last check failed, in words ("is missing", "is not the listed file", ...).
    std::string why;

private:
    struct known {
        std::string sha;
        os_file_stamp stamp;
    };
    std::string file_;
    std::map<std::string, known> known_;
    bool changed_ = false;
};

// The watcher's 200 ms step, for tests.
struct morvel_watch_hooks {
    std::function<void()> step;
};
morvel_watch_hooks& morvel_watch_seams();
