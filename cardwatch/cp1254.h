// Code page 1254 (Turkish), the code page of the card's texts and of the
// PINs the card tool hands to its module; UTF-8 everywhere else.
#pragma once

#include <string>
#include <string_view>

namespace cardwatch {

// False (out unchanged) for text that is not UTF-8 or holds a character
// the code page lacks.
bool Utf8ToCp1254(std::string_view utf8, std::string* out);
// Bytes the code page leaves undefined become U+FFFD.
std::string Cp1254ToUtf8(std::string_view text);
// The text itself when it is UTF-8 already, else read as code page 1254:
// for labels and descriptions a module may give in either.
std::string DisplayText(std::string_view text);

}  // namespace cardwatch
