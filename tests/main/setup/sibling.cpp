// A sibling library for the setup tests (built as the CryptoAPI provider,
// the browser plug-in and the logon module, VRN_SIBLING_NAME): its
// constructor leaves a marker, so a test sees whether its code ever ran,
// and its EntryAdmin records each command text. (Loaded from a descriptor
// a library does not know its file name.)
//   VRN_TEST_SIBLINGS   folder of the records: <name>.loaded (one line a
//                       load) and calls.txt ("<name> <command>")
//   VRN_TEST_SIBLING_RESULT  what EntryAdmin answers (default 0)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/signature/signature.h"

VRN_SIGNED_FILE_SLOT();

namespace {

// The bytes a test changes to break the signature without breaking the file.
__attribute__((used)) const char kFlipMe[] = "flip-me: the setup tests change one byte of this text";

std::string OwnName() { return VRN_SIBLING_NAME; }

void Append(const std::string& file, const std::string& line) {
  const char* folder = std::getenv("VRN_TEST_SIBLINGS");
  if (folder == nullptr) return;
  if (FILE* out = std::fopen((std::string(folder) + "/" + file).c_str(), "a")) {
    std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
  }
}

__attribute__((constructor)) void Loaded() { Append(OwnName() + ".loaded", kFlipMe); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int EntryAdmin(void*, void*, const char* command, int) {
  Append("calls.txt", OwnName() + " " + (command != nullptr ? command : "<null>"));
  const char* result = std::getenv("VRN_TEST_SIBLING_RESULT");
  return result != nullptr ? std::atoi(result) : 0;
}
