// A program of the setup folder for the setup tests (vrnxtool): records
// its arguments in $VRN_TEST_SIBLINGS/calls.txt as "<file name> <words>"
// and ends with 0. Signed like the suite's programs.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/signature/signature.h"

VRN_SIGNED_FILE_SLOT();

// The bytes a test changes to break the signature without breaking the file.
__attribute__((used)) static const char kFlipMe[] = "flip-me: the setup tests change one byte of this text";

int main(int argc, char** argv) {
  const char* folder = std::getenv("VRN_TEST_SIBLINGS");
  if (folder == nullptr) return 0;
  std::string name = argv[0];
  std::string line = name.substr(name.rfind('/') + 1);
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  if (FILE* out = std::fopen((std::string(folder) + "/calls.txt").c_str(), "a")) {
    std::fprintf(out, "%s\n", line.c_str());
    std::fclose(out);
  }
  return 0;
}
