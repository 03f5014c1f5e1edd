// The Qt window of a dialog: built from its template at absolute geometry,
// each control named by its decimal id; its events become the messages of
// the dialog procedure, so all behaviour stays in the dialog object.
#pragma once

#include <QDialog>
#include <map>
#include <utility>
#include <vector>

#include "main/ui/dlg.h"
#include "main/ui/dlg_probe.h"
#include "main/ui/dlg_template.h"

class QAbstractButton;
class QFont;
class QPainter;
class QTimer;

class CDlgWindow : public QDialog {
 public:
  CDlgWindow(CDlg* dialog, const DlgTemplate& dialogTemplate, QWidget* parent);
  ~CDlgWindow() override;

  uint16_t TemplateId() const { return template_.id; }
  QWidget* Item(uint32_t controlId) const;
  const DlgControl* Control(uint32_t controlId) const;
  bool StartTimer(uint32_t timerId, uint32_t milliseconds);
  bool StopTimer(uint32_t timerId);
  // The painter of the paint under way: valid inside OnPaint only.
  QPainter* Painter() const { return painter_; }
  // The dialog object goes before its window: no message reaches it after.
  void Forget() { dialog_ = nullptr; }
  // Names every control for screen readers from the texts shown now (see
  // DlgAccessibleNames); the dialog calls it whenever it sets a text.
  void UpdateAccessibleNames();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  intptr_t Send(uint32_t message, uintptr_t word, intptr_t lparam);
  void Command(uint32_t controlId, uint16_t code);
  void Notify(uint32_t controlId, int32_t code);
  void ApplyColors(QWidget* widget, int kind);
  void RunHook(DialogEvent event, uint32_t timerId);
  QWidget* MakeControl(const DlgControl& control);
  uint32_t EnterCommand() const;

  CDlg* dialog_;
  const DlgTemplate& template_;
  std::map<uint32_t, QWidget*> items_;
  std::vector<std::pair<const DlgControl*, QWidget*>> ordered_;  // the tab order
  std::map<uint32_t, QTimer*> timers_;
  QPainter* painter_ = nullptr;
  bool hookPosted_ = false;
};

// The check box or radio button the widget is, else null.
QAbstractButton* DlgCheckableButton(QWidget* widget);

// The dialog font's base units (see DlgUnitsToPixelsX).
DlgBaseUnits DlgBaseUnitsOf(const QFont& font);
