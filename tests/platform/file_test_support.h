// Helpers shared by the tests of reading, replacing and syncing files.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "platform/path_text.h"
#include "support/sys_faults.h"
#include "support/test_support.h"

namespace cp2::platform::file_test {

using test::FailWith;
using test::Inject;
using test::ReadBytes;
using test::Real;
using test::TempDir;
using test::U;
using test::WriteBytes;

inline bool IsFolder(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// The path an open descriptor names, to tell one file from another in a hook.
inline std::string FdPath(int fd) {
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A temporary file of ours: unnamed ("/folder/#123 (deleted)") or ".cp2utf16-..." named.
inline bool IsTemporary(int fd) {
  const std::string path = FdPath(fd);
  return path.find("/.cp2utf16-") != std::string::npos || path.find("/#") != std::string::npos;
}

// A file of the journal, which the tests keep in a folder of their own (test_support.cpp).
inline bool InJournal(int fd) {
  return FdPath(fd).find("/cp2utf16-test-state-") != std::string::npos;
}

// What a call ended with: "ok" or the exception's exact class and message.
inline std::string Outcome(const std::function<void()>& call) {
  try {
    call();
    return "ok";
  } catch (const Exception& e) {
    const char* kind = typeid(e) == typeid(EFOpenError)         ? "EFOpenError"
                       : typeid(e) == typeid(EFCreateError)     ? "EFCreateError"
                       : typeid(e) == typeid(EFileChangedError) ? "EFileChangedError"
                       : typeid(e) == typeid(EWriteError)       ? "EWriteError"
                       : typeid(e) == typeid(EReadError)        ? "EReadError"
                                                                : typeid(e).name();
    return std::string(kind) + ": " + e.what();
  }
}

inline std::string OpenError(const std::string& path, const std::string& reason) {
  return "EFOpenError: Cannot open file \"" + path + "\". " + reason;
}
inline std::string CreateError(const std::string& path, const std::string& reason) {
  return "EFCreateError: Cannot create file \"" + path + "\". " + reason;
}
inline std::string ChangedError(const std::string& path) {
  return "EFileChangedError: Cannot convert file \"" + path +
         "\". It changed while it was being converted";
}
inline const std::string kWriteError = "EWriteError: Stream write error";
inline const std::string kReadError = "EReadError: Stream read error";

// Replaces the file with `content`, handed over in pieces of `piece` bytes.
inline void Save(const std::string& path, std::string_view content, size_t piece = SIZE_MAX) {
  ReplaceFile(U(path), content.size(), [&](const auto& emit) {
    for (size_t at = 0; at < content.size(); at += piece) emit(content.substr(at, piece));
  });
}

inline std::string Read(const std::string& path) {
  return std::string(ReadWholeFile(U(path)).view());
}

inline std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

inline struct stat Stat(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
  return st;
}

// A call that blocks would hang the suite; the alarm ends the process instead.
class Deadline {
 public:
  Deadline() { alarm(60); }
  ~Deadline() { alarm(0); }
};

class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(umask(mask)) {}
  ~Umask() { umask(previous_); }

 private:
  mode_t previous_;
};

// Runs `body` in a forked child, as user nobody when asked, and returns the text it reports.
// Checks that need another user, a resource limit or a private mount stay out of this process.
// A report that begins with "SKIP: " means the system does not allow the case.
inline std::string InChild(const std::function<std::string()>& body, bool asNobody = false) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    if (asNobody && !test::BecomeNobody()) {
      report = "SKIP: cannot switch to user nobody";
    } else {
      try {
        report = body();
      } catch (const std::exception& e) {
        report = std::string("unexpected exception: ") + e.what();
      }
    }
    for (size_t at = 0; at < report.size();) {
      ssize_t n = write(fds[1], report.data() + at, report.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status))
    report += " [child killed by signal " + std::to_string(WTERMSIG(status)) + "]";
  return report;
}

#define SKIP_IF_REPORTED(report)                                              \
  do {                                                                        \
    if ((report).rfind("SKIP: ", 0) == 0) GTEST_SKIP() << (report).substr(6); \
  } while (0)

inline std::string Names(const TempDir& dir, std::string_view sub = "") {
  std::string out;
  for (const auto& n : dir.Names(sub)) out += (out.empty() ? "" : " ") + n;
  return out;
}

inline std::string Names(const std::string& folder) {
  std::string out;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

}  // namespace cp2::platform::file_test
