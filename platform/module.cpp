#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace platform {
namespace {

std::string ProgramPath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

// The file mapped at the address, from the process's map list: the path a
// library was loaded from through /proc/self/fd/N stops naming it once that
// descriptor is closed, the mapping's path does not.
std::string MappedFilePath(const void* address) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return {};
  auto at = reinterpret_cast<uintptr_t>(address);
  std::string found;
  char line[PATH_MAX + 128];
  while (found.empty() && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long from = 0, to = 0;
    int pathStart = 0;
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &from, &to, &pathStart) < 2) continue;
    if (at < from || at >= to || pathStart <= 0 || line[pathStart] != '/') continue;
    found = line + pathStart;
    while (!found.empty() && found.back() == '\n') found.pop_back();
  }
  std::fclose(maps);
  return found;
}

}  // namespace

std::string OwnFilePath() {
  Dl_info info{};
  struct link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&OwnFilePath), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0 ||
      map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0') {
    return ProgramPath();  // the main program's link map has no name
  }
  if (std::string_view(map->l_name).starts_with("/proc/self/fd/")) {
    std::string mapped = MappedFilePath(reinterpret_cast<void*>(&OwnFilePath));
    if (!mapped.empty()) return mapped;
  }
  char resolved[PATH_MAX];
  if (realpath(map->l_name, resolved) == nullptr) return map->l_name;
  return resolved;
}

std::string ProgramFilePath() { return ProgramPath(); }

}  // namespace platform
