// Fuzz target: any bytes as an INI file, read, enumerated, edited and
// written back through the configuration engine.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/base/config.h"
#include "tests/fuzz/scratch.h"

namespace {

// Overwrites one scratch INI file with the input, then has CConfig open it, enumerate it, edit it
// and close it. The path is built once per process and kept in a static, so later runs truncate
// and reuse the same file. An input that CConfig refuses to open ends the run early.
std::string ScratchFile() {
  static std::string path = fuzzscratch::ScratchFolder("config") + "/fuzz.ini";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = ScratchFile();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  CConfig config;
  if (config.Open(true, path.c_str()) != kConfigOk) return 0;
  char section[64] = {};
  char key[128];
  char value[256];
  int32_t index = 0;
  int32_t number = 0;
  // Stops after 64 entries, so a large input cannot make one run long.
  for (int round = 0;
       round < 64 && config.EnumEntries(true, section, sizeof section, key, sizeof key, &index) == 0;
       ++round) {
    config.GetString(section, key, value, sizeof value);
    config.GetInt(section, key, &number);
  }
  // The first loop left its position in index, so the key listing has to start again from 0.
  index = 0;
  while (index < 64 && config.EnumKeys(true, section, key, sizeof key, &index) == 0) {
  }
  config.SetString("Trace", "File", "x");
  config.AddString("Pkcs11", "LoginTimeout", "5");
  config.DeleteKey(section, key);
  config.SetInt(section, "n", 42);
  config.Close();
  return 0;
}
