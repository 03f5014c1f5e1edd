// A secret the user typed, as the bytes the module gets: wiped when it is
// cleared, replaced or destroyed.
#pragma once

#include <string.h>

#include <string>
#include <string_view>
#include <utility>

namespace cardwatch {

class CSecretText {
 public:
  CSecretText() = default;
  explicit CSecretText(std::string bytes) : bytes_(std::move(bytes)) {}
  ~CSecretText() { Clear(); }
  CSecretText(const CSecretText&) = delete;
  CSecretText& operator=(const CSecretText&) = delete;
  CSecretText(CSecretText&& other) noexcept : bytes_(std::move(other.bytes_)) { other.Clear(); }
  CSecretText& operator=(CSecretText&& other) noexcept {
    if (this != &other) {
      Clear();
      bytes_ = std::move(other.bytes_);
      other.Clear();
    }
    return *this;
  }

  void Clear() {
    explicit_bzero(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }
  const char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view view() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace cardwatch
