// The update folder and what is staged in it, shared by the watcher and the hand-over.
#pragma once
#include <functional>
#include <map>
#include <set>
#include <string>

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

// The staged files' SHA-256 checks. A staged file is used only when its contents are the listed ones;
// hashing several GB at every start costs seconds, so a file found right is remembered in checked.txt
// by its stamp (size, times, identity) and hashed again only once the stamp changes. The record lives in
// the folder given, which must be one only this user can change (update_records_dir): a record that
// another user could write would let a file of theirs pass as checked. With no folder, nothing is
// remembered.
class morvel_staged_checks {
public:
    explicit morvel_staged_checks(const std::string& records_dir);
    // Whether the file at path is e's: its size, then its SHA-256 (or a remembered check).
    bool check(const std::string& path, const entry& e);
    // Whether the file at path has this SHA-256: remembered while its stamp is the same, else hashed.
    bool holds(const std::string& path, const std::string& sha);
    // The file at path was just written and found to have this SHA-256.
    void note(const std::string& path, const std::string& sha);
    // Writes checked.txt when something was learnt.
    void save();
    // Files hashed by check so far (for tests).
    int hashed = 0;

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
