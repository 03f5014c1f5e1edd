/*
 * Fills the token view, one page at a time, from records the application enumerates. Each page
 * method first saves the column widths of the page being left, then sets mode_, lets
 * UpdateControls show or hide the controls to match, and refills the one shared list.
 * SaveColumnWidths tells from mode_ and listTab_ whose widths it is looking at, so it has to run
 * before either changes. The free functions turn stored forms into shown ones: version digits,
 * component names, and the zero-separated text pairs of a token's box, which can also be encoded
 * again.
 */
#include "admin/admin_view.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPaintEvent>
#include <QStyle>
#include <QTabBar>
#include <QTreeWidgetItem>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "admin/admin_list.h"
#include "admin/owner_draw_list.h"
#include "admin/res/text_ids.h"
#include "admin/xadmin.h"
#include "common/base/brand.h"
#include "common/base/encode.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/trace.h"
#include "common/capi/cert_item.h"
#include "common/pkcs11/slot_ranges.h"
#include "main/ui/dlg_template.h"
#include "main/ui/dlg_window.h"

namespace {

constexpr int kMaxEntries = 100;
constexpr int kMaxCertificates = 1000;
constexpr size_t kTextSize = 512;
constexpr size_t kBoxBlock = 64;
constexpr size_t kBoxText = 255;

// Form 130 in dialog units.
constexpr DlgControl kTitleRect = {kCtlViewTitle, DlgControlKind::kStatic, 5, 5, 183, 8};
constexpr DlgControl kSubtitleRect = {kCtlViewSubtitle, DlgControlKind::kStatic, 5, 15, 183, 8};
// Just the top of this rectangle lasts: the constructor derives listTop_ from it, and Layout sets
// the rest anew.
constexpr DlgControl kListRect = {kCtlViewList, DlgControlKind::kListBox, 0, 37, 196, 50};

QString Text(uint32_t id) { return QString::fromStdString(LanguageText(id)); }

// A card's label without the " (...)" its reader adds.
std::string CardLabel(std::string label, int slot) {
  // "Card (Reader 1)" on a card slot becomes "Card": the last bracket is at 5, a blank stands
  // before it, and the label is cut to 4. A label that starts with the bracket, or has no blank
  // before it, stays whole.
  if (SlotIsCard(slot)) {
    const size_t open = label.rfind('(');
    if (open != std::string::npos && open > 0 && label[open - 1] == ' ') label.resize(open - 1);
  }
  return label;
}

QStyle::StandardPixmap StylePixmap(AdminIcon kind) {
  switch (kind) {
    case AdminIcon::kCertificate:
      return QStyle::SP_FileDialogDetailedView;
    case AdminIcon::kCard:
      return QStyle::SP_DriveHDIcon;
    case AdminIcon::kSoftToken:
      return QStyle::SP_FileIcon;
    case AdminIcon::kComponent:
      return QStyle::SP_FileDialogInfoView;
    case AdminIcon::kData:
      break;
  }
  return QStyle::SP_FileDialogContentsView;
}

}  // namespace

const QIcon& CAdminView::Icon(AdminIcon kind) {
  auto found = icons_.find(kind);
  if (found == icons_.end())
    found = icons_.emplace(kind, QApplication::style()->standardIcon(StylePixmap(kind))).first;
  return found->second;
}

std::string AdminFormatVersion(const std::string& text) {
  if (text.size() < 8) return text;
  std::string result;
  for (int group = 0; group < 4; ++group) {
    std::string digits = text.substr(group * 2, 2);
    if (digits[0] == '0') digits.erase(0, 1);
    if (group > 0) result += '.';
    result += digits;
  }
  size_t rest = 8;
  while (rest < text.size() && text[rest] == ' ') ++rest;
  if (rest < text.size()) result += " " + text.substr(rest);
  return result;
}

// A box is one zero byte, then for each pair a zero, the description, a zero, the content and a
// zero. The bytes 0 0 A 0 B 0 give one pair: the description is read at 2, the content at 4, and
// at ends on 6, the size. A value that does not start with zero gives no pairs.
AdminBoxPairs AdminDecodeBox(const std::vector<uint8_t>& value) {
  AdminBoxPairs pairs;
  if (value.empty() || value[0] != 0) return pairs;
  const char* bytes = reinterpret_cast<const char*>(value.data());
  size_t at = 1;
  while (value.size() - at > 2) {
    ++at;  // the pair's zero byte
    size_t left = value.size() - at;
    const size_t description = strnlen(bytes + at, left);
    // An empty description is the padding after the last pair; a length equal to left means the
    // closing zero is missing. Either ends the reading and keeps the pairs found so far.
    if (description == 0 || description >= left) break;
    std::string first(bytes + at, description);
    at += description + 1;
    left = value.size() - at;
    const size_t content = strnlen(bytes + at, left);
    if (content >= left) break;
    std::string second(bytes + at, content);
    at += content + 1;
    // The cut comes after at has moved on, so a long text does not shift the start of the next
    // pair.
    if (first.size() > kBoxText) first.resize(kBoxText);
    if (second.size() > kBoxText) second.resize(kBoxText);
    pairs.emplace_back(std::move(first), std::move(second));
  }
  return pairs;
}

std::vector<uint8_t> AdminEncodeBox(const AdminBoxPairs& pairs) {
  std::vector<uint8_t> value{0};
  for (const auto& [description, content] : pairs) {
    // AdminDecodeBox would take an empty description for the end and lose the pairs after it.
    if (description.empty() || content.empty()) continue;
    value.push_back(0);
    value.insert(value.end(), description.begin(), description.end());
    value.push_back(0);
    value.insert(value.end(), content.begin(), content.end());
    value.push_back(0);
  }
  // Rounds up to whole blocks: 6 bytes become 64, 64 stay 64 and 65 become 128. With no pairs the
  // result is one block of zeros, which decodes to no pairs.
  value.resize((value.size() + kBoxBlock - 1) / kBoxBlock * kBoxBlock, 0);
  return value;
}

bool AdminCertificateOnPage(int64_t baseSlot, int slot) {
  if (!SlotIsCard(baseSlot)) return baseSlot == slot;
  // On a card, the page of slot n takes certificates of slots n to n + 2. The sum is made in 64
  // bits because it could overflow an int.
  return baseSlot >= slot && baseSlot <= static_cast<int64_t>(slot) + 2;
}

// The view's form: the controls' parent, as large as the view's viewport
// and never smaller than the view's minimum.
class CAdminViewForm : public QWidget {
 public:
  explicit CAdminViewForm(CAdminView* view) : QWidget(view), view_(view) {}

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // The scroll area resizes the form with its viewport, so this is where a new window size
    // reaches the controls.
    view_->Layout();
  }
  void paintEvent(QPaintEvent* event) override {
    Trace("CAdminView - OnPaint ...");
    QWidget::paintEvent(event);
    // The list paints its rows again after the form.
    view_->List()->viewport()->update();
    Trace("CAdminView - OnPaint ... done");
  }

 private:
  CAdminView* view_;
};

CAdminView::CAdminView(CAdminApp& app, QWidget* parent) : QScrollArea(parent), app_(app) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::NoFocus);
  setWidgetResizable(true);
  form_ = new CAdminViewForm(this);
  title_ = new QLabel(form_);
  title_->setObjectName(QString::number(kCtlViewTitle));
  title_->setTextFormat(Qt::PlainText);
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  subtitle_ = new QLabel(form_);
  subtitle_->setObjectName(QString::number(kCtlViewSubtitle));
  subtitle_->setTextFormat(Qt::PlainText);
  tabs_ = new QTabBar(form_);
  tabs_->setObjectName(QString::number(kCtlViewTabs));
  tabs_->setExpanding(false);
  tabs_->hide();
  list_ = new COwnerDrawListCtrl(form_);
  list_->setObjectName(QString::number(kCtlViewList));
  list_->setSortingEnabled(true);
  list_->sortByColumn(0, Qt::AscendingOrder);

  const DlgBaseUnits base = DlgBaseUnitsOf(font());
  auto place = [&base](QWidget* widget, const DlgControl& at) {
    widget->setGeometry(DlgUnitsToPixelsX(at.x, base), DlgUnitsToPixelsY(at.y, base),
                        DlgUnitsToPixelsX(at.cx, base), DlgUnitsToPixelsY(at.cy, base));
  };
  place(title_, kTitleRect);
  place(subtitle_, kSubtitleRect);
  place(list_, kListRect);
  listTop_ = std::max(1, list_->y() - 16);
  minimumWidth_ = title_->geometry().right() + 1;
  minimumHeight_ = listTop_ + 60;
  form_->setMinimumSize(minimumWidth_, minimumHeight_);
  setWidget(form_);

  // The widths of the tab left are kept before the list shows the next.
  QObject::connect(tabs_, &QTabBar::currentChanged, this, [this](int) {
    if (mode_ != kModeToken || tabs_->signalsBlocked()) return;
    // The bar has already moved, but listTab_ still names the tab whose columns are in the list.
    SaveColumnWidths();
    ShowTabs(currentSlot_, -1, true);
  });
  list_->SetDropHandler([this](const std::vector<std::string>& paths) { DropFiles(paths); });
  QObject::connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { DoubleClick(); });
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(list_, &QWidget::customContextMenuRequested, this,
                   [this](const QPoint& at) { ContextMenu(list_->viewport()->mapToGlobal(at)); });
  Clear();
}

// Reaches app_ and list_, so the application must outlive the view; the list is a child widget and
// is deleted after this body.
CAdminView::~CAdminView() { SaveColumnWidths(); }

int CAdminView::CurrentTab() const { return tabs_->count() > 0 ? tabs_->currentIndex() : -1; }

// The list is named for what the page lists: the tab shown on a token's
// page.
void CAdminView::NameList() {
  QString name;
  switch (mode_) {
    case kModeProduct:
      name = Text(AdminText::kListComponents);
      break;
    case kModeToken:
      name = tabs_->currentIndex() >= 0 ? tabs_->tabText(tabs_->currentIndex()) : QString();
      break;
    case kModeTokens:
      name = Text(AdminText::kNameTokens);
      break;
    case kModeCardSlots:
      name = Text(AdminText::kKindCardReader);
      break;
    case kModeSoftSlots:
      name = Text(AdminText::kKindSoftToken);
      break;
    default:
      break;
  }
  name.remove('&');
  if (list_->accessibleName() != name) list_->setAccessibleName(name);
}

// Reads mode_, so callers set it first. The rows are not touched here; the page method fills them
// afterwards.
void CAdminView::UpdateControls() {
  NameList();
  const bool labels = mode_ == kModeProduct || mode_ == kModeToken;
  title_->setVisible(labels);
  subtitle_->setVisible(labels);
  tabs_->setVisible(mode_ == kModeToken);
  list_->setVisible(mode_ != kModeNone);
  list_->SetAcceptFiles(mode_ == kModeToken || mode_ == kModeSoftSlots);
  Layout();
}

void CAdminView::SaveColumnWidths() {
  // A list without columns, as ClearList leaves it, has no widths to keep, and the view's size is
  // not stored then either.
  if (list_ == nullptr || list_->columnCount() < 1 || list_->headerItem() == nullptr ||
      list_->headerItem()->text(0).isEmpty())
    return;
  // Relies on the AdminSize values of a page's columns being consecutive: starting at
  // kSizeColumnCert0 with a count of 2 stores Cert0 and then Cert1.
  auto keep = [this](AdminSize first, int count) {
    for (int i = 0; i < count && i < list_->columnCount(); ++i)
      app_.SetSize(static_cast<AdminSize>(first + i), list_->columnWidth(i));
  };
  switch (mode_) {
    case kModeProduct:
      keep(kSizeColumnComp0, 4);
      break;
    case kModeCardSlots:
    case kModeSoftSlots:
      keep(kSizeColumnReader0, 2);
      break;
    case kModeTokens:
      keep(kSizeColumnToken0, 4);
      break;
    case kModeToken:
      // The private box's widths are never stored.
      if (listTab_ == 0) keep(kSizeColumnCert0, 2);
      // listTab_ decides rather than the tab bar, which may already show the next tab.
      if (listTab_ == 1) keep(kSizeColumnData0, 2);
      break;
    default:
      break;
  }
  app_.SetSize(kSizeWidthView, AdminPackSize(width(), height()));
}

void CAdminView::ClearList() {
  // No tab's rows are in the list from here on; ShowTabs sets the new tab after this call, not
  // before it.
  listTab_ = -1;
  list_->clear();
  list_->setColumnCount(0);
  list_->setHeaderLabels({});
}

void CAdminView::SetColumns(const std::vector<std::pair<uint32_t, int>>& columns) {
  QStringList labels;
  for (const auto& column : columns) labels << Text(column.first);
  // A header item of its own each time: the old one, grown back to its
  // columns after the list lost them, kept a little of it each time (Qt's
  // tree model), which every card change did.
  list_->setHeaderItem(new QTreeWidgetItem(labels));
  for (size_t i = 0; i < columns.size(); ++i) list_->setColumnWidth(static_cast<int>(i), columns[i].second);
  list_->sortByColumn(0, Qt::AscendingOrder);
}

void CAdminView::Clear() {
  SaveColumnWidths();
  mode_ = kModeNone;
  ClearList();
  UpdateControls();
  currentSlot_ = -1;
}

void CAdminView::ShowVersion() {
  SaveColumnWidths();
  mode_ = kModeProduct;
  UpdateControls();
  currentSlot_ = -1;
  title_->setText(QString::fromStdString(Brand().productName));
  const std::optional<std::string> version = app_.GetProperty("Version");
  subtitle_->setText(version ? QString::fromStdString(AdminFormatVersion(*version)) : QString());
  ShowComponents();
}

namespace {

// The suite's own files, described in the program's language; the name
// after the file-name prefix.
struct ComponentText {
  // Compared with the whole rest of the name, so the empty suffix fits just a file named exactly
  // as the prefix.
  const char* suffix;
  uint32_t text;
};
constexpr ComponentText kComponentTexts[] = {
    {".so", AdminText::kComponentMainLibrary},
    {"p11.so", AdminText::kComponentPkcs11Module},
    {"csp.so", AdminText::kComponentCryptoApiProvider},
    {"plg.so", AdminText::kComponentBrowserPlugin},
    {"xadm", AdminText::kComponentAdministration},
    {"xregsvr", AdminText::kComponentRegistrationTool},
    {"", AdminText::kComponentHostProgram},
};

}  // namespace

std::string AdminComponentDescription(const std::string& fileName, const std::string& recorded) {
  const std::string prefix = Brand().prefix;
  if (fileName.compare(0, prefix.size(), prefix) == 0)
    for (const ComponentText& known : kComponentTexts)
      if (fileName.substr(prefix.size()) == known.suffix) return LanguageText(known.text);
  return recorded;
}

void CAdminView::ShowComponents() {
  ClearList();
  SetColumns({{AdminText::kColumnFilename, app_.Size(kSizeColumnComp0)},
              {AdminText::kColumnVersion, app_.Size(kSizeColumnComp1)},
              {AdminText::kColumnInformation, app_.Size(kSizeColumnComp2)},
              {AdminText::kColumnSpecial, app_.Size(kSizeColumnComp3)}});
  for (int index = 0; index < kMaxEntries; ++index) {
    const std::optional<std::string> record = app_.EnumProperty("Component", index);
    if (!record) break;
    std::string path = AdminGetField(*record, 0);
    std::string version = AdminGetField(*record, 1);
    const std::string description = AdminGetField(*record, 2);
    const size_t slash = path.find_last_of("/\\");
    if (slash != std::string::npos) path = path.substr(slash + 1);
    std::string special;
    const size_t open = version.find('(');
    // "01020304 (beta)" is split into special "beta" and version "01020304", once the blank left
    // at the end is trimmed, and shows as 1.2.3.4. Without a closing bracket the version stays
    // whole.
    if (open != std::string::npos) {
      const size_t close = version.find(')', open);
      if (close != std::string::npos) {
        special = version.substr(open + 1, close - open - 1);
        version.resize(open);
      }
    }
    while (!version.empty() && version.back() == ' ') version.pop_back();
    // The list sorts as rows come in, so the columns are filled through the item, whose address
    // holds while its row number may change.
    auto* item = new QTreeWidgetItem(list_);
    item->setText(0, QString::fromStdString(path));
    item->setIcon(0, Icon(AdminIcon::kComponent));
    item->setText(1, QString::fromStdString(AdminFormatVersion(version)));
    item->setText(2, QString::fromStdString(AdminComponentDescription(path, description)));
    item->setText(3, QString::fromStdString(special));
  }
}

void CAdminView::ShowTokenInfo(int slot, int tab) {
  SaveColumnWidths();
  mode_ = kModeToken;
  UpdateControls();
  currentSlot_ = slot;
  // TokenInfo takes no slot argument, so it is asked after the slot has been made active.
  app_.SetActiveSlot(slot);
  const std::optional<std::string> info = app_.GetProperty("TokenInfo");
  if (!info) {
    // The list still holds the columns of the page left, so the mode is reset first and the save
    // inside Clear stores none of them.
    mode_ = kModeNone;
    Clear();
    // Clear has set -1; the slot is put back so that the empty page still belongs to it in CanShow
    // and IsCurrentValid.
    currentSlot_ = slot;
    return;
  }
  title_->setText(QString::fromStdString(CardLabel(AdminGetField(*info, 1), slot)));
  subtitle_->setText(QString::fromStdString(AdminGetField(*info, 2)));
  ShowTabs(slot, tab, false);
}

void CAdminView::ShowTabs(int slot, int tab, bool keepTabs) {
  // Read before the tabs are rebuilt, so a refresh stays on the same tab; with no tabs yet
  // CurrentTab gives -1 and the first is taken.
  if (tab == -1) tab = std::max(0, CurrentTab());
  if (!keepTabs) {
    // Removing and adding tabs changes the current one, and an unblocked signal would run the
    // handler and ShowTabs again in the middle of this. The earlier blocking state is put back
    // afterwards.
    const bool blocked = tabs_->blockSignals(true);
    while (tabs_->count() > 0) tabs_->removeTab(0);
    tabs_->addTab(Text(AdminText::kTabCertificates));
    tabs_->addTab(Text(AdminText::kTabPublicBox));
    tabs_->addTab(Text(AdminText::kTabPrivateBox));
    tabs_->blockSignals(blocked);
  }
  if (tabs_->currentIndex() != tab) {
    const bool blocked = tabs_->blockSignals(true);
    tabs_->setCurrentIndex(tab);
    tabs_->blockSignals(blocked);
  }
  NameList();
  ClearList();
  listTab_ = tab;
  if (tab == 0) ShowCertificates(slot);
  if (tab == 1) ShowDataObjects(slot, false);
  if (tab == 2) ShowDataObjects(slot, true);
}

void CAdminView::ShowCertificates(int slot) {
  certificates_.clear();
  SetColumns({{AdminText::kColumnSubject, app_.Size(kSizeColumnCert0)},
              {AdminText::kColumnIssuer, app_.Size(kSizeColumnCert1)}});
  for (int index = 0; index < kMaxCertificates; ++index) {
    const std::optional<std::string> record = app_.EnumProperty("Certificate", index);
    if (!record) break;
    if (!AdminCertificateOnPage(std::strtoll(record->c_str(), nullptr, 10), slot)) continue;
    auto* item = new QTreeWidgetItem(list_);
    item->setText(0, QString::fromStdString(AdminGetField(*record, 3)));
    item->setIcon(0, Icon(AdminIcon::kCertificate));
    char issuer[kTextSize] = {};
    if (CertItemFormatSubjectName(AdminGetField(*record, 4).c_str(), issuer, sizeof issuer))
      item->setText(1, QString::fromStdString(issuer));
    // The row keeps its place in certificates_, not index: skipped records leave gaps in index,
    // and sorting moves the rows.
    item->setData(0, Qt::UserRole, static_cast<int>(certificates_.size()));
    certificates_.push_back(*record);
  }
}

void CAdminView::ShowDataObjects(int slot, bool isPrivate) {
  // The box of the slot shown, whichever slot the search moved to.
  app_.SetActiveSlot(slot);
  // If the login returns anything but 0, the tab stays empty and without columns.
  if (isPrivate && !app_.IsLoggedIn() && app_.Login() != 0) return;
  app_.SetActiveSlot(slot);
  // Both boxes start from the same stored widths, which are those of the public box.
  SetColumns({{AdminText::kColumnDescription, app_.Size(kSizeColumnData0)},
              {AdminText::kColumnValue, app_.Size(kSizeColumnData1)}});
  // These properties are the search that the Object enumeration runs: data objects in PKCS #11
  // terms, kept on the token, private or not, under the product's name. All four are set before
  // the call, so none keeps a value from an earlier search.
  app_.SetProperty("CKA_CLASS", "0x00000000");
  app_.SetProperty("CKA_TOKEN", "0x01");
  app_.SetProperty("CKA_PRIVATE", isPrivate ? "0x01" : "0x00");
  app_.SetProperty("CKA_APPLICATION", Brand().productName.c_str());
  const std::optional<std::string> record = app_.EnumProperty("Object", 0);
  if (!record) return;
  const size_t separator = record->find(';');
  if (separator == std::string::npos) return;
  std::string base64 = record->substr(separator + 1);
  std::vector<uint8_t> value(base64.size() + 1);
  const int length = Base64Decode(value.data(), value.size(), base64.data(), base64.size());
  if (length <= 0) return;
  value.resize(static_cast<size_t>(length));
  for (const auto& [description, content] : AdminDecodeBox(value)) {
    auto* item = new QTreeWidgetItem(list_);
    item->setText(0, QString::fromUtf8(description.c_str()));
    item->setIcon(0, Icon(AdminIcon::kData));
    item->setText(1, QString::fromUtf8(content.c_str()));
  }
}

void CAdminView::ShowTokensPage() {
  SaveColumnWidths();
  mode_ = kModeTokens;
  UpdateControls();
  currentSlot_ = -1;
  ShowTokens();
}

void CAdminView::ShowTokens() {
  ClearList();
  SetColumns({{AdminText::kColumnTokenDescription, app_.Size(kSizeColumnToken0)},
              {AdminText::kColumnSerialNumber, app_.Size(kSizeColumnToken1)},
              {AdminText::kColumnManufacturer, app_.Size(kSizeColumnToken2)},
              {AdminText::kColumnType, app_.Size(kSizeColumnToken3)}});
  std::vector<std::string> listed;
  for (int index = 0; index < kMaxEntries; ++index) {
    const std::optional<std::string> record = app_.EnumProperty("Token", index);
    if (!record) break;
    const int slot = std::atoi(record->c_str());
    const std::string label = CardLabel(AdminGetField(*record, 1), slot);
    // Labels are compared after CardLabel has cut them: "ID (A)" and "ID (B)" on card slots both
    // become "ID" and give one row.
    if (std::find(listed.begin(), listed.end(), label) != listed.end()) continue;
    listed.push_back(label);
    auto* item = new QTreeWidgetItem(list_);
    item->setText(0, QString::fromStdString(label));
    item->setIcon(0, Icon(SlotIsCard(slot) ? AdminIcon::kCard : AdminIcon::kSoftToken));
    for (int column = 1; column <= 3; ++column)
      item->setText(column, QString::fromStdString(AdminGetField(*record, column + 1)));
  }
}

void CAdminView::ShowSlotsPage(bool cards) {
  SaveColumnWidths();
  mode_ = cards ? kModeCardSlots : kModeSoftSlots;
  UpdateControls();
  currentSlot_ = -1;
  ShowSlots(cards);
}

void CAdminView::ShowSlots(bool cards) {
  ClearList();
  SetColumns({{cards ? 1517u : 1518u, app_.Size(kSizeColumnReader0)},
              {cards ? 1519u : 1520u, app_.Size(kSizeColumnReader1)}});
  std::vector<std::string> listed;
  for (int index = 0; index < kMaxEntries; ++index) {
    const std::optional<std::string> record = app_.EnumProperty(cards ? "SlotCard" : "SlotSoft", index);
    if (!record) break;
    const int slot = std::atoi(record->c_str());
    const std::string description = AdminGetField(*record, 1);
    if (std::find(listed.begin(), listed.end(), description) != listed.end()) continue;
    listed.push_back(description);
    auto* item = new QTreeWidgetItem(list_);
    item->setText(0, QString::fromStdString(description));
    item->setIcon(0, Icon(cards ? AdminIcon::kCard : AdminIcon::kSoftToken));
    const std::string label = CardLabel(AdminGetField(*record, 2), slot);
    item->setText(1, label.empty() ? Text(AdminText::kCardNotPresent) : QString::fromStdString(label));
    // Kept with the row because sorting parts the row number from the slot.
    item->setData(0, Qt::UserRole, slot);
  }
}

bool CAdminView::IsCurrentValid() {
  if (currentSlot_ == -1) return true;
  return app_.GetProperty("TokenInfo").has_value();
}

bool CAdminView::CanShow(int slot) {
  // With a slot on show only that one passes; otherwise slot is made active and stays so, even if
  // it has no token information.
  if (currentSlot_ != -1) return currentSlot_ == slot;
  app_.SetActiveSlot(slot);
  if (app_.GetProperty("TokenInfo")) return true;
  currentSlot_ = -1;
  return false;
}

int CAdminView::WholeWidth() const {
  int columns = 0;
  for (AdminSize column : {kSizeColumnComp0, kSizeColumnComp1, kSizeColumnComp2, kSizeColumnComp3})
    columns += app_.Size(column);
  // The list starts a pixel in and keeps a few pixels to the view's edge.
  constexpr int kListMargins = 8;
  // Columns of 100, 80, 200 and 50 with a 1-pixel frame and a 16-pixel scroll bar need 430 + 2 +
  // 16 + 8 = 456.
  return columns + 2 * list_->frameWidth() + style()->pixelMetric(QStyle::PM_ScrollBarExtent) + kListMargins;
}

void CAdminView::Layout() {
  // listTop_ is at least 1 once the constructor has placed the controls; a resize event before
  // that has nothing to lay out.
  if (listTop_ <= 0) return;
  const int w = std::max(form_->width(), minimumWidth_);
  const int h = std::max(form_->height(), minimumHeight_);
  const int t = listTop_;
  if (mode_ == kModeToken) {
    // For a 300 by 200 form with t at 40 the tabs take the 22 pixels from 40, and the list gets
    // 295 by 136 at (3, 62), which leaves 2 pixels free on the right and at the bottom.
    tabs_->setGeometry(1, t, w + 1, std::min(22, h - t + 2));
    list_->setGeometry(3, t + 22, w - 5, h - t - 24);
  } else {
    list_->setGeometry(1, t, w - 1, h - t);
  }
}
