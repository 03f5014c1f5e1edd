// The administration program's application object: its command line and
// start-up, the window and column sizes it keeps in [Dialog], and its one
// binding to the main library. Every window reaches the main library
// through it, one call at a time under one recursive lock; texts come back
// as copies taken under that lock, since the certificate search's threads
// share the plug-in object with the windows.
#pragma once

#include <QPointer>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "admin/web/web.h"
#include "common/base/critical.h"
#include "common/capi/cert_item.h"
#include "platform/ui.h"

// ---- the [Dialog] sizes ----

enum AdminSize : int {
  kSizeWidth,      // main window: height in the low 16 bits, width in the high 16 bits
  kSizeWidthView,  // token view, packed the same way
  kSizeWidthList,  // slot list pane, packed the same way
  kSizeColumnComp0,
  kSizeColumnComp1,
  kSizeColumnComp2,
  kSizeColumnComp3,
  kSizeColumnCert0,
  kSizeColumnCert1,
  kSizeColumnData0,
  kSizeColumnData1,
  kSizeColumnToken0,
  kSizeColumnToken1,
  kSizeColumnToken2,
  kSizeColumnToken3,
  kSizeColumnReader0,
  kSizeColumnReader1,
  kSizeCount,
};

struct AdminSizeKey {
  const char* key;
  int32_t defaultValue;
  bool column;  // bounded to 20..500 when loaded
};

inline constexpr int32_t AdminPackSize(int width, int height) {
  return static_cast<int32_t>((static_cast<uint32_t>(width) & 0xFFFF) << 16 |
                              (static_cast<uint32_t>(height) & 0xFFFF));
}
inline constexpr int AdminPackedWidth(int32_t packed) {
  return static_cast<int>((static_cast<uint32_t>(packed) >> 16) & 0xFFFF);
}
inline constexpr int AdminPackedHeight(int32_t packed) {
  return static_cast<int>(static_cast<uint32_t>(packed) & 0xFFFF);
}

inline constexpr AdminSizeKey kAdminSizeKeys[kSizeCount] = {
    {"Width", AdminPackSize(600, 400), false},
    {"WidthView", AdminPackSize(480, 325), false},
    {"WidthList", AdminPackSize(101, 325), false},
    {"WidthColumnComp0", 85, true},
    {"WidthColumnComp1", 60, true},
    {"WidthColumnComp2", 180, true},
    {"WidthColumnComp3", 150, true},
    {"WidthColumnCert0", 210, true},
    {"WidthColumnCert1", 260, true},
    {"WidthColumnData0", 150, true},
    {"WidthColumnData1", 320, true},
    {"WidthColumnToken0", 150, true},
    {"WidthColumnToken1", 150, true},
    {"WidthColumnToken2", 150, true},
    {"WidthColumnToken3", 150, true},
    {"WidthColumnReader0", 150, true},
    {"WidthColumnReader1", 150, true},
};

inline constexpr int32_t kAdminColumnMin = 20;
inline constexpr int32_t kAdminColumnMax = 500;
// Values of this or less are not saved: the stored value stays.
inline constexpr int32_t kAdminSaveAbove = 50;

// ---- the command line ----

enum class AdminMode {
  kEndAtOnce,      // "-install", "-uninstall": no window at all
  kSettings,       // "-settings": the settings sheet alone
  kFileOperation,  // "-sign", "-verify", "-encrypt", "-decrypt" with a file
  kWindow,         // the main window ("-admin" n selects slot n)
};

// File operations: sign 1, verify 2, encrypt 3, decrypt 4.
struct AdminCommandLine {
  AdminMode mode = AdminMode::kWindow;
  int operation = 0;
  std::string file;
  int adminSlot = 0;
  // The text is empty or holds one of the options (the program refuses any
  // other with its usage).
  bool known = true;
};

AdminCommandLine AdminParseCommandLine(const char* commandLine);

// ---- the application ----

struct CertItemFreeer {
  void operator()(CertItem* item) const { CertItemFree(item); }
};
using CertItemPtr = std::unique_ptr<CertItem, CertItemFreeer>;

class CAdminApp {
 public:
  CAdminApp();
  // SaveSizes, then the plug-in object is finalised.
  virtual ~CAdminApp();
  CAdminApp(const CAdminApp&) = delete;
  CAdminApp& operator=(const CAdminApp&) = delete;

  // The defaults, then [Dialog] of both files (column widths bounded to
  // 20..500); [Trace] File becomes the program's own trace file.
  virtual void LoadSizes();
  // Each size above 50 into the user file's [Dialog].
  virtual void SaveSizes();
  int32_t Size(AdminSize which) const { return sizes_[which]; }
  void SetSize(AdminSize which, int32_t value) { sizes_[which] = value; }
  // Whether the configuration held the size (else it is the default).
  bool SizeStored(AdminSize which) const { return stored_[which]; }
  // Where the main window was last left: [Dialog] Left and Top.
  bool Position(int* left, int* top) const;
  void SetPosition(int left, int top);
  int AdminSlot() const { return adminSlot_; }
  void SetAdminSlot(int slot) { adminSlot_ = slot; }
  // The main window, redrawn after a login; null while there is none.
  void SetMainWindow(QWidget* window) { mainWindow_ = window; }
  QWidget* MainWindow() const { return mainWindow_; }

  // The plug-in object, each call under the lock. Initialize takes no host
  // callbacks: the program offers no download or post service.
  virtual int Initialize();
  virtual void Finalize();
  virtual void SetParentWnd(WindowHandle window);
  virtual void SetProperty(const char* name, const char* value);
  // The object's text copied under the lock; none when there is no object
  // or the text is empty.
  virtual std::optional<std::string> GetProperty(const char* name);
  virtual std::optional<std::string> EnumProperty(const char* name, int index);
  virtual int Invoke(const char* command);

  // Binary data as Base64 text; a "Certificate" that is already Base64 or
  // PEM text ('M' or '-' first) is passed as it is, exactly length bytes.
  virtual void SetEncodedProperty(const char* name, const uint8_t* data, size_t length);
  // "ConfigLocal:" (user file) or "ConfigGlobal:" (machine file) + section
  // + ":" + key.
  virtual void SetConfig(bool local, const char* section, const char* key, const char* value);
  virtual void SetConfigInt(bool local, const char* section, const char* key, int value);
  virtual std::optional<std::string> GetConfig(bool local, const char* section, const char* key);
  // 0: nothing set, false; -1: nothing set, true; else "ActiveSlot" set.
  virtual bool SetActiveSlot(int slot);
  virtual int GetActiveSlot();
  virtual bool IsLoggedIn();
  // "Login", then the main window is redrawn at once.
  virtual int Login();
  // The index-th certificate of the "Certificate" enumeration as an item
  // whose slot is the record's base slot; at index 0 the filter properties
  // are set first. text, when given, gets the record's display name.
  virtual CertItemPtr GetCertificate(int index, int keyUsage, bool other, std::string* text);
  virtual void Lock();
  virtual void Unlock();

 private:
  int32_t sizes_[kSizeCount] = {};
  bool stored_[kSizeCount] = {};
  bool positioned_ = false;
  int left_ = 0, top_ = 0;
  int adminSlot_ = 0;
  CCritical lock_;
  CWeb web_;
  QPointer<QWidget> mainWindow_;
};

// The empty document of the program's one window.
class CAdminDoc {
 public:
  bool OnNewDocument() { return true; }
};

// Field index of a ';'-separated record ("" when it has fewer).
std::string AdminGetField(const std::string& record, int index);

// The program's application object while one exists, else null.
CAdminApp* TheAdminApp();

// The same on the application object, for callers without one at hand:
// false, 0 and null when there is none.
bool AdminSetActiveSlot(int slot);
int AdminGetActiveSlot();
CertItemPtr AdminGetCertificate(int index, int keyUsage, bool other, std::string* text);
