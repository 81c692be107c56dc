// Run records over the journal's own record files, the same on both systems.
#include "platform/run_store.h"

#include "platform/journal_store.h"
#include "platform/path_text.h"

namespace cp2::platform::runs {

int Open(std::string& where) {
  return journal::OpenFolder(where);
}

// Windows has no check that makes nothing, so there Check opens the folder as Open does and may
// create it; elsewhere CheckFolder only inspects it.
int Check(std::string& where) {
#ifdef _WIN32
  return journal::OpenFolder(where);
#else
  return journal::CheckFolder(where);
#endif
}

int OpenRecord::Create(std::string_view head) {
  std::string where;
  // The folder is opened first so the record has a place to go; its path is not used here, and on
  // failure file_ stays empty, so the object tests false.
  if (int error = journal::OpenFolder(where)) return error;
  // file_ and name_ receive the open record, which this object keeps for Append, Sync and Name.
  return journal::WriteRecord(kRunKind, head, false, file_, name_);
}

bool OpenRecord::Append(std::string_view bytes) {
  return journal::AppendRecord(file_, bytes);
}

bool OpenRecord::Sync() {
  return journal::SyncRecord(file_.get());
}

std::vector<Stored> Ended(std::string_view kind, size_t limit) {
  std::vector<Stored> out;
  std::string where;
  // A folder that cannot be opened yields an empty list, the same answer as a folder with no ended
  // records.
  if (journal::OpenFolder(where) != 0) return out;
  journal::ForEachEnded(
      kind,
      [&](const std::string& name, std::string_view bytes, bool) {
        // The bytes are copied into an owned string because only the view is passed to the
        // callback; the trailing flag is ignored.
        out.push_back({name, std::string(bytes)});
      },
      limit);
  return out;
}

bool Read(const std::string& name, std::string& bytes) {
  return journal::ReadRecord(name, bytes);
}

std::optional<uint64_t> SizeOf(const std::string& name) {
  return journal::RecordSize(name);
}

void Remove(const std::string& name) {
  journal::RemoveRecord(name);
}

// kNotOwnFolder gets its own explanation; any other code is described by SystemErrorText.
std::u16string Problem(int error) {
  return u"No record of the run can be kept in \"" + PathFromNative(journal::Where()) + u"\": " +
         (error == journal::kNotOwnFolder
              ? std::u16string(u"a folder on its way is not this user's own, and no folder is "
                               u"made inside one of another user")
              : SystemErrorText(error));
}

int WriteDurable(std::string_view kind, std::string_view bytes) {
  std::string where;
  if (int error = journal::OpenFolder(where)) return error;
  // The handle and name are locals, so the record is written and then let go when this returns.
  UniqueFd held;
  std::string name;
  return journal::WriteRecord(kind, bytes, true, held, name);
}

}  // namespace cp2::platform::runs
