// The token helpers that change tokens, and the certificate table.
#include <cstring>
#include <ctime>
#include <vector>

#include "common/base/helper.h"
#include "common/base/trace.h"
#include "common/der/der_certificate.h"
#include "common/der/der_key_pair.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/pkcs11/pkcs12_import_template.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "common/res/text_ids.h"
#include "platform/clock.h"

namespace {

using helperpkcs11::CSession;

// Counts the terminating zero, so a password holds at most 63 bytes.
constexpr size_t kPasswordSize = 64;
// Room for one certificate's DER. HelperPkcs11NextCertificate passes over a larger one, so a
// certificate of more than 16,384 bytes enters neither the table nor the expiry figure.
constexpr size_t kTableValueSize = 16384;

// A byte buffer wiped when it goes (key data, passwords).
struct CSecret {
  std::vector<uint8_t> bytes;
  ~CSecret() {
    // The data pointer of an empty vector may be null, so only a filled buffer is wiped.
    if (!bytes.empty()) HelperWipe(bytes.data(), bytes.size());
  }
};

// The base slot's read/write session with the user logged in.
CK_RV OpenLoggedIn(void* window, const char* pin, CK_SLOT_ID slot, CSession* session) {
  // PKCS #11 lets token objects be created or destroyed only in a read/write session, hence the
  // true. The login below is made on the base slot too, not on the slot the caller named.
  CK_RV rv = session->Open(HelperCspGetBaseSlot(slot), true);
  if (rv != CKR_OK) {
    Trace("HelperPkcs11 - Failed to open session");
    return rv;
  }
  // With a null pin the host's prompt asks, unless the session is logged in already. On failure
  // the session stays in the caller's CSession, which has to give it up.
  rv = HelperPkcs11EnsureLogin(window, session->get(), CKU_USER, pin, nullptr);
  if (rv != CKR_OK) Trace("HelperPkcs11 - Failed to login session");
  return rv;
}

// Seconds until notAfter (0 when passed), -1 when the time cannot be read.
int64_t SecondsToExpiry(const CDerCertificate& certificate) {
  const DerValue& notAfter = certificate.NotAfter();
  if (notAfter.data == nullptr || notAfter.length < 2) return -1;
  const uint8_t* text = nullptr;
  size_t length = 0;
  // From here text and length cover the content without tag and length bytes; the tag itself is
  // still read from notAfter.data[0] to tell the two time forms apart.
  if (DerGetValue(notAfter.data, notAfter.length, &text, &length, nullptr) != kDerOk) return -1;
  // UTCTime YYMMDDhhmm[ss]Z or GeneralizedTime YYYYMMDDhhmm[ss]Z.
  const bool generalized = notAfter.data[0] == 0x18;
  std::string digits;
  // Reading stops at the 'Z'. A sign of a time zone offset or a point before fractions is no digit
  // and makes the time unreadable (-1).
  for (size_t i = 0; i < length && text[i] != 'Z'; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    digits.push_back(static_cast<char>(text[i]));
  }
  const size_t yearDigits = generalized ? 4 : 2;
  // The digits must be year, month, day, hour and minute, with or without seconds: 10 or 12 for
  // UTCTime, 12 or 14 for GeneralizedTime. This check also keeps each substr and stoi below within
  // the text.
  if (digits.size() != yearDigits + 8 && digits.size() != yearDigits + 10) return -1;
  auto number = [&](size_t at, size_t count) { return std::stoi(digits.substr(at, count)); };
  std::tm when{};
  int year = number(0, yearDigits);
  // The X.509 rule for two-digit years: 49 becomes 2049, 50 becomes 1950.
  if (!generalized) year += year < 50 ? 2000 : 1900;
  // std::tm counts years from 1900 and months from 0, so December 2049 is stored as 149 and 11.
  when.tm_year = year - 1900;
  when.tm_mon = number(yearDigits, 2) - 1;
  when.tm_mday = number(yearDigits + 2, 2);
  when.tm_hour = number(yearDigits + 4, 2);
  when.tm_min = number(yearDigits + 6, 2);
  when.tm_sec = digits.size() == yearDigits + 10 ? number(yearDigits + 8, 2) : 0;
  // The text is in UTC, so timegm is used; mktime would shift the result by the machine's time
  // zone.
  const time_t expiry = timegm(&when);
  const time_t now = static_cast<time_t>(platform::WallNow().seconds);
  return expiry > now ? static_cast<int64_t>(expiry - now) : 0;
}

// Wraps a PKCS #1 RSAPrivateKey so the key codec reads it as the inner key
// of a PKCS #8 structure.
bool DecodeRsaPrivateKey(const std::vector<uint8_t>& der, CDerKeyPair* key, CSecret* wrapped) {
  // A PKCS #1 key is a SEQUENCE (0x30). The upper limit is the largest length that the three
  // length bytes written below can hold.
  if (der.empty() || der[0] != 0x30 || der.size() > 0xFFFFFF) return false;
  std::vector<uint8_t>& out = wrapped->bytes;
  // Builds an OCTET STRING (0x04) around the key with the shortest DER length form. A key of 1,190
  // bytes (0x04A6) gets the header 04 82 04 A6. The buffer belongs to the caller, so the encoded
  // bytes remain in place while the decoded key is used.
  out.push_back(0x04);
  const size_t n = der.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xFF) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else if (n <= 0xFFFF) {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(),
               {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), der.begin(), der.end());
  return key->DecodeRsaKey(out.data(), out.size()) == kDerOk;
}

}  // namespace

CK_RV HelperPkcs11WriteCertificate(void* window, const char* pin, CK_SLOT_ID slot, const uint8_t* data,
                                   size_t length, const char* label) {
  std::vector<uint8_t> der;
  if (!helperpkcs11::DecodeInput(data, length, &der)) {
    Trace("HelperPkcs11 - Failed to decode certificate");
    return CKR_ARGUMENTS_BAD;
  }
  // Tested before any login, so a certificate that is already there costs the user no PIN prompt.
  if (HelperPkcs11FindCertificate(slot, der.data(), der.size())) {
    Trace("HelperPkcs11 - Certificate already exist");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  char name[256] = {};
  if (label != nullptr) {
    std::snprintf(name, sizeof(name), "%s", label);
  } else {
    (void)HelperPkcs11GetCommonName(der.data(), der.size(), name, sizeof(name));
  }
  std::vector<uint8_t> id;
  CK_SESSION_HANDLE keyHandle = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  PinDialogContext found;
  // Looks for the public key (false) on the tokens in slot-list order. When one matches, the
  // certificate takes over its CKA_ID, which is how key and certificate are paired later, and goes
  // to that key's token even if the caller named another slot. Without a match the caller's slot
  // stays and the CKA_ID is empty.
  if (HelperPkcs11FindKeyForCertificate(der.data(), der.size(), false, &found, &keyHandle, &key)) {
    CSession keySession;
    // The search hands over an open session; adopting it makes this block responsible for closing
    // it before the login session is opened.
    keySession.Adopt(keyHandle);
    if (!helperpkcs11::ReadAttribute(keySession.get(), key, CKA_ID, &id, 32)) id.clear();
    slot = found.slot;
  }
  // PKCS #11 asks every X.509 certificate object for its subject.
  CDerCertificate decoded;
  // Done before the login, so data that is no certificate fails without a PIN prompt.
  if (decoded.Decode(der.data(), der.size()) != kDerOk || decoded.Subject().data == nullptr) {
    Trace("HelperPkcs11 - Failed to decode certificate");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CSession session;
  CK_RV rv = OpenLoggedIn(window, pin, slot, &session);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  CK_BBOOL yes = CK_TRUE;
  // The attributes only point at the locals above and at the decoded subject, so der, decoded, id
  // and name must stay unchanged until CreateObject returns.
  CK_ATTRIBUTE attributes[] = {
      {CKA_ID, id.data(), id.size()},
      {CKA_CLASS, &certificateClass, sizeof(certificateClass)},
      {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)},
      {CKA_TOKEN, &yes, sizeof(yes)},
      {CKA_LABEL, name, std::strlen(name)},
      {CKA_VALUE, der.data(), der.size()},
      {CKA_SUBJECT, const_cast<uint8_t*>(decoded.Subject().data), decoded.Subject().length}};
  CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
  // The 7 is the number of entries in the list above and has to change with it.
  rv = WrapperPkcs11().CreateObject(session.get(), attributes, 7, &created);
  session.Close();
  if (rv != CKR_OK) {
    Trace("HelperPkcs11 - Failed to create certificate object");
    return rv;
  }
  (void)HelperPostTaskbarCommand(0);
  return CKR_OK;
}

CK_RV HelperPkcs11ImportPkcs12(void* window, const char* pin, CK_SLOT_ID slot, const uint8_t* data,
                               size_t length, const char* label, const char* password) {
  CSecret pfx;
  if (!helperpkcs11::DecodeInput(data, length, &pfx.bytes)) return CKR_ARGUMENTS_BAD;
  CSession session;
  // The login comes before the password question: a user who cannot log in to the token is never
  // asked for the file's password.
  CK_RV rv = OpenLoggedIn(window, pin, slot, &session);
  if (rv != CKR_OK) return rv;
  CSecret typed;
  // Filled with zeros, so a password copied below without its terminator still ends in one.
  typed.bytes.assign(kPasswordSize, 0);
  char* secret = reinterpret_cast<char*>(typed.bytes.data());
  if (password != nullptr) {
    const size_t n = strnlen(password, kPasswordSize - 1);
    std::memcpy(secret, password, n);
  } else if (HostEnterPassword(window, CommonText::kPfxPassword, secret, kPasswordSize) != 1) {
    // Nothing has been created yet at this point, and the typed buffer is wiped on the way out.
    return CKR_CANCEL;
  }
  // Ends the text whatever the prompt wrote, so that the strlen below stays inside the buffer.
  secret[kPasswordSize - 1] = '\0';
  const char* name = label != nullptr ? label : "";
  // The file is not decoded here: container, password and label go to the token as the attributes
  // of a single object. The template is declared after pfx and typed, so it goes before their
  // buffers are wiped.
  Pkcs12ImportTemplate import(name, std::strlen(name), secret, std::strlen(secret), pfx.bytes.data(),
                              pfx.bytes.size());
  CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
  rv = WrapperPkcs11().CreateObject(session.get(), import.Attributes(), Pkcs12ImportTemplate::Count(),
                                    &created);
  session.Close();
  if (rv != CKR_OK) {
    Trace("HelperPkcs11 - Failed to create pkcs12 object");
    return rv;
  }
  (void)HelperPostTaskbarCommand(0);
  return CKR_OK;
}

CK_RV HelperPkcs11ImportKeyPair(void* window, const char* pin, CK_SLOT_ID slot, const uint8_t* data,
                                size_t length, const char* label) {
  CSecret der;
  CSecret wrapped;
  CDerKeyPair key;
  if (!helperpkcs11::DecodeInput(data, length, &der.bytes) ||
      !DecodeRsaPrivateKey(der.bytes, &key, &wrapped)) {
    Trace("HelperPkcs11 - Bad key data");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // All eight numbers go into the private key's template, so a structure that lacks one is refused
  // before the login.
  for (const DerValue& value : key.values) {
    if (value.data == nullptr || value.length == 0) {
      Trace("HelperPkcs11 - Not private key data");
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  uint8_t id[kHelperKeyIdLength];
  size_t idLength = sizeof(id);
  // Both objects get this SHA-1 of the modulus as CKA_ID, which ties the pair together.
  // HelperPkcs11WriteCertificate later copies it from the public key to a matching certificate.
  // The id array has exactly the 20 bytes needed, so idLength stays 20.
  HelperPkcs11ComputeKeyId(key.values[kRsaModulus].data, key.values[kRsaModulus].length, id, &idLength);
  CSession session;
  CK_RV rv = OpenLoggedIn(window, pin, slot, &session);
  if (rv != CKR_OK) return rv;
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  const char* name = label != nullptr ? label : "";
  // CK_ATTRIBUTE takes non-const pointers although creating an object only reads them. The
  // pointers refer to the decoded key, so key and wrapped must outlive both CreateObject calls.
  auto value = [&](int i) { return const_cast<uint8_t*>(key.values[i].data); };
  auto size = [&](int i) { return static_cast<CK_ULONG>(key.values[i].length); };
  CK_ATTRIBUTE privateKey[] = {{CKA_ID, id, idLength},
                               {CKA_CLASS, &privateClass, sizeof(privateClass)},
                               {CKA_KEY_TYPE, &rsa, sizeof(rsa)},
                               {CKA_TOKEN, &yes, sizeof(yes)},
                               {CKA_LABEL, const_cast<char*>(name), std::strlen(name)},
                               {CKA_SIGN, &yes, sizeof(yes)},
                               {CKA_SIGN_RECOVER, &yes, sizeof(yes)},
                               {CKA_DECRYPT, &yes, sizeof(yes)},
                               {CKA_UNWRAP, &yes, sizeof(yes)},
                               {CKA_MODULUS, value(kRsaModulus), size(kRsaModulus)},
                               {CKA_PUBLIC_EXPONENT, value(kRsaPublicExponent), size(kRsaPublicExponent)},
                               {CKA_PRIVATE_EXPONENT, value(kRsaPrivateExponent), size(kRsaPrivateExponent)},
                               {CKA_PRIME_1, value(kRsaPrime1), size(kRsaPrime1)},
                               {CKA_PRIME_2, value(kRsaPrime2), size(kRsaPrime2)},
                               {CKA_EXPONENT_1, value(kRsaExponent1), size(kRsaExponent1)},
                               {CKA_EXPONENT_2, value(kRsaExponent2), size(kRsaExponent2)},
                               {CKA_COEFFICIENT, value(kRsaCoefficient), size(kRsaCoefficient)},
                               {CKA_PRIVATE, &yes, sizeof(yes)},
                               {CKA_SENSITIVE, &yes, sizeof(yes)},
                               {CKA_EXTRACTABLE, &yes, sizeof(yes)}};
  // The public half repeats the modulus because HelperPkcs11FindKeyForCertificate and
  // HelperPkcs11GetKeyId recognise a certificate's key by it.
  CK_ATTRIBUTE publicKey[] = {{CKA_ID, id, idLength},
                              {CKA_CLASS, &publicClass, sizeof(publicClass)},
                              {CKA_KEY_TYPE, &rsa, sizeof(rsa)},
                              {CKA_TOKEN, &yes, sizeof(yes)},
                              {CKA_LABEL, const_cast<char*>(name), std::strlen(name)},
                              {CKA_VERIFY, &yes, sizeof(yes)},
                              {CKA_VERIFY_RECOVER, &yes, sizeof(yes)},
                              {CKA_ENCRYPT, &yes, sizeof(yes)},
                              {CKA_WRAP, &yes, sizeof(yes)},
                              {CKA_MODULUS, value(kRsaModulus), size(kRsaModulus)},
                              {CKA_PUBLIC_EXPONENT, value(kRsaPublicExponent), size(kRsaPublicExponent)}};
  CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
  // The counts 20 and 11 must match the two lists above. The private key goes first, and when it
  // is refused no public key is written.
  rv = WrapperPkcs11().CreateObject(session.get(), privateKey, 20, &created);
  if (rv != CKR_OK) {
    Trace("HelperPkcs11 - Failed to create private key object");
    return rv;
  }
  rv = WrapperPkcs11().CreateObject(session.get(), publicKey, 11, &created);
  if (rv != CKR_OK) {
    Trace("HelperPkcs11 - Failed to create public key object");
    return rv;
  }
  session.Close();
  (void)HelperPostTaskbarCommand(0);
  return CKR_OK;
}

CK_RV HelperPkcs11DeleteCertificate(void* window, const char* pin, CK_SLOT_ID slot,
                                    const uint8_t* certificate, size_t length) {
  // The chosen token's copy: the same certificate may sit on several tokens.
  CK_SLOT_ID holder = slot;
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  // Both searches hand out an open session. For slot 0 the search also sets holder to the token it
  // found; otherwise holder remains the caller's slot.
  bool found = slot == 0
                   ? HelperPkcs11FindCertificateInAnySlot(certificate, length, &holder, &handle, &object)
                   : HelperPkcs11FindCertificateInSlot(certificate, length, slot, &handle, &object);
  if (!found) {
    Trace("HelperPkcs11 - Failed to find certificate");
    return CKR_FUNCTION_FAILED;
  }
  CSession session;
  // From here the early returns need no closing code of their own, since the CSession holds the
  // handle.
  session.Adopt(handle);
  // As in OpenLoggedIn, login and change take place on the base slot; the search session serves
  // only when the holder is its own base slot.
  if (HelperCspGetBaseSlot(holder) != holder) {
    CK_RV rv = session.Open(HelperCspGetBaseSlot(holder), true);
    if (rv != CKR_OK) {
      Trace("HelperPkcs11 - Failed to open session");
      return rv;
    }
  }
  CK_RV rv = HelperPkcs11EnsureLogin(window, session.get(), CKU_USER, pin, nullptr);
  if (rv != CKR_OK) {
    Trace("HelperPkcs11 - Failed to login session");
    return rv;
  }
  rv = WrapperPkcs11().DestroyObject(session.get(), object);
  session.Close();
  if (rv != CKR_OK) {
    Trace("HelperPkcs11 - Failed to delete object");
    return rv;
  }
  (void)HelperPostTaskbarCommand(0);
  return CKR_OK;
}

bool HelperPkcs11UpdateCertificateTable(uint8_t keyUsageMask, const char* issuerFilters,
                                        const char* subjectFilters, TokenCertEntry* table, size_t size) {
  if (table == nullptr) return false;
  // Only presence in this list keeps an entry: if it comes back empty, each used entry is cleared
  // and nothing is added.
  std::vector<CK_SLOT_ID> slots;
  (void)helperpkcs11::TokenSlots(&slots);
  bool changed = false;
  for (size_t i = 0; i < size; ++i) {
    // A baseSlot of -1 marks a free entry, here and in the search for room below.
    if (table[i].baseSlot == -1) continue;
    bool present = false;
    for (CK_SLOT_ID slot : slots) present = present || slot == table[i].slot;
    if (!present) {
      HelperCspClearCertEntry(&table[i]);
      changed = true;
    }
  }
  std::vector<uint8_t> value(kTableValueSize);
  for (CK_SLOT_ID slot : slots) {
    CSession session;
    // Read-only and without login, so filling the table never asks for a PIN. A token whose
    // session does not open is skipped, but its entries stay because it is still present.
    if (session.Open(slot, false) != CKR_OK) continue;
    uint32_t state = 0;
    char label[256];
    bool modifiable = false;
    size_t valueLength = value.size();
    while (HelperPkcs11NextCertificate(session.get(), value.data(), &valueLength, label, sizeof(label),
                                       &modifiable, &state)) {
      const size_t got = valueLength;
      // The length is capacity in and size out, so it is restored before any continue. Otherwise a
      // certificate of 1,200 bytes would leave room for only 1,200 and the next larger one would
      // be passed over.
      valueLength = value.size();
      CDerCertificate certificate;
      if (certificate.Decode(value.data(), got) != kDerOk) continue;
      // The first bits byte: a two-byte keyUsage keeps its first byte there.
      const DerValue& usage = certificate.KeyUsage();
      // One shared bit is enough: with mask 0xC0 a usage byte of 0x80 passes and 0x20 does not. A
      // certificate without keyUsage passes with any mask, while mask 0 drops those whose usage
      // byte is present.
      if (usage.data != nullptr && usage.length > 0 && (usage.data[0] & keyUsageMask) == 0) continue;
      if (certificate.MatchNameList(kDerSubject, subjectFilters) != 1 ||
          certificate.MatchNameList(kDerIssuer, issuerFilters) != 1) {
        continue;
      }
      bool known = false;
      TokenCertEntry* free = nullptr;
      // The search goes on after the first free entry, because the certificate may be known
      // further down: with entry 0 free and the certificate in entry 2, stopping early would add
      // it twice.
      for (size_t i = 0; i < size && !known; ++i) {
        if (table[i].baseSlot == -1) {
          if (free == nullptr) free = &table[i];
          continue;
        }
        // The lengths are compared first, so memcmp runs only over equally long values. The slot
        // is part of the match: the same certificate on two tokens gets two entries.
        known = table[i].slot == slot && table[i].derLength == got &&
                std::memcmp(table[i].der, value.data(), got) == 0;
      }
      // When the table is full, new certificates are passed over without an error.
      if (known || free == nullptr) continue;
      HelperCspSetCertEntry(free, 0, static_cast<long>(HelperCspGetBaseSlot(slot)), slot, label, value.data(),
                            got, modifiable ? 1 : 0);
      // The entry counts as filled only if it no longer carries the free mark after the call.
      changed = changed || free->baseSlot != -1;
    }
  }
  return changed;
}

int64_t HelperPkcs11GetTokenExpiryDays(CK_SLOT_ID slot) {
  CSession session;
  // A session that cannot be opened gives the same -1 as a token without a suitable certificate.
  if (session.Open(slot, true) != CKR_OK) return -1;
  std::vector<uint8_t> value(kTableValueSize);
  int64_t longest = -1;
  uint32_t state = 0;
  size_t valueLength = value.size();
  while (
      HelperPkcs11NextCertificate(session.get(), value.data(), &valueLength, nullptr, 0, nullptr, &state)) {
    CDerCertificate certificate;
    const DerResult decoded = certificate.Decode(value.data(), valueLength);
    // Restored only after Decode has used the certificate's own length, and before the continue,
    // so that the next call gets the full capacity again.
    valueLength = value.size();
    if (decoded != kDerOk || certificate.IsCA()) continue;
    const int64_t seconds = SecondsToExpiry(certificate);
    // An expired certificate gives 0 and an unreadable time -1, which never beats the starting
    // value. Certificates with 0 and 86,400 seconds left give 86,400; a token with only expired
    // ones gives 0.
    if (seconds > longest) longest = seconds;
  }
  return longest;
}
