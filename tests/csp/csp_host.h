// A host of the provider as the system is one: it loads vrncsp.so through
// the CryptoAPI layer's provider loading (the file's signature checked from
// the descriptor it is then loaded from), binds the 25 functions and hands
// CPAcquireContext a provider table with its window callback and its
// last-error setter, then reads the last error back in its own thread.
#pragma once

#include <memory>
#include <string>

#include "common/capi/capi_error.h"
#include "common/capi/cryptoapi_types.h"
#include "common/capi/provider_library.h"

namespace csptest {

// The install folder a host loads from: copies of the provider and of the
// main library, and the module linked as vrnp11.so.
void InstallProvider(const std::string& folder, const char* provider, const char* mainLibrary,
                     const char* module);

class CCspHost {
 public:
  // False with the layer's last error when the library is refused.
  bool Load(const std::string& path);
  const capi::CspFunctions& f() const { return library_->functions(); }

  // The host's window, handed out by the table's callback; 0 makes the
  // callback answer FALSE.
  void SetWindow(capi::HWND window) { window_ = window; }
  // version 3: a table without the last-error setter.
  capi::BOOL Acquire(capi::HCRYPTPROV* handle, const char* container, capi::DWORD flags,
                     capi::DWORD version = capi::kVTableVersionWithLastError);
  capi::DWORD LastError() const { return capi::GetLastError(); }

 private:
  static capi::BOOL ReturnWindow(capi::HWND* window);

  std::shared_ptr<capi::CProviderLibrary> library_;
  static capi::HWND window_;
};

}  // namespace csptest
