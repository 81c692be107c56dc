// Writing a new file's content: whole writes, copies and the producer's pieces; for the file code
// of src/platform, not part of the platform's interface.
#pragma once

#include <cstdint>

#include "platform/file_replace.h"
#include "platform/rewrite_record.h"

namespace cp2::platform::posix {

// Copies the first `size` bytes of `from` over the start of `to` in sector-aligned writes. With
// `padTo` past `size`, the last sector is filled up with zeros (to `padTo` at most) in the same
// write: a file put back over a longer one is then, until it is cut, its former bytes and zeros
// in every sector, as the recovery of an interrupted rewrite expects.
bool CopyBytes(int from, int to, uint64_t size, uint64_t padTo = 0);

struct Written {
  bool ok = false;
  int error = 0;       // errno of a failed write or sync
  uint64_t bytes = 0;  // what the producer gave
};

// Collects the produced content into writes of the file's own pace.
// In place (`positional`), every write but the last starts and ends at a sector boundary, so
// that a kill or a power cut tears the file only between sectors, where recovery can tell the
// former content from the new. `seen` gets the hashes of what was produced.
Written WriteProduced(int fd, uint64_t size, const ContentProducer& produce, bool positional,
                      SectorHashes* seen = nullptr);

}  // namespace cp2::platform::posix
