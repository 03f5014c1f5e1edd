// A three-certificate chain (root, intermediate, signer) made by openssl in
// a test's temporary tree, for the PKCS #7 tests.
#pragma once

#include <string>

#include "tests/common/test_der_support.h"

namespace pkcs7test {

using dertest::Bytes;
using dertest::Run;
using dertest::RunResult;

struct Chain {
  std::string dir;
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  Bytes Der(const std::string& stem) const {
    std::string text = testsupport::ReadFile(Path(stem + ".der"));
    return Bytes(text.begin(), text.end());
  }
};

// root.pem/.der, ca.pem/.der, signer.pem/.der with their keys (*.key), and
// chain.pem (signer, ca, root).
inline bool MakeChain(const std::string& dir, Chain* chain, std::string* log) {
  chain->dir = dir;
  std::string d = dir + "/";
  std::string script =
      "set -e; cd " + d +
      "; printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,cRLSign\\n' > ca.ext"
      "; printf 'basicConstraints=CA:FALSE\\nkeyUsage=digitalSignature,nonRepudiation\\n' > ee.ext"
      "; openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj '/C=SE/O=Varnel Test/CN=Test Root'"
      " -days 3650 -sha256 -out root.pem"
      "; openssl req -newkey rsa:2048 -nodes -keyout ca.key -subj '/C=SE/O=Varnel Test/CN=Test Issuing CA'"
      " -out ca.csr"
      "; openssl x509 -req -in ca.csr -CA root.pem -CAkey root.key -set_serial 0x1234 -days 3000"
      " -extfile ca.ext -sha256 -out ca.pem"
      "; openssl req -newkey rsa:2048 -nodes -keyout signer.key -subj '/C=SE/O=Varnel Test/CN=Test Signer'"
      " -out signer.csr"
      "; openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -set_serial 0x00c0ffee01 -days 2000"
      " -extfile ee.ext -sha256 -out signer.pem"
      "; for c in root ca signer; do openssl x509 -in $c.pem -outform DER -out $c.der; done"
      "; cat signer.pem ca.pem root.pem > chain.pem";
  testsupport::WriteFile(d + "make-chain.sh", script);
  RunResult run = Run("bash " + d + "make-chain.sh");
  *log = run.output;
  return run.status == 0;
}

// sig.p7 in the chain's folder verifies against root.pem with openssl and
// gives back the data (data.bin beside it, for a detached signature).
inline ::testing::AssertionResult OpensslVerifies(const Chain& chain, bool detached, const Bytes& data) {
  std::string command = "openssl cms -verify -inform DER -binary -in " + chain.Path("sig.p7") + " -CAfile " +
                        chain.Path("root.pem") + " -purpose any -out " + chain.Path("out.bin");
  if (detached) command += " -content " + chain.Path("data.bin");
  RunResult run = Run(command);
  if (run.status != 0) {
    return ::testing::AssertionFailure() << (detached ? "detached: " : "attached: ") << run.output;
  }
  if (testsupport::ReadFile(chain.Path("out.bin")) != std::string(data.begin(), data.end())) {
    return ::testing::AssertionFailure() << "openssl gave other content back";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace pkcs7test
