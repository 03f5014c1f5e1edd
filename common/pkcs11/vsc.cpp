/*
 * Reads and rewrites a soft token's info object and checks new PINs. The object's value is three
 * bytes, the minimum and maximum PIN length and the PIN type, followed by the name. Reading and
 * writing both find the object, fetch its value over the session the search left open, and close
 * that session. VscCheckNewPin touches no token: it checks the length, then applies the rules the
 * PIN type selects to a lower-cased copy.
 */
#include "common/pkcs11/vsc.h"

#include <cstring>
#include <vector>

#include "common/base/config.h"
#include "common/base/trace.h"
#include "common/pkcs11/pkcs11_api.h"
#include "common/pkcs11/wrapper_pkcs11.h"

namespace {

// Each run also stands here reversed because the search only reads forward. The spaces keep runs
// apart: without the first one, "899" would match across the end of one run and the start of the
// next.
constexpr const char kForbiddenSequences[] =
    "0123456789 9876543210 abcdefghijklmnopqrstuvwxyz zyxwvutsrqponmlkjihgfedcba qwertyuiop poiuytrewq "
    "asdfghjkl lkjhgfdsa zxcvbnm mnbvcxz qaz zaq wsx xsw edc cde rfv vfr tgb bgt yhn nhy ujm mju esz zse "
    "rdx xdr tfc cft ygv vgy uhb bhu ijn nji okm mko ";

// Changes ASCII letters only, whatever the locale; bytes of UTF-8 characters pass through.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A lower-cased copy of a PIN, wiped when it goes.
class CPinCopy {
 public:
  // Sized once and never grown, so no reallocation leaves an unwiped copy behind.
  CPinCopy(const char* pin, size_t length) : bytes_(length) {
    for (size_t i = 0; i < length; ++i) bytes_[i] = Lower(pin[i]);
  }
  ~CPinCopy() {
    // volatile keeps the compiler from dropping these writes as dead just before the memory is
    // freed.
    volatile char* p = bytes_.data();
    for (size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
  }
  CPinCopy(const CPinCopy&) = delete;
  CPinCopy& operator=(const CPinCopy&) = delete;
  const char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<char> bytes_;
};

// The length of a cut of at most max bytes that ends on a character boundary.
size_t Utf8Cut(const std::string& text, size_t max) {
  if (text.size() <= max) return text.size();
  // With max 32 and a two-byte character at offsets 31 and 32, the byte at 32 is a continuation
  // byte, so the cut moves back to 31 and drops the whole character.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// The info value read through the session: true with 3 to 35 bytes.
bool ReadInfoValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, uint8_t value[kVscInfoMaxLength],
                   size_t* length) {
  CK_ATTRIBUTE attribute = {CKA_VALUE, value, kVscInfoMaxLength};
  // The length is judged only after CKR_OK, since a failed read need not leave a usable one.
  if (WrapperPkcs11().GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen < kVscInfoMinLength || attribute.ulValueLen > kVscInfoMaxLength) {
    Trace("VSC - Failed to get token info object value");
    return false;
  }
  *length = attribute.ulValueLen;
  return true;
}

}  // namespace

bool VscFindInfoObject(CK_SLOT_ID slot, CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object) {
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  CK_SESSION_HANDLE opened = 0;
  bool found = false;
  // Read/write because VscWriteTokenInfo sets the value over this same session.
  if (wrapper.OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &opened) == CKR_OK) {
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &data, sizeof(data)},
                             {CKA_TOKEN, &yes, 1},
                             {CKA_MODIFIABLE, &yes, 1},
                             {CKA_LABEL, const_cast<char*>(kVscInfoLabel), std::strlen(kVscInfoLabel)}};
    // Room for two handles is enough to notice a duplicate: a count of 2 means the object is not
    // unique and is treated as not found.
    CK_OBJECT_HANDLE handles[2] = {};
    CK_ULONG count = 0;
    if (wrapper.FindObjectsInit(opened, search, 4) == CKR_OK) {
      found = wrapper.FindObjects(opened, handles, 2, &count) == CKR_OK && count == 1;
      (void)wrapper.FindObjectsFinal(opened);
    }
    if (found) {
      *session = opened;
      *object = handles[0];
      return true;
    }
    (void)wrapper.CloseSession(opened);
  }
  Trace("VSC - Failed to find token info object");
  return false;
}

bool VscReadTokenInfo(CK_SLOT_ID slot, SoftTokenEntry* entry) {
  entry->name.clear();
  entry->logoutAfterSign = 0;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE object = 0;
  if (VscFindInfoObject(slot, &session, &object)) {
    // If the read fails without writing here, these bytes decode to limits 2 and 32, no logout bit
    // and an empty name.
    uint8_t value[kVscInfoMaxLength] = {2, 32, 0};
    size_t length = kVscInfoMinLength;
    if (!ReadInfoValue(session, object, value, &length)) length = kVscInfoMinLength;
    SoftTokenInfoValue info;
    (void)VscDecodeInfo(value, length, &info);
    entry->logoutAfterSign = (info.pinType & kVscLogoutAfterSign) != 0 ? 1 : 0;
    entry->name = info.name.substr(0, Utf8Cut(info.name, kVscNameMaxLength));
    (void)WrapperPkcs11().CloseSession(session);
  }
  // The entry's name and flag stay set even when false is returned from here on. The soft tokens'
  // keys count from 1: slot 100 reads "1", slot 103 reads "4".
  if (slot < 100) return false;
  char path[260] = {};
  if (ConfigGetString("Soft Tokens", std::to_string(slot - 99).c_str(), path, sizeof(path)) != kConfigOk) {
    return false;
  }
  entry->path = path;
  return true;
}

bool VscWriteTokenInfo(CK_SLOT_ID slot, const SoftTokenEntry& entry) {
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE object = 0;
  if (!VscFindInfoObject(slot, &session, &object)) return false;
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  uint8_t value[kVscInfoMaxLength];
  size_t length = 0;
  bool written = false;
  // The old value is needed first, because the PIN limits and type are carried over from it. If it
  // cannot be read, nothing is written.
  if (ReadInfoValue(session, object, value, &length)) {
    SoftTokenInfoValue info;
    (void)VscDecodeInfo(value, length, &info);
    // Replaces bit 7 and keeps the rest: 0x02 with logout becomes 0x82, 0x83 without it becomes
    // 0x03.
    info.pinType = static_cast<uint8_t>((info.pinType & 0x7F) | (entry.logoutAfterSign != 0 ? 0x80 : 0));
    info.name = entry.name;
    // Encoding over the old value is fine because info holds its own copies. The returned length
    // makes the object shrink or grow with the name.
    CK_ATTRIBUTE attribute = {CKA_VALUE, value, VscEncodeInfo(info, value)};
    written = wrapper.SetAttributeValue(session, object, &attribute, 1) == CKR_OK;
    if (!written) Trace("VSC - Failed to set token info object value");
  }
  (void)wrapper.CloseSession(session);
  return written;
}

bool VscDecodeInfo(const uint8_t* value, size_t length, SoftTokenInfoValue* info) {
  // On false, info is left untouched.
  if (value == nullptr || length < kVscInfoMinLength || length > kVscInfoMaxLength) return false;
  info->minPinLength = value[0];
  info->maxPinLength = value[1];
  info->pinType = value[2];
  // The name has no terminator; its length is what remains after three bytes, so 3 gives an empty
  // name and 35 gives 32 bytes.
  info->name.assign(reinterpret_cast<const char*>(value + 3), length - 3);
  return true;
}

size_t VscEncodeInfo(const SoftTokenInfoValue& info, uint8_t out[kVscInfoMaxLength]) {
  out[0] = info.minPinLength;
  out[1] = info.maxPinLength;
  out[2] = info.pinType;
  const size_t name = Utf8Cut(info.name, kVscNameMaxLength);
  std::memcpy(out + 3, info.name.data(), name);
  return 3 + name;
}

bool VscCheckDigits(const char* pin, size_t length, unsigned minimum, unsigned maximum) {
  unsigned digits = 0;
  for (size_t i = 0; i < length; ++i) {
    if (pin[i] >= '0' && pin[i] <= '9') ++digits;
  }
  if (digits < minimum || digits > maximum) {
    Trace("VSC - New pin invalid, must have %u to %u digits", minimum, maximum);
    return false;
  }
  return true;
}

// The PIN's characters stay out of the trace: the reason and its position
// tell enough.
bool VscCheckRepeats(const char* pin, size_t length) {
  bool found = false;
  // Written as i + 2 < length because length - 2 would wrap around for fewer than three
  // characters.
  for (size_t i = 0; i + 2 < length;) {
    if (pin[i] == pin[i + 1] && pin[i] == pin[i + 2]) {
      Trace("VSC - New pin invalid (a character three times at position %zu not allowed)", i + 1);
      found = true;
      // Skips the whole triple, so "aaaa" is traced once and "aaaaaa" twice, at positions 1 and 4.
      i += 3;
    } else {
      ++i;
    }
  }
  return found;
}

bool VscCheckSequences(const char* pin, size_t length) {
  bool found = false;
  // Leaves out the terminator, so no window of the text includes it.
  const size_t textLength = sizeof(kForbiddenSequences) - 1;
  for (size_t i = 0; i + 2 < length; ++i) {
    // Lower-cased here too, so a direct caller may pass mixed case: "1aBC9" is reported at
    // position 2.
    const char window[3] = {Lower(pin[i]), Lower(pin[i + 1]), Lower(pin[i + 2])};
    for (size_t t = 0; t + 2 < textLength; ++t) {
      if (std::memcmp(kForbiddenSequences + t, window, 3) == 0) {
        Trace("VSC - New pin invalid (a listed sequence at position %zu not allowed)", i + 1);
        found = true;
        break;
      }
    }
  }
  return found;
}

CK_RV VscCheckNewPin(const char* pin, size_t length, unsigned minimum, unsigned maximum, uint8_t type) {
  // Null with length 0 goes on, as the copy then reads nothing; the length check decides.
  if (pin == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
  const CPinCopy copy(pin, length);
  if (length < minimum || length > maximum) {
    Trace("VSC - New pin too short or too long (%u -> %u)", minimum, maximum);
    return CKR_PIN_LEN_RANGE;
  }
  // Bit 7 is the logout flag and no part of the rule: 0x82 is checked as rule 2.
  const unsigned rule = type & 0x7F;
  bool allowed = true;
  // Rule 2 applies all the checks, rule 3 leaves out the sequences, and any other type is held to
  // the length alone.
  if (rule == 2 || rule == 3) {
    const unsigned half = static_cast<unsigned>(length / 2);
    // At most half may be digits, rounded down: 3 of 7. The two helpers answer in opposite senses,
    // true for good digits but true for a repeat found. On the lower-cased copy "aAa" counts as a
    // repeat.
    allowed = VscCheckDigits(copy.data(), copy.size(), 0, half) && !VscCheckRepeats(copy.data(), copy.size());
    if (allowed && rule == 2) allowed = !VscCheckSequences(copy.data(), copy.size());
  }
  if (!allowed) {
    Trace("VSC - New pin not allowed");
    return CKR_PIN_INVALID;
  }
  return CKR_OK;
}
