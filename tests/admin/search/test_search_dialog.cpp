// The certificate search dialog on real windows (offscreen) against the
// private slapd and the stand-in main library: its modes and tabs, the
// directory dialog, searches on the worker thread, Install into
// AddressBook, Export, the filter template with one search per own
// certificate (slapd's operation log) and the active slot unchanged, and
// closing while a directory never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTimer>
#include <QTreeWidget>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "admin/admin_helpers.h"
#include "admin/search/dlg_directory.h"
#include "admin/search/dlg_search_cert.h"
#include "admin/owner_draw_list.h"
#include "admin/search/search_vcard.h"
#include "admin/xadmin.h"
#include "tests/admin/admin_fixture.h"
#include "common/base/config.h"
#include "common/base/host_services.h"
#include "common/capi/cert_store.h"
#include "common/net/ldap.h"
#include "main/ui/dlg_probe.h"
#include "main/ui/ui_hooks.h"
#include "tests/admin/search/search_fixture.h"
#include "tests/support/support.h"

namespace {

using admintest::StubTree;
using searchtest::theDirectory;
using testsupport::ReadFile;

// Runs at static initialisation, so gtest calls the environment's SetUp before the first test and
// its TearDown after the last. gtest takes ownership of the object; the pointer must not be
// deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new searchtest::SlapdEnvironment);

// An upper limit for WaitFor, not a delay: a wait ends as soon as its condition holds, so a large
// value costs time only in a failing run.
constexpr auto kDeadline = std::chrono::seconds(90);

std::string Entry(const std::string& description, const std::string& address, const std::string& filter) {
  return description + "|" + address + "|dc=test|" + filter;
}

// The machine file with the stand-in's install folder and directories.
void Directories(const StubTree& tree, const std::string& lines) { tree.Machine("[Directory]\n" + lines); }

// The private slapd as the one directory, with more lines of [Directory].
void SlapdDirectory(const StubTree& tree, const std::string& filter, const std::string& more = "") {
  // The directory always gets number 1. The text in more follows on a new line, so it has to be
  // made of whole "key=value" lines.
  Directories(tree, "1=" + Entry("Test", theDirectory->slapd->Address(), filter) + "\n" + more);
}

// Processes events until done holds (false when the deadline passed).
bool WaitFor(const std::function<bool()>& done) {
  // The condition is tested before the clock, so one that already holds succeeds without any event
  // being processed. The steady clock keeps the limit right when the system time is changed.
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // These tests have no running event loop of their own, so events queued for the window thread
    // get delivered here. The 50 ms limit brings control back to the condition even when events
    // keep coming.
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// The dialog as SearchCertRun makes it, shown without a loop of its own.
struct Dialog {
  CDlgSearchCert dialog{nullptr};
  // No modal loop sets the dialog up here, so OnInitDialog is called by hand, before show. The
  // events processed afterwards let the window be shown and laid out before a test looks at
  // visibility or saves a picture.
  Dialog() {
    dialog.OnInitDialog();
    dialog.show();
    QApplication::processEvents();
  }
  // Gives null when the control is not of class T. The callers use the result unchecked, so the id
  // and the class must match.
  template <typename T>
  T* Item(uint32_t id) {
    return qobject_cast<T*>(dialog.Item(id));
  }
  void Type(uint32_t id, const std::string& text) { Item<QLineEdit>(id)->setText(QString::fromStdString(text)); }
  // Qt ignores click() on a disabled button, so a click that has no effect may mean that the
  // control was disabled at that moment.
  void Click(uint32_t id) { Item<QAbstractButton>(id)->click(); }
  // Search, then wait until the thread has ended and the button is back.
  bool Search() {
    // Button 1 starts a search when idle and cancels a running one, so this may be called only
    // while no search runs. All three conditions are needed: after a cancel the button stays
    // disabled for a while, and its text reads "&Cancel" during a search.
    Click(1);
    return WaitFor([this] {
      return !dialog.Searching() && Item<QPushButton>(1)->text() == "&Search" && Item<QPushButton>(1)->isEnabled();
    });
  }
  // The texts come in the order in which the rows stand in the list, so the same call checks both
  // the content and the sorting.
  std::vector<std::string> Column(int column) {
    std::vector<std::string> texts;
    QTreeWidget* list = dialog.List();
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      texts.push_back(list->topLevelItem(i)->text(column).toStdString());
    return texts;
  }
  // Clearing first leaves exactly one row selected, whatever was selected before. The row must
  // exist, since topLevelItem gives null outside the list.
  void Select(int row) {
    dialog.List()->clearSelection();
    dialog.List()->topLevelItem(row)->setSelected(true);
  }
  void Grab(const std::string& name) { UiSavePng(&dialog, name); }
};

TEST(SearchDialogTest, ModesTabsAndTheDirectoryList) {
  StubTree tree;
  // The key Last in this file has a value shaped like a record, yet the list below holds two
  // entries: only the numbered keys count as directories.
  Directories(tree, "1=" + Entry("Zeta", "ldap://z", "(cn=z*)") + "\n2=" + Entry("Alpha", "ldap://a", "(mail=a*)") +
                        "\nLast=1|ldap://x|o|f\n");
  // This other configuration file carries the user's state: the selected position and the width of
  // column 0. Sorted, Alpha is at 0 and Zeta at 1, so Last=1 selects Zeta although Zeta has number
  // 1 in the machine file.
  testsupport::WriteConfigFile(false, "[Directory]\nLast=1\n[Display]\nWidthSearchCert0=120\n");
  Dialog d;
  EXPECT_EQ(d.dialog.windowTitle().toStdString(), "Search Certificates - Varnel");
  auto* list = d.Item<QComboBox>(kCtlSearchDirectories);
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->itemText(0).toStdString(), "Alpha");
  EXPECT_EQ(list->currentText().toStdString(), "Zeta");  // Last is the position in the sorted list
  EXPECT_EQ(d.dialog.List()->columnWidth(0), 120);
  EXPECT_EQ(d.dialog.List()->headerItem()->text(2).toStdString(), "Installed");
  // Simple mode: name and e-mail, the filter disabled but following the directory.
  EXPECT_TRUE(d.Item<QRadioButton>(kCtlSearchSimple)->isChecked());
  EXPECT_TRUE(d.Item<QLineEdit>(kCtlSearchName)->isEnabled());
  EXPECT_FALSE(d.Item<QLineEdit>(kCtlSearchFilter)->isEnabled());
  EXPECT_EQ(d.Item<QLineEdit>(kCtlSearchFilter)->text().toStdString(), "(cn=z*)");
  EXPECT_TRUE(d.Item<QLineEdit>(kCtlSearchName)->isVisible());
  EXPECT_FALSE(list->isVisible());
  EXPECT_FALSE(d.Item<QPushButton>(kCtlSearchInstall)->isEnabled());
  d.Type(kCtlSearchName, "Ada");
  d.Grab("admin-search-simple");

  d.Click(kCtlSearchAdvanced);
  EXPECT_FALSE(d.Item<QLineEdit>(kCtlSearchName)->isEnabled());
  EXPECT_TRUE(d.Item<QLineEdit>(kCtlSearchFilter)->isEnabled());
  // An emptied filter is filled again from the directory.
  d.Type(kCtlSearchFilter, "");
  // The button is already checked, so this click does not toggle it. A refill tied to the toggled
  // signal alone would not happen here.
  d.Click(kCtlSearchAdvanced);
  EXPECT_EQ(d.Item<QLineEdit>(kCtlSearchFilter)->text().toStdString(), "(cn=z*)");
  d.Grab("admin-search-advanced");

  d.Item<QTabBar>(kCtlSearchTab)->setCurrentIndex(1);
  QApplication::processEvents();
  EXPECT_TRUE(list->isVisible());
  EXPECT_FALSE(d.Item<QLineEdit>(kCtlSearchName)->isVisible());
  list->setCurrentIndex(0);
  // Changing the index from code does not emit activated, which Qt keeps for a choice made by the
  // user, so the test emits it itself.
  Q_EMIT list->activated(0);
  EXPECT_EQ(d.Item<QLineEdit>(kCtlSearchFilter)->text().toStdString(), "(mail=a*)");
  d.Grab("admin-search-directory");
  EXPECT_TRUE(tree.Traced("SearchCert - OnInitDialog ... done"));
  EXPECT_TRUE(tree.Traced("SearchCert - GetDirectoryInfo ... OK"));
}

TEST(SearchDialogTest, DirectoryDialogRefusesEmptyFieldsAndBars) {
  StubTree tree;
  std::vector<bool> okStates;
  // DoModal blocks until the dialog ends, so the fields are driven from this hook, which acts once
  // the dialog is shown. The final click on button 1 is what lets DoModal return 1.
  UiSetDialogHook([&okStates](CDialogProbe& probe) {
    if (probe.Event() != DialogEvent::kShown) return;
    EXPECT_EQ(probe.Title(), "Edit - Varnel");
    EXPECT_EQ(probe.Text(kCtlDirectoryDescription), "Old");
    EXPECT_EQ(probe.Text(kCtlDirectoryBase), "dc=test");
    EXPECT_EQ(probe.Text(kCtlDirectoryBaseLabel), "Search base:");
    okStates.push_back(probe.IsEnabled(1));
    probe.SetText(kCtlDirectoryAddress, "");
    okStates.push_back(probe.IsEnabled(1));
    probe.SetText(kCtlDirectoryAddress, "ldaps://dir.test:636");
    okStates.push_back(probe.IsEnabled(1));
    // The bar parts the fields of a record, so a bar inside a field would move the fields after
    // it. OK has to be disabled until it is gone.
    probe.SetText(kCtlDirectoryFilter, "(cn=a|b)");
    okStates.push_back(probe.IsEnabled(1));
    probe.SetText(kCtlDirectoryFilter, "(cn=*)");
    okStates.push_back(probe.IsEnabled(1));
    probe.Grab("admin-directory");
    probe.Click(1);
  });
  CDlgDirectory dialog(0, 1037);
  dialog.SetRecord("Old|ldap://old|dc=test|(mail=*)");
  EXPECT_EQ(dialog.DoModal(), 1);
  UiSetDialogHook(nullptr);
  // In order: the loaded record is accepted, the empty address refused, the new address accepted,
  // the filter with a bar refused, and the filter without it accepted.
  EXPECT_EQ(okStates, (std::vector<bool>{true, false, true, false, true}));
  char record[512];
  ASSERT_TRUE(dialog.GetRecord(record, sizeof record));
  EXPECT_STREQ(record, "Old|ldaps://dir.test:636|dc=test|(cn=*)");
  // The record has 39 characters and a terminator, so it cannot fit into 8 bytes. GetRecord has to
  // report that by returning false.
  char small[8] = "";
  EXPECT_FALSE(dialog.GetRecord(small, sizeof small));
}

TEST(SearchDialogTest, DirectoriesAddedEditedAndDeleted) {
  StubTree tree;
  // Number 2 exists but is empty, so it counts as free and is the one that the new directory
  // takes.
  Directories(tree, "1=" + Entry("First", "ldap://f", "(cn=*)") + "\n2=\n");
  CAdminApp app;
  app.Initialize();
  // One answer for each dialog, in the order in which they open: the first for New, the second for
  // Edit. The hook removes an answer before it clicks OK, so the next dialog finds its own at the
  // front.
  std::vector<std::string> answers = {"Second|ldap://s|o=s|(mail=*)", "Renamed|ldap://s|o=s|(cn=r*)"};
  UiSetDialogHook([&answers](CDialogProbe& probe) {
    if (probe.Event() != DialogEvent::kShown || answers.empty()) return;
    const std::string entry = answers.front();
    answers.erase(answers.begin());
    // The ids stand in the order of the fields in a record, so the index i serves both the control
    // and SearchDirectoryField.
    const uint32_t fields[] = {kCtlDirectoryDescription, kCtlDirectoryAddress, kCtlDirectoryBase,
                               kCtlDirectoryFilter};
    for (int i = 0; i < 4; ++i) probe.SetText(fields[i], SearchDirectoryField(entry, i));
    probe.Click(1);
  });
  {
    Dialog d;
    auto* list = d.Item<QComboBox>(kCtlSearchDirectories);
    d.Click(kCtlSearchNewDirectory);
    // The lowest empty number is taken, the new entry selected.
    EXPECT_EQ(*SearchReadDirectory(2), "Second|ldap://s|o=s|(mail=*)");
    EXPECT_EQ(list->currentText().toStdString(), "Second");
    EXPECT_EQ(d.Item<QLineEdit>(kCtlSearchFilter)->text().toStdString(), "(mail=*)");
    d.Click(kCtlSearchEditDirectory);
    // Editing writes back under the same number 2, even though the description, and with it the
    // sort key, has changed.
    EXPECT_EQ(*SearchReadDirectory(2), "Renamed|ldap://s|o=s|(cn=r*)");
    EXPECT_EQ(list->currentText().toStdString(), "Renamed");
    list->setCurrentIndex(list->findText("First"));
    d.Click(kCtlSearchDeleteDirectory);
    // Deleting leaves the number in place with an empty value. That is why number 1 is the lowest
    // free one again a few lines below.
    EXPECT_EQ(*SearchReadDirectory(1), "");
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->currentText().toStdString(), "Renamed");
    EXPECT_EQ(SearchFreeDirectoryNumber(), 1);
    // Taken last in this scope, just before the dialog is destroyed, because the ApplyConfig line
    // checked below belongs to the closing.
    tree.TakeLog();
  }
  UiSetDialogHook(nullptr);
  // A changed list is put into effect on close.
  EXPECT_TRUE(admintest::HasLineStarting(tree.LogLines(), "PlgInvoke handle=1 command='ApplyConfig'"));
}

TEST(SearchDialogTest, AnEntryThatCannotBeWrittenShowsTheErrorAndKeepsTheList) {
  StubTree tree;
  Directories(tree, "1=" + Entry("First", "ldap://f", "(cn=*)") + "\n");
  UiSetDialogHook([](CDialogProbe& probe) {
    if (probe.Event() != DialogEvent::kShown) return;
    probe.SetText(kCtlDirectoryDescription, "Second");
    probe.SetText(kCtlDirectoryAddress, "ldap://s");
    probe.Click(1);
  });
  std::vector<std::string> boxes;
  UiSetMessageBoxHook([&boxes](CMessageBoxProbe& box) {
    boxes.push_back(box.Text());
    return IDOK;
  });
  {
    // The dialog reads its list while the machine file is still intact; the file is replaced only
    // afterwards. The list therefore has an entry that the failed changes must leave alone.
    Dialog d;
    auto* list = d.Item<QComboBox>(kCtlSearchDirectories);
    ASSERT_EQ(list->count(), 1);
    // The machine file cannot be written (nor read) once a folder stands
    // in its place.
    char path[512];
    ConfigGetPath(ConfigFile::Machine, path, sizeof path);
    // The file has to be moved away first, since a folder cannot be created under a name that a
    // file holds. On the way back the folder is removed first, since a file cannot be renamed over
    // a folder.
    std::filesystem::rename(path, std::string(path) + ".saved");
    std::filesystem::create_directory(path);
    d.Click(kCtlSearchNewDirectory);
    d.Click(kCtlSearchDeleteDirectory);
    EXPECT_EQ(list->count(), 1);
    EXPECT_EQ(list->currentText().toStdString(), "First");
    std::filesystem::remove(path);
    std::filesystem::rename(std::string(path) + ".saved", path);
    // Nothing selected: Delete has nothing to delete.
    list->setCurrentIndex(-1);
    // The machine file is back in place here, so this third message comes from the missing
    // selection and not from a failed write.
    d.Click(kCtlSearchDeleteDirectory);
  }
  UiSetDialogHook(nullptr);
  UiSetMessageBoxHook(nullptr);
  const std::string error =
      "Failed to modify the konfiguration for directories, du you have enough privilege? Please contact your "
      "system administrator. (E46)";
  // One message each for New, for Delete, and for Delete with nothing selected.
  EXPECT_EQ(boxes, (std::vector<std::string>{error, error, error}));
  EXPECT_EQ(SearchDirectoryField(*SearchReadDirectory(1), 0), "First");
}

TEST(SearchDialogTest, SearchWithoutDirectoryShowsTheDirectoryTab) {
  StubTree tree;
  std::vector<std::string> boxes;
  UiSetMessageBoxHook([&boxes](CMessageBoxProbe& box) {
    boxes.push_back(box.Text());
    return IDOK;
  });
  Dialog d;
  // The tree has no [Directory] lines, so the click ends in the message box without starting a
  // thread. It also brings the tab with the directory list to the front, where one can be added.
  d.Click(1);
  UiSetMessageBoxHook(nullptr);
  EXPECT_EQ(boxes, (std::vector<std::string>{"No directory configured, add a directory and try again. (E34)"}));
  EXPECT_EQ(d.Item<QTabBar>(kCtlSearchTab)->currentIndex(), 1);
  EXPECT_FALSE(d.dialog.Searching());
}

TEST(SearchDialogTest, SimpleSearchInstallAndExport) {
  StubTree tree;
  SlapdDirectory(tree, "", "MaxFound=50\n");
  Dialog d;
  d.Type(kCtlSearchMail, "@test");
  ASSERT_TRUE(d.Search());
  EXPECT_EQ(d.Column(0), (std::vector<std::string>{"alice", "Bob Builder", "carol1", "dave2"}));
  EXPECT_EQ(d.Item<QLabel>(kCtlSearchCount)->text().toStdString(), "4 found");
  // Two results leave the label empty.
  d.Type(kCtlSearchMail, "");
  // The star stays a wildcard and the text may match anywhere in the name: "dave2" is found
  // because an "e" follows its "a", although it neither starts with "a" nor ends with "e".
  d.Type(kCtlSearchName, "a*e");
  ASSERT_TRUE(d.Search());
  EXPECT_EQ(d.Column(0), (std::vector<std::string>{"alice", "dave2"}));
  EXPECT_EQ(d.Item<QLabel>(kCtlSearchCount)->text().toStdString(), "");
  EXPECT_FALSE(d.Item<QPushButton>(kCtlSearchInstall)->isEnabled());

  d.Select(0);
  EXPECT_TRUE(d.Item<QPushButton>(kCtlSearchInstall)->isEnabled());
  d.Grab("admin-search-results");
  d.Click(kCtlSearchInstall);
  // Only the selected row is marked as installed, and the store below holds exactly one
  // certificate, so dave2 was not installed along with it.
  EXPECT_EQ(d.Column(2), (std::vector<std::string>{"Other People", ""}));
  const std::string alice = ReadFile(theDirectory->dir + "/alice.der");
  EXPECT_TRUE(HelperCspIsDerInStore("AddressBook", reinterpret_cast<const uint8_t*>(alice.data()), alice.size()));
  EXPECT_EQ(capi::CCertStore::Open("AddressBook")->Enumerate().size(), 1u);

  // Export: the selected row's vCard through the save dialog.
  const std::string folder = tree.Path("cards");
  std::filesystem::create_directories(folder);
  std::vector<std::string> proposed;
  // The hook stands in for the file dialog. On entry path holds the proposed name; what the hook
  // writes there is the user's choice, and returning true accepts it.
  HelperSetFileDialogHookForTest([&](bool open, std::string* path) {
    EXPECT_FALSE(open);
    proposed.push_back(*path);
    *path = folder + "/alice.vcf";
    return true;
  });
  d.Click(kCtlSearchExport);
  HelperSetFileDialogHookForTest(nullptr);
  ASSERT_EQ(proposed.size(), 1u);
  // The expected card is made from the certificate file itself, so the comparison also shows that
  // the exported row is alice's.
  CertItemPtr item(CertItemCreate(reinterpret_cast<const uint8_t*>(alice.data()), alice.size()));
  EXPECT_EQ(ReadFile(folder + "/alice.vcf"), SearchVCardText(item.get()));

  // A new search starts with a found certificate already installed.
  d.Type(kCtlSearchName, "alice");
  ASSERT_TRUE(d.Search());
  // The new search fills the list afresh, so the mark has to come from looking into the store and
  // not from the earlier click on Install.
  EXPECT_EQ(d.Column(2), (std::vector<std::string>{"Other People"}));

  // Sorting: the first click on Name descends.
  d.Type(kCtlSearchName, "");
  d.Type(kCtlSearchMail, "@test");
  ASSERT_TRUE(d.Search());
  Q_EMIT d.dialog.List()->header()->sectionClicked(0);
  // The comparison goes by character code, where "B" (66) lies below "a" (97). Descending
  // therefore puts Bob Builder last, not between carol1 and alice.
  EXPECT_EQ(d.Column(0), (std::vector<std::string>{"dave2", "carol1", "alice", "Bob Builder"}));
  EXPECT_TRUE(tree.Traced("SearchCert - SortFunc ... done"));
}

TEST(SearchDialogTest, MaxFoundAndTypedFilterCharacters) {
  StubTree tree;
  SlapdDirectory(tree, "", "MaxFound=1\n");
  Dialog d;
  d.Type(kCtlSearchMail, "@test");
  ASSERT_TRUE(d.Search());
  // The same search finds four certificates when MaxFound is 50; with 1 the list stops after the
  // first.
  EXPECT_EQ(d.Column(0), (std::vector<std::string>{"alice"}));
  // Each text would change the structure of the filter if it went in as typed. The search has to
  // end normally and find nothing, since no name contains these brackets. The empty list also
  // shows that alice from the search before is cleared.
  for (const char* typed : {"(", "*)(", "*)(objectClass=*"}) {
    d.Type(kCtlSearchMail, "");
    d.Type(kCtlSearchName, typed);
    ASSERT_TRUE(d.Search());
    EXPECT_TRUE(d.Column(0).empty()) << typed;
  }
}

// The own certificates of the stand-in: slots 4, 7, 10 and 12; slot 10
// has no token information, slot 12's serial number would end the filter.
std::string OwnCertificates() {
  // Each certificate becomes one script line, for example "enum Certificate 0=4;4;00;Own
  // alice;CA;alice;" and then the DER in base64. The option -w0 keeps the base64 free of line
  // breaks, which would end the script line early.
  std::string script;
  const char* names[] = {"alice", "bob", "carol1", "dave1"};
  const int slots[] = {4, 7, 10, 12};
  for (int i = 0; i < 4; ++i) {
    const std::string out = theDirectory->dir + "/" + names[i] + ".b64";
    nettest::Shell("base64 -w0 " + theDirectory->dir + "/" + names[i] + ".der > " + out);
    script += "enum Certificate " + std::to_string(i) + "=" + std::to_string(slots[i]) + ";" +
              std::to_string(slots[i]) + ";0" + std::to_string(i) + ";Own " + names[i] + ";CA;" + names[i] + ";" +
              ReadFile(out) + "\n";
  }
  // The serial number is the third field. Slot 7 has blanks inside and after it, and slot 12 has
  // characters with a meaning in a filter; slot 10 is left out on purpose.
  return script + "get TokenInfo@4=Card;Maker;SER-1;x\nget TokenInfo@7=Card;Maker;S E R 2 ;x\n"
                  "get TokenInfo@12=Card;Maker;A*)(;x\n";
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  // The search goes on one character after each hit, so overlapping occurrences are counted too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(SearchDialogTest, TemplateRunsOneSearchPerOwnCertificate) {
  StubTree tree;
  SlapdDirectory(tree, "(employeeNumber=<cardserialnumber>)");
  tree.Script(OwnCertificates());
  HostServices services = HostServicesGet();
  HostServices saved = services;
  // Only the card serial service is replaced, in a copy of the installed services; the others stay
  // as they were. The saved set goes back once the dialog is gone.
  services.cardSerial = SearchCardSerial;
  HostServicesInstall(services);
  CAdminApp app;
  app.Initialize();
  // No own certificate is in slot 9, so a slot left over from the search (4, 7, 10 or 12) cannot
  // be mistaken for the original one.
  app.SetActiveSlot(9);
  // The log already holds the searches of earlier tests. Its length marks where this test's part
  // begins, so only the text after it is counted.
  const std::string before = theDirectory->slapd->Log();
  {
    Dialog d;
    d.Click(kCtlSearchAdvanced);
    EXPECT_EQ(d.Item<QLineEdit>(kCtlSearchFilter)->text().toStdString(), "(employeeNumber=<cardserialnumber>)");
    ASSERT_TRUE(d.Search());
    // SER-1 finds alice and the number of slot 7 finds Bob Builder. The third search finds nobody,
    // because its star is plain text and no longer a wildcard.
    EXPECT_EQ(d.Column(0), (std::vector<std::string>{"alice", "Bob Builder"}));
  }
  HostServicesInstall(saved);
  EXPECT_EQ(app.GetActiveSlot(), 9);
  // slapd saw one search for each certificate whose serial number is
  // known, the card's text escaped.
  ASSERT_TRUE(WaitFor([&] { return CountOf(theDirectory->slapd->Log(), "filter=\"(employeeNumber=") -
                                       CountOf(before, "filter=\"(employeeNumber=") >= 3; }));
  // slapd logs the values normalised (lower case).
  std::string log = theDirectory->slapd->Log().substr(before.size());
  for (char& c : log) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Four own certificates give three searches, as slot 10 has no serial number. The wait above
  // ends at three or more; this line makes sure that there is no extra one.
  EXPECT_EQ(CountOf(log, "filter=\"(employeenumber="), 3) << log;
  EXPECT_EQ(CountOf(log, "filter=\"(employeenumber=ser-1)\""), 1) << log;
  EXPECT_EQ(CountOf(log, "filter=\"(employeenumber=ser2)\""), 1) << log;
  // A filter writes a special character as a backslash and its hexadecimal code: "*" is 2a, ")" is
  // 29 and "(" is 28, so "A*)(" appears as a\2a\29\28 after the change to lower case.
  EXPECT_EQ(CountOf(log, "filter=\"(employeenumber=a\\2a\\29\\28)\""), 1) << log;
  // Every slot change was set back inside the same call sequence.
  std::vector<std::string> sets;
  for (const std::string& line : tree.LogLines())
    if (line.find("name='ActiveSlot' value=") != std::string::npos) sets.push_back(line);
  ASSERT_FALSE(sets.empty());
  // The slot may change several times during the search, so the last setting is the one that
  // counts: it has to restore 9.
  EXPECT_NE(sets.back().find("value='9'"), std::string::npos) << sets.back();
  EXPECT_FALSE(admintest::HasLineStarting(tree.LogLines(), "OVERLAP"));
}

// A socket that takes connections and never answers.
class CSilentServer {
 public:
  // The port in the zeroed address is 0, so the system picks a free one and getsockname reads it
  // back. There is no accept: the kernel completes connections up to the backlog by itself, so a
  // client gets connected and then waits for an answer in vain.
  CSilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~CSilentServer() { close(fd_); }
  // In host byte order, ready to be put into an address text.
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(SearchDialogTest, ClosingWhileTheDirectoryNeverAnswersEndsWithinTheBound) {
  StubTree tree;
  CSilentServer silent;
  Directories(tree, "1=" + Entry("Silent", "ldap://127.0.0.1:" + std::to_string(silent.Port()), "") + "\n");
  // The module's own bound on each answer, shortened for the test.
  LdapSetTimeouts(10, 4);
  // Held by pointer so that the test can destroy the dialog at a chosen point, before it checks
  // what the destruction traced and saved.
  auto dialog = std::make_unique<Dialog>();
  dialog->Type(kCtlSearchName, "x");
  dialog->Click(1);
  // No events are processed between the click and this check, so the search has to count as
  // running as soon as the click returns.
  ASSERT_TRUE(dialog->dialog.Searching());
  EXPECT_EQ(dialog->Item<QPushButton>(1)->text().toStdString(), "&Cancel");
  dialog->Grab("admin-search-running");
  const auto start = std::chrono::steady_clock::now();
  dialog->Click(2);
  // Close returns only once the thread has ended.
  EXPECT_FALSE(dialog->dialog.Searching());
  EXPECT_TRUE(dialog->dialog.Closing());
  // Far above the shortened limit of 4 seconds for an answer, so a slow machine passes, while a
  // close that waits for the server without limit does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  dialog.reset();
  // The limits apply to the whole process, so they are put back for the tests that follow.
  LdapSetTimeouts(10, 60);
  EXPECT_TRUE(tree.Traced("SearchCert - OnDestroy ... done"));
  int32_t width = 0;
  // The column widths are saved when the dialog goes. This test configures none, so 200 is the
  // width that the dialog gave column 1 itself.
  EXPECT_EQ(ConfigGetInt("Display", "WidthSearchCert1", &width), kConfigOk);
  EXPECT_EQ(width, 200);
}

TEST(SearchDialogTest, CancelStopsTheSearchAndSearchComesBack) {
  StubTree tree;
  // Declared before the dialog and so destroyed after it: the socket stays open as long as a
  // search could still use it.
  CSilentServer silent;
  Directories(tree, "1=" + Entry("Silent", "ldap://127.0.0.1:" + std::to_string(silent.Port()), "") + "\n");
  LdapSetTimeouts(10, 4);
  Dialog d;
  d.Type(kCtlSearchName, "x");
  d.Click(1);
  // The same button now cancels. It is disabled at once, because the thread may still be waiting
  // for the server, and a new search must not start before it has ended.
  d.Click(1);
  EXPECT_FALSE(d.Item<QPushButton>(1)->isEnabled());
  EXPECT_TRUE(WaitFor([&] { return !d.dialog.Searching() && d.Item<QPushButton>(1)->isEnabled(); }));
  EXPECT_EQ(d.Item<QPushButton>(1)->text().toStdString(), "&Search");
  LdapSetTimeouts(10, 60);
}

TEST(SearchDialogTest, RunIsModalAndEndsWithClose) {
  StubTree tree;
  Directories(tree, "1=" + Entry("A", "ldap://a", "") + "\n2=" + Entry("B", "ldap://b", "") + "\n");
  auto* timer = new QTimer;
  timer->setInterval(5);
  // SearchCertRun blocks in its own loop, so a timer that fires inside that loop has to operate
  // the dialog. It tries every 5 ms until the active modal window is the search dialog.
  QObject::connect(timer, &QTimer::timeout, [timer] {
    if (auto* dialog = dynamic_cast<CDlgSearchCert*>(QApplication::activeModalWidget())) {
      timer->stop();
      // The timer is still emitting its signal here, so deleting it directly would destroy it
      // under its own call; deleteLater waits until control is back in the event loop.
      timer->deleteLater();
      qobject_cast<QComboBox*>(dialog->Item(kCtlSearchDirectories))->setCurrentIndex(1);
      qobject_cast<QPushButton*>(dialog->Item(2))->click();
    }
  });
  timer->start();
  EXPECT_FALSE(SearchCertRun(kNoWindow));
  int32_t last = 0;
  EXPECT_EQ(ConfigGetInt("Directory", "Last", &last), kConfigOk);
  // The position chosen in the list is saved on closing: A is at 0 and B at 1.
  EXPECT_EQ(last, 1);
}

}  // namespace
