// Knowing before converting: what a conversion would lose, and the verdicts of a choice (choice.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/code_page_text.h"
#include "conversion/encoding.h"
#include "conversion/run_options.h"
#include "platform/errors.h"
#include "platform/process.h"

namespace cp2::conversion {

enum class Verdict {
  kLossless,      // every byte decodes, and encoding the text back gives the same bytes
  kAscii,         // nothing but ASCII bytes: the same text in every ASCII-based code page
  kUndecodable,   // bytes that do not decode
  kUnreversible,  // bytes that decode, but to text that encodes back to other bytes
  kNul,           // a byte that decodes to U+0000: the conversion refuses the file
  kConverted,     // already a converted file: FF FE and an even length
  kNoCandidate,   // no candidate code page reads the file without loss
  kTooClose,      // candidates give different texts, and the evidence singles none out
};

// Why the best of the candidates was not taken (kTooClose).
enum class ChoiceDoubt {
  kNone,
  kUnlike,    // the best reading is not like text of its language
  kDisagree,  // the characters it gives alone favour the next candidate
  kClose,     // it does not lead the next by enough
  kOutside,   // a code page that is no candidate reads it as likely text of its language
  kDrawing,   // it holds runs of one letter or sign, as box drawing of an OEM page gives
  kMixed,     // a line of it holds letters that no one language writes together
  kLone,      // it differs from the next only in letters that stand outside words
  kHeadSign,  // a sign stands at the head of a word, as another page's letter read in it does
};

// What a choice among candidates rests on, in bits (log2 of a likelihood, text_evidence.h).
struct ChoiceEvidence {
  double lead = 0;            // the best reading over the next one
  double characterLead = 0;   // the part of it from which characters each reading gives
  double structureLead = 0;   // the part from which classes of character follow which
  double cost = 0;            // of the best reading, a character other than ASCII on average
  double outsideLead = 0;     // the best reading over the likeliest of pages no candidate
  uint32_t outside = 0;       // that page; 0 when none reads the file as another text
  uint64_t bytes = 0;         // bytes other than ASCII weighed
  const char* language = "";  // whose model weighed the best reading
};

// What checking one file's bytes found. Lines count from 1, byte offsets from 0 at the start
// of the file (a byte-order mark included).
struct FileCheck {
  Verdict verdict = Verdict::kLossless;
  uint32_t codePage = 0;  // checked against, or chosen; 0 when no candidate was chosen
  uint64_t count = 0;     // bytes at fault; 0 when not counted
  uint64_t line = 0, offset = 0;
  std::u16string_view nulReason;  // kNul: what the file likely is
  // A choice among candidates: the evidence for the chosen or best candidate against the next
  // one that gives another text (0: none); kTooClose says which test it failed in `doubt`.
  bool automatic = false;
  uint32_t runnerUp = 0;
  ChoiceEvidence evidence;
  ChoiceDoubt doubt = ChoiceDoubt::kNone;
  size_t losslessCandidates = 0;
  uint64_t utf8Sequences = 0;  // chosen as UTF-8 on its structure alone: its multi-byte sequences
  std::vector<uint32_t> candidates;  // kNoCandidate, kTooClose: the ones that were weighed

  // Whether converting with `codePage` loses nothing.
  bool Lossless() const { return verdict == Verdict::kLossless || verdict == Verdict::kAscii; }
};

// Whether bytes are a converted file: FF FE, then whole UTF-16 code units.
bool IsConvertedFile(std::string_view bytes);

// Checks the bytes of a whole file against one encoding. With `converted`, a converted file is
// reported as such rather than checked, unless the encoding is UTF-16LE (1200) itself.
FileCheck CheckBytes(std::string_view bytes, const TEncoding& encoding, bool converted = true);

// The same over the file at `path`, read slice by slice where the encoding allows. Throws what
// reading the file throws.
FileCheck CheckFile(const std::u16string& path, const TEncoding& encoding);

// Whether the bytes are all ASCII (01 to 7F); whether the encoding reads those as themselves, so
// that such a file is the same text in it as in any other such code page; and the length of the
// encoding's byte-order mark where the bytes begin with it. Shared with the choice (choice.h).
bool IsAscii(std::string_view bytes);
bool AsciiIsItself(const TEncoding& encoding);
size_t PreambleLength(std::string_view bytes, const TEncoding& encoding);

// The verdict as the check line shows it after "PATH-NAME: ".
std::u16string DescribeCheck(const FileCheck& check);

// Why a file is not converted: "Cannot convert file \"<absolute path>\". Line 17, byte 1234 is
// not valid in code page 949", and the like for the other verdicts.
std::u16string RefusalMessage(const std::u16string& path, const FileCheck& check);
// The same as the failure of the file, which a front end may name itself.
platform::EEncodingError RefusalError(const std::u16string& path, const FileCheck& check);
// The failure of a load whose bytes `encoding` does not decode: the load's own message, and for
// a front end that names the file, the line and byte of the first fault.
platform::EEncodingError UndecodableError(const std::u16string& path, std::string_view bytes,
                                          const TEncoding& encoding);

struct CheckCounts {
  size_t files = 0, lossless = 0, ascii = 0, lossy = 0, nul = 0, converted = 0, failed = 0;
  size_t undecided = 0;      // candidates too close to call
  size_t refused = 0;        // a target the run would not write
  size_t interrupted = 0;    // the target or the backup of an interrupted rewrite
  size_t unreadFolders = 0;  // folders of the scan that gave the list, left out unread
  bool noRecord = false;     // the run could keep no record, and would fail every file
  bool skipConverted = false;
  bool automatic = false;  // code pages chosen among candidates
  // Every file would convert without loss (converted files count when they are skipped).
  bool AllLossless() const {
    return lossy == 0 && nul == 0 && failed == 0 && undecided == 0 && refused == 0 &&
           interrupted == 0 && unreadFolders == 0 && !noRecord && (converted == 0 || skipConverted);
  }
};

// The check command for a run with `options` (strict and keepGoing change nothing here): one
// line "PATH-NAME: verdict" for each non-empty path, in order; NAME is the display name of the
// code page checked against or chosen, "auto" when none was chosen. Nothing is written. A file
// that cannot be read, or whose target the run would refuse before writing (what ReplaceFile
// checks, and RefuseTargetThatIsTheSource), goes to `onFailure` and the check goes on. With
// skipConverted a converted file is one whatever the code page.
// A file whose rewrite an earlier run left interrupted gets "PATH: interrupted rewrite, former
// content in \"BACKUP\"" instead of a verdict, its backup "PATH: backup of an interrupted rewrite
// of \"TARGET\"".
// Throws EEncodingError "Invalid code page" before any file is read when a single code page
// is not available.
CheckCounts CheckFiles(const RunOptions& options, std::span<const std::u16string> fileList,
                       const LogSink& log, const FailureSink& onFailure,
                       const platform::StopFlag* stop = nullptr);

// "Checked 5 files: 2 lossless, 1 pure ASCII, 1 not lossless, 1 with a NUL, 0 already
// converted, 0 unreadable"; "1 undecided" follows "not lossless" when candidates were weighed;
// then ", 1 with a target that cannot be written" and ", 1 left by an interrupted rewrite"
// where there are such.
std::u16string CheckSummary(const CheckCounts& counts);

// ", 2 folders not read" for the summaries, nothing for none.
std::u16string UnreadFolders(size_t count);

}  // namespace cp2::conversion
