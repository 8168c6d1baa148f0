// A scripted Gemma translator for the interpreter's tests: files named "fake:..." load; a sentence is read
// as a prompt of `prompt_length` ids and answered with the scripted word ids; the driver can refuse a
// sentence, end answers by its guard, read positions again and forget kept sentences; what the loop asks
// is recorded.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct fake_gemma_script {
    std::mutex mutex;
    int prompt_length = 70;
    std::vector<int> answer{11, 12, 13};  // word ids; the word list gives id N as "wN"
    std::map<int, std::string> texts;     // ids whose text is given here instead (joined without blanks)
    bool guard_ends = false;              // the answer guard ends the answer after its last id
    std::vector<int> batches;             // sizes of the batch steps, in order
    std::vector<int> steps;               // ids of the single steps, in order
    int sentences = 0;                    // translations begun
    int refuse = 0;                       // the next begins refused: the sentence does not fit the memory
    int read_again = 0;                   // positions each begin must read again
    size_t prompt_again = 0;              // ids of each prompt that are earlier context read again
    int slides = 0;                       // in-place forgettings each begin makes
    bool start_over = false;              // each begin drops the oldest kept sentence
    std::vector<size_t> kept;             // sentences kept when each begin came

    void reset();
};

fake_gemma_script& fake_gemma();
