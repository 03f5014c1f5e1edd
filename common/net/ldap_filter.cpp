// Filter templates filled for one certificate, and the key digest.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/host_services.h"
#include "common/capi/cert_item.h"
#include "common/crypto/sha1.h"
#include "common/der/der_key_pair.h"
#include "common/net/ldap.h"

namespace {

constexpr const char* kSerialPlaceholder = "<cardserialnumber>";
constexpr const char* kKeyIdentifierPlaceholder = "<subjectkeyidentifier>";
constexpr const char* kKeyDigestPlaceholder = "<publickeydigest>";
constexpr const char* kSubjectKeyIdentifier = "2.5.29.14";
constexpr size_t kSerialSize = 32;

// Only the length of word is compared, so text may run on behind it; a shorter text simply differs
// at its terminator.
bool StartsWithNoCase(const char* text, const char* word) {
  return strncasecmp(text, word, std::strlen(word)) == 0;
}

// A filter value as text: the characters that would change the filter's
// meaning become their escaped bytes.
std::string EscapeValue(const char* value) {
  std::string out;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c == '*' || *c == '(' || *c == ')' || *c == '\\') {
      // Room for the backslash, two digits and the terminator: '*' is byte 0x2A, so "a*b" leaves
      // as "a\2ab".
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "\\%02x", static_cast<unsigned char>(*c));
      out += escaped;
    } else {
      out += *c;
    }
  }
  return out;
}

// Bytes as upper-case hexadecimal pairs, each behind a backslash for an
// attribute compared as binary.
std::string HexValue(const uint8_t* bytes, size_t length, bool escaped) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    // The bytes 0A FF become "0AFF", or "\0A\FF" when escaped; the longer form with its terminator
    // fills all four characters.
    char pair[4];
    std::snprintf(pair, sizeof pair, escaped ? "\\%.2X" : "%.2X", bytes[i]);
    out += pair;
  }
  return out;
}

char* Duplicate(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

// Hashes the RSA key data of the certificate with SHA-1. A null certificate, a key that does not
// decode or is not RSA, or a failed hash returns with digest untouched, so its earlier content
// stays.
void LdapKeyDigest(const CertItem* certificate, uint8_t digest[kLdapKeyDigestLength]) {
  if (certificate == nullptr) return;
  const DerValue& publicKey = certificate->certificate.PublicKey();
  CDerKeyPair key;
  if (publicKey.data == nullptr || key.Decode(publicKey.data, publicKey.length) != kDerOk ||
      key.rsaKey.data == nullptr) {
    return;
  }
  Sha1Context context;
  Sha1Init(&context);
  uint8_t out[kSha1DigestLength];
  if (Sha1Update(&context, key.rsaKey.data, key.rsaKey.length) == 0 && Sha1Final(&context, out) == 0) {
    std::memcpy(digest, out, kLdapKeyDigestLength);
  }
}

// Fills the first placeholder only; whatever follows it is copied as it stands. With the serial
// "12*" the template "(sn=<cardserialnumber>)" becomes "(sn=12\2a)". A template without '<' is
// copied whole, and one whose first '<' opens no known placeholder gives null, which includes a
// plain "<=" comparison. The caller releases the result with free.
char* LdapExpandFilter(CK_SLOT_ID slot, const CertItem* certificate, const char* filterTemplate) {
  if (filterTemplate == nullptr) return nullptr;
  const char* placeholder = std::strchr(filterTemplate, '<');
  if (placeholder == nullptr) return Duplicate(filterTemplate);
  std::string value;
  const char* rest = nullptr;
  if (StartsWithNoCase(placeholder, kSerialPlaceholder)) {
    char serial[kSerialSize] = {};
    if (!HostCardSerial(slot, serial, sizeof serial)) return nullptr;
    // Guarantees an end for EscapeValue, which reads up to the terminator, even if the serial
    // filled the buffer.
    serial[kSerialSize - 1] = '\0';
    value = EscapeValue(serial);
    rest = placeholder + std::strlen(kSerialPlaceholder);
  } else {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    uint8_t digest[kLdapKeyDigestLength] = {};
    if (StartsWithNoCase(placeholder, kKeyIdentifierPlaceholder)) {
      if (!CertItemGetExtension(certificate, kSubjectKeyIdentifier, &bytes, &length)) return nullptr;
      rest = placeholder + std::strlen(kKeyIdentifierPlaceholder);
    } else if (StartsWithNoCase(placeholder, kKeyDigestPlaceholder)) {
      LdapKeyDigest(certificate, digest);
      bytes = digest;
      length = sizeof digest;
      rest = placeholder + std::strlen(kKeyDigestPlaceholder);
    } else {
      return nullptr;
    }
    if (bytes == nullptr || length == 0) return nullptr;
    // One ";binary" anywhere in the template, in lower case, switches the value to escaped pairs.
    value = HexValue(bytes, length, std::strstr(filterTemplate, ";binary") != nullptr);
  }
  return Duplicate(std::string(filterTemplate, placeholder) + value + rest);
}
