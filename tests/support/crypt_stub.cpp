// A stand-in for the encrypted-drive module (built as vrnxcrypt.so, signed
// with the test key, and unsigned as vrnxcryptunsigned.so): it records
// every call of its table with the arguments, one line each, in the file
// VRN_TEST_CRYPT_LOG names, and keeps the drives it mounted in the drive
// state file that the suite reads the letters in use from.
//
// Environment: VRN_TEST_CRYPT_INIT is what initialise answers (decimal,
// default 1); VRN_TEST_CRYPT_EXPORT what CryptExport answers (default 0);
// VRN_TEST_CRYPT_OMIT the table entries left null (their names, comma
// separated); every other operation answers 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "common/signature/signature.h"
#include "main/plg/crypt_driver.h"
#include "platform/drives.h"
#include "platform/folders.h"

VRN_SIGNED_FILE_SLOT();

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The variable is looked up on each call and the file is opened for appending and closed again per
// line, so a line is on disk before the operation goes on. Without the variable nothing is
// recorded.
void Log(const std::string& line) {
  const char* path = std::getenv("VRN_TEST_CRYPT_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// A null pointer is logged bare and a string in quotes, so null, '' and 'null' stay distinct in
// the log.
std::string Text(const char* text) { return text != nullptr ? std::string("'") + text + "'" : "null"; }

// The state file is read afresh each time and no copy is kept in memory. Only the first character
// of a line counts, and a file that cannot be opened gives an empty set.
std::set<char> Mounted() {
  std::set<char> letters;
  std::ifstream file(platform::DriveStateFile(platform::kSharedPrefix));
  for (std::string line; std::getline(file, line);)
    if (!line.empty()) letters.insert(line[0]);
  return letters;
}

void SetMounted(int32_t drive, bool mounted) {
  // Drives are numbered from 0 for A to 25 for Z, so drive 2 is written as C. A number outside
  // that range leaves the file untouched.
  if (drive < 0 || drive > 25) return;
  std::set<char> letters = Mounted();
  if (mounted) {
    letters.insert(static_cast<char>('A' + drive));
  } else {
    letters.erase(static_cast<char>('A' + drive));
  }
  // The truncation must come after Mounted() has read the old letters. The set makes the rewritten
  // file sorted and free of duplicates, so mounting a drive twice still gives one line.
  std::ofstream file(platform::DriveStateFile(platform::kSharedPrefix), std::ios::trunc);
  for (char letter : letters) file << letter << "\n";
}

int32_t Initialize() {
  Log("initialize");
  const char* answer = std::getenv("VRN_TEST_CRYPT_INIT");
  // Text that does not start with a number makes atoi answer 0.
  return answer != nullptr ? std::atoi(answer) : 1;
}

int32_t Terminate() {
  Log("terminate");
  return 0;
}

int32_t Format(int32_t drive, const char* name, const char* path, const char* password, int32_t size,
               const char* keyId, int32_t quick, int32_t reserved) {
  Log("format drive=" + std::to_string(drive) + " name=" + Text(name) + " path=" + Text(path) +
      " password=" + Text(password) + " size=" + std::to_string(size) + " keyid=" + Text(keyId) +
      " quick=" + std::to_string(quick) + " reserved=" + std::to_string(reserved));
  return 0;
}

int32_t Configure(int32_t add, int32_t drive, const char* name, const char* path) {
  Log("configure add=" + std::to_string(add) + " drive=" + std::to_string(drive) + " name=" + Text(name) +
      " path=" + Text(path));
  return 0;
}

int32_t Mount(intptr_t window, int32_t drive, const char* keyId, const char* name, const char* path,
              int32_t reserved1, int32_t reserved2) {
  Log("mount window=" + std::to_string(window) + " drive=" + std::to_string(drive) + " keyid=" + Text(keyId) +
      " name=" + Text(name) + " path=" + Text(path) + " reserved=" + std::to_string(reserved1) + "," +
      std::to_string(reserved2));
  // The letter is entered whatever the name, path or key id says, so these matter only for the
  // log.
  SetMounted(drive, true);
  return 0;
}

// Only the log shows this call: the state file keeps its letters, and the same holds for
// UnmountAll.
int32_t MountAll(intptr_t window) {
  Log("mountall window=" + std::to_string(window));
  return 0;
}

int32_t Unmount(int32_t drive, int32_t force) {
  Log("unmount drive=" + std::to_string(drive) + " force=" + std::to_string(force));
  SetMounted(drive, false);
  return 0;
}

int32_t UnmountAll(int32_t force) {
  Log("unmountall force=" + std::to_string(force));
  return 0;
}

int32_t IsMounted(int32_t drive, const char* path) {
  Log("ismounted drive=" + std::to_string(drive) + " path=" + Text(path));
  return drive >= 0 && drive <= 25 && Mounted().count(static_cast<char>('A' + drive)) != 0 ? 1 : 0;
}

bool Omitted(const char* entry) {
  const char* omit = std::getenv("VRN_TEST_CRYPT_OMIT");
  if (omit == nullptr) return false;
  // The commas around both the list and the name force whole-name matches: "mount" is not found in
  // "unmount,mountall". Blanks are not trimmed, so "mount, format" omits mount but not format.
  const std::string list = std::string(",") + omit + ",";
  return list.find(std::string(",") + entry + ",") != std::string::npos;
}

}  // namespace

STUB_EXPORT int32_t CryptExport(CryptDriverTable* table) {
  Log("export");
  *table = CryptDriverTable{};
  // The table was replaced by a fresh one just before, so an omitted entry keeps its initial value
  // and nothing the caller had there survives. The entries are filled in even when the answer
  // below reports a failure.
  if (!Omitted("initialize")) table->initialize = Initialize;
  if (!Omitted("terminate")) table->terminate = Terminate;
  if (!Omitted("format")) table->format = Format;
  if (!Omitted("configure")) table->configure = Configure;
  if (!Omitted("mount")) table->mount = Mount;
  if (!Omitted("mountall")) table->mountAll = MountAll;
  if (!Omitted("unmount")) table->unmount = Unmount;
  if (!Omitted("unmountall")) table->unmountAll = UnmountAll;
  if (!Omitted("ismounted")) table->isMounted = IsMounted;
  const char* answer = std::getenv("VRN_TEST_CRYPT_EXPORT");
  return answer != nullptr ? std::atoi(answer) : 0;
}
