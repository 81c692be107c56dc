// A tree of source files of the kinds a real one mixes, for the tests of checking and converting
// runs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace cp2::test {

// Fills a temporary folder with ten small files of mixed kinds: eight built from sample files
// under the test data's detect folder, one of them with a UTF-8 byte-order mark put in front, plus
// plain ASCII text, a short UTF-16LE text with its byte-order mark, and raw binary bytes. Each
// file's wide path, name and original bytes are kept in order, so Unchanged can later tell whether
// a run altered the folder.
struct MixedTree {
  TempDir dir;
  std::vector<std::u16string> paths;
  std::vector<std::string> names;
  std::map<std::string, std::string> before;
  MixedTree() {
    using namespace std::string_literals;
    const std::string data = CP2_TEST_DATA "/detect/";
    Add("ko.pas", ReadBytes(data + "949-ko-plain-00.txt"));
    Add("zh_CN.pas", ReadBytes(data + "936-zh_CN-plain-00.txt"));
    Add("zh_TW.pas", ReadBytes(data + "950-zh_TW-plain-00.txt"));
    Add("ja.pas", ReadBytes(data + "932-ja-plain-00.txt"));
    Add("ru.pas", ReadBytes(data + "1251-ru-plain-00.txt"));
    Add("utf8.pas", ReadBytes(data + "65001-ko-plain-00.txt"));
    Add("utf8bom.pas", "\xEF\xBB\xBF" + ReadBytes(data + "65001-ja-plain-00.txt"));
    Add("ascii.pas", "begin\r\nend.\r\n");
    Add("converted.pas", Hex("FF FE 61 00 0D 00 0A 00"));
    // The s suffix makes a std::string, so the zero bytes stay in the content instead of ending
    // the literal at the first one.
    Add("binary.pas", "\x01\x02\0\0\x7F\xFF\0"s);
  }
  void Add(const std::string& name, const std::string& bytes) {
    dir.Write(name, bytes);
    paths.push_back(U(dir / name));
    names.push_back(name);
    before[name] = bytes;
  }
  bool Unchanged() const {
    for (const auto& [name, bytes] : before) {
      if (ReadBytes(dir / name) != bytes) return false;
    }
    // Comparing the count also catches any extra name the folder reports, which the byte checks
    // alone would miss.
    return dir.Names().size() == before.size();
  }
};

}  // namespace cp2::test
