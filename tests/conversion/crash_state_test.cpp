// Every state a crash can leave: a run's file-system calls are counted once, then for each call
// a scratch folder is taken to the moment before it, as a killed process or a power cut would
// leave it, checked, and handed to the next run, which must repair it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "conversion/run.h"
#include "conversion/run_record.h"
#include "platform/errors.h"
#include "platform/file_replace.h"
#include "platform/file_test_support.h"
#include "platform/journal.h"
#include "platform/rewrite_record.h"
#include "support/sys_faults.h"
#include "support/test_support.h"

namespace cp2::conversion {
namespace {

using platform::file_test::FdPath;
using test::Real;
using test::TempDir;
using test::U;

enum class Crash { kKill, kPowerCut };

const char* Name(Crash crash) {
  return crash == Crash::kKill ? "process kill" : "power cut";
}

// ---- the content ----

// Windows-1252 text with CR LF, each line its own so that no two sectors hold the same bytes.
std::string Text1252(size_t lines, int variant) {
  std::string text;
  for (size_t i = 0; i < lines; ++i) {
    const std::string n = std::to_string(variant * 100000 + static_cast<int>(i));
    text += "Line " + n +
            ": caf\xE9 cr\xE8me br\xFBl\xE9"
            "e \x80" +
            n + " \x93" + "quoted\x94 \x96 \xC6\xD8\xE5\r\n";
  }
  return text;
}

// The UTF-16LE file the conversion of `text` gives, worked out here rather than by the code.
std::string Converted1252(std::string_view text) {
  static const std::map<unsigned char, char16_t> kHigh = {
      {0x80, u'\u20AC'}, {0x93, u'\u201C'}, {0x94, u'\u201D'}, {0x96, u'\u2013'}};
  std::string out = "\xFF\xFE";
  for (unsigned char c : text) {
    char16_t unit = c;
    if (c >= 0x80 && c < 0xA0) unit = kHigh.at(c);
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

// ---- standing in for the calls that change files ----

// What a user appends to a file while a run converts it.
const std::string kEdit = "edited meanwhile\r\n";

struct FileKey {
  dev_t device = 0;
  ino_t inode = 0;
  friend auto operator<=>(const FileKey&, const FileKey&) = default;
};

FileKey KeyOf(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return {st.st_dev, st.st_ino};
}

void WriteLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

std::string Where(int dirfd, const char* path) {
  const std::string name = path ? path : "";
  if (name.starts_with("/proc/self/fd/")) return FdPath(std::stoi(name.substr(14)));
  if (name.starts_with("/")) return name;
  const std::string folder = dirfd == AT_FDCWD ? std::string(".") : FdPath(dirfd);
  return name.empty() ? folder : folder + "/" + name;
}

// Stands in for each call that changes a file or a name, in a forked child: counts them, and
// at call `crashAt` (or at the end of the run) ends the process as a crash would. For a power
// cut it first undoes every write, truncation and reservation made to a file since its last
// fsync or fdatasync, or since a syncfs of its file system. Names (link, rename, unlink) stay as
// made: the content must be durable before a name shows it, and a name left over with lost
// content is what the checks find. Calls come from worker threads too: one lock orders them.
class CrashHooks {
 public:
  CrashHooks(size_t crashAt, Crash crash, int report, bool listCalls)
      : crashAt_(crashAt), crash_(crash), report_(report), listCalls_(listCalls) {
    auto& h = inject_;
    h.open = [this](const char* path, int flags, mode_t mode) {
      std::lock_guard lock(mutex_);
      if (Creates(flags)) Before("open " + Where(AT_FDCWD, path));
      return Real().open(path, flags, mode);
    };
    h.openat = [this](int dir, const char* path, int flags, mode_t mode) {
      std::lock_guard lock(mutex_);
      if (Creates(flags))
        Before(std::string((flags & O_TMPFILE) == O_TMPFILE ? "openat O_TMPFILE " : "openat ") +
               Where(dir, path));
      return Real().openat(dir, path, flags, mode);
    };
    h.write = [this](int fd, const void* buffer, size_t count) {
      std::lock_guard lock(mutex_);
      Before("write " + FdPath(fd) + " " + std::to_string(count) + " bytes");
      if (Tracking()) {
        const bool append = (::fcntl(fd, F_GETFL) & O_APPEND) != 0;
        struct stat st {};
        ::fstat(fd, &st);
        KeepOverwritten(fd, append ? st.st_size : ::lseek(fd, 0, SEEK_CUR), count);
      }
      return Real().write(fd, buffer, count);
    };
    h.pwrite = [this](int fd, const void* buffer, size_t count, off_t offset) {
      std::lock_guard lock(mutex_);
      Before("pwrite " + FdPath(fd) + " " + std::to_string(count) + " bytes at " +
             std::to_string(offset));
      if (Tracking()) KeepOverwritten(fd, offset, count);
      return Real().pwrite(fd, buffer, count, offset);
    };
    h.ftruncate = [this](int fd, off_t length) {
      std::lock_guard lock(mutex_);
      Before("ftruncate " + FdPath(fd) + " to " + std::to_string(length));
      if (Tracking()) KeepSize(fd, length);
      return Real().ftruncate(fd, length);
    };
    h.fallocate = [this](int fd, off_t offset, off_t length) {
      std::lock_guard lock(mutex_);
      Before("fallocate " + FdPath(fd) + " " + std::to_string(offset) + "+" +
             std::to_string(length));
      if (Tracking()) KeepSize(fd, offset + length);
      return Real().fallocate(fd, offset, length);
    };
    h.fsync = [this](int fd) {
      std::lock_guard lock(mutex_);
      Before("fsync " + FdPath(fd));
      const int result = Real().fsync(fd);
      if (result == 0) Synced(KeyOf(fd), false);
      return result;
    };
    h.fdatasync = [this](int fd) {
      std::lock_guard lock(mutex_);
      Before("fdatasync " + FdPath(fd));
      const int result = Real().fdatasync(fd);
      if (result == 0) Synced(KeyOf(fd), false);
      return result;
    };
    h.syncfs = [this](int fd) {
      std::lock_guard lock(mutex_);
      Before("syncfs " + FdPath(fd));
      const int result = Real().syncfs(fd);
      if (result == 0) Synced(KeyOf(fd), true);
      return result;
    };
    h.sync_file_range = [this](int fd, off_t offset, off_t count, unsigned flags) {
      std::lock_guard lock(mutex_);
      Before("sync_file_range " + FdPath(fd));
      return Real().sync_file_range(fd, offset, count, flags);
    };
    h.linkat = [this](int oldDir, const char* oldPath, int newDir, const char* newPath, int flags) {
      std::lock_guard lock(mutex_);
      Before("linkat " + Where(oldDir, oldPath) + " -> " + Where(newDir, newPath));
      return Real().linkat(oldDir, oldPath, newDir, newPath, flags);
    };
    h.renameat = [this](int oldDir, const char* oldPath, int newDir, const char* newPath) {
      std::lock_guard lock(mutex_);
      Before("renameat " + Where(oldDir, oldPath) + " -> " + Where(newDir, newPath));
      return Real().renameat(oldDir, oldPath, newDir, newPath);
    };
    h.unlinkat = [this](int dir, const char* path, int flags) {
      std::lock_guard lock(mutex_);
      Before("unlinkat " + Where(dir, path));
      return Real().unlinkat(dir, path, flags);
    };
    h.fchmod = [this](int fd, mode_t mode) {
      std::lock_guard lock(mutex_);
      Before("fchmod " + FdPath(fd));
      return Real().fchmod(fd, mode);
    };
    h.fchown = [this](int fd, uid_t user, gid_t group) {
      std::lock_guard lock(mutex_);
      Before("fchown " + FdPath(fd));
      return Real().fchown(fd, user, group);
    };
    h.fsetxattr = [this](int fd, const char* name, const void* value, size_t size, int flags) {
      std::lock_guard lock(mutex_);
      Before("fsetxattr " + FdPath(fd) + " " + name);
      return Real().fsetxattr(fd, name, value, size, flags);
    };
    h.fremovexattr = [this](int fd, const char* name) {
      std::lock_guard lock(mutex_);
      Before("fremovexattr " + FdPath(fd) + " " + name);
      return Real().fremovexattr(fd, name);
    };
  }

  // Instead of a crash: before call `k`, a user appends a line to the file `path`, as an editor
  // saves it, and the run goes on. The report says whether the edit raced the replace rather
  // than falling between the read and the replace: a call of the replace (the new copy's link,
  // its rename over the file, a write to the file) came before it, or came after it with no
  // look at the file between (the last look, on whatever thread, came before the edit). Looks
  // and calls take one lock, so that their order is the order they happened in.
  void EditAt(size_t k, std::string path) {
    editAt_ = k;
    editPath_ = std::move(path);
    inject_.fstat = [this](int fd, platform::FileStatus* status) {
      std::lock_guard lock(mutex_);
      Look(FdPath(fd));
      return Real().fstat(fd, status);
    };
    inject_.fstatat = [this](int dir, const char* path, platform::FileStatus* status, int flags) {
      std::lock_guard lock(mutex_);
      Look(Where(dir, path));
      return Real().fstatat(dir, path, status, flags);
    };
  }

  // The run is over: the crash comes after its last call.
  [[noreturn]] void CrashAtEnd() {
    std::lock_guard lock(mutex_);
    CrashNow("the end of the run");
  }

 private:
  struct Undo {
    FileKey key;
    int fd;    // a descriptor of the file kept open, so that it is reachable at the crash
    off_t at;  // where `bytes` go back
    std::string bytes;
    off_t size;  // the size to put back after them
  };

  static bool Creates(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  }
  bool Tracking() const { return crash_ == Crash::kPowerCut; }

  void Before(const std::string& call) {
    if (calls_ == crashAt_) CrashNow("call " + std::to_string(calls_) + ": " + call);
    if (!editPath_.empty()) {
      // The replace: the new copy's link and its rename over the file, or the writes of a
      // rewrite in place.
      const bool replace =
          call.ends_with(" -> " + editPath_) ||
          call.ends_with(" -> " + editPath_ + platform::kNewCopySuffix) ||
          std::any_of(std::begin(kWrites), std::end(kWrites), [&](const char* verb) {
            return call.starts_with(verb + std::string(" ") + editPath_ + " ");
          });
      if (calls_ == editAt_) Edit(call);
      if (replace && edited_ && !lookedSinceEdit_ && !replaceBegun_)
        WriteLine(report_, "raced after the last look, at " + call);
      replaceBegun_ = replaceBegun_ || replace;
    }
    if (listCalls_) WriteLine(report_, "call " + call);
    ++calls_;
  }

  static constexpr const char* kWrites[] = {"write", "pwrite", "fallocate", "ftruncate"};

  void Edit(const std::string& call) {
    const int fd = ::open(editPath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::write(fd, kEdit.data(), kEdit.size()) != static_cast<ssize_t>(kEdit.size()))
      Fatal("cannot edit " + editPath_);
    ::close(fd);
    edited_ = true;
    WriteLine(report_, std::string("edit ") + (replaceBegun_ ? "raced " : "between ") + call);
  }

  void Look(const std::string& path) {
    if (edited_ && path == editPath_) lookedSinceEdit_ = true;
  }

  [[noreturn]] void Fatal(const std::string& why) {
    WriteLine(report_, "error " + why);
    _exit(3);
  }

  [[noreturn]] void CrashNow(const std::string& where) {
    if (Tracking()) {
      for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
        if (!it->bytes.empty() && ::pwrite(it->fd, it->bytes.data(), it->bytes.size(), it->at) !=
                                      static_cast<ssize_t>(it->bytes.size()))
          Fatal("cannot undo a write");
        if (::ftruncate(it->fd, it->size) != 0) Fatal("cannot undo a size");
      }
    }
    WriteLine(report_, "calls " + std::to_string(calls_));
    WriteLine(report_, "at " + where);
    _exit(0);
  }

  int Kept(int fd, FileKey key) {
    auto [it, fresh] = kept_.try_emplace(key);
    if (fresh) it->second.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!it->second) Fatal("cannot keep a descriptor");
    return it->second.get();
  }

  std::string ReadAt(int fd, off_t at, size_t count) {
    std::string bytes(count, '\0');
    size_t done = 0;
    while (done < count) {
      const ssize_t n =
          ::pread(fd, bytes.data() + done, count - done, at + static_cast<off_t>(done));
      if (n < 0) Fatal("cannot read what a write overwrites");
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
  }

  void KeepOverwritten(int fd, off_t at, size_t count) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const FileKey key{st.st_dev, st.st_ino};
    const int kept = Kept(fd, key);
    const size_t present =
        at < st.st_size ? std::min(count, static_cast<size_t>(st.st_size - at)) : 0;
    undo_.push_back({key, kept, at, ReadAt(kept, at, present), st.st_size});
  }

  void KeepSize(int fd, off_t length) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const FileKey key{st.st_dev, st.st_ino};
    const int kept = Kept(fd, key);
    std::string cut;
    if (length < st.st_size) cut = ReadAt(kept, length, static_cast<size_t>(st.st_size - length));
    undo_.push_back({key, kept, length, std::move(cut), st.st_size});
  }

  void Synced(FileKey key, bool wholeFileSystem) {
    std::erase_if(undo_, [&](const Undo& u) {
      return wholeFileSystem ? u.key.device == key.device : u.key == key;
    });
  }

  std::mutex mutex_;
  const size_t crashAt_;
  const Crash crash_;
  const int report_;
  const bool listCalls_;
  size_t calls_ = 0;
  size_t editAt_ = SIZE_MAX;
  std::string editPath_;
  bool replaceBegun_ = false, edited_ = false, lookedSinceEdit_ = false;
  std::vector<Undo> undo_;
  std::map<FileKey, platform::UniqueFd> kept_;
  test::Inject inject_;  // last: in force only once the state above exists
};

// ---- the operations ----

struct Target {
  std::string name;
  std::optional<std::string> former;  // none: a new file
  std::string converted;
};

struct Scenario {
  std::string label;
  RunOptions options;
  std::vector<std::pair<std::string, std::string>> files;  // the starting files: name, bytes
  std::vector<std::pair<std::string, std::string>> links;  // a second name, of a file above
  std::vector<std::string> listed;
  std::vector<Target> targets;
  std::vector<std::string> untouched;  // files that no run may change
  // Takes the folder further to its starting state; "" or what went wrong.
  std::function<std::string(const std::string& folder)> start;
  // What is done instead of a run of `listed` (an undo).
  std::function<void(const std::string& folder)> operation;
};

void RunOperation(const Scenario& s, const std::string& folder) {
  if (s.operation) return s.operation(folder);
  std::vector<std::u16string> list;
  for (const std::string& name : s.listed) list.push_back(U(folder + "/" + name));
  RunCounts counts;
  RunConversion(
      s.options, list, [](const std::u16string&) {}, {}, counts);
}

struct ChildOutcome {
  size_t calls = 0;
  std::string at;  // the call the crash came before
  std::vector<std::string> callList;
  std::string error;
};

// The call of a recorded run that writes the last bytes of "a.txt", before which a kill leaves
// it torn; SIZE_MAX if there is none.
size_t LastWriteToTheTarget(const ChildOutcome& recorded) {
  size_t torn = SIZE_MAX;
  for (size_t k = 0; k < recorded.callList.size(); ++k) {
    const std::string& call = recorded.callList[k];
    if (call.starts_with("pwrite ") && call.find("/a.txt ") != std::string::npos) torn = k;
  }
  return torn;
}

// All the child `pid` wrote to the pipe `fds` until it ended; `status` gets how it ended.
std::string ReadChild(const int fds[2], pid_t pid, int& status) {
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &status, 0);
  return text;
}

// Runs the operation in a forked child that crashes at call `crashAt` (never: at the end).
ChildOutcome RunInChild(const Scenario& s, const std::string& folder, size_t crashAt, Crash crash,
                        bool listCalls = false) {
  ChildOutcome outcome;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    outcome.error = "pipe failed";
    return outcome;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    outcome.error = "fork failed";
    return outcome;
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(60);  // a run that hangs ends the child instead of the suite
    {
      CrashHooks hooks(crashAt, crash, fds[1], listCalls);
      try {
        RunOperation(s, folder);
      } catch (const std::exception& e) {
        WriteLine(fds[1], std::string("error the run failed: ") + e.what());
        _exit(2);
      }
      hooks.CrashAtEnd();
    }
  }
  int status = 0;
  std::istringstream lines(ReadChild(fds, pid, status));
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    const std::string kind = line.substr(0, space), rest = line.substr(space + 1);
    if (kind == "call") outcome.callList.push_back(rest);
    if (kind == "calls") outcome.calls = std::stoul(rest);
    if (kind == "at") outcome.at = rest;
    if (kind == "error") outcome.error = rest;
  }
  if (WIFSIGNALED(status))
    outcome.error += " [child ended by signal " + std::to_string(WTERMSIG(status)) + "]";
  else if (outcome.error.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
    outcome.error = "child exit status " + std::to_string(WEXITSTATUS(status));
  return outcome;
}

// ---- the checks ----

std::string JournalFolder() {
  return std::string(std::getenv("XDG_STATE_HOME")) + "/cp2utf16";
}

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(folder, ignored))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> Bytes(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return test::ReadBytes(path);
}

std::string FirstDifference(const std::string& a, const std::string& b) {
  const auto [x, y] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return std::to_string(x - a.begin());
}

// What each file of the folder holds, and the journal's records, for a failure's report.
std::string Describe(const Scenario& s, const std::string& folder) {
  std::ostringstream out;
  for (const std::string& name : NamesIn(folder)) {
    struct stat st {};
    ::lstat((folder + "/" + name).c_str(), &st);
    out << "    " << name << ": " << st.st_size << " bytes, inode " << st.st_ino << ", "
        << st.st_nlink << " link(s)";
    const std::string bytes = test::ReadBytes(folder + "/" + name);
    bool known = false;
    auto note = [&](const std::string& what) {
      out << "; " << what;
      known = true;
    };
    for (const Target& t : s.targets) {
      if (t.former && bytes == *t.former) note("the former bytes of " + t.name);
      if (bytes == t.converted) note("the new bytes of " + t.name);
    }
    for (const auto& [file, content] : s.files) {
      if (!known && bytes == content) note("the starting bytes of " + file);
    }
    for (const Target& t : s.targets) {
      if (known || !name.starts_with(t.name)) continue;
      if (t.former)
        out << "; first byte unlike the former at " << FirstDifference(bytes, *t.former);
      out << "; first byte unlike the new at " << FirstDifference(bytes, t.converted) << "; begins "
          << test::ToHex(bytes.substr(0, 16));
    }
    out << "\n";
  }
  out << "    journal:";
  for (const std::string& name : NamesIn(JournalFolder())) out << " " << name;
  return out.str();
}

struct FileFacts {
  std::string bytes;
  ino_t inode = 0;
};

std::map<std::string, FileFacts> FactsOf(const Scenario& s, const std::string& folder) {
  std::map<std::string, FileFacts> facts;
  for (const std::string& name : s.untouched) {
    struct stat st {};
    ::lstat((folder + "/" + name).c_str(), &st);
    facts[name] = {test::ReadBytes(folder + "/" + name), st.st_ino};
  }
  return facts;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What every state must keep, crashed or repaired: the other files, and each second name still
// a name of its target.
std::string CheckOthers(const Scenario& s, const std::string& folder,
                        const std::map<std::string, FileFacts>& before) {
  for (const auto& [name, facts] : before) {
    const std::optional<std::string> bytes = Bytes(folder + "/" + name);
    if (!bytes || *bytes != facts.bytes || InodeOf(folder + "/" + name) != facts.inode)
      return name + ", which the run must not touch, has changed";
  }
  for (const auto& [alias, file] : s.links) {
    if (InodeOf(folder + "/" + alias) != InodeOf(folder + "/" + file))
      return alias + " is no longer a name of " + file;
  }
  return {};
}

std::string CheckCrashState(const Scenario& s, const std::string& folder,
                            const std::map<std::string, FileFacts>& before) {
  platform::LoadJournal(false);
  for (const Target& t : s.targets) {
    const std::string path = folder + "/" + t.name;
    const std::optional<std::string> bytes = Bytes(path);
    if (bytes == t.former || bytes == t.converted) continue;
    if (!bytes) return t.name + " is gone";
    const std::u16string backup = platform::LookUpRecord(U(path)).interrupted;
    if (backup.empty())
      return t.name + " holds neither its former nor its new bytes, and no record names it";
    if (!t.former || Bytes(test::N(backup)) != t.former)
      return t.name + " is torn, and its recorded backup " + test::N(backup) +
             " does not hold its former bytes";
  }
  if (std::string fault = CheckOthers(s, folder, before); !fault.empty()) return fault;
  for (const std::string& name : NamesIn(folder)) {
    const bool known = name.starts_with(".cp2utf16-") ||
                       std::any_of(s.files.begin(), s.files.end(),
                                   [&](const auto& f) { return f.first == name; }) ||
                       std::any_of(s.links.begin(), s.links.end(),
                                   [&](const auto& l) { return l.first == name; }) ||
                       std::any_of(s.targets.begin(), s.targets.end(), [&](const Target& t) {
                         return name == t.name || name.starts_with(t.name + ".cp2utf16");
                       });
    if (!known) return "a file " + name + " appeared that is none of ours";
  }
  return {};
}

// The next run, then what it must have left: every target new, nothing of ours beside them.
std::string RepairAndCheck(const Scenario& s, const std::string& folder,
                           const std::map<std::string, FileFacts>& before) {
  try {
    RunOperation(s, folder);
  } catch (const platform::Exception& e) {
    return std::string("the next run failed: ") + e.what();
  }
  for (const Target& t : s.targets) {
    if (Bytes(folder + "/" + t.name) != t.converted)
      return "after the next run " + t.name + " does not hold its new bytes";
  }
  if (std::string fault = CheckOthers(s, folder, before); !fault.empty())
    return "after the next run " + fault;
  std::set<std::string> expected;
  for (const auto& f : s.files) expected.insert(f.first);
  for (const auto& l : s.links) expected.insert(l.first);
  for (const Target& t : s.targets) expected.insert(t.name);
  for (const std::string& name : NamesIn(folder)) {
    if (!expected.contains(name)) return "the next run left " + name;
  }
  auto record = [](std::string_view prefix) -> std::string {
    for (const std::string& name : NamesIn(JournalFolder()))
      if (name.starts_with(prefix)) return name;
    return {};
  };
  if (std::string left = record("rewrite-"); !left.empty())
    return "the next run left the journal record " + left;
  platform::LoadJournal(true);
  if (std::string left = record("names-"); !left.empty())
    return "the journal keeps the record " + left + " after the next run";
  return {};
}

// A folder of its own for the journal, so that each operation starts from an empty one.
class ScopedStateHome {
 public:
  ScopedStateHome() {
    if (const char* old = std::getenv("XDG_STATE_HOME")) previous_ = old;
    ::setenv("XDG_STATE_HOME", home_.path().c_str(), 1);
  }
  ~ScopedStateHome() {
    if (previous_)
      ::setenv("XDG_STATE_HOME", previous_->c_str(), 1);
    else
      ::unsetenv("XDG_STATE_HOME");
  }
  ScopedStateHome(const ScopedStateHome&) = delete;
  ScopedStateHome& operator=(const ScopedStateHome&) = delete;

 private:
  TempDir home_;
  std::optional<std::string> previous_;
};

// A scratch folder holding the operation's starting files.
struct Scratch {
  TempDir dir;
  std::string failure;
  explicit Scratch(const Scenario& s) {
    for (const auto& [name, bytes] : s.files) dir.Write(name, bytes);
    for (const auto& [alias, file] : s.links) {
      if (::link((dir / file).c_str(), (dir / alias).c_str()) != 0) failure = "link failed";
    }
    if (failure.empty() && s.start) failure = s.start(dir.path());
  }
};

struct SweepResult {
  size_t calls = 0;
  size_t states[2] = {0, 0};
};

// Records the operation's calls; the outcome's callList names them in order.
ChildOutcome Record(const Scenario& s) {
  Scratch scratch(s);
  if (!scratch.failure.empty()) {
    ChildOutcome failed;
    failed.error = scratch.failure;
    return failed;
  }
  return RunInChild(s, scratch.dir.path(), SIZE_MAX, Crash::kKill, true);
}

// Builds, checks and repairs the state of each crash, stopping at the first that fails.
SweepResult Sweep(const Scenario& s) {
  SweepResult result;
  const ChildOutcome recorded = Record(s);
  if (!recorded.error.empty()) {
    ADD_FAILURE() << s.label << ": recording the run failed: " << recorded.error;
    return result;
  }
  result.calls = recorded.calls;
  for (Crash crash : {Crash::kKill, Crash::kPowerCut}) {
    for (size_t k = 0; k <= recorded.calls; ++k) {
      Scratch scratch(s);
      const std::string folder = scratch.dir.path();
      if (!scratch.failure.empty()) {
        ADD_FAILURE() << s.label << ", call " << k << ": the start failed: " << scratch.failure;
        return result;
      }
      const auto before = FactsOf(s, folder);
      const ChildOutcome crashed = RunInChild(s, folder, k, crash);
      ++result.states[crash == Crash::kKill ? 0 : 1];
      std::string fault = crashed.error;
      std::string state;
      if (fault.empty()) {
        state = Describe(s, folder);
        fault = CheckCrashState(s, folder, before);
        if (fault.empty()) fault = RepairAndCheck(s, folder, before);
      }
      if (!fault.empty()) {
        ADD_FAILURE() << s.label << ", " << Name(crash) << " at k = " << k << " of "
                      << recorded.calls << " (" << crashed.at << "): " << fault
                      << "\n  the crash left:\n"
                      << state << "\n  now:\n"
                      << Describe(s, folder);
        return result;
      }
    }
  }
  return result;
}

void Report(const Scenario& s, const SweepResult& r) {
  const size_t total = r.states[0] + r.states[1];
  std::string key = "states " + s.label;
  for (char& c : key)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  ::testing::Test::RecordProperty(key, static_cast<int>(total));
  std::cout << "[ crash states ] " << s.label << ": " << r.calls << " calls; " << r.states[0]
            << " after a process kill + " << r.states[1] << " after a power cut = " << total
            << " states\n";
}

const std::string kBystander = "bystander \x01\x02\xFF\r\n";

// One file of two names rewritten in place under its backup. The next run passes over a file
// already converted, so that a state with the new bytes stays as it is.
Scenario InPlaceRewrite(const std::string& label, size_t lines) {
  Scenario s;
  s.label = label;
  s.options.codePage.codePage = 1252;
  s.options.skipConverted = true;
  const std::string former = Text1252(lines, 1);
  s.files = {{"a.txt", former}, {"notes.dat", kBystander}};
  s.links = {{"a-link.txt", "a.txt"}};
  s.listed = {"a.txt"};
  s.targets = {{"a.txt", former, Converted1252(former)}};
  s.untouched = {"notes.dat"};
  return s;
}

// Six small files staged ahead on the workers and synced in a batch. The workers' calls interleave
// differently from run to run, so call k of a crash run need not be call k of the recorded one:
// each state is judged by what it holds, never by the call it followed.
Scenario StagedBatch(const std::string& label, bool addSuffix) {
  Scenario s;
  s.label = label;
  s.options.codePage.codePage = 1252;
  s.options.addSuffix = addSuffix;
  s.options.skipConverted = !addSuffix;
  s.files = {{"notes.dat", kBystander}};
  s.untouched = {"notes.dat"};
  for (int i = 0; i < 6; ++i) {
    const std::string name = std::string(1, static_cast<char>('a' + i)) + ".txt";
    const std::string text = Text1252(3, i + 2);
    s.files.emplace_back(name, text);
    s.listed.push_back(name);
    if (addSuffix) {
      s.targets.push_back({name + ".Unicode", std::nullopt, Converted1252(text)});
      s.untouched.push_back(name);
    } else {
      s.targets.push_back({name, text, Converted1252(text)});
    }
  }
  return s;
}

// The undo of a recorded run of `run`: each target goes back from its new bytes to its former.
Scenario UndoOf(const Scenario& run) {
  Scenario s = run;
  s.label = "undo of " + run.label;
  auto id = std::make_shared<std::string>();
  s.start = [run, id](const std::string& folder) -> std::string {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    RunRecorder recorder(RunHead{now, U(folder), U(folder), u"test"});
    Scenario recorded = run;
    recorded.options.recorder = &recorder;
    try {
      RunOperation(recorded, folder);
    } catch (const platform::Exception& e) {
      return std::string("the run failed: ") + e.what();
    }
    *id = recorder.Id();
    return id->empty() ? "the run recorded nothing" : "";
  };
  s.operation = [id](const std::string&) {
    std::string undone;
    UndoRun(
        *id, false, [](const std::u16string&) {},
        [](const std::u16string&, const platform::Exception& e) { throw e; }, undone);
  };
  for (Target& t : s.targets) t = {t.name, t.converted, *t.former};
  return s;
}

TEST(CrashState, InPlaceRewriteOfAHardLinkedFile) {
  for (const auto& [label, lines] :
       {std::pair<const char*, size_t>{"in place 3 KB", 60}, {"in place 70 KB", 1400}}) {
    ScopedStateHome home;
    const Scenario s = InPlaceRewrite(label, lines);
    ASSERT_GT(s.targets[0].former->size(), lines == 60 ? 2500u : 65536u);
    Report(s, Sweep(s));
  }
}

TEST(CrashState, StagedBatch) {
  for (const auto& [label, addSuffix] :
       {std::pair<const char*, bool>{"batch in place", false}, {"batch with suffix", true}}) {
    ScopedStateHome home;
    const Scenario s = StagedBatch(label, addSuffix);
    Report(s, Sweep(s));
  }
}

// ---- a file edited between the read and the replace ----

struct EditOutcome {
  std::string error;   // the child's own trouble, or a run that did not finish
  std::string edit;    // "between CALL" or "raced CALL"
  bool raced = false;  // the edit came after the last look before the replace
  std::map<std::string, std::string> failures;  // the files the run failed: path, message
  std::string calls;                            // the calls made, for a failure's report
};

// Runs the operation (going on after a failure) in a forked child in which a user appends
// kEdit to `edited` before call `editAt`.
EditOutcome RunEditInChild(const Scenario& s, const std::string& folder, size_t editAt,
                           const std::string& edited) {
  EditOutcome outcome;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"pipe failed", {}, false, {}, {}};
  const pid_t pid = ::fork();
  if (pid < 0) return {"fork failed", {}, false, {}, {}};
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(60);
    {
      CrashHooks hooks(SIZE_MAX, Crash::kKill, fds[1], true);
      hooks.EditAt(editAt, edited);
      std::vector<std::u16string> list;
      for (const std::string& name : s.listed) list.push_back(U(folder + "/" + name));
      RunOptions options = s.options;
      options.keepGoing = true;
      RunCounts counts;
      try {
        RunConversion(
            options, list, [](const std::u16string&) {},
            [&](const std::u16string& path, const platform::Exception& e) {
              WriteLine(fds[1], "failed " + test::N(path) + "\t" + e.what());
            },
            counts);
      } catch (const std::exception& e) {
        WriteLine(fds[1], std::string("error the run failed: ") + e.what());
        _exit(2);
      }
      hooks.CrashAtEnd();
    }
  }
  int status = 0;
  std::istringstream lines(ReadChild(fds, pid, status));
  bool ended = false;
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.find(' ');
    const std::string kind = line.substr(0, space), rest = line.substr(space + 1);
    if (kind == "edit") outcome.edit = rest;
    if (kind == "raced") outcome.raced = true;
    if (kind == "call" || kind == "edit") outcome.calls += "    " + line + "\n";
    if (kind == "at") ended = true;
    if (kind == "error") outcome.error = rest;
    if (kind == "failed") {
      const size_t tab = rest.find('\t');
      outcome.failures[rest.substr(0, tab)] = rest.substr(tab + 1);
    }
  }
  if (outcome.error.empty() && (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0))
    outcome.error = "the run did not finish";
  return outcome;
}

struct EditResult {
  size_t calls = 0, refused = 0, keptBoth = 0, converted = 0, raced = 0, racedLost = 0, after = 0;
};

// For each call of the run, a run in which `edited` (one of the targets, in place) gets a line
// appended before that call. The edit is never lost without a word: the run fails the file with
// the message that it changed, which leaves it as its user saved it with nothing of ours beside
// it, or converts it with the edit, having read it after all. Only an edit that races the
// replace itself (the rename, or a write to the file rewritten in place, under way) can be
// overwritten, as a second program saving the same file at that moment would be: those are
// counted apart.
EditResult SweepEdits(const Scenario& s, const std::string& edited) {
  EditResult result;
  const ChildOutcome recorded = Record(s);
  if (!recorded.error.empty()) {
    ADD_FAILURE() << s.label << ": recording the run failed: " << recorded.error;
    return result;
  }
  result.calls = recorded.calls;
  const Target* target = nullptr;
  for (const Target& t : s.targets)
    if (t.name == edited) target = &t;
  if (!target || !target->former) {
    ADD_FAILURE() << s.label << ": " << edited << " is no target in place";
    return result;
  }
  const std::string saved = *target->former + kEdit;
  for (size_t k = 0; k < recorded.calls; ++k) {
    Scratch scratch(s);
    if (!scratch.failure.empty()) {
      ADD_FAILURE() << s.label << ", call " << k << ": the start failed: " << scratch.failure;
      return result;
    }
    const std::string folder = std::filesystem::canonical(scratch.dir.path()).string();
    const std::string path = folder + "/" + edited;
    const auto before = FactsOf(s, folder);
    bool keptBackup = false;
    // The record a state kept for its user is of a folder gone with the state.
    for (const std::string& name : NamesIn(JournalFolder()))
      std::filesystem::remove(JournalFolder() + "/" + name);
    const EditOutcome run = RunEditInChild(s, folder, k, path);
    std::string fault = run.error;
    const std::optional<std::string> bytes = Bytes(path);
    const auto failed = run.failures.find(path);
    // Workers make the calls of a batch in another order each time, and sometimes fewer: an
    // edit after the run's last call leaves it as it was.
    const bool afterTheRun = run.edit.empty();
    if (fault.empty() && afterTheRun && bytes != target->converted)
      fault = "no edit was made, and the file holds something else";
    if (fault.empty() && afterTheRun) {
      ++result.after;
    } else if (fault.empty() && failed != run.failures.end()) {
      const std::string changed =
          "Cannot convert file \"" + path + "\". It changed while it was being converted";
      const std::string backup = path + platform::kBackupSuffix;
      if (failed->second == changed + "; its former content is in \"" + backup +
                                "\": compare the two files, then remove the backup") {
        // Written to while it was rewritten in place: the edit and the former bytes both stay.
        if (!bytes || !bytes->ends_with(kEdit) || Bytes(backup) != target->former)
          fault =
              "the run kept the backup of " + edited + ", but not the edit and the former bytes";
        keptBackup = true;
        ++result.keptBoth;
      } else if (failed->second != changed) {
        fault = "the run failed " + edited + " with: " + failed->second;
      } else if (bytes != saved) {
        fault = "the run refused " + edited + ", which does not hold what its user saved";
      } else {
        ++result.refused;
      }
    } else if (fault.empty()) {
      if (bytes == Converted1252(saved)) {
        ++result.converted;
      } else if (run.edit.starts_with("raced ") || run.raced) {
        ++result.raced;
        result.racedLost += bytes == target->converted;
      } else if (bytes == target->converted) {
        fault = "the edit was lost";
      } else {
        fault = edited + " holds neither the edit nor its conversion";
      }
    }
    for (const auto& [failedPath, message] : run.failures) {
      if (fault.empty() && failedPath != path)
        fault = "the run failed " + failedPath + ": " + message;
    }
    for (const Target& t : s.targets) {
      if (fault.empty() && t.name != edited && Bytes(folder + "/" + t.name) != t.converted)
        fault = t.name + " was not converted";
    }
    if (fault.empty()) fault = CheckOthers(s, folder, before);
    for (const std::string& name : NamesIn(folder)) {
      const bool known = std::any_of(s.files.begin(), s.files.end(),
                                     [&](const auto& f) { return f.first == name; }) ||
                         std::any_of(s.links.begin(), s.links.end(),
                                     [&](const auto& l) { return l.first == name; }) ||
                         std::any_of(s.targets.begin(), s.targets.end(),
                                     [&](const Target& t) { return t.name == name; }) ||
                         (keptBackup && name == edited + platform::kBackupSuffix);
      if (fault.empty() && !known) fault = "the run left " + name;
    }
    for (const std::string& name : NamesIn(JournalFolder())) {
      if (fault.empty() && !keptBackup && name.starts_with("rewrite-"))
        fault = "the journal keeps " + name;
    }
    if (!fault.empty()) {
      ADD_FAILURE() << s.label << ", edit at k = " << k << " of " << recorded.calls << " ("
                    << run.edit << "): " << fault << "\n  now:\n"
                    << Describe(s, folder) << "\n  the calls:\n"
                    << run.calls;
      return result;
    }
  }
  return result;
}

// The next run crashed while it restores a torn target from its backup, then repaired again.
TEST(CrashState, RestoreOfATornRewrite) {
  for (const auto& [label, lines] :
       {std::pair<const char*, size_t>{"restore 3 KB", 60}, {"restore 70 KB", 1400}}) {
    ScopedStateHome home;
    const Scenario rewrite = InPlaceRewrite(label, lines);
    // Killed before its last write to the target, the rewrite leaves it torn.
    const ChildOutcome recorded = Record(rewrite);
    ASSERT_EQ(recorded.error, "");
    const size_t torn = LastWriteToTheTarget(recorded);
    ASSERT_NE(torn, SIZE_MAX);
    Scenario s = rewrite;
    s.start = [rewrite, torn](const std::string& folder) -> std::string {
      const ChildOutcome crashed = RunInChild(rewrite, folder, torn, Crash::kKill);
      if (!crashed.error.empty()) return crashed.error;
      const std::string path = folder + "/a.txt";
      const std::optional<std::string> bytes = Bytes(path);
      const Target& t = rewrite.targets[0];
      if (!bytes || bytes == t.former || bytes == t.converted) return "the target is not torn";
      platform::LoadJournal(false);
      const std::u16string backup = platform::LookUpRecord(test::U(path)).interrupted;
      if (backup.empty() || Bytes(test::N(backup)) != t.former) return "no whole backup";
      return {};
    };
    Report(s, Sweep(s));
  }
}

// An undo puts the bytes back through the same safe replace: every crash leaves each file with
// the bytes the run wrote, the bytes before it, or torn beside a whole backup, and the next undo
// finishes.
TEST(CrashState, UndoOfARun) {
  for (const Scenario& run :
       {InPlaceRewrite("hard-linked 3 KB", 60), StagedBatch("six files in place", false)}) {
    ScopedStateHome home;
    const Scenario s = UndoOf(run);
    Report(s, Sweep(s));
  }
}

// A file rewritten in place under its backup, read whole and saved by a rename, or converted in
// slices and renamed, each edited by its user at every call of the run.
TEST(CrashState, EditBetweenReadAndReplace) {
  std::vector<std::pair<Scenario, std::string>> scenarios;
  scenarios.emplace_back(InPlaceRewrite("edited, in place 3 KB", 60), "a.txt");
  Scenario strict = InPlaceRewrite("edited, read whole and renamed (strict)", 60);
  strict.options.skipConverted = false;
  strict.options.strict = true;
  strict.links.clear();
  scenarios.emplace_back(strict, "a.txt");
  Scenario slices = InPlaceRewrite("edited, converted in slices and renamed", 60);
  slices.options.skipConverted = false;
  slices.links.clear();
  scenarios.emplace_back(slices, "a.txt");
  scenarios.emplace_back(StagedBatch("edited, staged ahead in a batch", false), "c.txt");
  Scenario sliced = StagedBatch("edited, staged ahead in slices", false);
  sliced.options.skipConverted = false;
  scenarios.emplace_back(sliced, "c.txt");
  for (const auto& [s, edited] : scenarios) {
    ScopedStateHome home;
    const EditResult r = SweepEdits(s, edited);
    std::string key = "edits " + s.label;
    for (char& c : key)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    ::testing::Test::RecordProperty(key, static_cast<int>(r.calls));
    std::cout << "[ edit states  ] " << s.label << ": " << r.calls << " calls; " << r.refused
              << " refused as changed, " << r.keptBoth << " refused with the backup kept, "
              << r.converted << " converted with the edit, " << r.raced
              << " raced the replace under way (" << r.racedLost << " of them overwritten), "
              << r.after << " after the run\n";
  }
}

// Gives every rewrite record of the journal the device number `device`, as a disk that comes
// back under another number (a USB disk, a loop or device-mapper volume after a reboot) shows
// the recorded files; "" or what went wrong.
std::string RenumberRecords(uint64_t device) {
  size_t changed = 0;
  for (const std::string& name : NamesIn(JournalFolder())) {
    if (!name.starts_with("rewrite-")) continue;
    const std::string path = JournalFolder() + "/" + name;
    platform::RewriteRecord r;
    if (!platform::DecodeRecord(test::ReadBytes(path), r)) return "a record cannot be read";
    if (r.volume.device == device) continue;  // a record of an earlier start, still kept
    r.target.device = r.folder.device = r.backup.device = r.volume.device = device;
    test::WriteBytes(path, platform::EncodeRecord(r));
    ++changed;
  }
  return changed ? "" : "no record to renumber";
}

// The rewrite was killed, then its disk came back under another device number: the next run
// restores the torn file all the same (before it would pass it over as already converted),
// and its own crashes are repaired by the run after it.
TEST(CrashState, RestoreAfterTheDeviceNumberChanged) {
  ScopedStateHome home;
  const Scenario rewrite = InPlaceRewrite("restore, renumbered", 60);
  const ChildOutcome recorded = Record(rewrite);
  ASSERT_EQ(recorded.error, "");
  const size_t torn = LastWriteToTheTarget(recorded);
  ASSERT_NE(torn, SIZE_MAX);
  Scenario s = rewrite;
  s.start = [rewrite, torn](const std::string& folder) -> std::string {
    const ChildOutcome crashed = RunInChild(rewrite, folder, torn, Crash::kKill);
    if (!crashed.error.empty()) return crashed.error;
    const Target& t = rewrite.targets[0];
    const std::optional<std::string> bytes = Bytes(folder + "/a.txt");
    if (!bytes || bytes == t.former || bytes == t.converted) return "the target is not torn";
    struct stat st {};
    ::stat(folder.c_str(), &st);
    return RenumberRecords(st.st_dev + 4096);
  };
  Report(s, Sweep(s));
}

}  // namespace
}  // namespace cp2::conversion
