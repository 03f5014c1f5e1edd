// A host of the main library's commands for the decryption checks:
// EntryAdmin of the library's code in this process, with the recipient's
// certificate put into MY naming a key provider over the PKCS #11 module's
// token key (as the certificate mover does for the suite's own provider).
//
//   vrnxdecrypt CERTIFICATE.der SLOT COMMAND-TEXT
//
// Exit status: EntryAdmin's result; 2 when the certificate cannot be stored.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/base/brand.h"
#include "main/admin_commands.h"
#include "tests/support/support.h"
#include "tests/support/token_key_provider.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vrnxdecrypt CERTIFICATE.der SLOT COMMAND-TEXT\n");
    return 2;
  }
  BrandInitialize();
  if (!testsupport::AddTokenKeyCertificate(testsupport::ReadFile(argv[1]),
                                           std::strtoul(argv[2], nullptr, 10))) {
    std::fprintf(stderr, "vrnxdecrypt: the certificate cannot be stored\n");
    return 2;
  }
  return EntryAdmin(nullptr, nullptr, argv[3], 1);
}
