// This user's journal: what runs hold of it, and the view a run reads it through.
#include "platform/journal.h"

#include <algorithm>
#include <mutex>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "platform/errors.h"
#include "platform/journal_store.h"
#include "platform/path_text.h"

namespace cp2::platform {
namespace {

constexpr std::string_view kRewrites = "rewrite-";
constexpr std::string_view kNames = "names-";

// A record in the view, and whether the device numbers in it are those of now.
struct Entry : InterruptedRewrite {
  bool located = false;
};

struct View {
  std::mutex mutex;
  std::vector<Entry> rewrites;
  std::vector<InterruptedRewrite> removedBackups;  // restored and removed by this process
  UniqueFd names;                                  // this process's record of transient names
  std::string namesFile;
  bool namesUnavailable = false;               // no journal to note them in: not tried again
  uint64_t namesWritten = 0, namesSynced = 0;  // lines
  std::string namesDeferred;                   // lines noted and not written yet
};

View& TheView() {
  static View view = [] {
#ifndef _WIN32
    // A forked child shares its parent's names record and its lock: it keeps a record of its own.
    pthread_atfork(nullptr, nullptr, [] {
      View& v = TheView();
      v.names.reset();  // the parent keeps it open, and locked
      v.namesFile.clear();
      v.namesUnavailable = false;
      v.namesWritten = v.namesSynced = 0;
      v.namesDeferred.clear();
    });
#endif
    return View();
  }();
  return view;
}

char Hex(unsigned value) {
  return "0123456789abcdef"[value & 15];
}

std::string HexText(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(Hex(c >> 4));
    out.push_back(Hex(c));
  }
  return out;
}

bool FromHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2) return false;
  out.clear();
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

// Whether two identities may be one file: the inode and, where both know it, the creation time,
// whatever the device numbers.
bool SameInode(const FileId& a, const FileId& b) {
  return FileId{0, a.inode, a.born} == FileId{0, b.inode, b.born};
}

// Gives the record the device number its file system has now.
void Relocate(RewriteRecord& r, uint64_t device) {
  r.target.device = r.folder.device = r.backup.device = r.volume.device = device;
}

// A transient name as a line: folder, file, folder path and name.
std::string NameLine(FileId folder, const std::string& folderPath, const std::string& name,
                     FileId file, int64_t modifiedNs) {
  return std::to_string(folder.device) + ' ' + std::to_string(folder.inode) + ' ' +
         std::to_string(file.device) + ' ' + std::to_string(file.inode) + ' ' +
         std::to_string(file.born) + ' ' + std::to_string(modifiedNs) + ' ' + HexText(folderPath) +
         ' ' + HexText(name) + '\n';
}

// Removes what each whole line of a names record left; a line cut short by a kill was never
// followed by its name, and a later line of the same name tells more of the same file.
void RemoveNamesOf(std::string_view lines) {
  struct Left {
    FileId folder, file;
    int64_t modifiedNs;
    std::string folderPath, name;
  };
  std::vector<Left> left;
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    if (end == std::string_view::npos) return;
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end + 1);
    std::string_view fields[8];
    size_t count = 0;
    while (count < 8 && !line.empty()) {
      const size_t space = std::min(line.find(' '), line.size());
      fields[count++] = line.substr(0, space);
      line.remove_prefix(std::min(space + 1, line.size()));
    }
    if (count != 8) continue;
    uint64_t numbers[6];
    bool ok = true;
    for (int i = 0; i < 6 && ok; ++i) {
      try {
        size_t used = 0;
        numbers[i] = i >= 4 ? static_cast<uint64_t>(std::stoll(std::string(fields[i]), &used))
                            : std::stoull(std::string(fields[i]), &used);
        ok = used == fields[i].size();
      } catch (const std::exception&) {
        ok = false;
      }
    }
    std::string folderPath, name;
    if (!ok || !FromHex(fields[6], folderPath) || !FromHex(fields[7], name) || name.empty())
      continue;
    Left l{{numbers[0], numbers[1], 0},
           {numbers[2], numbers[3], static_cast<int64_t>(numbers[4])},
           static_cast<int64_t>(numbers[5]),
           std::move(folderPath),
           std::move(name)};
    auto same = std::find_if(left.begin(), left.end(), [&](const Left& o) {
      return o.folder == l.folder && o.name == l.name;
    });
    if (same != left.end()) {
      *same = std::move(l);
    } else {
      left.push_back(std::move(l));
    }
  }
  for (const Left& l : left)
    journal::RemoveLeftName(l.folder, l.folderPath, l.name, l.file, l.modifiedNs);
}

}  // namespace

int HeldRecord::Write(const RewriteRecord& record, HeldRecord& out, std::string& where) {
  if (int error = journal::OpenFolder(where)) return error;
  return journal::WriteRecord(kRewrites, EncodeRecord(record), true, out.file_, out.name_);
}

std::u16string HeldRecord::Problem(const std::string& where, int error) {
  return u"No record of the rewrite can be kept in \"" + PathFromNative(where) + u"\": " +
         (error == journal::kNotOwnFolder
              ? std::u16string(u"a folder on its way is not this user's own, and no folder is "
                               u"made inside one of another user")
              : SystemErrorText(error));
}

#ifndef _WIN32
void HeldRecord::RemoveOnceFoldersSynced() {
  if (!name_.empty()) journal::RemoveRecordLater(std::move(file_), name_);
  name_.clear();
  file_.reset();
}
#endif

void HeldRecord::Remove() {
  if (!name_.empty()) journal::RemoveRecord(name_);
  name_.clear();
  file_.reset();
}

namespace {

void EndNames(View& view) {
  if (!view.namesFile.empty()) journal::RemoveRecord(view.namesFile);
  view.names.reset();
  view.namesFile.clear();
  view.namesUnavailable = false;
  view.namesWritten = view.namesSynced = 0;
  view.namesDeferred.clear();  // noted ahead of names that were never made
}

// Writes the lines noted ahead, with `more` after them, in one write (lock held).
bool WriteNames(View& view, std::string_view more) {
  if (view.namesDeferred.empty()) return journal::AppendRecord(view.names, more);
  view.namesDeferred.append(more);
  const bool written = journal::AppendRecord(view.names, view.namesDeferred);
  view.namesDeferred.clear();
  return written;
}

}  // namespace

std::u16string JournalFolderPath() {
  const std::string where = journal::Where();
  return where.empty() ? std::u16string() : PathFromNative(where);
}

void EndTransientNames() {
  View& view = TheView();
  std::lock_guard lock(view.mutex);
  EndNames(view);
}

void LoadJournal(bool removeLeftovers) {
  View& view = TheView();
  std::lock_guard lock(view.mutex);
  view.rewrites.clear();
  view.removedBackups.clear();
  // Between runs nothing of ours is transient: this process's own names go too.
  EndNames(view);
  std::string where;
  if (journal::OpenFolder(where) != 0) return;  // nothing could have been recorded there
  journal::ForEachEnded(
      kRewrites,
      [&](const std::string& file, std::string_view bytes, bool whole) {
        Entry r;
        // A record this version cannot read is left to the version that wrote it.
        if (whole) {
          if (!DecodeRecord(bytes, r.record)) return;
          r.whole = true;
        } else if (!DecodeRecordHead(bytes, r.record)) {
          // The earlier format has no head of its own: read whole.
          std::string all;
          if (!journal::ReadRecord(file, all) || !DecodeRecord(all, r.record)) return;
          r.whole = true;
        }
        uint64_t device = 0;
        switch (journal::Locate(r.record, device)) {
          case journal::Whereabouts::kBackupGone:  // killed after its backup went: it was over
          case journal::Whereabouts::kGone:        // a removed tree: nothing left to recover
            if (removeLeftovers) journal::RemoveRecord(file);
            return;
          case journal::Whereabouts::kAway:  // kept for when its file system is back
            return;
          case journal::Whereabouts::kHere:
            Relocate(r.record, device);
            r.located = true;
            break;
          case journal::Whereabouts::kAsRecorded:
            r.located = true;
            break;
          case journal::Whereabouts::kElsewhere:
            break;
        }
        r.file = file;
        view.rewrites.push_back(std::move(r));
      },
      kRecordHeadBytes);
  if (!removeLeftovers) return;
  journal::ForEachEnded(kNames, [&](const std::string& file, std::string_view bytes, bool) {
    RemoveNamesOf(bytes);
    journal::RemoveRecord(file);
  });
}

bool AnyInterruptedRewrite() {
  View& view = TheView();
  std::lock_guard lock(view.mutex);
  return !view.rewrites.empty() || !view.removedBackups.empty();
}

bool AnyRemovedBackup() {
  View& view = TheView();
  std::lock_guard lock(view.mutex);
  return !view.removedBackups.empty();
}

bool IsRecordedFile(FileId file) {
  View& view = TheView();
  std::lock_guard lock(view.mutex);
  return std::any_of(view.rewrites.begin(), view.rewrites.end(), [&](const Entry& r) {
    return r.located ? r.record.target == file || r.record.backup == file
                     : SameInode(r.record.target, file) || SameInode(r.record.backup, file);
  });
}

namespace {

// The entry whose file `which` is `file`; one not located yet is located by it when `volume`
// shows the file on the record's file system.
std::optional<InterruptedRewrite> Find(FileId file, const VolumeProbe& volume,
                                       FileId RewriteRecord::*which) {
  View& view = TheView();
  std::lock_guard lock(view.mutex);
  for (Entry& r : view.rewrites) {
    if (r.located) {
      if (r.record.*which == file) return r;
      continue;
    }
    if (!SameInode(r.record.*which, file) || !volume) continue;
    const std::optional<VolumeId> now = volume();
    if (!now || !SameVolume(*now, r.record.volume)) continue;
    Relocate(r.record, file.device);
    r.located = true;
    return r;
  }
  return std::nullopt;
}

}  // namespace

std::optional<InterruptedRewrite> FindInterruptedRewrite(FileId target, const VolumeProbe& volume) {
  return Find(target, volume, &RewriteRecord::target);
}

std::optional<InterruptedRewrite> FindRecordedBackup(FileId backup, const VolumeProbe& volume) {
  return Find(backup, volume, &RewriteRecord::backup);
}

bool ReadWholeRecord(InterruptedRewrite& ir) {
  if (ir.whole) return true;
  std::string bytes;
  RewriteRecord whole;
  if (!journal::ReadRecord(ir.file, bytes) || !DecodeRecord(bytes, whole) ||
      whole.target.inode != ir.record.target.inode || whole.backup.inode != ir.record.backup.inode)
    return false;
  ir.record.formerHashes = std::move(whole.formerHashes);
  ir.record.newHashes = std::move(whole.newHashes);
  ir.whole = true;
  return true;
}

void EndInterruptedRewrite(const std::string& file, bool backupRemoved) {
  View& view = TheView();
  std::lock_guard lock(view.mutex);
  journal::RemoveRecord(file);
  auto it = std::find_if(view.rewrites.begin(), view.rewrites.end(),
                         [&](const Entry& r) { return r.file == file; });
  if (it == view.rewrites.end()) return;
  if (backupRemoved) view.removedBackups.push_back(*it);
  view.rewrites.erase(it);
}

std::optional<InterruptedRewrite> FindRemovedBackup(FileId folder, const std::string& name) {
  View& view = TheView();
  std::lock_guard lock(view.mutex);
  for (const auto& r : view.removedBackups) {
    if (r.record.folder == folder && r.record.backupName == name) return r;
  }
  return std::nullopt;
}

uint64_t NoteTransientName(FileId folder, const std::string& folderPath, const std::string& name,
                           FileId file, int64_t modifiedNs, bool deferred) {
  View& view = TheView();
  std::lock_guard lock(view.mutex);
  if (view.namesUnavailable) return 0;
  if (view.namesFile.empty()) {
    std::string where;
    if (journal::OpenFolder(where) != 0 ||
        journal::WriteRecord(kNames, {}, true, view.names, view.namesFile) != 0) {
      view.namesUnavailable = true;
      return 0;
    }
  }
  const std::string line = NameLine(folder, folderPath, name, file, modifiedNs);
  if (deferred) {
    view.namesDeferred.append(line);
  } else if (!WriteNames(view, line)) {
    return 0;
  }
  return ++view.namesWritten;
}

void MakeNamesDurable(uint64_t line) {
  View& view = TheView();
  std::unique_lock lock(view.mutex);
  if (line == 0 || line <= view.namesSynced || !view.names) return;
  // A line that cannot be written is not durable: its name is still made, as where no journal
  // can be written at all (a whole copy, never the only one).
  if (!view.namesDeferred.empty()) WriteNames(view, {});
  const uint64_t upTo = view.namesWritten;
  const int fd = view.names.get();
  lock.unlock();  // workers go on noting while the sync waits
  const bool synced = journal::SyncRecord(fd);
  lock.lock();
  if (synced && view.names.get() == fd) view.namesSynced = std::max(view.namesSynced, upTo);
}

}  // namespace cp2::platform
