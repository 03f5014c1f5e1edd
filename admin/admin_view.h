// The token view: the right pane of the main window. It shows the product
// page (name, version, components), the token page of the selected slot
// (label and serial number over the tabs of its certificates and its public
// and private data boxes), or the list of tokens or of slots.
#pragma once

#include <QIcon>
#include <QScrollArea>
#include <QWidget>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "admin/admin_main.h"

class CAdminApp;
class CAdminList;
class COwnerDrawListCtrl;
class QLabel;
class QTabBar;
class QIcon;
class QPoint;

inline constexpr uint16_t kFormView = 130;
inline constexpr uint32_t kCtlViewTitle = 582;
inline constexpr uint32_t kCtlViewSubtitle = 583;
inline constexpr uint32_t kCtlViewTabs = 352;
inline constexpr uint32_t kCtlViewList = 358;

// The pages.
enum AdminViewMode : int {
  kModeNone = 0,
  kModeProduct = 1,
  kModeCardSlots = 2,
  kModeSoftSlots = 3,
  kModeTokens = 4,
  kModeToken = 5,
};

// "AABBCCDD rest": each group without a leading '0', joined by '.', then
// one blank and the rest; a text shorter than eight characters unchanged.
std::string AdminFormatVersion(const std::string& text);
// What the components list says of a file: the program's own text, in its
// language, for the suite's files; else the description its version record
// gave.
std::string AdminComponentDescription(const std::string& fileName, const std::string& recorded);

// A data box's value: 0x00, then per pair 0x00, the description and the
// value each NUL-terminated, zero bytes up to a multiple of 64.
using AdminBoxPairs = std::vector<std::pair<std::string, std::string>>;
AdminBoxPairs AdminDecodeBox(const std::vector<uint8_t>& value);
// Pairs with an empty description or value are left out.
std::vector<uint8_t> AdminEncodeBox(const AdminBoxPairs& pairs);

// Whether a certificate of that base slot belongs to the page of slot: a
// soft token's own, or one of the three slots of a reader.
bool AdminCertificateOnPage(int64_t baseSlot, int slot);

// The icons of the token view's rows.
enum class AdminIcon { kCertificate, kCard, kSoftToken, kComponent, kData };

// The controls sit on a form of the view's minimum size at least; a view
// made smaller scrolls it instead of cutting its controls off.
class CAdminView : public QScrollArea, public CAdminPane {
 public:
  CAdminView(CAdminApp& app, QWidget* parent);
  ~CAdminView() override;

  void OnCommand(int id) override;
  // The product page's columns, its list's frame and scroll bar.
  int WholeWidth() const override;

  virtual void Clear();
  virtual void ShowVersion();
  // tab 0, 1, 2, or -1 for the tab shown now.
  virtual void ShowTokenInfo(int slot, int tab);
  virtual void ShowTokensPage();
  virtual void ShowSlotsPage(bool cards);
  virtual bool IsCurrentValid();
  virtual bool CanShow(int slot);

  int Mode() const { return mode_; }
  int CurrentSlot() const { return currentSlot_; }
  int CurrentTab() const;
  COwnerDrawListCtrl* List() const { return list_; }
  QTabBar* Tabs() const { return tabs_; }
  QLabel* Title() const { return title_; }
  QLabel* Subtitle() const { return subtitle_; }
  // The records of the certificates shown, in list order of arrival.
  const std::vector<std::string>& CertificateRecords() const { return certificates_; }
  void SetSlotList(CAdminList* list) { slotList_ = list; }

  // The commands' steps (admin_view_commands.cpp).
  // kind 0 any, 1 card, 2 soft token: a token shown, else the slot list's
  // first of the kind, else an error box; false when none.
  virtual bool EnsureSlot(int* slot, int kind);
  virtual bool GetSelectedCertificate(int* slot, std::vector<uint8_t>* der);
  // Compares the DER, so a PEM file and its DER form are the same.
  virtual bool IsCertificateListed(const std::vector<uint8_t>& der, int* slot);
  virtual void WriteCertificate(int slot, const std::string& file);
  virtual void ExportCertificate(const std::vector<uint8_t>& der);
  virtual void DeleteCertificate(int slot, const std::vector<uint8_t>& der);
  virtual void AddDataObject(bool isPrivate);
  virtual void EditDataObject(bool isPrivate);
  virtual void DeleteDataObject(bool isPrivate);
  // The shown list's pairs as the box of that slot; true when written.
  virtual bool SaveDataObject(int slot, bool isPrivate);
  // A new soft token; from a file: a .tkn file is its content, another
  // (PKCS #12) is imported into the new token.
  virtual void CreateToken(const char* file);
  virtual void ExportToken();
  virtual void DeleteToken(int slot);
  virtual void DropFiles(const std::vector<std::string>& paths);
  virtual void DoubleClick();
  virtual void ContextMenu(const QPoint& at);

 private:
  friend class CAdminViewForm;
  void UpdateControls();
  void SaveColumnWidths();
  void ClearList();
  void SetColumns(const std::vector<std::pair<uint32_t, int>>& columns);
  void ShowComponents();
  void ShowTabs(int slot, int tab, bool keepTabs);
  void ShowCertificates(int slot);
  void ShowDataObjects(int slot, bool isPrivate);
  void ShowTokens();
  void ShowSlots(bool cards);
  void Layout();
  void NameList();
  bool LoginCheck();
  void* Self();
  // One icon of a kind for the view's life: the style makes a new one at
  // each call, and each new one painted stays in Qt's pixmap cache, which
  // grew with every page a card change showed.
  const QIcon& Icon(AdminIcon kind);

  CAdminApp& app_;
  std::map<AdminIcon, QIcon> icons_;
  CAdminList* slotList_ = nullptr;
  QWidget* form_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QTabBar* tabs_ = nullptr;
  COwnerDrawListCtrl* list_ = nullptr;
  int mode_ = kModeNone;
  int currentSlot_ = -1;
  int listTop_ = 0;
  int minimumWidth_ = 0;
  int minimumHeight_ = 0;
  // The tab whose columns the list holds: the one left when the tab bar
  // already shows another.
  int listTab_ = -1;
  std::vector<std::string> certificates_;
};
