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
#include "tests/support/plg_exports.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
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
  testsupport::PlgExports plg;
  if (!testsupport::PlgBindExports(library, "plg_startup", &plg)) return 2;

  const Clock::time_point bound = Clock::now();
  PlgHandle handle = nullptr;
  if (plg.initialize(nullptr, nullptr, nullptr, nullptr, &handle) == 0 || handle == nullptr) {
    std::fprintf(stderr, "plg_startup: PlgInitialize failed\n");
    return 2;
  }
  const Clock::time_point initialized = Clock::now();

  plg.setProperty(handle, "Certificate", argv[2]);
  plg.setProperty(handle, "Base64", "1");
  plg.setProperty(handle, "URLEncode", "0");
  plg.setProperty(handle, "Password", argv[3]);
  plg.setProperty(handle, "DataToBeSigned", argv[4]);
  const int32_t code = plg.invoke(handle, "Sign");
  const char* signature = code == 0 ? plg.getProperty(handle, "Signature") : nullptr;
  const Clock::time_point signed_ = Clock::now();
  const bool ok = signature != nullptr && std::strlen(signature) > 0;

  std::printf("load %.3f\ninitialize %.3f\nsign %.3f\n", Ms(start, loaded), Ms(bound, initialized),
              Ms(initialized, signed_));
  if (!ok) std::fprintf(stderr, "plg_startup: Sign answered %d\n", code);
  plg.finalize(handle);
  return ok ? 0 : 1;
}
