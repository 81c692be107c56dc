// The encodings a file can be read with, and the one UTF-16LE encoding every file is written with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/codepage.h"

namespace cp2::conversion {

class TEncoding {
 public:
  virtual ~TEncoding();

  // A new encoding for a code page number (0: the system's ANSI code page). The number is
  // handed on as its unsigned 32-bit form. Throws EEncodingError "Invalid code page" when the
  // number is not a code page of this system.
  static std::unique_ptr<TEncoding> GetEncoding(int32_t codePage);

  // The UTF-16LE encoding shared by the whole process, made on first use.
  static const TEncoding& Unicode();

  // Same kind, resolved code page and flag words.
  virtual std::unique_ptr<TEncoding> Clone() const = 0;

  // The byte-order mark this encoding skips on load and writes on save; may be empty.
  virtual std::string_view GetPreamble() const = 0;

  uint32_t CodePage() const noexcept { return codePage_; }

  // Display name, e.g. "949   (ANSI/OEM - Korean)"; empty when the system has none.
  virtual std::u16string EncodingName() const = 0;

  // Appends the text of `bytes` (preamble already skipped) in UTF-16 code units. Returns false
  // when the bytes cannot be decoded (only strict encodings fail).
  virtual bool GetChars(std::string_view bytes, std::u16string& out) const = 0;

  // What reading `bytes` (preamble already skipped) and encoding the text back loses, without
  // keeping the text.
  virtual platform::RoundTripFaults CheckRoundTrip(std::string_view bytes) const = 0;

  // True when bytes cut after each 0A byte decode piece by piece, with GetChars failing for
  // one of the pieces exactly when it fails for the whole.
  virtual bool DecodesLineByLine() const { return false; }

 protected:
  explicit TEncoding(uint32_t codePage) : codePage_(codePage) {}

 private:
  uint32_t codePage_;
};

// A code page served by the code-page service.
class TMBCSEncoding : public TEncoding {
 public:
  // Throws EEncodingError "Invalid code page" when the code page is not available.
  TMBCSEncoding(uint32_t codePage, uint32_t mbToWCharFlags, uint32_t wCharToMbFlags);
  ~TMBCSEncoding() override;
  std::unique_ptr<TEncoding> Clone() const override;
  std::string_view GetPreamble() const override;
  std::u16string EncodingName() const override;
  bool GetChars(std::string_view bytes, std::u16string& out) const override;
  platform::RoundTripFaults CheckRoundTrip(std::string_view bytes) const override;
  bool DecodesLineByLine() const override;

  uint32_t FMBToWCharFlags;
  uint32_t FWCharToMBFlags;

 private:
  std::unique_ptr<platform::CodePageDecoder> decoder_;
};

class TUTF7Encoding : public TMBCSEncoding {
 public:
  TUTF7Encoding();
  std::unique_ptr<TEncoding> Clone() const override;
  std::string_view GetPreamble() const override { return {}; }

 protected:
  TUTF7Encoding(uint32_t codePage, uint32_t mbToWCharFlags);
};

class TUTF8Encoding : public TUTF7Encoding {
 public:
  TUTF8Encoding();
  std::unique_ptr<TEncoding> Clone() const override;
  std::string_view GetPreamble() const override { return "\xEF\xBB\xBF"; }
};

class TUnicodeEncoding : public TEncoding {
 public:
  TUnicodeEncoding() : TEncoding(1200) {}
  std::unique_ptr<TEncoding> Clone() const override;
  std::string_view GetPreamble() const override { return "\xFF\xFE"; }
  std::u16string EncodingName() const override { return u"1200  (Unicode)"; }
  // Code units are the bytes two by two, low byte first; an odd last byte is ignored and no
  // validity test is made.
  bool GetChars(std::string_view bytes, std::u16string& out) const override;
  // Every pair of bytes comes back as it was; an odd last byte is lost.
  platform::RoundTripFaults CheckRoundTrip(std::string_view bytes) const override;

 protected:
  explicit TUnicodeEncoding(uint32_t codePage) : TEncoding(codePage) {}
};

class TBigEndianUnicodeEncoding : public TUnicodeEncoding {
 public:
  TBigEndianUnicodeEncoding() : TUnicodeEncoding(1201) {}
  std::unique_ptr<TEncoding> Clone() const override;
  std::string_view GetPreamble() const override { return "\xFE\xFF"; }
  std::u16string EncodingName() const override { return u"1201  (Unicode - Big-Endian)"; }
  bool GetChars(std::string_view bytes, std::u16string& out) const override;
};

}  // namespace cp2::conversion
