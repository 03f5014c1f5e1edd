// Text copies shared by the certificate items and the store helpers.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/encode.h"

// Copies the text when it is shorter than the capacity.
inline bool CertCopyIfFits(const std::string& text, char* out, size_t capacity) {
  if (out == nullptr || text.size() >= capacity) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

inline std::string CertUtf8ToAnsi(const std::string& utf8) {
  char* converted = nullptr;
  Utf8ToAnsi(utf8.c_str(), &converted);
  std::string text = converted != nullptr ? converted : "";
  std::free(converted);
  return text;
}
