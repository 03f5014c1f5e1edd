/*
 * Keeps each window as a heap record whose address serves as its handle. Reads through handle 0
 * give zeros and moves do nothing; other handles are followed unchecked, so they must still be
 * live.
 */
#include "platform/com/window.h"

#include <new>

namespace com {
namespace {

WindowRecord* Record(HWND window) { return reinterpret_cast<WindowRecord*>(window); }

}  // namespace

HWND WindowCreate(HWND parent, uint32_t style, const RECT& position) {
  if ((style & WS_CHILD) != 0 && parent == 0) return 0;
  // If memory runs out, the null pointer converts to handle 0.
  auto* record = new (std::nothrow) WindowRecord{parent, style, position};
  return reinterpret_cast<HWND>(record);
}

void WindowDestroy(HWND window) { delete Record(window); }

HWND WindowParent(HWND window) { return window != 0 ? Record(window)->parent : 0; }

uint32_t WindowStyle(HWND window) { return window != 0 ? Record(window)->style : 0; }

RECT WindowPosition(HWND window) { return window != 0 ? Record(window)->position : RECT{}; }

void WindowMove(HWND window, const RECT& position) {
  if (window != 0) Record(window)->position = position;
}

}  // namespace com
