// The card tool's main dialog: the readers the module reports as a tree
// with each card's objects under its reader, the selected node's details
// in a two-column list, the menu whose entries follow the selection, and
// the card-event thread that rebuilds the tree when a card comes or goes.
// Everything but that thread runs on the dialog's thread; a rebuild the
// thread asks for while a command runs waits until the command is done,
// and after each rebuild the dialog asks the module again until what it
// lists has settled.
#pragma once

#include <QDialog>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cardwatch/app/pin_dialogs.h"
#include "cardwatch/pin_policy.h"
#include "cardwatch/pkcs11_access.h"

class QAction;
class QMenu;
class QMenuBar;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace cardwatch {

class CPollThread;

// Menu commands.
enum CardWatchCommand : int {
  kCmdLogin = 0x8003,
  kCmdLogout = 0x8004,
  kCmdChangePin = 0x8005,
  kCmdExit = 0x8007,
  kCmdShow = 0x8008,
  kCmdExport = 0x8009,
  kCmdInstall = 0x800A,
  kCmdImportPfx = 0x800C,
  kCmdAbout = 0x800D,
  kCmdHelp = 0x800E,
  kCmdDeleteObject = 0x801C,
  kCmdMakeDefault = 0x801D,
  kCmdChangePuk = 0x801F,
  kCmdUnblock = 0x8020,
  kCmdDeleteCard = 0x8022,
};

// What the program hands the dialog; tests give their own.
struct CCardWatchOptions {
  CModuleSearch search = CModuleSearch::ForThisProgram();
  // The machine registry's settings unless given.
  std::optional<CardWatchSettings> settings;
  bool pollReaders = true;
  // How the program ends (status); by default the application's loop ends.
  std::function<void(int)> onEnd;
};

class CCardWatchDlg : public QDialog {
 public:
  // The answer to the window's user message.
  static constexpr uint32_t kUserMessageAnswer = 0x534B0000;

  explicit CCardWatchDlg(CCardWatchOptions options = {});
  ~CCardWatchDlg() override;

  void OnCommand(int id);
  uint32_t OnUserMessage() const { return kUserMessageAnswer; }

  // Used by the commands and by the card-event thread's hand-over.
  void ClearList();
  void RebuildSlotTree();
  void BuildObjectTree(QTreeWidgetItem* reader, const std::vector<CObjectEntry>& entries);
  void ShowTokenInfo();
  void ShowObjectAttributes(const std::string& text, int count, CK_OBJECT_CLASS objectClass);
  void OnTreeSelChanged();

  // Ends the program with the status: the card-event thread stopped, the
  // module shut down.
  void EndProgram(int status);
  // -1 while the program runs.
  int ExitStatus() const { return exitStatus_; }

  // What tests look at.
  QTreeWidget* tree() const { return tree_; }
  QTreeWidget* list() const { return list_; }
  QMenuBar* menuBar() const { return menuBar_; }
  QAction* Action(int id) const;
  bool Enabled(int id) const;
  CPkcs11Access& access() { return *access_; }
  // The help file (beside the program) and the program that opens it.
  std::string HelpPath() const;
  void SetHelpOpener(std::string program) { helpOpener_ = std::move(program); }
  // The position of the selected node's slot in the module's list.
  int SelectedSlot() const { return selectedSlot_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  struct ReaderRecord {
    QTreeWidgetItem* node = nullptr;
    std::string name;  // the slot description as the module gives it
    bool present = false;
    int position = -1;  // 1-based in the slot text
    int slot = -1;      // position in the module's slot list
    bool loggedIn = false;
  };
  class CBusy;

  void BuildMenu();
  void Enable(int id, bool on);
  void Enable(std::initializer_list<int> ids, bool on);
  void InsertRow(int index, const QString& parameter, const QString& value = QString());
  void SetValue(int index, const QString& value);
  void StatusRow(const char* text);
  ReaderRecord* RecordOfSlot(int slot);
  void ApplyObjectRules(CK_OBJECT_CLASS objectClass, bool adminAndLoggedIn);
  void RequestRebuild();
  void RequestEnd(int status);
  void AfterCommand();
  // After every rebuild the module is asked again until it lists what the
  // tree shows twice in a row and the readers' cards agree with it, for at
  // most a bound from the card change: a rebuild that ran while a card was
  // not yet listed, or a change the next pass took for the start, is
  // followed by another.
  void StartSettling();
  void SettleStep();
  bool ShownMatchesReaders() const;

  // The commands of the menu.
  void OnLogin();
  void OnLogout();
  void OnChangePin();
  void OnChangePuk();
  void OnUnblock();
  void OnDeleteObject();
  void OnDeleteCard();
  void OnShowCertificate();
  void OnExport();
  void OnInstallCertificate();
  void OnMakeDefault();
  void OnImportPfx() {}
  void OnHelp();
  void OnAbout();
  void OnExit();
  void ShowPinError(CK_RV result);
  void ShowPukError(CK_RV result);
  bool AskValues(CChangePinDlg& dialog, int rules, bool puk, CChangePinDlg::Values* values);
  bool LoginOfficer(CChangePinDlg::Values* values);
  void ErrorBox(const char* text);
  void InfoBox(const char* text);
  void RelistSelectedReader(const char* status);

  CCardWatchOptions options_;
  CardWatchSettings settings_;
  std::unique_ptr<CPkcs11Access> access_;
  std::unique_ptr<CPollThread> poll_;
  QMenuBar* menuBar_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  QTreeWidget* list_ = nullptr;
  std::map<int, QAction*> actions_;
  std::vector<ReaderRecord> records_;
  int readerCount_ = 0;
  std::string slotText_, objectText_;
  // The selection.
  QTreeWidgetItem* selectedNode_ = nullptr;
  int selectedImage_ = -1;
  int selectedSlot_ = -1;
  int objectPosition_ = 0;
  int busy_ = 0;
  bool rebuildPending_ = false;
  QTimer* settle_ = nullptr;
  int settleAgreed_ = 0;
  bool settleRebuild_ = false;
  std::chrono::steady_clock::time_point settleUntil_, lastRebuild_;
  std::string shownSlots_;  // the module's slot text the tree was built from
  int endPending_ = -1;
  int exitStatus_ = -1;
  std::string helpOpener_;
};

}  // namespace cardwatch
