// PINs typed into a dialog: read out of their field once, the field emptied
// and every copy on the way wiped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/helper.h"

class CDlg;

// A text buffer that wipes itself when it goes.
template <size_t N>
class CSecretText {
 public:
  CSecretText() = default;
  ~CSecretText() { Wipe(); }
  CSecretText(const CSecretText&) = delete;
  CSecretText& operator=(const CSecretText&) = delete;

  char* data() { return text_; }
  const char* c_str() const { return text_; }
  static constexpr size_t capacity() { return N; }
  bool empty() const { return text_[0] == '\0'; }
  void Wipe() { HelperWipe(text_, N); }

 private:
  char text_[N] = {};
};

// The text of the dialog's edit field, at most size - 1 bytes cut on a
// character boundary; the field is emptied and the copies Qt handed out
// are wiped. 0 (and an empty buffer) when the field does not exist.
size_t DlgTakeSecret(CDlg& dialog, uint32_t controlId, char* buffer, size_t size);
// Empties the field the same way without reading it.
void DlgClearSecret(CDlg& dialog, uint32_t controlId);
