// The update folder and what is staged in it, shared by the watcher and the hand-over.
#pragma once
#include <functional>
#include <set>
#include <string>

#include "app/update.h"

// The user's update folder ($XDG_CACHE_HOME/morvel/update with files/ and extra/, mode 0700), made
// when missing; "" when it cannot be had or is not this user's alone.
std::string update_dir();
// The versions never to take again (bad.txt).
std::set<std::string> bad_versions(const std::string& dir);
// A staged list (ready.txt kind 1, ready2.txt kind 2), checked again, signature included.
bool staged_list(const std::string& dir, const char* file, int kind, list& out);

// The watcher's 200 ms step, for tests.
struct morvel_watch_hooks {
    std::function<void()> step;
};
morvel_watch_hooks& morvel_watch_seams();
