// The registration tool: loads an in-process server by its absolute path,
// verified first, and calls its DllRegisterServer, or with /u its
// DllUnregisterServer. Without /s it reports the outcome on standard
// error. Exit status: 0 done, 1 bad arguments, 3 not loaded, 4 the entry
// is missing, 5 the entry failed.
//
// It carries a library signature, as every program setup installs.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/signature/signature.h"
#include "platform/com/com.h"
#include "platform/library.h"

VRN_SIGNED_FILE_SLOT();

namespace {

int Usage() {
  std::fprintf(stderr, "usage: regsvr [/s] [/u] <absolute path of the library>\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Setup runs every program of the suite's folder with one of these words
  // alone: the tool has nothing to set up itself.
  if (argc == 2 && (std::strcmp(argv[1], "-install") == 0 || std::strcmp(argv[1], "-uninstall") == 0))
    return 0;
  bool silent = false;
  bool unregister = false;
  std::string library;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "/s") == 0 || std::strcmp(argv[i], "-s") == 0) {
      silent = true;
    } else if (std::strcmp(argv[i], "/u") == 0 || std::strcmp(argv[i], "-u") == 0) {
      unregister = true;
    } else if (library.empty()) {
      library = argv[i];
    } else {
      return Usage();
    }
  }
  if (library.empty() || library[0] != '/') return Usage();
  const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  const auto report = [&](int status, const char* what) {
    if (!silent) std::fprintf(stderr, "%s: %s\n", library.c_str(), what);
    return status;
  };
  const int fd = SignatureOpenLibrary(library.c_str());
  if (fd < 0) return report(3, "not loaded (missing, or its signature does not verify)");
  void* module = platform::LibraryLoadDescriptor(fd);
  close(fd);
  if (module == nullptr) return report(3, "not loaded");
  auto entry = reinterpret_cast<com::DllRegisterServerProc>(platform::LibrarySymbol(module, entryName));
  if (entry == nullptr) return report(4, "has no registration entry");
  const com::HRESULT hr = entry();
  if (com::Failed(hr)) {
    if (!silent)
      std::fprintf(stderr, "%s: %s failed (0x%08X)\n", library.c_str(), entryName, static_cast<unsigned>(hr));
    return 5;
  }
  return report(0, unregister ? "unregistered" : "registered");
}
