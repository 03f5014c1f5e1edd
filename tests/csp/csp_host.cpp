/*
 * Lays out an install folder, loads a provider library by its path and acquires contexts through
 * the loaded functions. Load has to succeed before Acquire, which calls through the library
 * pointer that Load sets.
 */
#include "tests/csp/csp_host.h"

#include <filesystem>

namespace csptest {

// Shared by every host, since the table's callback takes no host object that could supply its own
// window.
capi::HWND CCspHost::window_ = 0;

void InstallProvider(const std::string& folder, const char* provider, const char* mainLibrary,
                     const char* module) {
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(provider, folder + "/vrncsp.so");
  std::filesystem::copy_file(mainLibrary, folder + "/vrn.so");
  std::filesystem::create_symlink(module, folder + "/vrnp11.so");
}

bool CCspHost::Load(const std::string& path) {
  library_ = capi::CProviderLibrary::Load(path);
  return library_ != nullptr;
}

capi::BOOL CCspHost::ReturnWindow(capi::HWND* window) {
  *window = window_;
  return window_ != 0 ? 1 : 0;
}

capi::BOOL CCspHost::Acquire(capi::HCRYPTPROV* handle, const char* container, capi::DWORD flags,
                             capi::DWORD version) {
  capi::VTableProvStruc table = capi::CProviderLibrary::Table(ReturnWindow);
  table.Version = version;
  if (version < capi::kVTableVersionWithLastError) table.FuncSetLastError = nullptr;
  return f().CPAcquireContext(handle, container, flags, &table);
}

}  // namespace csptest
