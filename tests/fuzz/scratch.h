// A scratch folder for a fuzz target: made once in $TMPDIR (else /tmp) and
// removed with everything in it when the target exits.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzscratch {

inline std::string& Folder() {
  static std::string folder;
  return folder;
}

inline void Remove() {
  std::error_code ignored;
  if (!Folder().empty()) std::filesystem::remove_all(Folder(), ignored);
}

inline const std::string& ScratchFolder(const char* name) {
  if (Folder().empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/vrnfuzz-" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    Folder() = pattern;
    std::atexit(Remove);
  }
  return Folder();
}

}  // namespace fuzzscratch
