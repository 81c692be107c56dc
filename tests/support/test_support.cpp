// Shared test helpers.
#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <system_error>
#include <thread>

namespace cp2::test {
namespace fs = std::filesystem;

namespace {

// Native bytes as a path: on Windows they are UTF-8, which std::string paths would not take.
fs::path Fs(std::string_view native) {
#ifdef _WIN32
  return fs::path(std::u8string(native.begin(), native.end()));
#else
  return fs::path(std::string(native));
#endif
}

// Turns a path back into the native bytes that Fs accepts, so Fs(Native(p)) names the same path on
// both platforms.
std::string Native(const fs::path& path) {
#ifdef _WIN32
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
#else
  return path.string();
#endif
}

}  // namespace

#ifdef _WIN32
TempDir::TempDir() {
  // Shared by all TempDir objects in the process, so two folders made in the same tick still get
  // different names.
  static unsigned counter = 0;
  for (;;) {
    const fs::path candidate = fs::temp_directory_path() /
                               ("cp2test." + std::to_string(GetCurrentProcessId()) + "." +
                                std::to_string(GetTickCount64()) + "." + std::to_string(counter++));
    // create_directory returns false when the name already exists, so the loop tries again with
    // the next counter value; any other failure throws out of the constructor.
    if (fs::create_directory(candidate)) {
      path_ = Native(candidate);
      return;
    }
  }
}
#else
TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a writable
  // std::string rather than a path.
  std::string pattern = (fs::temp_directory_path() / "cp2test.XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // Unprivileged checks must be able to reach into the folder.
  fs::permissions(path_, fs::perms::all);
}
#endif

TempDir::~TempDir() {
  // Every step below uses the error_code overloads, so a failure ends the loop or the removal
  // quietly instead of throwing from a destructor.
  std::error_code ec;
  // Restore rights a test may have taken away, so removal works.
  for (auto it = fs::recursive_directory_iterator(
           Fs(path_), fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped, so only folders inside the temporary folder get owner rights back,
    // never a link's target elsewhere.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
#ifdef _WIN32
  // Read-only files a test made would stop the removal.
  for (auto it = fs::recursive_directory_iterator(Fs(path_), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
#endif
  // A failed removal leaves the folder behind without reporting it.
  fs::remove_all(Fs(path_), ec);
}

void TempDir::Write(std::string_view relative, std::string_view bytes) const {
  // Both parts go through Fs, so a relative name with non-UTF-8 bytes still reaches the right file
  // on Windows.
  fs::path p = Fs(path_) / Fs(relative);
  fs::create_directories(p.parent_path());
  WriteBytes(Native(p), bytes);
}

void TempDir::Mkdir(std::string_view relative) const {
  fs::create_directories(Fs(path_) / Fs(relative));
}

// Throws std::filesystem::error when the folder does not exist.
std::vector<std::string> TempDir::Names(std::string_view relative) const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Fs(path_) / Fs(relative)))
    names.push_back(Native(e.path().filename()));
  // std::string comparison is byte-wise, so "A" sorts before "b" and the order does not depend on
  // the locale.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(Fs(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // Copies the whole stream in binary mode, so CR LF pairs and NUL bytes come back unchanged.
  s << in.rdbuf();
  return s.str();
}

void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(Fs(path), std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Hex(std::string_view hex) {
  std::string out;
  std::istringstream in{std::string(hex)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    // Puts a space only between bytes, so "a" gives "61" with no leading or trailing space.
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

#ifdef _WIN32
bool IsRoot() {
  return false;
}

std::string MissingFileText() {
  return platform::Utf8(platform::SystemErrorText(ERROR_FILE_NOT_FOUND));
}

std::string FolderAsFileText() {
  return platform::Utf8(platform::SystemErrorText(ERROR_ACCESS_DENIED));
}

bool UnderWine() {
  // Only Wine's ntdll exports wine_get_version.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Windows has no user to drop to from here; callers skip their check.
int RunAsNobody(const std::function<bool()>&) {
  return -1;
}

int RunAsNobodyWithoutThreads(const std::function<bool()>&) {
  return -1;
}
#else
bool IsRoot() {
  return geteuid() == 0;
}

std::string MissingFileText() {
  return "No such file or directory";
}

std::string FolderAsFileText() {
  return "Is a directory";
}

bool UnderWine() {
  return false;
}

namespace {

// Each test process keeps its journal in a folder of its own, removed when it ends; a forked
// child that becomes another user gets a folder of that user's inside it.
class TestJournal {
 public:
  TestJournal() {
    char folder[] = "/tmp/cp2utf16-test-state-XXXXXX";
    // When mkdtemp fails, folder_ stays empty and XDG_STATE_HOME is left alone, which also makes
    // For do nothing.
    if (!mkdtemp(folder)) return;
    // Other users may pass through this folder but cannot list it, so nobody can still reach its
    // own subfolder.
    chmod(folder, 0711);
    folder_ = folder;
    setenv("XDG_STATE_HOME", folder, 1);
  }
  ~TestJournal() {
    std::error_code ignored;
    // Only the process that made the folder removes it; a forked child that ends normally must not
    // delete it from under its parent.
    if (getpid() == owner_ && !folder_.empty()) fs::remove_all(folder_, ignored);
  }
  // Called as root, before the switch to `user`.
  void For(uid_t user, gid_t group) const {
    if (folder_.empty()) return;
    const std::string own = folder_ + "/" + std::to_string(user);
    mkdir(own.c_str(), 0700);
    // XDG_STATE_HOME is switched only when the new owner can write the subfolder. A mkdir failure,
    // for example because the folder already exists, is ignored.
    if (chown(own.c_str(), user, group) == 0) setenv("XDG_STATE_HOME", own.c_str(), 1);
  }

 private:
  std::string folder_;
  pid_t owner_ = getpid();
};

const TestJournal& TheTestJournal() {
  static const TestJournal journal;
  return journal;
}

// Made before any test runs, so that every child inherits it.
[[maybe_unused]] const TestJournal& testJournal = TheTestJournal();

}  // namespace

bool BecomeNobody() {
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) return false;
  if (geteuid() == 0) TheTestJournal().For(nobody->pw_uid, nobody->pw_gid);
  // Supplementary groups are cleared while still root. Failing this is fatal only for root, since
  // it cannot succeed for an ordinary user.
  if (setgroups(0, nullptr) != 0 && geteuid() == 0) return false;
  // setgid must come first, because once setuid has run, the process can no longer change its
  // group.
  return setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0;
}

int RunAsNobody(const std::function<bool()>& check) {
  if (!getpwnam("nobody")) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // _exit skips the parent's static destructors and does not flush stdio buffers the child
    // inherited. Code 99 marks a failed drop of rights.
    if (!BecomeNobody()) _exit(99);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal reports 98.
  if (!WIFEXITED(status)) return 98;
  int code = WEXITSTATUS(status);
  return code == 99 ? -1 : code;
}

int RunAsNobodyWithoutThreads(const std::function<bool()>& check) {
  return RunAsNobody([&] {
    const rlimit none{0, 0};
    // An RLIMIT_NPROC of zero stops an unprivileged process from creating new threads or
    // processes. If the limit cannot be set, the child exits with 99, which the caller reports as
    // -1.
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(99);
    try {
      // This probe thread must fail to start. std::thread throws std::system_error in that case;
      // if the thread does start, the child exits with 99.
      std::thread([] {}).join();
      _exit(99);  // threads still start
    } catch (const std::system_error&) {
    }
    return check();
  });
}

#endif

}  // namespace cp2::test
