/*
 * Runs a modal dialog that searches an LDAP directory for certificates and lists the finds.
 * DoModal fills the controls and enters the event loop; OnOK copies the inputs into members and
 * starts a worker, which hands finds to PostResult and finishes with EndSearch. Both queue their
 * work to the dialog's thread, so only that thread touches widgets and results_. The atomics
 * stop_, closing_ and limitReached_ tell the worker to end, and generation_ drops queued calls of
 * earlier searches. OnDestroy must run before the members go, because it waits for the worker and
 * joins it.
 */
#include "admin/search/dlg_search_cert.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "admin/owner_draw_list.h"
#include "admin/res/text_ids.h"
#include "admin/search/dlg_directory.h"
#include "admin/search/search_vcard.h"
#include "admin/xadmin.h"
#include "common/base/config.h"
#include "common/base/language.h"
#include "common/base/message_box.h"
#include "common/base/trace.h"
#include "common/capi/cert_store.h"
#include "common/net/ldap.h"
#include "main/ui/ui_window.h"

namespace {

constexpr size_t kTextSize = 512;
constexpr int kColumns = 3;
constexpr const char* kWidthKeys[kColumns] = {"WidthSearchCert0", "WidthSearchCert1", "WidthSearchCert2"};
constexpr int kWidthDefaults[kColumns] = {150, 200, 90};
constexpr int kKeyUsageAll = 255;
// The longest single wait in OnDestroy before it tests running_ again.
constexpr auto kCloseStep = std::chrono::milliseconds(333);
// Shown on tab 0 only, while kDirectoryControls is for the other tab. ShowTab goes by these two
// arrays, so a control in neither stays visible on both tabs.
constexpr uint32_t kPageControls[] = {kCtlSearchName,      kCtlSearchMail,      kCtlSearchFilter,
                                      kCtlSearchNameLabel, kCtlSearchMailLabel, kCtlSearchFilterLabel,
                                      kCtlSearchSimple,    kCtlSearchAdvanced};
constexpr uint32_t kDirectoryControls[] = {kCtlSearchDirectories, kCtlSearchEditDirectory,
                                           kCtlSearchNewDirectory, kCtlSearchDeleteDirectory};

QString Text(uint32_t id) { return QString::fromStdString(LanguageText(id)); }

// A label's text without its "&" and ":" (the column titles).
QString ColumnTitle(uint32_t id) {
  QString text = Text(id);
  // Label texts carry "&" for the shortcut and a trailing ":", which a column header would show
  // literally: "&Name:" becomes "Name".
  text.remove('&');
  text.remove(':');
  return text;
}

int ReadInt(const char* section, const char* key, int fallback) {
  // A failed read may not be relied on to leave value alone, so the fallback is returned
  // explicitly.
  int32_t value = fallback;
  return ConfigGetInt(section, key, &value) == kConfigOk ? value : fallback;
}

}  // namespace

CDlgSearchCert::CDlgSearchCert(QWidget* parent) : QDialog(parent) {
  setObjectName(QString::number(kDlgSearchCert));
  Build();
}

CDlgSearchCert::~CDlgSearchCert() {
  // done() has normally cleaned up already; this covers a dialog destroyed without being closed
  // through it.
  if (!destroyed_) OnDestroy();
}

// Gives nullptr for an id that Build did not register; callers that use the result directly must
// pass a registered id.
QWidget* CDlgSearchCert::Item(uint32_t controlId) const {
  auto found = items_.find(controlId);
  return found != items_.end() ? found->second : nullptr;
}

void CDlgSearchCert::Build() {
  // Registers each widget under its numeric id, both as object name and in items_, and returns it
  // so that the caller can keep a typed pointer.
  auto add = [this](uint32_t id, QWidget* widget) {
    widget->setObjectName(QString::number(id));
    items_[id] = widget;
    return widget;
  };
  tabs_ = static_cast<QTabBar*>(add(kCtlSearchTab, new QTabBar(this)));
  tabs_->setExpanding(false);
  for (uint32_t id : {kCtlSearchNameLabel, kCtlSearchMailLabel, kCtlSearchFilterLabel})
    add(id, new QLabel(this));
  for (uint32_t id : {kCtlSearchName, kCtlSearchMail, kCtlSearchFilter}) add(id, new QLineEdit(this));
  add(kCtlSearchSimple, new QRadioButton(this));
  add(kCtlSearchAdvanced, new QRadioButton(this));
  directories_ = static_cast<QComboBox*>(add(kCtlSearchDirectories, new QComboBox(this)));
  for (uint32_t id : {kCtlSearchEditDirectory, kCtlSearchNewDirectory, kCtlSearchDeleteDirectory, 1u,
                      kCtlSearchView, kCtlSearchInstall, kCtlSearchExport, 2u}) {
    auto* button = new QPushButton(this);
    // In a QDialog an auto-default button becomes the default when it gets the focus. Switching
    // that off keeps Enter on the Search button, id 1.
    button->setAutoDefault(false);
    add(id, button);
  }
  search_ = static_cast<QPushButton*>(Item(1));
  search_->setDefault(true);
  list_ = static_cast<COwnerDrawListCtrl*>(add(kCtlSearchList, new COwnerDrawListCtrl(this)));
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->SetShowSelectionAlways(true);
  count_ = static_cast<QLabel*>(add(kCtlSearchCount, new QLabel(this)));

  auto* page = new QGridLayout;
  auto* modes = new QHBoxLayout;
  modes->addWidget(Item(kCtlSearchSimple));
  modes->addWidget(Item(kCtlSearchAdvanced));
  modes->addStretch();
  page->addLayout(modes, 0, 0, 1, 2);
  page->addWidget(Item(kCtlSearchNameLabel), 1, 0);
  page->addWidget(Item(kCtlSearchName), 1, 1);
  page->addWidget(Item(kCtlSearchMailLabel), 2, 0);
  page->addWidget(Item(kCtlSearchMail), 2, 1);
  page->addWidget(Item(kCtlSearchFilterLabel), 3, 0);
  page->addWidget(Item(kCtlSearchFilter), 3, 1);
  // The controls of both tabs share this one grid. Rows whose widgets are hidden collapse, so
  // ShowTab alone makes it look like two pages.
  page->addWidget(directories_, 4, 0, 1, 2);
  auto* directoryButtons = new QHBoxLayout;
  directoryButtons->addStretch();
  for (uint32_t id : {kCtlSearchEditDirectory, kCtlSearchNewDirectory, kCtlSearchDeleteDirectory})
    directoryButtons->addWidget(Item(id));
  page->addLayout(directoryButtons, 5, 0, 1, 2);
  page->setRowStretch(6, 1);

  auto* buttons = new QVBoxLayout;
  for (uint32_t id : {1u, kCtlSearchView, kCtlSearchInstall, kCtlSearchExport}) buttons->addWidget(Item(id));
  buttons->addStretch();
  auto* top = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  left->addWidget(tabs_);
  left->addLayout(page);
  top->addLayout(left, 1);
  top->addLayout(buttons);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(count_, 1);
  bottom->addWidget(Item(2));
  auto* whole = new QVBoxLayout(this);
  whole->addLayout(top);
  whole->addWidget(list_, 1);
  whole->addLayout(bottom);
  resize(520, 420);

  QObject::connect(tabs_, &QTabBar::currentChanged, this, [this] { OnTabChange(); });
  // The signal is clicked, which setChecked does not emit, so code that sets the mode must call
  // OnRadioChange itself, as OnInitDialog does.
  for (uint32_t id : {kCtlSearchSimple, kCtlSearchAdvanced})
    QObject::connect(static_cast<QRadioButton*>(Item(id)), &QRadioButton::clicked, this,
                     [this] { OnRadioChange(); });
  // The signal is activated, which comes only from a choice by the user. After setCurrentIndex in
  // code, OnChange has to be called by hand.
  QObject::connect(directories_, &QComboBox::activated, this, [this] { OnChange(); });
  auto click = [this](uint32_t id, void (CDlgSearchCert::*handler)()) {
    QObject::connect(static_cast<QPushButton*>(Item(id)), &QPushButton::clicked, this,
                     [this, handler] { (this->*handler)(); });
  };
  click(1, &CDlgSearchCert::OnOK);
  // Close goes through reject(), which ends in done() and so runs OnDestroy before exec() returns.
  click(2, &CDlgSearchCert::reject);
  click(kCtlSearchView, &CDlgSearchCert::OnView);
  click(kCtlSearchInstall, &CDlgSearchCert::OnAdd);
  click(kCtlSearchExport, &CDlgSearchCert::OnExport);
  click(kCtlSearchNewDirectory, &CDlgSearchCert::OnNewDirectory);
  click(kCtlSearchEditDirectory, &CDlgSearchCert::OnEditDirectory);
  click(kCtlSearchDeleteDirectory, &CDlgSearchCert::OnDeleteDirectory);
  QObject::connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { OnListClick(); });
  QObject::connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OnListDoubleClick(); });
  list_->header()->setSectionsClickable(true);
  QObject::connect(list_->header(), &QHeaderView::sectionClicked, this,
                   [this](int column) { OnSort(column); });
}

bool CDlgSearchCert::OnInitDialog() {
  Trace("SearchCert - OnInitDialog ...");
  char title[kTextSize];
  setWindowTitle(QString::fromUtf8(Language().GetTitle(AdminText::kSearchCertificates, title, sizeof title)));
  UiSetBrandIcons(this);
  const std::pair<uint32_t, uint32_t> texts[] = {{kCtlSearchSimple, AdminText::kSearchSimple},
                                                 {kCtlSearchAdvanced, AdminText::kSearchAdvanced},
                                                 {kCtlSearchNameLabel, AdminText::kNameLabel},
                                                 {kCtlSearchMailLabel, AdminText::kMailLabel},
                                                 {kCtlSearchFilterLabel, AdminText::kFilterLabel},
                                                 {kCtlSearchEditDirectory, AdminText::kButtonEdit},
                                                 {kCtlSearchNewDirectory, AdminText::kButtonAdd},
                                                 {kCtlSearchDeleteDirectory, AdminText::kButtonDelete},
                                                 {1, AdminText::kButtonSearch},
                                                 {kCtlSearchView, AdminText::kButtonView},
                                                 {kCtlSearchInstall, AdminText::kButtonInstall},
                                                 {kCtlSearchExport, AdminText::kButtonExport},
                                                 {2, AdminText::kButtonClose}};
  for (const auto& [id, text] : texts) {
    // One table serves labels and buttons: for each id only the cast that fits its widget
    // succeeds. Radio buttons and push buttons are both QAbstractButton.
    if (auto* label = qobject_cast<QLabel*>(Item(id))) label->setText(Text(text));
    if (auto* button = qobject_cast<QAbstractButton*>(Item(id))) button->setText(Text(text));
  }
  for (uint32_t id : {kCtlSearchNameLabel, kCtlSearchMailLabel, kCtlSearchFilterLabel}) {
    // With a buddy set, the "&" shortcut in the label's text moves the focus to the matching edit
    // field.
    static_cast<QLabel*>(Item(id))->setBuddy(Item(id == kCtlSearchNameLabel   ? kCtlSearchName
                                                  : id == kCtlSearchMailLabel ? kCtlSearchMail
                                                                              : kCtlSearchFilter));
  }
  // Adding the first tab makes it current and would emit currentChanged, running OnTabChange in
  // the middle of the setup. ShowTab(0) below does that step instead.
  tabs_->blockSignals(true);
  tabs_->addTab(Text(AdminText::kTabSearchCriteria));
  tabs_->addTab(Text(AdminText::kTabDirectory));
  tabs_->blockSignals(false);
  list_->setColumnCount(kColumns);
  list_->setHeaderLabels({ColumnTitle(AdminText::kNameLabel), ColumnTitle(AdminText::kMailLabel),
                          ColumnTitle(AdminText::kColumnInstalled)});
  for (int i = 0; i < kColumns; ++i)
    list_->setColumnWidth(i, ReadInt("Display", kWidthKeys[i], kWidthDefaults[i]));
  results_.SetLimit(ReadInt("Directory", "MaxFound", kSearchDefaultMaxFound));
  count_->clear();
  // A near-white background for the texts and the directory buttons where
  // the desktop's own is white.
  if (QApplication::palette().color(QPalette::Window) == QColor(255, 255, 255)) {
    QPalette near = palette();
    near.setColor(QPalette::Window, QColor(252, 252, 252));
    near.setColor(QPalette::Button, QColor(252, 252, 252));
    for (uint32_t id :
         {kCtlSearchNameLabel, kCtlSearchMailLabel, kCtlSearchFilterLabel, kCtlSearchSimple,
          kCtlSearchAdvanced, kCtlSearchEditDirectory, kCtlSearchDeleteDirectory, kCtlSearchNewDirectory}) {
      Item(id)->setAutoFillBackground(true);
      Item(id)->setPalette(near);
    }
  }
  // The list must be filled before OnChange, which takes the filter text from the selected
  // directory. OnRadioChange needs the mode checked first, since it enables the fields by it.
  FillDirectoryList();
  UpdateButtons();
  ShowTab(0);
  static_cast<QRadioButton*>(Item(kCtlSearchSimple))->setChecked(true);
  OnRadioChange();
  OnChange();
  Trace("SearchCert - OnInitDialog ... done");
  return true;
}

// One object serves one run: closing_ and destroyed_ are never set back, so a search started in a
// second run would stop at its first find.
int CDlgSearchCert::DoModal() {
  OnInitDialog();
  return exec() == QDialog::Accepted ? 1 : 2;
}

// ---- tabs, modes and directories ----

void CDlgSearchCert::ShowTab(int index) {
  for (uint32_t id : kPageControls) Item(id)->setVisible(index == 0);
  for (uint32_t id : kDirectoryControls) Item(id)->setVisible(index != 0);
}

void CDlgSearchCert::OnTabChange() {
  Trace("SearchCert - OnTabChange ...");
  ShowTab(tabs_->currentIndex());
  update();
  Trace("SearchCert - OnTabChange ... done");
}

void CDlgSearchCert::OnRadioChange() {
  Trace("SearchCert - OnRadioChange ...");
  const bool simple = static_cast<QRadioButton*>(Item(kCtlSearchSimple))->isChecked();
  for (uint32_t id : {kCtlSearchNameLabel, kCtlSearchName, kCtlSearchMailLabel, kCtlSearchMail})
    Item(id)->setEnabled(simple);
  for (uint32_t id : {kCtlSearchFilterLabel, kCtlSearchFilter}) Item(id)->setEnabled(!simple);
  // Fills in the directory's filter only when the field is empty, so a typed filter survives
  // switching to simple mode and back. OnChange, by contrast, overwrites it.
  if (!simple && EditText(kCtlSearchFilter).empty()) {
    std::string filter;
    if (GetDirectoryInfo(nullptr, nullptr, &filter))
      static_cast<QLineEdit*>(Item(kCtlSearchFilter))->setText(QString::fromStdString(filter));
  }
  Trace("SearchCert - OnRadioChange ... done");
}

// Loads the selected directory's filter into the edit field, replacing what was there. With no
// readable entry the old text stays.
void CDlgSearchCert::OnChange() {
  Trace("SearchCert - OnChange ...");
  std::string filter;
  if (GetDirectoryInfo(nullptr, nullptr, &filter))
    static_cast<QLineEdit*>(Item(kCtlSearchFilter))->setText(QString::fromStdString(filter));
  Trace("SearchCert - OnChange ... done");
}

void CDlgSearchCert::FillDirectoryList() {
  directories_->clear();
  for (const SearchDirectory& d : SearchReadDirectories())
    directories_->addItem(QString::fromStdString(d.description), d.number);
  // "Last" is a position in the list sorted by description, not a directory number. It can be out
  // of range after entries were removed, in which case the first one is taken; -1 leaves an empty
  // list without a selection.
  int last = ReadInt("Directory", "Last", 0);
  if (last < 0 || last >= directories_->count()) last = 0;
  directories_->setCurrentIndex(directories_->count() > 0 ? last : -1);
}

// Returns 0 when nothing is selected; callers treat numbers below 1 as no directory.
int CDlgSearchCert::SelectedDirectoryNumber() const {
  const int index = directories_->currentIndex();
  return index < 0 ? 0 : directories_->itemData(index).toInt();
}

void CDlgSearchCert::SelectDirectoryNumber(int number) {
  // findData gives -1 for a number not in the list, which clears the selection.
  directories_->setCurrentIndex(directories_->findData(number));
}

// Reads the entry from the configuration on each call instead of keeping a copy. A pointer may be
// null when that field is not wanted, and on failure the outputs are left untouched.
bool CDlgSearchCert::GetDirectoryInfo(std::string* address, std::string* base, std::string* filter) {
  const int number = SelectedDirectoryNumber();
  std::optional<std::string> entry = number > 0 ? SearchReadDirectory(number) : std::nullopt;
  if (entry) {
    if (address != nullptr) *address = SearchDirectoryField(*entry, 1);
    if (base != nullptr) *base = SearchDirectoryField(*entry, 2);
    if (filter != nullptr) *filter = SearchDirectoryField(*entry, 3);
  }
  Trace("SearchCert - GetDirectoryInfo ... %s", entry ? "OK" : "FAILED");
  return entry.has_value();
}

std::string CDlgSearchCert::EditText(uint32_t controlId) const {
  auto* edit = qobject_cast<QLineEdit*>(Item(controlId));
  return edit != nullptr ? edit->text().toStdString() : std::string();
}

bool CDlgSearchCert::RunDirectoryDialog(uint32_t titleId, const std::string& entry, std::string* result) {
  CDlgDirectory dialog(UiHandle(this), titleId);
  dialog.SetRecord(entry.c_str());
  if (dialog.DoModal() != 1) return false;
  // Room for four fields of kSearchFieldSize, the three "|" between them and the terminating null:
  // 4 * size + 4.
  char record[4 * kSearchFieldSize + 4] = "";
  if (!dialog.GetRecord(record, sizeof record)) return false;
  *result = record;
  return true;
}

// Writes the entry and rebuilds the list. A number of 0, which SearchFreeDirectoryNumber gives
// when the configuration cannot be opened, is reported like a failed write.
void CDlgSearchCert::StoreEntry(int number, const std::string& entry) {
  if (number <= 0 || !SearchWriteDirectory(number, entry)) {
    MessageBoxError(this, AdminText::kDirectoryConfigFailed);
    return;
  }
  // Read again, so the list stays sorted by description.
  directories_->clear();
  for (const SearchDirectory& d : SearchReadDirectories())
    directories_->addItem(QString::fromStdString(d.description), d.number);
  // Selects by number, because a changed description can move the entry to another position.
  SelectDirectoryNumber(number);
  // Makes OnDestroy invoke "ApplyConfig" once when the dialog closes, however many entries were
  // changed.
  directoriesChanged_ = true;
}

void CDlgSearchCert::OnNewDirectory() {
  std::string entry;
  if (RunDirectoryDialog(AdminText::kAdd, "", &entry)) StoreEntry(SearchFreeDirectoryNumber(), entry);
  // Runs after a cancelled dialog too, and then reloads the filter of the directory still
  // selected.
  OnChange();
}

void CDlgSearchCert::OnEditDirectory() {
  const int number = SelectedDirectoryNumber();
  std::optional<std::string> current = number > 0 ? SearchReadDirectory(number) : std::nullopt;
  // With nothing selected, or an entry that cannot be read or is empty, editing turns into adding
  // a new entry.
  if (!current || current->empty()) {
    OnNewDirectory();
    return;
  }
  std::string entry;
  if (RunDirectoryDialog(AdminText::kEdit, *current, &entry)) StoreEntry(number, entry);
  OnChange();
}

void CDlgSearchCert::OnDeleteDirectory() {
  const int number = SelectedDirectoryNumber();
  // Deleting writes an empty text under the number. SearchReadDirectories then skips the entry,
  // and SearchFreeDirectoryNumber may hand the number out again.
  if (number <= 0 || !SearchWriteDirectory(number, "")) {
    MessageBoxError(this, AdminText::kDirectoryConfigFailed);
  } else {
    directories_->removeItem(directories_->currentIndex());
    directories_->setCurrentIndex(directories_->count() > 0 ? 0 : -1);
    directoriesChanged_ = true;
  }
  OnChange();
}

// ---- the search ----

void CDlgSearchCert::OnOK() {
  Trace("SearchCert - OnOK ...");
  // During a search the same button reads Cancel. It only asks the worker to stop and stays
  // disabled until the completion step queued by EndSearch enables it again.
  if (running_) {
    search_->setEnabled(false);
    stop_ = true;
    Trace("SearchCert - OnOK ... done");
    return;
  }
  // A finished worker is still joinable, and assigning a new thread to a joinable std::thread
  // terminates the program. Joining here also means that no thread reads address_, base_ and
  // filter_ while they are rewritten below; they have no lock.
  JoinWorker();
  ClearResults();
  if (!GetDirectoryInfo(&address_, &base_, nullptr)) {
    // Brings the directory tab to the front, where an entry can be selected or added.
    tabs_->setCurrentIndex(1);
    MessageBoxError(this, AdminText::kNoDirectory);
    Trace("SearchCert - OnOK ... done");
    return;
  }
  simpleSearch_ = static_cast<QRadioButton*>(Item(kCtlSearchSimple))->isChecked();
  filter_ = SearchBuildFilter(simpleSearch_, EditText(kCtlSearchName), EditText(kCtlSearchMail),
                              EditText(kCtlSearchFilter));
  // Only an advanced filter can be a template; a "<" typed as a name or mail address is searched
  // for as it stands.
  const bool templated = !simpleSearch_ && SearchIsTemplate(filter_);
  search_->setText(Text(AdminText::kButtonCancel));
  stop_ = false;
  limitReached_ = false;
  // Must be set before the thread starts. A worker that fails at once calls EndSearch, and setting
  // running_ after that would leave it true with nobody to clear it.
  running_ = true;
  // Queued finds and completion steps of the previous search carry the old number and are ignored
  // from here on.
  ++generation_;
  worker_ = std::thread([this, templated] { templated ? SearchTemplateThread(this) : SearchThread(this); });
  Trace("SearchCert - OnOK ... done");
}

// Called on the worker. True means only that the find was queued; whether it becomes a row is
// decided later in AddResultRow, whose result does not come back here. The worker learns of a
// reached limit through limitReached_ at its next find.
bool CDlgSearchCert::PostResult(const char* entryText, const uint8_t* der, size_t length) {
  if (Stopping() || limitReached_) return false;
  // Text and bytes are copied, because the queued call runs after this function has returned and
  // the caller's buffers may be gone.
  std::string text = entryText;
  std::vector<uint8_t> bytes(der, der + length);
  // A find that arrives after a new search began belongs to no row.
  const uint64_t generation = generation_;
  QMetaObject::invokeMethod(
      this,
      [this, generation, text = std::move(text), bytes = std::move(bytes)] {
        if (generation == generation_) AddResultRow(text.c_str(), bytes.data(), bytes.size());
      },
      Qt::QueuedConnection);
  return true;
}

bool CDlgSearchCert::AddResultRow(const char* entryText, const uint8_t* der, size_t length) {
  // While closing, neither the rows nor the widgets are touched any more.
  if (closing_) return false;
  bool goOn = false;
  if (!stop_) {
    goOn = results_.AddResultRow(entryText, der, length, simpleSearch_);
    // Finds queued before the worker sees this flag still arrive, but CSearchResults refuses them
    // at its limit.
    if (results_.LimitReached()) limitReached_ = true;
    RefreshList();
  }
  // The count label stays empty until the third row.
  if (results_.Found() > 2) {
    char text[kTextSize];
    std::snprintf(text, sizeof text, LanguageText(AdminText::kFoundCount).c_str(), results_.Found());
    count_->setText(QString::fromUtf8(text));
  }
  return goOn;
}

// Called by the worker as its last use of the dialog. It queues the reset of the buttons, then
// clears running_ and wakes OnDestroy, which may be waiting.
void CDlgSearchCert::EndSearch() {
  if (!closing_) {
    const uint64_t generation = generation_;
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
          // The user can start another search before this step runs. The button then belongs to
          // the new search and must keep reading Cancel.
          if (closing_ || generation != generation_) return;
          // Joining first ensures that running_ is already false when the button reads Search
          // again; otherwise a quick click would count as a request to stop.
          JoinWorker();
          search_->setText(Text(AdminText::kButtonSearch));
          search_->setEnabled(true);
          UpdateButtons();
        },
        Qt::QueuedConnection);
  }
  // The flag changes and the wake-up happen under the lock, so OnDestroy cannot miss them between
  // testing running_ and starting to wait.
  std::lock_guard<std::mutex> guard(endLock_);
  stop_ = false;
  running_ = false;
  ended_.notify_all();
}

void CDlgSearchCert::JoinWorker() {
  // Skips a thread already joined or never started, and a call from the worker itself, since a
  // thread that joins itself fails.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

int SearchResultCallback(void* context, const char* entryText, const uint8_t* der, size_t length) {
  // Returns 0 to end the search and 1 to go on; an incomplete find ends it.
  if (context == nullptr || entryText == nullptr || der == nullptr) return 0;
  return static_cast<CDlgSearchCert*>(context)->PostResult(entryText, der, length) ? 1 : 0;
}

int SearchThread(CDlgSearchCert* dialog) {
  if (LdapConnection* connection = LdapOpen(dialog->Address().c_str())) {
    LdapSearchCertificates(connection, dialog->Base().c_str(), dialog->Filter().c_str(), SearchResultCallback,
                           dialog);
    LdapClose(connection);
  }
  // Must run even when the connection could not be opened. Without it running_ stays true, the
  // button stays on Cancel and closing the dialog waits forever.
  dialog->EndSearch();
  return 0;
}

int SearchTemplateThread(CDlgSearchCert* dialog) {
  // The own certificates and their filters in one hold of the lock: the
  // filter properties, the enumeration and the slot changes of the serial
  // numbers cannot interleave with the windows' calls, and the active slot
  // is the same afterwards.
  std::vector<std::string> filters;
  if (CAdminApp* app = TheAdminApp()) {
    app->Lock();
    // GetCertificate is asked for rising indexes until it returns null; a certificate whose filter
    // cannot be expanded is left out.
    for (int index = 0;; ++index) {
      CertItemPtr item = app->GetCertificate(index, kKeyUsageAll, false, nullptr);
      if (item == nullptr) break;
      if (char* filter = LdapExpandFilter(item->slot, item.get(), dialog->Filter().c_str())) {
        filters.emplace_back(filter);
        // The expanded filter is a C allocation owned by this code, so it is released with free
        // after the copy.
        std::free(filter);
      }
    }
    // The lock is released before connecting, so a slow directory does not keep the windows from
    // using the application object.
    app->Unlock();
  }
  if (LdapConnection* connection = LdapOpen(dialog->Address().c_str())) {
    // One connection serves the filters in turn, and all finds go into the same result list, where
    // CSearchResults merges those with equal mail addresses.
    for (const std::string& filter : filters) {
      if (dialog->Stopping()) break;
      LdapSearchCertificates(connection, dialog->Base().c_str(), filter.c_str(), SearchResultCallback,
                             dialog);
    }
    LdapClose(connection);
  }
  dialog->EndSearch();
  return 0;
}

// ---- the rows ----

void CDlgSearchCert::RefreshList() {
  // Remembers the selection by row id, since clearing the list deletes its items and a sort
  // changes positions. The id of a row replaced as a duplicate matches nothing, so that selection
  // is dropped.
  std::vector<uint64_t> selected;
  for (const SearchRow* row : SelectedRows()) selected.push_back(row->id);
  list_->clear();
  for (const SearchRow& row : results_.Rows()) {
    auto* item =
        new QTreeWidgetItem(list_, {QString::fromStdString(row.name), QString::fromStdString(row.mail),
                                    QString::fromStdString(row.installed)});
    // The id in column 0 is the only link from a list item back to its SearchRow.
    item->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(row.id));
    for (uint64_t id : selected)
      if (id == row.id) item->setSelected(true);
  }
}

// The pointers lead into the vector held by results_ and become invalid when rows are added,
// removed or sorted. RefreshList therefore keeps only the ids.
std::vector<const SearchRow*> CDlgSearchCert::SelectedRows() const {
  std::vector<const SearchRow*> rows;
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = list_->topLevelItem(i);
    if (!item->isSelected()) continue;
    const uint64_t id = item->data(0, Qt::UserRole).toULongLong();
    for (const SearchRow& row : results_.Rows())
      if (row.id == id) rows.push_back(&row);
  }
  return rows;
}

void CDlgSearchCert::ClearResults() {
  count_->clear();
  results_.Clear();
  list_->clear();
  // Called explicitly so that View, Install and Export are disabled once no row is left to act on.
  UpdateButtons();
}

void CDlgSearchCert::UpdateButtons() {
  Trace("SearchCert - UpdateButtons ...");
  const bool any = !list_->selectedItems().isEmpty();
  for (uint32_t id : {kCtlSearchView, kCtlSearchInstall, kCtlSearchExport}) Item(id)->setEnabled(any);
  Trace("SearchCert - UpdateButtons ... done");
}

void CDlgSearchCert::OnListClick() { UpdateButtons(); }

void CDlgSearchCert::OnListDoubleClick() { OnView(); }

void CDlgSearchCert::OnSort(int column) {
  Trace("SearchCert - SortFunc ...");
  results_.OnSort(column);
  RefreshList();
  Trace("SearchCert - SortFunc ... done");
}

void CDlgSearchCert::OnView() {
  for (const SearchRow* row : SelectedRows()) CertificateView(row->item.get());
}

void CDlgSearchCert::OnAdd() {
  std::unique_ptr<capi::CCertStore> store = capi::CCertStore::Open("AddressBook");
  if (store == nullptr) return;
  std::vector<uint64_t> added;
  for (const SearchRow* row : SelectedRows()) {
    const uint8_t* der = nullptr;
    size_t length = 0;
    // Only certificates that were really stored are noted, so the others keep their former text in
    // the installed column.
    if (CertItemGetEncoding(row->item.get(), &der, &length) &&
        store->Add(der, length, capi::AddDisposition::kReplaceExisting, nullptr))
      added.push_back(row->id);
  }
  for (uint64_t id : added)
    if (SearchRow* row = results_.Row(id)) row->installed = LanguageText(AdminText::kInstalledOtherPeople);
  RefreshList();
}

void CDlgSearchCert::OnExport() {
  std::vector<const CertItem*> items;
  for (const SearchRow* row : SelectedRows()) items.push_back(row->item.get());
  if (!items.empty()) SearchExportVCards(UiHandle(this), items.data(), items.size());
}

// ---- closing ----

void CDlgSearchCert::resizeEvent(QResizeEvent* event) {
  Trace("SearchCert - OnSize ...");
  QDialog::resizeEvent(event);
  Trace("SearchCert - OnSize ... done");
}

void CDlgSearchCert::done(int result) {
  // Cleans up before the dialog is hidden, so the wait for the worker happens while it is still on
  // screen.
  if (!destroyed_) OnDestroy();
  QDialog::done(result);
}

void CDlgSearchCert::OnDestroy() {
  Trace("SearchCert - OnDestroy ...");
  // Set first, so that done() followed by the destructor runs this only once.
  destroyed_ = true;
  // Makes Stopping() true, so the worker gets false at its next find. It must come before the wait
  // below, which could otherwise last for the whole search.
  closing_ = true;
  stop_ = true;
  if (parentWidget() != nullptr) parentWidget()->update();
  for (int i = 0; i < kColumns; ++i) ConfigSetInt("Display", kWidthKeys[i], list_->columnWidth(i));
  // Saves the position that FillDirectoryList reads back, with 0 standing for no selection.
  ConfigSetInt("Directory", "Last", directories_->currentIndex() < 0 ? 0 : directories_->currentIndex());
  ClearResults();
  if (directoriesChanged_)
    if (CAdminApp* app = TheAdminApp()) app->Invoke("ApplyConfig");
  QApplication::setOverrideCursor(Qt::WaitCursor);
  {
    // The worker posts and never waits for this thread, so it ends once
    // the directory has answered (or its wait has run out).
    std::unique_lock<std::mutex> lock(endLock_);
    while (running_) ended_.wait_for(lock, kCloseStep);
  }
  // running_ turns false shortly before the thread function returns. The join covers that rest,
  // and destroying a std::thread that is still joinable would terminate the program.
  JoinWorker();
  QApplication::restoreOverrideCursor();
  Trace("SearchCert - OnDestroy ... done");
}

bool SearchCertRun(WindowHandle parent) {
  CDlgSearchCert dialog(parent != kNoWindow ? UiWidget(parent) : nullptr);
  return dialog.DoModal() == 1;
}
