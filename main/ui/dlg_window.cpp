/*
 * Builds a dialog's Qt widgets from its template and turns their events into messages for the
 * dialog object. The constructor makes, places and records the controls; their signals pass
 * through Command or Notify to Send, which calls DlgProc as long as a dialog is attached. Timer,
 * close, paint and resize events use Send as well. Dialog and window point at each other, so
 * whichever goes first has to clear the other's pointer: Forget does it for the dialog, the
 * destructor for the window. The template is held by reference and has to outlive the window.
 */
#include "main/ui/dlg_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QTreeWidget>

#include "main/ui/ui_hooks.h"
#include "main/ui/ui_window.h"

namespace {

constexpr const char* kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

int ColorKindOf(const QWidget* widget) {
  if (qobject_cast<const QLineEdit*>(widget) != nullptr ||
      qobject_cast<const QPlainTextEdit*>(widget) != nullptr) {
    return kColorEdit;
  }
  if (qobject_cast<const QAbstractItemView*>(widget) != nullptr) return kColorListBox;
  if (qobject_cast<const QAbstractButton*>(widget) != nullptr) return kColorButton;
  // Drop lists, progress bars and frames end here with the labels.
  return kColorStatic;
}

// Red is in bits 16 to 23: 0xFF8000 becomes 255, 128, 0.
QColor Rgb(uint32_t rgb) { return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

}  // namespace

DlgBaseUnits DlgBaseUnitsOf(const QFont& font) {
  QFontMetrics metrics(font);
  // The mean of 52 letters, rounded: an advance of 338 gives 338 / 26 = 13, then (13 + 1) / 2 = 7
  // for 6.5.
  return {(metrics.horizontalAdvance(QString::fromLatin1(kLetters)) / 26 + 1) / 2, metrics.height()};
}

CDlgWindow::CDlgWindow(CDlg* dialog, const DlgTemplate& dialogTemplate, QWidget* parent)
    : QDialog(parent), dialog_(dialog), template_(dialogTemplate) {
  setAttribute(Qt::WA_QuitOnClose, false);
  // A QDialog is a window of its own even with a parent; this flag embeds the page in the parent.
  if ((template_.style & kDlgChild) != 0) setWindowFlags(Qt::Widget);
  DlgBaseUnits base = DlgBaseUnitsOf(font());
  QSize size(DlgUnitsToPixelsX(template_.cx, base), DlgUnitsToPixelsY(template_.cy, base));
  if ((template_.style & kDlgChild) != 0) {
    resize(size);
  } else {
    setFixedSize(size);
  }
  // Qt's default tab order is the order of creation, so the template's order decides how Tab
  // moves.
  for (const DlgControl& control : template_.controls) {
    QWidget* widget = MakeControl(control);
    widget->setGeometry(DlgUnitsToPixelsX(control.x, base), DlgUnitsToPixelsY(control.y, base),
                        DlgUnitsToPixelsX(control.cx, base), DlgUnitsToPixelsY(control.cy, base));
    widget->setObjectName(QString::number(control.id));
    widget->setProperty("ctlId", control.id);
    widget->setEnabled((control.style & kDlgDisabled) == 0);
    // Children are shown along with their window unless they were hidden explicitly.
    if ((control.style & kDlgHidden) != 0) widget->hide();
    // Lets eventFilter set a control's colours just before it paints.
    widget->installEventFilter(this);
    // With a repeated id, emplace keeps the first widget for Item, while ordered_ records both.
    items_.emplace(control.id, widget);
    ordered_.emplace_back(&control, widget);
  }
}

CDlgWindow::~CDlgWindow() {
  DlgMapRemove(UiHandle(this));
  // The dialog may already point at another window, so its pointer is cleared only if it still
  // means this one.
  if (dialog_ != nullptr && dialog_->widget_ == this) dialog_->widget_ = nullptr;
}

QWidget* CDlgWindow::MakeControl(const DlgControl& control) {
  // Copied so that the handlers below capture the number, not a reference to the control.
  const uint32_t id = control.id;
  switch (control.kind) {
    case DlgControlKind::kStatic: {
      auto* label = new QLabel(this);
      label->setTextFormat(Qt::PlainText);
      label->setWordWrap(true);
      label->setAlignment(((control.style & kDlgCenter) != 0 ? Qt::AlignHCenter : Qt::AlignLeft) |
                          Qt::AlignTop);
      if ((control.style & kDlgBorder) != 0) label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      return label;
    }
    case DlgControlKind::kEdit: {
      if ((control.style & kDlgMultiLine) != 0) {
        auto* edit = new QPlainTextEdit(this);
        edit->setReadOnly((control.style & kDlgReadOnly) != 0);
        connect(edit, &QPlainTextEdit::textChanged, this, [this, id] { Command(id, EN_CHANGE); });
        return edit;
      }
      auto* edit = new QLineEdit(this);
      edit->setReadOnly((control.style & kDlgReadOnly) != 0);
      if ((control.style & kDlgPassword) != 0) {
        edit->setEchoMode(QLineEdit::Password);
        edit->setStyleSheet("lineedit-password-character: 42");
      }
      connect(edit, &QLineEdit::textChanged, this, [this, id] { Command(id, EN_CHANGE); });
      return edit;
    }
    case DlgControlKind::kButton:
    case DlgControlKind::kDefaultButton: {
      auto* button = new QPushButton(this);
      button->setAutoDefault(true);
      button->setDefault(control.kind == DlgControlKind::kDefaultButton);
      connect(button, &QPushButton::clicked, this, [this, id] { Command(id, BN_CLICKED); });
      return button;
    }
    case DlgControlKind::kCheckBox: {
      auto* box = new QCheckBox(this);
      // clicked comes from the user or click(), not from setChecked(), so setting a check in code
      // sends no command.
      connect(box, &QCheckBox::clicked, this, [this, id] { Command(id, BN_CLICKED); });
      return box;
    }
    case DlgControlKind::kRadioButton: {
      auto* radio = new QRadioButton(this);
      connect(radio, &QRadioButton::clicked, this, [this, id] { Command(id, BN_CLICKED); });
      return radio;
    }
    case DlgControlKind::kListBox: {
      auto* list = new QListWidget(this);
      list->setSortingEnabled((control.style & kDlgSorted) != 0);
      // Unlike clicked, this also fires when code changes the current row, so filling or selecting
      // in code can send LBN_SELCHANGE.
      connect(list, &QListWidget::currentRowChanged, this, [this, id] { Command(id, LBN_SELCHANGE); });
      connect(list, &QListWidget::itemDoubleClicked, this, [this, id] { Command(id, LBN_DBLCLK); });
      return list;
    }
    case DlgControlKind::kDropList: {
      auto* list = new QComboBox(this);
      list->setEditable(false);
      // activated reports a user's choice, even of the item already chosen, and stays silent when
      // code sets the index.
      connect(list, &QComboBox::activated, this, [this, id] { Command(id, CBN_SELCHANGE); });
      return list;
    }
    case DlgControlKind::kTree: {
      auto* tree = new QTreeWidget(this);
      tree->setHeaderHidden(true);
      connect(tree, &QTreeWidget::itemClicked, this, [this, id] { Notify(id, NM_CLICK); });
      connect(tree, &QTreeWidget::itemDoubleClicked, this, [this, id] { Notify(id, NM_DBLCLK); });
      connect(tree, &QTreeWidget::currentItemChanged, this, [this, id] { Notify(id, TVN_SELCHANGED); });
      return tree;
    }
    case DlgControlKind::kProgress: {
      auto* progress = new QProgressBar(this);
      progress->setRange(0, 100);
      progress->setTextVisible(false);
      return progress;
    }
    case DlgControlKind::kSeparator: {
      auto* line = new QFrame(this);
      line->setFrameStyle(QFrame::HLine | QFrame::Sunken);
      return line;
    }
    case DlgControlKind::kPicture:
      break;
  }
  // A picture area is drawn by the dialog's own paint: it lets it show through.
  auto* area = new QFrame(this);
  if ((control.style & kDlgBorder) != 0) area->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  return area;
}

void CDlgWindow::UpdateAccessibleNames() {
  std::vector<std::string> texts;
  texts.reserve(ordered_.size());
  for (const auto& [control, widget] : ordered_) {
    QString text;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      text = label->text();
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      text = button->text();
    }
    // One entry per control, empty for fields and lists, keeps texts in step with ordered_.
    texts.push_back(text.toStdString());
  }
  // A page inside the wizard takes the title of the window it shows in.
  const std::string title = window()->windowTitle().toStdString();
  std::vector<DlgControl> controls;
  controls.reserve(ordered_.size());
  // Copied from ordered_, so index i means the same control in controls, texts, names and
  // ordered_.
  for (const auto& entry : ordered_) controls.push_back(*entry.first);
  const std::vector<DlgAccessibleText> names = DlgAccessibleNames(controls, texts, title);
  for (size_t i = 0; i < ordered_.size(); ++i) {
    QWidget* widget = ordered_[i].second;
    const QString name = QString::fromStdString(names[i].name);
    const QString description = QString::fromStdString(names[i].description);
    // Set only on a change: each set tells the screen reader again.
    if (widget->accessibleName() != name) widget->setAccessibleName(name);
    if (widget->accessibleDescription() != description) widget->setAccessibleDescription(description);
  }
}

QAbstractButton* DlgCheckableButton(QWidget* widget) {
  if (auto* box = qobject_cast<QCheckBox*>(widget)) return box;
  return qobject_cast<QRadioButton*>(widget);
}

QWidget* CDlgWindow::Item(uint32_t controlId) const {
  auto found = items_.find(controlId);
  return found != items_.end() ? found->second : nullptr;
}

const DlgControl* CDlgWindow::Control(uint32_t controlId) const {
  for (const DlgControl& control : template_.controls) {
    if (control.id == controlId) return &control;
  }
  return nullptr;
}

bool CDlgWindow::StartTimer(uint32_t timerId, uint32_t milliseconds) {
  // A new id gets a null slot, filled below; a known id keeps its QTimer, which start() restarts
  // with the new interval without connecting a second handler.
  QTimer*& timer = timers_[timerId];
  if (timer == nullptr) {
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this, timerId] {
      Send(WM_TIMER, timerId, 0);
      RunHook(DialogEvent::kTimer, timerId);
    });
  }
  // QTimer takes an int, so longer intervals are capped at 2147483647 milliseconds instead of
  // turning negative.
  timer->start(static_cast<int>(std::min<uint32_t>(milliseconds, INT32_MAX)));
  return true;
}

bool CDlgWindow::StopTimer(uint32_t timerId) {
  auto found = timers_.find(timerId);
  if (found == timers_.end()) return false;
  delete found->second;
  timers_.erase(found);
  return true;
}

intptr_t CDlgWindow::Send(uint32_t message, uintptr_t word, intptr_t lparam) {
  // After Forget, late events from Qt end here with 0, which callers also get as an ordinary
  // answer.
  if (dialog_ == nullptr) return 0;
  return DlgProc(UiHandle(this), message, word, lparam);
}

void CDlgWindow::Command(uint32_t controlId, uint16_t code) {
  Send(WM_COMMAND, DlgMakeWord(static_cast<uint16_t>(controlId), code), UiHandle(Item(controlId)));
}

void CDlgWindow::Notify(uint32_t controlId, int32_t code) {
  // The header lives on this stack frame, so a handler may use the pointer only during the call.
  DlgNotifyHeader header{UiHandle(Item(controlId)), controlId, code};
  Send(WM_NOTIFY, controlId, reinterpret_cast<intptr_t>(&header));
}

// Enter presses the focused push button, else the default button, else OK
// where the dialog has one; otherwise it does nothing.
uint32_t CDlgWindow::EnterCommand() const {
  // Only a push button counts: with the focus on a check box or field the search goes on, as it
  // does for a disabled button.
  if (auto* focused = qobject_cast<QPushButton*>(focusWidget()); focused != nullptr && focused->isEnabled()) {
    return focused->property("ctlId").toUInt();
  }
  for (const DlgControl& control : template_.controls) {
    if (control.kind == DlgControlKind::kDefaultButton && Item(control.id)->isEnabled()) return control.id;
  }
  QWidget* ok = Item(1);
  // 0 means that there is nothing to press, which keyPressEvent takes as the sign to try the
  // parent.
  return qobject_cast<QPushButton*>(ok) != nullptr && ok->isEnabled() ? 1 : 0;
}

// Handles Enter and Escape itself, since QDialog would click its own default button or reject the
// dialog without asking the dialog object. Keys arrive here when the focused control leaves them
// unhandled; a multi-line field keeps Enter for itself.
void CDlgWindow::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (uint32_t id = EnterCommand(); id != 0) {
        Command(id, BN_CLICKED);
      } else if ((template_.style & kDlgChild) != 0 && parentWidget() != nullptr) {
        // A page without a button for it: its dialog's default button.
        QCoreApplication::sendEvent(parentWidget(), event);
      }
      return;
    case Qt::Key_Escape:
      // A page has no closing of its own, so the dialog around it gets the key.
      if ((template_.style & kDlgChild) != 0 && parentWidget() != nullptr) {
        QCoreApplication::sendEvent(parentWidget(), event);
      } else {
        Command(2, BN_CLICKED);
      }
      return;
    default:
      // Calls QWidget's handler directly, passing over the one in QDialog.
      QWidget::keyPressEvent(event);
  }
}

void CDlgWindow::closeEvent(QCloseEvent* event) {
  // The window goes only through EndDialog; a dialog that keeps its closed
  // flag false stays open.
  event->ignore();
  // WM_CLOSE goes first. On an answer of 0 from a dialog that is still attached and has not ended,
  // the window sends the same command as Escape. The null check is needed because handling
  // WM_CLOSE may detach the dialog, and Send also returns 0 without one.
  if (Send(WM_CLOSE, 0, 0) == 0 && dialog_ != nullptr && !dialog_->Ended()) Command(2, BN_CLICKED);
}

void CDlgWindow::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  ApplyColors(this, kColorDialog);
  {
    // The block ends the painter before the hook is posted, and painter_ is null again once
    // WM_PAINT has been handled.
    QPainter painter(this);
    painter_ = &painter;
    Send(WM_PAINT, 0, 0);
    painter_ = nullptr;
  }
  if (!hookPosted_) {
    hookPosted_ = true;
    // Posted instead of called, so the hook runs from the event loop after this paint has
    // finished; the flag makes it happen once per window.
    QTimer::singleShot(0, this, [this] { RunHook(DialogEvent::kShown, 0); });
  }
}

void CDlgWindow::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  Send(WM_SIZE, 0, DlgMakeWord(static_cast<uint16_t>(width()), static_cast<uint16_t>(height())));
}

bool CDlgWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Paint && watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    ApplyColors(widget, ColorKindOf(widget));
  }
  // The event is passed on, so the control still paints, now with the palette just set.
  return QDialog::eventFilter(watched, event);
}

// The colours OnCtlColor asks for, set only when they change (setting a
// palette asks for one more paint).
void CDlgWindow::ApplyColors(QWidget* widget, int kind) {
  DlgColors colors;
  // The message number is the base plus kind, so the kColor values have to follow the order of the
  // colour messages. The dialog fills in colors through the pointer and returns the background,
  // where 0 leaves the background as it is.
  DlgBrush brush = Send(WM_CTLCOLORMSGBOX + static_cast<uint32_t>(kind), reinterpret_cast<uintptr_t>(&colors),
                        UiHandle(widget));
  QPalette palette = widget->palette();
  if (brush != 0) {
    QColor background = Rgb(static_cast<uint32_t>(brush));
    palette.setColor(QPalette::Window, background);
    // Window colours the plain background, Base that of fields and lists, so both are set whatever
    // the control.
    palette.setColor(QPalette::Base, background);
    widget->setAutoFillBackground(true);
  }
  if (colors.textSet) {
    palette.setColor(QPalette::WindowText, Rgb(colors.text));
    palette.setColor(QPalette::Text, Rgb(colors.text));
  }
  if (palette != widget->palette()) widget->setPalette(palette);
}

void CDlgWindow::RunHook(DialogEvent event, uint32_t timerId) {
  // A timer's message may have detached the dialog just before this call.
  if (dialog_ == nullptr) return;
  if (DialogHook hook = UiDialogHook()) {
    // The probe lives for this call only, so a hook must not keep a reference to it.
    CDialogProbe probe(dialog_, this, event, timerId);
    hook(probe);
  }
}
