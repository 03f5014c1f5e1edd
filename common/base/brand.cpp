/*
 * Derives the product's names, texts and images from the name of the running file and keeps them
 * in one mutex-guarded state. Initialisation cuts a prefix out of the file name, publishes the
 * names built from it, then fills texts and images from a branding file first and the program's
 * own resources second; texts still empty get defaults. The getters go through Brand(), which
 * initialises on first use.
 */
#include "common/base/brand.h"

#include <mutex>
#include <span>

#include "common/base/os.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "platform/resources.h"

namespace {

// The limits count bytes without the terminating zero, which is why productCopy is one byte
// longer.
constexpr size_t kPrefixLimit = 15;
constexpr size_t kProductLimit = 31;
constexpr size_t kCompanyLimit = 63;

constexpr uint32_t kStringProduct = 100;
constexpr uint32_t kStringCompany = 102;
constexpr uint32_t kBitmaps[2] = {133, 134};
constexpr uint32_t kIconProduct = 110;
constexpr int kStateIconCount = 7;
// State icon 0 is the product icon.
constexpr uint32_t kStateIcons[kStateIconCount] = {kIconProduct, 123, 124, 125, 126, 127, 116};

struct BrandImages {
  BrandImage bitmaps[2];
  BrandImage icon16;
  BrandImage icon32;
  BrandImage state[kStateIconCount];
};

struct BrandState {
  // Guards the members below. It is not recursive, and Brand() and BrandInitializeFrom() take it
  // themselves, so neither may be called while it is held.
  std::mutex lock;
  bool initialised = false;
  BrandInfo info;
  BrandImages images;
  char productCopy[kProductLimit + 1] = {};
};

// A function-local static is constructed on the first call, thread-safely, so the state can be
// used during the start-up of other static objects.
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

// Only the two texts are cut here; the prefix is used as given, already limited by
// BrandDerivePrefix. The prefix "qiro" gives "qirop11.so", "qiro.ini" and "~qiro".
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

// Reads a little-endian number of at most 4 bytes: 0x10 0x01 gives 16 + 256 = 272.
uint32_t Le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// From an ICO file, a one-image ICO of the image nearest to the size asked
// for (the exact size when there is one); null for a malformed file.
BrandImage IconOfSize(std::span<const uint8_t> ico, unsigned pixels) {
  constexpr size_t kHeader = 6, kEntry = 16;
  if (ico.size() < kHeader || Le(&ico[0], 2) != 0 || Le(&ico[2], 2) != 1) return nullptr;
  size_t count = Le(&ico[4], 2);
  if (ico.size() < kHeader + count * kEntry) return nullptr;
  const uint8_t* best = nullptr;
  unsigned bestDistance = ~0u;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = &ico[kHeader + i * kEntry];
    // Held in 64 bits so that the sum of two 32-bit file fields cannot wrap past the bounds check.
    // One bad entry rejects the whole file, even if another image would have been chosen.
    uint64_t length = Le(e + 8, 4), offset = Le(e + 12, 4);
    if (length == 0 || offset + length > ico.size()) return nullptr;
    // The size fields are single bytes, so 256 is stored as 0.
    unsigned width = e[0] != 0 ? e[0] : 256, height = e[1] != 0 ? e[1] : 256;
    unsigned distance = (width > pixels ? width - pixels : pixels - width) +
                        (height > pixels ? height - pixels : pixels - height);
    // For 16 pixels, a 32x32 image has distance 32 and a 24x24 one 16, so the latter wins. The
    // strict comparison keeps the earliest entry among equals.
    if (distance < bestDistance) {
      best = e;
      bestDistance = distance;
    }
  }
  if (best == nullptr) return nullptr;
  uint32_t length = Le(best + 8, 4), offset = Le(best + 12, 4);
  auto out = std::make_shared<std::vector<uint8_t>>(std::initializer_list<uint8_t>{0, 0, 1, 0, 1, 0});
  out->insert(out->end(), best, best + 12);  // size, colours, planes, depth, length
  // The copied entry still needs its offset, which must now point just behind the header and the
  // single entry: 6 + 16 = 22.
  const uint8_t newOffset[4] = {kHeader + kEntry, 0, 0, 0};
  out->insert(out->end(), newOffset, newOffset + 4);
  out->insert(out->end(), ico.begin() + offset, ico.begin() + offset + length);
  return out;
}

std::string Text(const std::vector<uint8_t>& data, size_t limit) {
  std::string text(data.begin(), data.end());
  // Ends the text at its first zero byte; c_str() supplies a terminator when the data has none.
  text.resize(StringLength(text.c_str()));
  return CutUtf8(text, limit);
}

// Fills in what is still missing from one archive.
void TakeMissing(const platform::CResourceArchive& archive, std::string& product, std::string& company,
                 BrandImages& images) {
  using platform::kResourceBitmap, platform::kResourceIcon, platform::kResourceString;
  // Only empty texts and null images are filled, so the order of calls sets the priority: a later
  // archive never replaces what an earlier one gave. An icon that IconOfSize rejects stays null
  // and leaves the next archive its chance.
  if (product.empty()) {
    if (const auto* data = archive.FindAny(kResourceString, kStringProduct))
      product = Text(*data, kProductLimit);
  }
  if (company.empty()) {
    if (const auto* data = archive.FindAny(kResourceString, kStringCompany))
      company = Text(*data, kCompanyLimit);
  }
  for (int i = 0; i < 2; ++i) {
    const auto* data = images.bitmaps[i] ? nullptr : archive.FindAny(kResourceBitmap, kBitmaps[i]);
    if (data != nullptr && !data->empty())
      images.bitmaps[i] = std::make_shared<const std::vector<uint8_t>>(*data);
  }
  auto icon = [&](BrandImage& slot, uint32_t id, unsigned pixels) {
    if (slot) return;
    if (const auto* data = archive.FindAny(kResourceIcon, id)) slot = IconOfSize(*data, pixels);
  };
  icon(images.icon16, kIconProduct, 16);
  icon(images.icon32, kIconProduct, 32);
  for (int i = 0; i < kStateIconCount; ++i) icon(images.state[i], kStateIcons[i], 16);
}

// The branding module: the first of the candidate files whose resources can
// be read. Only its bytes are read; it is never loaded.
bool ReadBrandingModule(const std::string& folder, const std::string& prefix,
                        platform::CResourceArchive& archive) {
  char installFolder[kOSPathSize] = "";
  OSGetInstallDirectory(installFolder, sizeof installFolder);  // empty when it does not fit
  const std::string install = installFolder;
  // With an empty install folder the last two candidates become bare file names, which the
  // separator test below skips.
  const std::string candidates[] = {folder + prefix, install + prefix, install + prefix + ".so"};
  for (const std::string& path : candidates) {
    // Never a name relative to the current folder.
    if (path.front() != platform::kSeparator) continue;
    if (platform::PathExists(path) && platform::ResourceArchiveRead(path, archive)) return true;
  }
  return false;
}

}  // namespace

// Strips the decorations that BuildNames adds: "npqiroplg.so" becomes "qiroplg.so", "qiro.so",
// then "qiro". A name left empty gives the default prefix.
std::string BrandDerivePrefix(const std::string& fileName) {
  std::string name = fileName;
  if (StringCompareNoCaseN(name.c_str(), "np", 2) == 0) name.erase(0, 2);
  RemoveFirstNoCase(name, "plg");
  RemoveFirstNoCase(name, "csp");
  RemoveFirstNoCase(name, "p11");
  size_t x = name.find_first_of("xX");
  if (x != std::string::npos) {
    size_t dot = name.find('.', x);
    // Drops everything from the first x up to the next dot, so "qiroxgina.so" becomes "qiro.so"
    // and "qiroxadm" becomes "qiro". A prefix therefore cannot contain an x itself.
    name.erase(x, dot == std::string::npos ? std::string::npos : dot - x);
  }
  name = name.substr(0, name.find('.'));
  name = CutUtf8(name, kPrefixLimit);
  return name.empty() ? kBrandDefaultPrefix : name;
}

void BrandInitializeFrom(const std::string& ownFilePath) {
  std::string prefix = kBrandDefaultPrefix;
  std::string product, company;
  BrandImages images;
  BrandState& state = State();
  // A path without a folder keeps the default prefix and skips the branding file; only the
  // program's own resources are then consulted.
  if (ownFilePath.find(platform::kSeparator) != std::string::npos) {
    prefix = BrandDerivePrefix(std::string(platform::FileNameOf(ownFilePath)));
    {
      // The install folder comes from the configuration, whose file name
      // follows the prefix: the names are known before the texts.
      BrandInfo names = BuildNames(prefix, kBrandDefaultProduct, kBrandDefaultCompany);
      std::lock_guard<std::mutex> guard(state.lock);
      state.info = std::move(names);
      // Set before the branding file is read, so a Brand() call made meanwhile returns these names
      // with default texts instead of starting another initialisation. The guard's scope ends
      // first, because such a call needs the lock.
      state.initialised = true;
    }
    platform::CResourceArchive branding;
    if (ReadBrandingModule(platform::FolderOf(ownFilePath), prefix, branding)) {
      TakeMissing(branding, product, company, images);
    }
  }
  TakeMissing(platform::OwnResources(), product, company, images);
  BrandInfo info = BuildNames(prefix, product.empty() ? kBrandDefaultProduct : product,
                              company.empty() ? kBrandDefaultCompany : company);
  std::lock_guard<std::mutex> guard(state.lock);
  state.info = std::move(info);
  state.images = std::move(images);
  state.initialised = true;
}

void BrandInitialize() { BrandInitializeFrom(platform::OwnFilePath()); }

// Returns a copy, so the caller's names survive a later initialisation. The inner scope releases
// the lock before BrandInitialize(), which takes it again.
BrandInfo Brand() {
  BrandState& state = State();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.initialised) return state.info;
  }
  BrandInitialize();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.info;
}

namespace {

BrandImages Images() {
  // Called only for its effect of initialising the state, and before the lock is taken.
  Brand();
  BrandState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.images;
}

}  // namespace

BrandImage BrandGetIcon(bool small) { return small ? Images().icon16 : Images().icon32; }

BrandImage BrandGetBitmap(bool second) { return Images().bitmaps[second ? 1 : 0]; }

BrandImage BrandGetStateIcon(int index) {
  if (index < 0 || index >= kStateIconCount) return nullptr;
  return Images().state[index];
}

// A caller's buffer needs room for kProductLimit + 1 = 32 bytes. With null, the result points into
// the shared state and the next such call rewrites it.
const char* BrandGetProductName(char* buffer) {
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
