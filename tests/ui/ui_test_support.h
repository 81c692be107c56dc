// Helpers for the window tests: temporary folders with byte-exact names, file bytes, and a
// recorder that stands in for the message boxes.
#pragma once

#include <QPlainTextEdit>
#include <QTest>

#include <stdlib.h>

#include <filesystem>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "ui/qt/form1.h"

namespace cp2::ui::test {

inline QString Q(std::u16string_view text) {
  return QString::fromStdU16String(std::u16string(text));
}

// A temporary folder addressed by native byte names, so names that are not UTF-8 work too.
// (QTemporaryDir cannot remove names that are not UTF-8.)
class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cp2ui-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) qFatal("no temporary folder");
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::string& Native() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  void Mkdir(const std::string& name) const { std::filesystem::create_directories(*this / name); }
  // Paths as the window shows them.
  QString Text() const { return Q(platform::PathFromNative(path_)); }
  QString Text(const std::string& name) const { return Q(platform::PathFromNative(*this / name)); }

 private:
  std::string path_;
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stands in for the message boxes: records each request with the log's text at that moment.
struct MessageRecorder {
  struct Shown {
    MessageBoxRequest request;
    QString logAtThatTime;
  };
  std::vector<Shown> shown;

  void Attach(TForm1& form, QPlainTextEdit* log) {
    form.SetMessageBox([this, log](QWidget*, const MessageBoxRequest& request) {
      shown.push_back({request, log->toPlainText()});
    });
  }
};

}  // namespace cp2::ui::test
