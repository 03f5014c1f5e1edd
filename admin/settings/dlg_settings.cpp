/*
 * Builds and runs a tabbed settings sheet whose pages are made from tables of controls. A page
 * creates its widgets from its table and later finds them by control id; a user's change goes
 * through OnChange to the sheet, which enables its Apply button. Pages are initialised when first
 * shown, not when added, and applying skips those never shown. SettingsRun ties it together: the
 * pages must be added before DoModal, which activates the current tab as it starts.
 */
#include "admin/settings/dlg_settings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "admin/res/text_ids.h"
#include "admin/xadmin.h"
#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/message_box.h"
#include "main/ui/dlg_geometry.h"
#include "main/ui/dlg_template.h"
#include "main/ui/dlg_window.h"
#include "main/ui/message_box_model.h"
#include "main/ui/ui_window.h"
#include "platform/folders.h"

namespace {

constexpr size_t kTextSize = 512;
// Pixels a push button keeps beside its text, both sides together.
constexpr int kButtonTextMargin = 12;
constexpr int kCaptionGap = 5;
constexpr QColor kCaptionLine(160, 160, 160);

QString Text(uint32_t id) { return QString::fromStdString(LanguageText(id)); }

}  // namespace

int SettingsRoundSeconds(int value) {
  // Rounds up to a multiple of ten, at most 60: 40 stays 40, 41 gives 50, and 51 or more gives 60.
  const int rounded = (value + 9) / 10 * 10;
  return rounded > 59 ? 60 : rounded;
}

int SettingsReadInt(CConfig& config, const char* section, const char* key, int fallback) {
  int32_t value = fallback;
  // The result code decides, not the value, so the fallback also holds if a failed read has
  // changed the variable.
  return config.GetInt(section, key, &value) == kConfigOk ? value : fallback;
}

std::string SettingsReadText(CConfig& config, const char* section, const char* key, const char* fallback,
                             size_t size) {
  // size is the longest text without its terminator, so the buffer has one byte more.
  std::vector<char> text(size + 1, '\0');
  if (config.GetString(section, key, text.data(), size + 1, true) != kConfigOk) return fallback;
  return text.data();
}

// ---- the page ----

CDlgSettingsPage::CDlgSettingsPage(CDlgSettings& sheet, uint16_t dialogId, uint32_t tabTextId,
                                   std::span<const SettingsControl> controls)
    : sheet_(sheet), dialogId_(dialogId), tabTextId_(tabTextId), captionFont_(font()) {
  setObjectName(QString::number(dialogId));
  Build(controls);
}

CDlgSettingsPage::~CDlgSettingsPage() = default;

// Creates a child widget for each table entry, owned by the page through Qt, and files it under
// its control id. Ids must differ within a table, as a repeated one would replace the earlier
// widget in items_. The order of the table matters too: a label serves the entry that follows it,
// here and in Place.
void CDlgSettingsPage::Build(std::span<const SettingsControl> controls) {
  controls_.assign(controls.begin(), controls.end());
  QWidget* label = nullptr;
  for (const SettingsControl& control : controls_) {
    QWidget* widget = nullptr;
    switch (control.kind) {
      case SettingsControlKind::kCaption: {
        // Though hidden, the label still holds the caption's text and rectangle, which DrawCaption
        // reads.
        auto* caption = new QLabel(this);
        caption->hide();  // drawn by the page
        widget = caption;
        break;
      }
      case SettingsControlKind::kLabel:
        widget = label = new QLabel(this);
        break;
      case SettingsControlKind::kCheck: {
        auto* check = new QCheckBox(this);
        // clicked comes from the user alone, not from setChecked, so filling a page through
        // SetCheck does not mark the sheet as modified.
        connect(check, &QCheckBox::clicked, this, [this] { OnChange(); });
        widget = check;
        break;
      }
      case SettingsControlKind::kDropList: {
        auto* list = new QComboBox(this);
        // activated likewise ignores selections made by code, but it also comes when the same
        // entry is picked again; OnChange sorts that out by asking IsChanged.
        connect(list, &QComboBox::activated, this, [this] { OnChange(); });
        widget = list;
        break;
      }
      case SettingsControlKind::kListBox:
        widget = new QListWidget(this);
        break;
      case SettingsControlKind::kButton:
        widget = new QPushButton(this);
        break;
    }
    widget->setObjectName(QString::number(control.id));
    if (label != nullptr && label != widget) {
      // As its buddy, the widget gets the focus when the label's '&' key is pressed. The label is
      // then used up, so later controls do not take it over.
      static_cast<QLabel*>(label)->setBuddy(widget);
      label = nullptr;
    }
    items_[control.id] = widget;
  }
  Place();
}

void CDlgSettingsPage::Place() {
  const DlgBaseUnits base = DlgBaseUnitsOf(font());
  // A label wider in a language than its column ("Tempo limite da sessão:")
  // widens the column: the control beside each of its labels starts that
  // much later and keeps its right edge.
  std::map<int16_t, int> wider;
  for (const SettingsControl& control : controls_) {
    if (control.kind != SettingsControlKind::kLabel) continue;
    // The largest excess among labels with the same x counts, and a new map entry starts at 0. If
    // the column has 60 pixels and its labels need 50 and 75, the excesses are -10 and 15 and the
    // column widens by 15.
    const int over = items_[control.id]->sizeHint().width() - DlgUnitsToPixelsX(control.cx, base);
    wider[control.x] = std::max(wider[control.x], over);
  }
  int right = 0, bottom = 0, shift = 0;
  for (const SettingsControl& control : controls_) {
    QWidget* widget = items_[control.id];
    // A drop list takes its height from its own size hint; the cy in its table entry is not used
    // for this.
    const int height = control.kind == SettingsControlKind::kDropList ? widget->sizeHint().height()
                                                                      : DlgUnitsToPixelsY(control.cy, base);
    int left = DlgUnitsToPixelsX(control.x, base);
    int width = std::max(DlgUnitsToPixelsX(control.cx, base), TextWidth(widget));
    if (control.kind == SettingsControlKind::kLabel) {
      shift = wider[control.x];
      width += std::max(shift, 0);
    } else if (shift > 0) {
      // With a shift of 15, a control at 70 with width 100 moves to 85 with width 85, so its right
      // edge stays at 170. The shift is then cleared, because it belongs only to the control right
      // after the label.
      left += shift;
      width -= shift;
      shift = 0;
    }
    widget->setGeometry(left, DlgUnitsToPixelsY(control.y, base), width, height);
    right = std::max(right, widget->geometry().right());
    bottom = std::max(bottom, widget->geometry().bottom());
  }
  // Seven dialog units of margin remain beyond the furthest control.
  setMinimumSize(right + DlgUnitsToPixelsX(7, base), bottom + DlgUnitsToPixelsY(7, base));
}

// What a check box or a button needs to show its text whole: a text longer
// in one language than the template's width grows its control, and the
// page and the sheet with it.
int CDlgSettingsPage::TextWidth(QWidget* widget) {
  if (auto* check = qobject_cast<QCheckBox*>(widget)) return check->sizeHint().width();
  if (auto* button = qobject_cast<QPushButton*>(widget)) {
    QString text = button->text();
    // The '&' only marks the key and is not drawn, so it must not add to the width.
    text.remove('&');
    return button->fontMetrics().horizontalAdvance(text) + kButtonTextMargin;
  }
  // Zero lets the width from the table win in Place.
  return 0;
}

void CDlgSettingsPage::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    // Dialog units are derived from the font, so a new font changes each position and size, not
    // just the captions.
    captionFont_ = font();
    Place();
  }
  QWidget::changeEvent(event);
}

QWidget* CDlgSettingsPage::Item(uint32_t controlId) const {
  auto found = items_.find(controlId);
  // Callers depend on null for an unknown id: qobject_cast passes it through, so an unknown id and
  // a control of the wrong kind end in the same harmless branch.
  return found != items_.end() ? found->second : nullptr;
}

CAdminApp* CDlgSettingsPage::App() const { return sheet_.App(); }

void CDlgSettingsPage::SetModified() { sheet_.SetModified(this); }

void CDlgSettingsPage::DrawCaption(uint32_t controlId, QPainter& painter) {
  auto* caption = qobject_cast<QLabel*>(Item(controlId));
  if (caption == nullptr || caption->text().isEmpty()) return;
  painter.setFont(captionFont_);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.setBackgroundMode(Qt::TransparentMode);
  const QRect place = caption->geometry();
  const QFontMetrics metrics(captionFont_);
  QString text = caption->text();
  text.remove('&');
  painter.drawText(place, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
  // The line fills what the text leaves free: with the caption at 10 and a text 80 wide it starts
  // at 95. A text that reaches the right edge gets none.
  const int start = place.left() + metrics.horizontalAdvance(text) + kCaptionGap;
  const int y = place.bottom() - metrics.height() / 2;
  if (start < place.right()) {
    painter.setPen(QPen(kCaptionLine, 1));
    painter.drawLine(start, y, place.right(), y);
  }
}

void CDlgSettingsPage::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  QPainter painter(this);
  for (const SettingsControl& control : controls_)
    if (control.kind == SettingsControlKind::kCaption) DrawCaption(control.id, painter);
}

void CDlgSettingsPage::UpdateTexts() {
  // Must follow a change of texts, since widths depend on them. The closing update is needed
  // because captions are painted by the page, and a new text in a hidden label repaints nothing.
  Place();
  NameControls();
  update();
}

// Screen readers hear each control by the framework's rule: a check box or
// button by its text, a list by the label or caption before it.
void CDlgSettingsPage::NameControls() {
  std::vector<DlgControl> controls;
  std::vector<std::string> texts;
  for (const SettingsControl& control : controls_) {
    DlgControlKind kind = DlgControlKind::kStatic;
    std::string text;
    switch (control.kind) {
      case SettingsControlKind::kCaption:
      case SettingsControlKind::kLabel:
        // A label's '&' marks its key: the name goes without it.
        text = DlgWithoutMnemonic(static_cast<QLabel*>(items_[control.id])->text().toStdString());
        break;
      case SettingsControlKind::kCheck:
        kind = DlgControlKind::kCheckBox;
        text = static_cast<QAbstractButton*>(items_[control.id])->text().toStdString();
        break;
      case SettingsControlKind::kButton:
        kind = DlgControlKind::kButton;
        text = static_cast<QAbstractButton*>(items_[control.id])->text().toStdString();
        break;
      case SettingsControlKind::kDropList:
        kind = DlgControlKind::kDropList;
        break;
      case SettingsControlKind::kListBox:
        kind = DlgControlKind::kListBox;
        break;
    }
    // Both vectors grow once per entry of controls_, even for lists, whose text stays empty; the
    // loop below relies on this when it pairs names[i] with controls_[i].
    controls.push_back({control.id, kind, control.x, control.y, control.cx, control.cy});
    texts.push_back(std::move(text));
  }
  const std::vector<DlgAccessibleText> names =
      DlgAccessibleNames(controls, texts, window()->windowTitle().toStdString());
  for (size_t i = 0; i < controls_.size(); ++i) {
    QWidget* widget = items_[controls_[i].id];
    const QString name = QString::fromStdString(names[i].name);
    // Names that are already right are not set again, so repeated tab switches cause no needless
    // change notices.
    if (widget->accessibleName() != name) widget->setAccessibleName(name);
  }
}

bool CDlgSettingsPage::IsChanged() { return false; }

void CDlgSettingsPage::OnChange() {
  if (IsChanged()) SetModified();
}

// Works for labels and for check boxes and push buttons, which share QAbstractButton; lists and
// unknown ids give false. Null empties the text. The control is not resized here: that waits for
// the next Place, normally through UpdateTexts.
bool CDlgSettingsPage::SetItemText(uint32_t controlId, const char* text) {
  QWidget* widget = Item(controlId);
  const QString value = QString::fromUtf8(text != nullptr ? text : "");
  if (auto* label = qobject_cast<QLabel*>(widget)) {
    label->setText(value);
  } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    button->setText(value);
  } else {
    return false;
  }
  return true;
}

bool CDlgSettingsPage::SetItemTextId(uint32_t controlId, uint32_t textId) {
  return SetItemText(controlId, LanguageText(textId).c_str());
}

bool CDlgSettingsPage::IsChecked(uint32_t controlId) {
  auto* check = qobject_cast<QCheckBox*>(Item(controlId));
  return check != nullptr && check->isChecked();
}

bool CDlgSettingsPage::SetCheck(uint32_t controlId, bool checked) {
  auto* check = qobject_cast<QCheckBox*>(Item(controlId));
  if (check == nullptr) return false;
  check->setChecked(checked);
  return true;
}

void CDlgSettingsPage::EnableItem(uint32_t controlId, bool enable) {
  if (QWidget* widget = Item(controlId)) widget->setEnabled(enable);
}

bool CDlgSettingsPage::OnSetActive() {
  UpdateTexts();
  return true;
}

void CDlgSettingsPage::EnsureInitialised() {
  if (initialised_) return;
  // Set before the call, so that a nested call returns at once instead of initialising the page
  // twice.
  initialised_ = true;
  OnInitDialog();
}

void CDlgSettingsPage::FillList(uint32_t controlId, const std::vector<SettingsListEntry>& entries,
                                int selected) {
  auto* list = qobject_cast<QComboBox*>(Item(controlId));
  if (list == nullptr) return;
  list->clear();
  for (const SettingsListEntry& entry : entries) list->addItem(QString::fromUtf8(entry.text), entry.number);
  // The choice goes by the number stored with an entry, not by position: with entries 10, 20 and
  // 30, selecting 20 gives index 1. A number not in the list gives -1, so nothing is selected and
  // ListNumber returns its fallback.
  list->setCurrentIndex(list->findData(selected));
}

int CDlgSettingsPage::ListNumber(uint32_t controlId, int fallback) {
  auto* list = qobject_cast<QComboBox*>(Item(controlId));
  if (list == nullptr || list->currentIndex() < 0) return fallback;
  return list->currentData().toInt();
}

void CDlgSettingsPage::WriteConfig(bool local, const char* section, const char* key, const char* value) {
  // Without an application object nothing is written; the same holds for the integer and apply
  // calls below.
  if (CAdminApp* app = App()) app->SetConfig(local, section, key, value);
}

void CDlgSettingsPage::WriteConfigFlag(bool local, const char* section, const char* key, bool on) {
  WriteConfig(local, section, key, on ? "1" : "0");
}

void CDlgSettingsPage::WriteConfigInt(bool local, const char* section, const char* key, int value) {
  if (CAdminApp* app = App()) app->SetConfigInt(local, section, key, value);
}

void CDlgSettingsPage::ApplyConfig() {
  if (CAdminApp* app = App()) app->Invoke("ApplyConfig");
}

// ---- the sheet ----

CDlgSettings::CDlgSettings(CAdminApp* app, QWidget* parent)
    : QDialog(parent),
      app_(app),
      tabs_(new QTabWidget(this)),
      ok_(new QPushButton(this)),
      cancel_(new QPushButton(this)),
      apply_(new QPushButton(this)),
      administrator_(SettingsMayChangeMachine()) {
  setObjectName("settings");
  // A window of its own on the taskbar, also over the main window.
  setWindowFlag(Qt::Window, true);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  ok_->setObjectName("1");
  cancel_->setObjectName("2");
  apply_->setObjectName(QString::number(kCtlSettingsApply));
  ok_->setDefault(true);
  apply_->setEnabled(false);
  auto* buttons = new QDialogButtonBox(this);
  // The box only arranges the buttons. Its accepted and rejected signals are not connected; the
  // click handlers below decide what happens.
  buttons->addButton(ok_, QDialogButtonBox::AcceptRole);
  buttons->addButton(cancel_, QDialogButtonBox::RejectRole);
  buttons->addButton(apply_, QDialogButtonBox::ApplyRole);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addWidget(buttons);
  // Ties the window to the layout's preferred size: the user cannot resize it, and it follows a
  // page whose minimum size grows.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  connect(ok_, &QPushButton::clicked, this, [this] {
    // A page that refuses its values keeps the sheet open.
    if (Apply()) accept();
  });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(apply_, &QPushButton::clicked, this, [this] {
    if (Apply()) apply_->setEnabled(false);
  });
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) { Activate(index); });
}

CDlgSettings::~CDlgSettings() = default;

void CDlgSettings::AddPage(CDlgSettingsPage* page) {
  // Comes before addTab, which for the first page already emits currentChanged and so calls
  // Activate. Both lists are only appended to, so a tab's index is also the page's index in
  // pages_. The tab widget takes ownership of the page.
  pages_.push_back(page);
  tabs_->addTab(page, Text(page->TabTextId()));
}

CDlgSettingsPage* CDlgSettings::Page(int index) const {
  return index >= 0 && index < PageCount() ? pages_[static_cast<size_t>(index)] : nullptr;
}

QPushButton* CDlgSettings::Button(uint32_t id) const {
  if (id == 1) return ok_;
  if (id == 2) return cancel_;
  if (id == kCtlSettingsApply) return apply_;
  return nullptr;
}

void CDlgSettings::Activate(int index) {
  CDlgSettingsPage* page = Page(index);
  // Until OnInitDialog sets started_, tab changes caused by adding pages are ignored, so no page
  // is initialised early.
  if (!started_ || page == nullptr) return;
  page->EnsureInitialised();
  page->OnSetActive();
}

bool CDlgSettings::OnInitDialog() {
  UiSetBrandIcons(this);
  // Has to precede Activate, because the page names its controls with the help of the window title
  // set here.
  UpdateTexts();
  started_ = true;
  Activate(tabs_->currentIndex());
  // Sized only after the first page has its texts and layout, and centred only once the size is
  // known.
  adjustSize();
  DlgCenterWindow(UiHandle(this));
  return true;
}

void CDlgSettings::UpdateTexts() {
  char title[kTextSize];
  setWindowTitle(QString::fromUtf8(Language().GetTitle(AdminText::kSettings, title, sizeof title)));
  ok_->setText(Text(AdminText::kButtonOk));
  cancel_->setText(Text(AdminText::kButtonCancel));
  apply_->setText(Text(AdminText::kButtonApply));
  for (int i = 0; i < PageCount(); ++i)
    tabs_->setTabText(i, Text(pages_[static_cast<size_t>(i)]->TabTextId()));
  // A button keeps at least the width of its text in the new language, and
  // the sheet grows when they need more than its width.
  for (QPushButton* button : {ok_, cancel_, apply_}) button->setMinimumWidth(button->sizeHint().width());
  // Takes the new minimum widths into account now rather than at a later event, so the adjustSize
  // that follows in OnInitDialog sees them.
  layout()->activate();
}

void CDlgSettings::SetModified(CDlgSettingsPage* page) {
  (void)page;
  apply_->setEnabled(true);
  // Apply disables its button again but leaves this flag set.
  changed_ = true;
}

bool CDlgSettings::Apply() {
  // A page never shown has not run its OnInitDialog and holds no choice of the user, so it is
  // passed over. The first page that returns false ends the loop; those before it have already
  // been applied.
  for (CDlgSettingsPage* page : pages_)
    if (page->Initialised() && !page->OnApply()) return false;
  return true;
}

int CDlgSettings::DoModal() {
  OnInitDialog();
  return exec() == QDialog::Accepted ? 1 : 2;
}

// ---- running it ----

namespace {

// Looks for a visible top-level window by its title in the current language, so it depends on that
// window using the same GetTitle text. Null leaves the sheet without an owner.
QWidget* AdminMainWindow() {
  char title[kTextSize];
  const QString wanted =
      QString::fromUtf8(Language().GetTitle(AdminText::kAdministration, title, sizeof title));
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->isVisible() && widget->windowTitle() == wanted) return widget;
  return nullptr;
}

}  // namespace

bool SettingsMayChangeMachine() {
  // Either condition is enough.
  return HelperIsAdministrator() || platform::MachineFolderIsUsers(Brand().prefix);
}

bool SettingsRun(WindowHandle parent) {
  QWidget* owner = parent != kNoWindow ? UiWidget(parent) : nullptr;
  if (owner == nullptr) owner = AdminMainWindow();
  // This only informs: the sheet opens afterwards all the same.
  if (!SettingsMayChangeMachine())
    MessageBoxInfoText(owner, MessageBoxParagraphs(LanguageText(AdminText::kNeedAdministrator)).c_str());
  CDlgSettings sheet(TheAdminApp(), owner);
  // The pages end up as children of the sheet and are deleted with it. That happens in the base
  // class destructor, after the sheet's own members are gone, so a page's destructor must not call
  // the sheet.
  sheet.AddPage(new CDlgSettingsGeneral(sheet));
  sheet.AddPage(new CDlgSettingsReader(sheet));
  sheet.AddPage(new CDlgSettingsCsp(sheet));
  sheet.DoModal();
  return sheet.IsChanged();
}
