#include "tests/csp/csp_host.h"

namespace csptest {

capi::HWND CCspHost::window_ = 0;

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
