// A host that loads the main library, shows one dialog through it and then
// ends, by returning from main or by exit(): its Qt exit handlers must run
// without touching freed memory (the test runs it under valgrind).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "return") != 0 && std::strcmp(argv[2], "exit") != 0)) {
    std::fprintf(stderr, "usage: uiexit_host LIBRARY return|exit\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "uiexit_host: %s\n", dlerror());
    return 2;
  }
  using EntryAdmin = int (*)(void*, void*, const char*, int);
  auto entry = reinterpret_cast<EntryAdmin>(dlsym(library, "EntryAdmin"));
  if (entry == nullptr) return 2;
  std::printf("about %d\n", entry(nullptr, nullptr, "-about", 1));
  std::fflush(stdout);
  if (std::strcmp(argv[2], "exit") == 0) std::exit(0);
  return 0;
}
