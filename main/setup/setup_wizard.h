// The setup wizard: a modal dialog with a white header band (the page's
// title and the brand's bitmap), the pages as child dialogs and Back, Next
// and Cancel. It shows the page model of setup_wizard_model.h, whose
// worker runs the install or uninstall steps while a 333 ms timer polls it.
#pragma once

#include <memory>
#include <string>

#include "main/setup/setup.h"
#include "main/setup/setup_wizard_model.h"
#include "main/ui/dlg.h"

inline constexpr uint16_t kDlgSetup = 207;
inline constexpr uint16_t kDlgSetupMaintenance = 217;
inline constexpr uint16_t kDlgSetupLanguage = 210;
inline constexpr uint16_t kDlgSetupAgreement = 215;
inline constexpr uint16_t kDlgSetupProgress = 216;
inline constexpr uint16_t kDlgSetupDone = 209;

inline constexpr uint32_t kCtlSetupNext = 495;
inline constexpr uint32_t kCtlSetupBack = 498;
inline constexpr uint32_t kCtlSetupCancel = 2;
inline constexpr uint32_t kCtlSetupModify = 302;
inline constexpr uint32_t kCtlSetupModifyText = 303;
inline constexpr uint32_t kCtlSetupRemove = 305;
inline constexpr uint32_t kCtlSetupRemoveText = 308;
inline constexpr uint32_t kCtlSetupFirstLanguage = 416;  // to 425
inline constexpr uint32_t kCtlSetupAgreementText = 552;
inline constexpr uint32_t kCtlSetupAccept = 553;
inline constexpr uint32_t kCtlSetupReject = 554;
inline constexpr uint32_t kCtlSetupText = 317;
inline constexpr uint32_t kCtlSetupProgress = 520;
inline constexpr uint32_t kSetupTimer = 1;
inline constexpr uint32_t kSetupTimerMs = 333;

class CDlgSetup;

// One page: a child dialog inside the wizard, with its title for the band.
class CDlgSetupPage : public CDlg {
 public:
  CDlgSetupPage(uint32_t resourceId, CDlgSetup* wizard);
  // Reloads every text (and the state it shows) from the model.
  virtual void UpdateTexts() {}
  intptr_t OnInitDialog() override;
  // Enter and Escape inside a page act on the wizard's buttons.
  intptr_t OnCommand(uintptr_t word, intptr_t control) override;
  const std::string& PageTitle() const { return title_; }

 protected:
  CDlgSetup* wizard_;
  std::string title_;
};

class CDlgSetup : public CDlg {
 public:
  CDlgSetup();
  ~CDlgSetup() override;

  intptr_t OnInitDialog() override;
  intptr_t OnCommand(uintptr_t word, intptr_t control) override;
  void OnClose() override;
  void OnCancel() override;
  void OnPaint() override;
  void OnTimer(uint32_t timerId) override;

  void SetDirectory(const char* folder);
  void SetLanguage(const char* name);
  // Started by "-uninstall": Remove is checked on the maintenance page.
  void SetRemove(bool remove) { remove_ = remove; }
  // Buttons, texts and the pages shown, as the model stands.
  void UpdateButtons();
  void UpdateTexts();
  // Repaints the band (the language or the page changed).
  void Repaint();

  CSetupWizardModel* Model() const { return model_.get(); }
  const std::string& Caption() const { return caption_; }
  const std::string& InstalledVersion() const { return installedVersion_; }
  const std::string& OwnVersion() const { return ownVersion_; }
  int BandHeight() const;

 private:
  struct Banner;
  void AddPage(std::unique_ptr<CDlgSetupPage> page);
  void ShowCurrent();

  std::unique_ptr<CSetupWizardModel> model_;
  std::vector<std::unique_ptr<CDlgSetupPage>> pages_;
  std::unique_ptr<Banner> banner_;
  std::string folder_;
  std::string language_;
  std::string caption_;
  std::string installedVersion_;
  std::string ownVersion_;
  size_t shown_ = static_cast<size_t>(-1);
  bool remove_ = false;
};

// Tests: the steps the next wizards run in place of setup's own; empty
// functions give setup's back.
void SetupWizardSetStepsForTest(decltype(CSetupWizardModel::Services::install) install,
                                decltype(CSetupWizardModel::Services::uninstall) uninstall);

// The wizard for the folder and language; true when it ended with Done.
// remove: started by "-uninstall", the maintenance page offers Remove
// checked.
bool SetupRunWizard(const char* folder, const char* language, bool remove = false);
