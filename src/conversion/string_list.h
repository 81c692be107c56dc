// The list of lines a file is loaded into and saved from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/encoding.h"
#include "conversion/line_breaks.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"

namespace cp2::conversion {

class TStringList {
 public:
  TStringList();
  ~TStringList();
  TStringList(TStringList&&) noexcept;
  TStringList& operator=(TStringList&&) noexcept;

  // Replaces the lines with those of the file, read whole and decoded with `encoding`, whose
  // preamble is skipped when the file begins with all of it. The list keeps a copy of the
  // encoding. On failure the lines and the encoding stay as they were. Throws:
  //   EFOpenError "Cannot open file ..."   the file cannot be opened or is not a regular file;
  //   EReadError "Stream read error"       the file changed size while it was read;
  //   EEncodingError (no mapping)          bytes to decode but an empty result (strict UTF-8,
  //                                        a single byte of UTF-16);
  //   EEncodingError "Cannot convert file \"<path>\". It contains a NUL character";
  //   EEncodingError "Cannot convert file \"<path>\". It is already converted" for a file that
  //                                        begins FF FE and has an even length (UTF-16LE
  //                                        with its mark), unless `encoding` is UTF-16LE.
  void LoadFromFile(const std::u16string& FileName, const TEncoding& Encoding);

  // The same over bytes already read from the file `FileName` (named in messages).
  void LoadFromBytes(const std::u16string& FileName, platform::FileBytes file,
                     const TEncoding& Encoding);

  // Writes FF FE (the preamble of `Encoding`), then every line's UTF-16LE code units followed
  // by 0D 00 0A 00. Throws EFCreateError when the file cannot be created or opened for
  // writing and EWriteError "Stream write error" when writing fails; in both cases the file
  // keeps its former content.
  // With `source`, only where the file read still lies (platform::ReplaceFile); otherwise
  // EFileChangedError, and the file stays as it is.
  void SaveToFile(const std::u16string& FileName, const TEncoding& Encoding,
                  const platform::SourceRead* source = nullptr) const;

  // Writes what SaveToFile would to a synced temporary file beside the target without changing
  // anything visible; empty when that is not possible (SaveToFile then does the work), with
  // `error` telling a failure from a case where staging does not apply (0).
  // `seen`, where given, is told each piece written.
  platform::StagedFile StageSave(const std::u16string& FileName, const TEncoding& Encoding,
                                 int& error,
                                 const std::function<void(std::string_view)>& seen = {}) const;

  // Hands `emit` what SaveToFile writes with `Encoding`, in pieces.
  void ForEachSavedPiece(const TEncoding& Encoding,
                         const std::function<void(std::string_view)>& emit) const;

  // What SaveToFile writes with `Encoding`, in memory.
  std::string SavedBytes(const TEncoding& Encoding) const;

  // Replaces the lines with those of `text`: CR LF, a lone CR and a lone LF each end a line.
  void SetText(std::u16string text);
  void Clear();
  void Add(std::u16string_view line);

  size_t Count() const noexcept { return lines_.size(); }
  std::u16string_view operator[](size_t index) const {
    return {text_.data() + lines_[index].start, lines_[index].length};
  }
  // The list's copy of the encoding of the last load; nullptr before the first.
  const TEncoding* Encoding() const noexcept { return encoding_.get(); }
  // The file of the last load as it was when read.
  const platform::FileStamp& SourceStamp() const noexcept { return stamp_; }
  // Whether a load of a file with more than one link keeps the digest of the bytes read, by
  // which a save over it, rewriting it in place, proves that what it backs up is what was read.
  // Off at first.
  void DigestOnLoad(bool on) noexcept { digestOnLoad_ = on; }
  // What the last load read, for a save that must go only where that still lies.
  platform::SourceRead Source(bool isTarget) const { return {stamp_, digest_, isTarget}; }

  // Size in bytes of what SaveToFile writes with a preamble of `preambleBytes`.
  uint64_t SavedSize(size_t preambleBytes) const;

 private:
  platform::ContentProducer Producer(std::string_view preamble) const;

  // All lines live in one text; each line is a view into it.
  std::u16string text_;
  std::vector<LineSpan> lines_;
  std::unique_ptr<TEncoding> encoding_;
  platform::FileStamp stamp_;
  std::optional<uint64_t> digest_;
  bool digestOnLoad_ = false;
};

}  // namespace cp2::conversion
