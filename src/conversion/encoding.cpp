// The encoding kinds and how a code page number chooses one.
#include "conversion/encoding.h"

#include "platform/codepage.h"
#include "platform/errors.h"

namespace cp2::conversion {
namespace {
// The flag bit that TUTF8Encoding passes and GetChars tests to decode UTF-8 strictly.
constexpr uint32_t kMbErrInvalidChars = 8;

// The bytes two by two as code units; `high` is the index of the high byte of each pair. An
// odd last byte is ignored.
void AppendUtf16(std::string_view bytes, size_t high, std::u16string& out) {
  // Integer division drops an odd last byte.
  const size_t units = bytes.size() / 2;
  const size_t start = out.size();
  out.resize(start + units);
  for (size_t i = 0; i < units; ++i) {
    // For example, with high = 1 the bytes 41 00 give U+0041; with high = 0 they give U+4100.
    out[start + i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i + high]) << 8 |
                                           static_cast<unsigned char>(bytes[2 * i + 1 - high]));
  }
}
}  // namespace

TEncoding::~TEncoding() = default;

// 1200 and 1201 get their own classes and need no platform decoder. Page 0 is resolved now, so
// CodePage() reports the real page number. Any other number, negative included (-1 becomes
// 0xFFFFFFFF), goes to the decoder to be accepted or refused.
std::unique_ptr<TEncoding> TEncoding::GetEncoding(int32_t codePage) {
  switch (codePage) {
    case 1200:
      return std::make_unique<TUnicodeEncoding>();
    case 1201:
      return std::make_unique<TBigEndianUnicodeEncoding>();
    case 65000:
      return std::make_unique<TUTF7Encoding>();
    case 65001:
      return std::make_unique<TUTF8Encoding>();
    case 0:
      return std::make_unique<TMBCSEncoding>(platform::AnsiCodePage(), 0, 0);
    default:
      return std::make_unique<TMBCSEncoding>(static_cast<uint32_t>(codePage), 0, 0);
  }
}

// A function-local static, built once even when first called from several threads.
const TEncoding& TEncoding::Unicode() {
  static const TUnicodeEncoding shared;
  return shared;
}

TMBCSEncoding::TMBCSEncoding(uint32_t codePage, uint32_t mbToWCharFlags, uint32_t wCharToMbFlags)
    : TEncoding(codePage),
      FMBToWCharFlags(mbToWCharFlags),
      FWCharToMBFlags(wCharToMbFlags),
      decoder_(platform::CodePageDecoder::Open(codePage)) {
  // Refusing here means no method ever runs with a null decoder_.
  if (!decoder_) throw platform::EEncodingError(platform::kInvalidCodePage);
}

TMBCSEncoding::~TMBCSEncoding() = default;

std::unique_ptr<TEncoding> TMBCSEncoding::Clone() const {
  // The copy opens a decoder of its own.
  return std::make_unique<TMBCSEncoding>(CodePage(), FMBToWCharFlags, FWCharToMBFlags);
}

std::string_view TMBCSEncoding::GetPreamble() const {
  // These marks apply only when a TMBCSEncoding is built directly with these numbers; the
  // subclasses override the preamble.
  switch (CodePage()) {
    case 1200:
      return "\xFF\xFE";
    case 1201:
      return "\xFE\xFF";
    case 65001:
      return "\xEF\xBB\xBF";
    default:
      return {};
  }
}

std::u16string TMBCSEncoding::EncodingName() const {
  return platform::CodePageDisplayName(CodePage());
}

bool TMBCSEncoding::GetChars(std::string_view bytes, std::u16string& out) const {
  // Only TUTF8Encoding sets the flag, so strict decoding, and thus any false return, happens only
  // for UTF-8.
  if ((FMBToWCharFlags & kMbErrInvalidChars) && CodePage() == 65001)
    return platform::DecodeUtf8Strict(bytes, out);
  decoder_->Decode(bytes, out);
  return true;
}

platform::RoundTripFaults TMBCSEncoding::CheckRoundTrip(std::string_view bytes) const {
  return decoder_->CheckRoundTrip(bytes);
}

bool TMBCSEncoding::DecodesLineByLine() const {
  // Strict UTF-8 fails on a bad sequence, and no sequence spans a 0A byte.
  return decoder_->LineFeedEndsState();
}

TUTF7Encoding::TUTF7Encoding() : TMBCSEncoding(65000, 0, 0) {}
// Lets TUTF8Encoding reuse this class with its own page and strict flag.
TUTF7Encoding::TUTF7Encoding(uint32_t codePage, uint32_t mbToWCharFlags)
    : TMBCSEncoding(codePage, mbToWCharFlags, 0) {}
std::unique_ptr<TEncoding> TUTF7Encoding::Clone() const {
  return std::make_unique<TUTF7Encoding>();
}

// UTF-8 decoding is strict: a bad sequence makes GetChars fail.
TUTF8Encoding::TUTF8Encoding() : TUTF7Encoding(65001, kMbErrInvalidChars) {}
std::unique_ptr<TEncoding> TUTF8Encoding::Clone() const {
  return std::make_unique<TUTF8Encoding>();
}

std::unique_ptr<TEncoding> TUnicodeEncoding::Clone() const {
  return std::make_unique<TUnicodeEncoding>();
}

bool TUnicodeEncoding::GetChars(std::string_view bytes, std::u16string& out) const {
  AppendUtf16(bytes, 1, out);
  return true;
}

platform::RoundTripFaults TUnicodeEncoding::CheckRoundTrip(std::string_view bytes) const {
  platform::RoundTripFaults faults;
  // Looks only at aligned pairs; firstNul is the byte offset of the first 00 00 pair, e.g. 2 for
  // 41 00 00 00.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    if (bytes[i] == 0 && bytes[i + 1] == 0) {
      faults.firstNul = i;
      break;
    }
  }
  // An odd last byte counts as one undecodable byte at its own offset.
  if (bytes.size() % 2 != 0) {
    faults.undecodable = 1;
    faults.firstUndecodable = bytes.size() - 1;
  }
  return faults;
}

std::unique_ptr<TEncoding> TBigEndianUnicodeEncoding::Clone() const {
  return std::make_unique<TBigEndianUnicodeEncoding>();
}

bool TBigEndianUnicodeEncoding::GetChars(std::string_view bytes, std::u16string& out) const {
  // Index 0 holds the high byte, so 41 00 gives U+4100.
  AppendUtf16(bytes, 0, out);
  return true;
}

}  // namespace cp2::conversion
