// Every file the program reads, refused with its reason when it is not a regular file or is larger than
// its kind ever is: a named pipe (which would wait for a writer), a folder, an endless device and a file
// past its cap. Nothing waits and nothing is read without end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "app/shell.h"
#include "app/update.h"
#include "checkpoint/config.h"
#include "error.h"
#include "vad/vad.h"
#include "loader/safetensors.h"
#include "loader/voices.h"
#include "os/files.h"
#include "runtime/model.h"
#include "sound/sound.h"
#include "support/temp_dir.h"
#include "tensor/tensor_error.h"
#include "tok/tok.h"
#include "whisper/whisper_own.h"

namespace {

namespace fs = std::filesystem;

// Reads the path as the program does; the reason when it is refused, "" when it was read.
using reader = std::function<std::string(const std::string& path)>;

template <class F>
std::string reason_of(F&& f) {
    try {
        f();
    } catch (const stts::Error& e) {
        return e.text();
    } catch (const stts::tensor::TensorError& e) {
        return e.what();
    }
    return "";
}

struct kind {
    const char* name;  // the file's name where the program looks for it
    uint64_t cap;      // the largest file read; 0: the file's own layout bounds every read
    reader read;
};

}  // namespace

TEST(FileKinds, WhatIsNotAFileOrTooLargeIsRefusedAtOnceWithItsReason) {
    const kind kinds[] = {
        {"orsek.gguf", 0,
         [](const std::string& p) {
             vek_file f;
             return f.load(p, false, false) ? std::string() : f.error;
         }},
        {"gemma.gguf", 0,
         [](const std::string& p) {
             vek_file f;
             return f.load(p, false, true) ? std::string() : f.error;
         }},
        {"whisper.bin", 0,
         [](const std::string& p) {
             vek_whisper w;
             return w.load(p, nullptr) ? std::string() : w.error;
         }},
        {"silero_vad.safetensors", uint64_t(vek_vad::max_file_bytes),
         [](const std::string& p) {
             vek_vad v;
             return v.load(p) ? std::string() : v.error;
         }},
        {"config.json", uint64_t(4) << 20,
         [](const std::string& p) { return reason_of([&] { stts::checkpoint::read_config(p); }); }},
        {"tokenizer.json", uint64_t(64) << 20,
         [](const std::string& p) { return reason_of([&] { stts::Tok::open(p); }); }},
        {"voices/orlend.safetensors", 0,
         [](const std::string& p) { return reason_of([&] { stts::loader::read_safetensors_header(p); }); }},
        {"model.safetensors", 0,
         [](const std::string& p) { return reason_of([&] { stts::loader::SafetensorsFile::open(p); }); }},
        {"terms.txt", morvel_terms_max_bytes,
         [](const std::string& p) {
             std::string text, why;
             return os_read_whole(p, morvel_terms_max_bytes, text, why) ? std::string() : why;
         }},
        {"bundle.txt", morvel_record_max_bytes,
         [](const std::string& p) {
             std::string text, why;
             return read_all(p, text, &why) ? std::string() : why;
         }},
        {"talk.wav", morvel_wav_max_bytes,
         [](const std::string& p) {
             morvel_wav wav;
             std::string why;
             return morvel_wav_load(p, wav, why) ? std::string() : why;
         }},
    };
    morvel_test::temp_dir dir("morvel-file-kinds");
    for (const kind& k : kinds) {
        struct variant {
            const char* what;
            std::function<bool(const std::string&)> make;
            std::vector<std::string> reasons;  // the reason given holds one of these
        };
        std::vector<variant> variants = {
            {"a named pipe", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, {"regular file"}},
            {"a folder",
             [](const std::string& p) { return fs::create_directory(p); },
             {"irectory", "not a regular file"}},
            {"the endless /dev/zero",
             [](const std::string& p) { return symlink("/dev/zero", p.c_str()) == 0; },
             {"regular file"}},
        };
        if (k.cap > 0)
            variants.push_back({"a file past its cap",
                                [&k](const std::string& p) {
                                    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
                                    const bool ok = fd >= 0 && ::ftruncate(fd, off_t(k.cap + 1)) == 0;  // sparse
                                    if (fd >= 0) ::close(fd);
                                    return ok;
                                },
                                {"large"}});
        for (const variant& v : variants) {
            SCOPED_TRACE(std::string(k.name) + " as " + v.what);
            const fs::path case_dir = dir.dir / (std::to_string(&v - variants.data()) + "-" +
                                                 fs::path(k.name).stem().string() + std::to_string(&k - kinds));
            fs::create_directories(case_dir / fs::path(k.name).parent_path());
            const std::string path = (case_dir / k.name).string();
            ASSERT_TRUE(v.make(path));
            auto done = std::async(std::launch::async, [&] { return k.read(path); });
            if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                ADD_FAILURE() << "the read still waits after 20 s";
                // Let a reader blocked on the pipe go: a writer comes and leaves at once.
                const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0) ::close(w);
            }
            const std::string why = done.get();
            EXPECT_NE(why, "") << "it was read";
            bool named = false;
            for (const std::string& r : v.reasons) named |= why.find(r) != std::string::npos;
            EXPECT_TRUE(named) << why;
        }
    }
}
