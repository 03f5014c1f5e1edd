// The plug-in interface's exports bound from a dlopen'ed vrn.so, for the
// programs that drive the library as a host would (plghost, the signing
// soak, the benchmarks).
#pragma once

#include <dlfcn.h>

#include <cstdio>

#include "main/plg/plg_interface.h"

namespace testsupport {

struct PlgExports {
  PlgInitializeProc initialize = nullptr;
  PlgFinalizeProc finalize = nullptr;
  PlgSetPropertyProc setProperty = nullptr;
  PlgGetPropertyProc getProperty = nullptr;
  PlgInvokeProc invoke = nullptr;
};

template <typename T>
bool PlgBindOne(void* library, const char* program, const char* name, T* out) {
  *out = reinterpret_cast<T>(dlsym(library, name));
  if (*out == nullptr) std::fprintf(stderr, "%s: no %s\n", program, name);
  return *out != nullptr;
}

// All five or false, each missing one named on stderr after the program.
inline bool PlgBindExports(void* library, const char* program, PlgExports* plg) {
  return PlgBindOne(library, program, "PlgInitialize", &plg->initialize) &&
         PlgBindOne(library, program, "PlgFinalize", &plg->finalize) &&
         PlgBindOne(library, program, "PlgSetProperty", &plg->setProperty) &&
         PlgBindOne(library, program, "PlgGetProperty", &plg->getProperty) &&
         PlgBindOne(library, program, "PlgInvoke", &plg->invoke);
}

}  // namespace testsupport
