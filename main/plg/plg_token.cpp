// The plug-in object's operations on the active slot's token and on the
// installation: the active slot, login and logout, PIN changes, the token
// record, the slot, token, object, key, language, component and profile
// enumerations, versions, refresh, applying the configuration, update,
// export, token initialisation and reset, and setup.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/encode.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/message_box.h"
#include "common/base/resource.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/capi/cert_item.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/pkcs11/slot_ranges.h"
#include "common/pkcs11/token_step.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/admin_commands.h"
#include "main/main_hooks.h"
#include "main/plg/plg.h"
#include "main/plg/plg_codec.h"
#include "main/plg/plg_logins.h"
#include "main/res/text_ids.h"
#include "platform/module.h"

namespace {

using helperpkcs11::CSession;

constexpr size_t kVersionSize = 256;
constexpr CK_ULONG kMostObjects = 1024;
constexpr size_t kMostValue = 1 << 20;
constexpr size_t kMostKeys = 128;
constexpr size_t kKeyIdSize = 32;
constexpr size_t kKeyLabelSize = 64;
constexpr int kMostProfiles = 1000;
constexpr size_t kProfileSize = 256;
constexpr size_t kLinkSize = 256;
constexpr int32_t kFailed = static_cast<int32_t>(CKR_FUNCTION_FAILED);

// Key usage of a key record, as the first byte of an X.509 key usage.
constexpr uint8_t kNonRepudiation = 0x40;
constexpr uint8_t kDigitalSignature = 0x80;
constexpr uint8_t kKeyEncipherment = 0x20;
constexpr uint8_t kDataEncipherment = 0x10;

uint8_t KeyUsage(bool verify, bool wrap, bool encrypt) {
  if (verify && !wrap && !encrypt) return kNonRepudiation;
  uint8_t usage = 0;
  if (verify) usage |= kDigitalSignature;
  if (wrap) usage |= kKeyEncipherment;
  if (encrypt) usage |= kDataEncipherment;
  return usage;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%.2X", b);
    text += digits;
  }
  return text;
}

std::string Base64(const uint8_t* bytes, size_t length) {
  std::string text;
  PlgBase64Encode(bytes, length, &text);
  return text;
}

// The extension of a file name: the text from its last '.', after the
// last folder.
std::string Extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  return path.substr(dot);
}

CK_RV OpenReadWrite(CSession* session, CK_SLOT_ID slot) {
  CK_RV rv = session->Open(slot, true);
  if (rv != CKR_OK) Trace("Plg - Failed to open session for slot %d", static_cast<int>(slot));
  return rv;
}

// The folder of the main library, with its separator.
std::string OwnFolder() {
  const std::string own = platform::OwnFilePath();
  return own.substr(0, own.rfind('/') + 1);
}

CK_ULONG Length(const char* text) { return text != nullptr ? static_cast<CK_ULONG>(std::strlen(text)) : 0; }
CK_UTF8CHAR* Pin(const char* text) {
  return text != nullptr ? reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text)) : nullptr;
}

// The PIN state of a token record: 0 locked, 1 final try, 2 count low, 3 fine.
int PinState(CK_FLAGS flags) {
  if ((flags & CKF_USER_PIN_LOCKED) != 0) return 0;
  if ((flags & CKF_USER_PIN_FINAL_TRY) != 0) return 1;
  if ((flags & CKF_USER_PIN_COUNT_LOW) != 0) return 2;
  return 3;
}

// "Slot" or "Token" alone: both kinds; followed by "Card" or "Soft" (either
// case): that kind; false for any other name.
bool EnumKind(const char* name, const char* word, bool* cards, bool* soft) {
  *cards = *soft = false;
  const size_t length = StringLength(word);
  if (StringLength(name) < length || StringCompareNoCaseN(name, word, length) != 0) return false;
  const char* kind = name + length;
  if (kind[0] == '\0') return true;
  *cards = StringCompareNoCase(kind, "Card") == 0;
  *soft = StringCompareNoCase(kind, "Soft") == 0;
  return *cards || *soft;
}

}  // namespace

int32_t CPlg::SetActiveSlot(const char* name, const char* value) {
  if (StringCompareNoCase(name, "ActiveSlot") != 0 && StringCompareNoCase(name, "ActiveToken") != 0)
    return static_cast<int32_t>(CKR_FUNCTION_FAILED);
  const CK_SLOT_ID slot = AdminSlotNumber(value);
  for (CK_SLOT_ID listed : slots_) {
    if (listed == slot) {
      SetActive(slot);
      return 0;
    }
  }
  return static_cast<int32_t>(CKR_FUNCTION_FAILED);
}

CK_SLOT_ID CPlg::GetSlotId(bool cards, bool soft, int index) const {
  int counted = 0;
  for (CK_SLOT_ID id : slots_) {
    if (id >= kPlgPlaceholderSlot) continue;
    const bool counts = (!cards && !soft) || (cards && SlotIsCard(id)) || (soft && !SlotIsCard(id));
    if (!counts) continue;
    if (counted++ == index) return id;
  }
  return kPlgNoSlot;
}

bool CPlg::IsLoggedIn(CK_SESSION_HANDLE** entry) {
  if (entry != nullptr) *entry = nullptr;
  size_t at = slots_.size();
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i] == ActiveSlot()) at = i;
  if (at == slots_.size()) return false;
  ForgetEndedSessions();
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  CK_SESSION_HANDLE& session = sessions_[at];
  CK_SESSION_INFO info{};
  bool read = session != CK_INVALID_HANDLE && wrapper.GetSessionInfo(session, &info) == CKR_OK;
  if (read && info.slotID != slots_[at]) {
    // The number is another slot's session now (the module started again
    // under this object): it is not this object's to close.
    Trace("Plg - The session of slot %d ended", static_cast<int>(slots_[at]));
    session = CK_INVALID_HANDLE;
    read = false;
  }
  if (!read) {
    // The module has few session handles: one that no longer answers is
    // given back before another is taken.
    if (session != CK_INVALID_HANDLE) wrapper.CloseSession(session);
    session = CK_INVALID_HANDLE;
    if (wrapper.OpenSession(slots_[at], CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &session) !=
        CKR_OK) {
      session = CK_INVALID_HANDLE;
      Trace("Plg - Failed to open session for slot %d", static_cast<int>(slots_[at]));
    } else if (wrapper.GetSessionInfo(session, &info) == CKR_OK) {
      read = true;
    } else {
      Trace("Plg - Failed to get session info for slot %d", static_cast<int>(slots_[at]));
    }
  }
  if (read && entry != nullptr) *entry = &session;
  return read && info.state == CKS_RW_USER_FUNCTIONS;
}

const char* CPlg::GetTokenInfo(CK_SLOT_ID slot) {
  if (slot == kPlgNoSlot) return nullptr;
  HelperTokenInfo info;
  if (HelperPkcs11GetTokenDetails(slot, &info, nullptr, 0) != CKR_OK) return nullptr;
  // Only a slot without a token gives none: a soft slot whose file the
  // configuration no longer names keeps its record, with no path.
  char path[kHelperPathSize] = {};
  if (!SlotIsCard(slot)) (void)HelperPkcs11GetSoftTokenPath(slot, path, sizeof path);
  std::string record = std::to_string(slot) + ";" + info.label + ";" + info.serialNumber + ";" +
                       info.manufacturer + ";" + info.model + ";" + (!SlotIsCard(slot) ? path : "") + ";" +
                       std::to_string(info.minPinLength) + ";" + std::to_string(info.maxPinLength) + ";" +
                       std::to_string(PinState(info.flags));
  return SetResult(std::move(record));
}

const char* CPlg::EnumSlot(const char* name, int index) {
  bool cards = false, soft = false;
  if (!EnumKind(name, "Slot", &cards, &soft)) return nullptr;
  const CK_SLOT_ID slot = GetSlotId(cards, soft, index);
  if (slot == kPlgNoSlot) return nullptr;
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  CK_SLOT_INFO slotInfo{};
  if (wrapper.GetSlotInfo(slot, &slotInfo) != CKR_OK) return nullptr;
  char description[sizeof slotInfo.slotDescription + 1];
  HelperPkcs11CopyPaddedText(slotInfo.slotDescription, sizeof slotInfo.slotDescription, description,
                             sizeof description);
  char label[sizeof CK_TOKEN_INFO{}.label + 1] = {};
  CK_TOKEN_INFO tokenInfo{};
  if (wrapper.GetTokenInfo(slot, &tokenInfo) == CKR_OK)
    HelperPkcs11CopyPaddedText(tokenInfo.label, sizeof tokenInfo.label, label, sizeof label);
  return SetResult(std::to_string(slot) + ";" + description + ";" + label);
}

const char* CPlg::EnumToken(const char* name, int index) {
  bool cards = false, soft = false;
  if (!EnumKind(name, "Token", &cards, &soft)) return nullptr;
  if (index == 0) tokenOffset_ = 0;
  // A slot without a token is passed over for good: the offset makes the
  // next index go on after it.
  for (;;) {
    const CK_SLOT_ID slot = GetSlotId(cards, soft, tokenOffset_ + index);
    if (slot == kPlgNoSlot) return nullptr;
    if (const char* record = GetTokenInfo(slot)) return record;
    ++tokenOffset_;
  }
}

const char* CPlg::GetVersion(const char* name) {
  const char* rest = name + 7;
  while (*rest == ' ') ++rest;
  std::string path;
  if (*rest == '\0') {
    path = platform::OwnFilePath();
  } else {
    const std::string prefix = Brand().prefix;
    // A sibling file of the suite by its plain name, nothing else.
    if (StringCompareNoCaseN(rest, prefix.c_str(), prefix.size()) != 0 ||
        std::strchr(rest, '\\') != nullptr || std::strchr(rest, '/') != nullptr ||
        std::strstr(rest, "..") != nullptr)
      return nullptr;
    path = HelperSiblingPath(rest);
    if (path.empty()) return SetResult(std::string());
  }
  char version[kVersionSize] = {};
  HelperGetFileVersion(path.c_str(), 4, false, false, true, version, sizeof version);
  return SetResult(version);
}

int32_t CPlg::Refresh(int mode) {
  if (mode == 0 || mode == 2) {
    // The thread that polls the module stops before the module is
    // finalised under it, and starts again after.
    StopEventThread();
    WrapperPkcs11().Reinitialize();
    // The sessions and logins ended with the module's start.
    ForgetEndedSessions();
    StartEventThread();
    SetHaveSlotEvent(true);
  }
  if (mode == 1 || mode == 2) HelperPostTaskbarCommand(0);
  return 0;
}

int32_t CPlg::ApplyConfig() {
  const int32_t result = MainSetupApplyConfig();
  Refresh(2);
  return result;
}

int32_t CPlg::Install(bool install) {
  return MainSetupMain(install ? "-install -silent" : "-uninstall -silent") ? 1 : 0;
}

// ---- login, logout and the PINs ----

CK_RV CPlg::Login() {
  CK_SESSION_HANDLE* entry = nullptr;
  if (IsLoggedIn(&entry)) {
    Trace("Plg - Already logged in");
    // An allowed page counts on the login from now on.
    if (PageAllowed()) PlgLogins().Uses(ActiveSlot(), this);
    return CKR_OK;
  }
  if (entry == nullptr) {
    Trace("Plg - No token available");
    return CKR_TOKEN_NOT_PRESENT;
  }
  const CK_SESSION_HANDLE session = *entry;
  return LoginStep(
      ActiveSlot(), "Login",
      [&] {
        return HelperPkcs11EnsureLogin(reinterpret_cast<void*>(parent_), session, object_.UserType(),
                                       Password(), nullptr);
      },
      nullptr);
}

CK_RV CPlg::Logout() {
  CK_SESSION_HANDLE* entry = nullptr;
  if (!IsLoggedIn(&entry)) {
    Trace("Plg - Not logged in");
    return CKR_OK;
  }
  const CK_SLOT_ID slot = ActiveSlot();
  // No login of another object lands between the look at the record and
  // the logout.
  CTokenStep step(slot);
  CPlgLogins& logins = PlgLogins();
  bool logout = true;
  if (!PageAllowed()) {
    // The token's login is the whole process's: a refused page ends only
    // one it made itself, and only while no other object holds it.
    logout = logins.HeldBy(slot, this) == PlgLoginHold::kMade && !logins.HeldByOthers(slot, this);
    logins.Drop(slot, this);
    if (!logout)
      Trace("Plg - The token of slot %d stays logged in for another object", static_cast<int>(slot));
  }
  if (logout) {
    WrapperPkcs11().Logout(*entry);
    logins.Ended(slot);
  }
  WrapperPkcs11().CloseSession(*entry);
  *entry = CK_INVALID_HANDLE;
  return CKR_OK;
}

// ---- whose login a page uses ----

bool CPlg::TokenLoggedIn(CK_SLOT_ID slot) {
  CSession session;
  // While the officer is logged in only read-write sessions open.
  if (session.Open(slot, false) != CKR_OK && session.Open(slot, true) != CKR_OK) return false;
  CK_SESSION_INFO info{};
  if (WrapperPkcs11().GetSessionInfo(session.get(), &info) != CKR_OK) return false;
  return HelperPkcs11UserState(info.state) || info.state == CKS_RW_SO_FUNCTIONS;
}

bool CPlg::LoginBorrowed(CK_SLOT_ID slot) {
  if (confirmed_ || PageAllowed()) return false;
  ForgetEndedSessions();
  if (!TokenLoggedIn(slot)) {
    // A later login is someone's new one.
    PlgLogins().Ended(slot);
    return false;
  }
  return PlgLogins().HeldBy(slot, this) == PlgLoginHold::kNone;
}

bool CPlg::MayUseLogin(CK_SLOT_ID slot, const char* command, bool* loggedIn) {
  if (loggedIn != nullptr) *loggedIn = true;
  if (confirmed_ || PageAllowed()) return true;
  ForgetEndedSessions();
  const bool in = TokenLoggedIn(slot);
  if (loggedIn != nullptr) *loggedIn = in;
  if (!in) {
    PlgLogins().Ended(slot);
    return true;
  }
  if (PlgLogins().HeldBy(slot, this) != PlgLoginHold::kNone) return true;
  Trace("Plg - The token of slot %d is logged in through another object", static_cast<int>(slot));
  if (!Confirm(command != nullptr ? command : "")) return false;
  // The user lets this page use the login as if it had made it.
  PlgLogins().Uses(slot, this);
  return true;
}

CK_RV CPlg::LoginStep(CK_SLOT_ID slot, const char* command, const std::function<CK_RV()>& login,
                      bool* refused) {
  if (refused != nullptr) *refused = false;
  // Held to the decision: another object's login waits, so that it is never
  // taken for this one's (a PIN prompt cancelled here while another page
  // logs in).
  CTokenStep step(slot);
  ForgetEndedSessions();
  bool wasLoggedIn = TokenLoggedIn(slot);
  if (!wasLoggedIn) {
    PlgLogins().Ended(slot);
  } else if (!MayUseLogin(slot, command, &wasLoggedIn)) {
    if (refused != nullptr) *refused = true;
    return CKR_FUNCTION_FAILED;
  }
  const CK_RV rv = login();
  if (rv != CKR_OK || !TokenLoggedIn(slot)) return rv;
  if (!wasLoggedIn) {
    PlgLogins().Made(slot, this);
  } else if (PageAllowed()) {
    // A refused page's use of a login that was there is recorded only with
    // the user's yes (MayUseLogin).
    PlgLogins().Uses(slot, this);
  }
  return rv;
}

namespace {

// The module's PIN change with the PINs given, else the dialog's answer.
int32_t PinChange(PlgWindow parent, CK_SLOT_ID slot, const char* first, const char* newPin,
                  int (*dialog)(PlgWindow, CK_SLOT_ID),
                  CK_RV (CWrapperPkcs11::*change)(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG,
                                                  CK_UTF8CHAR_PTR, CK_ULONG),
                  const char* failure) {
  if (first == nullptr && newPin == nullptr) return dialog(parent, slot);
  CSession session;
  CK_RV rv = OpenReadWrite(&session, slot);
  if (rv != CKR_OK) return static_cast<int32_t>(rv);
  rv = (WrapperPkcs11().*change)(session.get(), Pin(first), Length(first), Pin(newPin), Length(newPin));
  if (rv != CKR_OK) Trace(failure, static_cast<int>(slot));
  return static_cast<int32_t>(rv);
}

}  // namespace

int32_t CPlg::ChangePassword() {
  return PinChange(parent_, ActiveSlot(), Password(), NewPassword(), MainDlgChangePin,
                   &CWrapperPkcs11::SetPIN, "Plg - Failed to change password for slot %d");
}

int32_t CPlg::UnlockPassword() {
  return PinChange(parent_, ActiveSlot(), UnlockPasswordText(), NewPassword(), MainDlgUnlockPin,
                   &CWrapperPkcs11::UnlockPIN, "Plg - Failed to unlock password for slot %d");
}

// ---- the object, key, language, component and profile records ----

void CPlg::CloseObjectEnumeration() {
  ForgetEndedSessions();
  if (objectSession_ != CK_INVALID_HANDLE) WrapperPkcs11().CloseSession(objectSession_);
  objectSession_ = CK_INVALID_HANDLE;
  objects_.clear();
}

const char* CPlg::EnumObject(int index) {
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  if (index == 0) {
    CloseObjectEnumeration();
    objects_.resize(kMostObjects);
    CK_ULONG count = kMostObjects;
    if (object_.FindObjects(&objectSession_, objects_.data(), &count) != CKR_OK) count = 0;
    objects_.resize(count);
  } else {
    ForgetEndedSessions();
  }
  if (index < 0 || static_cast<size_t>(index) >= objects_.size()) return nullptr;
  const CK_OBJECT_HANDLE object = objects_[index];
  // An attribute the object does not have (a key's value) is empty, so the
  // objects after it are listed too.
  std::vector<uint8_t> label, value;
  if (!helperpkcs11::ReadAttribute(objectSession_, object, CKA_LABEL, &label, kMostValue)) label.clear();
  if (!helperpkcs11::ReadAttribute(objectSession_, object, CKA_VALUE, &value, kMostValue)) value.clear();
  CK_OBJECT_CLASS objectClass = CKO_DATA;
  CK_ATTRIBUTE classAttribute{CKA_CLASS, &objectClass, sizeof objectClass};
  if (wrapper.GetAttributeValue(objectSession_, object, &classAttribute, 1) != CKR_OK) objectClass = CKO_DATA;
  std::string text(label.begin(), label.end());
  char name[256];
  if (objectClass == CKO_CERTIFICATE &&
      CertItemGetDisplayNameDer(value.data(), value.size(), name, sizeof name) && name[0] != '\0')
    text += std::string(" (") + name + ")";
  const std::string record = text + ";" + Base64(value.data(), value.size());
  HelperWipe(value.data(), value.size());
  return SetResult(record);
}

CK_RV CPlg::CollectKeys() {
  keys_.clear();
  keys_.reserve(kMostKeys);
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  for (CK_SLOT_ID slot : slots_) {
    if (slot >= kPlgPlaceholderSlot) continue;
    CSession session;
    if (session.Open(slot, false) != CKR_OK) continue;
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_BBOOL token = CK_TRUE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                             {CKA_KEY_TYPE, &keyType, sizeof keyType},
                             {CKA_TOKEN, &token, sizeof token}};
    if (wrapper.FindObjectsInit(session.get(), search, 3) != CKR_OK) continue;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    while (keys_.size() < kMostKeys && wrapper.FindObjects(session.get(), &object, 1, &found) == CKR_OK &&
           found == 1) {
      uint8_t id[kKeyIdSize] = {}, label[kKeyLabelSize] = {};
      CK_ULONG bits = 0;
      CK_BBOOL verify = CK_FALSE, wrap = CK_FALSE, encrypt = CK_FALSE;
      CK_ATTRIBUTE read[] = {{CKA_ID, id, sizeof id},
                             {CKA_LABEL, label, sizeof label},
                             {CKA_MODULUS_BITS, &bits, sizeof bits},
                             {CKA_VERIFY, &verify, sizeof verify},
                             {CKA_WRAP, &wrap, sizeof wrap},
                             {CKA_ENCRYPT, &encrypt, sizeof encrypt}};
      if (wrapper.GetAttributeValue(session.get(), object, read, 6) != CKR_OK) continue;
      keys_.push_back(KeyEntry{slot, std::string(reinterpret_cast<char*>(label), read[1].ulValueLen),
                               std::vector<uint8_t>(id, id + read[0].ulValueLen),
                               KeyUsage(verify != CK_FALSE, wrap != CK_FALSE, encrypt != CK_FALSE), bits});
    }
    wrapper.FindObjectsFinal(session.get());
  }
  return CKR_OK;
}

const char* CPlg::EnumKey(int index) {
  if (index == 0) CollectKeys();
  if (index < 0 || static_cast<size_t>(index) >= keys_.size()) return nullptr;
  const KeyEntry& key = keys_[index];
  std::string label = key.label;
  std::replace(label.begin(), label.end(), ';', ' ');
  const std::string slot = std::to_string(key.slot);
  return SetResult(slot + ";" + slot + ";" + Hex(key.id) + ";" + label + ";rsa;" + std::to_string(key.usage) +
                   ";" + std::to_string(key.bits) + ";");
}

const char* CPlg::EnumLanguage(int index) {
  char name[256] = {};
  int position = 0;
  for (int i = 0; i <= index; ++i) {
    if (!Language().EnumLanguages(name, sizeof name, &position)) return nullptr;
  }
  return SetResult(name);
}

const char* CPlg::EnumComponent(int index) {
  const std::string prefix = Brand().prefix;
  if (index == 0) {
    components_.clear();
    const std::string folder = OwnFolder();
    HelperList found;
    HelperFindFiles(folder.c_str(), (prefix + "*").c_str(), &found);
    std::sort(found.begin(), found.end());
    // The libraries first, then the programs (files without an extension
    // that may be run).
    for (const std::string& path : found)
      if (path.size() > 3 && path.compare(path.size() - 3, 3, ".so") == 0) components_.push_back(path);
    for (const std::string& path : found) {
      struct stat info {};
      if (Extension(path).empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          (info.st_mode & S_IXUSR) != 0)
        components_.push_back(path);
    }
  }
  if (index < 0 || static_cast<size_t>(index) >= components_.size()) return nullptr;
  const std::string& path = components_[index];
  char version[kVersionSize] = {};
  HelperGetFileVersion(path.c_str(), 4, false, false, true, version, sizeof version);
  char description[kVersionSize] = {};
  std::string text;
  if (HelperGetVersionString(path.c_str(), "FileDescription", description, sizeof description)) {
    text = description;
    const std::string product = Brand().productName + " ";
    if (text.compare(0, product.size(), product) == 0) text.erase(0, product.size());
  }
  return SetResult(path + ";" + version + ";" + text);
}

const char* CPlg::EnumProfile(int index) {
  if (index < 0 || index >= kMostProfiles) return nullptr;
  char value[kProfileSize] = {};
  ConfigGetString("InitProfiles", std::to_string(index + 1).c_str(), value, sizeof value);
  return SetResult(value);
}

// ---- update, export, certificates ----

int32_t CPlg::Update() {
  char address[kLinkSize] = {};
  ConfigGetString("Links", "Update", address, sizeof address);
  if (address[0] == '\0') {
    MessageBoxError(reinterpret_cast<void*>(parent_), MainText::kNoUpdateAddress);
    return 1;
  }
  MainDlgUpdate(parent_, address);
  return 0;
}

int32_t CPlg::Export() {
  const std::string target = regUtil_.FileName();
  const std::string extension = Extension(target);
  std::vector<uint8_t> data;
  const uint8_t* der = nullptr;
  size_t length = 0;
  if (StringCompareNoCase(extension.c_str(), ".tkn") == 0 && !SlotIsCard(ActiveSlot()) &&
      ActiveSlot() < kPlgPlaceholderSlot) {
    HelperTokenInfo info;
    char path[kHelperPathSize] = {};
    if (HelperPkcs11GetTokenDetails(ActiveSlot(), &info, path, sizeof path) != CKR_OK || path[0] == '\0' ||
        StringCompareNoCase(path, target.c_str()) == 0 || HelperReadFile(&data, path) == 0)
      return kFailed;
  } else if (StringCompareNoCase(extension.c_str(), ".cer") == 0 && signer_.HeldCertificate(&der, &length)) {
    data.assign(der, der + length);
  } else {
    return kFailed;
  }
  const std::string text = Base64(data.data(), data.size());
  return HelperWriteFile(text.data(), text.size(), target.c_str()) ? 0 : kFailed;
}

int32_t CPlg::HasCertificate() {
  const uint8_t* der = nullptr;
  size_t length = 0;
  if (signer_.HeldCertificate(&der, &length)) {
    const bool held = HelperPkcs11FindCertificate(0, der, length);
    signer_.FreeCertificate();
    return held ? 1 : 0;
  }
  return signer_.EnumCertificate(0) != nullptr ? 1 : 0;
}

// ---- token initialisation and reset ----

int32_t CPlg::InitToken() {
  const char* soPin = Password();
  if (soPin == nullptr) {
    Trace("Plg - Parameter 'Password' not specified");
    return kFailed;
  }
  if (profile_.empty()) {
    Trace("Plg - Parameter 'Profile' not specified");
    return kFailed;
  }
  const std::string label = regUtil_.TokenLabelText();
  const CK_RV rv = HelperPkcs11InitToken(ActiveSlot(), profile_.c_str(), soPin, UnlockPasswordText(),
                                         label.empty() ? nullptr : label.c_str());
  if (rv != CKR_OK) Trace("Plg - InitToken failed for profile '%s'", profile_.c_str());
  return static_cast<int32_t>(rv);
}

int32_t CPlg::ResetToken() {
  const char* pin = Password();
  if (pin == nullptr) {
    Trace("Plg - Parameter 'Password' not specified");
    return kFailed;
  }
  const CK_RV rv = HelperPkcs11ResetToken(ActiveSlot(), pin);
  if (rv != CKR_OK) Trace("Plg - ResetToken failed");
  return static_cast<int32_t>(rv);
}
