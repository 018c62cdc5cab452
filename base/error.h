// The one error type of the codebase: a value that carries one message text
// and the kind of failure it is. An empty message means success. Errors are
// returned beside results and are never thrown across an API. Code that acts
// on a particular failure asks its kind, never its text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// The failures that callers tell apart; every other one is Other.
enum class ErrorKind {
  Ok,                   // success (not None: X11 defines that name)
  Other,                // a failure no caller tells apart by kind
  EndOfFile,            // a read found no byte left
  UnexpectedEndOfFile,  // a read found only part of what it needed
  Cancelled,            // the conversion's cancel request stopped it
  System,               // a system call failed; Errno says with what
  OutOfMemory,
};

// The texts of the kinds that have one text only.
inline constexpr char kEndOfFileText[] = "end of file";
inline constexpr char kUnexpectedEndOfFileText[] = "unexpected end of file";
inline constexpr char kCancelledText[] = "conversion cancelled";
inline constexpr char kOutOfMemoryText[] = "out of memory";

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;
  // A failure of kind Other with the given text; an empty text is success.
  explicit Error(std::string message)
      : message_(std::move(message)), kind_(message_.empty() ? ErrorKind::Ok : ErrorKind::Other) {}
  // A failure of the given kind (errnum for System); an empty text is
  // success, of kind Ok, whatever the kind given.
  Error(ErrorKind kind, std::string message, int errnum = 0)
      : message_(std::move(message)),
        kind_(message_.empty() ? ErrorKind::Ok : kind),
        errno_(message_.empty() ? 0 : errnum) {}

  // True when this holds a failure, so that `if (err) return err;` reads as
  // "on failure".
  explicit operator bool() const { return !message_.empty(); }
  bool ok() const { return message_.empty(); }
  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  // The errno value of a System failure; 0 for any other.
  int Errno() const { return errno_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Ok;
  int errno_ = 0;
};

// The failures of the kinds with one text, each with its text.
Error EndOfFileError();
Error UnexpectedEndOfFileError();
Error CancelledError();
Error OutOfMemoryError();

// A failure whose text is formatted printf-style.
Error Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prefixes a failure with the failing step: "step: message", of the same
// kind. Success stays success.
Error Wrap(std::string_view step, const Error& err);

// The operating system's own text for errnum (strerror), of kind System.
Error OsError(int errnum);

// The operating system's text for errnum after the operation and the path at
// fault: "open /tmp/x: No such file or directory".
Error OsError(std::string_view op, std::string_view path, int errnum);

// A value or the failure that stands in its place.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  // A failure; constructing a Result from a success Error is a bug.
  Result(Error err);  // NOLINT: implicit on purpose

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return err_; }

  // The value; asking a failure for its value is a bug and stops the
  // process with the failure's text.
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }

 private:
  T& checked();
  const T& checked() const;

  std::optional<T> value_;
  Error err_;
};

// Stops the process on an unrecoverable internal state: the message goes to
// standard error and the process exits with status 2 at once, running no
// destructors or exit handlers. Neither allocates memory, so they serve
// when it has run out (Fatalf cuts its message at 1023 bytes).
[[noreturn]] void Fatal(std::string_view message);
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

template <class T>
Result<T>::Result(Error err) : err_(std::move(err)) {
  if (err_.ok()) Fatal("base::Result: constructed from a success error");
}

template <class T>
T& Result<T>::checked() {
  if (!value_) Fatal("base::Result: value of a failure: " + err_.Message());
  return *value_;
}

template <class T>
const T& Result<T>::checked() const {
  if (!value_) Fatal("base::Result: value of a failure: " + err_.Message());
  return *value_;
}

}  // namespace base
