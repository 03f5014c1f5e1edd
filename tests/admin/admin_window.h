// The administration program's main window in process, as the program
// builds it (slot list and token view), with reads of its panes; the
// message boxes and file dialogs of its commands answered by lists.
#pragma once

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "admin/admin_helpers.h"
#include "admin/admin_list.h"
#include "admin/admin_main.h"
#include "admin/admin_view.h"
#include "admin/owner_draw_list.h"
#include "admin/xadmin.h"
#include "main/ui/dlg_probe.h"
#include "main/ui/ui_hooks.h"

namespace admintest {

struct AdminWindow {
  CAdminApp app;
  AdminParts parts;
  CAdminList* list = nullptr;
  CAdminView* view = nullptr;
  std::unique_ptr<CAdminMain> main;

  // adminSlot: the slot of "-admin", 0 without it.
  explicit AdminWindow(int adminSlot = 0) {
    app.LoadSizes();
    app.Initialize();
    app.SetAdminSlot(adminSlot);
    parts.makeList = [this](QWidget* parent) { return list = new CAdminList(app, parent); };
    parts.makeView = [this](QWidget* parent) { return view = new CAdminView(app, parent); };
    main = std::make_unique<CAdminMain>(app, parts);
    main->setWindowTitle("Administration - Varnel");
    main->resize(700, 420);
    main->show();
    QApplication::processEvents();
  }
  std::vector<std::string> Labels() const {
    std::vector<std::string> labels;
    for (int i = 0; i < list->count(); ++i) labels.push_back(list->item(i)->text().toStdString());
    return labels;
  }
  std::vector<std::vector<std::string>> Rows() const {
    std::vector<std::vector<std::string>> rows;
    COwnerDrawListCtrl* l = view->List();
    for (int i = 0; i < l->topLevelItemCount(); ++i) {
      std::vector<std::string> row;
      for (int c = 0; c < l->columnCount(); ++c) row.push_back(l->topLevelItem(i)->text(c).toStdString());
      rows.push_back(row);
    }
    return rows;
  }
  // The selection round of the 66 ms timer now, and the list's timers
  // silenced from then on.
  void SilenceTimers() {
    list->OnTimer(kTimerAdminSlot);
    for (QTimer* timer : list->findChildren<QTimer*>()) timer->blockSignals(true);
  }
  // Waits for the 66 ms selection of the program's timer; false when none
  // came.
  bool Settle() {
    const bool selected = QTest::qWaitFor([this] { return !list->selectedItems().isEmpty(); }, 30000);
    QApplication::processEvents();
    return selected;
  }
};

// The message boxes: their texts, answered by a list of answers (then OK).
struct Boxes {
  std::vector<std::string> texts;
  std::vector<int> answers;
  Boxes() {
    UiSetMessageBoxHook([this](CMessageBoxProbe& box) {
      texts.push_back(box.Text());
      if (answers.empty()) return IDOK;
      const int answer = answers.front();
      answers.erase(answers.begin());
      return answer;
    });
  }
  ~Boxes() { UiSetMessageBoxHook(nullptr); }
  bool Saw(const std::string& head) const {
    for (const std::string& text : texts)
      if (text.rfind(head, 0) == 0) return true;
    return false;
  }
};

// Answers the next file dialogs with these paths, then cancels; the
// proposed names are kept.
struct FileDialogs {
  std::vector<std::string> paths;
  std::vector<std::string> proposed;
  explicit FileDialogs(std::vector<std::string> answers) : paths(std::move(answers)) {
    HelperSetFileDialogHookForTest([this](bool, std::string* path) {
      proposed.push_back(*path);
      if (paths.empty()) return false;
      *path = paths.front();
      paths.erase(paths.begin());
      return true;
    });
  }
  ~FileDialogs() { HelperSetFileDialogHookForTest(nullptr); }
};

}  // namespace admintest
