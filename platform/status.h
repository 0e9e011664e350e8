// The one way a call below main reports how it went: a Status (a kind and a
// message), or a Result that holds either a value or the Status that kept
// it from being made. Every layer returns these, from the platform up; a
// caller that cannot go on returns the Status it got, so that a fatal
// condition travels up to main, where the owned objects' destructors clean
// up and the program ends with the message and code the kind calls for.
#pragma once

#include <string>
#include <utility>

enum class StatusKind {
  kOk,
  kFailed,         // the system refused: the message (and systemError) say why
  kNotFound,       // nothing by that name
  kChanged,        // not (or no longer) the file that was recorded
  kUnsafe,         // someone else could have put or changed what is there
  kUnsafeFile,     // the file itself is another user's, or writable by others
  kExists,         // something is at that name already: it is never replaced
  kWantOfHandles,  // the process or the system has too many files open
  kNoMemory,       // an allocation failed
  kFull,           // a table has no room for more
  kAborted,        // the user stopped the run (ESC)
  kUnsupported,    // the platform or the file system cannot do it
  kInUse,          // some process holds the file open for writing
};

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  static Status Ok() { return Status(); }
  // A failure of kind (never kOk); systemError is the system's error number
  // behind it (errno, GetLastError), 0 when none.
  static Status Error(StatusKind kind, std::string message = std::string(), int systemError = 0) {
    Status status;
    status.Kind = kind == StatusKind::kOk ? StatusKind::kFailed : kind;
    status.Message = std::move(message);
    status.SystemError = systemError;
    return status;
  }

  bool ok() const { return Kind == StatusKind::kOk; }
  bool Is(StatusKind kind) const { return Kind == kind; }
  StatusKind kind() const { return Kind; }
  const std::string& message() const { return Message; }
  int systemError() const { return SystemError; }

 private:
  StatusKind Kind = StatusKind::kOk;
  std::string Message;
  int SystemError = 0;
};

// A value, or the Status (never ok) that kept it from being made.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : Value(std::move(value)) {}          // NOLINT: a value converts
  Result(Status status) : Outcome(std::move(status)) {  // NOLINT: so does a failure
    if (Outcome.ok()) Outcome = Status::Error(StatusKind::kFailed, "no value");
  }

  bool ok() const { return Outcome.ok(); }
  const Status& status() const { return Outcome; }
  // The value; only when ok().
  T& value() { return Value; }
  const T& value() const { return Value; }
  T* operator->() { return &Value; }
  const T* operator->() const { return &Value; }
  T& operator*() { return Value; }
  const T& operator*() const { return Value; }
  // The value, moved out; only when ok().
  T Take() { return std::move(Value); }

 private:
  T Value{};
  Status Outcome;
};
