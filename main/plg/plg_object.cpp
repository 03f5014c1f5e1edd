/*
 * Turns a page's CKA_ properties into a PKCS#11 attribute template and creates, destroys, updates
 * or reads the matching token object. SetProperty parses each text into template_; Invoke and
 * GetProperty then locate the object through FindObject, and the three commands make their change
 * in ChangeAndClear. Parsing and reading share flags_, so the encoding flags must be set before
 * the attributes they apply to. The host decides about keys, passwords and borrowed logins, and
 * its refusal ends the search or login. A command ends with Clear, so template and password must
 * be set again for the next one; GetProperty leaves them in place.
 */
#include "main/plg/plg_object.h"

#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/base/helper.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/pkcs11/pkcs11_names.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/plg/plg_codec.h"

namespace {

using helperpkcs11::CSession;

// What GetCkaType's answer is compared with: for such a name SetProperty does nothing and
// GetProperty returns nullptr.
constexpr CK_ATTRIBUTE_TYPE kUnknownType = 0xFFFFFFFF;
// What a page hears of a refused search or login; the refusal itself is
// told by a flag, never by the code, which a module answers too.
constexpr CK_RV kRefused = CKR_FUNCTION_FAILED;

// The attributes whose numeric form is "0x" and eight hexadecimal digits.
constexpr CK_ATTRIBUTE_TYPE kNumberTypes[] = {CKA_CLASS,        CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE,
                                              CKA_MODULUS_BITS, CKA_PRIME_BITS,       CKA_SUBPRIME_BITS,
                                              CKA_VALUE_BITS,   CKA_VALUE_LEN};

bool IsNumberType(CK_ATTRIBUTE_TYPE type) {
  for (CK_ATTRIBUTE_TYPE number : kNumberTypes)
    if (number == type) return true;
  return false;
}

// A character that is not a hexadecimal digit repeats the previous digit.
int HexDigit(char c, int previous) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return previous;
}

// True for private and secret keys only; public keys and certificates do not count. The value is
// copied out with memcpy because the pointer comes from an attribute's raw bytes and need not be
// aligned for a CK_OBJECT_CLASS.
bool IsKeyClass(const void* value, CK_ULONG length) {
  if (value == nullptr || length != sizeof(CK_OBJECT_CLASS)) return false;
  CK_OBJECT_CLASS objectClass = 0;
  std::memcpy(&objectClass, value, sizeof objectClass);
  return objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY;
}

std::vector<uint8_t> Bytes(const char* text, size_t length) {
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(text),
                              reinterpret_cast<const uint8_t*>(text) + length);
}

}  // namespace

// Tries three forms in order: a ten-character number for the number types, "0x" and hexadecimal
// bytes, then plain text. The encoding flags touch only the last form. So "0x00000003" for
// CKA_CLASS becomes a CK_ULONG of 3, while "0x41424344" for CKA_LABEL becomes the four bytes
// "ABCD".
std::vector<uint8_t> CPlgObject::ParseAttributeValue(CK_ATTRIBUTE_TYPE type, const char* text,
                                                     uint32_t flags) {
  if (text == nullptr) text = "";
  const size_t length = std::strlen(text);
  // Both conditions are needed: a number type with a text of another length falls through, so
  // "0x03" gives the single byte 03 and not a CK_ULONG.
  if (length == 10 && IsNumberType(type)) {
    // The first two characters (normally "0x") are not looked at; the
    // number is a CK_ULONG in the machine's order.
    CK_ULONG number = 0;
    int digit = 0;
    for (size_t i = 2; i < 10; ++i) {
      digit = HexDigit(text[i], digit);
      number = (number << 4) | static_cast<CK_ULONG>(digit);
    }
    std::vector<uint8_t> out(sizeof number);
    std::memcpy(out.data(), &number, sizeof number);
    return out;
  }
  if (std::strncmp(text, "0x", 2) == 0) {
    std::vector<uint8_t> out;
    int digit = 0;
    for (size_t i = 2; i < length; ++i) {
      digit = HexDigit(text[i], digit);
      // Even positions open a new byte with the high half, odd ones fill in the low half. An odd
      // count of digits leaves the last low half zero: "0x4A5" gives 4A 50.
      if ((i - 2) % 2 == 0) {
        out.push_back(static_cast<uint8_t>(digit << 4));
      } else {
        out.back() = static_cast<uint8_t>(out.back() | digit);
      }
    }
    return out;
  }
  std::vector<uint8_t> out;
  // URL decoding goes first and Base64 second, the reverse of the order in GetProperty. With both
  // flags set, "QUI%3D" becomes "QUI=" and then "AB".
  if ((flags & kPlgObjectUrlEncode) != 0) {
    PlgUrlDecode(text, &out);
  } else {
    out = Bytes(text, length);
  }
  if ((flags & kPlgObjectBase64) != 0) {
    const std::string encoded(out.begin(), out.end());
    std::vector<uint8_t> decoded;
    PlgBase64Decode(encoded.c_str(), &decoded);
    // The encoded text may be a secret as much as the decoded one, so it is wiped before the move
    // replaces it.
    PlgWipe(&out);
    out = std::move(decoded);
  }
  return out;
}

// Property names are compared without regard to case, and a null value counts as an empty text. A
// name that matches no branch is ignored.
void CPlgObject::SetProperty(const char* name, const char* value) {
  if (value == nullptr) value = "";
  if (StringCompareNoCase(name, "Password") == 0) {
    password_.Assign(value);
  } else if (StringCompareNoCase(name, "PasswordType") == 0) {
    // The value, unlike the name, must match in case: "so" or any other text selects CKU_USER.
    userType_ = std::strcmp(value, "CKU_SO") == 0 || std::strcmp(value, "SO") == 0 ? CKU_SO : CKU_USER;
  } else if (StringCompareNoCase(name, "Base64") == 0) {
    flags_ = PlgFlagValue(value) ? flags_ | kPlgObjectBase64 : flags_ & ~kPlgObjectBase64;
  } else if (StringCompareNoCase(name, "URLEncode") == 0) {
    flags_ = PlgFlagValue(value) ? flags_ | kPlgObjectUrlEncode : flags_ & ~kPlgObjectUrlEncode;
  } else if (StringCompareNoCaseN(name, "CKA_", 4) == 0) {
    const CK_ATTRIBUTE_TYPE type = GetCkaType(name);
    if (type == kUnknownType) return;
    // The flags are read now, not when the object is created: changing Base64 or URLEncode later
    // does not parse an attribute already set again.
    std::vector<uint8_t> bytes = ParseAttributeValue(type, value, flags_);
    SetAttribute(type, bytes.data(), bytes.size());
    HelperWipe(bytes.data(), bytes.size());
  }
}

// Replaces the value when the type is already there, so a type set twice keeps one entry with the
// later value. Growing the template may move its entries, which makes pointers from Find or
// Template stale.
CK_RV CPlgObject::SetAttribute(CK_ATTRIBUTE_TYPE type, const uint8_t* bytes, size_t length) {
  Entry* entry = nullptr;
  for (Entry& e : template_)
    if (e.type == type) entry = &e;
  if (entry == nullptr) {
    if (template_.size() == template_.capacity()) template_.reserve(template_.size() + 10);
    entry = &template_.emplace_back(Entry{type, {}});
  }
  // Wiped before the assignment, which may move to a larger buffer and free the old one with its
  // bytes still in it.
  HelperWipe(entry->value.data(), entry->value.size());
  entry->value.assign(bytes, bytes + length);
  return CKR_OK;
}

// The pointer leads into template_ and holds only until the next SetAttribute or Clear.
const CPlgObject::Entry* CPlgObject::Find(CK_ATTRIBUTE_TYPE type) const {
  for (const Entry& e : template_)
    if (e.type == type) return &e;
  return nullptr;
}

// The attributes borrow the bytes of template_, so the result must be used before the template
// changes. An empty value is passed as a null pointer with length 0.
std::vector<CK_ATTRIBUTE> CPlgObject::Template() {
  std::vector<CK_ATTRIBUTE> attributes;
  for (Entry& e : template_)
    attributes.push_back(CK_ATTRIBUTE{e.type, e.value.empty() ? nullptr : e.value.data(),
                                      static_cast<CK_ULONG>(e.value.size())});
  return attributes;
}

// For a page that is not allowed the answer is null even when a password was set, so Login then
// goes on without the page's password.
const char* CPlgObject::Password() const { return host_.PageAllowed() ? password_.OrNull() : nullptr; }

// Looks only at the class asked for. A search that names no class passes here, which is why
// FindObjects also runs DropKeys over what was found.
bool CPlgObject::KeysRefused(const CK_ATTRIBUTE* attributes, CK_ULONG length) {
  for (CK_ULONG i = 0; i < length; ++i) {
    if (attributes[i].type == CKA_CLASS && IsKeyClass(attributes[i].pValue, attributes[i].ulValueLen) &&
        !host_.PageAllowed()) {
      Trace("PlgObject - Keys are not searched for this page");
      return true;
    }
  }
  return false;
}

// Packs the handles that may stay to the front, in their order, and lowers the count. With three
// handles of which the second is a private key, the third moves to index 1 and the count becomes
// 2.
void CPlgObject::DropKeys(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handles, CK_ULONG* count) {
  if (host_.PageAllowed()) return;
  CK_ULONG kept = 0;
  for (CK_ULONG i = 0; i < *count; ++i) {
    CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE attribute{CKA_CLASS, &objectClass, sizeof objectClass};
    // An object whose class cannot be read counts as a key.
    if (WrapperPkcs11().GetAttributeValue(session, handles[i], &attribute, 1) != CKR_OK ||
        IsKeyClass(&objectClass, attribute.ulValueLen))
      continue;
    handles[kept++] = handles[i];
  }
  *count = kept;
}

// Hands the host the actual login as a callback, for the active slot and the current command. The
// host's refusal comes back in notThePages; the code is then replaced by kRefused, and refused,
// when given, lets the caller tell this from a module's failure.
CK_RV CPlgObject::Login(CK_SESSION_HANDLE session, bool* refused) {
  bool notThePages = false;
  const CK_RV rv = host_.LoginStep(
      activeSlot_, command_.c_str(),
      [&] {
        const char* pin = Password();
        if (userType_ != CKU_SO || pin == nullptr)
          return HelperPkcs11EnsureLogin(reinterpret_cast<void*>(parent_), session, userType_, pin, nullptr);
        // The officer: the common routine knows only the user's states.
        CK_SESSION_INFO info{};
        // A token already in the officer's state needs no second login; C_Login would answer
        // CKR_USER_ALREADY_LOGGED_IN and the change would fail.
        if (WrapperPkcs11().GetSessionInfo(session, &info) == CKR_OK && info.state == CKS_RW_SO_FUNCTIONS)
          return static_cast<CK_RV>(CKR_OK);
        return HelperPkcs11Login(session, CKU_SO, pin);
      },
      &notThePages);
  if (refused != nullptr) *refused = notThePages;
  if (!notThePages) return rv;
  Trace("PlgObject - The token's login is not this page's");
  return kRefused;
}

void CPlgObject::LogoutOfficer(CK_SESSION_HANDLE session) {
  // Only the officer's login is ended here; a user login is left as it is, since C_Logout would
  // end it for all sessions of the process.
  if (userType_ == CKU_SO) WrapperPkcs11().Logout(session);
}

// On CKR_OK the caller owns the returned session and must close or adopt it; on failure both
// handles stay CK_INVALID_HANDLE. The template must name CKA_CLASS, else the answer is
// kPlgObjectMissing before a session is opened.
CK_RV CPlgObject::FindObject(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object, bool* refused) {
  bool ownRefused = false;
  if (refused == nullptr) refused = &ownRefused;
  *refused = false;
  *session = CK_INVALID_HANDLE;
  *object = CK_INVALID_HANDLE;
  const Entry* objectClass = Find(CKA_CLASS);
  if (objectClass == nullptr) return kPlgObjectMissing;
  // The attributes the page set, of these four: one left out matches any
  // value, where an empty one would match only an empty value.
  std::vector<CK_ATTRIBUTE> search;
  // CKA_VALUE is not among the four, so UpdateObject can find an object whose stored value differs
  // from the new one.
  for (CK_ATTRIBUTE_TYPE type : {CKA_CLASS, CKA_LABEL, CKA_APPLICATION, CKA_PRIVATE}) {
    if (const Entry* e = Find(type))
      search.push_back(
          CK_ATTRIBUTE{type, const_cast<uint8_t*>(e->value.data()), static_cast<CK_ULONG>(e->value.size())});
  }
  if (KeysRefused(search.data(), search.size())) {
    *refused = true;
    return kRefused;
  }
  // A page that may not use the token's login finds public objects only.
  CK_BBOOL isPublic = CK_FALSE;
  // Added only when the page said nothing about CKA_PRIVATE. A page that asks for private objects
  // itself goes through Login below, where the host can refuse.
  if (Find(CKA_PRIVATE) == nullptr && host_.LoginBorrowed(activeSlot_))
    search.push_back(CK_ATTRIBUTE{CKA_PRIVATE, &isPublic, sizeof isPublic});
  CSession opened;
  CK_RV rv = opened.Open(activeSlot_, true);
  if (rv != CKR_OK) {
    Trace("PlgObject - Failed to open session towards token (%d)", static_cast<int>(activeSlot_));
    return rv;
  }
  const Entry* isPrivate = Find(CKA_PRIVATE);
  // The login has to come before the search, because a token does not show private objects to a
  // session that is not logged in.
  if (isPrivate != nullptr && !isPrivate->value.empty() && isPrivate->value[0] != 0) {
    rv = Login(opened.get(), refused);
    if (rv != CKR_OK) {
      Trace("PlgObject - Failed to login");
      return rv;
    }
  }
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
  CK_ULONG count = 0;
  bool searched = wrapper.FindObjectsInit(opened.get(), search.data(), search.size()) == CKR_OK;
  if (searched) {
    searched = wrapper.FindObjects(opened.get(), &found, 1, &count) == CKR_OK;
    // The search is ended even when FindObjects failed, since an active search would block the
    // next one on this session; the earlier failure is kept by the && searched.
    searched = wrapper.FindObjectsFinal(opened.get()) == CKR_OK && searched;
  }
  // At most one handle was asked for, so the count is 0 or 1. When several objects match, the
  // first one the module returns is taken.
  if (!searched || count != 1) {
    Trace("PlgObject - Failed to find object");
    return kPlgObjectMissing;
  }
  *session = opened.Release();
  *object = found;
  return CKR_OK;
}

// On entry count is the room in handles, on return the number found. Null attributes mean the
// object's own template. Success needs at least one handle left after DropKeys, and the caller
// then owns the session.
CK_RV CPlgObject::FindObjects(CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* handles, CK_ULONG* count,
                              const CK_ATTRIBUTE* attributes, CK_ULONG length) {
  *session = CK_INVALID_HANDLE;
  std::vector<CK_ATTRIBUTE> own;
  if (attributes == nullptr) {
    own = Template();
    attributes = own.data();
    length = own.size();
  }
  const CK_ULONG most = *count;
  *count = 0;
  if (KeysRefused(attributes, length)) return kRefused;
  // A copy, because a CKA_PRIVATE entry may be added and the caller's array is const. The values
  // are still borrowed, and isPublic is declared outside the branch so that it outlives the
  // search.
  std::vector<CK_ATTRIBUTE> search(attributes, attributes + length);
  CK_BBOOL isPublic = CK_FALSE;
  if (host_.LoginBorrowed(activeSlot_)) {
    // Private objects only with the user's yes; without a word about them
    // the page finds the public ones.
    const CK_ATTRIBUTE* wanted = nullptr;
    for (const CK_ATTRIBUTE& a : search)
      if (a.type == CKA_PRIVATE) wanted = &a;
    if (wanted == nullptr) {
      search.push_back(CK_ATTRIBUTE{CKA_PRIVATE, &isPublic, sizeof isPublic});
    } else if (wanted->pValue != nullptr && wanted->ulValueLen > 0 &&
               *static_cast<const uint8_t*>(wanted->pValue) != 0 &&
               !host_.MayUseLogin(activeSlot_, "Object", nullptr)) {
      Trace("PlgObject - The token's login is not this page's");
      return kRefused;
    }
  }
  attributes = search.data();
  length = static_cast<CK_ULONG>(search.size());
  CSession opened;
  CK_RV rv = opened.Open(activeSlot_, false);
  if (rv != CKR_OK) {
    Trace("PlgObject - Failed to open session");
    return rv;
  }
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  rv = wrapper.FindObjectsInit(opened.get(), const_cast<CK_ATTRIBUTE*>(attributes), length);
  if (rv != CKR_OK) {
    Trace("PlgObject - Failed to init find");
    return rv;
  }
  rv = wrapper.FindObjects(opened.get(), handles, most, count);
  if (rv != CKR_OK) {
    Trace("PlgObject - Failed to find");
    *count = 0;
  }
  // Runs whether or not the search succeeded; rv still holds the search's own answer for the check
  // below.
  wrapper.FindObjectsFinal(opened.get());
  if (rv != CKR_OK) return rv;
  DropKeys(opened.get(), handles, count);
  if (*count == 0) return CKR_FUNCTION_FAILED;
  *session = opened.Release();
  return CKR_OK;
}

// Goes on to create only when the search found nothing or failed without a refusal. A match gives
// kPlgObjectMissing and leaves the token unchanged. Either way the template is cleared, by
// ChangeAndClear or at the end.
CK_RV CPlgObject::CreateObject() {
  CK_SESSION_HANDLE found = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  bool refused = false;
  CK_RV rv = FindObject(&found, &object, &refused);
  if (rv == CKR_OK) {
    // The search's session is given back: the module has few of them.
    WrapperPkcs11().CloseSession(found);
    Trace("PlgObject - Object already exist");
    rv = kPlgObjectMissing;
  } else if (!refused) {
    CSession session;
    rv = session.Open(activeSlot_, true);
    if (rv == CKR_OK) {
      // Release passes the session's ownership on, so that it is closed once, by ChangeAndClear.
      return ChangeAndClear(session.Release(), [this](CK_SESSION_HANDLE opened) {
        std::vector<CK_ATTRIBUTE> attributes = Template();
        CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
        CK_RV made = WrapperPkcs11().CreateObject(opened, attributes.data(), attributes.size(), &created);
        if (made != CKR_OK) Trace("PlgObject - Failed to create object");
        return made;
      });
    }
    Trace("PlgObject - Failed to open session towards token (%d)", static_cast<int>(activeSlot_));
  }
  Clear();
  return rv;
}

CK_RV CPlgObject::DestroyObject() {
  CK_SESSION_HANDLE found = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  CK_RV rv = FindObject(&found, &object);
  if (rv != CKR_OK) {
    Trace("PlgObject - Object not found");
    Clear();
    return rv;
  }
  return ChangeAndClear(found, [object](CK_SESSION_HANDLE session) {
    CK_RV destroyed = WrapperPkcs11().DestroyObject(session, object);
    if (destroyed != CKR_OK) Trace("PlgObject - Failed to destroy object");
    return destroyed;
  });
}

// Changes the value of a matching object or, when the search fails without a refusal, falls back
// to CreateObject, which searches again and clears the template itself.
CK_RV CPlgObject::UpdateObject() {
  CK_SESSION_HANDLE found = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  bool refused = false;
  CK_RV rv = FindObject(&found, &object, &refused);
  // A refusal must not reach the fallback: the page would go on to create an object after being
  // told no.
  if (refused) {
    Clear();
    return rv;
  }
  if (rv != CKR_OK) {
    Trace("PlgObject - Object not found");
    return CreateObject();
  }
  const Entry* value = Find(CKA_VALUE);
  // The captured value points into template_. It stays valid because ChangeAndClear runs the
  // change before it clears the template.
  return ChangeAndClear(found, [value, object](CK_SESSION_HANDLE session) {
    if (value == nullptr || value->value.empty()) {
      Trace("PlgObject - No value specified");
      return kPlgObjectMissing;
    }
    // Only the value changes.
    CK_ATTRIBUTE attribute{CKA_VALUE, const_cast<uint8_t*>(value->value.data()),
                           static_cast<CK_ULONG>(value->value.size())};
    CK_RV set = WrapperPkcs11().SetAttributeValue(session, object, &attribute, 1);
    if (set != CKR_OK) Trace("PlgObject - Failed to set attribute value");
    return set;
  });
}

// Logs in on the session, makes the change, logs the officer out again,
// closes the session and clears the template.
CK_RV CPlgObject::ChangeAndClear(CK_SESSION_HANDLE handle,
                                 const std::function<CK_RV(CK_SESSION_HANDLE)>& change) {
  CSession session;
  // Takes over the caller's handle, so the session is closed on a failed login as well.
  session.Adopt(handle);
  CK_RV rv = Login(session.get());
  if (rv != CKR_OK) {
    Trace("PlgObject - Failed to login");
  } else {
    rv = change(session.get());
    // Follows the change whether it worked or not, and precedes Close because the logout needs an
    // open session.
    LogoutOfficer(session.get());
  }
  session.Close();
  Clear();
  return rv;
}

// A null buffer asks for the length only. Each call searches for the object anew, with its own
// session, and length is written only on success.
CK_RV CPlgObject::GetAttribute(CK_ATTRIBUTE_TYPE type, uint8_t* buffer, CK_ULONG* length) {
  CK_SESSION_HANDLE found = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  CK_RV rv = FindObject(&found, &object);
  if (rv != CKR_OK) {
    Trace("PlgObject - Object not found");
    return rv;
  }
  CSession session;
  session.Adopt(found);
  CK_ATTRIBUTE attribute{type, buffer, buffer != nullptr ? *length : 0};
  rv = WrapperPkcs11().GetAttributeValue(session.get(), object, &attribute, 1);
  if (rv != CKR_OK) {
    Trace("PlgObject - Failed to get attribute value");
    return rv;
  }
  *length = attribute.ulValueLen;
  return CKR_OK;
}

const char* CPlgObject::GetProperty(const char* name) {
  if (StringCompareNoCaseN(name, "CKA_", 4) != 0) return nullptr;
  FreeResult();
  // Set before the search, because Login passes command_ to the host when the object is private.
  command_ = name;
  const CK_ATTRIBUTE_TYPE type = GetCkaType(name);
  if (type == kUnknownType) return nullptr;
  CK_ULONG length = 0;
  // The first call gets the size, the second the bytes. CK_UNAVAILABLE_INFORMATION has to be
  // caught here, or it would be taken as a huge size for the vector.
  if (GetAttribute(type, nullptr, &length) != CKR_OK || length == CK_UNAVAILABLE_INFORMATION) return nullptr;
  std::vector<uint8_t> value(length);
  if (GetAttribute(type, value.data(), &length) != CKR_OK) return nullptr;
  value.resize(length);
  std::string text(value.begin(), value.end());
  HelperWipe(value.data(), value.size());
  // Base64 goes first and keeps zero bytes that would otherwise cut the text short; URL encoding
  // then covers characters such as "+" and "=".
  if ((flags_ & kPlgObjectBase64) != 0) {
    std::string encoded;
    PlgBase64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &encoded);
    PlgWipe(&text);
    text = std::move(encoded);
  }
  if ((flags_ & kPlgObjectUrlEncode) != 0) {
    std::string encoded;
    PlgUrlEncode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &encoded);
    PlgWipe(&text);
    text = std::move(encoded);
  }
  // A binary value ends at its first zero byte.
  result_.assign(text.c_str());
  HelperWipe(text.data(), text.size());
  hasResult_ = true;
  // The pointer belongs to result_ and ends with the next CKA_ read or Clear.
  return result_.c_str();
}

int32_t CPlgObject::Invoke(const char* command) {
  // Kept for Login, which names the command to the host.
  command_ = command != nullptr ? command : "";
  if (StringCompareNoCase(command, "CreateObject") == 0) return static_cast<int32_t>(CreateObject());
  if (StringCompareNoCase(command, "DestroyObject") == 0) return static_cast<int32_t>(DestroyObject());
  if (StringCompareNoCase(command, "UpdateObject") == 0) return static_cast<int32_t>(UpdateObject());
  return kPlgUnknownCommand;
}

void CPlgObject::FreeResult() {
  HelperWipe(result_.data(), result_.size());
  result_.clear();
  hasResult_ = false;
}

void CPlgObject::Clear() {
  password_.Clear();
  // The values are wiped one by one first, as clear() only frees their memory. The user type and
  // the active slot are not reset here, while the encoding flags are.
  for (Entry& e : template_) HelperWipe(e.value.data(), e.value.size());
  template_.clear();
  template_.shrink_to_fit();
  FreeResult();
  flags_ = 0;
}
