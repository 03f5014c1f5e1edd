// The host program: hands its command text to EntryAdmin of the main
// library beside it (else in the install folder) and ends with the
// command's result. The library is checked (its signature) on the file
// that is then loaded; a refused library never runs.
//
// Command text: one argument is the text itself (vrn "-decrypt -f a.p7m -p -");
// several are joined by blanks, each one that holds a blank or is empty in
// double quotes (vrn -view "/tmp/a b.cer"). No argument runs the taskbar
// process. A text that names no command of the library prints the usage on
// standard error and ends with 2 (EntryAdmin itself would do nothing and
// answer 0); "--help" prints it on standard output and ends with 0. Exit
// status otherwise: the command's result when it is 0 to 255, else 1.
//
// The program carries a library signature too, so that setup can check it
// before it installs it as every user's taskbar program.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/signature/signature.h"
#include "main/host/res/text_ids.h"
#include "platform/folders.h"
#include "platform/library.h"
#include "platform/process.h"

#ifndef VRN_HOST_UNSIGNED
VRN_SIGNED_FILE_SLOT();
#endif

namespace {

using EntryAdminProc = int (*)(void* window, void* instance, const char* commandLine, int show);
using EntryAdminKnowsProc = int (*)(const char* commandLine);
constexpr int kShowNormal = 1;
constexpr int kUsageError = 2;

std::string CommandText(int argc, char** argv) {
  if (argc == 2) return argv[1];
  std::vector<std::string> parts(argv + 1, argv + argc);
  return platform::JoinCommandText(parts);
}

// The usage in the configured language, the program's name in it.
std::string Usage(const char* program) {
  const std::string name(platform::FileNameOf(program));
  return TextFillIn(LanguageText(HostText::kUsage), "%s", {name, name}) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  BrandInitialize();
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(Usage(argv[0]).c_str(), stdout);
    return 0;
  }
  const std::string name = Brand().mainLibrary;
  const std::string path = HelperSiblingPath(name.c_str());
  if (path.empty()) {
    std::fprintf(stderr, "%s: %s not found\n", argv[0], name.c_str());
    return 1;
  }
  const int fd = platform::LibraryOpenFile(path);
  if (fd < 0 || SignatureVerifyDescriptor(fd, path.c_str()) != CKR_OK) {
    std::fprintf(stderr, "%s: %s is not signed with a key of this build\n", argv[0], path.c_str());
    if (fd >= 0) close(fd);
    return 1;
  }
  void* library = platform::LibraryLoadDescriptor(fd);
  close(fd);
  auto entry = reinterpret_cast<EntryAdminProc>(platform::LibrarySymbol(library, "EntryAdmin"));
  if (entry == nullptr) {
    std::fprintf(stderr, "%s: %s cannot be loaded\n", argv[0], path.c_str());
    return 1;
  }
  std::string line = CommandText(argc, argv);
  auto knows = reinterpret_cast<EntryAdminKnowsProc>(platform::LibrarySymbol(library, "EntryAdminKnows"));
  if (argc > 1 && knows != nullptr && knows(line.c_str()) == 0) {
    // Its first word only: a later one may be a PIN.
    const std::string program(platform::FileNameOf(argv[0]));
    std::fputs((TextFillIn(LanguageText(HostText::kUnknownCommand), "%s", {program, argv[1]}) + "\n").c_str(),
               stderr);
    std::fputs(Usage(argv[0]).c_str(), stderr);
    HelperWipe(line.data(), line.size());
    return kUsageError;
  }
  const int result = entry(nullptr, nullptr, line.c_str(), kShowNormal);
  HelperWipe(line.data(), line.size());
  return result >= 0 && result <= 255 ? result : 1;
}
