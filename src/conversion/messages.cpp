// The texts the front ends show around a command.
#include "conversion/messages.h"

#include "platform/text_case.h"

namespace cp2::conversion {

std::u16string ErrorBoxText(std::u16string_view message) {
  std::u16string text(message);
  // Appends only when the last unit's code is above '.', so "Done" becomes "Done." while an end of
  // ".", "!" or a space is kept; an empty message stays empty.
  if (!text.empty() && text.back() > u'.') text.push_back(u'.');
  return text;
}

std::u16string ApplicationTitle(std::u16string_view programFileName) {
  size_t slash = programFileName.find_last_of(u"/\\");
  std::u16string_view name =
      slash == std::u16string_view::npos ? programFileName : programFileName.substr(slash + 1);
  // With no "." find gives npos, and substr(0, npos) keeps the whole name.
  name = name.substr(0, name.find(u'.'));
  std::u16string title(name);
  // Starts at 1 so the first character keeps its case.
  for (size_t i = 1; i < title.size(); ++i) title[i] = platform::LowerCase(title[i]);
  return title;
}

}  // namespace cp2::conversion
