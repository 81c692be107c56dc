// The standard streams and arguments on POSIX: bytes as they are.
#include "platform/console.h"

namespace cp2::platform {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool WriteText(std::FILE* stream, std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
}

std::FILE* OpenForReading(const std::string& name) {
  return std::fopen(name.c_str(), "rb");
}

}  // namespace cp2::platform
