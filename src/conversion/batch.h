// The convert command as one core function, plus the texts both front ends show.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cp2::conversion {

// Receives each log line ("<listed path>-<code page display name>") as soon as it is added.
using LogSink = std::function<void(const std::u16string& line)>;

// The code page number a code page text stands for; 936 for any text that is not a number.
int32_t CodePageFromText(std::u16string_view text);

// The listed path itself, or with ".Unicode" appended when addSuffix is set.
std::u16string TargetPath(const std::u16string& listedPath, bool addSuffix);

// Converts every non-empty path in order: make the encoding, load, log, save. The first
// failure propagates (platform exceptions) after everything held is released; files before
// it stay converted and their log lines stay.
void RunConversion(std::u16string_view codePageText, std::span<const std::u16string> fileList,
                   bool addSuffix, const LogSink& log);

// The same over the text of a file list, split into lines by the line rule (CR LF, CR, LF).
void RunConversion(std::u16string_view codePageText, std::u16string_view fileListText,
                   bool addSuffix, const LogSink& log);

// The line rule of the string list: CR LF, a lone CR and a lone LF each end one line.
std::vector<std::u16string> SplitLines(std::u16string_view text);

// The error box text: "." appended when the message's last character is above ".".
std::u16string ErrorBoxText(std::u16string_view message);

// Message box caption from the program file's name: the name without its folder, cut before
// its first ".", everything after the first character in lower case ("ABC.EXE" -> "Abc").
std::u16string ApplicationTitle(std::u16string_view programFileName);

}  // namespace cp2::conversion
