// Shared test helpers.
#include "support/test_support.h"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <system_error>
#include <thread>

namespace cp2::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "cp2test.XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // Unprivileged checks must be able to reach into the folder.
  fs::permissions(path_, fs::perms::all);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore rights a test may have taken away, so removal works.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void TempDir::Write(std::string_view relative, std::string_view bytes) const {
  fs::path p = fs::path(path_) / std::string(relative);
  fs::create_directories(p.parent_path());
  WriteBytes(p.string(), bytes);
}

void TempDir::Mkdir(std::string_view relative) const {
  fs::create_directories(fs::path(path_) / std::string(relative));
}

std::vector<std::string> TempDir::Names(std::string_view relative) const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(path_) / std::string(relative)))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteBytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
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
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

bool IsRoot() {
  return geteuid() == 0;
}

int RunAsNobody(const std::function<bool()>& check) {
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 && geteuid() == 0) _exit(99);
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(99);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (!WIFEXITED(status)) return 98;
  int code = WEXITSTATUS(status);
  return code == 99 ? -1 : code;
}

int RunAsNobodyWithoutThreads(const std::function<bool()>& check) {
  return RunAsNobody([&] {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(99);
    try {
      std::thread([] {}).join();
      _exit(99);  // threads still start
    } catch (const std::system_error&) {
    }
    return check();
  });
}

}  // namespace cp2::test
