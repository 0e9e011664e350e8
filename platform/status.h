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
    status.kind_ = kind == StatusKind::kOk ? StatusKind::kFailed : kind;
    status.message_ = std::move(message);
    status.systemError_ = systemError;
    return status;
  }

  bool ok() const { return kind_ == StatusKind::kOk; }
  bool Is(StatusKind kind) const { return kind_ == kind; }
  StatusKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int systemError() const { return systemError_; }

 private:
  StatusKind kind_ = StatusKind::kOk;
  std::string message_;
  int systemError_ = 0;
};

// A value, or the Status (never ok) that kept it from being made.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}         // NOLINT: a value converts
  Result(Status status) : status_(std::move(status)) {  // NOLINT: so does a failure
    if (status_.ok()) status_ = Status::Error(StatusKind::kFailed, "no value");
  }

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  // The value; only when ok().
  T& value() { return value_; }
  const T& value() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  // The value, moved out; only when ok().
  T Take() { return std::move(value_); }

 private:
  T value_{};
  Status status_;
};
