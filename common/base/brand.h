// The deliverable's identity: the file-name prefix derived from its own file
// name, the sibling names built from it, and the product and company texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// An image as its file bytes (BMP, or ICO holding the one size asked for);
// null when there is none. Shared, so a new BrandInitialize never pulls the
// bytes from under a caller.
using BrandImage = std::shared_ptr<const std::vector<uint8_t>>;

inline constexpr const char* kBrandDefaultPrefix = "vrn";
inline constexpr const char* kBrandDefaultProduct = "Varnel";
inline constexpr const char* kBrandDefaultCompany = "Strelmo Group";

// The prefix rule on a file name (no folder).
std::string BrandDerivePrefix(const std::string& fileName);

// Fills the brand from the own file's path; every deliverable calls it first.
// Texts and images come from the branding module (<own folder>/<prefix>,
// <install folder>/<prefix>, <install folder>/<prefix>.so; its resources are
// read from the file, it is never loaded), else from the own resources,
// else the built-in texts.
void BrandInitialize();
// The same for a given path (tests, and hosts that know their path).
void BrandInitializeFrom(const std::string& ownFilePath);

// A copy of this deliverable's brand; initialised on first use when needed.
// A copy, because entries of the main library re-initialise it.
BrandInfo Brand();

// The product icon at 16 pixels (small) or 32.
BrandImage BrandGetIcon(bool small);
// Bitmap 134 when the flag is set, else bitmap 133.
BrandImage BrandGetBitmap(bool second);
// State icons 0 to 6 at 16 pixels; null for any other index.
BrandImage BrandGetStateIcon(int index);

// Copies the product name into the buffer (at least 32 bytes) and returns
// it, or returns the internal text when no buffer is given.
const char* BrandGetProductName(char* buffer);
