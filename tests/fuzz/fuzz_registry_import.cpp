// Fuzz target: any bytes as a registry editor file, imported into a
// scratch registry, then read back.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/base/registry_helpers.h"
#include "tests/fuzz/scratch.h"

namespace {

// Saves the input as a registry editor file, imports it and then empties the registry again. The
// path initialiser also redirects the environment, so it must run before the registry is used,
// which the entry point ensures by asking for the path first.
const std::string& ImportFile() {
  static const std::string path = [] {
    const std::string& root = fuzzscratch::ScratchFolder("registry-import");
    setenv("VRN_ROOT", (root + "/machine").c_str(), 1);
    setenv("HOME", (root + "/home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    return root + "/import.reg";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ImportFile();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  RegistryImportFile(path.c_str());
  platform::CRegistry registry("vrn");
  // Deletes the top-level keys under these roots so that they do not carry over into the next
  // input.
  for (RegistryRoot root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS}) {
    std::vector<std::string> names;
    registry.EnumSubkeys(root, "", &names);
    for (const std::string& name : names) registry.DeleteTree(root, name);
  }
  return 0;
}
