// The four parts of the plug-in object (signer, data objects, enrollment,
// encrypted drives) and what they ask of the object they belong to. Every
// part sees every property name; a name a part does not know is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/base/strings.h"
#include "common/pkcs11/pkcs11_api.h"
#include "main/plg/plg_interface.h"

// A page's property or command name against a word of the vocabulary:
// pages may write names in any letter case.
inline bool Is(const char* name, const char* word) { return StringCompareNoCase(name, word) == 0; }

// A command that no part and not the object itself runs.
inline constexpr int32_t kPlgUnknownCommand = 1;

class CPlgPartHost {
 public:
  // The host's fetch callback: 0 with the bytes copied, 1 when the host
  // gave no callback, else the host's failure.
  virtual int32_t GetUrlData(const char* url, std::vector<uint8_t>* data) = 0;
  // The host's post callback: 0 when handed on, 1 without a callback.
  virtual int32_t PostData(const char* url, const char* windowName, const uint8_t* body, size_t length) = 0;
  virtual PlgWindow ParentWindow() const = 0;
  // False for a page that the allowed-servers list refuses: its PINs are
  // kept but never used for a login or a PIN change, and its destructive
  // commands are asked of the user first. True for hosts that report no
  // page address.
  virtual bool PageAllowed() = 0;
  // Whether data may be fetched from the address for the page: one of its
  // own origin or one the allowed-servers list allows; any address for a
  // page that list allows and for hosts that report no page address.
  virtual bool FetchAllowed(const char* url) = 0;

  // For a page that the allowed-servers list refuses only a login that this
  // object made counts (the user typed the PIN for this page): true when
  // the slot's token is not logged in, was logged in through this object,
  // or the user allows the page (asked with the command's name) to use the
  // login that is there; always true for other pages and hosts. *loggedIn
  // (may be null) tells whether the token was logged in already.
  virtual bool MayUseLogin(CK_SLOT_ID slot, const char* command, bool* loggedIn) = 0;
  // The same without asking: true while the token's login is one the page
  // may not use, so that its searches leave private objects out.
  virtual bool LoginBorrowed(CK_SLOT_ID slot) = 0;
  // Runs a login the part needs (and what it does with it) as one step on
  // the slot's token, the MayUseLogin question first: no other thread of
  // the process logs the token in or out between the look at it and the
  // decision whose login it is. The login is this object's own only when
  // the token was logged out as the step began and this call answered
  // CKR_OK. CKR_FUNCTION_FAILED, with *refused (may be null) set, when the
  // page may not use the login that is there.
  virtual CK_RV LoginStep(CK_SLOT_ID slot, const char* command, const std::function<CK_RV()>& login,
                          bool* refused) = 0;

 protected:
  ~CPlgPartHost() = default;
};

class CPlgPart {
 public:
  explicit CPlgPart(CPlgPartHost& host) : host_(host) {}
  virtual ~CPlgPart() = default;
  CPlgPart(const CPlgPart&) = delete;
  CPlgPart& operator=(const CPlgPart&) = delete;

  virtual void SetProperty(const char* /*name*/, const char* /*value*/) {}
  // A text the part owns until it computes the same property again or is
  // cleared; null when the part yields none.
  virtual const char* GetProperty(const char* /*name*/) { return nullptr; }
  virtual const char* EnumProperty(const char* /*name*/, int /*index*/) { return nullptr; }
  // The part's own commands; kPlgUnknownCommand for any other.
  virtual int32_t Invoke(const char* /*command*/) { return kPlgUnknownCommand; }
  virtual void Clear() {}
  virtual void SetParentWnd(PlgWindow window) { parent_ = window; }

 protected:
  CPlgPartHost& host_;
  PlgWindow parent_ = 0;
};
