// Providers that live in a library of their own: the machine registers
// each by name (under the provider key below, HKEY_LOCAL_MACHINE) with the
// file ("Image Path": an absolute path,
// or a file name looked for in the own folder, then the install folder)
// and its type. The file is opened once, its signature checked from that
// descriptor, and only a file that verifies is loaded, from the same
// descriptor, so no code of a refused file runs. The 25 provider functions
// are bound by name; the provider table handed to CPAcquireContext carries
// the caller's window callback and this layer's last-error setter, so the
// last error a provider sets is the caller's.
#pragma once

#include <memory>
#include <string>

#include "common/capi/cryptoapi_types.h"
#include "common/capi/provider.h"

namespace capi {

inline constexpr const char* kProviderKeyPath = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";

class CProviderLibrary {
 public:
  // Null with the last error set: NTE_PROV_DLL_NOT_FOUND for a file that
  // is not there or may not be loaded (not root's or the user's, or
  // writable by others), NTE_BAD_SIGNATURE for one whose signature does not
  // verify, NTE_PROVIDER_DLL_FAIL for one that does not load or lacks a
  // provider function. A file is loaded once for the process's life.
  static std::shared_ptr<CProviderLibrary> Load(const std::string& path);

  const CspFunctions& functions() const { return functions_; }
  const std::string& path() const { return path_; }
  // A table of our version: the window callback given (may be null) and
  // this layer's last-error setter.
  static VTableProvStruc Table(BOOL (*returnWindow)(HWND* window));

 private:
  CProviderLibrary() = default;

  std::string path_;
  CspFunctions functions_;
};

// The provider registered under the name with a file, bound to its
// library; null (kNteProviderNotFound) when the machine registers none
// under the name, else as CProviderLibrary::Load fails.
std::shared_ptr<CProvider> ProviderLibraryFind(const char* name);

}  // namespace capi
