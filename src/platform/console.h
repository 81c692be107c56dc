// The standard streams and arguments of a command-line program, as native text.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace cp2::platform {

// The program's arguments as native bytes (path_text.h): argv itself on POSIX; on Windows the
// wide command line, so that names in any script arrive whole. Also puts the standard streams
// in byte mode (no line-end translation).
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Writes native bytes to `stream`: on a Windows console as UTF-16 text, elsewhere as they are.
// False when the stream did not take them all (errno tells why where the C library sets it).
bool WriteText(std::FILE* stream, std::string_view bytes);

// Opens the file a native-bytes name leads to for reading bytes; nullptr with errno set.
std::FILE* OpenForReading(const std::string& name);

}  // namespace cp2::platform
