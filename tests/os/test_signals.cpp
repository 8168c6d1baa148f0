// Signals the program turns into errors: past a file-size limit a write fails with EFBIG instead of the
// process being killed. Run in a child process, so that a fault kills the child, not the tests.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "os/signals.h"
#include "support/temp_dir.h"

TEST(OsSignals, AFileSizeLimitMakesWritesFailInsteadOfEndingTheProcess) {
    morvel_test::temp_dir t;
    const std::string path = t.path("limited.bin");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        os_ignore_file_size_limit();
        rlimit tight{};
        getrlimit(RLIMIT_FSIZE, &tight);
        tight.rlim_cur = 100;
        if (setrlimit(RLIMIT_FSIZE, &tight) != 0) _exit(3);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) _exit(4);
        std::setvbuf(f, nullptr, _IONBF, 0);
        const std::string bytes(300, 'x');
        errno = 0;
        const size_t n = std::fwrite(bytes.data(), 1, bytes.size(), f);
        const int e = errno;
        // What fits is written; the rest fails with EFBIG.
        if (n != 100) _exit(5);
        errno = 0;
        if (std::fwrite(bytes.data(), 1, 1, f) != 0 || errno != EFBIG || (e != EFBIG && e != 0)) _exit(6);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
