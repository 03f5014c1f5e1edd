// The administration commands of the main library itself: the three tests
// and the decryption of a file.
#pragma once

#include <cstddef>
#include <cstdint>

// Loads each sibling library (PKCS #11 module, plug-in, provider) and shows
// whether it loaded.
void TestLoad();
// 0: the plug-in interface in this process; another slot: its certificates.
void TestFind(uint32_t slot);
// The slots and tokens into "list.txt" of the current folder.
void TestList();
// "-f <file> -p <PIN>": the enveloped file decrypted beside itself.
void DecryptFile(const char* arguments);
// Where DecryptFile writes: the path without the extension of its last
// component (a last component without a dot keeps the path).
void DecryptFileTarget(const char* path, char* target, size_t size);
