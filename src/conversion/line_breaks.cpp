// Line breaks found sixteen bytes at a time: most of a source file is line content.
#include "conversion/line_breaks.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace cp2::conversion {
namespace {

// Copies the units from p on up to the first CR, LF or U+0000 to `out` in one pass and returns
// where it stopped (end if nowhere). `out` may be written 8 units past what it gets.
const char16_t* CopyToStop(const char16_t* p, const char16_t* end, char16_t*& out) {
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

// One pass without a branch per line: most files end their lines with CR LF already.
bool IsConvertedForm(std::u16string_view text) {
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

}  // namespace

const char16_t* FindLineStop(const char16_t* p, const char16_t* end, bool nul) {
#ifdef __SSE2__
  const __m128i cr = _mm_set1_epi16(u'\r'), lf = _mm_set1_epi16(u'\n');
  const __m128i zero = nul ? _mm_setzero_si128() : cr;
  while (end - p >= 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, cr), _mm_cmpeq_epi16(v, lf)),
                                     _mm_cmpeq_epi16(v, zero));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)))
      return p + __builtin_ctz(mask) / 2;
    p += 8;
  }
#endif
  while (p < end && *p != u'\r' && *p != u'\n' && !(nul && *p == 0)) ++p;
  return p;
}

bool SplitIntoLines(std::u16string_view text, std::vector<LineSpan>& lines, bool stopAtNul) {
  const char16_t* const begin = text.data();
  const char16_t* const end = begin + text.size();
  const char16_t* p = begin;
  while (p < end) {
    const char16_t* q = FindLineStop(p, end, stopAtNul);
    if (q < end && *q == 0) return false;
    lines.push_back({static_cast<size_t>(p - begin), static_cast<size_t>(q - p)});
    if (q < end && *q == u'\r') ++q;
    if (q < end && *q == u'\n') ++q;
    p = q;
  }
  return true;
}

std::vector<std::u16string> SplitLines(std::u16string_view text) {
  std::vector<LineSpan> spans;
  SplitIntoLines(text, spans, false);
  std::vector<std::u16string> lines;
  lines.reserve(spans.size());
  for (const LineSpan& span : spans) lines.emplace_back(text.substr(span.start, span.length));
  return lines;
}

bool CrLfLineEnds::TakeAsItIs(std::u16string_view text) {
  if (afterCr_ || !IsConvertedForm(text)) return false;
  if (!text.empty()) openLine_ = text.back() != u'\n';
  return true;
}

char16_t* CrLfLineEnds::Convert(std::u16string_view text, char16_t* out) {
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

char16_t* CrLfLineEnds::Finish(char16_t* out) {
  if (openLine_) {
    *out++ = u'\r';
    *out++ = u'\n';
  }
  openLine_ = false;
  return out;
}

}  // namespace cp2::conversion
