// The slot list: the left pane of the main window, one large icon per card
// reader, one per soft token and one for the product. Selecting one shows
// it in the token view; slot events are polled every 666 ms, and after one
// the view is shown again at each poll until two polls show the same.
#pragma once

#include <QListWidget>
#include <string>
#include <vector>

#include "admin/admin_main.h"

class CAdminApp;
class CAdminView;
class QTimer;

inline constexpr int kTimerAdminSlot = 66;
inline constexpr int kTimerSlotEvents = 666;

// A reader's description of 16 characters or more breaks at its first blank.
std::string AdminSlotLabel(const std::string& description);

class CAdminList : public QListWidget, public CAdminPane {
 public:
  CAdminList(CAdminApp& app, QWidget* parent);
  // "WidthList" gets the pane's size.
  ~CAdminList() override;

  // 32798 (export) and 30077 (delete) go on to the token view.
  void OnCommand(int id) override;
  // FillList, then the active slot selected.
  void Refresh() override;

  // The view shows nothing, the list is filled, and 66 ms later the slot
  // given with "-admin" is selected; then the 666 ms poll runs.
  void InitialUpdate();
  void FillList();
  void ReadSlots();
  void SelectSlot(int slot);
  // kind 0 any, 1 card, 2 soft token; true when one was found and shown.
  bool SelectFirstSlot(int kind);
  bool HasSlots(bool cards) const;
  int GetSelectedSlot() const;
  int GetItemSlotId(int index) const;
  // One round of a timer (66 or 666), as when it fires.
  void OnTimer(int timerId);

  const std::vector<std::string>& CardRecords() const { return cardRecords_; }
  const std::vector<std::string>& SoftRecords() const { return softRecords_; }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  CAdminView* View() const;
  CAdminMain* Frame() const;
  void ItemChanged();
  void Relayout();
  // What the view shows: its page, its slot and the token's record.
  std::string ShownState(CAdminView& view);

  CAdminApp& app_;
  std::vector<std::string> cardRecords_;
  std::vector<std::string> softRecords_;
  QTimer* adminTimer_ = nullptr;
  QTimer* pollTimer_ = nullptr;
  bool filling_ = false;
  // Since the last slot event the polls have not yet shown the same twice.
  bool settling_ = false;
  std::string lastShown_;
};
