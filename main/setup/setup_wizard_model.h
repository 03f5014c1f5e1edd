// The setup wizard's pages without their widgets: which pages there are for
// a mode, how Next and Back move between them (skipped pages, the jumps of
// the remove mode), the buttons' states and texts, each page's choices, and
// the worker that runs the install or uninstall steps while the progress
// page polls it. The dialog (setup_wizard.h) shows this state; tests drive
// it directly. Everything but the worker runs on the dialog's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "main/setup/res/text_ids.h"

// Percent 0 to 100, as the install and uninstall steps report it.
using SetupWizardProgress = void (*)(void* context, int percent);

inline constexpr int kSetupModeNew = 0;
inline constexpr int kSetupModeSame = 1;
inline constexpr int kSetupModeOther = 2;
inline constexpr int kSetupModeRemove = 4;

enum class SetupPage { kMaintenance, kLanguage, kAgreement, kProgress, kDone };

// The mode from the comparable version texts of the installed and of the
// running main library: nothing installed 0, the same version 1 (the same
// four numbers and SpecialBuild, VersionCompareTexts), another 2.
int SetupWizardMode(const std::string& installed, const std::string& own);

struct SetupButtons {
  bool backVisible = false;
  bool enabled = true;  // Back, Next and Cancel; off while the worker runs
  bool cancelEnabled = true;
  uint32_t nextText = SetupText::kButtonNext;
};

class CSetupWizardModel {
 public:
  // What the wizard reaches outside itself. The steps and error run on the
  // worker thread; the rest on the dialog's thread.
  struct Services {
    std::function<bool(const std::string& language, const std::string& folder, bool* restart,
                       SetupWizardProgress progress, void* context)>
        install;
    std::function<bool(bool* restart, SetupWizardProgress progress, void* context)> uninstall;
    // An error or information box with the text.
    std::function<void(uint32_t textId)> error;
    std::function<void(uint32_t textId)> information;
    // After failed steps, on the worker thread: the line that says what
    // failed (empty when nothing said), shown as an error in place of the
    // bare failure text.
    std::function<std::string()> failureLine;
    std::function<void(const std::string& text)> errorText;
    // The language made current for every text.
    std::function<void(const std::string& name)> selectLanguage;
    // The agreement text for the current language; empty for none.
    std::function<std::string()> agreement;
  };

  CSetupWizardModel(int mode, std::vector<std::string> languages, const std::string& currentLanguage,
                    Services services);
  ~CSetupWizardModel();
  CSetupWizardModel(const CSetupWizardModel&) = delete;
  CSetupWizardModel& operator=(const CSetupWizardModel&) = delete;

  // The first page made current.
  void Start();
  void Next();
  void Back();
  // The progress page's 333 ms poll: once the worker has ended, it goes one
  // page back after a failure, and on when the bar stands at 100.
  void Timer();
  // The window's close box: true when the wizard may close as cancelled
  // (on the last page as done); otherwise the information box and false.
  bool Close();

  // ---- the pages' choices ----
  void SetRemove(bool remove) { remove_ = remove; }
  bool Remove() const { return remove_; }
  // A click on a language button: that language at once.
  void ClickLanguage(size_t index);
  size_t CheckedLanguage() const { return checkedLanguage_; }
  const std::vector<std::string>& Languages() const { return languages_; }
  void SetAccept(bool accept) { accept_ = accept; }
  bool Accept() const { return accept_; }
  const std::string& AgreementText() const { return agreementText_; }
  // The agreement text again (the language changed).
  void ReloadAgreement();

  // ---- what the dialog shows ----
  const std::vector<SetupPage>& Pages() const { return pages_; }
  size_t CurrentIndex() const { return current_; }
  SetupPage Current() const { return pages_[current_]; }
  SetupButtons Buttons() const;
  int Mode() const { return mode_; }
  int CreatedMode() const { return createdMode_; }
  int Progress() const { return progress_; }
  // The progress page's text: while running 1615, else by mode.
  uint32_t ProgressTextId() const;
  bool Running() const { return running_; }
  bool Restart() const { return restart_; }
  // OK: the Done button ended the wizard.
  bool Ended() const { return ended_; }
  // The timer the progress page needs (started with the worker, killed at its
  // end).
  bool TimerActive() const { return timerActive_; }
  const std::string& Language() const { return language_; }
  void SetLanguage(const std::string& name);
  void SetDirectory(const std::string& folder) { folder_ = folder; }
  const std::string& Directory() const { return folder_; }
  // Waits for the worker's end (tests; the dialog polls).
  void WaitForWorker();

 private:
  size_t IndexOf(SetupPage page) const;
  int PageSetActive(SetupPage page);
  int PageNext(SetupPage page);
  void StartWorker();
  void Run();
  void ShowFailure(uint32_t textId);
  static void Report(void* context, int percent);

  Services services_;
  int mode_;
  const int createdMode_;
  std::vector<SetupPage> pages_;
  size_t current_ = 0;
  bool remove_ = false;
  std::vector<std::string> languages_;
  size_t checkedLanguage_ = 0;
  std::string language_;
  std::string folder_;
  std::string agreementText_;
  bool accept_ = false;
  bool ended_ = false;
  bool timerActive_ = false;
  bool runningText_ = false;
  std::atomic<int> progress_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> enabled_{true};
  std::atomic<bool> finished_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> restart_{false};  // the Done page may read it while the worker runs
  std::thread worker_;
};
