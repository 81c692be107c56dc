// The exception classes and the two file error messages.
#include "platform/errors.h"

#include "platform/path_text.h"

namespace cp2::platform {

Exception::Exception(std::u16string message)
    : message_(std::move(message)), native_(NativeFromPath(message_)) {}

Exception::Exception(std::u16string message, std::u16string subject, std::u16string detail)
    : message_(std::move(message)),
      native_(NativeFromPath(message_)),
      subject_(std::move(subject)),
      detail_(std::move(detail)) {}

// Builds both texts from the same parts: verb "Cannot open", kind "file", shown "/d/a.txt" and
// reason "Permission denied" give the message "Cannot open file \"/d/a.txt\". Permission denied"
// and the detail "cannot open: Permission denied".
template <class E>
E FileFailure(std::u16string_view verb, std::u16string_view kind, const std::u16string& shown,
              std::u16string_view reason) {
  std::u16string lower(verb);
  // Shifts the first unit by the distance from 'A' to 'a', so the verb must start with an ASCII
  // capital: "Cannot" becomes "cannot".
  if (!lower.empty()) lower[0] = static_cast<char16_t>(lower[0] - u'A' + u'a');
  std::u16string m(verb);
  m.append(u" ").append(kind).append(u" \"").append(shown).append(u"\". ").append(reason);
  return E(std::move(m), shown, lower + u": " + std::u16string(reason));
}

// The template is defined only in this file, so other files can build only these five exception
// types with it.
template EFOpenError FileFailure<EFOpenError>(std::u16string_view, std::u16string_view,
                                              const std::u16string&, std::u16string_view);
template EFCreateError FileFailure<EFCreateError>(std::u16string_view, std::u16string_view,
                                                  const std::u16string&, std::u16string_view);
template EEncodingError FileFailure<EEncodingError>(std::u16string_view, std::u16string_view,
                                                    const std::u16string&, std::u16string_view);
template EWriteError FileFailure<EWriteError>(std::u16string_view, std::u16string_view,
                                              const std::u16string&, std::u16string_view);
template EFileChangedError FileFailure<EFileChangedError>(std::u16string_view, std::u16string_view,
                                                          const std::u16string&,
                                                          std::u16string_view);

// Turns the errno value into its text and passes it to the text overload.
void ThrowOpenError(const std::u16string& path, int error) {
  ThrowOpenError(path, SystemErrorText(error));
}

void ThrowOpenError(const std::u16string& path, std::u16string_view reason) {
  // FullPath makes the shown path, so both the message and Subject() hold the absolute path.
  throw FileFailure<EFOpenError>(u"Cannot open", u"file", FullPath(path), reason);
}

void ThrowCreateError(const std::u16string& path, int error) {
  ThrowCreateError(path, SystemErrorText(error));
}

void ThrowCreateError(const std::u16string& path, std::u16string_view reason) {
  throw FileFailure<EFCreateError>(u"Cannot create", u"file", FullPath(path), reason);
}

// Shared by both ThrowFileChanged overloads. The backup overload appends its note after this text.
constexpr char16_t kChanged[] = u"It changed while it was being converted";

void ThrowFileChanged(const std::u16string& path) {
  throw FileFailure<EFileChangedError>(u"Cannot convert", u"file", FullPath(path), kChanged);
}

void ThrowFileChanged(const std::u16string& path, const std::u16string& backup) {
  // The backup path is put into the text exactly as given, without FullPath, unlike the converted
  // file's path.
  throw FileFailure<EFileChangedError>(u"Cannot convert", u"file", FullPath(path),
                                       std::u16string(kChanged) + u"; its former content is in \"" +
                                           backup +
                                           u"\": compare the two files, then remove the backup");
}

}  // namespace cp2::platform
