// The resource compiler: compiles resource source folders into the archive
// and puts it behind a binary (replacing the one there), or lists the
// archive of a file.
//   rescomp embed <binary> <folder>...
//   rescomp list <file>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/resources.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: rescomp embed <binary> <folder>...\n       rescomp list <file>\n");
  return 2;
}

int Embed(const char* binary, int count, char** folders) {
  platform::CResourceArchive archive;
  for (int i = 0; i < count; ++i) {
    std::string error;
    if (!platform::ResourceFolderCompile(folders[i], archive, error)) {
      std::fprintf(stderr, "rescomp: %s\n", error.c_str());
      return 1;
    }
  }
  if (!platform::ResourceArchiveWrite(binary, archive)) {
    std::fprintf(stderr, "rescomp: cannot write the resources into %s\n", binary);
    return 1;
  }
  return 0;
}

int List(const char* file) {
  platform::CResourceArchive archive;
  if (!platform::ResourceArchiveRead(file, archive)) {
    std::fprintf(stderr, "rescomp: %s: no readable resources\n", file);
    return 1;
  }
  for (const auto& e : archive.entries()) {
    if (e.name.empty()) {
      std::printf("type %u id %u language 0x%04x: %zu bytes\n", e.type, e.id, e.language, e.data.size());
    } else {
      std::printf("type %u name %s language 0x%04x: %zu bytes\n", e.type, e.name.c_str(), e.language,
                  e.data.size());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "embed") == 0) return Embed(argv[2], argc - 3, argv + 3);
  if (argc == 3 && std::strcmp(argv[1], "list") == 0) return List(argv[2]);
  return Usage();
}
