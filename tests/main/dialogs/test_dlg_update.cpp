// The update dialog against a loopback server holding update lists and
// cabinets made by Debian's gcab: the tree of newer items, Install and the
// double click, signed libraries installed through a component step of the
// test (which verifies and loads them as setup does), unsigned ones never
// opened, the version inside the library deciding, redirects (stored only
// over https from the configured host, at most five), the result boxes and
// the taskbar refresh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/base/config.h"
#include "common/signature/signature.h"
#include "main/dialogs/dlg_update.h"
#include "main/dialogs/res/text_ids.h"
#include "main/dialogs/update_list.h"
#include "platform/folders.h"
#include "platform/library.h"
#include "tests/helper_pkcs11/helper_fixture.h"
#include "tests/main/dialogs/dialog_fixture.h"
#include "tests/main/dialogs/transfer_fixture.h"

namespace {

using dialogtest::CBoxes;
using misctest::CServer;
using misctest::Text;
using nettest::Shell;
using testsupport::ReadFile;

// Built as vrnxcomp.so unless said otherwise.
constexpr const char* kNew = VRN_COMPONENT_NEW;            // 2.3.1.5, signed
constexpr const char* kSame = VRN_COMPONENT_SAME;          // 2.3.1.4, signed
constexpr const char* kOld = VRN_COMPONENT_OLD;            // 2.3.1.3, signed
constexpr const char* kUnsigned = VRN_COMPONENT_UNSIGNED;  // 2.3.1.5, not signed
constexpr const char* kNewPlug = VRN_COMPONENT_NEWPLUG;    // 2.3.1.5, signed, built as vrnxplug.so
// With the next one it checks the step from two digits to three, where comparing as text would put
// "100" before "99".
constexpr const char* kV99 = VRN_COMPONENT_V99;            // 2.3.1.99, signed
constexpr const char* kV100 = VRN_COMPONENT_V100;          // 2.3.1.100, signed

// The component step of the test, as setup's does it: the library is
// verified and loaded from one descriptor, its EntryAdmin called, and the
// file copied into the install folder.
struct Step {
  bool install;
  std::string path, folder;
  mode_t unpackMode;
};
// FakeStep is a free function without a fixture to write to, so its calls are kept here. The
// vector outlives a test, which is why SetUp clears it.
std::vector<Step> steps;
// What FakeStep reports as its restart flag, for each call until it is changed.
bool restartNext = false;

// The call is recorded before anything can fail, so steps counts the calls and not the successes.
// True needs all of it: the signature verified, the library loaded, EntryAdmin answering 0 and the
// copy made.
bool FakeStep(bool install, const char* path, const char* folder, bool* restart) {
  struct stat unpack {};
  // If stat fails the mode stays 0 from the initialization, and the test that expects 0700
  // notices.
  stat(platform::FolderOf(path).c_str(), &unpack);
  steps.push_back({install, path, folder, unpack.st_mode & 07777});
  // Verifying and loading through one descriptor means that the file loaded is the one verified,
  // even if the path names another by then.
  int fd = platform::LibraryOpenFile(path);
  if (fd < 0) return false;
  bool verified = SignatureVerifyDescriptor(fd, path) == 0;
  void* library = verified ? platform::LibraryLoadDescriptor(fd) : nullptr;
  close(fd);
  using Entry = int (*)(void*, void*, const char*, int);
  // A library that was not verified or not loaded gives a null entry, and then neither the call
  // nor the copy below takes place.
  auto entry =
      reinterpret_cast<Entry>(library != nullptr ? platform::LibrarySymbol(library, "EntryAdmin") : nullptr);
  // The first test compares this text literally with what the library wrote down, so the quotes
  // and the order of the options matter.
  std::string command = std::string("-install -path \"") + folder + "\" -silent";
  bool ok = entry != nullptr && entry(nullptr, nullptr, command.c_str(), 0) == 0 &&
            Shell(std::string("cp ") + path + " " + folder);
  *restart = restartNext;
  return ok;
}

// The defaulted comparison lets whole trees be compared as vectors, text and check mark together.
struct Offered {
  std::string text;
  bool checked;
  bool operator==(const Offered&) const = default;
};

// Reads the top level only, in the order shown. If the control is no tree the result is empty, and
// the comparison in the test fails instead of the process.
std::vector<Offered> TreeItems(CDialogProbe& probe) {
  std::vector<Offered> items;
  auto* tree = qobject_cast<QTreeWidget*>(probe.Item(kCtlUpdateTree));
  for (int i = 0; tree != nullptr && i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = tree->topLevelItem(i);
    items.push_back({item->text(0).toStdString(), item->checkState(0) == Qt::Checked});
  }
  return items;
}

// The index must be that of an existing row: topLevelItem gives null for another, and the callers
// use the result at once.
QTreeWidgetItem* TreeItem(CDialogProbe& probe, int index) {
  return qobject_cast<QTreeWidget*>(probe.Item(kCtlUpdateTree))->topLevelItem(index);
}

// Each test puts cabinets and a list on the loopback server, sets a hook that acts on the dialog,
// and then calls DlgUpdate, which returns when the dialog has ended. The checks afterwards look at
// the boxes, the recorded steps, the server's requests and the trace. Installing goes through
// FakeStep into install_.
class UpdateTest : public misctest::MiscDialogTest {
 protected:
  void SetUp() override {
    MiscDialogTest::SetUp();
    // Shorter than the 10 and 60 that TearDown sets, so that a stuck transfer fails the test
    // sooner.
    HttpSetTimeouts(5, 20);
    ASSERT_TRUE(Shell("mkdir -p " + markers_ + " " + install_ + " " + tree_.Path("stage")));
    // Set before a test library is loaded; Loaded() and the test of the entry command read what
    // the libraries write there.
    setenv("VRN_TEST_COMPONENT_MARKERS", markers_.c_str(), 1);
    // The dialog takes the install folder from here and hands it to the step, which the first test
    // checks through step.folder.
    testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + install_ + "\n");
    server_ = std::make_unique<CServer>(tree_, "www");
    ASSERT_GT(server_->port(), 0);
    steps.clear();
    restartNext = false;
    DlgUpdateSetComponentStep(FakeStep);
  }
  // These settings belong to the process and not to the fixture, so whatever is left set would
  // reach the next test.
  void TearDown() override {
    DlgUpdateSetComponentStep(nullptr);
    // Only the redirect test sets a trust file. Clearing it here also covers a run in which that
    // test stopped at an ASSERT.
    HttpSetTrustFile(nullptr);
    HttpSetTimeouts(10, 60);
    unsetenv("VRN_TEST_COMPONENT_MARKERS");
    MiscDialogTest::TearDown();
  }

  // A cabinet on the server, made by gcab from the files under their names.
  void Cabinet(const std::string& cabinet, const std::vector<std::pair<std::string, std::string>>& files,
               CServer* server = nullptr) {
    // One stage folder for each cabinet name, emptied first, so that building "comp.cab" again for
    // another server takes in no older files.
    const std::string stage = tree_.Path("stage/" + cabinet);
    std::string command = "rm -rf " + stage + " && mkdir -p " + stage;
    // The copy may get another name than the library was built with; the tests of renamed
    // libraries rest on this.
    for (const auto& [source, name] : files) command += " && cp " + source + " " + stage + "/" + name;
    // gcab runs inside the stage folder, so the cabinet holds bare file names without a path.
    command +=
        " && cd " + stage + " && gcab -c -z -n " + (server ? server : server_.get())->Www(cabinet) + " *";
    ASSERT_TRUE(Shell(command)) << command;
  }
  // "<version>:<description>:<size>:<address>" of a file on the server.
  std::string Entry(const std::string& version, const std::string& description, const std::string& file,
                    CServer* server = nullptr) {
    // The size is taken from the file as it lies on the server, so the cabinet must be made before
    // its entry is written.
    CServer* s = server != nullptr ? server : server_.get();
    return version + ":" + description + ":" + std::to_string(ReadFile(s->Www(file)).size()) + ":" +
           s->Url(file);
  }
  // Runs the act when the update dialog shows (not the transfer dialogs).
  void OnUpdateShown(std::function<void(CDialogProbe&)> act) {
    // The hook outlives this call, so it holds a copy of the act and a pointer to the counter. The
    // counter tells the tests whether the update dialog was shown at all.
    UiSetDialogHook([act, shown = &shown_](CDialogProbe& probe) {
      if (probe.Event() != DialogEvent::kShown || probe.Id() != kDlgUpdate) return;
      ++*shown;
      act(probe);
    });
  }
  // Counts the lines of the component's marker file; two lines give 2.
  int Loaded(const std::string& component) {
    std::string text = ReadFile(markers_ + "/" + component + ".loaded");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // What a configuration reader of its own finds in the user file.
  std::string StoredAddress() {
    char path[4096] = {};
    ConfigGetPath(ConfigFile::User, path, sizeof path);
    // Python reads the file so that the check does not lean on the program's own reader. The raw
    // parser leaves a percent sign in an address alone.
    auto run = helpertest::Run(
        "/usr/bin/python3 -c \"import configparser,sys; c=configparser.RawConfigParser(); "
        "c.read(sys.argv[1]); print(c.get('Links','Update',fallback=''))\" " +
        std::string(path));
    // Cuts the newline that print adds. Without a stored address the result is empty.
    return run.output.substr(0, run.output.find('\n'));
  }
  // Folders and files the dialog left in the private temporary folder.
  std::vector<std::string> LeftOver() {
    std::vector<std::string> names;
    const std::string folder = platform::PrivateTempFolder("vrn");
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      // Only names that begin with "~vrn" or contain ".cab" count; anything else in the folder is
      // ignored.
      if (name.rfind("~vrn", 0) == 0 || name.find(".cab") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  std::string markers_ = tree_.Path("markers");
  // The slash at the end is needed: the tests append file names directly, and the step receives
  // the folder in this form.
  std::string install_ = tree_.Path("install/");
  std::unique_ptr<CServer> server_;
  int shown_ = 0;
};

// Two of the three items are offered, since 02030104 is not newer. The plug-in section stands
// first in the list, yet its item comes second in the tree. The hook presses only Install: with no
// item left the dialog ends by itself and answers 1.
TEST_F(UpdateTest, TheTreeOffersTheNewerItemsAndInstallInstallsTheirSignedLibraries) {
  Cabinet("comp.cab", {{kNew, "vrnxcomp.so"}});
  Cabinet("plug.cab", {{kNewPlug, "vrnxplug.so"}});
  server_->Put("list.ini", "[Varnel - Plugins]\n1=Plug\n[Varnel]\n1=Comp\n2=Old\n[Download]\nComp=" +
                               Entry("02030105", "New%20component", "comp.cab") +
                               "\nOld=" + Entry("02030104", "Old component", "comp.cab") +
                               "\nPlug=" + Entry("02030200", "Plug-in", "plug.cab") + "\n");
  // Opened before the dialog runs, so that the refresh is counted; two installed items give one.
  helpertest::CRefreshCounter refresh;
  ASSERT_TRUE(refresh.open());
  std::vector<Offered> offered;
  std::string title;
  std::vector<std::string> buttons;
  OnUpdateShown([&](CDialogProbe& probe) {
    offered = TreeItems(probe);
    title = probe.Title();
    buttons = {probe.Text(1), probe.Text(2), probe.Text(9)};
    probe.Grab("update-tree");
    probe.Click(1);
  });
  CBoxes boxes("update-installed");
  EXPECT_EQ(DlgUpdate(0, server_->Url("list.ini").c_str()), 1);
  EXPECT_EQ(offered, (std::vector<Offered>{{"New component", true}, {"Plug-in", true}}));
  EXPECT_EQ(title, Text(DialogText::kUpdate) + " - Varnel");
  EXPECT_EQ(buttons, (std::vector<std::string>{"&Install", "&Cancel", "&Help"}));
  EXPECT_EQ(boxes.texts, std::vector<std::string>{Text(DialogText::kUpdateDone)});
  ASSERT_EQ(steps.size(), 2u);
  for (const Step& step : steps) {
    EXPECT_TRUE(step.install);
    EXPECT_EQ(step.folder, install_);
    // The folder a library is unpacked into is open to its owner alone.
    EXPECT_EQ(step.unpackMode, 0700u) << step.path;
    EXPECT_TRUE(Traced(" DlgUpdate - Update '" + step.path + "'\n")) << step.path;
  }
  EXPECT_EQ(platform::FileNameOf(steps[0].path), "vrnxcomp.so");
  EXPECT_EQ(platform::FileNameOf(steps[1].path), "vrnxplug.so");
  // Both libraries write their lines under "new", so two steps give two loads.
  EXPECT_EQ(Loaded("new"), 2);
  EXPECT_EQ(ReadFile(markers_ + "/new.entry"), "-install -path \"" + install_ + "\" -silent\n" +
                                                   "-install -path \"" + install_ + "\" -silent\n");
  EXPECT_TRUE(Shell("cmp -s " + std::string(kNew) + " " + install_ + "vrnxcomp.so"));
  EXPECT_EQ(refresh.Take(), 1);
  EXPECT_EQ(server_->Requested("GET", "/comp.cab"), 1);
  EXPECT_EQ(server_->Requested("GET", "/plug.cab"), 1);
  EXPECT_EQ(LeftOver(), std::vector<std::string>{});
  EXPECT_TRUE(Traced(" DlgUpdate ... OK\n"));
}

// Each case fails at another check, and all end alike: one box, both items still in the tree, no
// call of the step and nothing left in the temporary folder. As the step is not reached, the
// dialog itself must refuse the file before that.
TEST_F(UpdateTest, AnItemThatCannotBeInstalledShows2012AndItsLibraryIsNeverOpened) {
  Cabinet("unsigned.cab", {{kUnsigned, "vrnxcomp.so"}});
  server_->Put("page.cab", "<html><body>Not a cabinet</body></html>\n");
  Cabinet("plug.cab", {{kNewPlug, "vrnxplug.so"}});
  // Signed libraries under the names of others.
  Cabinet("module.cab", {{kNew, "vrnp11.so"}});
  Cabinet("swapped.cab", {{kNewPlug, "vrnxcomp.so"}});
  // Past the list's size however small the library packs.
  const std::string filler = tree_.Path("filler.bin");
  // Random bytes do not compress, so the cabinet stays above 64 KB however it is packed.
  ASSERT_TRUE(Shell("head -c 65536 /dev/urandom > " + filler));
  Cabinet("big.cab", {{kNew, "vrnxcomp.so"}, {filler, "filler.bin"}});
  // Half the true size is listed, which puts the file well past the limit computed from it.
  const std::string listed = std::to_string(ReadFile(server_->Www("big.cab")).size() / 2);
  const struct {
    const char* name;
    std::string entry;
    // It is 0 where the address yields no usable file name: "dir/.." is refused before anything is
    // fetched.
    int requests;  // of the item's file
    const char* file;
  } cases[] = {
      {"unsigned", Entry("02030105", "Unsigned", "unsigned.cab"), 1, "/unsigned.cab"},
      {"not-a-cabinet", Entry("02030105", "Not a cabinet", "page.cab"), 1, "/page.cab"},
      {"no-file-name", "02030105:Dot dot:10:" + server_->Url("dir/.."), 0, "/dir/.."},
      {"missing", "02030105:Missing:10:" + server_->Url("gone.cab"), 1, "/gone.cab"},
      {"renamed-module", Entry("02030105", "Module", "module.cab"), 1, "/module.cab"},
      {"swapped", Entry("02030105", "Swapped", "swapped.cab"), 1, "/swapped.cab"},
      {"larger-than-listed", "02030105:Too big:" + listed + ":" + server_->Url("big.cab"), 1, "/big.cab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing item first; the plug-in after it is not reached.
    server_->Put(std::string(c.name) + ".ini", "[Varnel]\n1=Item\n2=Plug\n[Download]\nItem=" + c.entry +
                                                   "\nPlug=" + Entry("02030105", "Plug-in", "plug.cab") +
                                                   "\n");
    steps.clear();
    std::vector<Offered> after;
    OnUpdateShown([&](CDialogProbe& probe) {
      probe.Click(1);
      // Read after Install has failed and before Cancel, to show that a failure removes no item.
      after = TreeItems(probe);
      probe.Grab(std::string("update-failed-") + c.name);
      probe.Click(2);
    });
    CBoxes boxes;
    EXPECT_EQ(DlgUpdate(0, server_->Url(std::string(c.name) + ".ini").c_str()), 2);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{Text(DialogText::kUpdateFailed)});
    EXPECT_EQ(after.size(), 2u);
    EXPECT_TRUE(steps.empty());
    // Each case has a file of its own on the server, so the count is not mixed with that of
    // another case.
    EXPECT_EQ(server_->Requested("GET", c.file), c.requests);
    EXPECT_EQ(LeftOver(), std::vector<std::string>{});
  }
  // Checked over all cases: the first failure ends the run, so the item behind it is not even
  // downloaded.
  EXPECT_EQ(server_->Requested("GET", "/plug.cab"), 0);
  EXPECT_EQ(Loaded("unsigned"), 0);
  EXPECT_EQ(Loaded("new"), 0);
  EXPECT_FALSE(platform::PathExists(install_ + "vrnxcomp.so"));
  EXPECT_FALSE(platform::PathExists(install_ + "vrnp11.so"));
  EXPECT_TRUE(Traced(" DlgUpdate - Signature of '"));
  EXPECT_TRUE(Traced(" DlgUpdate - 'vrnp11.so' was built as 'vrnxcomp.so': refused\n"));
  EXPECT_TRUE(Traced(" DlgUpdate - 'vrnxcomp.so' was built as 'vrnxplug.so': refused\n"));
  // The list's size with its margin, the old transfer's bound no more.
  const uint64_t bound = UpdateCabinetLimit(std::stoull(listed));
  EXPECT_TRUE(Traced(" Http - Download larger than " + std::to_string(bound) + " bytes refused\n"));
}

// Versions count as four numbers, a field above 99 whole: 2.3.1.100 is
// newer than 2.3.1.99 and 2.3.1.5, and the list may write it dotted.
TEST_F(UpdateTest, TheVersionInsideTheSignedLibraryDecidesNotTheListsText) {
  // An item is installed when its library is newer than the installed one, when there is none, or
  // when the version is the same and the installed file no longer verifies. An older library does
  // not replace even a broken one.
  const struct {
    const char* name;
    const char* downloaded;
    const char* installed;  // null: none
    bool corrupt;
    bool installs;
    const char* listed = "02030109";
  } cases[] = {
      {"newer", kNew, kSame, false, true},
      {"older", kOld, kSame, false, false},
      {"older-over-broken", kOld, kSame, true, false},
      {"same", kSame, kSame, false, false},
      {"repair", kSame, kSame, true, true},
      {"first", kOld, nullptr, false, true},
      {"100-over-99", kV100, kV99, false, true, "2.3.1.100"},
      {"100-over-5", kV100, kNew, false, true, "2.3.1.100"},
      {"5-over-100", kNew, kV100, false, false},
      {"99-over-100", kV99, kV100, false, false, "2.3.1.99"},
      {"100-over-100", kV100, kV100, false, false, "2.3.1.100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string installed = install_ + "vrnxcomp.so";
    ASSERT_TRUE(Shell("rm -f " + installed));
    if (c.installed != nullptr) {
      ASSERT_TRUE(Shell(std::string("cp ") + c.installed + " " + installed));
    }
    // One byte of the installed file's code changed: it no longer verifies.
    if (c.corrupt) {
      // conv=notrunc keeps the rest of the file; without it dd would cut the file off behind the
      // written part.
      ASSERT_TRUE(Shell("printf '\\x5a' | dd of=" + installed + " bs=1 seek=300 conv=notrunc status=none"));
      // Makes sure that the damage counts: if the file still verified, "repair" would be the same
      // case as "same".
      ASSERT_NE(SignatureVerifyFile(installed.c_str()), 0u);
    }
    // Compared again after the dialog: where nothing is to be installed, the file must be
    // unchanged to the byte.
    const std::string before = ReadFile(installed);
    const std::string cabinet = std::string(c.name) + ".cab";
    Cabinet(cabinet, {{c.downloaded, "vrnxcomp.so"}});
    server_->Put(std::string(c.name) + ".ini",
                 "[Varnel]\n1=Comp\n[Download]\nComp=" + Entry(c.listed, "Component", cabinet) + "\n");
    steps.clear();
    OnUpdateShown([&](CDialogProbe& probe) {
      probe.Click(1);
      // After a success the tree is empty and the dialog ends by itself; only a refused item
      // leaves it open for Cancel.
      if (!TreeItems(probe).empty()) probe.Click(2);
    });
    CBoxes boxes;
    EXPECT_EQ(DlgUpdate(0, server_->Url(std::string(c.name) + ".ini").c_str()), c.installs ? 1 : 2);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{
                               Text(c.installs ? DialogText::kUpdateDone : DialogText::kUpdateFailed)});
    EXPECT_EQ(steps.size(), c.installs ? 1u : 0u);
    EXPECT_EQ(ReadFile(installed), c.installs ? ReadFile(c.downloaded) : before);
  }
  EXPECT_TRUE(Traced(" DlgUpdate - Version '02030103' of 'vrnxcomp.so' is older\n"));
  EXPECT_TRUE(Traced(" DlgUpdate - Version '02030104' of 'vrnxcomp.so' is a repair\n"));
  EXPECT_TRUE(Traced(" DlgUpdate - Version '2.3.1.100' of 'vrnxcomp.so' is newer\n"));
  EXPECT_TRUE(Traced(" DlgUpdate - Version '02030105' of 'vrnxcomp.so' is older\n"));
  EXPECT_TRUE(Traced(" DlgUpdate - Version '02030199' of 'vrnxcomp.so' is older\n"));
  EXPECT_TRUE(Traced(" DlgUpdate - Version '2.3.1.100' of 'vrnxcomp.so' is the installed version\n"));
}

// The redirect is followed in all three cases, and "Moved" is offered each time. They differ in
// the address stored afterwards: the new one replaces the old only if the list came over https
// from the host in the user's configuration.
TEST_F(UpdateTest, ARedirectIsFollowedAndStoredOnlyWhenTheConfiguredHostSentItOverHttps) {
  ASSERT_TRUE(helpertest::Script(
      tree_, "pki.sh",
      "mkdir -p pki && cd pki && openssl req -x509 -newkey rsa:2048 -nodes -keyout srv.key -out srv.pem "
      "-days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>/dev/null"));
  CServer tls(tree_, "tls", tree_.Path("pki/srv.pem"), tree_.Path("pki/srv.key"));
  ASSERT_GT(tls.port(), 0);
  HttpSetTrustFile(tree_.Path("pki/srv.pem").c_str());
  for (CServer* server : {server_.get(), &tls}) {
    Cabinet("comp.cab", {{kNew, "vrnxcomp.so"}}, server);
    // The list has an item of its own beside the redirect. The redirect wins, so "Stale" must not
    // appear in the tree.
    server->Put("first.ini",
                "[Varnel]\nRedirect=" + server->Url("second.ini") +
                    "\n1=Stale\n[Download]\nStale=" + Entry("02030105", "Stale", "comp.cab", server) + "\n");
    server->Put("second.ini", "[Varnel]\n1=Comp\n[Download]\nComp=" +
                                  Entry("02030105", "Moved", "comp.cab", server) + "\n");
  }
  const std::string tlsFirst = tls.Url("first.ini");
  // The same server and file as tlsFirst, but under another host name. That alone makes it another
  // host for the last case.
  const std::string tlsByName = "https://localhost:" + std::to_string(tls.port()) + "/first.ini";
  const struct {
    const char* name;
    std::string configured, address;
    std::string stored;
  } cases[] = {
      {"http", server_->Url("first.ini"), server_->Url("first.ini"), server_->Url("first.ini")},
      {"https-configured", tlsFirst, tlsFirst, tls.Url("second.ini")},
      {"https-other-host", tlsByName, tlsFirst, tlsByName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, since the case before may have changed the stored address.
    testsupport::WriteConfigFile(false, "[Links]\nUpdate=" + c.configured + "\n");
    CServer& server = std::string(c.name) == "http" ? *server_ : tls;
    // Two cases share the https server, so its count does not start at 0 for the second.
    const int before = server.Requested("GET", "/second.ini");
    std::vector<Offered> offered;
    OnUpdateShown([&](CDialogProbe& probe) {
      offered = TreeItems(probe);
      probe.Grab(std::string("update-redirected-") + c.name);
      probe.Click(2);
    });
    EXPECT_EQ(DlgUpdate(0, c.address.c_str()), 2);
    EXPECT_EQ(offered, (std::vector<Offered>{{"Moved", true}}));
    EXPECT_EQ(server.Requested("GET", "/second.ini"), before + 1);
    EXPECT_EQ(StoredAddress(), c.stored);
  }
}

// The two lists point at each other. The first request and five redirects make six requests, three
// for each file; the next redirect is refused, and the user sees the box for no updates without
// the dialog.
TEST_F(UpdateTest, FiveRedirectsInARowAreTheLimit) {
  server_->Put("a.ini", "[Varnel]\nRedirect=" + server_->Url("b.ini") + "\n");
  server_->Put("b.ini", "[Varnel]\nRedirect=" + server_->Url("a.ini") + "\n");
  CBoxes boxes("update-redirect-loop");
  EXPECT_EQ(DlgUpdate(0, server_->Url("a.ini").c_str()), 2);
  EXPECT_EQ(shown_, 0);
  EXPECT_EQ(boxes.texts, std::vector<std::string>{Text(DialogText::kNoUpdates)});
  EXPECT_EQ(server_->Requested("GET", "/a.ini") + server_->Requested("GET", "/b.ini"),
            kUpdateRedirectLimit + 1);
  EXPECT_TRUE(Traced(" DlgUpdate - More than 5 redirects, the list is not available\n"));
}

// Install is tried with nothing checked, then a double click on the second of two checked items.
// Both leave the tree, and the unchecked third keeps the dialog open until Cancel, so the answer
// is 2 although something was installed.
TEST_F(UpdateTest, ADoubleClickInstallsEveryCheckedItemAndTheRestStays) {
  Cabinet("comp.cab", {{kNew, "vrnxcomp.so"}});
  // A cabinet with no library in it: the item counts as done and leaves the tree, but the step is
  // not called for it.
  Cabinet("empty.cab", {{std::string(VRN_SOURCE_DIR) + "/tests/main/dialogs/res/version.txt", "readme.txt"}});
  Cabinet("plug.cab", {{kNewPlug, "vrnxplug.so"}});
  server_->Put("list.ini", "[Varnel]\n1=Comp\n2=Empty\n3=Plug\n[Download]\nComp=" +
                               Entry("02030105", "Component", "comp.cab") +
                               "\nEmpty=" + Entry("02030105", "Read me", "empty.cab") +
                               "\nPlug=" + Entry("02030105", "Plug-in", "plug.cab") + "\n");
  helpertest::CRefreshCounter refresh;
  ASSERT_TRUE(refresh.open());
  std::vector<Offered> unchosen, after;
  bool open = false;
  OnUpdateShown([&](CDialogProbe& probe) {
    auto* tree = qobject_cast<QTreeWidget*>(probe.Item(kCtlUpdateTree));
    // Nothing checked: Install says so and keeps everything.
    for (int i = 0; i < 3; ++i) TreeItem(probe, i)->setCheckState(0, Qt::Unchecked);
    probe.Click(1);
    unchosen = TreeItems(probe);
    // The first two checked; a double click on the second installs both.
    TreeItem(probe, 0)->setCheckState(0, Qt::Checked);
    TreeItem(probe, 1)->setCheckState(0, Qt::Checked);
    probe.Grab("update-two-checked");
    // The rectangle is in the viewport's coordinates, so the mouse events below go to the viewport
    // and not to the tree.
    QRect second = tree->visualItemRect(TreeItem(probe, 1));
    // A real double click begins with a single one; by itself it must install nothing.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, second.center());
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, second.center());
    after = TreeItems(probe);
    open = probe.Window()->isVisible() && !probe.Dialog()->Ended();
    probe.Grab("update-one-left");
    probe.Click(2);
  });
  CBoxes boxes("update-double-click");
  EXPECT_EQ(DlgUpdate(0, server_->Url("list.ini").c_str()), 2);
  EXPECT_EQ(unchosen, (std::vector<Offered>{{"Component", false}, {"Read me", false}, {"Plug-in", false}}));
  EXPECT_EQ(after, (std::vector<Offered>{{"Plug-in", false}}));
  EXPECT_TRUE(open);
  EXPECT_EQ(boxes.texts,
            (std::vector<std::string>{Text(DialogText::kNoUpdateChosen), Text(DialogText::kUpdateDone)}));
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(platform::FileNameOf(steps[0].path), "vrnxcomp.so");
  EXPECT_EQ(server_->Requested("GET", "/empty.cab"), 1);
  EXPECT_EQ(server_->Requested("GET", "/plug.cab"), 0);
  // The taskbar is refreshed for the installed item even though the dialog ends with Cancel.
  EXPECT_EQ(refresh.Take(), 1);
}

// The hook does not press Cancel: a step that asks for a restart ends the dialog by itself,
// although an unchecked item remains. The answer is 1, as after a full installation.
TEST_F(UpdateTest, ARestartShows2115AndEndsTheDialogWithoutARefresh) {
  Cabinet("comp.cab", {{kNew, "vrnxcomp.so"}});
  server_->Put("list.ini",
               "[Varnel]\n1=Comp\n2=Plug\n[Download]\nComp=" + Entry("02030105", "Component", "comp.cab") +
                   "\nPlug=" + Entry("02030105", "Plug-in", "comp.cab") + "\n");
  restartNext = true;
  helpertest::CRefreshCounter refresh;
  ASSERT_TRUE(refresh.open());
  OnUpdateShown([&](CDialogProbe& probe) {
    TreeItem(probe, 1)->setCheckState(0, Qt::Unchecked);
    probe.Click(1);
  });
  CBoxes boxes("update-restart");
  EXPECT_EQ(DlgUpdate(0, server_->Url("list.ini").c_str()), 1);
  EXPECT_EQ(boxes.texts, std::vector<std::string>{Text(DialogText::kUpdateDoneRestart)});
  EXPECT_EQ(steps.size(), 1u);
  EXPECT_EQ(refresh.Take(), 0);
}

TEST_F(UpdateTest, NoListOrNothingNewerShows2108WithoutTheDialog) {
  // The cabinet named here is not on the server. That does no harm, since an item that is not
  // newer is not fetched.
  server_->Put("older.ini",
               "[Varnel]\n1=Comp\n[Download]\nComp=02030104:Old:1:" + server_->Url("c.cab") + "\n");
  server_->Put("page.ini", "<html><body>Moved</body></html>\n");
  // In turn: nothing newer, a page that is no list, a missing file, a port nobody listens on, and
  // a scheme that cannot be fetched. The user sees the same box for all of them.
  for (const std::string& address :
       {server_->Url("older.ini"), server_->Url("page.ini"), server_->Url("missing.ini"),
        "http://127.0.0.1:" + std::to_string(nettest::ClosedPort()) + "/list.ini",
        std::string("gopher://h/x")}) {
    SCOPED_TRACE(address);
    CBoxes boxes("update-nothing");
    // Empties the trace, so that the CANCEL found below comes from this address and not from the
    // one before.
    TakeTrace();
    EXPECT_EQ(DlgUpdate(0, address.c_str()), 2);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{Text(DialogText::kNoUpdates)});
    EXPECT_NE(TakeTrace().find(" DlgUpdate ... CANCEL\n"), std::string::npos);
  }
  EXPECT_EQ(shown_, 0);
  EXPECT_EQ(LeftOver(), std::vector<std::string>{});
}

TEST_F(UpdateTest, EachLanguagesTextsFitTheirControls) {
  Cabinet("comp.cab", {{kNew, "vrnxcomp.so"}});
  // A long description with blanks, so that the tree has a realistic row when the texts are
  // measured.
  server_->Put("list.ini", "[Varnel]\n1=Comp\n[Download]\nComp=" +
                               Entry("02030105", "Varnel%20card%20library%202.3.1.5", "comp.cab") + "\n");
  const std::string url = server_->Url("list.ini");
  // The last function limits the check to the update dialog's first showing.
  misctest::ExpectTextsFitInEachLanguage(
      "update", [&] { EXPECT_EQ(DlgUpdate(0, url.c_str()), 2); }, [](CDialogProbe& probe) { probe.Click(2); },
      [](CDialogProbe& probe) { return probe.Event() == DialogEvent::kShown && probe.Id() == kDlgUpdate; });
}

}  // namespace
