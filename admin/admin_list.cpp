/*
 * Shows the slots the application reports as icons and keeps the view beside them in step with the
 * selection. FillList turns the cached records into items that carry their slot number, with 0 for
 * the product; a selection change then reaches the view through ItemChanged. Two single-shot
 * timers drive the rest: the first selects the starting slot, the second asks for slot events and
 * is started again by OnTimer as long as a view is found. Frame and View look their objects up
 * anew at every use and can give null.
 */
#include "admin/admin_list.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QStyle>
#include <QTimer>
#include <optional>

#include "admin/admin_view.h"
#include "admin/res/text_ids.h"
#include "admin/xadmin.h"
#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/strings.h"
#include "common/pkcs11/slot_ranges.h"

namespace {

constexpr int kMaxSlots = 100;
constexpr size_t kLabelBreak = 16;
constexpr int kItemWidth = 90;

}  // namespace

std::string AdminSlotLabel(const std::string& description) {
  std::string label = description;
  if (label.size() >= kLabelBreak) {
    // Only the first blank breaks: "Generic Smart Reader 0" becomes "Generic" above "Smart Reader
    // 0".
    const size_t blank = label.find(' ');
    if (blank != std::string::npos) label[blank] = '\n';
  }
  return label;
}

CAdminList::CAdminList(CAdminApp& app, QWidget* parent) : QListWidget(parent), app_(app) {
  setViewMode(QListView::IconMode);
  setIconSize(QSize(32, 32));
  // Items as wide as the pane's 100-pixel spacing; Qt sizes their height
  // to the label's lines.
  setGridSize(QSize());
  setUniformItemSizes(false);
  setWordWrap(true);
  setMovement(QListView::Static);
  setFlow(QListView::LeftToRight);
  setSpacing(6);
  setResizeMode(QListView::Adjust);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // Single-shot, so that a slow round cannot pile up further ones: OnTimer starts the poll again
  // when it is done.
  adminTimer_ = new QTimer(this);
  adminTimer_->setSingleShot(true);
  QObject::connect(adminTimer_, &QTimer::timeout, this, [this] { OnTimer(kTimerAdminSlot); });
  pollTimer_ = new QTimer(this);
  pollTimer_->setSingleShot(true);
  QObject::connect(pollTimer_, &QTimer::timeout, this, [this] { OnTimer(kTimerSlotEvents); });
  QObject::connect(this, &QListWidget::itemSelectionChanged, this, [this] { ItemChanged(); });
  // The frame is complete after this event: both panes exist then.
  QTimer::singleShot(0, this, [this] { InitialUpdate(); });
}

CAdminList::~CAdminList() { app_.SetSize(kSizeWidthList, AdminPackSize(width(), height())); }

CAdminMain* CAdminList::Frame() const { return dynamic_cast<CAdminMain*>(window()); }

CAdminView* CAdminList::View() const {
  CAdminMain* frame = Frame();
  return frame != nullptr ? dynamic_cast<CAdminView*>(frame->GetView()) : nullptr;
}

void CAdminList::InitialUpdate() {
  if (CAdminView* view = View()) {
    view->SetSlotList(this);
    view->Clear();
  }
  FillList();
  adminTimer_->start(kTimerAdminSlot);
}

void CAdminList::ReadSlots() {
  cardRecords_.clear();
  softRecords_.clear();
  for (int index = 0; index < kMaxSlots; ++index) {
    std::optional<std::string> record = app_.EnumProperty("SlotCard", index);
    if (!record) break;
    cardRecords_.push_back(std::move(*record));
  }
  for (int index = 0; index < kMaxSlots; ++index) {
    std::optional<std::string> record = app_.EnumProperty("SlotSoft", index);
    if (!record) break;
    softRecords_.push_back(std::move(*record));
  }
}

void CAdminList::FillList() {
  ReadSlots();
  // clear() drops the selection and so can raise itemSelectionChanged; the flag keeps ItemChanged
  // from touching the view while the list is half built.
  filling_ = true;
  clear();
  QStyle* style = QApplication::style();
  auto add = [this](const std::string& text, const QIcon& icon, int slot) {
    const QString label = QString::fromStdString(text);
    // The three slots of a reader share its description: listed once.
    if (!findItems(label, Qt::MatchFixedString).isEmpty()) return;
    auto* item = new QListWidgetItem(icon, label, this);
    // Icon, a gap of 8 and the label's lines: with a line height of 16 and one break that is 32 +
    // 8 + 2 * 16 = 72.
    item->setSizeHint(
        QSize(kItemWidth, 32 + 8 + (1 + static_cast<int>(label.count('\n'))) * fontMetrics().height()));
    item->setData(Qt::UserRole, slot);
  };
  for (const std::string& record : cardRecords_)
    add(AdminSlotLabel(AdminGetField(record, 1).substr(0, 256)), style->standardIcon(QStyle::SP_DriveHDIcon),
        std::atoi(record.c_str()));
  for (const std::string& record : softRecords_) {
    std::string text = AdminGetField(record, 2);
    if (text.empty()) text = AdminGetField(record, 1);
    add(AdminSlotLabel(text.substr(0, 256)), style->standardIcon(QStyle::SP_FileIcon),
        std::atoi(record.c_str()));
  }
  // Last and with slot 0: SelectSlot stops here when the slot it looks for is not listed.
  add(Brand().productName + "\n" + LanguageText(AdminText::kListComponents),
      style->standardIcon(QStyle::SP_ComputerIcon), 0);
  filling_ = false;
  if (CAdminMain* frame = Frame()) frame->LocalizeMenu();
}

void CAdminList::Refresh() {
  const int active = app_.GetActiveSlot();
  FillList();
  SelectSlot(active);
}

// Slot 0 means the first item, not the product. With items 3, 5, 0, slot 5 selects index 1, the
// unlisted slot 9 index 2 and slot 0 index 0.
void CAdminList::SelectSlot(int slot) {
  if (count() == 0) return;
  int at = 0;
  if (slot != 0) {
    for (at = 0; at < count(); ++at) {
      const int id = GetItemSlotId(at);
      if (id == slot || id == 0) break;
    }
    if (at >= count()) at = count() - 1;
  }
  // Cleared first, so that selecting the current item again still counts as a change and shows it
  // anew.
  clearSelection();
  setCurrentItem(item(at), QItemSelectionModel::ClearAndSelect);
}

bool CAdminList::SelectFirstSlot(int kind) {
  if (count() == 0) return false;
  for (int at = 0; at < count(); ++at) {
    const int slot = GetItemSlotId(at);
    if (slot == 0) continue;
    if ((kind == 1 && !SlotIsCard(slot)) || (kind == 2 && SlotIsCard(slot))) continue;
    // Signals are held back so that ItemChanged does not show the slot a second time; the earlier
    // blocking state is put back afterwards.
    const bool blocked = blockSignals(true);
    clearSelection();
    setCurrentItem(item(at), QItemSelectionModel::ClearAndSelect);
    blockSignals(blocked);
    if (CAdminView* view = View()) view->ShowTokenInfo(slot, 0);
    Relayout();
    return true;
  }
  return false;
}

bool CAdminList::HasSlots(bool cards) const { return cards ? !cardRecords_.empty() : !softRecords_.empty(); }

// 0 stands for the product and for no selection; callers that must tell them apart ask
// selectedItems() as well.
int CAdminList::GetSelectedSlot() const {
  const QList<QListWidgetItem*> selected = selectedItems();
  return selected.isEmpty() ? 0 : selected.first()->data(Qt::UserRole).toInt();
}

int CAdminList::GetItemSlotId(int index) const {
  if (index < 0 || index >= count()) return 0;
  return item(index)->data(Qt::UserRole).toInt();
}

void CAdminList::ItemChanged() {
  if (filling_ || selectedItems().isEmpty()) return;
  CAdminView* view = View();
  if (view == nullptr) return;
  const int slot = GetSelectedSlot();
  if (slot == 0)
    view->ShowVersion();
  else
    view->ShowTokenInfo(slot, 0);
  Relayout();
}

void CAdminList::Relayout() {
  if (CAdminView* view = View()) {
    // A resize to the same size does nothing in Qt, so the width goes out and back by one pixel
    // (400, 401, 400) to make the view lay itself out.
    view->resize(view->width() + 1, view->height());
    view->resize(view->width() - 1, view->height());
  }
}

void CAdminList::OnTimer(int timerId) {
  CAdminView* view = View();
  // Without a frame or view no timer is started again, so polling ends here.
  if (Frame() == nullptr || view == nullptr) return;
  bool slotEvent = false;
  if (timerId == kTimerAdminSlot) {
    adminTimer_->stop();
    SelectSlot(app_.AdminSlot());
  } else if (timerId == kTimerSlotEvents) {
    pollTimer_->stop();
    const std::optional<std::string> event = app_.GetProperty("HaveSlotEvent");
    slotEvent = event && StringCompareNoCase(event->c_str(), "true") == 0;
    if (!slotEvent && !settling_) {
      pollTimer_->start(kTimerSlotEvents);
      return;
    }
  } else {
    return;
  }
  if (!view->IsCurrentValid() || selectedItems().isEmpty()) {
    view->Clear();
  } else {
    const int slot = GetSelectedSlot();
    if (slot == 0)
      view->ShowVersion();
    else if (!view->CanShow(slot) && timerId == kTimerSlotEvents)
      view->Clear();
    else
      view->ShowTokenInfo(slot, -1);
  }
  Relayout();
  if (CAdminMain* frame = Frame()) frame->LocalizeMenu();
  // After a slot event the view is shown again at every poll until two
  // polls in a row show the same: an event seen before the token's state
  // changed, or one of several for one card, is followed by another look.
  if (timerId == kTimerSlotEvents) {
    const std::string shown = ShownState(*view);
    // An event at poll 1 sets settling_; if poll 2 shows the same as poll 1 it is cleared, and
    // poll 3 leaves early again unless another event came. A change at poll 2 adds one more look.
    settling_ = slotEvent || shown != lastShown_;
    lastShown_ = shown;
  }
  pollTimer_->start(kTimerSlotEvents);
}

std::string CAdminList::ShownState(CAdminView& view) {
  std::string state = std::to_string(view.Mode()) + ";" + std::to_string(view.CurrentSlot());
  // The record is part of the state so that a change inside the same token, on the same page, is
  // noticed.
  if (view.Mode() == kModeToken) state += ";" + app_.GetProperty("TokenInfo").value_or("");
  return state;
}

void CAdminList::OnCommand(int id) {
  if (id != kCmdSoftExport && id != kCmdSoftDelete) return;
  if (CAdminMain* frame = Frame())
    if (CAdminPane* view = frame->GetView()) view->OnCommand(id);
}

void CAdminList::contextMenuEvent(QContextMenuEvent* event) {
  if (SlotIsCard(GetSelectedSlot())) return;
  CAdminMain* frame = Frame();
  if (frame == nullptr) return;
  QMenu popup(this);
  for (int id : {kCmdSoftExport, kCmdSoftDelete}) {
    // The texts are taken from the main menu's actions, so the popup is in the menu's current
    // language.
    QAction* source = frame->FindAction(id);
    QAction* action = popup.addAction(source != nullptr ? source->text() : QString());
    QObject::connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
  }
  popup.exec(event->globalPos());
}
