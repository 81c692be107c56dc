// Converting a file slice by slice straight into the temporary file that replaces its target.
#include "conversion/staged_conversion.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace cp2::conversion {
namespace {

// Thrown inside the producer to abandon the temporary file for the whole-file way, which
// reports the problem exactly as a load does.
struct NeedsWholeFile {};

// How many slices one line may span before the file is loaded whole instead.
constexpr size_t kMaxLineSlices = 64;

// Rewrites decoded text with every line break (CR LF, a lone CR, a lone LF) as CR LF, slice
// after slice, and ends a last line that has no break.
class LineEnds {
 public:
  // Copies the units from p on up to the first CR, LF or U+0000 to `out`, in one pass; returns
  // where it stopped (end if nowhere). `out` may be written 8 units past what it gets.
  static const char16_t* CopyToStop(const char16_t* p, const char16_t* end, char16_t*& out) {
#ifdef __SSE2__
    const __m128i cr = _mm_set1_epi16(u'\r'), lf = _mm_set1_epi16(u'\n');
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, cr), _mm_cmpeq_epi16(v, lf)),
                                       _mm_cmpeq_epi16(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit))) {
        const int n = __builtin_ctz(mask) / 2;
        out += n;
        return p + n;
      }
      p += 8;
      out += 8;
    }
#endif
    while (p < end && *p != u'\r' && *p != u'\n' && *p != 0) *out++ = *p++;
    return p;
  }

  // True when `text` is already in its saved form: every CR is followed by an LF and every LF
  // follows a CR, there is no U+0000, and no CR of the previous slice waits for its LF. Such
  // text goes out as it is; how it ends is noted as Convert() would note it.
  bool TakeAsItIs(std::u16string_view text) {
    if (afterCr_ || !IsSavedForm(text)) return false;
    if (!text.empty()) openLine_ = text.back() != u'\n';
    return true;
  }

  // Writes the saved form of `text` at `out` (room for 2 * size + 10 units) and returns the
  // end; nullptr at a U+0000.
  char16_t* Convert(std::u16string_view text, char16_t* out) {
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
    if (afterCr_ && p < end && *p == u'\n') ++p;  // the LF of a CR LF cut between slices
    afterCr_ = false;
    while (p < end) {
      const char16_t* q = CopyToStop(p, end, out);
      if (q == end) {
        openLine_ = true;
        break;
      }
      if (*q == 0) return nullptr;
      *out++ = u'\r';
      *out++ = u'\n';
      openLine_ = false;
      if (*q++ == u'\r') {
        if (q == end) {
          afterCr_ = true;
        } else if (*q == u'\n') {
          ++q;
        }
      }
      p = q;
    }
    return out;
  }

  // Writes the CR LF that ends a last line without a break, if there is one.
  char16_t* Finish(char16_t* out) {
    if (openLine_) {
      *out++ = u'\r';
      *out++ = u'\n';
    }
    openLine_ = false;
    return out;
  }

 private:
  // One pass without a branch per line: most files end their lines with CR LF already.
  static bool IsSavedForm(std::u16string_view text) {
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
    bool afterCr = false;
    unsigned bad = 0;
#ifdef __SSE2__
    const __m128i cr = _mm_set1_epi16(u'\r'), lf = _mm_set1_epi16(u'\n');
    const __m128i zero = _mm_setzero_si128();
    unsigned carry = 0;  // the last unit of the previous block was a CR (two mask bits a unit)
    while (end - p >= 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const auto crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, cr)));
      const auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, lf)));
      const auto nuls = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)));
      // Each LF must sit exactly one unit after a CR.
      bad |= nuls | (lfs ^ (((crs << 2) | carry) & 0xFFFF));
      carry = crs >> 14;
      p += 8;
    }
    afterCr = carry != 0;
#endif
    for (; p < end; ++p) {
      if (*p == 0 || (*p == u'\n') != afterCr) return false;
      afterCr = *p == u'\r';
    }
    return bad == 0 && !afterCr;
  }

  bool afterCr_ = false;
  bool openLine_ = false;
};

// Reads the open file slice by slice, cutting after the last 0A byte of each, and hands on
// the saved form of each slice.
void Produce(int fd, uint64_t size, size_t sliceBytes, const TEncoding& encoding,
             const std::function<void(std::string_view)>& emit) {
  const std::string_view preamble = encoding.GetPreamble();
  const std::string_view outPreamble = TEncoding::Unicode().GetPreamble();
  emit(outPreamble);

  // A small file needs no more than its size; a spare byte tells the end of the file.
  size_t capacity = static_cast<size_t>(std::min<uint64_t>(sliceBytes, size + 1));
  capacity = std::max<size_t>(capacity, 1);
  auto in = std::make_unique_for_overwrite<char[]>(capacity);
  std::u16string text;
  std::unique_ptr<char16_t[]> out;
  size_t outCapacity = 0;

  LineEnds lineEnds;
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
    const int64_t n = platform::ReadFully(fd, in.get() + have, capacity - have);
    if (n < 0) throw NeedsWholeFile{};
    have += static_cast<size_t>(n);
    total += static_cast<uint64_t>(n);
    eof = have < capacity;  // ReadFully stops short only at the end of the file
    if (total > size) throw NeedsWholeFile{};

    if (!preambleChecked && (have >= preamble.size() || eof)) {
      preambleChecked = true;
      if (std::string_view(in.get(), have).starts_with(preamble)) begin = preamble.size();
    }
    if (!preambleChecked) continue;
    size_t cut = have;
    if (!eof) {
      const void* lf = memrchr(in.get() + begin, '\n', have - begin);
      if (lf == nullptr) continue;
      cut = static_cast<size_t>(static_cast<const char*>(lf) - in.get()) + 1;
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

platform::StagedFile StageConvertedFile(const std::u16string& source, const std::u16string& target,
                                        const TEncoding& encoding, size_t sliceBytes) {
  if (std::endian::native != std::endian::little || !encoding.DecodesLineByLine()) return {};
  struct stat st;
  platform::UniqueFd fd = platform::OpenRegularFile(source, st);
  const auto size = static_cast<uint64_t>(st.st_size);
  try {
    return platform::StagedFile::Stage(target, platform::kSizeUnknown, [&](const auto& emit) {
      Produce(fd.get(), size, sliceBytes, encoding, emit);
    });
  } catch (const NeedsWholeFile&) {
    return {};
  }
}

}  // namespace cp2::conversion
