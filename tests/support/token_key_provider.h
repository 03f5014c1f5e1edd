// A key provider of the CryptoAPI layer over the keys of a PKCS #11 token,
// for hosts of the main library's code in tests: the container names the
// slot, the PIN comes through the PIN parameters, and the slot's first
// private key signs SHA-1 hashes and takes content keys out of key-transport
// blocks. The suite's own provider comes with the CryptoAPI provider.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

inline constexpr const char* kTokenKeyProvider = "Test Token Key Provider";

// Registers the provider (once) and puts the certificate into MY naming it
// with the slot as its container; false when the store refuses it.
bool AddTokenKeyCertificate(const std::string& der, unsigned long slot);

}  // namespace testsupport
