// The update folder and what is staged in it, shared by the watcher and the hand-over.
#pragma once
#include <functional>
#include <map>
#include <set>
#include <string>

#include "app/update.h"
#include "os/files.h"

// The user's update folder ($XDG_CACHE_HOME/morvel/update with files/ and extra/, mode 0700), made
// when missing; "" when it cannot be had or is not this user's alone.
std::string update_dir();
// The versions never to take again (bad.txt).
std::set<std::string> bad_versions(const std::string& dir);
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
// by its stamp (size, times, identity) and hashed again only once the stamp changes.
class morvel_staged_checks {
public:
    explicit morvel_staged_checks(const std::string& dir);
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
