// A small program of the suite for the helper tests: runs one helper per
// call, the way the host program hands its commands on.
//   vrnxhelper name                      prints the product name
//   vrnxhelper record <file> [words...]  writes its argument vector to the file
//   vrnxhelper start <command>           starts itself with the command
//   vrnxhelper post <code> [<code>...]   posts each code, reading a line of
//                                        standard input before each but the first
//   vrnxhelper deletetemp | extractbrand | loadconfig
//   vrnxhelper extractconfig [<file>] | crlf <file> | <any -loadbrand line>
//   vrnxhelper library <library> <file> <command>
//                                        starts the command from a library; the
//                                        started program records into the file
// With VRNX_RECORD set it only writes its argument vector to that file.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "common/base/brand.h"
#include "common/base/helper.h"

namespace {

int Record(int argc, char** argv, const char* file) {
  std::string all;
  for (int i = 0; i < argc; ++i) all.append(argv[i]).push_back('\0');
  return HelperWriteFile(all.data(), all.size(), file) ? 0 : 1;
}

int StartFromLibrary(const char* library, const char* record, const char* command) {
  setenv("VRNX_RECORD", record, 1);
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  auto start =
      handle != nullptr ? reinterpret_cast<int (*)(const char*)>(dlsym(handle, "StarterStart")) : nullptr;
  return start != nullptr && start(command) == 1 ? 0 : 1;
}

int Post(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    if (i > 2) {
      std::string line;
      if (!std::getline(std::cin, line)) return 1;
    }
    bool posted = HelperPostTaskbarCommand(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    std::printf("%s\n", posted ? "posted" : "none");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* record = std::getenv("VRNX_RECORD")) return Record(argc, argv, record);
  BrandInitialize();
  if (argc < 2) return 2;
  std::string command = argv[1];
  if (command == "name") {
    std::printf("%s\n", BrandGetProductName(nullptr));
    return 0;
  }
  if (command == "record" && argc >= 3) return Record(argc, argv, argv[2]);
  if (command == "library" && argc == 5) return StartFromLibrary(argv[2], argv[3], argv[4]);
  if (command == "start" && argc == 3) return HelperStartMyself(argv[2], true) ? 0 : 1;
  if (command == "post") return Post(argc, argv);
  if (command == "deletetemp") {
    HelperDeleteTempFiles();
    return 0;
  }
  if (command == "extractbrand") return HelperExtractBrand() ? 0 : 1;
  if (command == "loadconfig") return HelperLoadConfigResource() ? 0 : 1;
  if (command == "extractconfig") return HelperExtractConfigResource(argc > 2 ? argv[2] : nullptr) ? 0 : 1;
  if (command == "crlf" && argc == 3) return HelperRemoveCarriageReturns(argv[2]) ? 0 : 1;
  // Options keep their quotes as the host program's command line would.
  std::string quoted;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word.find(' ') != std::string::npos) word = "\"" + word + "\"";
    quoted += (i > 1 ? " " : "") + word;
  }
  if (HelperGetOption(quoted.c_str(), "-loadbrand", nullptr, 0))
    return HelperLoadBrand(quoted.c_str()) ? 0 : 1;
  return 2;
}
