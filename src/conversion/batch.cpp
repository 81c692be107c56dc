// The convert command, the code page text rule and the texts of the message boxes.
#include "conversion/batch.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include "conversion/encoding.h"
#include "conversion/string_list.h"
#include "platform/file_io.h"

namespace cp2::conversion {
namespace {

bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

int HexValue(char16_t c) {
  if (IsDigit(c)) return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

int32_t CodePageFromText(std::u16string_view text) {
  constexpr int32_t kDefault = 936;
  size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';

  bool hex = false;
  if (i < text.size() && (text[i] == u'$' || text[i] == u'x' || text[i] == u'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == u'0' &&
             (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  if (i == text.size()) return kDefault;

  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    int digit = hex ? HexValue(text[i]) : (IsDigit(text[i]) ? text[i] - u'0' : -1);
    if (digit < 0) return kDefault;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    if (value > (hex ? 0xFFFFFFFFull : 2147483648ull)) return kDefault;
  }
  if (hex) {
    // The 32 bits are a two's-complement number; a sign negates it.
    uint32_t bits = static_cast<uint32_t>(value);
    if (negative) bits = 0u - bits;
    return static_cast<int32_t>(bits);
  }
  if (!negative && value > 2147483647ull) return kDefault;
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(value))
                  : static_cast<int32_t>(value);
}

std::u16string TargetPath(const std::u16string& listedPath, bool addSuffix) {
  return addSuffix ? listedPath + u".Unicode" : listedPath;
}

void RunConversion(std::u16string_view codePageText, std::span<const std::u16string> fileList,
                   bool addSuffix, const LogSink& log) {
  const int32_t codePage = CodePageFromText(codePageText);
  platform::FolderSyncScope folderSyncs;
  TStringList list;
  for (const std::u16string& path : fileList) {
    if (path.empty()) continue;
    {
      std::unique_ptr<TEncoding> encoding = TEncoding::GetEncoding(codePage);
      list.LoadFromFile(path, *encoding);
    }
    log(path + u"-" + list.Encoding()->EncodingName());
    list.SaveToFile(TargetPath(path, addSuffix), TEncoding::Unicode());
  }
  folderSyncs.Finish();
}

void RunConversion(std::u16string_view codePageText, std::u16string_view fileListText,
                   bool addSuffix, const LogSink& log) {
  RunConversion(codePageText, SplitLines(fileListText), addSuffix, log);
}

std::vector<std::u16string> SplitLines(std::u16string_view text) {
  TStringList list;
  list.SetText(std::u16string(text));
  std::vector<std::u16string> lines;
  lines.reserve(list.Count());
  for (size_t i = 0; i < list.Count(); ++i) lines.emplace_back(list[i]);
  return lines;
}

std::u16string ErrorBoxText(std::u16string_view message) {
  std::u16string text(message);
  if (!text.empty() && text.back() > u'.') text.push_back(u'.');
  return text;
}

std::u16string ApplicationTitle(std::u16string_view programFileName) {
  size_t slash = programFileName.find_last_of(u"/\\");
  std::u16string_view name =
      slash == std::u16string_view::npos ? programFileName : programFileName.substr(slash + 1);
  name = name.substr(0, name.find(u'.'));
  std::u16string title(name);
  for (size_t i = 1; i < title.size(); ++i) {
    if (!U16_IS_SURROGATE(title[i])) title[i] = static_cast<char16_t>(u_tolower(title[i]));
  }
  return title;
}

}  // namespace cp2::conversion
