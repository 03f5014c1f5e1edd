// The update dialog: the components of the update list that are newer than
// the installed main library, as a tree with check boxes; Install (or a
// double click) downloads each chosen cabinet, unpacks it in a private
// folder and installs every verified library in it through setup's
// component step.
#pragma once

#include <cstdint>
#include <string>

#include "main/ui/dlg.h"

class QTreeWidget;
class QTreeWidgetItem;

inline constexpr uint16_t kDlgUpdate = 239;
inline constexpr uint32_t kCtlUpdateTree = 523;
// Redirects followed in a row before the list counts as unavailable.
inline constexpr int kUpdateRedirectLimit = 5;

// Setup's component step for one library: verifies, loads and copies it
// into the install folder and calls its EntryAdmin; sets restart when a
// file in use waits for the next restart. True on success.
using UpdateComponentStep = bool (*)(bool install, const char* path, const char* installFolder,
                                     bool* restart);
// Installs the step (null: none, every library then fails its item).
void DlgUpdateSetComponentStep(UpdateComponentStep step);

class CDlgUpdate : public CDlg {
 public:
  CDlgUpdate(WindowHandle parent, const char* address);

  intptr_t OnInitDialog() override;
  // Installs every checked item.
  void OnOK() override;
  // A double click in the tree installs as OK does.
  intptr_t OnNotify(uint32_t controlId, const DlgNotifyHeader* notify) override;

  // Reads the list from the address (following redirects) into the tree;
  // false when the list could not be fetched or read.
  bool FillTree();
  bool RestartNeeded() const { return restart_; }

  // The tree (control 523): its root items, each with a description, a
  // check box and its own copy of the entry's "<size>:<address>".
  int TreeItemCount();
  QTreeWidgetItem* TreeInsertItem(const char* text);
  QTreeWidgetItem* TreeFirstItem();
  QTreeWidgetItem* TreeNextItem(QTreeWidgetItem* item);
  void TreeDeleteItem(QTreeWidgetItem* item);
  bool TreeGetItemData(QTreeWidgetItem* item, std::string* data);
  void TreeSetItemData(QTreeWidgetItem* item, const std::string& data);
  bool TreeGetCheck(QTreeWidgetItem* item);
  void TreeSetCheck(QTreeWidgetItem* item, bool checked);

 private:
  QTreeWidget* Tree();
  bool InstallItem(const std::string& data);
  bool InstallLibrary(const std::string& path, const std::string& installFolder);

  std::string address_;
  bool restart_ = false;
};

// Shows the update dialog for the list at the address: 1 when it ended
// after an install (or a restart is needed), 2 when cancelled or nothing
// was offered, -1 when it could not be shown.
int DlgUpdate(WindowHandle parent, const char* address);
