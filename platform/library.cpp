#include "platform/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

namespace platform {
namespace {

// One descriptor per library file loaded from a descriptor, kept open for
// the process's life. The loader knows such a library by the name
// /proc/self/fd/N; were N closed and reused for another file, loading that
// file would hand back the first library. Kept open, a name always means
// the file it was loaded from.
struct LoadedFiles {
  std::mutex lock;
  std::vector<std::pair<std::pair<dev_t, ino_t>, int>> descriptors;
};

// Never destroyed, as the descriptors it keeps: a thread may load a
// library while the process ends.
LoadedFiles& TheLoadedFiles() {
  static LoadedFiles* const files = new LoadedFiles;
  return *files;
}

}  // namespace

void* LibraryLoad(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath[0] != '/') return nullptr;
  return dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* LibraryLoadDescriptor(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return nullptr;
  LoadedFiles& files = TheLoadedFiles();
  std::lock_guard<std::mutex> guard(files.lock);
  int kept = -1;
  for (const auto& [id, descriptor] : files.descriptors)
    if (id.first == st.st_dev && id.second == st.st_ino) kept = descriptor;
  if (kept < 0) {
    kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) return nullptr;
    files.descriptors.push_back({{st.st_dev, st.st_ino}, kept});
  }
  return dlopen(("/proc/self/fd/" + std::to_string(kept)).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* LibrarySymbol(void* library, const char* name) {
  return library != nullptr && name != nullptr ? dlsym(library, name) : nullptr;
}

void LibraryFree(void* library) {
  if (library != nullptr) dlclose(library);
}

int LibraryOpenFile(const std::string& absolutePath, LibraryRefusal* refusal) {
  LibraryRefusal ignored = LibraryRefusal::kNone;
  if (refusal == nullptr) refusal = &ignored;
  *refusal = LibraryRefusal::kUnopened;
  if (absolutePath.empty() || absolutePath[0] != '/') return -1;
  int fd = open(absolutePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  *refusal = LibraryRefusal::kNotRegular;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    *refusal = (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0
                   ? LibraryRefusal::kNone
                   : LibraryRefusal::kWritableByOthers;
  }
  if (*refusal != LibraryRefusal::kNone) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace platform
