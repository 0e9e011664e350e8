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
      : OwnerPlatform(owner), SystemNumber(number), TextMode(text), LayerState(std::move(state)) {}
  FileHandle(FileHandle&& other) noexcept { *this = std::move(other); }
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      if (IsOpen()) (void)Close();
      OwnerPlatform = std::exchange(other.OwnerPlatform, nullptr);
      SystemNumber = std::exchange(other.SystemNumber, -1);
      TextMode = std::exchange(other.TextMode, false);
      LayerState = std::move(other.LayerState);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (IsOpen()) (void)Close();
  }

  bool IsOpen() const { return OwnerPlatform != nullptr; }
  explicit operator bool() const { return IsOpen(); }
  // Closes the handle. Its failure is the failure of the last writes: the
  // handle is released all the same. A handle that is not open fails
  // (EBADF), as a descriptor closed already does.
  Status Close();

  // For the platform layer: the system's number, the text mode, the state,
  // and who closes the handle (a wrapping layer takes it over).
  long long Number() const { return SystemNumber; }
  bool Text() const { return TextMode; }
  HandleState* State() const { return LayerState.get(); }
  Platform* Owner() const { return OwnerPlatform; }
  void SetOwner(Platform* owner) { OwnerPlatform = owner; }
  // Forgets the handle without closing it; returns its state.
  std::unique_ptr<HandleState> Release() {
    OwnerPlatform = nullptr;
    SystemNumber = -1;
    TextMode = false;
    return std::move(LayerState);
  }

 private:
  Platform* OwnerPlatform = nullptr;
  long long SystemNumber = -1;
  bool TextMode = false;
  std::unique_ptr<HandleState> LayerState;
};
