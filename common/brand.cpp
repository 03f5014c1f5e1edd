/*
 * Reduces the module's own file name to a prefix, builds the sibling names from it and keeps the
 * result in one shared state behind a mutex. A finished set replaces the stored one in a single
 * step under the lock. Readers get copies, and the first read fills the state if nothing has done
 * so yet.
 */
#include "common/brand.h"

#include <mutex>

#include "common/strings.h"
#include "common/trace.h"
#include "platform/folders.h"
#include "platform/module.h"

namespace {

constexpr size_t kPrefixLimit = 15;
constexpr size_t kProductLimit = 31;
constexpr size_t kCompanyLimit = 63;

struct BrandState {
  std::mutex lock;
  bool initialised = false;
  BrandInfo info;
  // One byte more than the limit, for the terminator.
  char productCopy[kProductLimit + 1] = {};
};

BrandState& State() {
  static BrandState state;
  return state;
}

std::string CutUtf8(const std::string& text, size_t limit) {
  return text.substr(0, Utf8CutLength(text.c_str(), limit));
}

void RemoveFirstNoCase(std::string& name, const char* part) {
  const char* found = StringFindNoCase(name.c_str(), part);
  if (found != nullptr) name.erase(static_cast<size_t>(found - name.c_str()), StringLength(part));
}

BrandInfo BuildNames(std::string prefix, std::string product, std::string company) {
  BrandInfo info;
  info.prefix = std::move(prefix);
  info.productName = CutUtf8(product, kProductLimit);
  info.companyName = CutUtf8(company, kCompanyLimit);
  const std::string& p = info.prefix;
  info.mainLibrary = p + ".so";
  info.pkcs11Module = p + "p11.so";
  info.languageLibrary = p + "lang.so";
  info.cspLibrary = p + "csp.so";
  info.pluginLibrary = p + "plg.so";
  info.logonModule = p + "xgina.so";
  info.hostProgram = p;
  info.adminProgram = p + "xadm";
  info.configFile = p + ".ini";
  info.tempPrefix = "~" + p;
  info.configVariable = "config" + p;
  info.mimeTypes = "application/x-" + p + ";text/x-text-to-sign";
  return info;
}

}  // namespace

// Strips what sibling names add to the prefix: "npvrnplg.so" loses "np", then "plg", and "vrn.so"
// gives "vrn". When nothing is left, as with "csp.so", the default prefix is returned.
std::string BrandDerivePrefix(const std::string& fileName) {
  std::string name = fileName;
  if (StringCompareNoCaseN(name.c_str(), "np", 2) == 0) name.erase(0, 2);
  RemoveFirstNoCase(name, "plg");
  RemoveFirstNoCase(name, "csp");
  RemoveFirstNoCase(name, "p11");
  // Cuts from the first x up to the next dot, so "vrnxgina.so" and "vrnxadm" both give "vrn". A
  // prefix therefore cannot contain an x.
  size_t x = name.find_first_of("xX");
  if (x != std::string::npos) {
    size_t dot = name.find('.', x);
    name.erase(x, dot == std::string::npos ? std::string::npos : dot - x);
  }
  name = name.substr(0, name.find('.'));
  name = CutUtf8(name, kPrefixLimit);
  return name.empty() ? kBrandDefaultPrefix : name;
}

void BrandInitializeFrom(const std::string& ownFilePath) {
  std::string prefix = kBrandDefaultPrefix;
  // A bare name without a separator keeps the default prefix.
  if (ownFilePath.find(platform::kSeparator) != std::string::npos) {
    prefix = BrandDerivePrefix(std::string(platform::FileNameOf(ownFilePath)));
  }
  BrandInfo info = BuildNames(prefix, kBrandDefaultProduct, kBrandDefaultCompany);
  BrandState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.info = std::move(info);
  state.initialised = true;
}

void BrandInitialize() { BrandInitializeFrom(platform::OwnFilePath()); }

BrandInfo Brand() {
  BrandState& state = State();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.initialised) return state.info;
  }
  // Called with the lock released, because it takes the same non-recursive mutex. Two threads may
  // both get here; the later store wins.
  BrandInitialize();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.info;
}

const char* BrandGetProductName(char* buffer) {
  // Fetched before locking below, because Brand() takes the same mutex.
  std::string product = Brand().productName;
  if (buffer != nullptr) {
    StringCopyN(buffer, product.c_str(), kProductLimit);
    return buffer;
  }
  BrandState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  StringCopyN(state.productCopy, product.c_str(), kProductLimit);
  return state.productCopy;
}
