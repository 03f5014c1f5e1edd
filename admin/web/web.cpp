/*
 * Turns calls on a host object into calls through function pointers taken from a library loaded at
 * run time. Initialize loads and binds the library, then asks it for an object; from then on a
 * non-null handle_ is what lets the other methods forward, so it must imply that the entries are
 * bound. Finalize undoes this in reverse and has to come between two Initialize calls, since Load
 * refuses while a library is held. Null texts become empty on the way in, and results are traced
 * on the way out.
 */
#include "admin/web/web.h"

#include <initializer_list>
#include <type_traits>

#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "platform/library.h"

namespace {

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// Compares whole words without regard to case: "YES" matches "yes", "yes please" does not.
bool IsOneOf(const char* text, std::initializer_list<const char*> words) {
  for (const char* word : words)
    if (StringCompareNoCase(text, word) == 0) return true;
  return false;
}

// The value that a "DirectActivation" value stands for: "Sign" for a true
// value, none (false) for a false one, else the value itself.
bool DirectActivationValue(const char* value, std::string* action) {
  if (IsOneOf(value, {"true", "yes", "1"})) {
    *action = "Sign";
    return true;
  }
  if (IsOneOf(value, {"false", "no", "0"})) return false;
  *action = value;
  // An empty value also ends here: it is neither true nor false, so it becomes an empty action
  // that still counts as present.
  return true;
}

void TraceResult(const char* operation, const char* name, const char* result) {
  if (result == nullptr) {
    Trace("Web - %s '%s'='(null)'", operation, name);
  } else if (WebIsSecretProperty(name)) {
    Trace("Web - %s '%s'=<%zu characters>", operation, name, StringLength(result));
  } else {
    Trace("Web - %s '%s'='%s'", operation, name, result);
  }
}

}  // namespace

bool WebIsSecretProperty(const char* name) {
  name = OrEmpty(name);
  // Three kinds of match: "CKA_" as a prefix, "Password" anywhere, the listed words as the whole
  // name. So "UserPassword" is secret, while "KeyUsage" is not, although "Key" is listed.
  return StringCompareNoCaseN(name, "CKA_", 4) == 0 || StringFindNoCase(name, "Password") != nullptr ||
         IsOneOf(name, {"Object", "Key", "TokenData", "Data"});
}

CWeb::CWeb() = default;

// The derived part is already gone here, so an override of Finalize or Release does not run;
// CWeb's own versions do.
CWeb::~CWeb() { CWeb::Finalize(); }

int CWeb::Load() {
  Trace("Web - Load ...");
  if (module_ != nullptr) {
    Trace("Web - Load %s", "FAILED");
    return 1;
  }
  const std::string name = Brand().mainLibrary;
  module_ = HelperLoadLibrary(name.c_str(), nullptr);
  if (module_ == nullptr) {
    Trace("Web - Failed to load admin module '%s'", name.c_str());
    Trace("Web - Load %s", "FAILED");
    return 1;
  }
  // The cast takes its target type from the member passed in, so each symbol gets the signature of
  // the pointer it is stored in.
  auto bind = [this](auto* entry, const char* symbol) {
    *entry =
        reinterpret_cast<std::remove_pointer_t<decltype(entry)>>(platform::LibrarySymbol(module_, symbol));
    return *entry != nullptr;
  };
  // Every one is bound, so the trace shows a library that lacks any of them.
  bool all = bind(&initialize_, "PlgInitialize");
  // bind stands left of && on purpose: with all first, one missing symbol would short-circuit the
  // rest.
  all = bind(&finalize_, "PlgFinalize") && all;
  all = bind(&clear_, "PlgClear") && all;
  all = bind(&setParentWnd_, "PlgSetParentWnd") && all;
  all = bind(&setProperty_, "PlgSetProperty") && all;
  all = bind(&getProperty_, "PlgGetProperty") && all;
  all = bind(&enumProperty_, "PlgEnumProperty") && all;
  all = bind(&invoke_, "PlgInvoke") && all;
  if (!all) {
    Trace("Web - Failed to get procedure addresses for module '%s'", name.c_str());
    // Drops the library and the entries already found, so a failed Load leaves nothing bound and
    // can be tried again.
    Release();
    Trace("Web - Load %s", "FAILED");
    return 1;
  }
  Trace("Web - Load %s", "OK");
  return 0;
}

// Leaves handle_ alone: Finalize clears it first, because a handle kept past this point would let
// calls through to null entries.
void CWeb::Release() {
  Trace("Web - Release ...");
  if (module_ != nullptr) platform::LibraryFree(module_);
  module_ = nullptr;
  initialize_ = nullptr;
  finalize_ = nullptr;
  clear_ = nullptr;
  setParentWnd_ = nullptr;
  setProperty_ = nullptr;
  getProperty_ = nullptr;
  enumProperty_ = nullptr;
  invoke_ = nullptr;
  Trace("Web - Release done");
}

int CWeb::Initialize(PlgGetUrlDataProc getUrlData, void* getUrlDataContext, PlgPostDataProc postData,
                     void* postDataContext) {
  Trace("Web - Initialize ...");
  if (Load() != 0) {
    Trace("Web - Failed to load library");
    Trace("Web - Initialize %s", "FAILED");
    return 1;
  }
  Trace("Web - Admin module loaded");
  // Kept once the library is loaded, even if it then refuses the object, so that Reinitialize can
  // try again with them.
  getUrlData_ = getUrlData;
  getUrlDataContext_ = getUrlDataContext;
  postData_ = postData;
  postDataContext_ = postDataContext;
  PlgHandle handle = nullptr;
  const bool made = initialize_(getUrlData, getUrlDataContext, postData, postDataContext, &handle) != 0;
  // The handle counts only if the entry also returned nonzero; a nonzero return with a null handle
  // is a failure too.
  handle_ = made ? handle : nullptr;
  Trace("Web - Initialize %s", made && handle_ != nullptr ? "OK" : "FAILED");
  return handle_ != nullptr ? 0 : 1;
}

void CWeb::Finalize() {
  Trace("Web - Finalize");
  // The object goes before the library, since the code that destroys it is in that library.
  if (handle_ != nullptr && finalize_ != nullptr) finalize_(handle_);
  handle_ = nullptr;
  Release();
  // A pending action ends with the object, so "Reload" drops it as well; the callbacks stay.
  pendingAction_.clear();
  hasPendingAction_ = false;
}

int CWeb::Reinitialize() {
  Trace("Web - Reinitialize");
  // Copies: Finalize leaves the kept callbacks alone, but Initialize
  // stores them again.
  PlgGetUrlDataProc getUrlData = getUrlData_;
  void* getUrlDataContext = getUrlDataContext_;
  PlgPostDataProc postData = postData_;
  void* postDataContext = postDataContext_;
  Finalize();
  return Initialize(getUrlData, getUrlDataContext, postData, postDataContext);
}

void CWeb::Clear() {
  Trace("Web - Clear");
  if (handle_ != nullptr) clear_(handle_);
}

void CWeb::SetParentWnd(PlgWindow window) {
  Trace("Web - SetParentWnd");
  if (handle_ != nullptr) setParentWnd_(handle_, window);
}

void CWeb::SetProperty(const char* name, const char* value) {
  Trace("Web - SetProperty");
  name = OrEmpty(name);
  value = OrEmpty(value);
  std::string action;
  if (StringCompareNoCase(name, "DirectActivation") == 0) {
    if (DirectActivationValue(value, &action)) {
      // The translated text is both kept and forwarded: for "yes", pendingAction_ and the object
      // get "Sign".
      pendingAction_ = action;
      hasPendingAction_ = true;
      value = pendingAction_.c_str();
    } else {
      // A false value reaches the object as empty text and leaves an action kept by an earlier
      // call as it was.
      value = "";
    }
  }
  if (handle_ != nullptr) setProperty_(handle_, name, value);
}

const char* CWeb::GetProperty(const char* name) {
  name = OrEmpty(name);
  Trace("Web - GetProperty '%s'", name);
  const char* result = handle_ != nullptr ? getProperty_(handle_, name) : nullptr;
  TraceResult("GetProperty", name, result);
  return result;
}

const char* CWeb::EnumProperty(const char* name, const char* index) {
  name = OrEmpty(name);
  Trace("Web - EnumProperty '%s'", name);
  const char* result = handle_ != nullptr ? enumProperty_(handle_, name, OrEmpty(index)) : nullptr;
  TraceResult("EnumProperty", name, result);
  return result;
}

int CWeb::Invoke(const char* command) {
  command = OrEmpty(command);
  Trace("Web - Invoke %s", command);
  int result = 1;
  if (handle_ != nullptr) {
    // "Reload" is handled here and not passed on. It needs an existing object, so it cannot stand
    // in for the first Initialize; if the rebuild fails, handle_ is null and later commands return
    // 1.
    result = StringCompareNoCase(command, "Reload") == 0 ? Reinitialize() : invoke_(handle_, command);
  }
  Trace("Web - Invoke %s (%d)", command, result);
  return result;
}

// The flag tells an empty action ("") from none (null). The pointer holds until the next
// "DirectActivation" or Finalize changes the string.
const char* CWeb::GetPendingAction() { return hasPendingAction_ ? pendingAction_.c_str() : nullptr; }
