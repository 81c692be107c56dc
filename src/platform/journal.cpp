// This user's journal: what runs hold of it, and the view a run reads it through.
#include "platform/journal.h"

#include <algorithm>
#include <mutex>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

#include "platform/journal_store.h"

namespace cp2::platform {
namespace {

constexpr std::string_view kRewrites = "rewrite-";
constexpr std::string_view kNames = "names-";

struct View {
  std::mutex mutex;
  std::vector<InterruptedRewrite> rewrites;
  std::vector<InterruptedRewrite> removedBackups;  // restored and removed by this process
  UniqueFd names;                                  // this process's record of transient names
  std::string namesFile;
  bool namesUnavailable = false;               // no journal to note them in: not tried again
  uint64_t namesWritten = 0, namesSynced = 0;  // lines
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
}

}  // namespace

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
  journal::ForEachEnded(kRewrites, [&](const std::string& file, std::string_view bytes) {
    InterruptedRewrite r;
    // A record this version cannot read is left to the version that wrote it.
    if (!DecodeRecord(bytes, r.record)) return;
    // Killed after its backup went: the rewrite was over, whatever the target holds now.
    if (journal::BackupGone(r.record.folder, r.record.folderPath, r.record.backupName)) {
      if (removeLeftovers) journal::RemoveRecord(file);
      return;
    }
    r.file = file;
    view.rewrites.push_back(std::move(r));
  });
  if (!removeLeftovers) return;
  journal::ForEachEnded(kNames, [&](const std::string& file, std::string_view bytes) {
    RemoveNamesOf(bytes);
    journal::RemoveRecord(file);
  });
}

bool AnyInterruptedRewrite() {
  View& view = TheView();
  std::lock_guard lock(view.mutex);
  return !view.rewrites.empty() || !view.removedBackups.empty();
}

bool IsRecordedFile(FileId file) {
  View& view = TheView();
  std::lock_guard lock(view.mutex);
  return std::any_of(view.rewrites.begin(), view.rewrites.end(), [&](const InterruptedRewrite& r) {
    return r.record.target == file || r.record.backup == file;
  });
}

std::optional<InterruptedRewrite> FindInterruptedRewrite(FileId target) {
  View& view = TheView();
  std::lock_guard lock(view.mutex);
  for (const auto& r : view.rewrites) {
    if (r.record.target == target) return r;
  }
  return std::nullopt;
}

std::optional<InterruptedRewrite> FindRecordedBackup(FileId backup) {
  View& view = TheView();
  std::lock_guard lock(view.mutex);
  for (const auto& r : view.rewrites) {
    if (r.record.backup == backup) return r;
  }
  return std::nullopt;
}

void EndInterruptedRewrite(const std::string& file, bool backupRemoved) {
  View& view = TheView();
  std::lock_guard lock(view.mutex);
  journal::RemoveRecord(file);
  auto it = std::find_if(view.rewrites.begin(), view.rewrites.end(),
                         [&](const InterruptedRewrite& r) { return r.file == file; });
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
                           FileId file, int64_t modifiedNs) {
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
  if (!journal::AppendRecord(view.names, NameLine(folder, folderPath, name, file, modifiedNs)))
    return 0;
  return ++view.namesWritten;
}

void MakeNamesDurable(uint64_t line) {
  View& view = TheView();
  std::unique_lock lock(view.mutex);
  if (line == 0 || line <= view.namesSynced || !view.names) return;
  const uint64_t upTo = view.namesWritten;
  const int fd = view.names.get();
  lock.unlock();  // workers go on noting while the sync waits
  const bool synced = journal::SyncRecord(fd);
  lock.lock();
  if (synced && view.names.get() == fd) view.namesSynced = std::max(view.namesSynced, upTo);
}

}  // namespace cp2::platform
