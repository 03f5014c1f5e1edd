/*
 * Provides memory blocks for data transfer, the building and reading of DROPFILES lists, and a
 * menu model that exists purely as data. DropFilesMake lays a list out, and DropFilesCount and
 * DropFilesPath both read one through WalkDropFiles, which does the bounds checks. Menu insertions
 * go through CMenu::Insert, which limits the position. A block from GlobalAlloc has one owner and
 * is freed once, by GlobalFree or through ReleaseStgMedium.
 */
#include "platform/com/shell.h"

#include <cstring>
#include <new>

#include "platform/com/bstr.h"

namespace com {

struct GlobalBlock {
  std::vector<uint8_t> bytes;
};

// The block starts zeroed. A size of 0 still gives a handle, so null means the allocation of the
// block failed.
HGLOBAL GlobalAlloc(size_t size) {
  auto* block = new (std::nothrow) GlobalBlock;
  if (block == nullptr) return nullptr;
  block->bytes.assign(size, 0);
  return block;
}

// There is no lock count: the pointer goes straight into the block and holds until GlobalFree.
void* GlobalLock(HGLOBAL block) { return block != nullptr ? block->bytes.data() : nullptr; }
size_t GlobalSize(HGLOBAL block) { return block != nullptr ? block->bytes.size() : 0; }
void GlobalFree(HGLOBAL block) { delete block; }

void ReleaseStgMedium(STGMEDIUM* medium) {
  if (medium == nullptr) return;
  // When a releasing object is set, it is responsible for the data, so freeing the block here as
  // well could free it twice.
  if (medium->pUnkForRelease != nullptr) {
    medium->pUnkForRelease->Release();
  } else if (medium->tymed == TYMED_HGLOBAL) {
    GlobalFree(medium->hGlobal);
  }
  // With both pointers cleared, a second call on the same medium has nothing to free.
  medium->hGlobal = nullptr;
  medium->pUnkForRelease = nullptr;
}

namespace {

constexpr size_t kDropHeader = 20;

uint32_t ReadLe32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Overwrites four bytes that must already be in the vector; it does not grow it.
void PutLe32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Walks the list: calls found(index, text) for each path until it answers
// false. False when the block is not well formed (no end in the block).
template <class Found>
bool WalkDropFiles(const uint8_t* block, size_t size, Found found) {
  if (block == nullptr || size < kDropHeader) return false;
  const size_t start = ReadLe32(block);
  const bool wide = ReadLe32(block + 16) != 0;
  const size_t unit = wide ? 2 : 1;
  // The list may start after a gap behind the header, but not inside the header or past the block.
  if (start < kDropHeader || start > size) return false;
  // Reads a second byte for wide text, so at + unit must be checked against the size before each
  // call.
  auto zeroAt = [&](size_t at) { return block[at] == 0 && (!wide || block[at + 1] == 0); };
  size_t at = start;
  for (size_t index = 0;; ++index) {
    if (at + unit > size) return false;
    if (zeroAt(at)) return true;  // the second zero: the end of the list
    size_t end = at;
    while (end + unit <= size && !zeroAt(end)) end += unit;
    // The path ran to the end of the block without its zero.
    if (end + unit > size) return false;
    std::string text;
    if (wide) {
      std::u16string units;
      for (size_t i = at; i < end; i += 2)
        units.push_back(static_cast<char16_t>(block[i] | block[i + 1] << 8));
      text = Utf16ToUtf8(units);
    } else {
      text.assign(reinterpret_cast<const char*>(block + at), end - at);
    }
    // Stopping early counts as well formed, and whatever follows this path is not checked.
    if (!found(index, text)) return true;
    at = end + unit;
  }
}

}  // namespace

// A narrow list of just "/a" takes 24 bytes: 20 of header, 2 of text, the path's zero and the
// list's zero. Paths must not be empty, because an empty one leaves a lone zero that WalkDropFiles
// takes for the end of the list.
std::vector<uint8_t> DropFilesMake(const std::vector<std::string>& paths, bool wide) {
  std::vector<uint8_t> out(kDropHeader, 0);
  PutLe32(out, 0, static_cast<uint32_t>(kDropHeader));
  PutLe32(out, 16, wide ? 1 : 0);
  for (const std::string& path : paths) {
    if (wide) {
      for (char16_t unit : Utf8ToUtf16(path)) {
        out.push_back(static_cast<uint8_t>(unit & 0xFF));
        out.push_back(static_cast<uint8_t>(unit >> 8));
      }
      out.insert(out.end(), 2, 0);
    } else {
      out.insert(out.end(), path.begin(), path.end());
      out.push_back(0);
    }
  }
  out.insert(out.end(), wide ? 2 : 1, 0);
  return out;
}

size_t DropFilesCount(const uint8_t* block, size_t size) {
  size_t count = 0;
  // Paths counted before a malformed spot are dropped, so 0 means either an empty list or a bad
  // block.
  if (!WalkDropFiles(block, size, [&](size_t, const std::string&) {
        ++count;
        return true;
      }))
    return 0;
  return count;
}

bool DropFilesPath(const uint8_t* block, size_t size, size_t index, std::string* path) {
  bool got = false;
  std::string text;
  const bool formed = WalkDropFiles(block, size, [&](size_t at, const std::string& found) {
    if (at != index) return true;
    text = found;
    got = true;
    return false;
  });
  if (!formed || !got) return false;
  // A null path asks just whether the index exists.
  if (path != nullptr) *path = text;
  return true;
}

void CMenu::Insert(size_t position, MenuItem item) {
  // Position 9 in a menu of 2 items becomes 2; without this the iterator would point past the end.
  if (position > items_.size()) position = items_.size();
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
}

void CMenu::InsertString(size_t position, uint32_t id, std::string text) {
  MenuItem item;
  item.id = id;
  item.text = std::move(text);
  Insert(position, std::move(item));
}

void CMenu::InsertSeparator(size_t position) {
  MenuItem item;
  item.type = MFT_SEPARATOR;
  Insert(position, std::move(item));
}

void CMenu::InsertPopup(size_t position, std::string text, std::unique_ptr<CMenu> submenu) {
  // The id stays 0, as it does for separators, since InsertString is the one insertion that takes
  // an id.
  MenuItem item;
  item.text = std::move(text);
  item.submenu = std::move(submenu);
  Insert(position, std::move(item));
}

const IID IID_IDataObject = GuidOf("{0000010E-0000-0000-C000-000000000046}");
const IID IID_IShellExtInit = GuidOf("{000214E8-0000-0000-C000-000000000046}");
const IID IID_IContextMenu = GuidOf("{000214E4-0000-0000-C000-000000000046}");
const IID IID_IContextMenu2 = GuidOf("{000214F4-0000-0000-C000-000000000046}");
const IID IID_IContextMenu3 = GuidOf("{BCFCE0A0-EC17-11D0-8D10-00A0C90F2719}");

}  // namespace com
