// The smart-card logon certificate: its enhanced key usage and the user
// principal name in its subject alternative name.
#include <cstring>

#include "common/capi/helper_csp.h"
#include "common/der/der.h"

namespace {

constexpr const char* kEnhancedKeyUsage = "2.5.29.37";
constexpr const char* kSubjectAltName = "2.5.29.17";
constexpr const char* kSmartCardLogon = "1.3.6.1.4.1.311.20.2.2";
constexpr uint8_t kOtherName = 0xA0;
// The same byte as kOtherName but one level deeper: there it selects the kind of general name,
// here it wraps the value inside the otherName.
constexpr uint8_t kExplicitValue = 0xA0;
constexpr uint8_t kUtf8String = 0x0C;
constexpr uint8_t kPrintableString = 0x13;
// Content below this limit holds only elements whose lengths DER writes in one byte, the form
// OtherNameString reads.
constexpr size_t kOtherNameLimit = 128;

// The content of the extension's value: the OCTET STRING's inner TLV's
// content (a SEQUENCE of usages or of general names).
bool ExtensionSequence(const capi::CCertContext& context, const char* oid, const uint8_t** content,
                       size_t* length) {
  const uint8_t* value = nullptr;
  size_t valueLength = 0;
  if (context.Decoded().GetExtension(oid, &value, &valueLength) != kDerOk || value == nullptr) return false;
  const uint8_t* octets = nullptr;
  size_t octetsLength = 0;
  // The length test comes first so that value[0] is read only when a tag and a length byte exist;
  // the same holds for octets below.
  if (valueLength < 2 || value[0] != kDerOctetString ||
      DerGetValue(value, valueLength, &octets, &octetsLength, nullptr) != kDerOk)
    return false;
  if (octetsLength < 2 || octets[0] != kDerSequence) return false;
  return DerGetValue(octets, octetsLength, content, length, nullptr) == kDerOk;
}

// The string of an otherName's content: its type identifier, then the
// explicit [0] tag with its one-byte length, then a UTF8String or a
// PrintableString with a one-byte length, all inside the element.
bool OtherNameString(const uint8_t* content, size_t length, const uint8_t** text, size_t* textLength) {
  const uint8_t* position = content;
  size_t left = length;
  DerValue type;
  // DerNextElement moves position and left past the type identifier, so the checks below start at
  // the explicit tag.
  if (left < 2 || position[0] != kDerOid || DerNextElement(&position, &left, &type) != kDerOk) return false;
  // Two headers of two bytes each need at least 4 bytes, which also keeps left - 2 from wrapping.
  // For A0 07 0C 05 and five characters, left is 9, the outer length 7 fits in 7 and the inner
  // length 5 fits in 5.
  if (left < 4 || position[0] != kExplicitValue || position[1] >= 0x80 || position[1] > left - 2)
    return false;
  const uint8_t* inner = position + 2;
  const size_t innerLength = position[1];
  if (innerLength < 2 || (inner[0] != kUtf8String && inner[0] != kPrintableString) || inner[1] >= 0x80 ||
      inner[1] > innerLength - 2)
    return false;
  *text = inner + 2;
  *textLength = inner[1];
  return true;
}

}  // namespace

bool HelperCspHasEnhancedKeyUsage(const capi::CCertContext& context, const char* oid) {
  const uint8_t* content = nullptr;
  size_t left = 0;
  if (oid == nullptr || !ExtensionSequence(context, kEnhancedKeyUsage, &content, &left)) return false;
  while (left > 0) {
    DerValue usage;
    // A malformed element ends the search with false, as the start of the next one is then
    // unknown.
    if (DerNextElement(&content, &left, &usage) != kDerOk) return false;
    char text[kDerOidTextSize] = {};
    // data[0] is the element's tag. A usage that does not convert to text is passed over and the
    // search goes on.
    if (usage.data[0] == kDerOid && DerOidToText(usage.data, usage.length, text, sizeof text) == kDerOk &&
        std::strcmp(text, oid) == 0)
      return true;
  }
  return false;
}

bool HelperCspGetLogonUpn(const uint8_t* der, size_t length, char* text, size_t size) {
  if (text == nullptr || size == 0) return false;
  // Emptied before any test, so a failure further on leaves an empty text and the final return can
  // judge by its first character.
  text[0] = '\0';
  capi::CertContextPtr context = der != nullptr ? capi::CCertContext::Create(der, length) : nullptr;
  if (!context || !HelperCspHasEnhancedKeyUsage(*context, kSmartCardLogon)) return false;
  const uint8_t* names = nullptr;
  size_t left = 0;
  if (!ExtensionSequence(*context, kSubjectAltName, &names, &left)) return false;
  while (left > 0) {
    DerValue name;
    if (DerNextElement(&names, &left, &name) != kDerOk) return false;
    const uint8_t* content = nullptr;
    size_t contentLength = 0;
    // Other kinds of general name, and an otherName that is too long or not of the expected shape,
    // are skipped rather than ending the search.
    if (name.data[0] != kOtherName ||
        DerGetValue(name.data, name.length, &content, &contentLength, nullptr) != kDerOk ||
        contentLength >= kOtherNameLimit)
      continue;
    const uint8_t* upn = nullptr;
    size_t upnLength = 0;
    if (!OtherNameString(content, contentLength, &upn, &upnLength)) continue;
    if (upnLength < size) {
      std::memcpy(text, upn, upnLength);
      text[upnLength] = '\0';
    }
    // The first usable otherName settles the result even if it did not fit: 16 bytes with a size
    // of 16 leave text empty and give false, with no look at later names.
    break;
  }
  return text[0] != '\0';
}
