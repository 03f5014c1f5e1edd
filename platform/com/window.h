// Windows as records: what a container and a control tell each other about
// a window (its parent, its styles, its position rectangle); nothing is
// drawn. A handle is the address of its window's record, so a control in
// one module and its container in another read the same window, as each
// reads an interface through its table. A handle is valid from its
// window's creation until its destruction.
#pragma once

#include <cstdint>

namespace com {

using HWND = intptr_t;  // 0 none, else a window of the same process

struct RECT {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const RECT&, const RECT&) = default;
};

inline constexpr uint32_t WS_OVERLAPPED = 0;
inline constexpr uint32_t WS_CLIPCHILDREN = 0x02000000;
inline constexpr uint32_t WS_CLIPSIBLINGS = 0x04000000;
inline constexpr uint32_t WS_VISIBLE = 0x10000000;
inline constexpr uint32_t WS_CHILD = 0x40000000;

struct WindowRecord {
  HWND parent = 0;
  uint32_t style = 0;
  RECT position;
};

// A new window; 0 for a child without a parent, or no memory.
HWND WindowCreate(HWND parent, uint32_t style, const RECT& position);
void WindowDestroy(HWND window);
// What a window is; 0 (an empty rectangle) for no window.
HWND WindowParent(HWND window);
uint32_t WindowStyle(HWND window);
RECT WindowPosition(HWND window);
void WindowMove(HWND window, const RECT& position);

// An owned window: destroyed when it goes.
class CWindow {
 public:
  CWindow() = default;
  CWindow(const CWindow&) = delete;
  CWindow& operator=(const CWindow&) = delete;
  ~CWindow() { Destroy(); }
  // Makes the window unless there is one already.
  HWND Create(HWND parent, uint32_t style, const RECT& position) {
    if (window_ == 0) window_ = WindowCreate(parent, style, position);
    return window_;
  }
  void Destroy() {
    WindowDestroy(window_);
    window_ = 0;
  }
  HWND get() const { return window_; }

 private:
  HWND window_ = 0;
};

}  // namespace com
