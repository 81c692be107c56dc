// The exception classes every failure of the program is reported with.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace cp2::platform {

// Message is UTF-16 text (paths in it use the lossless path text of path_text.h);
// what() gives the same text as native bytes, so a path prints back exactly as it was given.
class Exception : public std::exception {
 public:
  explicit Exception(std::u16string message);
  // A failure that the message pins on one file or folder: `subject` is its path as the message
  // shows it, `detail` what went wrong without naming it ("cannot open: Permission denied"), so
  // that a front end that names the file itself says it once.
  Exception(std::u16string message, std::u16string subject, std::u16string detail);
  const std::u16string& Message() const noexcept { return message_; }
  const std::u16string& Subject() const noexcept { return subject_; }
  const std::u16string& Detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return native_.c_str(); }

 private:
  std::u16string message_;
  std::string native_;
  std::u16string subject_, detail_;
};

class EEncodingError : public Exception {
 public:
  using Exception::Exception;
};
class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
class EFileStreamError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFOpenError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};
class EFCreateError : public EFileStreamError {
 public:
  using EFileStreamError::EFileStreamError;
};
class EFilerError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EFilerError {
 public:
  using EFilerError::EFilerError;
};
class EReadError : public EFilerError {
 public:
  using EFilerError::EFilerError;
};
// A file that changed between the run's read of it and the replace: nothing was replaced, and
// reading it again would be a guess at what its user meant, so it is not retried.
class EFileChangedError : public EFCreateError {
 public:
  using EFCreateError::EFCreateError;
};

inline constexpr char16_t kInvalidCodePage[] = u"Invalid code page";
inline constexpr char16_t kNoMapping[] =
    u"No mapping for the Unicode character exists in the target multi-byte code page";
inline constexpr char16_t kStreamWriteError[] = u"Stream write error";
inline constexpr char16_t kStreamReadError[] = u"Stream read error";
// The reason given for a path that leads to a FIFO, socket or device.
inline constexpr char16_t kNotRegularFile[] = u"Not a regular file";
// The reason given for a target beside its source that leads to the source itself.
inline constexpr char16_t kLeadsToTheSource[] = u"It leads to the file being converted";

// "<Cannot verb> <kind> \"<shown>\". <reason>", pinned on `shown` with the detail
// "<cannot verb>: <reason>".
template <class E>
E FileFailure(std::u16string_view verb, std::u16string_view kind, const std::u16string& shown,
              std::u16string_view reason);

// "Cannot open file \"<absolute path>\". <reason>" with the reason of errno `error`, or the
// reason given as text.
[[noreturn]] void ThrowOpenError(const std::u16string& path, int error);
[[noreturn]] void ThrowOpenError(const std::u16string& path, std::u16string_view reason);
// "Cannot create file \"<absolute path>\". <reason>".
[[noreturn]] void ThrowCreateError(const std::u16string& path, int error);
[[noreturn]] void ThrowCreateError(const std::u16string& path, std::u16string_view reason);
// EFileChangedError "Cannot convert file \"<absolute path>\". It changed while it was being
// converted".
[[noreturn]] void ThrowFileChanged(const std::u16string& path);
// The same for a file that changed while it was rewritten in place, its former content left in
// `backup`: "... converted; its former content is in \"<backup>\": compare the two files, then
// remove the backup".
[[noreturn]] void ThrowFileChanged(const std::u16string& path, const std::u16string& backup);

}  // namespace cp2::platform
