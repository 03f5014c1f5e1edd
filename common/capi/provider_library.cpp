/*
 * Turns a provider registered with a library file into contexts the rest of the layer can use.
 * ProviderLibraryFind resolves the name to a path, Load checks, loads and binds the file, and
 * Acquire wraps the handle the library gives in a context that releases it. Loaded libraries sit
 * in one process-wide map behind a mutex; providers and contexts share ownership of their library,
 * so its function table outlives the handles made from it. Byte order, PIN text and the last error
 * are adapted between the two sides.
 */
#include "common/capi/provider_library.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "common/base/helper.h"
#include "common/base/registry_helpers.h"
#include "common/base/trace.h"
#include "common/capi/capi_error.h"
#include "common/signature/signature.h"
#include "platform/library.h"

namespace capi {
namespace {

constexpr const char* kOidMd5 = "1.2.840.113549.2.5";
constexpr const char* kOidSha1Hash = "1.3.14.3.2.26";
constexpr size_t kPathCapacity = 4096;
// Longer than any PIN a token takes.
constexpr size_t kPinLimit = 4096;

// Closes the descriptor however the load ends.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Keyed by the path text as given, so two spellings of one file are two entries.
struct Libraries {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<CProviderLibrary>> loaded;
};

// Never destroyed: a provider's library stays for the process's life.
Libraries& TheLibraries() {
  static auto* libraries = new Libraries();
  return *libraries;
}

// The window callback given to a library when a context is opened: it reports no window. A parent
// window comes later, through SetParam.
BOOL NoWindow(HWND* window) {
  if (window != nullptr) *window = 0;
  return 0;
}

// A PIN handed to the provider as the NUL-terminated text it takes; the
// copy is wiped when it goes.
class CPinText {
 public:
  CPinText(const void* data, size_t length) {
    const char* text = static_cast<const char*>(data);
    // A PIN given with its NUL keeps it.
    if (length > 0 && text[length - 1] == '\0') --length;
    length = std::min(length, kPinLimit);
    // One byte more than the text, so the NUL is there even for a PIN cut to the limit: a
    // four-digit PIN takes five bytes, given with its NUL or without. The buffer is sized in one
    // step and never grown, so no reallocation leaves an unwiped copy behind.
    text_.assign(length + 1, '\0');
    if (length > 0) std::memcpy(text_.data(), text, length);
    empty_ = length == 0;
  }
  ~CPinText() { HelperWipe(text_.data(), text_.size()); }
  CPinText(const CPinText&) = delete;
  CPinText& operator=(const CPinText&) = delete;
  // Null for an empty PIN: the provider then forgets the one it kept.
  const BYTE* get() const { return empty_ ? nullptr : reinterpret_cast<const BYTE*>(text_.data()); }

 private:
  std::vector<char> text_;
  bool empty_ = true;
};

// Owns one handle from CPAcquireContext and releases it on destruction. Where a call needs cleanup
// after a failure, the provider's last error is saved around it.
class CLoadedContext : public CProviderContext {
 public:
  CLoadedContext(std::shared_ptr<CProviderLibrary> library, HCRYPTPROV handle)
      : library_(std::move(library)), f_(library_->functions()), handle_(handle) {}
  ~CLoadedContext() override { f_.CPReleaseContext(handle_, 0); }

  // For the window parameter, data points at a pointer-sized window value and length is not looked
  // at; any other parameter is passed on as PIN text. The provider gets pointers to locals, which
  // are valid only during the call.
  bool SetParam(uint32_t param, const void* data, size_t length) override {
    if (param == PP_CLIENT_HWND) {
      HWND window = data != nullptr ? reinterpret_cast<HWND>(*static_cast<void* const*>(data)) : 0;
      return f_.CPSetProvParam(handle_, param, reinterpret_cast<const BYTE*>(&window), 0) != 0;
    }
    CPinText pin(data, data != nullptr ? length : 0);
    return f_.CPSetProvParam(handle_, param, pin.get(), 0) != 0;
  }

  // The hash value signed by the key of the key spec; the
  // provider's signature (least significant byte first) comes back in the
  // order of PKCS #1.
  bool SignHash(uint32_t keySpec, const char* hashOid, const uint8_t* hash, size_t hashLength,
                std::vector<uint8_t>* signature) override {
    // Stays 0 for a missing OID or one other than SHA-1 and MD5, which ends the call before the
    // provider is asked for anything.
    ALG_ID algorithm = 0;
    if (hashOid != nullptr && strcasecmp(hashOid, kOidSha1Hash) == 0) algorithm = CALG_SHA1;
    if (hashOid != nullptr && strcasecmp(hashOid, kOidMd5) == 0) algorithm = CALG_MD5;
    if (algorithm == 0) {
      SetLastError(NTE_BAD_ALGID);
      return false;
    }
    // CPSetHashParam is given no length, so a wrong size has to be caught here: the provider can
    // only go by the algorithm, 20 bytes for SHA-1 and 16 for MD5.
    if (hashLength != (algorithm == CALG_SHA1 ? 20u : 16u)) {
      SetLastError(NTE_BAD_LEN);
      return false;
    }
    HCRYPTHASH hashHandle = 0;
    if (!f_.CPCreateHash(handle_, algorithm, 0, 0, &hashHandle)) return false;
    DWORD length = 0;
    // The first CPSignHash, without a buffer, asks for the size. The second fills the signature
    // and may report a smaller length, which the resize follows.
    bool ok = f_.CPSetHashParam(handle_, hashHandle, HP_HASHVAL, hash, 0) &&
              f_.CPSignHash(handle_, hashHandle, keySpec, nullptr, 0, nullptr, &length);
    if (ok) {
      signature->assign(length, 0);
      ok = f_.CPSignHash(handle_, hashHandle, keySpec, nullptr, 0, signature->data(), &length) != 0;
      signature->resize(ok ? length : 0);
    }
    // Destroying the hash may change the last error, so the one from signing is kept and put back.
    const DWORD error = GetLastError();
    f_.CPDestroyHash(handle_, hashHandle);
    if (!ok) {
      SetLastError(error);
      return false;
    }
    std::reverse(signature->begin(), signature->end());
    return true;
  }

  // The key-transport block decrypted with the key spec's private
  // key; the block goes as PKCS #1 has it, most significant byte first.
  bool DecryptKey(uint32_t keySpec, const uint8_t* block, size_t length, std::vector<uint8_t>* key) override {
    HCRYPTKEY keyHandle = 0;
    if (!f_.CPGetUserKey(handle_, keySpec, &keyHandle)) return false;
    // CPDecrypt works in place, so it gets a copy: the caller's block stays as it was, and the
    // copy, which holds the key afterwards, is wiped before it goes.
    std::vector<uint8_t> data(block, block + length);
    DWORD size = static_cast<DWORD>(data.size());
    const bool ok = f_.CPDecrypt(handle_, keyHandle, 0, 1, 0, data.data(), &size) != 0;
    const DWORD error = GetLastError();
    f_.CPDestroyKey(handle_, keyHandle);
    // size now comes from the provider, and the minimum keeps the copy within the buffer whatever
    // it says. A 128-byte block that held a 24-byte key leaves 24 bytes in key.
    if (ok) key->assign(data.begin(), data.begin() + std::min<size_t>(size, data.size()));
    HelperWipe(data.data(), data.size());
    if (!ok) SetLastError(error);
    return ok;
  }

  bool GetParam(uint32_t param, uint8_t* data, uint32_t* length, uint32_t flags) override {
    return f_.CPGetProvParam(handle_, param, data, length, flags) != 0;
  }

 private:
  // Must stay declared before f_, which is initialised from it in declaration order. Holding the
  // library also keeps the table that f_ refers to alive.
  std::shared_ptr<CProviderLibrary> library_;
  const CspFunctions& f_;
  HCRYPTPROV handle_;
};

class CLoadedProvider : public CProvider {
 public:
  explicit CLoadedProvider(std::shared_ptr<CProviderLibrary> library) : library_(std::move(library)) {}
  std::unique_ptr<CProviderContext> Acquire(const char* container, uint32_t, uint32_t flags) override {
    VTableProvStruc table = CProviderLibrary::Table(NoWindow);
    HCRYPTPROV handle = 0;
    // An empty container name goes as null, the CryptoAPI form for no named container.
    const char* name = container != nullptr && container[0] != '\0' ? container : nullptr;
    if (!library_->functions().CPAcquireContext(&handle, name, flags, &table)) return nullptr;
    // A key set deleted leaves no context behind.
    if (handle == 0) return nullptr;
    auto context = std::unique_ptr<CLoadedContext>(new (std::nothrow) CLoadedContext(library_, handle));
    if (!context) {
      // No context owns the handle yet, so it has to be released by hand here.
      library_->functions().CPReleaseContext(handle, 0);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return context;
  }

 private:
  std::shared_ptr<CProviderLibrary> library_;
};

// The registered file: an absolute path as it stands, a file name among
// the own and the install folder's files.
std::string ImagePath(const char* name) {
  // An empty result stands for no usable registration: the value cannot be read or holds no text.
  // ProviderLibraryFind turns it into kNteProviderNotFound.
  const std::string key = std::string(kProviderKeyPath) + "\\" + name;
  char path[kPathCapacity] = {};
  size_t size = sizeof path;
  if (RegistryQueryValue(HKEY_LOCAL_MACHINE, key.c_str(), "Image Path", path, &size) !=
          platform::kRegistryOk ||
      path[0] == '\0') {
    return {};
  }
  if (path[0] == '/') return path;
  return HelperSiblingPath(path);
}

}  // namespace

// The mutex is held from the lookup to the insert, so two threads asking for one path cannot both
// load it. Failures are not remembered: the next call for the path tries again.
std::shared_ptr<CProviderLibrary> CProviderLibrary::Load(const std::string& path) {
  Libraries& libraries = TheLibraries();
  std::lock_guard<std::mutex> guard(libraries.lock);
  auto known = libraries.loaded.find(path);
  if (known != libraries.loaded.end()) return known->second;
  // An empty path becomes descriptor -1 and leaves through the not-found branch.
  Descriptor file{path.empty() ? -1 : SignatureOpenLibrary(path.c_str())};
  if (file.fd < 0) {
    Trace("CryptoAPI - Provider library '%s' not found", path.c_str());
    SetLastError(NTE_PROV_DLL_NOT_FOUND);
    return nullptr;
  }
  if (SignatureVerifyDescriptor(file.fd, path.c_str()) != CKR_OK) {
    Trace("CryptoAPI - Provider library '%s' refused: its signature does not verify", path.c_str());
    SetLastError(NTE_BAD_SIGNATURE);
    return nullptr;
  }
  void* module = platform::LibraryLoadDescriptor(file.fd);
  std::shared_ptr<CProviderLibrary> library(new (std::nothrow) CProviderLibrary());
  if (module == nullptr || !library) {
    SetLastError(NTE_PROVIDER_DLL_FAIL);
    return nullptr;
  }
  // index walks kCspFunctionNames in step with VRN_CSP_FUNCTIONS, so the two lists must keep the
  // same order, or a function would be bound under another one's type. A missing symbol does not
  // stop the walk, but complete stays false from then on.
  size_t index = 0;
  bool complete = true;
#define VRN_CSP_BIND(name, params)                                                 \
  library->functions_.name = reinterpret_cast<decltype(library->functions_.name)>( \
      platform::LibrarySymbol(module, kCspFunctionNames[index++]));                \
  complete = complete && library->functions_.name != nullptr;
  VRN_CSP_FUNCTIONS(VRN_CSP_BIND)
#undef VRN_CSP_BIND
  if (!complete) {
    Trace("CryptoAPI - Provider library '%s' lacks provider functions", path.c_str());
    platform::LibraryFree(module);
    SetLastError(NTE_PROVIDER_DLL_FAIL);
    return nullptr;
  }
  library->path_ = path;
  // Entered only once all functions are bound, so a library found in the map needs no further
  // check.
  libraries.loaded.emplace(path, library);
  Trace("CryptoAPI - Provider library '%s' loaded", path.c_str());
  return library;
}

// Fields not set here are zero. The table is returned by value, and Acquire keeps its copy only
// for the length of the CPAcquireContext call.
VTableProvStruc CProviderLibrary::Table(BOOL (*returnWindow)(HWND* window)) {
  VTableProvStruc table{};
  table.Version = kVTableVersionWithLastError;
  table.FuncReturnhWnd = returnWindow;
  table.dwProvType = PROV_RSA_FULL;
  table.FuncSetLastError = SetLastError;
  return table;
}

// A null or empty name is refused first, since it cannot name a key below the provider key. Calls
// for one path share the library but get a new CLoadedProvider each time.
std::shared_ptr<CProvider> ProviderLibraryFind(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    SetLastError(kNteProviderNotFound);
    return nullptr;
  }
  const std::string path = ImagePath(name);
  if (path.empty()) {
    SetLastError(kNteProviderNotFound);
    return nullptr;
  }
  std::shared_ptr<CProviderLibrary> library = CProviderLibrary::Load(path);
  if (!library) return nullptr;
  return std::make_shared<CLoadedProvider>(std::move(library));
}

}  // namespace capi
