// BSTR: a UTF-16 text with its byte length in the four bytes before the
// first character and a terminating zero after the last. A null BSTR is a
// valid empty text. Texts cross to the suite's 8-bit side as UTF-8 (its
// "ANSI" code set); invalid UTF-8 becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace com {

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

// null for no memory; a null text gives an empty BSTR, not a null one.
BSTR BstrAlloc(const OLECHAR* text);
BSTR BstrAllocLen(const OLECHAR* text, size_t length);  // text may be null: zeros
void BstrFree(BSTR text);
// Characters (not counting the terminator); 0 for null.
size_t BstrLen(BSTR text);
std::u16string_view BstrView(BSTR text);

BSTR BstrFromUtf8(std::string_view text);
std::string BstrToUtf8(BSTR text);
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Case-insensitive comparison of ASCII letters, as names are matched.
bool NamesEqual(std::u16string_view a, std::u16string_view b);

// An owned BSTR.
class CBstr {
 public:
  CBstr() = default;
  explicit CBstr(std::string_view utf8) : text_(BstrFromUtf8(utf8)) {}
  CBstr(const CBstr&) = delete;
  CBstr& operator=(const CBstr&) = delete;
  CBstr(CBstr&& other) noexcept : text_(other.Detach()) {}
  CBstr& operator=(CBstr&& other) noexcept {
    Attach(other.Detach());
    return *this;
  }
  ~CBstr() { BstrFree(text_); }
  BSTR get() const { return text_; }
  BSTR* Out() {
    Attach(nullptr);
    return &text_;
  }
  void Attach(BSTR text) {
    BstrFree(text_);
    text_ = text;
  }
  BSTR Detach() {
    BSTR text = text_;
    text_ = nullptr;
    return text;
  }
  std::string Utf8() const { return BstrToUtf8(text_); }

 private:
  BSTR text_ = nullptr;
};

}  // namespace com
