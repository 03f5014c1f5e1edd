// The administration program's window on the real main library and PKCS #11
// module: two soft tokens in a private tree (and, run under the card bench,
// its two readers), what the window lists and does judged by pkcs11-tool and
// openssl. The main library's own dialogs (PIN, file password, change of
// PIN) are typed into by its scripted dialog hook; the program's own boxes
// and dialogs by the test's hooks. A picture of each page and tab goes to
// test-artifacts/.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QTabBar>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "admin/admin_list.h"
#include "admin/admin_main.h"
#include "admin/admin_view.h"
#include "admin/dlg_data_properties.h"
#include "admin/xadmin.h"
#include "main/ui/dlg_probe.h"
#include "main/ui/ui_hooks.h"
#include "tests/admin/admin_fixture.h"
#include "tests/admin/admin_window.h"

namespace {

using admintest::AdminWindow;
using admintest::Boxes;
using admintest::Certificates;
using admintest::FileDialogs;
using admintest::Shell;
using admintest::StubTree;

constexpr int kWait = 30000;
const char* const kPin = "1234";
const char* const kNewPin = "5678";

bool OnBench() { return std::getenv("SIM_CTL") != nullptr; }

// The main library's dialogs as a user answers them: the PIN, the password
// of a PKCS #12 file, the change of the PIN; its boxes with OK. Read when
// the library loads, once a process.
void ScriptTheLibrarysDialogs() {
  setenv("VRN_TEST_UI_SCRIPT",
         "dialog 203: set 446 1234, png admin-real-enter-pin, click 1;"
         "dialog 256: set 446 secret, png admin-real-file-password, click 1;"
         "dialog 201: set 355 1234, set 365 5678, set 369 5678, png admin-real-change-pin, click 1;"
         "box *: png admin-real-library-box, answer 1",
         1);
}

// A private tree whose install folder holds the main library (the shipped
// one, or its build with the scripted dialog hook) and the module; soft
// tokens "first" (slot 100) and "second" (slot 101), whose first login
// sets their PIN; the bench's readers when run on it.
class RealTree : public StubTree {
 public:
  explicit RealTree(const char* library) : StubTree(library) {
    std::filesystem::create_symlink(VRN_P11_MODULE, Install() + "vrnp11.so");
    std::filesystem::create_directories(Path("tokens"));
    Machine(std::string("[Smart Card Reader]\nDetect=") + (OnBench() ? "1" : "0") + "\n[Soft Tokens]\n1=" +
            First() + "\n2=" + Path("tokens/second.tkn") + "\n");
  }
  std::string First() const { return Path("tokens/first.tkn"); }

  // pkcs11-tool on the module and this tree; its output, then "rc=" and
  // its exit status.
  std::string Tool(const std::string& arguments) const {
    return Shell("pkcs11-tool --module '" VRN_P11_MODULE "' " + arguments + " 2>&1; echo rc=$?");
  }
  // A certificate file written to a soft token under a label, the PIN set
  // by that first login.
  void WriteCertificate(int slot, const std::string& der, const std::string& label) const {
    const std::string out = Tool("--slot " + std::to_string(slot) + " --login --pin " + kPin +
                                 " --write-object '" + der + "' --type cert --id 0" + std::to_string(slot % 10) +
                                 " --label '" + label + "'");
    ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
  }
  // The subjects' common names of a slot's certificates, as pkcs11-tool
  // lists them.
  std::vector<std::string> CertificateNames(int slot) const {
    std::vector<std::string> names;
    std::istringstream in(Tool("--slot " + std::to_string(slot) + " -O --type cert"));
    static const std::regex subject(R"(^\s+subject:\s+DN: .*CN=([^,]*)$)");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
      if (std::regex_match(line, m, subject)) names.push_back(m[1]);
    return names;
  }
};

struct ToolSlot {
  int id = 0;
  std::string description;
  std::string label;  // empty without a token
};

// pkcs11-tool -L: each slot's id, description and token label; the
// module's placeholders ("Empty Slot") left out, as the main library leaves
// them.
std::vector<ToolSlot> ToolSlots(const std::string& output) {
  std::vector<ToolSlot> slots;
  std::istringstream in(output);
  static const std::regex head(R"(^Slot \d+ \(0x([0-9a-f]+)\): (.*?)\s*$)");
  static const std::regex label(R"(^\s+token label\s*: (.*?)\s*$)");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, head)) {
      slots.push_back({std::stoi(m[1], nullptr, 16), m[2], ""});
      if (slots.back().description.rfind("Empty Slot", 0) == 0) slots.pop_back();
    } else if (std::regex_match(line, m, label) && !slots.empty()) {
      slots.back().label = m[1];
    }
  }
  return slots;
}

// A card's label without the " (...)" its reader adds, as the view shows it.
std::string WithoutReaderTail(const std::string& label) {
  const size_t open = label.rfind(" (");
  return open == std::string::npos ? label : label.substr(0, open);
}

std::string Fingerprint(const std::string& file, const char* form) {
  return Shell(std::string("openssl x509 -inform ") + form + " -in '" + file + "' -noout -fingerprint -sha1");
}

// The suite's files in the main library's folder: its libraries, then its
// programs, each by name.
std::vector<std::string> ComponentFiles(const char* library) {
  std::vector<std::string> libraries, programs;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::canonical(library).parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("vrn", 0) != 0 || !entry.is_regular_file()) continue;
    if (entry.path().extension() == ".so")
      libraries.push_back(name);
    else if (entry.path().extension().empty() && access(entry.path().c_str(), X_OK) == 0)
      programs.push_back(name);
  }
  std::sort(libraries.begin(), libraries.end());
  std::sort(programs.begin(), programs.end());
  libraries.insert(libraries.end(), programs.begin(), programs.end());
  return libraries;
}

std::string Suffix() { return OnBench() ? "-bench" : ""; }

void Picture(const AdminWindow& window, const std::string& name) {
  QApplication::processEvents();
  UiSavePng(window.main.get(), ("admin-real-" + name + Suffix()).c_str());
}

// Selects the row whose first column is the text.
bool SelectRow(const AdminWindow& window, const std::string& text) {
  auto* list = window.view->List();
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    if (list->topLevelItem(i)->text(0).toStdString() != text) continue;
    list->setCurrentItem(list->topLevelItem(i));
    return true;
  }
  return false;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(AdminRealTest, TheSlotListIsPkcs11ToolsSlots) {
  RealTree tree(VRN_MAIN_LIBRARY);
  const std::vector<ToolSlot> slots = ToolSlots(tree.Tool("-L"));
  ASSERT_FALSE(slots.empty());
  // A reader's three slots are one item under its first slot; a soft token
  // is listed by its label, else by its slot's description.
  std::vector<std::string> labels;
  std::vector<int> ids;
  for (const ToolSlot& slot : slots) {
    const std::string text = AdminSlotLabel(slot.id < 100 || slot.label.empty() ? slot.description : slot.label);
    if (std::find(labels.begin(), labels.end(), text) != labels.end()) continue;
    labels.push_back(text);
    ids.push_back(slot.id);
  }
  labels.push_back("Varnel\nComponents");
  ids.push_back(0);
  AdminWindow window;
  window.Settle();
  EXPECT_EQ(window.Labels(), labels);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(window.list->GetItemSlotId(static_cast<int>(i)), ids[i]) << i;
  EXPECT_TRUE(window.list->HasSlots(false));
  EXPECT_EQ(window.list->HasSlots(true), OnBench());
  // Without "-admin" the first item is shown.
  EXPECT_EQ(window.list->GetSelectedSlot(), ids.front());
  Picture(window, "slot-list");

  // The tokens page: each token once, a card's without its reader's tail.
  std::vector<std::vector<std::string>> tokens;
  for (const ToolSlot& slot : slots) {
    if (slot.label.empty()) continue;
    const std::string label = slot.id < 100 ? WithoutReaderTail(slot.label) : slot.label;
    if (std::none_of(tokens.begin(), tokens.end(), [&](const auto& row) { return row[0] == label; }))
      tokens.push_back({label});
  }
  window.view->ShowTokensPage();
  std::vector<std::vector<std::string>> shown;
  for (const auto& row : window.Rows()) shown.push_back({row[0]});
  std::sort(tokens.begin(), tokens.end());
  EXPECT_EQ(shown, tokens);
  Picture(window, "tokens-page");
  window.view->ShowSlotsPage(false);
  EXPECT_EQ(window.Rows().size(), static_cast<size_t>(std::count_if(slots.begin(), slots.end(), [](const auto& s) {
              return s.id >= 100;
            })));
  Picture(window, "soft-slots-page");
  if (OnBench()) {
    window.view->ShowSlotsPage(true);
    EXPECT_EQ(window.Rows().size(), 2u);
    Picture(window, "card-slots-page");
  }
}

TEST(AdminRealTest, AdminSlot101ShowsItsSoftTokenElseTheProductPage) {
  ScriptTheLibrarysDialogs();
  RealTree tree(VRN_MAIN_LIBRARY_SCRIPTED);
  Certificates certs(tree);
  tree.WriteCertificate(101, tree.Path("c2.der"), "Second certificate");
  for (const char* line : {"-admin 101", "-admin 150", ""}) {
    SCOPED_TRACE(line);
    AdminWindow window(AdminParseCommandLine(line).adminSlot);
    window.Settle();
    if (std::string(line) == "-admin 101") {
      EXPECT_EQ(window.list->GetSelectedSlot(), 101);
      ASSERT_EQ(window.view->Mode(), kModeToken);
      EXPECT_EQ(window.view->CurrentSlot(), 101);
      EXPECT_EQ(window.view->Title()->text().toStdString(), "second");
      EXPECT_EQ(window.view->Subtitle()->text().toStdString(), "101");
      ASSERT_EQ(window.Rows().size(), 1u);
      EXPECT_EQ(tree.CertificateNames(101), std::vector<std::string>{"Holder 2"});
      EXPECT_EQ(window.Rows()[0][1], "Holder 2");
      Picture(window, "token-page-certificates");
      window.view->Tabs()->setCurrentIndex(1);
      EXPECT_EQ(window.view->List()->topLevelItemCount(), 0);
      Picture(window, "token-page-public-box");
      // The private box: the library asks for the PIN first.
      window.view->Tabs()->setCurrentIndex(2);
      EXPECT_EQ(window.view->List()->columnCount(), 2);
      EXPECT_TRUE(window.app.IsLoggedIn());
      Picture(window, "token-page-private-box");
    } else if (std::string(line) == "-admin 150") {
      EXPECT_EQ(window.list->GetSelectedSlot(), 0);
      ASSERT_EQ(window.view->Mode(), kModeProduct);
      const std::optional<std::string> version = window.app.GetProperty("Version");
      ASSERT_TRUE(version.has_value());
      EXPECT_EQ(window.view->Subtitle()->text().toStdString(), AdminFormatVersion(*version));
      EXPECT_NE(window.view->Subtitle()->text().toStdString(), *version);
      std::vector<std::string> files;
      std::string listed;
      for (const auto& row : window.Rows()) {
        files.push_back(row[0]);
        listed += row[0] + ";" + row[1] + ";" + row[2] + ";" + row[3] + "\n";
      }
      EXPECT_EQ(files, ComponentFiles(VRN_MAIN_LIBRARY_SCRIPTED)) << listed;
      ASSERT_FALSE(window.Rows().empty());
      EXPECT_EQ(window.Rows()[0][1], AdminFormatVersion(*version));
      Picture(window, "product-page");
    } else {
      EXPECT_EQ(window.list->GetSelectedSlot(), 100);
      EXPECT_EQ(window.view->Title()->text().toStdString(), "first");
      EXPECT_EQ(window.view->List()->topLevelItemCount(), 0);
    }
  }
}

TEST(AdminRealTest, CertificatesImportedTwiceExportedAndDeleted) {
  ScriptTheLibrarysDialogs();
  RealTree tree(VRN_MAIN_LIBRARY_SCRIPTED);
  Certificates certs(tree);
  Boxes boxes;
  AdminWindow window(100);
  window.Settle();
  ASSERT_EQ(window.view->CurrentSlot(), 100);
  EXPECT_TRUE(tree.CertificateNames(100).empty());
  const struct {
    const char* file;
    std::vector<std::string> listed;  // by pkcs11-tool after the import
  } imports[] = {{"c1.der", {"Holder 1"}}, {"c2.pem", {"Holder 1", "Holder 2"}}};
  for (const auto& c : imports) {
    SCOPED_TRACE(c.file);
    boxes.texts.clear();
    {
      FileDialogs dialogs({tree.Path(c.file)});
      window.view->OnCommand(kCmdCertImport);
    }
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_TRUE(boxes.Saw("The import of the certificate was successful.")) << boxes.texts[0];
    std::vector<std::string> names = tree.CertificateNames(100);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.listed);
    EXPECT_EQ(window.Rows().size(), c.listed.size());
    // The second import of the file is refused before the library.
    boxes.texts.clear();
    {
      FileDialogs dialogs({tree.Path(c.file)});
      window.view->OnCommand(kCmdCertImport);
    }
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"Certificate already exists. (E45)"});
    EXPECT_EQ(tree.CertificateNames(100).size(), c.listed.size());
  }
  // The PEM form of a listed DER is listed too.
  boxes.texts.clear();
  window.view->WriteCertificate(100, tree.Path("c1.pem"));
  EXPECT_EQ(boxes.texts, std::vector<std::string>{"Certificate already exists. (E45)"});
  Picture(window, "certificates-imported");

  // The export is the fixture's certificate.
  const std::vector<std::vector<std::string>> rows = window.Rows();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(SelectRow(window, rows[0][0]));
  const std::string exported = tree.Path("exported.cer");
  {
    FileDialogs dialogs({exported});
    window.view->OnCommand(kCmdCertExport);
  }
  const std::string fixture = rows[0][1] == "Holder 1" ? tree.Path("c1.pem") : tree.Path("c2.pem");
  EXPECT_FALSE(Fingerprint(exported, "DER").empty());
  EXPECT_EQ(Fingerprint(exported, "DER"), Fingerprint(fixture, "PEM"));

  // Delete: asked first, then gone from the token.
  boxes.texts.clear();
  boxes.answers = {IDYES};
  ASSERT_TRUE(SelectRow(window, rows[0][0]));
  window.view->OnCommand(kCmdCertDelete);
  EXPECT_TRUE(boxes.Saw("The delete of the certificate was successful.")) << boxes.texts.size();
  EXPECT_EQ(tree.CertificateNames(100), std::vector<std::string>{rows[0][1] == "Holder 1" ? "Holder 2" : "Holder 1"});
  EXPECT_EQ(window.Rows().size(), 1u);
  Picture(window, "certificate-deleted");
}

TEST(AdminRealTest, APkcs12FileBecomesANewSoftToken) {
  ScriptTheLibrarysDialogs();
  RealTree tree(VRN_MAIN_LIBRARY_SCRIPTED);
  Certificates certs(tree);
  const std::string p12 = tree.Path("keys.p12");
  // The PKCS #12 ciphers the module reads (not openssl 3's default PBES2).
  Shell("openssl pkcs12 -export -passout pass:secret -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 "
        "-inkey '" + tree.Path("k1.pem") + "' -in '" + tree.Path("c1.pem") + "' -out '" + p12 + "'");
  ASSERT_TRUE(std::filesystem::exists(p12));
  Boxes boxes;
  AdminWindow window;
  window.Settle();
  // The token's name is the file's: the program's own dialog takes it.
  std::vector<std::string> proposed;
  UiSetDialogHook([&proposed](CDialogProbe& probe) {
    if (probe.Event() != DialogEvent::kShown) return;
    proposed.push_back(probe.Text(391));
    probe.Click(1);
  });
  {
    FileDialogs dialogs({p12});
    window.view->OnCommand(kCmdSoftAdd);
  }
  UiSetDialogHook(nullptr);
  EXPECT_EQ(proposed, std::vector<std::string>{"keys"});
  EXPECT_TRUE(boxes.Saw("The import of the soft token was successful."));
  EXPECT_TRUE(boxes.Saw("The import of the certificate was successful."));
  int slot = 0;
  for (const ToolSlot& s : ToolSlots(tree.Tool("-L")))
    if (s.label == "keys") slot = s.id;
  ASSERT_GE(slot, 100);
  const std::string objects =
      tree.Tool("--slot " + std::to_string(slot) + " --login --pin " + kPin + " -O");
  EXPECT_EQ(Count(objects, "Private Key Object; RSA"), 1u) << objects;
  EXPECT_EQ(Count(objects, "Certificate Object; type = X.509 cert"), 1u) << objects;
  EXPECT_NE(objects.find("CN=Holder 1"), std::string::npos) << objects;
  // Listed and shown with its certificate.
  const std::vector<std::string> labels = window.Labels();
  EXPECT_NE(std::find(labels.begin(), labels.end(), "keys"), labels.end());
  EXPECT_EQ(window.view->CurrentSlot(), slot);
  ASSERT_EQ(window.Rows().size(), 1u);
  EXPECT_EQ(window.Rows()[0][1], "Holder 1");
  Picture(window, "pkcs12-token");
}

TEST(AdminRealTest, ASoftTokenExportedAndItsPasswordChanged) {
  ScriptTheLibrarysDialogs();
  RealTree tree(VRN_MAIN_LIBRARY_SCRIPTED);
  Certificates certs(tree);
  tree.WriteCertificate(100, tree.Path("c1.der"), "First certificate");
  Boxes boxes;
  AdminWindow window(100);
  window.Settle();
  ASSERT_EQ(window.view->CurrentSlot(), 100);
  const std::string out = tree.Path("first-copy.tkn");
  testsupport::WriteFile(out, "an older file, which the export replaces");
  chmod(out.c_str(), 0644);
  {
    FileDialogs dialogs({out});
    window.view->OnCommand(kCmdSoftExport);
    EXPECT_EQ(dialogs.proposed, std::vector<std::string>{"first.tkn"});
  }
  EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
  EXPECT_EQ(Shell("cmp '" + out + "' '" + tree.First() + "' && echo same"), "same\n");
  struct stat status {};
  ASSERT_EQ(stat(out.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // The change-password menu of the token: the library's dialog.
  window.main->OnCommand(kCmdChangePassword + 100);
  const std::string withNew = tree.Tool(std::string("--slot 100 --login --pin ") + kNewPin + " -O --type privkey");
  EXPECT_NE(withNew.find("rc=0"), std::string::npos) << withNew;
  const std::string withOld = tree.Tool(std::string("--slot 100 --login --pin ") + kPin + " -O --type privkey");
  EXPECT_NE(withOld.find("CKR_PIN_INCORRECT"), std::string::npos) << withOld;
  Picture(window, "password-changed");
}

// A pair typed into the program's box dialog.
void TypePair(const std::string& description, const std::string& value) {
  UiSetDialogHook([description, value](CDialogProbe& probe) {
    if (probe.Event() != DialogEvent::kShown) return;
    probe.SetText(kCtlDataDescription, description);
    probe.SetText(kCtlDataValue, value);
    probe.Click(1);
  });
}

TEST(AdminRealTest, WhatTheBoxesSaveReadsBackWithPkcs11Tool) {
  ScriptTheLibrarysDialogs();
  RealTree tree(VRN_MAIN_LIBRARY_SCRIPTED);
  Boxes boxes;
  AdminWindow window(101);
  window.Settle();
  ASSERT_EQ(window.view->CurrentSlot(), 101);
  // The public box of one token, the private box of the other: the only
  // data objects of the program's name there, which pkcs11-tool finds by it.
  const struct {
    int slot;
    int tab;
    const char* login;
    AdminBoxPairs pairs;  // typed in this order; the box holds them sorted
  } cases[] = {
      {101, 1, "", {{"Phone", "+41 44 000 00 00"}, {"Mail", "ada@example.org"}}},
      {100, 2, " --login --pin 1234", {{"Zürich", "Grüße"}, {"Door", "4711"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tab);
    window.list->SelectSlot(c.slot);
    QApplication::processEvents();
    ASSERT_EQ(window.view->CurrentSlot(), c.slot);
    window.view->Tabs()->setCurrentIndex(c.tab);
    for (const auto& [description, value] : c.pairs) {
      TypePair(description, value);
      window.view->OnCommand(kCmdInsert);
    }
    UiSetDialogHook(nullptr);
    AdminBoxPairs sorted = c.pairs;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::vector<std::string>> rows;
    for (const auto& [description, value] : sorted) rows.push_back({description, value});
    EXPECT_EQ(window.Rows(), rows);
    const std::string slot = "--slot " + std::to_string(c.slot);
    const std::string file = tree.Path("box" + std::to_string(c.tab));
    const std::string read = " --read-object --type data --application-label Varnel -o '" + file + "'";
    const std::string out = tree.Tool(slot + c.login + read);
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    const std::vector<uint8_t> box = AdminEncodeBox(sorted);
    EXPECT_EQ(testsupport::ReadFile(file), std::string(box.begin(), box.end()))
        << tree.Tool(slot + " --login --pin 1234 -O --type data");
    if (c.tab == 2) {
      // Without a login the private box is not found.
      std::filesystem::remove(file);
      EXPECT_EQ(tree.Tool(slot + read).find("rc=0"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    Picture(window, c.tab == 1 ? "public-box-saved" : "private-box-saved");
  }
  EXPECT_TRUE(boxes.texts.empty());
}

// On the bench: setcos441-2048 in the first reader (slots 1-3), the
// CosmopolIC card of two PINs in the second (slots 4-6).
TEST(AdminRealBench, AReaderListsTheCertificatesOfItsThreeSlots) {
  if (!OnBench()) GTEST_SKIP() << "runs on the card bench";
  RealTree tree(VRN_MAIN_LIBRARY);
  Certificates certs(tree);
  tree.WriteCertificate(101, tree.Path("c2.der"), "Second certificate");
  AdminWindow window(4);
  window.Settle();
  ASSERT_EQ(window.view->CurrentSlot(), 4);
  const struct {
    int slot;
    std::vector<int> slots;  // whose certificates the page lists
  } pages[] = {{4, {4, 5, 6}}, {1, {1, 2, 3}}, {101, {101}}, {100, {100}}};
  for (const auto& page : pages) {
    SCOPED_TRACE(page.slot);
    std::vector<std::string> names;
    for (int slot : page.slots)
      for (const std::string& name : tree.CertificateNames(slot)) names.push_back(name);
    std::sort(names.begin(), names.end());
    window.list->SelectSlot(page.slot);
    QApplication::processEvents();
    ASSERT_EQ(window.view->CurrentSlot(), page.slot);
    // The issuer column begins with the common name (the bench's and
    // openssl's certificates are self-signed).
    std::vector<std::string> shown;
    for (const auto& row : window.Rows()) shown.push_back(row[1].substr(0, row[1].find(", ")));
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, names);
    if (page.slot == 4) {
      EXPECT_EQ(names.size(), 2u);
    }
    Picture(window, "certificates-of-slot-" + std::to_string(page.slot));
  }
}

TEST(AdminRealBench, ACardTakenOutBlanksItsPageUntilItIsBack) {
  if (!OnBench()) GTEST_SKIP() << "runs on the card bench";
  RealTree tree(VRN_MAIN_LIBRARY);
  AdminWindow window(4);
  window.Settle();
  ASSERT_EQ(window.view->Mode(), kModeToken);
  ASSERT_EQ(window.view->CurrentSlot(), 4);
  const std::string title = window.view->Title()->text().toStdString();
  EXPECT_EQ(title, "Simulated CosmopolIC");
  ASSERT_EQ(std::system("simctl --slot 1 remove >/dev/null"), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.view->Mode() == kModeNone; }, kWait));
  EXPECT_EQ(window.list->GetSelectedSlot(), 4);
  Picture(window, "card-taken-out");
  ASSERT_EQ(std::system("simctl --slot 1 insert >/dev/null"), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.view->Mode() == kModeToken; }, kWait));
  EXPECT_EQ(window.view->CurrentSlot(), 4);
  EXPECT_EQ(window.view->Title()->text().toStdString(), title);
  Picture(window, "card-back");
}

}  // namespace
