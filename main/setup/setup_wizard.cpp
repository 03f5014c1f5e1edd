/*
 * Shows the setup wizard: CDlgSetup holds one child page at a time under a painted header band and
 * hands clicks to a CSetupWizardModel, which decides the pages, the buttons and the end.
 * OnInitDialog picks the mode from the installed and the running version, ties the model's
 * services to the install and uninstall steps, and creates the pages in the model's order. The
 * steps run on a worker thread while OnTimer polls the model and refreshes the window. Pages read
 * the model in UpdateTexts and write choices back in OnCommand, so a language change can refresh
 * them all.
 */
#include "main/setup/setup_wizard.h"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QProgressBar>
#include <memory>
#include <mutex>

#include "common/base/brand.h"
#include "common/base/language.h"
#include "common/base/message_box.h"
#include "common/base/os.h"
#include "common/base/resource.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/base/version.h"
#include "common/res/text_ids.h"
#include "main/dialogs/dlg_show.h"
#include "main/dialogs/res/text_ids.h"
#include "main/main_hooks.h"
#include "main/setup/res/text_ids.h"
#include "main/ui/dlg_bitmap.h"
#include "main/ui/dlg_geometry.h"
#include "main/ui/dlg_template.h"
#include "main/ui/dlg_window.h"
#include "platform/file_ops.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/module.h"

namespace {

// Equals the number of radio buttons in kLanguageControls; OnInitDialog stops listing languages at
// this count.
constexpr size_t kLanguageButtons = 10;
// The band's height in pixels when the brand has no banner that can be read.
constexpr int kDefaultBandHeight = 48;

constexpr DlgControl kWizardControls[] = {
    {kCtlSetupBack, DlgControlKind::kButton, 90, 173, 60, 14},
    {kCtlSetupNext, DlgControlKind::kDefaultButton, 152, 173, 60, 14},
    {kCtlSetupCancel, DlgControlKind::kButton, 246, 173, 50, 14},
};
constexpr DlgControl kMaintenanceControls[] = {
    {kCtlSetupModify, DlgControlKind::kRadioButton, 15, 15, 270, 10},
    {kCtlSetupModifyText, DlgControlKind::kStatic, 46, 28, 239, 41, kDlgNoPrefix},
    {kCtlSetupRemove, DlgControlKind::kRadioButton, 15, 75, 234, 10},
    {kCtlSetupRemoveText, DlgControlKind::kStatic, 46, 89, 239, 38, kDlgNoPrefix},
};
// The ids must follow one another from kCtlSetupFirstLanguage, as the page turns an id into a
// language index by subtraction. The hidden flags are only the starting state: the page sets each
// button's visibility by the number of languages.
constexpr DlgControl kLanguageControls[] = {
    {416, DlgControlKind::kRadioButton, 35, 17, 110, 10},
    {417, DlgControlKind::kRadioButton, 35, 36, 110, 10},
    {418, DlgControlKind::kRadioButton, 35, 56, 110, 10, kDlgHidden},
    {419, DlgControlKind::kRadioButton, 35, 76, 110, 10, kDlgHidden},
    {420, DlgControlKind::kRadioButton, 35, 96, 110, 10, kDlgHidden},
    {421, DlgControlKind::kRadioButton, 149, 17, 110, 10, kDlgHidden},
    {422, DlgControlKind::kRadioButton, 149, 36, 110, 10, kDlgHidden},
    {423, DlgControlKind::kRadioButton, 149, 56, 110, 10, kDlgHidden},
    {424, DlgControlKind::kRadioButton, 149, 76, 110, 10, kDlgHidden},
    {425, DlgControlKind::kRadioButton, 149, 96, 110, 10, kDlgHidden},
};
constexpr DlgControl kAgreementControls[] = {
    {kCtlSetupAgreementText, DlgControlKind::kEdit, 15, 15, 271, 82,
     kDlgMultiLine | kDlgReadOnly | kDlgBorder},
    {kCtlSetupAccept, DlgControlKind::kRadioButton, 15, 103, 271, 10},
    {kCtlSetupReject, DlgControlKind::kRadioButton, 15, 115, 271, 10},
};
constexpr DlgControl kProgressControls[] = {
    {kCtlSetupText, DlgControlKind::kStatic, 15, 15, 270, 37, kDlgNoPrefix},
    {kCtlSetupProgress, DlgControlKind::kProgress, 15, 53, 270, 14},
};
constexpr DlgControl kDoneControls[] = {
    {kCtlSetupText, DlgControlKind::kStatic, 15, 15, 270, 105, kDlgNoPrefix},
};

// The first row is the wizard's own window; the others carry kDlgChild, as they are shown inside
// it.
constexpr DlgTemplate kSetupTemplates[] = {
    {kDlgSetup, 302, 193, kWizardControls},
    {kDlgSetupMaintenance, 300, 130, kMaintenanceControls, kDlgChild},
    {kDlgSetupLanguage, 300, 130, kLanguageControls, kDlgChild},
    {kDlgSetupAgreement, 300, 130, kAgreementControls, kDlgChild},
    {kDlgSetupProgress, 300, 120, kProgressControls, kDlgChild},
    {kDlgSetupDone, 300, 120, kDoneControls, kDlgChild},
};

// Handed to DlgUseTemplates with the table, so that several wizards in one process share one
// registration.
std::once_flag templatesInstalled;

// Replacements for the real steps. An empty function means that the real one is used.
struct TestSteps {
  std::mutex lock;
  decltype(CSetupWizardModel::Services::install) install;
  decltype(CSetupWizardModel::Services::uninstall) uninstall;
};

TestSteps& StepsForTest() {
  static TestSteps steps;
  return steps;
}

// Up to the first blank ("Upgrade from" -> "Upgrade").
std::string FirstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

// The buffer starts zeroed, so the result is an empty text when no version is written into it.
std::string Version(const std::string& path, int fields, bool product, bool asText, bool specialBuild) {
  char text[128] = {};
  HelperGetFileVersion(path.c_str(), fields, product, asText, specialBuild, text, sizeof text);
  return text;
}

// The folder has to end in its slash, as the name is appended directly.
std::string InstalledLibrary(const std::string& folder) { return folder + Brand().mainLibrary; }

// The agreement of the language from the setup folder (the running main
// library's): lic_<code>.txt, else lic_en.txt.
std::string AgreementText() {
  const std::string folder = platform::FolderOf(platform::OwnFilePath());
  std::vector<uint8_t> bytes;
  for (const std::string& code : {LanguageText(SetupText::kLanguageCode), std::string("en")}) {
    // Without this a language that lacks a code would ask for "lic_.txt"; it goes straight to the
    // English file instead.
    if (code.empty()) continue;
    // An empty file counts as missing, so the English text is tried next. When neither can be read
    // the agreement is empty.
    if (platform::ReadWholeFile(folder + "lic_" + code + ".txt", bytes) && !bytes.empty())
      return std::string(bytes.begin(), bytes.end());
  }
  return {};
}

// ---- the pages ----

class CDlgSetupMaintenance final : public CDlgSetupPage {
 public:
  explicit CDlgSetupMaintenance(CDlgSetup* wizard) : CDlgSetupPage(kDlgSetupMaintenance, wizard) {}

  intptr_t OnInitDialog() override {
    for (uint32_t id : {kCtlSetupModify, kCtlSetupRemove}) {
      QFont bold = DlgGetFont(GetItem(id));
      bold.setBold(true);
      DlgSetFont(bold, GetItem(id));
    }
    // The model already knows whether "-uninstall" asked for removal, since the wizard sets that
    // before it creates the pages.
    SetCheck(wizard_->Model()->Remove() ? kCtlSetupRemove : kCtlSetupModify, true);
    UpdateTexts();
    return 1;
  }

  void UpdateTexts() override {
    title_ = wizard_->Caption();
    CSetupWizardModel& model = *wizard_->Model();
    // The mode the model was created with, not the current one: Mode() can be kSetupModeRemove,
    // and the wording of the first choice must not depend on which button is picked.
    if (model.CreatedMode() == kSetupModeSame) {
      SetItemText(kCtlSetupModify, LanguageText(SetupText::kModify).c_str());
      SetItemText(kCtlSetupModifyText, LanguageText(SetupText::kModifyText).c_str());
    } else {
      // Joined from two texts and two versions, for instance "Upgrade from 1.0 to 2.0".
      const std::string upgrade = LanguageText(SetupText::kUpgradeFrom) + " " + wizard_->InstalledVersion() +
                                  " " + LanguageText(SetupText::kUpgradeTo) + " " + wizard_->OwnVersion();
      SetItemText(kCtlSetupModify, upgrade.c_str());
      SetItemText(kCtlSetupModifyText, LanguageText(SetupText::kUpgradeText).c_str());
    }
    SetItemText(kCtlSetupRemove, LanguageText(SetupText::kRemove).c_str());
    SetItemText(kCtlSetupRemoveText, LanguageText(SetupText::kRemoveText).c_str());
  }

  intptr_t OnCommand(uintptr_t word, intptr_t control) override {
    // The low 16 bits hold the control's id; the bits above them are left out of the comparison.
    const uint32_t id = word & 0xFFFF;
    if (id == kCtlSetupModify || id == kCtlSetupRemove) {
      // Reads the button's state and not the id, so a message from either button leaves the same
      // choice in the model.
      wizard_->Model()->SetRemove(IsChecked(kCtlSetupRemove));
      return 0;
    }
    return CDlgSetupPage::OnCommand(word, control);
  }
};

class CDlgSetupLanguage final : public CDlgSetupPage {
 public:
  explicit CDlgSetupLanguage(CDlgSetup* wizard) : CDlgSetupPage(kDlgSetupLanguage, wizard) {}

  intptr_t OnInitDialog() override {
    const auto& names = wizard_->Model()->Languages();
    // Goes over every button and not just the named ones, so those without a language are hidden.
    for (size_t i = 0; i < kLanguageButtons; ++i) {
      const uint32_t id = kCtlSetupFirstLanguage + static_cast<uint32_t>(i);
      if (i < names.size()) SetItemText(id, names[i].c_str());
      if (CDlgWindow* window = Widget(); window != nullptr && window->Item(id) != nullptr)
        window->Item(id)->setVisible(i < names.size());
    }
    // Kept as the bound for the checks below: an id or index at or past it belongs to no visible
    // button.
    shown_ = names.size();
    UpdateTexts();
    return 1;
  }

  void UpdateTexts() override {
    title_ = LanguageText(SetupText::kLanguage);
    const size_t checked = wizard_->Model()->CheckedLanguage();
    // The checked index can lie past the visible buttons; then none is checked.
    if (checked < shown_) SetCheck(kCtlSetupFirstLanguage + static_cast<uint32_t>(checked), true);
  }

  intptr_t OnCommand(uintptr_t word, intptr_t control) override {
    const uint32_t id = word & 0xFFFF;
    // With three languages the accepted ids are the first one and the two after it, which give the
    // indexes 0 to 2.
    if (id >= kCtlSetupFirstLanguage && id < kCtlSetupFirstLanguage + shown_) {
      // The language at once: every text, and the band.
      wizard_->Model()->ClickLanguage(id - kCtlSetupFirstLanguage);
      wizard_->UpdateTexts();
      wizard_->Repaint();
      return 0;
    }
    return CDlgSetupPage::OnCommand(word, control);
  }

 private:
  // Zero until OnInitDialog has run, so no language click is accepted before that.
  size_t shown_ = 0;
};

class CDlgSetupAgreement final : public CDlgSetupPage {
 public:
  explicit CDlgSetupAgreement(CDlgSetup* wizard) : CDlgSetupPage(kDlgSetupAgreement, wizard) {}

  intptr_t OnInitDialog() override {
    UpdateTexts();
    return 1;
  }

  void UpdateTexts() override {
    title_ = LanguageText(SetupText::kLicense);
    SetItemText(kCtlSetupAccept, LanguageText(SetupText::kLicenseAccept).c_str());
    SetItemText(kCtlSetupReject, LanguageText(SetupText::kLicenseReject).c_str());
    CSetupWizardModel& model = *wizard_->Model();
    // Fetched from the model at every refresh, so the agreement follows a language picked on the
    // page before.
    SetItemText(kCtlSetupAgreementText, model.AgreementText().c_str());
    SetCheck(model.Accept() ? kCtlSetupAccept : kCtlSetupReject, true);
  }

  intptr_t OnCommand(uintptr_t word, intptr_t control) override {
    const uint32_t id = word & 0xFFFF;
    if (id == kCtlSetupAccept || id == kCtlSetupReject) {
      // Either button's message stores whether Accept is checked, so Reject takes an earlier
      // acceptance back.
      wizard_->Model()->SetAccept(IsChecked(kCtlSetupAccept));
      return 0;
    }
    return CDlgSetupPage::OnCommand(word, control);
  }

  // A white background for the agreement's field alone; every other control gets no brush from
  // here.
  DlgBrush OnCtlColor(DlgColors*, WindowHandle control, int kind) override {
    return kind == kColorEdit && control == GetItem(kCtlSetupAgreementText) ? DlgSolidBrush(255, 255, 255)
                                                                            : 0;
  }
};

class CDlgSetupProgress final : public CDlgSetupPage {
 public:
  explicit CDlgSetupProgress(CDlgSetup* wizard) : CDlgSetupPage(kDlgSetupProgress, wizard) {}

  intptr_t OnInitDialog() override {
    UpdateTexts();
    return 1;
  }

  // Also called at each timer tick, which is what moves the bar.
  void UpdateTexts() override {
    CSetupWizardModel& model = *wizard_->Model();
    static constexpr struct {
      int mode;
      uint32_t text;
    } kTitles[] = {{kSetupModeNew, SetupText::kInstall},
                   {kSetupModeSame, SetupText::kModify},
                   {kSetupModeOther, SetupText::kUpgradeFrom},
                   {kSetupModeRemove, SetupText::kRemove}};
    // Cleared first, so a mode that is not in the table shows no title and not the one before.
    title_.clear();
    // The titles reuse button texts, of which only the first word is kept, whatever the language.
    for (const auto& row : kTitles)
      if (row.mode == model.Mode()) title_ = FirstWord(LanguageText(row.text));
    SetItemText(kCtlSetupText, LanguageText(model.ProgressTextId()).c_str());
    // Without a window or a bar only the texts are refreshed.
    if (CDlgWindow* window = Widget())
      if (auto* bar = qobject_cast<QProgressBar*>(window->Item(kCtlSetupProgress)))
        bar->setValue(model.Progress());
  }
};

class CDlgSetupDone final : public CDlgSetupPage {
 public:
  explicit CDlgSetupDone(CDlgSetup* wizard) : CDlgSetupPage(kDlgSetupDone, wizard) {}

  intptr_t OnInitDialog() override {
    UpdateTexts();
    return 1;
  }

  void UpdateTexts() override {
    title_ = LanguageText(SetupText::kDone);
    CSetupWizardModel& model = *wizard_->Model();
    const bool restart = model.Restart();
    // Two questions choose among four endings: whether the suite was removed or installed, and
    // whether a restart is due.
    const uint32_t text = model.Mode() == kSetupModeRemove
                              ? (restart ? SetupText::kUninstallDoneRestart : SetupText::kUninstallDone)
                              : (restart ? SetupText::kInstallDoneRestart : SetupText::kInstallDone);
    SetItemText(kCtlSetupText, LanguageText(text).c_str());
  }
};

}  // namespace

// ---- the page base ----

CDlgSetupPage::CDlgSetupPage(uint32_t resourceId, CDlgSetup* wizard)
    : CDlg(resourceId, wizard != nullptr ? wizard->Window() : 0), wizard_(wizard) {}

intptr_t CDlgSetupPage::OnInitDialog() { return 1; }

// 1 and 2 are the standard OK and Cancel ids, which a dialog gets for Enter and Escape. The pages
// have no such buttons, so both go to the wizard's Next and Cancel, where the check whether the
// button is enabled is made.
intptr_t CDlgSetupPage::OnCommand(uintptr_t word, intptr_t control) {
  const uint32_t id = word & 0xFFFF;
  if (id == 1) return wizard_->OnCommand(kCtlSetupNext, control);
  if (id == 2) return wizard_->OnCommand(kCtlSetupCancel, control);
  return 0;
}

// ---- the wizard ----

struct CDlgSetup::Banner {
  // The bitmap stays null when no banner could be loaded; BandHeight and OnPaint test for that.
  QImage bitmap, mask;
  DlgPalette palette;
  // In the window's coordinates; its height is also the band's.
  DlgRect rect{};
  QFont bold;
};

// The templates have to be registered before DoModal creates the window and its pages from them.
CDlgSetup::CDlgSetup() : CDlg(kDlgSetup, 0), banner_(std::make_unique<Banner>()) {
  DlgUseTemplates(templatesInstalled, kSetupTemplates);
}

CDlgSetup::~CDlgSetup() {
  // The worker ends before the pages it reports to go.
  if (model_ != nullptr) model_->WaitForWorker();
  // The pages point back to this wizard, so they go while it is still whole.
  pages_.clear();
}

void CDlgSetup::SetDirectory(const char* folder) {
  // A null or overlong folder is ignored and the earlier one stays. Before the model exists the
  // folder is only kept here; OnInitDialog passes it on.
  if (folder != nullptr && StringLength(folder) < kOSPathSize) folder_ = folder;
  if (model_ != nullptr) model_->SetDirectory(folder_);
}

void CDlgSetup::SetLanguage(const char* name) {
  // Null, empty or 256 bytes and more: the current language stays.
  if (name == nullptr || name[0] == '\0' || StringLength(name) >= 256) return;
  language_ = name;
  if (model_ != nullptr) {
    model_->SetLanguage(language_);
    UpdateTexts();
  } else {
    // Selected at once, because OnInitDialog takes the model's first language from the name of the
    // language then in use.
    Language().SelectLanguage(name);
  }
}

int CDlgSetup::BandHeight() const {
  return banner_->bitmap.isNull() ? kDefaultBandHeight : banner_->rect.bottom - banner_->rect.top;
}

intptr_t CDlgSetup::OnInitDialog() {
  // The banner at the right edge; its height is the band's.
  Banner& banner = *banner_;
  // A brand without an image, or data that is no readable BMP, leaves the bitmap null; the band
  // then takes its default height.
  if (BrandImage image = BrandGetBitmap(false);
      image && banner.bitmap.loadFromData(image->data(), static_cast<int>(image->size()), "BMP")) {
    CreateBitmapPalette(banner.bitmap, &banner.palette, &banner.rect);
    CreateBitmapMask(&banner.bitmap, &banner.mask, kTransparentMagenta);
    const int right = Widget() != nullptr ? Widget()->width() : banner.bitmap.width();
    // Replaces the rectangle set with the palette by one at the right edge: a 200 by 60 banner in
    // a window 600 wide gets left 400, top 0, right 600, bottom 60.
    banner.rect = {right - banner.bitmap.width(), 0, right, banner.bitmap.height()};
  }
  SetIcons();
  const std::string own = platform::OwnFilePath();
  caption_ = Brand().productName + " " + Version(own, 3, true, true, true);
  if (Widget() != nullptr) Widget()->setWindowTitle(QString::fromStdString(caption_));

  // Uses the folder set before DoModal; a folder set later reaches the model but does not change
  // the mode found here.
  const std::string installed = InstalledLibrary(folder_);
  const int mode =
      SetupWizardMode(VersionTextOfFile(installed.c_str(), true), VersionTextOfFile(own.c_str(), true));
  // The versions as shown to the user, read apart from the texts the mode was decided on.
  installedVersion_ = VersionShownTextOfFile(installed.c_str());
  ownVersion_ = VersionShownTextOfFile(own.c_str());
  Trace("Setup - Wizard mode %d (installed '%s', own '%s')", mode, installedVersion_.c_str(),
        ownVersion_.c_str());

  std::vector<std::string> languages;
  char name[256];
  // EnumLanguages keeps its place in index, so the loop has no step of its own; it ends when no
  // language is left or all buttons are taken.
  for (int index = 0;
       languages.size() < kLanguageButtons && Language().EnumLanguages(name, sizeof name, &index);)
    languages.push_back(name);
  CSetupWizardModel::Services services;
  // The first argument is noUninstallEntry: an installation by the wizard gets its uninstall
  // entry.
  services.install = [](const std::string& language, const std::string& folder, bool* restart,
                        SetupWizardProgress progress, void* context) {
    return SetupInstall(false, language.c_str(), folder.c_str(), restart, progress, context);
  };
  services.uninstall = [](bool* restart, SetupWizardProgress progress, void* context) {
    return SetupUninstall(restart, progress, context);
  };
  // The handle is copied, so the message services hold no pointer to the wizard; it makes the
  // wizard the owner of their boxes.
  const WindowHandle self = window_;
  services.error = [self](uint32_t id) { MessageBoxError(reinterpret_cast<void*>(self), id); };
  services.errorText = [self](const std::string& text) {
    MessageBoxErrorText(reinterpret_cast<void*>(self), text.c_str());
  };
  services.information = [self](uint32_t id) { MessageBoxInfo(reinterpret_cast<void*>(self), id); };
  services.selectLanguage = [](const std::string& language) { Language().SelectLanguage(language.c_str()); };
  services.agreement = [] { return AgreementText(); };
  {
    // Replaced before the wrapping below, so test steps run with their failures noted just like
    // the real ones.
    TestSteps& steps = StepsForTest();
    std::lock_guard<std::mutex> hold(steps.lock);
    if (steps.install) services.install = steps.install;
    if (steps.uninstall) services.uninstall = steps.uninstall;
  }
  // What failed, as a silent run's line says it: noted on the worker thread
  // that runs the steps, read there when they fail.
  auto failure = std::make_shared<std::string>();
  // The former function is moved into the capture before the assignment, so the wrapper calls that
  // step and not itself.
  services.install = [install = std::move(services.install), failure](
                         const std::string& language, const std::string& folder, bool* restart,
                         SetupWizardProgress progress, void* context) {
    return SetupRunNoting(
        true, language, [&] { return install(language, folder, restart, progress, context); }, failure.get());
  };
  // Reads the language from the model when the step runs, not now, as the user can still change
  // it. Using this on the worker thread relies on the destructor waiting for the worker first.
  services.uninstall = [uninstall = std::move(services.uninstall), failure, this](
                           bool* restart, SetupWizardProgress progress, void* context) {
    return SetupRunNoting(
        false, model_->Language(), [&] { return uninstall(restart, progress, context); }, failure.get());
  };
  services.failureLine = [failure] { return *failure; };
  model_ = std::make_unique<CSetupWizardModel>(mode, std::move(languages),
                                               LanguageText(CommonText::kLanguageName), std::move(services));
  model_->SetDirectory(folder_);
  // "-uninstall" came to remove what is installed.
  if (remove_ && mode != kSetupModeNew) model_->SetRemove(true);

  // The model's CurrentIndex is used directly as the index into pages_, so the pages have to be
  // added in exactly this order.
  for (SetupPage page : model_->Pages()) {
    switch (page) {
      case SetupPage::kMaintenance:
        AddPage(std::make_unique<CDlgSetupMaintenance>(this));
        break;
      case SetupPage::kLanguage:
        AddPage(std::make_unique<CDlgSetupLanguage>(this));
        break;
      case SetupPage::kAgreement:
        AddPage(std::make_unique<CDlgSetupAgreement>(this));
        break;
      case SetupPage::kProgress:
        AddPage(std::make_unique<CDlgSetupProgress>(this));
        break;
      case SetupPage::kDone:
        AddPage(std::make_unique<CDlgSetupDone>(this));
        break;
    }
  }
  // Started once the pages exist; UpdateButtons then shows the first of them.
  model_->Start();
  UpdateButtons();
  banner.bold = Widget() != nullptr ? Widget()->font() : QFont();
  banner.bold.setWeight(QFont::Bold);
  DlgCenterWindow(window_);
  return 1;
}

void CDlgSetup::AddPage(std::unique_ptr<CDlgSetupPage> page) {
  if (pages_.size() >= 6) return;
  if (!page->Create()) return;
  // Every page starts hidden; ShowCurrent makes the right one visible.
  page->Show(SW_HIDE);
  // The 2 pixels leave room for the line OnPaint draws below the band: with a band of 48 it takes
  // the rows 48 and 49, and the page starts at 50.
  if (CDlgWindow* widget = page->Widget()) widget->move(0, BandHeight() + 2);
  pages_.push_back(std::move(page));
}

void CDlgSetup::ShowCurrent() {
  const size_t current = model_->CurrentIndex();
  // Nothing to do when the page is already shown, which is the case at most timer ticks, or when
  // no page has that index.
  if (current == shown_ || current >= pages_.size()) return;
  // The old index may name no page, as before the first one is shown.
  if (shown_ < pages_.size()) pages_[shown_]->Show(SW_HIDE);
  shown_ = current;
  // Refreshed before it appears, so the page does not show an earlier state of the model.
  pages_[shown_]->UpdateTexts();
  pages_[shown_]->Show(SW_SHOW);
}

void CDlgSetup::UpdateButtons() {
  if (model_ == nullptr) return;
  ShowCurrent();
  const SetupButtons buttons = model_->Buttons();
  if (CDlgWindow* window = Widget()) {
    if (QWidget* back = window->Item(kCtlSetupBack)) {
      // Back disappears where it does not apply, while Next and Cancel stay in view and are only
      // disabled.
      back->setVisible(buttons.backVisible);
      back->setEnabled(buttons.enabled);
    }
    if (QWidget* next = window->Item(kCtlSetupNext)) next->setEnabled(buttons.enabled);
    if (QWidget* cancel = window->Item(kCtlSetupCancel))
      cancel->setEnabled(buttons.enabled && buttons.cancelEnabled);
  }
  UpdateTexts();
}

void CDlgSetup::UpdateTexts() {
  if (model_ == nullptr) return;
  SetItemText(kCtlSetupBack, LanguageText(SetupText::kButtonBack).c_str());
  SetItemText(kCtlSetupNext, LanguageText(model_->Buttons().nextText).c_str());
  SetItemText(kCtlSetupCancel, LanguageText(DialogText::kButtonCancel).c_str());
  // The hidden pages too, so each is in the current language when its turn comes.
  for (auto& page : pages_) {
    page->UpdateTexts();
    // A screen reader hears each page, and the radio buttons it groups, by
    // the title the header band shows.
    if (QWidget* shown = page->Widget()) {
      const QString title = QString::fromStdString(page->PageTitle());
      // This runs at every timer tick; setting the name only when it changed keeps a screen reader
      // from being told of it again and again.
      if (shown->accessibleName() != title) shown->setAccessibleName(title);
    }
  }
  Repaint();
}

void CDlgSetup::Repaint() {
  // Only asks for a repaint. The page's title is drawn in OnPaint and is no control, so a new
  // title needs this to appear.
  if (Widget() != nullptr) Widget()->update();
}

intptr_t CDlgSetup::OnCommand(uintptr_t word, intptr_t control) {
  if (model_ == nullptr) return CDlg::OnCommand(word, control);
  const uint32_t id = word & 0xFFFF;
  const SetupButtons buttons = model_->Buttons();
  if (id == kCtlSetupNext || id == 1) {
    // Enter arrives here even while the button is disabled, so the state is checked again.
    if (!buttons.enabled) return 0;
    model_->Next();
    // The model may have started the steps in Next; from then on the timer is what brings their
    // progress to the window.
    if (model_->TimerActive()) SetTimer(kSetupTimer, kSetupTimerMs);
    UpdateButtons();
    // Comes last, because OnOK ends the dialog.
    if (model_->Ended()) OnOK();
    return 0;
  }
  if (id == kCtlSetupBack) {
    if (buttons.enabled && buttons.backVisible) model_->Back();
    UpdateButtons();
    return 0;
  }
  if (id == kCtlSetupCancel) {
    OnCancel();
    return 0;
  }
  return 0;
}

// Cancel (its button, or Escape) only while the button is enabled.
void CDlgSetup::OnCancel() {
  if (model_ != nullptr) {
    // Escape and the pages' Cancel come here without passing the button, so its state is asked
    // from the model.
    const SetupButtons buttons = model_->Buttons();
    if (!buttons.enabled || !buttons.cancelEnabled) return;
  }
  CDlg::OnCancel();
}

void CDlgSetup::OnClose() {
  if (model_ == nullptr) {
    CDlg::OnClose();
    return;
  }
  // The model can refuse; the window then stays open.
  if (!model_->Close()) return;
  // A wizard that has ended closes as with its last button, so SetupRunWizard reports success and
  // not a cancel.
  if (model_->Ended()) {
    OnOK();
  } else {
    // The base class's cancel, not the one above: the model has already agreed, so the state of
    // the Cancel button must not stop it.
    CDlg::OnCancel();
  }
  closed_ = true;
}

void CDlgSetup::OnTimer(uint32_t timerId) {
  if (timerId != kSetupTimer || model_ == nullptr) return;
  // Lets the model take in the worker's state first; all that follows reads the model.
  model_->Timer();
  if (!model_->TimerActive()) KillTimer(kSetupTimer);
  // The bar and the buttons as the worker left them.
  if (shown_ < pages_.size()) pages_[shown_]->UpdateTexts();
  UpdateButtons();
  if (model_->Ended()) OnOK();
}

void CDlgSetup::OnPaint() {
  CDlgWindow* window = Widget();
  QPainter* painter = window != nullptr ? window->Painter() : nullptr;
  // There is a painter only while the window is being painted.
  if (painter == nullptr) return;
  const int width = window->width();
  const int band = BandHeight();
  painter->fillRect(0, 0, width, band, Qt::white);
  const QColor grey(0xA0, 0xA0, 0xA0);
  // Two rows, grey above white, look like an engraved line.
  auto etched = [&](int y) {
    painter->fillRect(0, y, width, 1, grey);
    painter->fillRect(0, y + 1, width, 1, Qt::white);
  };
  etched(band);
  // The line above the buttons follows the Cancel button's real position, 11 pixels above its top.
  if (QWidget* cancel = window->Item(kCtlSetupCancel)) etched(cancel->y() - 11);
  const size_t current = model_ != nullptr ? model_->CurrentIndex() : 0;
  if (current < pages_.size()) {
    painter->setFont(banner_->bold);
    painter->setPen(Qt::black);
    const int x = 20;
    // A band of 48 gives 19, so the title's middle is at 24. With a font height of 16 and an
    // ascent of 12 the baseline then lies at 24 - 8 + 12 = 28.
    const int y = (band - 10) / 2;
    const QFontMetrics metrics(banner_->bold);
    // The title's middle where a 10-pixel line's would be.
    painter->drawText(QPoint(x, y + 5 - metrics.height() / 2 + metrics.ascent()),
                      QString::fromStdString(pages_[current]->PageTitle()));
  }
  // Drawn after the title, so the banner covers the end of a title that reaches it.
  if (!banner_->bitmap.isNull())
    DrawTransparentBitmap(window_, banner_->bitmap, banner_->mask, banner_->palette, banner_->rect);
}

// Takes effect for wizards opened afterwards, as OnInitDialog copies the steps. Empty functions
// bring the real steps back.
void SetupWizardSetStepsForTest(decltype(CSetupWizardModel::Services::install) install,
                                decltype(CSetupWizardModel::Services::uninstall) uninstall) {
  TestSteps& steps = StepsForTest();
  std::lock_guard<std::mutex> hold(steps.lock);
  steps.install = std::move(install);
  steps.uninstall = std::move(uninstall);
}

bool SetupRunWizard(const char* folder, const char* language, bool remove) {
  Trace("Setup - Wizard ...");
  CDlgSetup wizard;
  // The three settings have to come before DoModal: OnInitDialog reads the folder, the language
  // and the removal wish while it builds the model.
  wizard.SetDirectory(folder);
  wizard.SetLanguage(language);
  wizard.SetRemove(remove);
  const int result = wizard.DoModal();
  Trace("Setup - Wizard ... (%d)", result);
  // Only the result of OnOK counts as success, and the wizard calls that once the model has ended;
  // a cancelled run gives false.
  return result == 1;
}
