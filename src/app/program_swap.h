// The one way a program takes the installed program's place: the install over an earlier one, and a
// handed-over program making itself the installed one.
#pragma once
#include <string>

// Where a swap stopped: none (done), at the copy (read, written, checked, written to the disk), or at
// putting the copy in the installed program's place.
enum class morvel_swap_stage { none, copy, place };

struct morvel_swap_result {
    morvel_swap_stage stage = morvel_swap_stage::none;
    int err = 0;      // errno's nearest value
    std::string why;  // in words (after a swap done but not on the disk: what the system answered)
    // Done, but the system did not confirm the new name on the disk: after a power cut the installed
    // program may still be the old one.
    bool on_disk = true;
    explicit operator bool() const { return stage == morvel_swap_stage::none; }
};

// Makes the program file `source` the program at `installed`. The copy is made beside it under a name of
// its own, checked against `sha` when one is given, marked runnable and written to the disk before it
// takes the installed name, in one step, and the folder is written to the disk: whenever the process
// stops, the installed name holds the old program or the new one, whole. The program there stays as
// `installed` + ".old" (a second name of it; the next start's tidy removes it), and one that runs where
// the system cannot rename over a running program (Windows) is moved aside first, with a repair left for
// the moment between the two renames that puts it back at the next logon should the process die there.
// On every failure the installed program is as it was.
morvel_swap_result morvel_swap_program(const std::string& source, const std::string& installed,
                                       const std::string& sha = "");
