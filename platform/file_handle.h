// FileHandle: one open file, directory or delete list of the platform
// layer, owned. It closes itself when it goes out of scope; Close() closes
// it earlier and says whether that worked (a write the system kept back
// can fail only there). Moved, never copied: one owner closes it once.
//
// What the handle is open for is its own: its text mode (writes turn each
// LF into CR LF), a directory's place in its enumeration, a list's buffer.
// Only the Platform that opened it reads those (see platform.h).
#pragma once

#include <memory>
#include <utility>

#include "platform/status.h"

class Platform;

// A layer's own state for one handle (a directory being read, a list's
// buffer). Destroyed with the handle.
class HandleState {
 public:
  virtual ~HandleState() = default;
};

class [[nodiscard]] FileHandle {
 public:
  FileHandle() = default;
  // The handle the platform `owner` opened: the system's number for it,
  // whether writes are in text mode, and the layer's state (may be null).
  FileHandle(Platform* owner, long long number, bool text = false,
             std::unique_ptr<HandleState> state = nullptr)
      : owner_(owner), number_(number), text_(text), state_(std::move(state)) {}
  FileHandle(FileHandle&& other) noexcept { *this = std::move(other); }
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      if (IsOpen()) (void)Close();
      owner_ = std::exchange(other.owner_, nullptr);
      number_ = std::exchange(other.number_, -1);
      text_ = std::exchange(other.text_, false);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (IsOpen()) (void)Close();
  }

  bool IsOpen() const { return owner_ != nullptr; }
  explicit operator bool() const { return IsOpen(); }
  // Closes the handle. Its failure is the failure of the last writes: the
  // handle is released all the same. A handle that is not open fails
  // (EBADF), as a descriptor closed already does.
  Status Close();

  // For the platform layer: the system's number, the text mode, the state,
  // and who closes the handle (a wrapping layer takes it over).
  long long Number() const { return number_; }
  bool Text() const { return text_; }
  HandleState* State() const { return state_.get(); }
  Platform* Owner() const { return owner_; }
  void SetOwner(Platform* owner) { owner_ = owner; }
  // Forgets the handle without closing it; returns its state.
  std::unique_ptr<HandleState> Release() {
    owner_ = nullptr;
    number_ = -1;
    text_ = false;
    return std::move(state_);
  }

 private:
  Platform* owner_ = nullptr;
  long long number_ = -1;
  bool text_ = false;
  std::unique_ptr<HandleState> state_;
};
