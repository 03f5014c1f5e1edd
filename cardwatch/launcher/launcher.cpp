// The card tool's launcher: the Java edition (Zemtu.jar, run by the Java
// runtime) when the runtime the machine registry names is recent enough,
// else the native program. Both are taken from the launcher's own folder
// and started in a session of their own with an argument vector, never
// through a shell; the launcher does not wait for them. Exit status 0 when
// the edition was started, -1 when it could not be.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace {

constexpr const char* kJavaKey = "SOFTWARE\\JavaSoft\\Java Runtime Environment";
// The reader's buffer: a longer value counts as unreadable.
constexpr size_t kValueBuffer = 80;
constexpr const char* kJavaEdition = "Zemtu.jar";
constexpr const char* kNativeEdition = "cardwatch";
constexpr const char* kJavaProgram = "java";
// Where the runtime is looked for when there is no PATH.
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

std::optional<std::string> ReadText(const platform::CRegistry& registry, const char* name) {
  std::vector<uint8_t> data;
  if (registry.QueryValue(platform::RegistryRoot::LocalMachine, kJavaKey, name, nullptr, &data) !=
          platform::kRegistryOk ||
      data.size() > kValueBuffer) {
    return std::nullopt;
  }
  // A text value's bytes end with its terminating zero; the type is not
  // looked at.
  return std::string(data.begin(), std::find(data.begin(), data.end(), 0));
}

// The numbers a version text begins with, split at '.' and '_':
// "1.6.0_10" gives 1, 6, 0, 10; missing ones are 0.
std::vector<long> VersionNumbers(std::string_view text, size_t count) {
  std::vector<long> numbers(count, 0);
  size_t at = 0;
  for (size_t i = 0; i < count && at < text.size(); ++i) {
    size_t digits = 0;
    long value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits++ < 9) value = value * 10 + (text[at] - '0');
      ++at;
    }
    if (digits == 0) break;
    numbers[i] = value;
    if (at >= text.size() || (text[at] != '.' && text[at] != '_')) break;
    ++at;
  }
  return numbers;
}

// Runtimes from 1.7 on (and any major version from 2 on, "17" too) run the
// Java edition; for 1.6 the family version decides: from 1.6.0_10 and from
// 1.6.1 on.
bool JavaRecentEnough() {
  const platform::CRegistry registry(platform::kSharedPrefix);
  if (registry.OpenKey(platform::RegistryRoot::LocalMachine, kJavaKey) != platform::kRegistryOk) return false;
  const std::optional<std::string> current = ReadText(registry, "CurrentVersion");
  if (!current) return false;
  const std::vector<long> version = VersionNumbers(*current, 2);
  if (version[0] >= 2 || (version[0] == 1 && version[1] >= 7)) return true;
  if (version[0] != 1 || version[1] != 6) return false;
  const std::optional<std::string> family = ReadText(registry, "Java6FamilyVersion");
  if (!family) return false;
  const std::vector<long> release = VersionNumbers(*family, 4);
  return release[2] >= 1 || release[3] >= 10;
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsProgram(const std::string& path) { return IsRegularFile(path) && access(path.c_str(), X_OK) == 0; }

// The runtime along PATH's absolute folders only: an empty or relative
// entry would name the current folder.
std::string FindJava() {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : kDefaultPath;
  while (!folders.empty()) {
    const size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty() || folder[0] != '/') continue;
    const std::string candidate = platform::WithSeparator(std::string(folder)) + kJavaProgram;
    if (IsProgram(candidate)) return candidate;
  }
  return {};
}

int Refuse(const std::string& what, const char* why) {
  std::fprintf(stderr, "cardwatch-launcher: %s: %s\n", what.c_str(), why);
  return -1;
}

int Start(const std::string& program, const std::vector<std::string>& arguments) {
  platform::CProcess process;
  if (!process.StartDetached(program, arguments)) return Refuse(program, "could not be started");
  return 0;
}

}  // namespace

int main() {
  const std::string own = platform::FolderOf(platform::ProgramFilePath());
  if (own.empty()) return Refuse("own folder", "not found");
  if (JavaRecentEnough()) {
    const std::string jar = own + kJavaEdition;
    if (!IsRegularFile(jar)) return Refuse(jar, "no such file");
    const std::string java = FindJava();
    if (java.empty()) return Refuse(kJavaProgram, "not found on PATH");
    return Start(java, {"-jar", jar});
  }
  const std::string native = own + kNativeEdition;
  if (!IsProgram(native)) return Refuse(native, "no such program");
  return Start(native, {});
}
