// Faults a file can show while it is read, as stand-ins for read(2) in the system-call seam.
// Each decides from one shared call count, which a test resets before every case.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include "platform/syscalls.h"

namespace cp2::test {

inline std::atomic<int> readCalls{0};

struct ReadFault {
  const char* name;
  ssize_t (*read)(int fd, void* buffer, size_t count);
};

inline const ReadFault kReadFaults[] = {
    {"EIO at once",
     [](int, void*, size_t) -> ssize_t {
       errno = EIO;
       return -1;
     }},
    {"EIO after a first read",
     [](int fd, void* b, size_t n) -> ssize_t {
       if (readCalls++ == 0) return platform::RealSysCalls().read(fd, b, n);
       errno = EIO;
       return -1;
     }},
    {"end of file after a part",
     [](int fd, void* b, size_t n) -> ssize_t {
       return readCalls++ == 0 ? platform::RealSysCalls().read(fd, b, std::min<size_t>(n, 100)) : 0;
     }},
    {"file grows while it is read",
     [](int fd, void* b, size_t n) -> ssize_t {
       if (readCalls++ == 0) {
         int w = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_APPEND);
         (void)!::write(w, "grown", 5);
         ::close(w);
       }
       return platform::RealSysCalls().read(fd, b, n);
     }},
};

}  // namespace cp2::test
