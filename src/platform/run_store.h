// Where run records lie: this user's journal folder (journal.h), beside the rewrite records, as
// records of their own kinds. Only a record whose writer has ended is read: a run that goes on
// holds its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_handle.h"

namespace cp2::platform::runs {

inline constexpr char kRunKind[] = "run-";    // one converting run
inline constexpr char kUndoKind[] = "undo-";  // one undo that went through a run's files

// The journal folder, made where missing; 0 or the error, with `where` its path for messages.
int Open(std::string& where);
// What Open would answer, making nothing where the system lets it be told without (POSIX).
int Check(std::string& where);

// A run's record while its run goes on, held so that no undo or prune takes it meanwhile.
class OpenRecord {
 public:
  // Makes the record with its first bytes; 0 or the error.
  int Create(std::string_view head);
  // One write: a kill leaves the bytes whole or cut short at their end.
  bool Append(std::string_view bytes);
  bool Sync();
  explicit operator bool() const noexcept { return static_cast<bool>(file_); }
  const std::string& Name() const noexcept { return name_; }

 private:
  UniqueFd file_;
  std::string name_;
};

struct Stored {
  std::string name;
  std::string bytes;  // whole, or the first `limit` bytes asked for
};

// The records of a kind whose writers have ended.
std::vector<Stored> Ended(std::string_view kind, size_t limit = SIZE_MAX);
// The whole record `name`; false when it is gone.
bool Read(const std::string& name, std::string& bytes);
std::optional<uint64_t> SizeOf(const std::string& name);
void Remove(const std::string& name);
// Why no record can be kept: "No record of the run can be kept in \"FOLDER\": REASON".
std::u16string Problem(int error);
// A small record made durable at once (an undo's); 0 or the error.
int WriteDurable(std::string_view kind, std::string_view bytes);

}  // namespace cp2::platform::runs
