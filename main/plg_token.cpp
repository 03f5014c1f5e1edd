// The plug-in object's operations on the active slot's token and on the
// installation: the active slot, the token record, the slot and token
// enumerations, versions, refresh, applying the configuration and setup.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/resource.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/admin_commands.h"
#include "main/main_hooks.h"
#include "main/plg.h"
#include "platform/module.h"

namespace {

constexpr CK_SLOT_ID kSoftSlots = 100;
constexpr size_t kVersionSize = 256;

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
    const bool counts = (!cards && !soft) || (cards && id < kSoftSlots) || (soft && id >= kSoftSlots);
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
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  CK_SESSION_HANDLE& session = sessions_[at];
  CK_SESSION_INFO info{};
  bool read = session != CK_INVALID_HANDLE && wrapper.GetSessionInfo(session, &info) == CKR_OK;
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
  char path[kHelperPathSize] = {};
  if (HelperPkcs11GetTokenDetails(slot, &info, path, sizeof path) != CKR_OK) return nullptr;
  std::string record = std::to_string(slot) + ";" + info.label + ";" + info.serialNumber + ";" +
                       info.manufacturer + ";" + info.model + ";" + (slot >= kSoftSlots ? path : "") + ";" +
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
