// The certificate search dialog: a directory of the machine file's
// [Directory] list searched by name and e-mail address, by a typed LDAP
// filter, or by a filter template filled once for each of the user's own
// certificates; the certificates found are viewed, installed into
// "AddressBook" or exported as vCards. The search runs on a worker thread
// that reaches the dialog only through queued calls, so closing while a
// directory does not answer waits for the thread without blocking it.
#pragma once

#include <QDialog>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/search/search_cert.h"
#include "platform/ui.h"

class COwnerDrawListCtrl;
class QComboBox;
class QLabel;
class QPushButton;
class QTabBar;

inline constexpr uint16_t kDlgSearchCert = 241;
inline constexpr uint32_t kCtlSearchTab = 352;
inline constexpr uint32_t kCtlSearchSimple = 395;
inline constexpr uint32_t kCtlSearchAdvanced = 396;
inline constexpr uint32_t kCtlSearchNameLabel = 315;
inline constexpr uint32_t kCtlSearchMailLabel = 462;
inline constexpr uint32_t kCtlSearchFilterLabel = 316;
inline constexpr uint32_t kCtlSearchName = 387;
inline constexpr uint32_t kCtlSearchMail = 461;
inline constexpr uint32_t kCtlSearchFilter = 466;
inline constexpr uint32_t kCtlSearchDirectories = 459;
inline constexpr uint32_t kCtlSearchEditDirectory = 585;
inline constexpr uint32_t kCtlSearchNewDirectory = 587;
inline constexpr uint32_t kCtlSearchDeleteDirectory = 586;
inline constexpr uint32_t kCtlSearchView = 488;
inline constexpr uint32_t kCtlSearchInstall = 482;
inline constexpr uint32_t kCtlSearchExport = 372;
inline constexpr uint32_t kCtlSearchList = 358;
inline constexpr uint32_t kCtlSearchCount = 398;

class CDlgSearchCert : public QDialog {
 public:
  explicit CDlgSearchCert(QWidget* parent);
  ~CDlgSearchCert() override;

  virtual bool OnInitDialog();
  // 1 for OK (never: only Close ends it), 2 for Close.
  int DoModal();

  // The handlers, on the dialog's thread.
  virtual void OnDestroy();
  virtual void OnTabChange();
  virtual void OnRadioChange();
  virtual void OnChange();
  virtual void OnListClick();
  virtual void OnListDoubleClick();
  virtual void OnSort(int column);
  virtual void ClearResults();
  virtual void OnView();
  virtual void OnAdd();
  virtual void OnExport();
  virtual void OnNewDirectory();
  virtual void OnEditDirectory();
  virtual void OnDeleteDirectory();
  // The Search button: starts a search, or asks the running one to stop.
  virtual void OnOK();

  // One found certificate, on the dialog's thread; whether to go on.
  virtual bool AddResultRow(const char* entryText, const uint8_t* der, size_t length);

  // ---- for the worker thread ----
  // Queues the find for the dialog; false when the search should stop.
  bool PostResult(const char* entryText, const uint8_t* der, size_t length);
  // The completion step, exactly once per search.
  void EndSearch();
  const std::string& Address() const { return address_; }
  const std::string& Base() const { return base_; }
  const std::string& Filter() const { return filter_; }
  bool Stopping() const { return stop_ || closing_; }

  // ---- state (tests) ----
  bool Searching() const { return running_; }
  bool Closing() const { return closing_; }
  const CSearchResults& Results() const { return results_; }
  QWidget* Item(uint32_t controlId) const;
  COwnerDrawListCtrl* List() const { return list_; }
  // The selected entry's address, base and filter; false when none.
  bool GetDirectoryInfo(std::string* address, std::string* base, std::string* filter);

 protected:
  void done(int result) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Build();
  void FillDirectoryList();
  void SelectDirectoryNumber(int number);
  int SelectedDirectoryNumber() const;
  void UpdateButtons();
  void ShowTab(int index);
  void RefreshList();
  std::string EditText(uint32_t controlId) const;
  std::vector<const SearchRow*> SelectedRows() const;
  // Runs CDlgDirectory; the entry after OK, else none.
  bool RunDirectoryDialog(uint32_t titleId, const std::string& entry, std::string* result);
  void StoreEntry(int number, const std::string& entry);
  void JoinWorker();

  std::map<uint32_t, QWidget*> items_;
  QTabBar* tabs_ = nullptr;
  QComboBox* directories_ = nullptr;
  COwnerDrawListCtrl* list_ = nullptr;
  QLabel* count_ = nullptr;
  QPushButton* search_ = nullptr;

  CSearchResults results_;
  std::string address_, base_, filter_;
  bool simpleSearch_ = true;  // the mode the running search started in
  bool directoriesChanged_ = false;
  bool destroyed_ = false;

  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> limitReached_{false};
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> generation_{0};  // counts the searches started
  std::mutex endLock_;
  std::condition_variable ended_;
};

// The thread bodies; each returns 0.
int SearchThread(CDlgSearchCert* dialog);
int SearchTemplateThread(CDlgSearchCert* dialog);
// The directory module's callback: context is the dialog.
int SearchResultCallback(void* context, const char* entryText, const uint8_t* der, size_t length);

// The dialog over parent; false, since only Close ends it.
bool SearchCertRun(WindowHandle parent);
