/*
 * Moves the wizard through its list of pages and runs the install or uninstall steps on a worker
 * thread. Next asks the current page whether it may be left (PageNext), then the new one whether
 * it wants to be shown (PageSetActive); Back asks only the second question. Next on the progress
 * page starts the worker, which hands its results over in atomic flags. Timer, polled by the
 * dialog, joins the ended worker and moves the page. Start has to come before the other calls, so
 * that the first page is set up.
 */
#include "main/setup/setup_wizard_model.h"

#include "common/base/strings.h"
#include "common/base/version.h"

namespace {

// As many as the dialog has language buttons, ids 416 to 425.
constexpr size_t kLanguageButtons = 10;

}  // namespace

int SetupWizardMode(const std::string& installed, const std::string& own) {
  // Nothing installed is a new install even when the running library has
  // no version text either.
  if (installed.empty()) return kSetupModeNew;
  // Only equality counts here: an older and a newer installed version both give kSetupModeOther.
  return VersionCompareTexts(installed, own) == 0 ? kSetupModeSame : kSetupModeOther;
}

// A new install has four pages, with the language page at index 0; every other mode puts the
// maintenance page before them and has five. createdMode_ keeps the mode given here, because mode_
// changes with the Remove choice.
CSetupWizardModel::CSetupWizardModel(int mode, std::vector<std::string> languages,
                                     const std::string& currentLanguage, Services services)
    : services_(std::move(services)), mode_(mode), createdMode_(mode), languages_(std::move(languages)) {
  if (languages_.size() > kLanguageButtons) languages_.resize(kLanguageButtons);
  // With no match among the languages kept, checkedLanguage_ stays 0.
  for (size_t i = 0; i < languages_.size(); ++i)
    if (StringCompareNoCase(languages_[i].c_str(), currentLanguage.c_str()) == 0) checkedLanguage_ = i;
  language_ = currentLanguage;
  if (mode_ != kSetupModeNew) pages_.push_back(SetupPage::kMaintenance);
  for (SetupPage page : {SetupPage::kLanguage, SetupPage::kAgreement, SetupPage::kProgress, SetupPage::kDone})
    pages_.push_back(page);
}

CSetupWizardModel::~CSetupWizardModel() {
  // Destroying a joinable std::thread ends the program, and Run still uses this object, so the
  // destructor waits for the steps to end.
  if (worker_.joinable()) worker_.join();
}

size_t CSetupWizardModel::IndexOf(SetupPage page) const {
  for (size_t i = 0; i < pages_.size(); ++i)
    if (pages_[i] == page) return i;
  return 0;
}

void CSetupWizardModel::Start() {
  current_ = 0;
  PageSetActive(Current());
}

void CSetupWizardModel::SetLanguage(const std::string& name) {
  if (name.empty() || name.size() >= 256) return;
  language_ = name;
  // Selected first, because the agreement is then fetched for the current language.
  if (services_.selectLanguage) services_.selectLanguage(name);
  ReloadAgreement();
}

void CSetupWizardModel::ReloadAgreement() {
  agreementText_ = services_.agreement ? services_.agreement() : "";
}

void CSetupWizardModel::ClickLanguage(size_t index) {
  if (index >= languages_.size()) return;
  checkedLanguage_ = index;
  SetLanguage(languages_[index]);
}

// Prepares a page about to be shown. 0 means that it does not want to be shown, and Next or Back
// then goes one page further in its own direction.
int CSetupWizardModel::PageSetActive(SetupPage page) {
  switch (page) {
    case SetupPage::kAgreement:
      ReloadAgreement();
      if (agreementText_.empty()) {
        // Next calls PageNext on a skipped page too; without this it would stop there with the
        // "must accept" box.
        accept_ = true;
        return 0;
      }
      accept_ = false;
      return 1;
    case SetupPage::kProgress:
      runningText_ = false;
      // A 100 left from an earlier run would let PageNext pass the page without running the steps.
      progress_ = 0;
      return 1;
    default:
      return 1;
  }
}

// Decides whether a page may be left forwards: 1 goes on, 0 stays.
int CSetupWizardModel::PageNext(SetupPage page) {
  switch (page) {
    case SetupPage::kMaintenance:
      // Taken from createdMode_ each time, so going back and clearing Remove restores the install
      // mode.
      mode_ = remove_ ? kSetupModeRemove : createdMode_;
      return 1;
    case SetupPage::kLanguage:
      if (checkedLanguage_ < languages_.size()) SetLanguage(languages_[checkedLanguage_]);
      return 1;
    case SetupPage::kAgreement:
      if (accept_) return 1;
      if (services_.error) services_.error(SetupText::kMustAccept);
      return 0;
    case SetupPage::kProgress:
      if (progress_ == 100) return 1;
      // running_ stays set until Timer has joined the worker, so a further Next cannot start a
      // second one.
      if (running_) return 0;
      runningText_ = true;
      progress_ = 0;
      StartWorker();
      return 0;
    case SetupPage::kDone:
      return 1;
  }
  return 1;
}

void CSetupWizardModel::Next() {
  for (;;) {
    if (PageNext(Current()) == 0) break;
    if (current_ + 1 == pages_.size()) {
      ended_ = true;
      break;
    }
    size_t next = current_ + 1;
    // Removal needs neither language nor agreement: of the five pages, Next goes from index 0
    // straight to 3, and Back returns the same way.
    if (mode_ == kSetupModeRemove && Current() == SetupPage::kMaintenance)
      next = IndexOf(SetupPage::kProgress);
    current_ = next;
    // A page that refuses is validated and passed.
    if (PageSetActive(Current()) != 0) break;
  }
}

void CSetupWizardModel::Back() {
  // Pages keep the default: Back is always agreed to.
  while (current_ > 0) {
    size_t previous = current_ - 1;
    if (mode_ == kSetupModeRemove && Current() == SetupPage::kProgress)
      previous = IndexOf(SetupPage::kMaintenance);
    current_ = previous;
    if (PageSetActive(Current()) != 0) break;
  }
}

SetupButtons CSetupWizardModel::Buttons() const {
  SetupButtons buttons;
  // pages_ always holds at least four pages, so this cannot wrap. In a new install, index 2 shows
  // Finish and index 3 Done.
  const size_t last = pages_.size() - 1;
  buttons.backVisible = current_ != 0 && current_ != last;
  buttons.cancelEnabled = current_ != last;
  buttons.enabled = enabled_;
  buttons.nextText = current_ == last       ? SetupText::kButtonDone
                     : current_ + 1 == last ? SetupText::kButtonFinish
                                            : SetupText::kButtonNext;
  return buttons;
}

uint32_t CSetupWizardModel::ProgressTextId() const {
  if (runningText_) return SetupText::kRunning;
  return mode_ == kSetupModeRemove ? SetupText::kReadyRemove : SetupText::kReadyInstall;
}

bool CSetupWizardModel::Close() {
  const SetupButtons buttons = Buttons();
  if (buttons.enabled && buttons.cancelEnabled) return true;
  // The last page has nothing left to wait for: closing it is Done.
  if (buttons.enabled && current_ + 1 == pages_.size()) {
    ended_ = true;
    return true;
  }
  if (services_.information) services_.information(SetupText::kPleaseWait);
  return false;
}

void CSetupWizardModel::Report(void* context, int percent) {
  static_cast<CSetupWizardModel*>(context)->progress_ = percent;
}

void CSetupWizardModel::StartWorker() {
  // Assigning to a std::thread that is still joinable would end the program.
  if (worker_.joinable()) worker_.join();
  // The flags are set before the thread exists; set later, they could overwrite what a quick
  // worker has already stored.
  finished_ = false;
  failed_ = false;
  running_ = true;
  enabled_ = false;  // before the first poll can see the page
  try {
    worker_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread could be created: the page is idle again and Next can try once more.
    running_ = false;
    enabled_ = true;
    return;
  }
  timerActive_ = true;
}

// The worker: the steps with the bar as their progress, then the error
// box; the buttons come back before the dialog's thread sees the end.
void CSetupWizardModel::Run() {
  enabled_ = false;
  bool restart = false;
  bool ok;
  if (mode_ == kSetupModeRemove) {
    // A missing service counts as failed steps.
    ok = services_.uninstall && services_.uninstall(&restart, Report, this);
    if (!ok) ShowFailure(SetupText::kUninstallFailed);
  } else {
    ok = services_.install && services_.install(language_, folder_, &restart, Report, this);
    if (!ok) ShowFailure(SetupText::kInstallFailed);
  }
  restart_ = restart;
  enabled_ = true;
  failed_ = !ok;
  // Stored last: once Timer sees finished_, the values of failed_ and restart_ are final.
  finished_ = true;
}

// Every failure with what failed, as a silent run says it; the bare text
// only when the steps said nothing.
void CSetupWizardModel::ShowFailure(uint32_t textId) {
  const std::string line = services_.failureLine ? services_.failureLine() : "";
  if (!line.empty() && services_.errorText) {
    services_.errorText(line);
  } else if (services_.error) {
    services_.error(textId);
  }
}

void CSetupWizardModel::WaitForWorker() {
  if (worker_.joinable()) worker_.join();
}

void CSetupWizardModel::Timer() {
  if (!timerActive_ || !finished_) return;
  if (worker_.joinable()) worker_.join();
  // Cleared before the page moves, so that a later poll does not handle the same end twice.
  timerActive_ = false;
  running_ = false;
  if (failed_) Back();
  // PageNext lets the progress page go at 100, so this Next reaches the Done page.
  if (progress_ == 100) Next();
}
