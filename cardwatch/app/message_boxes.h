// The card tool's message boxes on Qt: the backend of platform/ui.h that
// the program installs, so that its own boxes and those of its token
// access are real windows owned by the window given.
#pragma once

#include "platform/ui.h"

namespace cardwatch {

class CQtMessageBoxes : public platform::CUi {
 public:
  int MessageBox(void* parent, const char* text, const char* title, uint32_t style) override;
};

}  // namespace cardwatch
