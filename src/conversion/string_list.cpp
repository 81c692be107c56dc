// Loading a file into lines and saving lines as UTF-16LE with CR LF.
#include "conversion/string_list.h"

#include <bit>
#include <cstring>

#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/path_text.h"

namespace cp2::conversion {
namespace {

// Splits text into line spans by the line rule.
template <typename Emit>
void ForEachLine(std::u16string_view text, Emit emit) {
  const char16_t* p = text.data();
  const char16_t* end = p + text.size();
  while (p < end) {
    const char16_t* q = p;
    while (q < end && *q != u'\r' && *q != u'\n') ++q;
    emit(static_cast<size_t>(p - text.data()), static_cast<size_t>(q - p));
    if (q < end && *q == u'\r') ++q;
    if (q < end && *q == u'\n') ++q;
    p = q;
  }
}

}  // namespace

TStringList::TStringList() = default;
TStringList::~TStringList() = default;
TStringList::TStringList(TStringList&&) noexcept = default;
TStringList& TStringList::operator=(TStringList&&) noexcept = default;

void TStringList::SetText(std::u16string text) {
  std::vector<Line> lines;
  ForEachLine(text, [&](size_t start, size_t length) { lines.push_back({start, length}); });
  text_ = std::move(text);
  lines_ = std::move(lines);
}

void TStringList::Clear() {
  text_.clear();
  lines_.clear();
}

void TStringList::Add(std::u16string_view line) {
  lines_.push_back({text_.size(), line.size()});
  text_.append(line);
}

void TStringList::LoadFromFile(const std::u16string& FileName, const TEncoding& Encoding) {
  platform::FileBytes file = platform::ReadWholeFile(FileName);
  std::string_view bytes = file.view();
  std::string_view preamble = Encoding.GetPreamble();
  if (!preamble.empty() && bytes.starts_with(preamble)) bytes.remove_prefix(preamble.size());

  auto copy = Encoding.Clone();
  std::u16string text;
  if (!copy->GetChars(bytes, text) || (!bytes.empty() && text.empty()))
    throw platform::EEncodingError(platform::kNoMapping);
  file = {};  // the bytes are no longer needed; keep the peak low for large files

  if (text.find(u'\0') != std::u16string::npos) {
    std::u16string m = u"Cannot convert file \"";
    m += platform::FullPath(FileName);
    m += u"\". It contains a NUL character";
    throw platform::EEncodingError(std::move(m));
  }
  encoding_ = std::move(copy);
  SetText(std::move(text));
}

uint64_t TStringList::SavedSize(size_t preambleBytes) const {
  uint64_t units = 0;
  for (const Line& line : lines_) units += line.length + 2;
  return preambleBytes + 2 * units;
}

void TStringList::SaveToFile(const std::u16string& FileName, const TEncoding& Encoding) const {
  std::string_view preamble = Encoding.GetPreamble();
  platform::ReplaceFile(FileName, SavedSize(preamble.size()), Producer(preamble));
}

platform::StagedFile TStringList::StageSave(const std::u16string& FileName,
                                            const TEncoding& Encoding) const {
  std::string_view preamble = Encoding.GetPreamble();
  return platform::StagedFile::Stage(FileName, SavedSize(preamble.size()), Producer(preamble));
}

platform::ContentProducer TStringList::Producer(std::string_view preamble) const {
  return [this, preamble](const auto& emit) {
    // Lines are copied into one buffer so that the file is written in few large pieces.
    constexpr size_t kChunk = size_t{1} << 20;
    std::string buffer;
    buffer.reserve(kChunk);
    buffer.append(preamble);
    auto flush = [&] {
      emit(buffer);
      buffer.clear();
    };
    auto put = [&](const char16_t* units, size_t count) {
      while (count > 0) {
        size_t room = (kChunk - buffer.size()) / 2;
        if (room == 0) {
          flush();
          continue;
        }
        size_t n = std::min(room, count);
        size_t at = buffer.size();
        buffer.resize(at + 2 * n);
        if constexpr (std::endian::native == std::endian::little) {
          std::memcpy(buffer.data() + at, units, 2 * n);
        } else {
          for (size_t i = 0; i < n; ++i) {
            buffer[at + 2 * i] = static_cast<char>(units[i] & 0xFF);
            buffer[at + 2 * i + 1] = static_cast<char>(units[i] >> 8);
          }
        }
        units += n;
        count -= n;
      }
    };
    static constexpr char16_t kCrLf[] = {u'\r', u'\n'};
    for (const Line& line : lines_) {
      put(text_.data() + line.start, line.length);
      put(kCrLf, 2);
    }
    if (!buffer.empty()) flush();
  };
}

}  // namespace cp2::conversion
