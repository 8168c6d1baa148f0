// Transcript writer. Files are created exclusively: an existing transcript is never emptied or
// overwritten, whatever names of the same minute are taken already.
#include "web/transcript.h"

#include <cerrno>

namespace {

std::tm system_local_time() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

std::string format_time(const std::tm& tm, const char* format) {
  char text[64];
  size_t n = std::strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

// Beyond this many files in one minute something is wrong with the folder; give up.
constexpr int max_numbered = 100000;

}  // namespace

transcript_file::~transcript_file() {
  if (file) std::fclose(file);
}

std::string transcript_file::add(const std::string& heard, const std::string& translation) {
  if (folder.empty()) return {};
  auto now = steady_now ? steady_now() : std::chrono::steady_clock::now();
  if (file && now - last_add > std::chrono::seconds(5400)) {
    std::fclose(file);
    file = nullptr;
  }
  last_add = now;
  const std::tm tm = local_now ? local_now() : system_local_time();

  std::string result;
  if (!file) {
    const std::string base = folder + "/" + format_time(tm, "%Y-%m-%d %H.%M");
    std::string path = base + ".txt";
    std::FILE* f = nullptr;
    for (int i = 2;; ++i) {
      errno = 0;
      f = std::fopen(path.c_str(), "wbx");  // exclusive: fails with EEXIST on a taken name
      if (f || errno != EEXIST || i > max_numbered) break;
      path = base + " " + std::to_string(i) + ".txt";
    }
    file_path = path;
    if (!f) {
      if (failure_reported) return {};
      failure_reported = true;
      return "can't write a transcript in " + folder;
    }
    file = f;
    std::fwrite("\xEF\xBB\xBF", 1, 3, file);
    failure_reported = false;
    result = "transcript: " + file_path;
  }
  std::string entry = format_time(tm, "%H:%M:%S");
  entry += "\r\n";
  entry += heard;
  entry += "\r\n";
  entry += translation;
  entry += "\r\n\r\n";
  std::fwrite(entry.data(), 1, entry.size(), file);
  std::fflush(file);
  return result;
}
