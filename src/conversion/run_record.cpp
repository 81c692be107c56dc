// Run records: what each file a run wrote was before, kept so that an undo gives it back exactly.
#include "conversion/run_record.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "conversion/encoding.h"
#include "conversion/staged_conversion.h"
#include "conversion/string_list.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/file_replace.h"
#include "platform/folder_sync.h"
#include "platform/journal.h"
#include "platform/path_text.h"
#include "platform/rewrite_record.h"
#include "platform/run_store.h"

namespace cp2::conversion {

namespace {

// Records of form 1 keep every file's bytes before; form 2 says per file how they come back.
constexpr std::string_view kRunMagic1 = "cp2utf16 run record 1\n";
constexpr std::string_view kRunMagic = "cp2utf16 run record 2\n";
constexpr std::string_view kUndoMagic = "cp2utf16 undo record 1\n";
constexpr char kHeadTag = 'H', kFileTag = 'F';
// An entry's payload above this is taken for damage, not for a file: it would not fit in memory.
constexpr uint64_t kMaxPayload = uint64_t{1} << 40;

std::u16string Ascii(std::string_view text) {
  return std::u16string(text.begin(), text.end());
}

std::u16string Number(uint64_t n) {
  return Ascii(std::to_string(n));
}

// --- bytes of a record --------------------------------------------------------------------

void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutBytes(std::string& out, std::string_view bytes) {
  PutU64(out, bytes.size());
  out.append(bytes);
}
// Path text as its UTF-16 code units: every name, a line break or a lone surrogate in it
// included, comes back as it was.
void PutText(std::string& out, std::u16string_view text) {
  PutU64(out, text.size() * 2);
  for (char16_t u : text) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
}

// The record's bytes, every read bounded: what is not there is damage, never a read past them.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool U64(uint64_t& v) {
    if (rest_.size() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(rest_[i])} << (8 * i);
    rest_.remove_prefix(8);
    return true;
  }
  bool U32(uint32_t& v) {
    if (rest_.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(rest_[i])} << (8 * i);
    rest_.remove_prefix(4);
    return true;
  }
  bool Byte(uint8_t& v) {
    if (rest_.empty()) return false;
    v = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return true;
  }
  bool Bytes(std::string_view& v) {
    uint64_t n;
    if (!U64(n) || n > rest_.size()) return false;
    v = rest_.substr(0, static_cast<size_t>(n));
    rest_.remove_prefix(static_cast<size_t>(n));
    return true;
  }
  bool Text(std::u16string& v) {
    std::string_view b;
    if (!Bytes(b) || b.size() % 2 != 0) return false;
    v.resize(b.size() / 2);
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<char16_t>(static_cast<unsigned char>(b[2 * i]) |
                                   (static_cast<unsigned char>(b[2 * i + 1]) << 8));
    return true;
  }
  bool Done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// An entry: its tag, the payload's length, the payload, and a hash of tag and payload.
std::string Entry(char tag, std::string_view payload) {
  std::string out;
  out.push_back(tag);
  PutU64(out, payload.size());
  out.append(payload);
  PutU64(out, platform::HashBytes(out));
  return out;
}

std::string EncodeHead(const RunHead& head) {
  std::string p;
  PutU64(p, static_cast<uint64_t>(head.timeNs));
  PutText(p, head.folder);
  PutText(p, head.subject);
  PutText(p, head.command);
  return std::string(kRunMagic) + Entry(kHeadTag, p);
}

uint8_t FormByte(const BeforeForm& form) {
  if (!form.rebuilt) return 0;
  return static_cast<uint8_t>(1 | static_cast<uint8_t>(form.lineEnd) << 1 |
                              (form.finalBreak ? 8 : 0) | (form.preamble ? 16 : 0));
}

bool FormOfByte(uint8_t b, BeforeForm& form) {
  form = {};
  if (b == 0) return true;
  if ((b & 1) == 0 || b >= 32 || ((b >> 1) & 3) > 2) return false;
  form.rebuilt = true;
  form.lineEnd = static_cast<BeforeForm::LineEnd>((b >> 1) & 3);
  form.finalBreak = (b & 8) != 0;
  form.preamble = (b & 16) != 0;
  return true;
}

std::string EncodeFile(const RecordedFile& f) {
  std::string p;
  p.push_back(static_cast<char>(f.kind));
  PutText(p, f.path);
  PutU64(p, f.device);
  PutU64(p, f.inode);
  PutU32(p, f.codePage);
  PutU64(p, f.beforeSize);
  PutU64(p, f.beforeDigest);
  PutU64(p, f.afterSize);
  PutU64(p, f.afterDigest);
  p.push_back(static_cast<char>(FormByte(f.form)));
  PutBytes(p, f.kept);
  return Entry(kFileTag, p);
}

std::u16string ShortId(const std::string& id) {
  return Ascii(id.substr(0, 8));
}

[[noreturn]] void Damaged(const std::string& id, std::u16string_view what) {
  throw platform::Exception(u"The record of run " + ShortId(id) + u" is damaged (" +
                            std::u16string(what) + u"): nothing was changed");
}

// --- kept bytes ---------------------------------------------------------------------------

constexpr size_t kChunk = size_t{1} << 20;

// Deflates what it is given, piece by piece, into one string.
class Deflater {
 public:
  Deflater() {
    if (deflateInit(&z_, Z_BEST_SPEED) != Z_OK) throw std::bad_alloc();
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void Add(std::string_view in, bool last) {
    do {
      const size_t piece = std::min(in.size(), kChunk);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z_.avail_in = static_cast<uInt>(piece);
      in.remove_prefix(piece);
      const int flush = last && in.empty() ? Z_FINISH : Z_NO_FLUSH;
      int result;
      do {
        char buffer[65536];
        z_.next_out = reinterpret_cast<Bytef*>(buffer);
        z_.avail_out = sizeof buffer;
        result = deflate(&z_, flush);
        if (result == Z_STREAM_ERROR) throw std::bad_alloc();
        out_.append(buffer, sizeof buffer - z_.avail_out);
      } while (z_.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    } while (!in.empty());
  }
  std::string Take() { return std::move(out_); }
  // Anew, with the state it has: a file's worth of allocations spared.
  void Reset() {
    if (deflateReset(&z_) != Z_OK) throw std::bad_alloc();
    out_.clear();
  }

 private:
  z_stream z_{};
  std::string out_;
};

// One deflater for each thread, for files kept at once, anew at each.
Deflater& ThreadDeflater() {
  thread_local Deflater deflater;
  deflater.Reset();
  return deflater;
}

// An inflater kept for each thread, reset between uses.
class Inflater {
 public:
  Inflater() {
    if (inflateInit(&z_) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream& Fresh() {
    if (inflateReset(&z_) != Z_OK) throw std::bad_alloc();
    return z_;
  }

 private:
  z_stream z_{};
};

// Hands on the bytes `kept` inflates to, in pieces; false when they are not whole or not `size`
// bytes.
bool InflateTo(std::string_view kept, uint64_t size,
               const std::function<void(std::string_view)>& emit) {
  thread_local Inflater inflater;
  z_stream& z = inflater.Fresh();
  uint64_t total = 0;
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    if (z.avail_in == 0) {
      if (kept.empty()) return false;
      const size_t piece = std::min(kept.size(), kChunk);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(kept.data()));
      z.avail_in = static_cast<uInt>(piece);
      kept.remove_prefix(piece);
    }
    char buffer[65536];
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) return false;
    const size_t got = sizeof buffer - z.avail_out;
    total += got;
    if (total > size) return false;
    if (got) emit({buffer, got});
  }
  return total == size && kept.empty() && z.avail_in == 0;
}

// Whether what `f` keeps gives its bytes before: their size and their hash.
bool KeptIsWhole(const RecordedFile& f) {
  platform::SectorHashes hashes;
  return InflateTo(f.kept, f.beforeSize, [&](std::string_view piece) { hashes.Add(piece); }) &&
         platform::DigestOfHashes(hashes.Finish()) == f.beforeDigest;
}

// Reads the file `path` leads to in pieces; `stamp` gets the file as it was opened. Throws as
// ReadWholeFile does.
// `straight` opens it as ReadableFile::Open says. The size it had when opened is read, no
// more: a file that changes meanwhile shows in its change time, which every replace compares.
void ReadInPieces(const std::u16string& path, platform::FileStamp& stamp,
                  const std::function<void(std::string_view)>& take,
                  const platform::FileStamp* expected = nullptr, bool straight = false) {
  platform::ReadableFile file = platform::ReadableFile::Open(path, straight);
  stamp = file.Stamp();
  if (expected && stamp != *expected) platform::ThrowFileChanged(path);
  const size_t capacity = static_cast<size_t>(std::min<uint64_t>(kChunk, file.Size()));
  auto buffer = std::make_unique_for_overwrite<char[]>(std::max<size_t>(capacity, 1));
  for (uint64_t total = 0; total < file.Size();) {
    const int64_t n = file.Read(buffer.get(), std::min<uint64_t>(capacity, file.Size() - total));
    if (n <= 0) throw platform::EReadError(platform::kStreamReadError);
    total += static_cast<uint64_t>(n);
    take({buffer.get(), static_cast<size_t>(n)});
  }
}

// The size, hash and deflated copy of bytes before held in memory.
void KeepBytes(std::string_view bytes, RecordedFile& f) {
  platform::SectorHashes hashes;
  hashes.Add(bytes);
  Deflater& deflater = ThreadDeflater();
  deflater.Add(bytes, true);
  f.beforeSize = bytes.size();
  f.beforeDigest = platform::DigestOfHashes(hashes.Finish());
  f.kept = deflater.Take();
}

// The bytes before of a file that exists: its identity, size, hash and deflated copy.
void KeepBytesBefore(const std::u16string& path, RecordedFile& f, platform::FileStamp& stamp,
                     const platform::FileStamp* expected, bool straight = false) {
  platform::SectorHashes hashes;
  Deflater& deflater = ThreadDeflater();
  ReadInPieces(
      path, stamp,
      [&](std::string_view piece) {
        hashes.Add(piece);
        deflater.Add(piece, false);
      },
      expected, straight);
  deflater.Add({}, true);
  f.device = stamp.device;
  f.inode = stamp.inode;
  f.beforeSize = hashes.Size();
  f.beforeDigest = platform::DigestOfHashes(hashes.Finish());
  f.kept = deflater.Take();
}

// --- bytes before made again from the bytes written --------------------------------------

// The text of a written file (FF FE, then lines each ended by CR LF) encoded back with its code
// page, its lines ended by LF. The text is cut only after a line's end past a fixed length, so
// that the same bytes give the same output however they are fed; a stateful page starts each
// piece afresh, and the hash of the result tells whether that gave the file back.
class TextBack {
 public:
  explicit TextBack(uint32_t codePage) : codePage_(codePage) {
    // UTF-16 is not served by the code-page service: such files keep their bytes.
    failed_ = codePage == 1200 || codePage == 1201;
  }

  // False once the bytes are not a written file's, or hold a character the page cannot.
  bool Add(std::string_view bytes, const std::function<void(std::string_view)>& emit) {
    if (failed_) return false;
    if (seen_ < 2) {
      const size_t n = std::min<size_t>(2 - seen_, bytes.size());
      if (bytes.substr(0, n) != std::string_view("\xFF\xFE").substr(seen_, n)) return Fail();
      seen_ += n;
      bytes.remove_prefix(n);
    }
    if (odd_ && !bytes.empty()) {
      const char pair[2] = {*odd_, bytes[0]};
      odd_.reset();
      bytes.remove_prefix(1);
      if (!Add({pair, 2}, emit)) return false;
    }
    const size_t pairs = bytes.size() / 2;
    const size_t from = text_.size();
    text_.resize(from + pairs);
    char16_t* units = text_.data();
    for (size_t k = 0; k < pairs; ++k)
      units[from + k] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * k]) |
                                              static_cast<unsigned char>(bytes[2 * k + 1]) << 8);
    // The CR of each CR LF goes; a written file holds no other CR or LF.
    size_t kept = from;
    for (size_t k = from; k < from + pairs; ++k) {
      const char16_t unit = units[k];
      if (afterCr_) {
        afterCr_ = false;
        if (unit != u'\n') return Fail();
      } else if (unit == u'\r') {
        afterCr_ = true;
        continue;
      } else if (unit == u'\n') {
        return Fail();
      }
      units[kept++] = unit;
    }
    text_.resize(kept);
    if (bytes.size() % 2) odd_ = bytes.back();
    // Cut after the first line end at or past the piece's length, wherever the bytes came in.
    while (!failed_ && text_.size() >= kPieceUnits) {
      const size_t lf = text_.find(u'\n', kPieceUnits - 1);
      if (lf == std::u16string::npos) break;
      Flush(emit, lf + 1);
    }
    return !failed_;
  }

  bool End(const std::function<void(std::string_view)>& emit) {
    if (failed_ || seen_ < 2 || odd_ || afterCr_) return Fail();
    Flush(emit, text_.size());
    return !failed_;
  }

 private:
  static constexpr size_t kPieceUnits = size_t{1} << 16;

  bool Fail() {
    failed_ = true;
    return false;
  }

  // Encodes and hands on the first `units` of the text.
  void Flush(const std::function<void(std::string_view)>& emit, size_t units) {
    if (units == 0 || failed_) return;
    bytes_.clear();
    if (!platform::EncodeCodePage(codePage_, std::u16string_view(text_).substr(0, units), bytes_))
      return void(Fail());
    text_.erase(0, units);
    emit(bytes_);
  }

  uint32_t codePage_;
  bool failed_ = false;
  size_t seen_ = 0;  // bytes of the FF FE seen
  std::optional<char> odd_;
  bool afterCr_ = false;
  std::u16string text_;
  std::string bytes_;
};

// The LF-ended output of TextBack in one form of line ends, the break after the last line held
// back until it is known whether the file had it.
class LineEndsBack {
 public:
  explicit LineEndsBack(BeforeForm::LineEnd lineEnd) : lineEnd_(lineEnd) {}

  void Add(std::string_view lfForm, const std::function<void(std::string_view)>& emit) {
    if (lfForm.empty()) return;
    if (held_) emit(Break());
    held_ = lfForm.back() == '\n';
    if (held_) lfForm.remove_suffix(1);
    if (lineEnd_ == BeforeForm::LineEnd::kLf) return emit(lfForm);
    out_.clear();
    for (size_t at = 0; at < lfForm.size();) {
      const size_t lf = std::min(lfForm.find('\n', at), lfForm.size());
      out_.append(lfForm.substr(at, lf - at));
      if (lf < lfForm.size()) out_.append(Break());
      at = lf + 1;
    }
    emit(out_);
  }
  // The break after the last line, where the file had one.
  void End(bool finalBreak, const std::function<void(std::string_view)>& emit) {
    if (held_ && finalBreak) emit(Break());
    held_ = false;
  }
  bool Held() const { return held_; }
  BeforeForm::LineEnd lineEnd() const { return lineEnd_; }
  std::string_view Break() const {
    return lineEnd_ == BeforeForm::LineEnd::kCrLf ? "\r\n"
           : lineEnd_ == BeforeForm::LineEnd::kLf ? "\n"
                                                  : "\r";
  }

 private:
  BeforeForm::LineEnd lineEnd_;
  bool held_ = false;
  std::string out_;
};

std::string_view PreambleOf(uint32_t codePage) {
  return codePage == 65001 ? std::string_view("\xEF\xBB\xBF") : std::string_view();
}

// The bytes before of a rebuilt file from the `written` bytes of the file now; false when they
// do not give them (their size and hash).
bool RebuildBefore(const RecordedFile& f, std::string_view written, std::string& out) {
  out.clear();
  out.reserve(static_cast<size_t>(std::min<uint64_t>(f.beforeSize, written.size() * 2 + 16)));
  if (f.form.preamble) out.append(PreambleOf(f.codePage));
  TextBack text(f.codePage);
  LineEndsBack ends(f.form.lineEnd);
  const auto put = [&](std::string_view piece) { out.append(piece); };
  const auto lines = [&](std::string_view piece) { ends.Add(piece, put); };
  if (!text.Add(written, lines) || !text.End(lines)) return false;
  ends.End(f.form.finalBreak, put);
  return out.size() == f.beforeSize && platform::DigestOf(out) == f.beforeDigest;
}

}  // namespace

// Gathered as the run reads and writes a file. The bytes before are held as they come, and
// deflated as they come past a size; the bytes written are hashed and encoded back in every
// form of line ends at once, so that at the end the form whose hash is the bytes before's
// is known, or that none is.
struct FileTally::State {
  bool inPlace;
  platform::SectorHashes before, after;
  std::string head;                    // the first bytes read, for the preamble
  std::string held;                    // the bytes before, while they are few
  std::unique_ptr<Deflater> deflater;  // past that
  uint32_t codePage = 0;
  std::string_view preamble;
  bool paged = false;
  std::optional<TextBack> text;
  struct Form {
    LineEndsBack ends;
    platform::SectorHashes hashes;
  };
  std::vector<Form> forms;
  bool rebuilds = false;
  // The first line break read, which names the one form tried: a file of mixed line ends is
  // given back by none, and keeps its bytes.
  enum class FirstBreak { kNone, kCr, kCrLf, kLf, kCrThenMore } firstBreak = FirstBreak::kNone;

  void SeeBreaks(std::string_view piece) {
    if (firstBreak == FirstBreak::kCr) {  // a CR that ended the last piece
      firstBreak = piece[0] == '\n' ? FirstBreak::kCrLf : FirstBreak::kCrThenMore;
      return;
    }
    const size_t at = piece.find_first_of("\r\n");
    if (at == std::string_view::npos) return;
    if (piece[at] == '\n')
      firstBreak = FirstBreak::kLf;
    else if (at + 1 == piece.size())
      firstBreak = FirstBreak::kCr;
    else
      firstBreak = piece[at + 1] == '\n' ? FirstBreak::kCrLf : FirstBreak::kCrThenMore;
  }
  BeforeForm::LineEnd Tried() const {
    switch (firstBreak) {
      case FirstBreak::kLf:
        return BeforeForm::LineEnd::kLf;
      case FirstBreak::kCr:
      case FirstBreak::kCrThenMore:
        return BeforeForm::LineEnd::kCr;
      default:
        return BeforeForm::LineEnd::kCrLf;
    }
  }

  bool Preamble() const { return !preamble.empty() && head.starts_with(preamble); }
  // Text comes out only once its bytes were read, the file's first bytes with them: whether the
  // preamble was there, and its first line break, are known by then.
  void Lines(std::string_view lfForm) {
    if (forms.empty()) {
      forms.push_back({LineEndsBack(Tried()), {}});
      if (Preamble()) Rebuilt(preamble);
    }
    forms[0].ends.Add(lfForm, [&](std::string_view b) { Rebuilt(b); });
  }
  // The bytes before held whole are compared with the rebuild as it comes; past that, hashed.
  size_t same = 0;  // bytes of the rebuild that are those held
  bool differs = false;
  void Rebuilt(std::string_view b) {
    if (deflater) return forms[0].hashes.Add(b);
    if (differs || held.size() - same < b.size() || held.compare(same, b.size(), b) != 0) {
      differs = true;
      return;
    }
    same += b.size();
  }
  // Whether the rebuild, with its last line's break or without, is the bytes before.
  bool RebuildIsBefore(bool finalBreak, uint64_t size, uint64_t digest) const {
    const Form& form = forms[0];
    const std::string_view end = finalBreak ? form.ends.Break() : std::string_view();
    if (!deflater)
      return !differs && held.size() - same == end.size() &&
             held.compare(same, end.size(), end) == 0;
    if (form.hashes.Size() + end.size() != size) return false;
    platform::SectorHashes hashes = form.hashes;
    hashes.Add(end);
    return platform::DigestOfHashes(hashes.Finish()) == digest;
  }

  void Reset() {
    before = {};
    after = {};
    head.clear();
    held = std::string();
    deflater.reset();
    paged = rebuilds = false;
    text.reset();
    forms.clear();
    firstBreak = FirstBreak::kNone;
    same = 0;
    differs = false;
  }
};

FileTally::FileTally(bool inPlace) : state_(std::make_unique<State>()) {
  state_->inPlace = inPlace;
}
FileTally::~FileTally() = default;
FileTally::FileTally(FileTally&&) noexcept = default;
FileTally& FileTally::operator=(FileTally&&) noexcept = default;

void FileTally::Restart() {
  state_->Reset();
}

void FileTally::Read(std::string_view piece) {
  State& s = *state_;
  if (!s.inPlace || piece.empty()) return;
  s.before.Add(piece);
  if (s.head.size() < 4) s.head.append(piece.substr(0, 4 - s.head.size()));
  if (s.firstBreak == State::FirstBreak::kNone || s.firstBreak == State::FirstBreak::kCr)
    s.SeeBreaks(piece);
  if (!s.deflater && s.held.size() + piece.size() > kChunk) {
    // What the rebuild matched so far goes on in its hash.
    if (s.differs) s.rebuilds = false;
    if (!s.forms.empty()) s.forms[0].hashes.Add(std::string_view(s.held).substr(0, s.same));
    s.deflater = std::make_unique<Deflater>();
    s.deflater->Add(s.held, false);
    s.held = std::string();
  }
  if (s.deflater)
    s.deflater->Add(piece, false);
  else
    s.held.append(piece);
}

void FileTally::Page(uint32_t codePage) {
  State& s = *state_;
  // Writing starts here, again where an earlier way gave up part way.
  s.after = {};
  s.text.reset();
  s.forms.clear();
  s.rebuilds = false;
  s.codePage = codePage;
  s.preamble = PreambleOf(codePage);
  s.paged = true;
}

void FileTally::Wrote(std::string_view piece) {
  State& s = *state_;
  s.after.Add(piece);
  if (!s.inPlace || !s.paged) return;
  if (!s.text) {
    s.text.emplace(s.codePage);
    s.rebuilds = true;
  }
  if (s.rebuilds)
    s.rebuilds = s.text->Add(piece, [&](std::string_view lfForm) { s.Lines(lfForm); });
}

namespace {

// --- the record's name and the retention --------------------------------------------------

std::string IdOf(const std::string& name) {
  return name.substr(std::string_view(platform::runs::kRunKind).size());
}

uint64_t EnvNumber(const char* name, uint64_t otherwise) {
  const char* text = std::getenv(name);
  if (!text || !*text) return otherwise;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  return *end == '\0' && text[0] != '-' ? n : otherwise;
}

struct UndoMark {
  std::string name, runId;
  uint64_t kept = 0;
};

std::vector<UndoMark> UndoMarks() {
  std::vector<UndoMark> marks;
  for (const auto& stored : platform::runs::Ended(platform::runs::kUndoKind)) {
    std::string_view b = stored.bytes;
    if (!b.starts_with(kUndoMagic)) continue;
    b.remove_prefix(kUndoMagic.size());
    Reader r(b);
    std::string_view id;
    UndoMark mark{stored.name, {}, 0};
    if (!r.Bytes(id) || !r.U64(mark.kept)) continue;
    mark.runId = std::string(id);
    marks.push_back(std::move(mark));
  }
  return marks;
}

// The heads of the ended runs, newest first, for the retention.
struct Kept {
  std::string name;
  int64_t timeNs = 0;
  uint64_t bytes = 0;
};

std::vector<Kept> KeptRuns() {
  std::vector<Kept> out;
  for (const auto& stored : platform::runs::Ended(platform::runs::kRunKind, 1 << 16)) {
    Kept k{stored.name, 0, platform::runs::SizeOf(stored.name).value_or(0)};
    std::string_view b = stored.bytes;
    // A head that cannot be read sorts as the oldest: its record goes first.
    if (b.starts_with(kRunMagic) || b.starts_with(kRunMagic1)) {
      b.remove_prefix(kRunMagic.size() + 1 + 8);
      Reader r(b);
      uint64_t t;
      if (r.U64(t)) k.timeNs = static_cast<int64_t>(t);
    }
    out.push_back(std::move(k));
  }
  std::ranges::sort(out, [](const Kept& a, const Kept& b) { return a.timeNs > b.timeNs; });
  return out;
}

// Removes the oldest records until `room` more runs fit within the retention, and the marks of
// undos whose runs are gone.
void Prune(const Retention& retention, size_t room) {
  const std::vector<Kept> runs = KeptRuns();
  std::map<std::string, bool> left;
  uint64_t bytes = 0;
  size_t count = 0;
  for (const Kept& k : runs) {
    const bool keep =
        count + room < retention.runs && (count == 0 || bytes + k.bytes <= retention.bytes);
    if (keep) {
      ++count;
      bytes += k.bytes;
      left[IdOf(k.name)] = true;
    } else {
      platform::runs::Remove(k.name);
    }
  }
  for (const UndoMark& mark : UndoMarks())
    if (!left.contains(mark.runId)) platform::runs::Remove(mark.name);
}

}  // namespace

Retention RetentionFromEnvironment() {
  Retention r;
  r.runs = static_cast<size_t>(EnvNumber("CP2UTF16_KEEP_RUNS", r.runs));
  r.bytes = EnvNumber("CP2UTF16_KEEP_MB", r.bytes >> 20) << 20;
  return r;
}

std::u16string RunRecordProblem(const Retention& retention) {
  if (retention.runs == 0) return {};
  std::string where;
  const int error = platform::runs::Check(where);
  return error ? platform::runs::Problem(error) : std::u16string();
}

// --- recording ----------------------------------------------------------------------------

struct RunRecorder::State {
  RunHead head;
  Retention retention;
  platform::runs::OpenRecord record;
};

RunRecorder::RunRecorder(RunHead head, Retention retention)
    : state_(std::make_unique<State>(State{std::move(head), retention, {}})) {}

RunRecorder::~RunRecorder() = default;

std::string RunRecorder::Id() const {
  return state_->record ? IdOf(state_->record.Name()) : std::string();
}

void RunRecorder::BeforeWrite(const std::u16string& source, const std::u16string& target,
                              bool inPlace, const platform::FileStamp& read, uint32_t codePage) {
  const RecordEntry entry = Prepare(source, target, inPlace, read, codePage);
  if (entry) Write(entry);
}

RecordEntry RunRecorder::Prepare(const std::u16string& source, const std::u16string& target,
                                 bool inPlace, const platform::FileStamp& read,
                                 uint32_t codePage) const {
  // With no room for any record, nothing is recorded: the run is not to be undone.
  if (state_->retention.runs == 0) return {};
  RecordedFile f;
  f.path = target;
  f.codePage = codePage;
  // What the run writes: what converting these very bytes gives, slice by slice where the run
  // goes so, else from the whole file as a load and a save give it.
  const std::unique_ptr<TEncoding> encoding =
      TEncoding::GetEncoding(static_cast<int32_t>(codePage));
  platform::SectorHashes after;
  // A small file is read once, for both; a large one in slices, twice, never held whole.
  std::optional<std::string> sourceBytes;
  bool produced = false;
  if (read.size > kChunk) {
    platform::ReadableFile file = platform::ReadableFile::Open(source);
    if (file.Stamp() != read) platform::ThrowFileChanged(source);
    produced = ProduceInSlices(file, *encoding, [&](std::string_view piece) { after.Add(piece); });
  }
  if (!produced) {
    after.Finish();
    platform::FileBytes file = platform::ReadWholeFile(source);
    if (file.stamp != read) platform::ThrowFileChanged(source);
    if (inPlace && file.size <= kChunk) sourceBytes.emplace(file.view());
    TStringList list;
    list.LoadFromBytes(source, std::move(file), *encoding);
    after.Add(list.SavedBytes(TEncoding::Unicode()));
  }
  f.afterSize = after.Size();
  f.afterDigest = platform::DigestOfHashes(after.Finish());
  platform::FileStamp before;
  if (inPlace) {
    f.kind = WriteKind::kInPlace;
    if (sourceBytes) {
      KeepBytes(*sourceBytes, f);
      before = read;
      f.device = read.device;
      f.inode = read.inode;
    } else {
      KeepBytesBefore(source, f, before, &read);
    }
  } else {
    platform::CheckTarget(target);  // what the replace would refuse, it refuses first
    f.kind = platform::CurrentStamp(target, before) ? WriteKind::kReplaced : WriteKind::kNew;
    if (f.kind == WriteKind::kReplaced)
      KeepBytesBefore(target, f, before, nullptr);
    else
      before = {};
  }
  // What is kept must give the bytes back: proven now, while they are at hand.
  if (f.kind != WriteKind::kNew && !KeptIsWhole(f))
    platform::ThrowCreateError(target, platform::runs::Problem(EIO));
  return {EncodeFile(f), target, before, f.kind != WriteKind::kNew};
}

bool RunRecorder::Records() const {
  return state_->retention.runs != 0;
}

RecordEntry RunRecorder::Entry(const std::u16string& target, bool inPlace,
                               const platform::FileStamp& read, uint32_t codePage, FileTally& tally,
                               const platform::StagedFile* staged) const {
  if (!Records()) return {};
  FileTally::State& s = *tally.state_;
  RecordedFile f;
  f.path = target;
  f.codePage = codePage;
  f.afterSize = s.after.Size();
  f.afterDigest = platform::DigestOfHashes(s.after.Finish());
  platform::FileStamp before;
  if (inPlace) {
    // The bytes before are those the run read, as `read` says it found them; a tally that has
    // not seen them all (no way of reading told it) leaves the entry to a read of its own.
    if (!s.inPlace || s.before.Size() != read.size) {
      s.Reset();
      return Prepare(target, target, true, read, codePage);
    }
    f.kind = WriteKind::kInPlace;
    before = read;
    f.device = read.device;
    f.inode = read.inode;
    f.beforeSize = s.before.Size();
    f.beforeDigest = platform::DigestOfHashes(s.before.Finish());
    // The rebuild that gives the bytes before, compared or hashed: it is the proof.
    if (s.rebuilds && s.text->End([&](std::string_view lfForm) { s.Lines(lfForm); })) {
      s.Lines({});  // a file of no text has its form too
      const bool held = s.forms[0].ends.Held();
      for (const bool finalBreak : {held, false}) {
        if (!s.RebuildIsBefore(finalBreak, f.beforeSize, f.beforeDigest)) continue;
        f.form.rebuilt = true;
        f.form.lineEnd = s.forms[0].ends.lineEnd();
        f.form.finalBreak = finalBreak;
        f.form.preamble = s.Preamble();
        break;
      }
    }
    if (!f.form.rebuilt) {
      if (s.deflater) {
        s.deflater->Add({}, true);
        f.kept = s.deflater->Take();
      } else {
        Deflater& deflater = ThreadDeflater();
        deflater.Add(s.held, true);
        f.kept = deflater.Take();
      }
    }
  } else {
    bool exists;
    if (staged) {
      exists = staged->ReplacesFile();
    } else {
      platform::CheckTarget(target);  // what the replace would refuse, it refuses first
      exists = platform::CurrentStamp(target, before);
    }
    f.kind = exists ? WriteKind::kReplaced : WriteKind::kNew;
    if (exists) {
      // One read of the target; the run compares what it found with the target it stages over.
      KeepBytesBefore(target, f, before, nullptr);
    } else {
      before = {};
    }
  }
  s.Reset();
  // What is kept must give the bytes back: proven now, while they are at hand.
  if (f.kind != WriteKind::kNew && !f.form.rebuilt && !KeptIsWhole(f))
    platform::ThrowCreateError(target, platform::runs::Problem(EIO));
  return {EncodeFile(f), target, before, f.kind != WriteKind::kNew};
}

void RunRecorder::Write(const RecordEntry& entry) {
  if (!state_->record) {
    Prune(state_->retention, 1);
    if (int error = state_->record.Create(EncodeHead(state_->head)))
      platform::ThrowCreateError(entry.target, platform::runs::Problem(error));
  }
  if (!state_->record.Append(entry.bytes))
    platform::ThrowCreateError(entry.target, platform::runs::Problem(EIO));
  // A file of several links is rewritten in place and durable at once: so is its entry.
  if (entry.keepsBytes && entry.before.links > 1 && !state_->record.Sync())
    platform::ThrowCreateError(entry.target, platform::runs::Problem(EIO));
}

void RunRecorder::Finish() {
  if (state_->record && !state_->record.Sync())
    throw platform::EWriteError(platform::kStreamWriteError);
}

// --- reading ------------------------------------------------------------------------------

RunRecord ParseRunRecord(std::string_view bytes, const std::string& name) {
  RunRecord run;
  run.name = name;
  run.id = IdOf(name);
  const bool formed = bytes.starts_with(kRunMagic);
  if (!formed && !bytes.starts_with(kRunMagic1)) Damaged(run.id, u"not a run record");
  bytes.remove_prefix(kRunMagic.size());
  bool head = false;
  while (!bytes.empty()) {
    Reader frame(bytes);
    uint8_t tag;
    uint64_t length;
    // A last entry cut short is one a killed run was writing: its file had not changed yet.
    if (!frame.Byte(tag) || !frame.U64(length) || length > kMaxPayload ||
        bytes.size() - 9 < length + 8)
      break;
    const std::string_view payload = bytes.substr(9, static_cast<size_t>(length));
    uint64_t check = 0;
    Reader(bytes.substr(9 + payload.size(), 8)).U64(check);
    if (platform::HashBytes(bytes.substr(0, 9 + payload.size())) != check)
      Damaged(run.id, u"an entry does not match its hash");
    bytes.remove_prefix(9 + payload.size() + 8);
    Reader r(payload);
    if (tag == kHeadTag && !head) {
      uint64_t t;
      if (!r.U64(t) || !r.Text(run.head.folder) || !r.Text(run.head.subject) ||
          !r.Text(run.head.command) || !r.Done())
        Damaged(run.id, u"its head cannot be read");
      run.head.timeNs = static_cast<int64_t>(t);
      head = true;
    } else if (tag == kFileTag && head) {
      RecordedFile f;
      uint8_t kind, form = 0;
      std::string_view kept;
      if (!r.Byte(kind) || kind < 1 || kind > 3 || !r.Text(f.path) || f.path.empty() ||
          !r.U64(f.device) || !r.U64(f.inode) || !r.U32(f.codePage) || !r.U64(f.beforeSize) ||
          !r.U64(f.beforeDigest) || !r.U64(f.afterSize) || !r.U64(f.afterDigest) ||
          (formed && (!r.Byte(form) || !FormOfByte(form, f.form))) || !r.Bytes(kept) || !r.Done() ||
          (f.form.rebuilt && (kind != 1 || !kept.empty())))
        Damaged(run.id, u"a file's entry cannot be read");
      f.kind = static_cast<WriteKind>(kind);
      f.kept = std::string(kept);
      run.files.push_back(std::move(f));
    } else {
      Damaged(run.id, u"an entry out of place");
    }
  }
  if (!head) Damaged(run.id, u"it has no head");
  return run;
}

RunList ListRuns() {
  RunList list;
  std::map<std::string, uint64_t> undone;
  for (const UndoMark& mark : UndoMarks()) undone[mark.runId] = mark.kept;
  for (const auto& stored : platform::runs::Ended(platform::runs::kRunKind)) {
    RunRecord run;
    try {
      run = ParseRunRecord(stored.bytes, stored.name);
    } catch (const platform::Exception&) {
      run = RunRecord{};
      run.name = stored.name;  // listed, with no id an undo would take
    }
    run.bytes = stored.bytes.size();
    list.bytes += run.bytes;
    if (auto it = undone.find(IdOf(stored.name)); it != undone.end()) {
      run.undone = true;
      run.undoKept = it->second;
    }
    list.runs.push_back(std::move(run));
  }
  std::ranges::stable_sort(list.runs, [](const RunRecord& a, const RunRecord& b) {
    return a.head.timeNs > b.head.timeNs;
  });
  return list;
}

namespace {

std::u16string TimeText(int64_t ns) {
  using namespace std::chrono;
  const sys_seconds t{seconds{ns / 1000000000}};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char text[40];
  std::snprintf(
      text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld", int{ymd.year()},
      unsigned{ymd.month()}, unsigned{ymd.day()}, static_cast<long long>(hms.hours().count()),
      static_cast<long long>(hms.minutes().count()), static_cast<long long>(hms.seconds().count()));
  return Ascii(text);
}

std::u16string Pad(std::u16string text, size_t width, bool right = false) {
  if (text.size() < width) text.insert(right ? 0 : text.size(), width - text.size(), u' ');
  return text;
}

std::u16string SizeText(uint64_t bytes) {
  char text[32];
  if (bytes < 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  else
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  return Ascii(text);
}

// A name that holds a line break or another control character would break the listing's lines.
std::u16string Shown(std::u16string_view path) {
  std::u16string out;
  for (char16_t c : path) {
    if (c == u'\n') {
      out += u"\\n";
    } else if (c == u'\r') {
      out += u"\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c));
      out += Ascii(hex);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::u16string RunListHeader() {
  return u"ID        TIME (UTC)           FILES  CODE PAGES       FOLDER OR FIRST FILE";
}

std::u16string RunListLine(const RunRecord& run) {
  if (run.id.empty()) return Pad(u"?", 10) + u"(damaged record \"" + Ascii(run.name) + u"\")";
  std::vector<uint32_t> pages;
  for (const RecordedFile& f : run.files)
    if (std::ranges::find(pages, f.codePage) == pages.end()) pages.push_back(f.codePage);
  std::u16string pageText;
  for (uint32_t p : pages) pageText += (pageText.empty() ? u"" : u",") + Number(p);
  std::u16string line =
      Pad(ShortId(run.id), 10) + Pad(TimeText(run.head.timeNs), 21) +
      Pad(Number(run.files.size()), 5, true) + u"  " + Pad(pageText, 17) +
      Shown(run.head.subject.empty() && !run.files.empty() ? run.files[0].path : run.head.subject);
  if (run.undone)
    line += run.undoKept ? u" (undone, " + Number(run.undoKept) + u" kept)" : u" (undone)";
  return line;
}

std::u16string RunListFooter(const RunList& list, const Retention& retention) {
  return Number(list.runs.size()) + (list.runs.size() == 1 ? u" run, " : u" runs, ") +
         SizeText(list.bytes) + u" kept (the last " + Number(retention.runs) + u" runs within " +
         SizeText(retention.bytes) + u"; CP2UTF16_KEEP_RUNS, CP2UTF16_KEEP_MB)";
}

// --- undo ---------------------------------------------------------------------------------

namespace {

RunRecord FindRun(const std::string& wanted) {
  const RunList list = ListRuns();
  const RunRecord* found = nullptr;
  for (const RunRecord& run : list.runs) {
    // A damaged record is not passed over: the undo says what is wrong with it.
    const bool match = wanted.empty() ? !run.undone : IdOf(run.name).starts_with(wanted);
    if (!match) continue;
    if (run.id.empty()) {
      std::string bytes;
      platform::runs::Read(run.name, bytes);
      ParseRunRecord(bytes, run.name);
    }
    if (wanted.empty()) return run;
    if (found)
      throw platform::Exception(u"More than one run has an id that begins with \"" + Ascii(wanted) +
                                u"\": give more of it (see --runs)");
    found = &run;
  }
  if (!found)
    throw platform::Exception(
        wanted.empty() ? std::u16string(u"No run is recorded that is not undone yet")
                       : u"No run is recorded with the id \"" + Ascii(wanted) + u"\" (see --runs)");
  return *found;
}

platform::EFileChangedError Kept(const std::u16string& path, std::u16string_view why) {
  const std::u16string shown = platform::FullPath(path);
  return platform::EFileChangedError(
      u"Cannot undo file \"" + shown + u"\". It " + std::u16string(why) + u"; it is kept as it is",
      shown, u"kept: it " + std::u16string(why));
}

}  // namespace

UndoCounts UndoRun(const std::string& id, bool check, const LogSink& log,
                   const FailureSink& failure, std::string& runId) {
  std::string where;
  if (int error = platform::runs::Open(where))
    throw platform::Exception(platform::runs::Problem(error));
  RunRecord run = FindRun(id);
  runId = run.id;
  // A file written twice (tried again after a failure) is undone from its last entry only.
  std::vector<RecordedFile> files;
  for (auto it = run.files.rbegin(); it != run.files.rend(); ++it)
    if (std::ranges::none_of(files, [&](const RecordedFile& f) { return f.path == it->path; }))
      files.push_back(std::move(*it));
  // Every kept copy is proven before anything changes: a damaged record changes nothing. A
  // rebuilt file is proven by its rebuild, before it is put back.
  for (const RecordedFile& f : files)
    if (f.kind != WriteKind::kNew && !f.form.rebuilt && !KeptIsWhole(f))
      Damaged(run.id, u"the bytes kept of \"" + f.path + u"\" do not give their hash");
  UndoCounts counts;
  platform::RunScope scope;
  if (!check) platform::LoadJournal(true);
  struct EndNames {
    bool on;
    ~EndNames() {
      if (on) platform::EndTransientNames();
    }
  } endNames{!check};
  const std::u16string would = check ? u" (would be)" : u"";
  for (const RecordedFile& f : files) {
    try {
      // A rewrite an earlier run or undo left torn is recovered first, as a run recovers it.
      if (!check) {
        const platform::Recovery recovery = platform::RecoverInterruptedRewrite(f.path);
        if (recovery.kind == platform::Recovery::Kind::kRestored)
          log(u"Restored \"" + f.path + u"\" from \"" + recovery.backup + u"\"");
      }
      platform::FileStamp now;
      if (!platform::CurrentStamp(f.path, now)) {
        if (f.kind == WriteKind::kNew) {
          ++counts.already;
          log(f.path + u": already as before (not there)");
          continue;
        }
        throw Kept(f.path, u"is gone since the run");
      }
      platform::FileStamp stamp;
      uint64_t size = 0, digest = 0;
      // A rebuilt file is made from the bytes it holds now: they are read whole, once.
      std::optional<platform::FileBytes> whole;
      if (f.form.rebuilt) {
        whole.emplace(platform::ReadWholeFile(f.path));
        stamp = whole->stamp;
        size = whole->size;
        digest = platform::DigestOf(whole->view());
      } else {
        platform::SectorHashes hashes;
        ReadInPieces(f.path, stamp, [&](std::string_view piece) { hashes.Add(piece); });
        size = hashes.Size();
        digest = platform::DigestOfHashes(hashes.Finish());
      }
      if (f.kind != WriteKind::kNew && size == f.beforeSize && digest == f.beforeDigest) {
        ++counts.already;
        log(f.path + u": already as before");
        continue;
      }
      if (size != f.afterSize || digest != f.afterDigest)
        throw Kept(f.path, u"changed since the run");
      if (f.kind == WriteKind::kNew) {
        if (!check && !platform::RemoveIfUnchanged(f.path, stamp)) {
          ++counts.already;
          log(f.path + u": already as before (not there)");
          continue;
        }
        ++counts.removed;
        log(f.path + u": removed" + would + u", made by the run");
        continue;
      }
      std::string rebuilt;
      if (whole) {
        if (!RebuildBefore(f, whole->view(), rebuilt))
          throw platform::Exception(u"Cannot undo file \"" + platform::FullPath(f.path) +
                                    u"\". Its bytes before cannot be made again from it");
        whole.reset();
      }
      if (!check) {
        // Only where the bytes the run wrote still lie, as a conversion replaces what it read.
        const platform::SourceRead read{stamp, digest, true};
        platform::ReplaceFile(
            f.path, f.beforeSize,
            [&](const auto& emit) {
              if (f.form.rebuilt)
                emit(rebuilt);
              else if (!InflateTo(f.kept, f.beforeSize, emit))
                throw platform::EReadError(platform::kStreamReadError);
            },
            &read);
      }
      ++counts.putBack;
      log(f.path + u": put back" + would);
    } catch (const platform::EFileChangedError& e) {
      ++counts.kept;
      failure(f.path, e);
    } catch (const platform::Exception& e) {
      ++counts.failed;
      failure(f.path, e);
    }
  }
  if (!check) {
    scope.Finish();
    std::string mark(kUndoMagic);
    PutBytes(mark, run.id);
    PutU64(mark, counts.kept);
    // Without its mark the undo is only not known as done: run again, it finds each file back.
    if (counts.failed == 0) platform::runs::WriteDurable(platform::runs::kUndoKind, mark);
  }
  return counts;
}

std::u16string UndoSummary(const std::string& runId, const UndoCounts& c, bool check) {
  return (check ? u"Undo of run " + ShortId(runId) + u" would put back "
                : u"Undid run " + ShortId(runId) + u": put back ") +
         Number(c.putBack) + u", removed " + Number(c.removed) + u", already as before " +
         Number(c.already) + u", kept " + Number(c.kept) + u", failed " + Number(c.failed);
}

}  // namespace cp2::conversion
