// The file manager's side of a context-menu extension: the data object
// that carries the selection (a DROPFILES block in global memory), the
// extension's two interfaces, the command record of a chosen item, and a
// menu model in place of the window system's menus. A host of our own (the
// test tree's) speaks these; the binary shape follows COM's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/com.h"

namespace com {

// ---- global memory: a block that knows its size ----
struct GlobalBlock;
using HGLOBAL = GlobalBlock*;
HGLOBAL GlobalAlloc(size_t size);
void* GlobalLock(HGLOBAL block);
size_t GlobalSize(HGLOBAL block);
void GlobalFree(HGLOBAL block);

// ---- data transfer ----
inline constexpr uint16_t CF_HDROP = 15;
inline constexpr uint32_t DVASPECT_CONTENT = 1;
inline constexpr uint32_t TYMED_HGLOBAL = 1;
inline constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064);

struct FORMATETC {
  uint16_t cfFormat;
  void* ptd;
  uint32_t dwAspect;
  int32_t lindex;
  uint32_t tymed;
};

struct STGMEDIUM {
  uint32_t tymed;
  HGLOBAL hGlobal;
  IUnknown* pUnkForRelease;
};
// Frees what the medium holds (the block, or the releasing object's reference).
void ReleaseStgMedium(STGMEDIUM* medium);

class IDataObject : public IUnknown {
 public:
  virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT QueryGetData(FORMATETC* format) = 0;
  virtual HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) = 0;
  virtual HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, int32_t release) = 0;
  virtual HRESULT EnumFormatEtc(uint32_t direction, void** enumerator) = 0;
  virtual HRESULT DAdvise(FORMATETC* format, uint32_t flags, void* sink, uint32_t* connection) = 0;
  virtual HRESULT DUnadvise(uint32_t connection) = 0;
  virtual HRESULT EnumDAdvise(void** enumerator) = 0;

 protected:
  ~IDataObject() = default;
};

// The DROPFILES block: a 20-byte header (offset of the list, a point, two
// flags, little-endian) and the paths, each ending in a zero, the list in
// a second zero; wide lists hold UTF-16. Read with every offset checked.
std::vector<uint8_t> DropFilesMake(const std::vector<std::string>& paths, bool wide);
// The number of paths in the block; 0 for a block that is not well formed.
size_t DropFilesCount(const uint8_t* block, size_t size);
// The path at the index (UTF-8); false past the end or for a bad block.
bool DropFilesPath(const uint8_t* block, size_t size, size_t index, std::string* path);

// ---- menus ----
inline constexpr uint32_t MFT_STRING = 0;
inline constexpr uint32_t MFT_SEPARATOR = 0x800;

class CMenu;
using HMENU = CMenu*;

struct MenuItem {
  uint32_t type = MFT_STRING;
  uint32_t id = 0;
  std::string text;
  std::unique_ptr<CMenu> submenu;  // owned: it goes with its item
};

// A menu: items by position. Inserting past the end appends.
class CMenu {
 public:
  size_t Count() const { return items_.size(); }
  const MenuItem* Item(size_t position) const {
    return position < items_.size() ? &items_[position] : nullptr;
  }
  void InsertString(size_t position, uint32_t id, std::string text);
  void InsertSeparator(size_t position);
  // The menu takes the submenu over.
  void InsertPopup(size_t position, std::string text, std::unique_ptr<CMenu> submenu);

 private:
  void Insert(size_t position, MenuItem item);
  std::vector<MenuItem> items_;
};

// ---- the extension's interfaces ----
inline constexpr uint32_t CMF_NORMAL = 0;
inline constexpr uint32_t CMF_DEFAULTONLY = 1;
inline constexpr uint32_t GCS_VERBA = 0;
inline constexpr uint32_t GCS_HELPTEXTA = 1;

// A verb is an item's offset when its high bits are zero, else a text.
inline bool IsIntResource(const char* verb) { return (reinterpret_cast<uintptr_t>(verb) >> 16) == 0; }
inline const char* MakeIntResource(uint32_t offset) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(offset & 0xFFFF));
}

struct CMINVOKECOMMANDINFO {
  uint32_t cbSize;
  uint32_t fMask;
  intptr_t hwnd;
  const char* lpVerb;
  const char* lpParameters;
  const char* lpDirectory;
  int32_t nShow;
  uint32_t dwHotKey;
  void* hIcon;
};

class IShellExtInit : public IUnknown {
 public:
  // folder: the folder's item list (unused here); key: the selection's
  // class key (unused here).
  virtual HRESULT Initialize(const void* folder, IDataObject* data, void* key) = 0;

 protected:
  ~IShellExtInit() = default;
};

class IContextMenu : public IUnknown {
 public:
  // The number of command ids used as a success code.
  virtual HRESULT QueryContextMenu(HMENU menu, uint32_t index, uint32_t firstId, uint32_t lastId,
                                   uint32_t flags) = 0;
  virtual HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) = 0;
  virtual HRESULT GetCommandString(uintptr_t command, uint32_t type, uint32_t* reserved, char* name,
                                   uint32_t size) = 0;

 protected:
  ~IContextMenu() = default;
};

extern const IID IID_IDataObject;
extern const IID IID_IShellExtInit;
extern const IID IID_IContextMenu;
extern const IID IID_IContextMenu2;
extern const IID IID_IContextMenu3;

}  // namespace com
