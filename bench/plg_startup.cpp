// The main library's start-up as a page's first signature meets it, in a
// fresh process: dlopen of the library, PlgInitialize, then one "Sign"
// with the page's certificate and PIN (the module loaded, a login and the
// signature). Prints "load MS", "initialize MS" and "sign MS", one line
// each; bench/compare_startup.sh runs it beside pkcs11-tool.
//
//   plg_startup LIBRARY CERT PIN DATA   (CERT as Base64 text)
//
// Exit status 0 when "Sign" answered 0 with a signature, 1 otherwise, 2
// when the library cannot be used.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "main/plg/plg_interface.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

template <typename T>
bool Bind(void* library, const char* name, T* out) {
  *out = reinterpret_cast<T>(dlsym(library, name));
  if (*out == nullptr) std::fprintf(stderr, "plg_startup: no %s\n", name);
  return *out != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: plg_startup LIBRARY CERT PIN DATA\n");
    return 2;
  }
  const Clock::time_point start = Clock::now();
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  const Clock::time_point loaded = Clock::now();
  if (library == nullptr) {
    std::fprintf(stderr, "plg_startup: %s\n", dlerror());
    return 2;
  }
  PlgInitializeProc initialize = nullptr;
  PlgFinalizeProc finalize = nullptr;
  PlgSetPropertyProc setProperty = nullptr;
  PlgGetPropertyProc getProperty = nullptr;
  PlgInvokeProc invoke = nullptr;
  if (!Bind(library, "PlgInitialize", &initialize) || !Bind(library, "PlgFinalize", &finalize) ||
      !Bind(library, "PlgSetProperty", &setProperty) || !Bind(library, "PlgGetProperty", &getProperty) ||
      !Bind(library, "PlgInvoke", &invoke))
    return 2;

  const Clock::time_point bound = Clock::now();
  PlgHandle handle = nullptr;
  if (initialize(nullptr, nullptr, nullptr, nullptr, &handle) == 0 || handle == nullptr) {
    std::fprintf(stderr, "plg_startup: PlgInitialize failed\n");
    return 2;
  }
  const Clock::time_point initialized = Clock::now();

  setProperty(handle, "Certificate", argv[2]);
  setProperty(handle, "Base64", "1");
  setProperty(handle, "URLEncode", "0");
  setProperty(handle, "Password", argv[3]);
  setProperty(handle, "DataToBeSigned", argv[4]);
  const int32_t code = invoke(handle, "Sign");
  const char* signature = code == 0 ? getProperty(handle, "Signature") : nullptr;
  const Clock::time_point signed_ = Clock::now();
  const bool ok = signature != nullptr && std::strlen(signature) > 0;

  std::printf("load %.3f\ninitialize %.3f\nsign %.3f\n", Ms(start, loaded), Ms(bound, initialized),
              Ms(initialized, signed_));
  if (!ok) std::fprintf(stderr, "plg_startup: Sign answered %d\n", code);
  finalize(handle);
  return ok ? 0 : 1;
}
