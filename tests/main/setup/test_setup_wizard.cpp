// The setup wizard on Qt's offscreen platform: its pages, buttons and texts
// as a user meets them, the language buttons of the enumerated languages
// only, the agreement that must be accepted, the close box refused while
// the steps run, and the maintenance page of an installed suite. The steps
// are the test's, held at a gate; a picture of each page goes to
// test-artifacts/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "common/base/language.h"
#include "common/base/resource.h"
#include "common/base/version.h"
#include "main/setup/res/text_ids.h"
#include "main/setup/setup.h"
#include "main/setup/setup_wizard.h"
#include "main/ui/dlg_probe.h"
#include "main/ui/dlg_window.h"
#include "main/ui/ui_desktop.h"
#include "main/ui/ui_hooks.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "tests/main/main_fixture.h"
#include "tests/main/ui/texts_fit.h"

namespace {

// SetUp writes this to lic_en.txt, and the first test compares the page's text with it character
// for character, the final newline included.
constexpr const char* kAgreement = "Terms of use of the suite.\nRead them all.\n";

// A control of whichever page holds it.
QWidget* PageItem(CDialogProbe& probe, const char* id) {
  // The pages are direct children of the window. Skipping the hidden ones means a control is found
  // only on the page now on view, so a check made on the wrong page gets null and not a stale
  // control.
  for (QWidget* page : probe.Window()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (!page->isVisible()) continue;
    // A control's object name is its id in decimal digits. The control found may itself be hidden
    // on its visible page, so callers that care about that check it separately.
    if (auto* item = page->findChild<QWidget*>(QString::fromLatin1(id))) return item;
  }
  return nullptr;
}

// A missing control, or one that is neither a button nor a label, gives an empty text:
// qobject_cast passes null through, so a comparison fails where a direct cast would crash.
std::string PageText(CDialogProbe& probe, const char* id) {
  QWidget* item = PageItem(probe, id);
  if (auto* button = qobject_cast<QAbstractButton*>(item)) return button->text().toStdString();
  if (auto* label = qobject_cast<QLabel*>(item)) return label->text().toStdString();
  return {};
}

class SetupWizardTest : public maintest::CMainTest {
 protected:
  void SetUp() override {
    // Qt picks its platform plugin when the application object is made, so the variable is set
    // before the calls that follow.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    UiInstallDesktopBackend();
    CMainTest::SetUp();
    testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + tree_.Path("lib/") +
                                           "\n[Language]\nCurrent=English (United States)\n");
    // Reset after the configuration is written, and again in TearDown, so no language chosen in
    // one test is carried into the next.
    Language().Reset();
    // The setup folder is the running program's, shared by every copy of
    // this test that runs at the same time: each writes the same agreement
    // under a name of its own and renames it into place, so none ever reads
    // a file cut short or loses its own to another's rename.
    const std::string agreement = platform::FolderOf(platform::OwnFilePath()) + "lic_en.txt";
    const std::string own = agreement + "." + std::to_string(getpid()) + ".new";
    testsupport::WriteFile(own, kAgreement);
    // Both names lie in the same folder, so the rename stays on one file system and replaces an
    // older agreement in a single step.
    std::filesystem::rename(own, agreement);
    // The answer 1 closes each box at once, so no test waits for a user. The picture's number is
    // taken after the push, so the first box is number 1.
    UiSetMessageBoxHook([this](CMessageBoxProbe& box) {
      std::lock_guard<std::mutex> hold(lock_);
      boxes_.push_back(box.Text());
      box.Grab("setup-wizard-box-" + std::to_string(boxes_.size()));
      return 1;
    });
    SetupWizardSetStepsForTest(
        [this](const std::string& language, const std::string& folder, bool* restart,
               SetupWizardProgress progress, void* context) {
          // Steps started by a test that never fulfils open_ wait here for good, and so does the
          // wizard.
          gate_.wait();
          // The tests read this only after SetupRunWizard has returned.
          installs_ = language + "|" + folder;
          for (int percent : {3, 30, 70, 80, 85, 90, 95, 100}) progress(context, percent);
          *restart = false;
          return true;
        },
        [this](bool* restart, SetupWizardProgress progress, void* context) {
          // The removal waits at the same gate but asks for a restart, which the install does not.
          // That is why the removal test expects the longer closing text.
          gate_.wait();
          for (int percent : {3, 30, 40, 50, 90, 100}) progress(context, percent);
          *restart = true;
          return true;
        });
  }

  // The hooks and steps capture the fixture, and the tests' dialog hooks also capture locals of a
  // test body that has already ended, so they are taken out before anything else is torn down.
  void TearDown() override {
    UiSetDialogHook(nullptr);
    UiSetMessageBoxHook(nullptr);
    SetupWizardSetStepsForTest(nullptr, nullptr);
    Language().Reset();
    CMainTest::TearDown();
  }

  // Returns a copy made under the lock, so the caller can index it without holding the lock.
  std::vector<std::string> Boxes() {
    std::lock_guard<std::mutex> hold(lock_);
    return boxes_;
  }

  // Guards boxes_, which the message box hook fills and Boxes() reads.
  std::mutex lock_;
  std::vector<std::string> boxes_;
  // A promise can be fulfilled only once and a second set_value throws, so each test opens the
  // gate at a single point that is passed once.
  std::promise<void> open_;
  // Initialized from open_, so it must stay declared after it. Being shared, it can be waited on
  // by several runs and stays open once opened.
  std::shared_future<void> gate_ = open_.get_future().share();
  // The last install as "language|folder"; empty means that the install step never ran.
  std::string installs_;
};

// The shown event carries the walk from the first page to the running steps, then opens the gate.
// A later event finds the done page and presses Done, which ends SetupRunWizard.
TEST_F(SetupWizardTest, ANewInstallFromTheLanguagePageToDoneWithTheCloseBoxRefusedWhileItRuns) {
  std::vector<std::string> failures;
  // A failed check only notes its text and the walk goes on, so the wizard can still reach its
  // end. The notes become test failures after the run.
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  bool finished = false;
  UiSetDialogHook([&](CDialogProbe& probe) {
    if (probe.Id() != kDlgSetup) return;
    auto* wizard = static_cast<CDlgSetup*>(probe.Dialog());
    CSetupWizardModel& model = *wizard->Model();
    if (probe.Event() == DialogEvent::kShown) {
      // The language page first: Back hidden, each enumerated language on a button.
      expect(model.Current() == SetupPage::kLanguage, "the language page first");
      expect(!probe.IsVisible(kCtlSetupBack), "Back hidden on the first page");
      expect(probe.Text(kCtlSetupNext) == "&Next >" && probe.Text(kCtlSetupCancel) == "&Cancel",
             "button texts");
      std::vector<std::string> names;
      char name[256];
      // The loop has no step of its own: EnumLanguages moves index on and returns false after the
      // last language.
      for (int index = 0; Language().EnumLanguages(name, sizeof name, &index);) names.push_back(name);
      // All ten button places are checked, not just the used ones. With three languages, places 0
      // to 2 must be shown with their names and 3 to 9 must be hidden or absent.
      for (uint32_t i = 0; i < 10; ++i) {
        const std::string id = std::to_string(kCtlSetupFirstLanguage + i);
        QWidget* button = PageItem(probe, id.c_str());
        const bool shown = button != nullptr && button->isVisibleTo(button->parentWidget());
        expect(shown == (i < names.size()), "language button " + id + " shown as the languages go");
        if (i < names.size()) expect(PageText(probe, id.c_str()) == names[i], "language " + names[i]);
      }
      // rfind with position 0 tries only the start of the string, so this is a test for a prefix.
      expect(wizard->Caption().rfind(Brand().productName + " ", 0) == 0, "the caption " + wizard->Caption());
      probe.Grab("setup-wizard-language");
      probe.Click(kCtlSetupNext);
      // The agreement, "Reject" checked: Next refuses with 2026.
      expect(model.Current() == SetupPage::kAgreement, "the agreement page");
      auto* text = qobject_cast<QPlainTextEdit*>(PageItem(probe, "552"));
      expect(text != nullptr && text->toPlainText().toStdString() == kAgreement, "the agreement's text");
      expect(probe.IsVisible(kCtlSetupBack) && probe.IsEnabled(kCtlSetupBack), "Back shown");
      probe.Grab("setup-wizard-agreement");
      // This refused Next brings up the first of the two boxes checked at the end.
      probe.Click(kCtlSetupNext);
      expect(model.Current() == SetupPage::kAgreement, "not accepted: the page stays");
      // Choosing this button is what lets the next click leave the page.
      static_cast<QAbstractButton*>(PageItem(probe, "553"))->click();
      probe.Click(kCtlSetupNext);
      expect(model.Current() == SetupPage::kProgress, "the progress page");
      expect(probe.Text(kCtlSetupNext) == "&Finish", "Finish on the last but one page");
      expect(PageText(probe, "317").rfind("Ready to install", 0) == 0,
             "ready text " + PageText(probe, "317"));
      probe.Grab("setup-wizard-ready");
      // The click has to return while the steps still wait: the gate is opened further down in
      // this same hook, so steps run on this thread would never end.
      probe.Click(kCtlSetupNext);
      // The steps run (held at the gate): every button off, the close box refused.
      expect(!probe.IsEnabled(kCtlSetupNext) && !probe.IsEnabled(kCtlSetupBack) &&
                 !probe.IsEnabled(kCtlSetupCancel),
             "the buttons are off while the steps run");
      expect(PageText(probe, "317") == "Update have started...", "running text");
      // The close box and Escape are both tried, yet together they may add only one "please wait"
      // box, as the count of two at the end demands.
      probe.Close();
      probe.Key(Qt::Key_Escape);
      expect(!wizard->Ended() && probe.Window()->isVisible(), "the wizard stays open");
      probe.Grab("setup-wizard-running");
      // Opened last, so every check above surely sees the steps still running.
      open_.set_value();
      return;
    }
    // Events before the done page are passed over, and finished keeps a repeated event there from
    // pressing Done twice.
    if (model.Current() != SetupPage::kDone || finished) return;
    finished = true;
    expect(probe.Text(kCtlSetupNext) == "&Done", "Done on the last page");
    expect(!probe.IsVisible(kCtlSetupBack) && !probe.IsEnabled(kCtlSetupCancel), "Back hidden, Cancel off");
    expect(PageText(probe, "317") == "The installation was successful.",
           "done text " + PageText(probe, "317"));
    probe.Grab("setup-wizard-done");
    probe.Click(kCtlSetupNext);
  });
  // True means the wizard was carried through to the end; the cancelled runs in the tests below
  // return false.
  EXPECT_TRUE(SetupRunWizard(tree_.Path("opt/").c_str(), "English (United States)"));
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  EXPECT_TRUE(finished);
  EXPECT_EQ(installs_, "English (United States)|" + tree_.Path("opt/"));
  const std::vector<std::string> boxes = Boxes();
  // An assertion that stops the test, since the next lines index both boxes.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_NE(boxes[0].find("You must accept the license agreement"), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[1].find("Please wait, installation in progress..."), std::string::npos) << boxes[1];
}

// A vrn.so in the folder given to the wizard is what makes it open on the maintenance page.
TEST_F(SetupWizardTest, TheSameVersionInstalledOffersModifyAndRemoveGoesStraightToProgress) {
  // The installed main library is the one this program carries the version of.
  std::filesystem::create_symlink(VRN_MAIN_LIBRARY, tree_.Path("lib/vrn.so"));
  std::vector<std::string> failures;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  bool finished = false;
  UiSetDialogHook([&](CDialogProbe& probe) {
    if (probe.Id() != kDlgSetup) return;
    auto* wizard = static_cast<CDlgSetup*>(probe.Dialog());
    CSetupWizardModel& model = *wizard->Model();
    if (probe.Event() == DialogEvent::kShown) {
      expect(model.Current() == SetupPage::kMaintenance, "the maintenance page first");
      expect(PageText(probe, "302") == "Modify" && PageText(probe, "305") == "Remove", "Modify and Remove");
      expect(!probe.IsVisible(kCtlSetupBack), "Back hidden on the first page");
      probe.Grab("setup-wizard-maintenance");
      static_cast<QAbstractButton*>(PageItem(probe, "305"))->click();
      probe.Click(kCtlSetupNext);
      expect(model.Current() == SetupPage::kProgress, "Remove: straight to the progress page");
      expect(PageText(probe, "317").rfind("You have chosen to remove", 0) == 0, "remove text");
      probe.Click(kCtlSetupBack);
      expect(model.Current() == SetupPage::kMaintenance, "Back: the maintenance page");
      // Remove is not clicked again: the choice must survive Back. If it were lost, this Next
      // would lead to the language page and the removal text would never come.
      probe.Click(kCtlSetupNext);
      probe.Grab("setup-wizard-remove");
      probe.Click(kCtlSetupNext);
      open_.set_value();
      return;
    }
    if (model.Current() != SetupPage::kDone || finished) return;
    finished = true;
    // The restart wording follows from the flag the removal step sets in SetUp.
    expect(PageText(probe, "317") ==
               "The uninstallation was successful, but you must restart the computer to finalize the "
               "uninstallation.",
           "the restart text " + PageText(probe, "317"));
    probe.Grab("setup-wizard-removed");
    probe.Key(Qt::Key_Return);
  });
  EXPECT_TRUE(SetupRunWizard(tree_.Path("lib/").c_str(), "English (United States)"));
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  EXPECT_TRUE(finished);
  EXPECT_TRUE(Boxes().empty());
}

// A version that differs from the running library's only past two digits a
// field (its last field 100 more) is another version: the maintenance page
// offers the upgrade, with both versions whole.
TEST_F(SetupWizardTest, AVersionDifferingPastTwoDigitsAFieldIsAnotherVersion) {
  const std::string own = platform::OwnFilePath();
  const std::string installed = tree_.Path("lib/vrn.so");
  // A real copy, where the other tests make a link: the version resource is rewritten below, and
  // through a link that would change the built library itself.
  std::filesystem::copy_file(VRN_MAIN_LIBRARY, installed);
  VersionNumber version;
  ASSERT_TRUE(VersionOfFile(own.c_str(), &version));
  // Stays empty when the program has no SpecialBuild value. Otherwise the value is carried into
  // the new record, so that only the number differs.
  char special[256] = "";
  HelperGetVersionString(own.c_str(), "SpecialBuild", special, sizeof special);
  // Adding 100 leaves the last two digits alone: 5 becomes 105, and both end in 05. A comparison
  // of two digits a field would take the versions for the same.
  version.fields[3] = static_cast<uint16_t>(version.fields[3] + 100);
  std::string dotted;
  for (uint16_t field : version.fields) dotted += (dotted.empty() ? "" : ".") + std::to_string(field);
  std::string record = "FILEVERSION " + dotted + "\nPRODUCTVERSION " + dotted + "\nTRANSLATION 0409 04E4\n";
  if (special[0] != '\0') record += std::string("VALUE SpecialBuild=") + special + "\n";
  ASSERT_TRUE(HelperUpdateResource(installed.c_str(), platform::kResourceVersion, 1, record.data(),
                                   record.size(), platform::kLanguageNeutral));
  // No mode is negative here, so -1 left over shows that the hook never saw the wizard.
  int mode = -1;
  std::string upgrade;
  UiSetDialogHook([&](CDialogProbe& probe) {
    if (probe.Id() != kDlgSetup || probe.Event() != DialogEvent::kShown) return;
    mode = static_cast<CDlgSetup*>(probe.Dialog())->Model()->CreatedMode();
    upgrade = PageText(probe, "302");
    probe.Grab("setup-wizard-upgrade-past-two-digits");
    probe.Click(kCtlSetupCancel);
  });
  EXPECT_FALSE(SetupRunWizard(tree_.Path("lib/").c_str(), "English (United States)"));
  EXPECT_EQ(mode, kSetupModeOther);
  EXPECT_EQ(upgrade, "Upgrade from " + VersionShownTextOfFile(installed.c_str()) + " to " +
                         VersionShownTextOfFile(own.c_str()));
  // Without this, the check above would also pass if both versions were shown with the same text.
  EXPECT_NE(VersionShownTextOfFile(installed.c_str()), VersionShownTextOfFile(own.c_str()));
}

// Started by "-uninstall" the wizard came to remove: Remove is checked, so
// Enter through it removes (it never installs again).
TEST_F(SetupWizardTest, StartedByUninstallRemoveIsCheckedAndEnterRemoves) {
  std::filesystem::create_symlink(VRN_MAIN_LIBRARY, tree_.Path("lib/vrn.so"));
  // Opened beforehand, as nothing here looks at the wizard while the steps run.
  open_.set_value();
  bool removed = false;
  std::vector<std::string> failures;
  UiSetDialogHook([&](CDialogProbe& probe) {
    if (probe.Id() != kDlgSetup) return;
    CSetupWizardModel& model = *static_cast<CDlgSetup*>(probe.Dialog())->Model();
    if (probe.Event() == DialogEvent::kShown) {
      auto* remove = qobject_cast<QAbstractButton*>(PageItem(probe, "305"));
      auto* modify = qobject_cast<QAbstractButton*>(PageItem(probe, "302"));
      if (remove == nullptr || !remove->isChecked() || modify == nullptr || modify->isChecked())
        failures.push_back("Remove is not the checked choice");
      probe.Grab("setup-wizard-uninstall");
      probe.Key(Qt::Key_Return);
      if (model.Current() != SetupPage::kProgress)
        failures.push_back("Enter did not go to the progress page");
      // The first Enter only reached the progress page; this one starts the removal.
      probe.Key(Qt::Key_Return);
      return;
    }
    if (model.Current() != SetupPage::kDone || removed) return;
    // Set from the mode and not merely from reaching the last page, so an install that ended well
    // would not count as a removal.
    removed = model.Mode() == kSetupModeRemove;
    probe.Key(Qt::Key_Return);
  });
  EXPECT_TRUE(SetupRunWizard(tree_.Path("lib/").c_str(), "English (United States)", true));
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  EXPECT_TRUE(removed);
  EXPECT_TRUE(installs_.empty()) << installs_;
}

// A failed install's box says what failed, as a silent run's line does.
TEST_F(SetupWizardTest, AFailedInstallShowsWhatFailed) {
  // Replaces the steps from SetUp with an install that fails without waiting at the gate. No
  // removal is started here, so that step is null.
  SetupWizardSetStepsForTest(
      [](const std::string&, const std::string&, bool*, SetupWizardProgress progress, void* context) {
        progress(context, 3);
        // Noted before returning false, so that the text and the path are there when the wizard
        // builds its box.
        SetupNoteFailure(SetupText::kFailWrite, "/opt/vrn/vrn.so");
        return false;
      },
      nullptr);
  UiSetMessageBoxHook([this](CMessageBoxProbe& box) {
    std::lock_guard<std::mutex> hold(lock_);
    boxes_.push_back(box.Text());
    box.Grab("setup-wizard-failure-box");
    return 1;
  });
  bool backAgain = false;
  UiSetDialogHook([&](CDialogProbe& probe) {
    if (probe.Id() != kDlgSetup) return;
    CSetupWizardModel& model = *static_cast<CDlgSetup*>(probe.Dialog())->Model();
    if (probe.Event() == DialogEvent::kShown) {
      // Four clicks in page order: leave the language page, accept, leave the agreement, start the
      // steps.
      probe.Click(kCtlSetupNext);
      static_cast<QAbstractButton*>(PageItem(probe, "553"))->click();
      probe.Click(kCtlSetupNext);
      probe.Click(kCtlSetupNext);
      return;
    }
    // After the failure the wizard goes one page back: the user gives up.
    if (model.Running() || model.Current() == SetupPage::kProgress || backAgain) return;
    backAgain = true;
    probe.Click(kCtlSetupCancel);
  });
  EXPECT_FALSE(SetupRunWizard(tree_.Path("opt/").c_str(), "English (United States)"));
  EXPECT_TRUE(backAgain);
  const std::vector<std::string> boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "The installation failed. (E20) /opt/vrn/vrn.so cannot be written.");
}

TEST_F(SetupWizardTest, CancelAndTheCloseBoxOnTheFirstPageEndItCancelled) {
  // Each round installs a new hook that holds its own copy of close, and both ways out must give
  // the same result.
  for (bool close : {false, true}) {
    UiSetDialogHook([close](CDialogProbe& probe) {
      if (probe.Id() != kDlgSetup || probe.Event() != DialogEvent::kShown) return;
      if (close)
        probe.Close();
      else
        probe.Click(kCtlSetupCancel);
    });
    EXPECT_FALSE(SetupRunWizard(tree_.Path("opt/").c_str(), "English (United States)")) << close;
  }
  EXPECT_TRUE(installs_.empty());
}

// Each page of a new install and the maintenance page in each language:
// every text fits its control; a picture of each.
TEST_F(SetupWizardTest, EachPageHoldsItsTextsInEachLanguage) {
  open_.set_value();
  std::filesystem::create_directories(tree_.Path("installed"));
  std::filesystem::create_symlink(VRN_MAIN_LIBRARY, tree_.Path("installed/vrn.so"));
  for (const std::string& language : textsfit::Languages()) {
    // Made anew for each language, with the text faults of each page under the page's name.
    std::map<std::string, std::vector<std::string>> clipped;
    auto check = [&](CDialogProbe& probe, const std::string& page) {
      clipped[page] = textsfit::TextFaults(probe.Window());
      probe.Grab(textsfit::PictureName("setup-wizard-" + page));
    };
    bool done = false;
    UiSetDialogHook([&](CDialogProbe& probe) {
      if (probe.Id() != kDlgSetup) return;
      CSetupWizardModel& model = *static_cast<CDlgSetup*>(probe.Dialog())->Model();
      if (probe.Event() == DialogEvent::kShown) {
        check(probe, "language");
        probe.Click(kCtlSetupNext);
        check(probe, "agreement");
        static_cast<QAbstractButton*>(PageItem(probe, "553"))->click();
        probe.Click(kCtlSetupNext);
        check(probe, "ready");
        probe.Click(kCtlSetupNext);
        return;
      }
      if (model.Current() != SetupPage::kDone || done) return;
      done = true;
      check(probe, "done");
      probe.Click(kCtlSetupNext);
    });
    EXPECT_TRUE(SetupRunWizard(tree_.Path("opt/").c_str(), language.c_str())) << language;
    EXPECT_TRUE(done) << language;
    // Takes the place of the hook above for the second run, which opens on the maintenance page
    // and is cancelled there; its faults go into the same map.
    UiSetDialogHook([&](CDialogProbe& probe) {
      if (probe.Id() != kDlgSetup || probe.Event() != DialogEvent::kShown) return;
      check(probe, "maintenance");
      probe.Click(kCtlSetupCancel);
    });
    EXPECT_FALSE(SetupRunWizard(tree_.Path("installed/").c_str(), language.c_str())) << language;
    for (const char* page : {"language", "agreement", "ready", "done", "maintenance"})
      EXPECT_EQ(clipped[page], std::vector<std::string>{}) << page << " " << language;
  }
}

}  // namespace
