// The browsers' module lists from a process of their own (vrnxbrowsers):
// "install" or "remove" runs Pkcs11Install in the private root the
// environment names; the exit code is its result (0 true, 1 false).
#include <cstring>

#include "common/base/brand.h"
#include "main/admin.h"
#include "main/browsers/pkcs11_install.h"

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "install") != 0 && std::strcmp(argv[1], "remove") != 0)) return 2;
  BrandInitialize();
  AdminInitialize();
  return Pkcs11Install(std::strcmp(argv[1], "install") == 0) ? 0 : 1;
}
