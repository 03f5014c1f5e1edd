// Text that holds a PIN or password: its bytes are wiped whenever it
// changes or goes, so no copy is left behind in freed memory.
#pragma once

#include <string.h>

#include <cstddef>
#include <string>
#include <utility>

class CSecretText {
 public:
  CSecretText() = default;
  explicit CSecretText(const char* text) { Assign(text); }
  ~CSecretText() { Clear(); }
  CSecretText(const CSecretText&) = delete;
  CSecretText& operator=(const CSecretText&) = delete;

  // Room for this many bytes without moving the text later.
  void Reserve(size_t size) {
    if (size <= text_.capacity()) return;
    std::string bigger;
    bigger.reserve(size);
    bigger = text_;
    Clear();
    text_ = std::move(bigger);
  }
  void Assign(const char* text) {
    Clear();
    if (text == nullptr) return;
    Reserve(strlen(text) + 1);
    text_ = text;
  }
  void Append(const char* data, size_t length) {
    Reserve(text_.size() + length + 1);
    text_.append(data, length);
  }
  void Clear() {
    explicit_bzero(text_.data(), text_.capacity());
    text_.clear();
  }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  const char* c_str() const { return text_.c_str(); }
  // Null when empty: the form of "no text".
  const char* OrNull() const { return text_.empty() ? nullptr : text_.c_str(); }

 private:
  std::string text_;
};
