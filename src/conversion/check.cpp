// Knowing before converting: lossless checks, and the check command.
#include "conversion/check.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "conversion/choice.h"
#include "conversion/target_path.h"
#include "conversion/work_ahead.h"
#include "platform/errors.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "platform/folder_sync.h"
#include "platform/journal.h"
#include "platform/path_text.h"

namespace cp2::conversion {

// Whether the encoding reads the bytes 01 to 7F as themselves, so that a file of them is the
// same text in it as in any other such code page.
bool AsciiIsItself(const TEncoding& encoding) {
  static std::mutex mutex;
  static std::map<uint32_t, bool> known;
  std::lock_guard lock(mutex);
  auto it = known.find(encoding.CodePage());
  if (it != known.end()) return it->second;
  std::string bytes;
  std::u16string expected;
  for (char c = 1; c > 0; ++c) {
    bytes.push_back(c);
    expected.push_back(static_cast<char16_t>(c));
  }
  std::u16string text;
  const bool itself = encoding.GetChars(bytes, text) && text == expected;
  known.emplace(encoding.CodePage(), itself);
  return itself;
}

bool IsAscii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c > 0; });
}

size_t PreambleLength(std::string_view bytes, const TEncoding& encoding) {
  const std::string_view preamble = encoding.GetPreamble();
  return !preamble.empty() && bytes.starts_with(preamble) ? preamble.size() : 0;
}

namespace {

using platform::RoundTripFaults;

std::u16string Number(uint64_t n) {
  const std::string digits = std::to_string(n);
  return {digits.begin(), digits.end()};
}

std::u16string Bytes(uint64_t n) {
  return Number(n) + (n == 1 ? u" byte" : u" bytes");
}

// Line breaks in bytes where 0A and 0D are line ends: LF, and CR not followed by LF. Written
// without branches, so that the compiler counts many bytes at a time.
uint64_t LineBreaks(std::string_view bytes) {
  uint64_t lf = 0, cr = 0, crlf = 0;
  const size_t n = bytes.size();
  for (size_t i = 0; i < n; ++i) {
    lf += bytes[i] == '\n';
    cr += bytes[i] == '\r';
  }
  for (size_t i = 0; i + 1 < n; ++i) crlf += (bytes[i] == '\r') & (bytes[i + 1] == '\n');
  return lf + cr - crlf;
}

// The line of the byte at `offset` of `body` (the bytes after the preamble): one more than the
// line breaks the text before it holds, by the line rule.
uint64_t LineAt(std::string_view body, uint64_t offset, const TEncoding& encoding) {
  const std::string_view before = body.substr(0, static_cast<size_t>(offset));
  uint64_t line = 1;
  auto count = [&line](const auto& text) {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
        ++line;
    }
  };
  // Where ASCII is itself and no sequence spans a line feed, a 0A or 0D byte is a line end.
  if (AsciiIsItself(encoding) && encoding.DecodesLineByLine()) {
    line += LineBreaks(before);
  } else {
    std::u16string text;
    encoding.GetChars(before, text);
    count(text);
  }
  return line;
}

// What a file with NUL bytes most likely is: UTF-16 text has them in every other byte.
struct NulCounts {
  uint64_t even = 0, odd = 0;  // by the offset of the byte in the file
  void Add(std::string_view bytes, uint64_t offset) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == 0) ++((offset + i) % 2 == 0 ? even : odd);
    }
  }
  std::u16string_view Reason(std::string_view start, uint64_t size) const {
    if (start.starts_with("\xFE\xFF")) return u"likely UTF-16BE text";
    const uint64_t zeros = even + odd;
    if (8 * zeros >= size && 10 * std::max(even, odd) >= 9 * zeros) {
      return odd > even ? u"likely UTF-16LE text without a byte-order mark"
                        : u"likely UTF-16BE text without a byte-order mark";
    }
    return u"likely binary data, not text";
  }
};

std::u16string_view NulReason(std::string_view bytes) {
  NulCounts counts;
  counts.Add(bytes, 0);
  return counts.Reason(bytes, bytes.size());
}

// Bits as a whole number, rounded towards zero so that a lead shown is never more than it is.
std::u16string Bits(double bits) {
  const auto whole = static_cast<int64_t>(bits);
  const std::string digits = std::to_string(whole);
  return std::u16string(digits.begin(), digits.end()) + u" bits";
}

// A cost with one decimal, rounded down for the reading's and up for the limit, so that the two
// shown never look the wrong way round.
std::u16string Tenths(double bits, bool up) {
  const auto tenths = static_cast<int64_t>(up ? std::ceil(bits * 10) : std::floor(bits * 10));
  const std::string digits = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
  return std::u16string(digits.begin(), digits.end());
}

std::u16string DescribeDoubt(const FileCheck& check) {
  const ChoiceEvidence& e = check.evidence;
  switch (check.doubt) {
    case ChoiceDoubt::kUnlike:
      return u"no candidate reads as text of its language: the best, " + Number(check.codePage) +
             u", costs " + Tenths(e.cost, false) + u" bits a character, at most " +
             Tenths(MaxCost(e.language, e.bytes), true) + u" taken";
    case ChoiceDoubt::kDisagree:
      return u"too close to call between " + Number(check.codePage) + u" and " +
             Number(check.runnerUp) + u": the characters alone favour " + Number(check.runnerUp);
    case ChoiceDoubt::kOutside:
      return u"the best candidate, " + Number(check.codePage) + u", reads it less likely than " +
             Number(e.outside) + u", which is no candidate (-c " + Number(e.outside) +
             u" converts from it)";
    case ChoiceDoubt::kDrawing:
      return u"the best candidate, " + Number(check.codePage) +
             u", reads runs of one character, as lines drawn in an OEM code page give (-c 437, "
             u"-c 850 or -c 866 converts from one)";
    case ChoiceDoubt::kMixed:
      return u"no candidate reads as text of its language: the best, " + Number(check.codePage) +
             u", gives letters that no one language writes together";
    case ChoiceDoubt::kLone:
      return u"too close to call between " + Number(check.codePage) + u" and " +
             Number(check.runnerUp) + u": they differ only in letters that stand outside words";
    case ChoiceDoubt::kHeadSign:
      return u"no candidate reads as text of its language: the best, " + Number(check.codePage) +
             u", gives a sign at the head of a word, where a letter of another page would stand";
    case ChoiceDoubt::kClose:
    case ChoiceDoubt::kNone:
      break;
  }
  return u"too close to call between " + Number(check.codePage) + u" and " +
         Number(check.runnerUp) + u": confidence " + Bits(e.lead) + u", " + Bits(kMinLead) +
         u" needed";
}

}  // namespace

bool IsConvertedFile(std::string_view bytes) {
  return bytes.size() % 2 == 0 && bytes.starts_with("\xFF\xFE");
}

FileCheck CheckBytes(std::string_view bytes, const TEncoding& encoding, bool converted) {
  FileCheck check;
  check.codePage = encoding.CodePage();
  if (converted && encoding.CodePage() != 1200 && IsConvertedFile(bytes)) {
    check.verdict = Verdict::kConverted;
    return check;
  }
  const size_t skipped = PreambleLength(bytes, encoding);
  const std::string_view body = bytes.substr(skipped);
  if (IsAscii(body) && AsciiIsItself(encoding)) {
    check.verdict = Verdict::kAscii;
    return check;
  }
  const RoundTripFaults faults = encoding.CheckRoundTrip(body);
  uint64_t at = RoundTripFaults::kNone;
  if (faults.firstNul != RoundTripFaults::kNone) {
    check.verdict = Verdict::kNul;
    check.nulReason = NulReason(bytes);
    at = faults.firstNul;
  } else if (faults.firstUndecodable != RoundTripFaults::kNone) {
    check.verdict = Verdict::kUndecodable;
    check.count = faults.undecodable;
    at = faults.firstUndecodable;
  } else if (faults.firstUnreversible != RoundTripFaults::kNone) {
    check.verdict = Verdict::kUnreversible;
    check.count = faults.unreversible;
    at = faults.firstUnreversible;
  }
  if (at != RoundTripFaults::kNone) {
    check.line = LineAt(body, at, encoding);
    check.offset = skipped + at;
  }
  return check;
}

// The line of the byte at `offset` of a file whose 0A and 0D bytes are its line ends: counted
// in a second read, only for a file that has something to report.
uint64_t LineInFile(const std::u16string& path, uint64_t offset) {
  platform::ReadableFile file = platform::ReadableFile::Open(path);
  std::string buffer(std::min<uint64_t>(offset, uint64_t{1} << 20), '\0');
  uint64_t line = 1;
  char last = 0;
  while (offset > 0) {
    const int64_t n = file.Read(buffer.data(), std::min<uint64_t>(offset, buffer.size()));
    if (n <= 0) break;
    const std::string_view piece(buffer.data(), static_cast<size_t>(n));
    line += LineBreaks(piece) - (last == '\r' && piece.front() == '\n');  // a CR LF cut in two
    last = piece.back();
    offset -= static_cast<uint64_t>(n);
  }
  return line;
}

FileCheck CheckFile(const std::u16string& path, const TEncoding& encoding) {
  if (!(AsciiIsItself(encoding) && encoding.DecodesLineByLine())) {
    const platform::FileBytes file = platform::ReadWholeFile(path);
    return CheckBytes(file.view(), encoding);
  }
  // Slices cut after a line feed check as the whole does; a buffer is reused instead of one the
  // size of the file, whose pages would cost more than the check.
  constexpr size_t kSlice = size_t{1} << 20;
  // Opened straight from its held folder, as a run's work ahead opens its sources.
  platform::ReadableFile file = platform::ReadableFile::Open(path, true);
  const uint64_t size = file.Size();
  size_t capacity = static_cast<size_t>(std::clamp<uint64_t>(size + 1, 1, kSlice));
  auto in = std::make_unique_for_overwrite<char[]>(capacity);
  FileCheck check;
  check.codePage = encoding.CodePage();
  RoundTripFaults faults;
  NulCounts zeros;
  std::string start;  // the first bytes of the file
  bool ascii = true;
  uint64_t at = 0;  // the offset of the slice
  size_t have = 0, begin = 0;
  for (bool eof = false, first = true; !eof;) {
    if (have == capacity) {  // a line longer than the buffer
      auto bigger = std::make_unique_for_overwrite<char[]>(2 * capacity);
      std::memcpy(bigger.get(), in.get(), have);
      in = std::move(bigger);
      capacity *= 2;
    }
    const int64_t n = file.Read(in.get() + have, capacity - have);
    if (n < 0) throw platform::EReadError(platform::kStreamReadError);
    have += static_cast<size_t>(n);
    eof = have < capacity;  // a read stops short only at the end of the file
    if (first && (have >= 3 || eof)) {
      first = false;
      start.assign(in.get(), std::min<size_t>(have, 3));
      if (encoding.CodePage() != 1200 && size % 2 == 0 && start.starts_with("\xFF\xFE")) {
        check.verdict = Verdict::kConverted;
        return check;
      }
      begin = PreambleLength({in.get(), have}, encoding);
      at = begin;
    }
    if (first) continue;
    size_t cut = have;
    if (!eof) {
      const size_t lf = std::string_view(in.get() + begin, have - begin).rfind('\n');
      if (lf == std::string_view::npos) continue;
      cut = begin + lf + 1;
    }
    const std::string_view slice(in.get() + begin, cut - begin);
    ascii = ascii && IsAscii(slice);
    const RoundTripFaults f = encoding.CheckRoundTrip(slice);
    if (f.firstNul != RoundTripFaults::kNone) zeros.Add(slice, at);  // none in slices before
    uint64_t RoundTripFaults::*const firsts[3] = {&RoundTripFaults::firstNul,
                                                  &RoundTripFaults::firstUndecodable,
                                                  &RoundTripFaults::firstUnreversible};
    for (int k = 0; k < 3; ++k) {
      if (f.*firsts[k] == RoundTripFaults::kNone || faults.*firsts[k] != RoundTripFaults::kNone)
        continue;
      faults.*firsts[k] = at + f.*firsts[k];
    }
    faults.undecodable += f.undecodable;
    faults.unreversible += f.unreversible;
    at += slice.size();
    std::memmove(in.get(), in.get() + cut, have - cut);
    have -= cut;
    begin = 0;
  }
  if (ascii) {
    check.verdict = Verdict::kAscii;
  } else if (faults.firstNul != RoundTripFaults::kNone) {
    check.verdict = Verdict::kNul;
    check.nulReason = zeros.Reason(start, size);
    check.offset = faults.firstNul;
  } else if (faults.firstUndecodable != RoundTripFaults::kNone) {
    check.verdict = Verdict::kUndecodable;
    check.count = faults.undecodable;
    check.offset = faults.firstUndecodable;
  } else if (faults.firstUnreversible != RoundTripFaults::kNone) {
    check.verdict = Verdict::kUnreversible;
    check.count = faults.unreversible;
    check.offset = faults.firstUnreversible;
  }
  if (check.verdict == Verdict::kNul || check.verdict == Verdict::kUndecodable ||
      check.verdict == Verdict::kUnreversible)
    check.line = LineInFile(path, check.offset);
  return check;
}

std::u16string DescribeCheck(const FileCheck& check) {
  const std::u16string at = u"line " + Number(check.line) + u", byte " + Number(check.offset);
  std::u16string text;
  switch (check.verdict) {
    case Verdict::kLossless:
      text = u"lossless";
      break;
    case Verdict::kAscii:
      text = u"pure ASCII";
      break;
    case Verdict::kUndecodable:
      text = Bytes(check.count) + (check.count == 1 ? u" does" : u" do") +
             u" not decode, the first at " + at;
      break;
    case Verdict::kUnreversible:
      text = check.count == 0 ? u"bytes from " + at + u" on"
                              : Bytes(check.count) + u", the first at " + at + u",";
      text += u" decode to text that does not convert back to them";
      break;
    case Verdict::kNul:
      text = u"a NUL at " + at + u": " + std::u16string(check.nulReason);
      break;
    case Verdict::kConverted:
      text = u"already converted (UTF-16LE with a byte-order mark)";
      break;
    case Verdict::kNoCandidate:
    case Verdict::kTooClose: {
      std::u16string list;
      for (uint32_t candidate : check.candidates)
        list += (list.empty() ? u"" : u", ") + Number(candidate);
      if (check.verdict == Verdict::kNoCandidate)
        return u"no candidate reads it without loss (" + list + u")";
      return DescribeDoubt(check);
    }
  }
  if (!check.automatic || !check.Lossless()) return text;
  if (check.verdict == Verdict::kAscii) return text + u", the first candidate";
  if (check.utf8Sequences != 0)
    return text + u", valid UTF-8 of " + Number(check.utf8Sequences) + u" multi-byte sequences";
  if (check.runnerUp == 0) {
    return text + (check.losslessCandidates == 1 ? u", the only lossless candidate"
                                                 : u", every lossless candidate gives this text");
  }
  return text + u", chosen with confidence " + Bits(check.evidence.lead) + u" over " +
         Number(check.runnerUp) + u" (" + Number(check.evidence.bytes) + u" bytes not ASCII)";
}

namespace {
// Why converting would lose something, as the sentence after the file's name.
std::u16string RefusalReason(const FileCheck& check) {
  const std::u16string at = u"Line " + Number(check.line) + u", byte " + Number(check.offset);
  switch (check.verdict) {
    case Verdict::kUndecodable:
      return at + u" is not valid in code page " + Number(check.codePage);
    case Verdict::kUnreversible:
      return at + u" does not convert back to the same bytes in code page " +
             Number(check.codePage);
    case Verdict::kNul:
      return u"It contains a NUL character";
    case Verdict::kConverted:
      return u"It is already converted";
    case Verdict::kNoCandidate:
    case Verdict::kTooClose:
      return u"Code page: " + DescribeCheck(check);
    case Verdict::kLossless:
    case Verdict::kAscii:
      break;
  }
  return {};
}
}  // namespace

std::u16string RefusalMessage(const std::u16string& path, const FileCheck& check) {
  return RefusalError(path, check).Message();
}

platform::EEncodingError RefusalError(const std::u16string& path, const FileCheck& check) {
  return platform::FileFailure<platform::EEncodingError>(
      u"Cannot convert", u"file", platform::FullPath(path), RefusalReason(check));
}

platform::EEncodingError UndecodableError(const std::u16string& path, std::string_view bytes,
                                          const TEncoding& encoding) {
  const FileCheck check = CheckBytes(bytes, encoding, false);
  if (check.verdict != Verdict::kUndecodable && check.verdict != Verdict::kUnreversible)
    return platform::EEncodingError(platform::kNoMapping);
  return platform::EEncodingError(platform::kNoMapping, platform::FullPath(path),
                                  u"cannot convert: " + RefusalReason(check));
}

CheckCounts CheckFiles(const RunOptions& options, std::span<const std::u16string> fileList,
                       const LogSink& log, const FailureSink& onFailure,
                       const platform::StopFlag* stop) {
  const CodePageChoice& choice = options.codePage;
  const bool skipConverted = options.skipConverted;
  CheckCounts counts;
  counts.skipConverted = skipConverted;
  counts.automatic = choice.Automatic();
  platform::LoadJournal(false);
  // Only UTF-16LE reads a converted file as one; a run that skips them skips it even then.
  const bool convertedAlways = skipConverted && !choice.Automatic() && choice.codePage == 1200;
  // Each file gets an encoding of its own: a decoder keeps state and is not shared by threads.
  auto checkFile = [&](const std::u16string& path) {
    if (!choice.Automatic() && !convertedAlways)
      return CheckFile(path, *TEncoding::GetEncoding(choice.codePage));
    const platform::FileBytes file = platform::ReadWholeFile(path);
    if (skipConverted && IsConvertedFile(file.view())) {
      FileCheck check;
      check.verdict = Verdict::kConverted;
      check.codePage = choice.Automatic() ? 0 : static_cast<uint32_t>(choice.codePage);
      check.automatic = choice.Automatic();
      return check;
    }
    if (!choice.Automatic())
      return CheckBytes(file.view(), *TEncoding::GetEncoding(choice.codePage));
    return ChooseCodePage(file.view(), choice.candidates);
  };
  // Files are checked ahead on worker threads, each holding one source file open while it
  // reads it; what fails ahead is checked again in its turn, which reports it.
  WorkAheadLimits limits;
  if (platform::OpenFileLimit() < 96) limits.threads = limits.items = 0;
  // The folders of the list are found once and held, as in a run, by every thread of the check.
  platform::RunScope scope;
  WorkAhead<FileCheck> ahead(
      fileList.size(), [&](size_t i) { return checkFile(fileList[i]); },
      [&](size_t i) -> std::optional<uint64_t> {
        platform::FileStamp stamp;  // a worker holds the file whole while it checks it
        if (fileList[i].empty() || !platform::CurrentStamp(fileList[i], stamp)) return std::nullopt;
        return stamp.size;
      },
      limits,
      [share = platform::RunScope::Share(scope)](const std::function<void()>& work) {
        platform::RunScope::ThreadHold hold(share);
        work();
      });
  bool madeEncoding = choice.Automatic();
  for (size_t i = 0; i < fileList.size(); ++i) {
    const std::u16string& path = fileList[i];
    if (path.empty()) continue;
    if (stop && stop->Requested()) break;
    // A single code page that does not exist fails the check before any file is read.
    if (!madeEncoding) TEncoding::GetEncoding(choice.codePage);
    madeEncoding = true;
    ++counts.files;
    std::optional<FileCheck> prepared = ahead.Take(i);
    // A file half rewritten, or our copy of its former bytes, has no verdict of its own.
    const platform::RecordedState recorded = platform::LookUpRecord(path);
    if (!recorded.interrupted.empty() || !recorded.backupOf.empty()) {
      ++counts.interrupted;
      log(recorded.interrupted.empty()
              ? path + u": backup of an interrupted rewrite of \"" + recorded.backupOf + u"\""
              : path + u": interrupted rewrite, former content in \"" + recorded.interrupted +
                    u"\"");
      continue;
    }
    FileCheck check;
    try {
      check = prepared ? std::move(*prepared) : checkFile(path);
    } catch (const platform::Exception& failure) {
      ++counts.failed;
      onFailure(path, failure);
      continue;
    }
    // What the run checks of the target before it writes, for a file it would write.
    const bool written = check.verdict != Verdict::kNul && check.verdict != Verdict::kConverted &&
                         check.verdict != Verdict::kNoCandidate &&
                         check.verdict != Verdict::kTooClose;
    try {
      if (written) {
        RefuseTargetThatIsTheSource(path, options.addSuffix);
        platform::CheckTarget(TargetPath(path, options.addSuffix));
      }
    } catch (const platform::Exception& failure) {
      ++counts.refused;
      onFailure(path, failure);
      continue;
    }
    const std::u16string name =
        check.codePage == 0 || (check.automatic && !check.Lossless())
            ? u"auto"
            : TEncoding::GetEncoding(static_cast<int32_t>(check.codePage))->EncodingName();
    std::u16string line = path + u"-" + name + u": " + DescribeCheck(check);
    switch (check.verdict) {
      case Verdict::kLossless:
        ++counts.lossless;
        break;
      case Verdict::kAscii:
        ++counts.ascii;
        break;
      case Verdict::kNul:
        ++counts.nul;
        break;
      case Verdict::kConverted:
        ++counts.converted;
        if (skipConverted) line += u", skipped";
        break;
      case Verdict::kTooClose:
        ++counts.undecided;
        break;
      default:
        ++counts.lossy;
    }
    log(line);
  }
  return counts;
}

std::u16string UnreadFolders(size_t count) {
  if (count == 0) return {};
  return u", " + Number(count) + (count == 1 ? u" folder" : u" folders") + u" not read";
}

std::u16string CheckSummary(const CheckCounts& c) {
  return u"Checked " + Number(c.files) + (c.files == 1 ? u" file: " : u" files: ") +
         Number(c.lossless) + u" lossless, " + Number(c.ascii) + u" pure ASCII, " +
         Number(c.lossy) + u" not lossless, " +
         (c.automatic ? Number(c.undecided) + u" undecided, " : u"") + Number(c.nul) +
         u" with a NUL, " + Number(c.converted) + u" already converted" +
         (c.skipConverted ? u" (skipped), " : u", ") + Number(c.failed) + u" unreadable" +
         (c.refused ? u", " + Number(c.refused) + u" with a target that cannot be written" : u"") +
         (c.interrupted ? u", " + Number(c.interrupted) + u" left by an interrupted rewrite"
                        : u"") +
         UnreadFolders(c.unreadFolders) +
         (c.noRecord ? u", no record of the run can be kept" : u"");
}

}  // namespace cp2::conversion
