#include "platform/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

void* LibraryLoad(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath[0] != '/') return nullptr;
  return dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* LibraryLoadDescriptor(int fd) {
  if (fd < 0) return nullptr;
  return dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* LibrarySymbol(void* library, const char* name) {
  return library != nullptr && name != nullptr ? dlsym(library, name) : nullptr;
}

void LibraryFree(void* library) {
  if (library != nullptr) dlclose(library);
}

int LibraryOpenFile(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath[0] != '/') return -1;
  int fd = open(absolutePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace platform
