// The provider's registration: its provider entry with the CryptoAPI layer
// and the smart cards the PKCS #11 module knows, as keys of the suite's
// registry, and the administration commands that write and remove them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* kCspFileName = "vrncsp.so";
inline constexpr const char* kCspMainLibraryFileName = "vrn.so";
inline constexpr const char* kCspSmartCardsKeyPath = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
inline constexpr size_t kCspAtrMax = 64;

// The first of -install, -uninstall, -addcardsregistry,
// -removecardsregistry and -test in the line decides.
int CspAdmin(const char* commandLine);
// 0 when the provider entry was written (it needs -signature), else -1;
// the cards too with -addcardsregistry.
int CspInstall(const char* commandLine);
bool CspRegisterProvider(const uint8_t* signature, size_t count, const char* folder);
// The suite's card entries, then its provider entries; -1 when the
// provider key cannot be opened.
int CspUninstall();
bool CspUnregisterProvider();
// One card entry per pattern of the module's card list; true when one
// was written.
bool CspAddCardsRegistry();
// The card entries whose provider is one of the suite's files; false when
// the smart-card key cannot be opened.
bool CspRemoveCardsRegistry();

// An ATR pattern of the card list as its ATR and mask bytes (at most 64).
void CspAtrPattern(const std::string& pattern, std::vector<uint8_t>* atr, std::vector<uint8_t>* mask);
// The file is the provider's or the main library's (the name after the
// path's last '/', any case); a path without '/' is not.
bool CspIsSuiteImagePath(const char* imagePath);
