// Leaving a file as a run killed while rewriting it in place leaves it, for the tests of what
// the next run does.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/file_replace.h"
#include "support/sys_faults.h"
#include "support/test_support.h"

namespace cp2::test {

// Rewrites the file `target` (which must have a second hard link, so that it is rewritten in
// place) with `content` in a child process that is killed once `keep` bytes of it are written
// over the former ones: the target is then torn (or all new when `keep` is the whole size),
// and its backup and journal record stay. Returns "" or what went otherwise.
inline std::string InterruptRewrite(const std::string& target, std::string_view content,
                                    size_t keep) {
  struct stat st {};
  if (stat(target.c_str(), &st) != 0) return "no target";
  if (st.st_nlink < 2) return "the target has one link: it would not be rewritten in place";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    Inject inject;
    size_t left = keep;
    inject.pwrite = [&](int fd, const void* bytes, size_t n, off_t at) -> ssize_t {
      struct stat now {};
      if (fstat(fd, &now) != 0 || now.st_ino != st.st_ino) return Real().pwrite(fd, bytes, n, at);
      const ssize_t done = Real().pwrite(fd, bytes, std::min(n, left), at);
      left -= std::min(n, left);
      if (left == 0) raise(SIGKILL);
      return done;
    };
    try {
      platform::ReplaceFile(U(target), content.size(), [&](const auto& emit) { emit(content); });
    } catch (...) {
      _exit(2);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
             ? ""
             : "the rewrite ended with status " + std::to_string(status);
}

}  // namespace cp2::test
