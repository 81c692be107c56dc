// Scans a folder tree for a filter, subfolders included, and prints how many paths were listed.
#include <cstdio>
#include <cstring>

#include "platform/path_text.h"
#include "scan/collect.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: scan_bench FOLDER [FILTER]   (FILTER defaults to *.pas)\n");
    return 2;
  }
  const std::u16string folder = cp2::platform::PathFromNative(argv[1]);
  const std::u16string filter = cp2::platform::PathFromNative(argc == 3 ? argv[2] : "*.pas");
  unsigned long count = 0;
  cp2::scan::ScanFolder(folder, filter, true, [&count](const std::u16string&) { ++count; });
  std::printf("%lu\n", count);
  return 0;
}
