// Helpers shared by the tests: temporary folders, byte files, exact exception checks and
// running a check as an unprivileged user.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/path_text.h"

namespace cp2::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }  // native bytes, no trailing separator
  std::string operator/(std::string_view name) const {
    return path_ + platform::Utf8(platform::kPathSeparator) + std::string(name);
  }
  // Creates parent folders as needed.
  void Write(std::string_view relative, std::string_view bytes) const;
  void Mkdir(std::string_view relative) const;
  // Names in the folder (not "." and ".."), sorted byte-wise.
  std::vector<std::string> Names(std::string_view relative = "") const;

 private:
  std::string path_;
};

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, std::string_view bytes);
// "FF FE 61 00" style text to bytes and back, for readable byte-exact expectations.
std::string Hex(std::string_view hex);
std::string ToHex(std::string_view bytes);

inline std::u16string U(std::string_view native) {
  return platform::PathFromNative(native);
}
inline std::string N(std::u16string_view text) {
  return platform::NativeFromPath(text);
}

// Runs `check` in a forked child that has dropped to user nobody; returns the child's exit
// status (0 = the check returned true). Returns -1 when rights cannot be dropped.
int RunAsNobody(const std::function<bool()>& check);
// The same in a child that cannot start a thread either; -1 when that cannot be arranged.
int RunAsNobodyWithoutThreads(const std::function<bool()>& check);
bool IsRoot();
// Drops this (forked) process's rights to user nobody, with a journal folder of nobody's own.
bool BecomeNobody();

// The system's reasons at the end of the file messages: a missing file, and a folder opened
// as a file.
std::string MissingFileText();
std::string FolderAsFileText();

// True when the tests run under Wine rather than on Windows; false on Linux.
bool UnderWine();
// Why the Windows display names of code pages cannot be checked under Wine.
inline constexpr char kWineNamesCodePagesOtherwise[] =
    "Wine names code pages otherwise (\"ANSI Cyrillic\" where Windows gives \"1251  (ANSI - "
    "Cyrillic)\"): code-page names not compared";

}  // namespace cp2::test

// Expects `statement` to throw exactly type `type` with the UTF-8 message `message`.
#define EXPECT_THROW_MSG(statement, type, message)                                         \
  do {                                                                                     \
    try {                                                                                  \
      statement;                                                                           \
      ADD_FAILURE() << "expected " #type " with message: " << (message);                   \
    } catch (const type& e) {                                                              \
      EXPECT_EQ(std::string(e.what()), std::string(message));                              \
      EXPECT_EQ(typeid(e), typeid(type)) << "exception of a derived class";                \
    } catch (const std::exception& e) {                                                    \
      ADD_FAILURE() << "expected " #type ", got " << typeid(e).name() << ": " << e.what(); \
    }                                                                                      \
  } while (0)
