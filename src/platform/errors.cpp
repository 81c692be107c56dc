// The exception classes and the two file error messages.
#include "platform/errors.h"

#include "platform/path_text.h"

namespace cp2::platform {

Exception::Exception(std::u16string message)
    : message_(std::move(message)), native_(NativeFromPath(message_)) {}

namespace {
std::u16string FileMessage(std::u16string_view verb, const std::u16string& path,
                           std::u16string_view reason) {
  std::u16string m = u"Cannot ";
  m.append(verb);
  m.append(u" file \"");
  m.append(FullPath(path));
  m.append(u"\". ");
  m.append(reason);
  return m;
}
}  // namespace

void ThrowOpenError(const std::u16string& path, int error) {
  ThrowOpenError(path, SystemErrorText(error));
}

void ThrowOpenError(const std::u16string& path, std::u16string_view reason) {
  throw EFOpenError(FileMessage(u"open", path, reason));
}

void ThrowCreateError(const std::u16string& path, int error) {
  ThrowCreateError(path, SystemErrorText(error));
}

void ThrowCreateError(const std::u16string& path, std::u16string_view reason) {
  throw EFCreateError(FileMessage(u"create", path, reason));
}

constexpr char16_t kChanged[] = u"It changed while it was being converted";

void ThrowFileChanged(const std::u16string& path) {
  throw EFileChangedError(FileMessage(u"convert", path, kChanged));
}

void ThrowFileChanged(const std::u16string& path, const std::u16string& backup) {
  throw EFileChangedError(FileMessage(u"convert", path,
                                      std::u16string(kChanged) + u"; its former content is in \"" +
                                          backup +
                                          u"\": compare the two files, then remove the backup"));
}

}  // namespace cp2::platform
