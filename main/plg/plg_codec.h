// The forms in which the plug-in object's parts take values from a page and
// give results back: flag values, certificate texts, Base64 and URL
// encoding into owned texts, and wiping what held data or secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// "1", or "true" or "yes" in any case, sets a flag; anything else clears it.
bool PlgFlagValue(const char* value);
struct PlgFlagName {
  const char* name;
  uint32_t bit;
};
// Sets or clears the bit of the flag the name (any case) names; false for a
// name that is not in the table.
bool PlgSetFlag(std::span<const PlgFlagName> table, const char* name, const char* value, uint32_t* flags);
// Only the text after the last ';' (all of it without one) names a
// certificate, so a record of the "Certificate" enumeration can be given
// back whole.
const char* PlgAfterLastSemicolon(const char* value);

// Each false when memory runs out; out is replaced.
bool PlgBase64Encode(const uint8_t* bytes, size_t length, std::string* out);
bool PlgUrlEncode(const uint8_t* bytes, size_t length, std::string* out);
// PEM armour and characters outside the alphabet are skipped.
bool PlgBase64Decode(const char* text, std::vector<uint8_t>* out);
// "%XX" and '+' as a blank, into bytes.
bool PlgUrlDecode(const char* text, std::vector<uint8_t>* out);

// The bytes are overwritten before the container lets them go.
void PlgWipe(std::string* text);
void PlgWipe(std::vector<uint8_t>* bytes);
