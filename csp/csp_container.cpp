/*
 * Translates container names into token slots and lists the containers the tokens hold. A name is
 * first sorted by its form, which decides whether the slot is found by reader description, by a
 * number in parentheses or by token label. In the label form \label\id, the second part identifies
 * the key, and the enumeration builds its names the same way. Slots are asked from the PKCS #11
 * module on each call; the enumeration keeps its position in the caller's session and slot
 * variables, which must be passed back unchanged.
 */
#include "csp/csp_container.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/helper.h"
#include "common/base/trace.h"
#include "common/capi/helper_csp.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/wrapper_pkcs11.h"

namespace {

constexpr size_t kDescriptionLength = 64;

bool StartsWith(const char* text, const char* head) {
  return std::strncmp(text, head, std::strlen(head)) == 0;
}

// The second backslash of a name that begins with one (searched from its
// second character on), or null.
const char* SecondBackslash(const char* name) {
  // The search starts at the second character, so the leading backslash is not found again.
  if (name == nullptr || name[0] != '\\') return nullptr;
  return std::strchr(name + 1, '\\');
}

// Looks through all slots, also those without a token, and takes the first whose description
// occurs anywhere in the name. The name needs at least four characters, which CspGetNameForm
// ensures.
bool ReaderSlot(const char* name, CK_SLOT_ID* slot) {
  for (CK_SLOT_ID id : CspSlotList(false)) {
    CK_SLOT_INFO info{};
    if (WrapperPkcs11().GetSlotInfo(id, &info) != CKR_OK) continue;
    char description[kDescriptionLength + 1] = {};
    HelperPkcs11CopyPaddedText(info.slotDescription, kDescriptionLength, description, sizeof description);
    // An empty description would be found in every name.
    if (description[0] != '\0' && std::strstr(name + 4, description) != nullptr) {
      *slot = id;
      return true;
    }
  }
  return false;
}

// Reads the number after the last opening parenthesis: a name ending in (3) gives slot 3. Zero and
// a missing number are refused. Whether the slot exists is not checked here.
bool NumberedSlot(const char* name, CK_SLOT_ID* slot) {
  const char* open = std::strrchr(name, '(');
  if (open == nullptr) return false;
  char* end = nullptr;
  const unsigned long number = std::strtoul(open + 1, &end, 10);
  if (end == open + 1 || number == 0) return false;
  *slot = number;
  return true;
}

// Asks only slots with a token, since the label belongs to the token. With equal labels the first
// slot in the list wins.
bool LabelledSlot(const char* name, CK_SLOT_ID* slot) {
  const std::string label = CspNameLabel(name);
  for (CK_SLOT_ID id : CspSlotList(true)) {
    CK_TOKEN_INFO info{};
    if (WrapperPkcs11().GetTokenInfo(id, &info) != CKR_OK) continue;
    if (CspLabelMatches(label, info.label, sizeof info.label)) {
      *slot = id;
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<CK_SLOT_ID> CspSlotList(bool tokenPresent) {
  CK_ULONG count = 0;
  if (WrapperPkcs11().GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, nullptr, &count) != CKR_OK || count == 0)
    return {};
  std::vector<CK_SLOT_ID> slots(count);
  if (WrapperPkcs11().GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, slots.data(), &count) != CKR_OK)
    return {};
  // The second call may report fewer slots than the first if one went away in between. The unused
  // zero entries must not pass for slots.
  slots.resize(std::min<size_t>(count, slots.size()));
  return slots;
}

CspNameForm CspGetNameForm(const char* name) {
  if (name == nullptr) return CspNameForm::kNone;
  const size_t length = std::strlen(name);
  if (length >= 5 && StartsWith(name, kCspReaderPrefix)) return CspNameForm::kReader;
  // Tested before the label form, so \Card\key (2) is taken as slot number 2 and not as label
  // Card.
  if (length > 0 && name[length - 1] == ')') return CspNameForm::kSlotNumber;
  if (length >= 4 && SecondBackslash(name) != nullptr) return CspNameForm::kLabel;
  return CspNameForm::kNone;
}

// \Card\key1 gives Card. A name without a second backslash gives an empty label.
std::string CspNameLabel(const char* name) {
  const char* second = SecondBackslash(name);
  return second != nullptr ? std::string(name + 1, second) : std::string();
}

std::string CspContainerIdentifier(const char* name) {
  if (name == nullptr) return {};
  const char* second = SecondBackslash(name);
  // \Card\key1 gives key1. Without a second backslash the whole name is the identifier, including
  // a leading backslash.
  return second != nullptr ? std::string(second + 1) : std::string(name);
}

bool CspLabelMatches(const std::string& text, const CK_UTF8CHAR* field, size_t fieldLength) {
  if (text.size() > fieldLength) return false;
  size_t length = fieldLength;
  while (length > 0 && field[length - 1] == ' ') --length;
  // The field is padded with blanks. For a token labelled Card, the text Card matches and Car is
  // too short. Card with trailing blanks matches too, because the comparison runs over the full
  // text.
  return text.size() >= length && std::memcmp(text.data(), field, text.size()) == 0;
}

bool CspGetContainerSlot(const char* name, CK_SLOT_ID* slot) {
  *slot = 0;
  switch (CspGetNameForm(name)) {
    case CspNameForm::kReader:
      return ReaderSlot(name, slot);
    case CspNameForm::kSlotNumber:
      return NumberedSlot(name, slot);
    case CspNameForm::kLabel:
      return LabelledSlot(name, slot);
    case CspNameForm::kNone:
      break;
  }
  return false;
}

// An existing slot is used first. A soft token is created only for a name in label form with a
// non-empty label, so a missing reader or slot number never creates one.
bool CspCreateContainerToken(const char* name, CK_SLOT_ID* slot) {
  if (CspGetContainerSlot(name, slot)) return true;
  if (CspGetNameForm(name) != CspNameForm::kLabel) return false;
  const std::string label = CspNameLabel(name);
  if (label.empty()) return false;
  char path[kHelperPathSize] = {};
  CK_SLOT_ID made = 0;
  if (HelperPkcs11CreateSoftToken(1, label.c_str(), -1, -1, -1, path, sizeof path, &made) != CKR_OK)
    return false;
  *slot = made;
  return true;
}

bool CspGetNextSlot(CK_SLOT_ID* slot) {
  const std::vector<CK_SLOT_ID> slots = CspSlotList(true);
  if (slots.empty()) return false;
  // kCspNoSlot starts the walk at the first slot with a token. Later calls look for the current
  // slot and step on; the last slot, or one no longer listed, ends the walk.
  if (*slot == kCspNoSlot) {
    *slot = slots.front();
    return true;
  }
  for (size_t i = 0; i + 1 < slots.size(); ++i) {
    if (slots[i] == *slot) {
      *slot = slots[i + 1];
      return true;
    }
  }
  return false;
}

CK_SESSION_HANDLE CspOpenNextSlotSession(CK_SLOT_ID* slot) {
  const CK_SLOT_ID base = HelperCspGetBaseSlot(*slot);
  *slot = *slot == base ? *slot + 1 : base;
  CK_SESSION_HANDLE session = 0;
  if (WrapperPkcs11().OpenSession(*slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session) !=
      CKR_OK)
    return 0;
  return session;
}

// Returns one container name per call. A session of 0 means that the next slot is to be opened;
// otherwise the search already running in that session continues. False ends the enumeration,
// whether the slots are used up or a call failed.
bool CspEnumContainers(char* name, size_t size, CK_SESSION_HANDLE* session, CK_SLOT_ID* slot) {
  CWrapperPkcs11& w = WrapperPkcs11();
  for (;;) {
    if (*session == 0) {
      if (!CspGetNextSlot(slot)) return false;
      if (w.OpenSession(*slot, CKF_SERIAL_SESSION, nullptr, nullptr, session) != CKR_OK) {
        *session = 0;
        return false;
      }
      CK_OBJECT_CLASS publicKey = CKO_PUBLIC_KEY;
      CK_BBOOL untrusted = CK_FALSE;
      CK_ATTRIBUTE search[] = {{CKA_CLASS, &publicKey, sizeof publicKey},
                               {CKA_TRUSTED, &untrusted, sizeof untrusted}};
      if (w.FindObjectsInit(*session, search, 2) != CKR_OK) return false;
    }
    CK_TOKEN_INFO token{};
    if (w.GetTokenInfo(*slot, &token) != CKR_OK) return false;
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    if (w.FindObjects(*session, &object, 1, &found) != CKR_OK) return false;
    // This token has no more keys. With the session back at 0, the next round moves on to the
    // following slot.
    if (found == 0) {
      w.CloseSession(*session);
      *session = 0;
      continue;
    }
    uint8_t id[kCspIdLength] = {};
    CK_ATTRIBUTE attribute = {CKA_ID, id, sizeof id};
    if (w.GetAttributeValue(*session, object, &attribute, 1) != CKR_OK) return false;
    char label[kCspLabelLength + 1] = {};
    HelperPkcs11CopyPaddedText(token.label, sizeof token.label, label, sizeof label);
    std::string text = std::string("\\") + label + "\\";
    // The id is appended by its length because it has no terminating zero.
    text.append(reinterpret_cast<const char*>(id), attribute.ulValueLen);
    // Equality is refused too, since the terminating zero needs one more byte: a buffer of 10
    // takes a name of 9 characters.
    if (text.size() >= size) {
      Trace("CSP - Internal container buffer too small");
      return false;
    }
    std::memcpy(name, text.c_str(), text.size() + 1);
    return true;
  }
}

bool DeleteKeySet(CspContext& context) {
  Trace("CSP - DeleteKeySet ...");
  for (DWORD keySpec : {capi::AT_SIGNATURE, capi::AT_KEYEXCHANGE}) {
    CK_OBJECT_HANDLE key = 0, certificate = 0;
    // A container may hold only one of the two keys, so a missing one is skipped.
    if (!CspFindContainerKey(context, keySpec, false, &key)) continue;
    if (CspGetContainerCertificate(context, key, &certificate)) {
      (void)HelperPkcs11DeleteCertificate(reinterpret_cast<void*>(context.parentWindow), nullptr,
                                          context.slot, context.certificate.data(),
                                          context.certificate.size());
    }
    // Emptied after each key, so the second round does not start with the certificate of the
    // first.
    context.certificate.clear();
  }
  Trace("CSP - DeleteKeySet ... done");
  return true;
}

uint8_t* CspReverseBytes(uint8_t* bytes, size_t length) {
  // Null and lengths below 2 are left alone, as there is nothing to swap.
  if (bytes != nullptr && length >= 2) HelperReverseBytes(bytes, length);
  return bytes;
}
