// The setup wizard's pages without widgets: the page sequences of each mode
// with and without an agreement text, Back and Next, a failed step going
// one page back, the buttons of each page, the language and agreement
// choices, and the close box while the worker runs.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "main/setup/res/text_ids.h"
#include "main/setup/setup_wizard_model.h"

namespace {

using P = SetupPage;

const char* Name(SetupPage page) {
  switch (page) {
    case P::kMaintenance:
      return "maintenance";
    case P::kLanguage:
      return "language";
    case P::kAgreement:
      return "agreement";
    case P::kProgress:
      return "progress";
    case P::kDone:
      return "done";
  }
  return "?";
}

// Services that record what the wizard asked for; the steps report the
// install's or the uninstall's percentages and answer as told.
struct Recorder {
  std::mutex lock;
  std::vector<uint32_t> errors;
  std::vector<uint32_t> informations;
  std::vector<std::string> selected;
  std::vector<std::string> installs;  // "language|folder"
  int uninstalls = 0;
  bool succeed = true;
  bool restart = false;
  std::map<std::string, std::string> agreements;  // by language
  std::string language = "English (United States)";
  std::shared_future<void> gate;  // when set, the steps wait for it

  CSetupWizardModel::Services Services() {
    CSetupWizardModel::Services s;
    s.install = [this](const std::string& language, const std::string& folder, bool* restartFlag,
                       SetupWizardProgress progress, void* context) {
      if (gate.valid()) gate.wait();
      {
        std::lock_guard<std::mutex> hold(lock);
        installs.push_back(language + "|" + folder);
      }
      for (int percent : {3, 30, 70}) progress(context, percent);
      if (!succeed) return false;
      for (int percent : {80, 85, 90, 95, 100}) progress(context, percent);
      *restartFlag = restart;
      return true;
    };
    s.uninstall = [this](bool* restartFlag, SetupWizardProgress progress, void* context) {
      if (gate.valid()) gate.wait();
      ++uninstalls;
      // An uninstall always ends at 100.
      for (int percent : {3, 30, 40, 50, 90, 100}) progress(context, percent);
      *restartFlag = restart;
      return succeed;
    };
    s.error = [this](uint32_t id) {
      std::lock_guard<std::mutex> hold(lock);
      errors.push_back(id);
    };
    s.information = [this](uint32_t id) { informations.push_back(id); };
    s.selectLanguage = [this](const std::string& name) {
      selected.push_back(name);
      language = name;
    };
    s.agreement = [this] { return agreements.count(language) != 0 ? agreements[language] : ""; };
    return s;
  }
};

const std::vector<std::string> kLanguages = {"Deutsch", "English (United States)", "Français"};

// Presses Next; on the progress page the worker then runs to its end and
// the poll moves on.
void PressNext(CSetupWizardModel& wizard) {
  const bool progress = wizard.Current() == P::kProgress;
  wizard.Next();
  if (progress && wizard.TimerActive()) {
    wizard.WaitForWorker();
    wizard.Timer();
  }
}

TEST(SetupWizardModel, PageSequencesOfEachModeWithAndWithoutTheAgreement) {
  struct Case {
    const char* what;
    int mode;
    bool remove;  // chosen on the maintenance page
    bool agreement;
    std::string keys;         // N next, B back
    std::vector<P> expected;  // the page after each key, the first page first
  };
  const Case cases[] = {
      {"new, agreement",
       0,
       false,
       true,
       "NNBBNNNN",
       {P::kLanguage, P::kAgreement, P::kProgress, P::kAgreement, P::kLanguage, P::kAgreement, P::kProgress,
        P::kDone, P::kDone}},
      {"new, no agreement",
       0,
       false,
       false,
       "NBNN",
       {P::kLanguage, P::kProgress, P::kLanguage, P::kProgress, P::kDone}},
      {"same version",
       1,
       false,
       true,
       "NNNBBB",
       {P::kMaintenance, P::kLanguage, P::kAgreement, P::kProgress, P::kAgreement, P::kLanguage,
        P::kMaintenance}},
      {"other version, no agreement",
       2,
       false,
       false,
       "NNBBNNN",
       {P::kMaintenance, P::kLanguage, P::kProgress, P::kLanguage, P::kMaintenance, P::kLanguage,
        P::kProgress, P::kDone}},
      {"remove",
       1,
       true,
       true,
       "NBNN",
       {P::kMaintenance, P::kProgress, P::kMaintenance, P::kProgress, P::kDone}},
      {"remove from another version", 2, true, false, "NN", {P::kMaintenance, P::kProgress, P::kDone}},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    if (c.agreement) recorder.agreements["English (United States)"] = "Terms.";
    CSetupWizardModel wizard(c.mode, kLanguages, "English (United States)", recorder.Services());
    wizard.SetRemove(c.remove);
    wizard.Start();
    std::vector<P> seen = {wizard.Current()};
    for (char key : c.keys) {
      if (key == 'N') {
        if (wizard.Current() == P::kAgreement) wizard.SetAccept(true);
        PressNext(wizard);
      } else {
        wizard.Back();
      }
      seen.push_back(wizard.Current());
    }
    std::string got, want;
    for (P p : seen) got += std::string(Name(p)) + " ";
    for (P p : c.expected) want += std::string(Name(p)) + " ";
    EXPECT_EQ(got, want) << c.what;
    EXPECT_EQ(wizard.Mode(), c.remove ? kSetupModeRemove : c.mode) << c.what;
    // The last Next on the done page ends the wizard with OK.
    EXPECT_EQ(wizard.Ended(), c.keys.back() == 'N' && seen[seen.size() - 2] == P::kDone) << c.what;
    EXPECT_TRUE(recorder.errors.empty()) << c.what;
  }
}

TEST(SetupWizardModel, ButtonsOfEachPage) {
  Recorder recorder;
  recorder.agreements["English (United States)"] = "Terms.";
  CSetupWizardModel wizard(kSetupModeSame, kLanguages, "English (United States)", recorder.Services());
  wizard.Start();
  struct Row {
    P page;
    bool backVisible;
    bool cancelEnabled;
    uint32_t next;
  };
  const Row rows[] = {
      {P::kMaintenance, false, true, SetupText::kButtonNext},
      {P::kLanguage, true, true, SetupText::kButtonNext},
      {P::kAgreement, true, true, SetupText::kButtonNext},
      {P::kProgress, true, true, SetupText::kButtonFinish},
      {P::kDone, false, false, SetupText::kButtonDone},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(wizard.Current(), row.page) << Name(row.page);
    const SetupButtons buttons = wizard.Buttons();
    EXPECT_EQ(buttons.backVisible, row.backVisible) << Name(row.page);
    EXPECT_EQ(buttons.cancelEnabled, row.cancelEnabled) << Name(row.page);
    EXPECT_EQ(buttons.nextText, row.next) << Name(row.page);
    EXPECT_TRUE(buttons.enabled) << Name(row.page);
    if (row.page == P::kAgreement) wizard.SetAccept(true);
    if (row.page != P::kDone) PressNext(wizard);
  }
}

TEST(SetupWizardModel, FailedStepsGoOnePageBack) {
  {
    // A failed install: error 2020, back to the agreement, which asks again.
    Recorder recorder;
    recorder.succeed = false;
    recorder.agreements["English (United States)"] = "Terms.";
    CSetupWizardModel wizard(kSetupModeNew, kLanguages, "English (United States)", recorder.Services());
    wizard.SetDirectory("/opt/vrn/");
    wizard.Start();
    PressNext(wizard);
    wizard.SetAccept(true);
    PressNext(wizard);
    ASSERT_EQ(wizard.Current(), P::kProgress);
    EXPECT_EQ(wizard.ProgressTextId(), 1617u);
    PressNext(wizard);
    EXPECT_EQ(wizard.Current(), P::kAgreement);
    EXPECT_FALSE(wizard.Accept());
    EXPECT_EQ(recorder.errors, std::vector<uint32_t>{SetupText::kInstallFailed});
    EXPECT_EQ(recorder.installs, std::vector<std::string>{"English (United States)|/opt/vrn/"});
    EXPECT_TRUE(wizard.Buttons().enabled);
    EXPECT_FALSE(wizard.TimerActive());
    // Tried again, and it works.
    recorder.succeed = true;
    wizard.SetAccept(true);
    PressNext(wizard);
    PressNext(wizard);
    EXPECT_EQ(wizard.Current(), P::kDone);
  }
  {
    // A failed uninstall ends at 100: back to the maintenance page and on
    // again to the progress page, ready for another attempt.
    Recorder recorder;
    recorder.succeed = false;
    CSetupWizardModel wizard(kSetupModeOther, kLanguages, "English (United States)", recorder.Services());
    wizard.SetRemove(true);
    wizard.Start();
    PressNext(wizard);
    ASSERT_EQ(wizard.Current(), P::kProgress);
    EXPECT_EQ(wizard.ProgressTextId(), 1671u);
    PressNext(wizard);
    EXPECT_EQ(wizard.Current(), P::kProgress);
    EXPECT_EQ(wizard.Progress(), 0);
    EXPECT_EQ(wizard.ProgressTextId(), 1671u);
    EXPECT_EQ(recorder.errors, std::vector<uint32_t>{SetupText::kUninstallFailed});
    EXPECT_EQ(recorder.uninstalls, 1);
  }
}

TEST(SetupWizardModel, TheRestartFlagComesFromTheSteps) {
  for (bool restart : {false, true}) {
    Recorder recorder;
    recorder.restart = restart;
    CSetupWizardModel wizard(kSetupModeNew, kLanguages, "English (United States)", recorder.Services());
    wizard.Start();
    PressNext(wizard);
    PressNext(wizard);
    ASSERT_EQ(wizard.Current(), P::kDone);
    EXPECT_EQ(wizard.Restart(), restart);
  }
}

TEST(SetupWizardModel, AgreementMustBeAcceptedAndFollowsTheLanguage) {
  Recorder recorder;
  recorder.agreements["Deutsch"] = "Bedingungen.";
  CSetupWizardModel wizard(kSetupModeNew, kLanguages, "English (United States)", recorder.Services());
  wizard.Start();
  EXPECT_EQ(wizard.CheckedLanguage(), 1u);
  // English has no agreement, German has: choosing German shows the page.
  wizard.ClickLanguage(0);
  EXPECT_EQ(recorder.selected, std::vector<std::string>{"Deutsch"});
  PressNext(wizard);
  ASSERT_EQ(wizard.Current(), P::kAgreement);
  EXPECT_EQ(wizard.AgreementText(), "Bedingungen.");
  EXPECT_FALSE(wizard.Accept());  // "Reject" checked at first
  PressNext(wizard);
  EXPECT_EQ(wizard.Current(), P::kAgreement);
  EXPECT_EQ(recorder.errors, std::vector<uint32_t>{SetupText::kMustAccept});
  wizard.SetAccept(true);
  PressNext(wizard);
  EXPECT_EQ(wizard.Current(), P::kProgress);
  // Back to the language page, English: the agreement page is passed over.
  wizard.Back();
  wizard.Back();
  ASSERT_EQ(wizard.Current(), P::kLanguage);
  wizard.ClickLanguage(1);
  PressNext(wizard);
  EXPECT_EQ(wizard.Current(), P::kProgress);
  wizard.Back();
  EXPECT_EQ(wizard.Current(), P::kLanguage);
  // Only the enumerated languages are there; a click past them does nothing.
  wizard.ClickLanguage(7);
  EXPECT_EQ(wizard.Languages().size(), 3u);
  EXPECT_EQ(wizard.CheckedLanguage(), 1u);
}

TEST(SetupWizardModel, CloseWhileTheWorkerRunsShowsPleaseWaitAndStays) {
  Recorder recorder;
  std::promise<void> open;
  recorder.gate = open.get_future().share();
  CSetupWizardModel wizard(kSetupModeNew, kLanguages, "English (United States)", recorder.Services());
  wizard.Start();
  EXPECT_TRUE(wizard.Close());  // the first page: closes as cancelled
  PressNext(wizard);
  ASSERT_EQ(wizard.Current(), P::kProgress);
  wizard.Next();  // the worker starts and waits at the gate
  EXPECT_TRUE(wizard.TimerActive());
  EXPECT_FALSE(wizard.Buttons().enabled);
  EXPECT_EQ(wizard.ProgressTextId(), 1615u);
  wizard.Timer();  // still running: nothing moves
  EXPECT_EQ(wizard.Current(), P::kProgress);
  EXPECT_FALSE(wizard.Close());
  EXPECT_EQ(recorder.informations, std::vector<uint32_t>{SetupText::kPleaseWait});
  open.set_value();
  wizard.WaitForWorker();
  wizard.Timer();
  EXPECT_EQ(wizard.Current(), P::kDone);
  // Closing the last page is the same as Done.
  EXPECT_TRUE(wizard.Close());
  EXPECT_TRUE(wizard.Ended());
  EXPECT_EQ(recorder.informations.size(), 1u);
}

TEST(SetupWizardModel, ModeFromTheVersionTexts) {
  EXPECT_EQ(SetupWizardMode("", "02010000"), kSetupModeNew);
  EXPECT_EQ(SetupWizardMode("", ""), kSetupModeNew);
  EXPECT_EQ(SetupWizardMode("02010000", "02010000"), kSetupModeSame);
  EXPECT_EQ(SetupWizardMode("02000000", "02010000"), kSetupModeOther);
  EXPECT_EQ(SetupWizardMode("03000000", "02010000"), kSetupModeOther);
  EXPECT_EQ(SetupWizardMode("02010000 (beta)", "02010000"), kSetupModeOther);
}

}  // namespace
