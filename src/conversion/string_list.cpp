// Loading a file into lines and saving lines as UTF-16LE with CR LF.
#include "conversion/string_list.h"

#include <bit>
#include <cstring>

#include "conversion/check.h"
#include "conversion/line_breaks.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "platform/memory.h"
#include "platform/path_text.h"
#include "platform/rewrite_record.h"

namespace cp2::conversion {

TStringList::TStringList() = default;
TStringList::~TStringList() = default;
TStringList::TStringList(TStringList&&) noexcept = default;
TStringList& TStringList::operator=(TStringList&&) noexcept = default;

void TStringList::SetText(std::u16string text) {
  std::vector<LineSpan> lines;
  SplitIntoLines(text, lines, false);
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
  LoadFromBytes(FileName, platform::ReadWholeFile(FileName), Encoding);
}

void TStringList::LoadFromBytes(const std::u16string& FileName, platform::FileBytes file,
                                const TEncoding& Encoding) {
  std::string_view bytes = file.view();
  std::optional<uint64_t> digest;
  // Only a file of several names is sure to be rewritten in place, where the digest serves.
  if (digestOnLoad_ && file.stamp.links > 1) digest = platform::DigestOf(bytes);
  // UTF-16 with its mark, ours or Notepad's: read with a byte code page it would be destroyed,
  // even where no byte of it is zero.
  if (Encoding.CodePage() != 1200 && IsConvertedFile(bytes)) {
    FileCheck converted;
    converted.verdict = Verdict::kConverted;
    throw RefusalError(FileName, converted);
  }
  std::string_view preamble = Encoding.GetPreamble();
  if (!preamble.empty() && bytes.starts_with(preamble)) bytes.remove_prefix(preamble.size());

  auto copy = Encoding.Clone();
  std::u16string text;
  // No encoding gives more code units than bytes, so the text never moves while it grows.
  text.reserve(bytes.size());
  platform::AdviseHugePages(text.data(), 2 * text.capacity(), true);
  if (!copy->GetChars(bytes, text) || (!bytes.empty() && text.empty()))
    throw UndecodableError(FileName, file.view(), Encoding);
  file.data.reset();  // the bytes are no longer needed; keep the peak low for large files

  std::vector<LineSpan> lines;
  // Source lines are rarely shorter than this; a wrong guess only costs a reallocation.
  lines.reserve(text.size() / 24 + 1);
  platform::AdviseHugePages(lines.data(), lines.capacity() * sizeof(LineSpan));
  if (!SplitIntoLines(text, lines, true)) {
    FileCheck nul;
    nul.verdict = Verdict::kNul;
    throw RefusalError(FileName, nul);
  }
  encoding_ = std::move(copy);
  stamp_ = file.stamp;
  digest_ = digest;
  text_ = std::move(text);
  lines_ = std::move(lines);
}

uint64_t TStringList::SavedSize(size_t preambleBytes) const {
  uint64_t units = 0;
  for (const LineSpan& line : lines_) units += line.length + 2;
  return preambleBytes + 2 * units;
}

void TStringList::SaveToFile(const std::u16string& FileName, const TEncoding& Encoding,
                             const platform::SourceRead* source) const {
  std::string_view preamble = Encoding.GetPreamble();
  platform::ReplaceFile(FileName, SavedSize(preamble.size()), Producer(preamble), source);
}

platform::StagedFile TStringList::StageSave(
    const std::u16string& FileName, const TEncoding& Encoding, int& error,
    const std::function<void(std::string_view)>& seen) const {
  platform::StagedFile::Content content = platform::StagedFile::Begin(FileName, error);
  if (!content) return {};
  Producer(Encoding.GetPreamble())([&](std::string_view piece) {
    content.Write(piece);
    if (seen) seen(piece);
  });
  return content.End(error);
}

void TStringList::ForEachSavedPiece(const TEncoding& Encoding,
                                    const std::function<void(std::string_view)>& emit) const {
  Producer(Encoding.GetPreamble())(emit);
}

std::string TStringList::SavedBytes(const TEncoding& Encoding) const {
  std::string out;
  out.reserve(static_cast<size_t>(SavedSize(Encoding.GetPreamble().size())));
  Producer(Encoding.GetPreamble())([&](std::string_view piece) { out.append(piece); });
  return out;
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
    // A line followed by CR LF in the text is, with its break, already in the file's form:
    // long runs of such lines go out straight from the text instead of through the buffer.
    constexpr size_t kDirectUnits = size_t{1} << 16;
    size_t runStart = 0, runEnd = 0;
    auto flushRun = [&] {
      const size_t units = runEnd - runStart;
      if (std::endian::native == std::endian::little && units >= kDirectUnits) {
        if (!buffer.empty()) flush();
        emit({reinterpret_cast<const char*>(text_.data() + runStart), 2 * units});
      } else {
        put(text_.data() + runStart, units);
      }
      runStart = runEnd = 0;
    };
    static constexpr char16_t kCrLf[] = {u'\r', u'\n'};
    for (const LineSpan& line : lines_) {
      const size_t end = line.start + line.length;
      if (end + 2 <= text_.size() && text_[end] == u'\r' && text_[end + 1] == u'\n') {
        if (runEnd == runStart || runEnd != line.start) {
          flushRun();
          runStart = line.start;
        }
        runEnd = end + 2;
      } else {
        flushRun();
        put(text_.data() + line.start, line.length);
        put(kCrLf, 2);
      }
    }
    flushRun();
    if (!buffer.empty()) flush();
  };
}

}  // namespace cp2::conversion
