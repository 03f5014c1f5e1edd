// Fuzz target: any bytes as a stored registry hive, read, listed, changed
// and written back.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "tests/fuzz/scratch.h"

namespace {

// Replaces the stored machine hive with the input and then lists, queries, changes and deletes
// keys through the registry class. One registry object, made on first use and never deleted,
// serves all runs.
platform::CRegistry& Registry() {
  static platform::CRegistry* registry = [] {
    std::string root = fuzzscratch::ScratchFolder("registry");
    // The root has to be in the environment before the object is constructed, so that it works in
    // the scratch folder.
    setenv("VRN_ROOT", root.c_str(), 1);
    return new platform::CRegistry("vrn");
  }();
  return *registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::CRegistry& registry = Registry();
  // Runs before the raw write; afterwards it would act on the fuzzed hive instead of preparing for
  // it.
  registry.CreateKey(platform::RegistryRoot::LocalMachine, "Software");
  const std::string hive = registry.HivePath(platform::RegistryRoot::LocalMachine);
  FILE* file = std::fopen(hive.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  std::vector<std::string> names;
  registry.EnumSubkeys(platform::RegistryRoot::LocalMachine, "Software", &names);
  for (const std::string& name : names) {
    std::vector<std::string> values;
    std::string path = "Software\\" + name;
    registry.EnumValues(platform::RegistryRoot::LocalMachine, path, &values);
    for (const std::string& value : values) {
      uint32_t type = 0;
      std::vector<uint8_t> bytes;
      registry.QueryValue(platform::RegistryRoot::LocalMachine, path, value, &type, &bytes);
    }
  }
  const uint8_t text[] = {'o', 'k', 0};
  // Writes and deletes on top of whatever the input left; the value is 3 bytes, with its ending
  // zero.
  registry.SetValue(platform::RegistryRoot::LocalMachine, "Software\\Fuzz", "Name", 1, text);
  registry.DeleteKey(platform::RegistryRoot::LocalMachine, "Software\\Fuzz");
  return 0;
}
