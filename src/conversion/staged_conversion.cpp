// Converting a file slice by slice straight into the temporary file that replaces its target.
#include "conversion/staged_conversion.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>

#include "conversion/line_breaks.h"
#include "conversion/run_record.h"
#include "platform/file_read.h"

namespace cp2::conversion {
namespace {

// Thrown inside the producer to abandon the temporary file for the whole-file way, which
// reports the problem exactly as a load does.
struct NeedsWholeFile {};

// How many slices one line may span before the file is loaded whole instead.
constexpr size_t kMaxLineSlices = 64;

// Reads the open file slice by slice, cutting after the last 0A byte of each, and hands on
// the saved form of each slice.
void Produce(platform::ReadableFile& file, size_t sliceBytes, const TEncoding& encoding,
             const std::function<void(std::string_view)>& emit, FileTally* tally = nullptr) {
  const uint64_t size = file.Size();
  const std::string_view preamble = encoding.GetPreamble();
  const std::string_view outPreamble = TEncoding::Unicode().GetPreamble();
  emit(outPreamble);

  // A small file needs no more than its size, and no read is made past it.
  size_t capacity = static_cast<size_t>(std::min<uint64_t>(sliceBytes, size));
  capacity = std::max<size_t>(capacity, 1);
  auto in = std::make_unique_for_overwrite<char[]>(capacity);
  std::u16string text;
  std::unique_ptr<char16_t[]> out;
  size_t outCapacity = 0;

  CrLfLineEnds lineEnds;
  size_t have = 0, begin = 0;
  uint64_t total = 0, decodedBytes = 0, decodedUnits = 0;
  bool preambleChecked = preamble.empty();
  for (bool eof = false; !eof;) {
    if (have == capacity) {  // a line longer than the buffer: read on into a bigger one
      // A file of few, huge lines gains nothing here and would hold its text three times over.
      if (capacity >= kMaxLineSlices * sliceBytes) throw NeedsWholeFile{};
      auto bigger = std::make_unique_for_overwrite<char[]>(2 * capacity);
      std::memcpy(bigger.get(), in.get(), have);
      in = std::move(bigger);
      capacity *= 2;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(capacity - have, size - total));
    const int64_t n = want ? file.Read(in.get() + have, want) : 0;
    if (n < 0) throw NeedsWholeFile{};
    if (tally) tally->Read({in.get() + have, static_cast<size_t>(n)});
    have += static_cast<size_t>(n);
    total += static_cast<uint64_t>(n);
    // The file ends at the size it had when opened (a read stops short only where it shrank).
    // Bytes added since belong to a changed file, which the comparison of its stamp, or of its
    // change time where it is its own target, sends to be done again before anything is named.
    eof = total == size || static_cast<size_t>(n) < want;

    if (!preambleChecked && (have >= preamble.size() || eof)) {
      preambleChecked = true;
      if (std::string_view(in.get(), have).starts_with(preamble)) begin = preamble.size();
    }
    if (!preambleChecked) continue;
    // A converted file, which a load refuses whether or not a byte of it is zero.
    if (total == have && size % 2 == 0 && encoding.CodePage() != 1200 &&
        std::string_view(in.get(), have).starts_with("\xFF\xFE"))
      throw NeedsWholeFile{};
    size_t cut = have;
    if (!eof) {
      const size_t lf = std::string_view(in.get() + begin, have - begin).rfind('\n');
      if (lf == std::string_view::npos) continue;
      cut = begin + lf + 1;
    }

    text.clear();
    const std::string_view bytes(in.get() + begin, cut - begin);
    if (!encoding.GetChars(bytes, text)) throw NeedsWholeFile{};
    decodedBytes += bytes.size();
    decodedUnits += text.size();
    auto emitUnits = [&](const char16_t* units, const char16_t* end) {
      emit({reinterpret_cast<const char*>(units), 2 * static_cast<size_t>(end - units)});
    };
    if (lineEnds.TakeAsItIs(text)) {
      emitUnits(text.data(), text.data() + text.size());
      if (eof) {
        char16_t tail[2];
        emitUnits(tail, lineEnds.Finish(tail));
      }
    } else {
      if (outCapacity < 2 * text.size() + 10) {
        outCapacity = 2 * text.size() + 10;
        out = std::make_unique_for_overwrite<char16_t[]>(outCapacity);
      }
      char16_t* end = lineEnds.Convert(text, out.get());
      if (end == nullptr) throw NeedsWholeFile{};
      if (eof) end = lineEnds.Finish(end);
      emitUnits(out.get(), end);
    }

    std::memmove(in.get(), in.get() + cut, have - cut);
    have -= cut;
    begin = 0;
  }
  // Anything a whole load would refuse is left to it, so that it reports it the same way.
  if (total != size || (decodedBytes > 0 && decodedUnits == 0)) throw NeedsWholeFile{};
}

}  // namespace

bool ConvertsInSlices(const TEncoding& encoding) {
  return std::endian::native == std::endian::little && encoding.DecodesLineByLine();
}

bool ProduceInSlices(platform::ReadableFile& file, const TEncoding& encoding,
                     const std::function<void(std::string_view)>& emit) {
  if (!ConvertsInSlices(encoding)) return false;
  try {
    Produce(file, kSliceBytes, encoding, emit);
  } catch (const NeedsWholeFile&) {
    return false;
  }
  return true;
}

platform::StagedFile StageConvertedFile(const std::u16string& source, const std::u16string& target,
                                        const TEncoding& encoding, platform::FileStamp& seen,
                                        int& error, const StagePlan& plan) {
  error = 0;
  if (!ConvertsInSlices(encoding)) return {};
  // The target is checked, and its unnamed file made, before the source is opened; in place, the
  // file opened is the target found.
  std::optional<platform::ReadableFile> opened;
  if (plan.sourceIsTarget)
    opened.emplace(platform::ReadableFile::Open(source, plan.sourceStraight));
  platform::StagedFile::Content content = platform::StagedFile::Begin(
      target, error, plan.targetNew, opened ? opened->HeldStatus() : nullptr);
  if (!content) return {};
  if (!opened) opened.emplace(platform::ReadableFile::Open(source, plan.sourceStraight));
  platform::ReadableFile& file = *opened;
  seen = file.Stamp();
  if (plan.sourceSize) plan.sourceSize(file.Size());
  if (plan.tally) {
    plan.tally->Restart();
    plan.tally->Page(encoding.CodePage());
  }
  try {
    Produce(
        file, plan.sliceBytes, encoding,
        [&](std::string_view piece) {
          content.Write(piece);
          if (plan.tally) plan.tally->Wrote(piece);
        },
        plan.tally);
  } catch (const NeedsWholeFile&) {
    return {};
  }
  return content.End(error);
}

}  // namespace cp2::conversion
