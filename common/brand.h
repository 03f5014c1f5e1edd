// The deliverable's identity: the file-name prefix derived from its own file
// name, the sibling names built from it, and the product and company texts.
#pragma once

#include <cstddef>
#include <string>

struct BrandInfo {
  std::string prefix;            // at most 15 characters, "vrn" by default
  std::string productName;       // at most 31 characters
  std::string companyName;       // at most 63 characters
  std::string mainLibrary;       // prefix + ".so"
  std::string pkcs11Module;      // prefix + "p11.so"
  std::string languageLibrary;   // prefix + "lang.so"
  std::string cspLibrary;        // prefix + "csp.so"
  std::string pluginLibrary;     // prefix + "plg.so"
  std::string logonModule;       // prefix + "xgina.so"
  std::string hostProgram;       // prefix
  std::string adminProgram;      // prefix + "xadm"
  std::string configFile;        // prefix + ".ini"
  std::string tempPrefix;        // "~" + prefix
  std::string configVariable;    // "config" + prefix
  std::string mimeTypes;         // "application/x-" + prefix + ";text/x-text-to-sign"
};

inline constexpr const char* kBrandDefaultPrefix = "vrn";
inline constexpr const char* kBrandDefaultProduct = "Varnel";
inline constexpr const char* kBrandDefaultCompany = "Strelmo Group";

// The prefix rule on a file name (no folder).
std::string BrandDerivePrefix(const std::string& fileName);

// Fills the brand from the own file's path; every deliverable calls it first.
void BrandInitialize();
// The same for a given path (tests, and hosts that know their path).
void BrandInitializeFrom(const std::string& ownFilePath);

// A copy of this deliverable's brand; initialised on first use when needed.
// A copy, because entries of the main library re-initialise it.
BrandInfo Brand();

// Copies the product name into the buffer (at least 32 bytes) and returns
// it, or returns the internal text when no buffer is given.
const char* BrandGetProductName(char* buffer);
