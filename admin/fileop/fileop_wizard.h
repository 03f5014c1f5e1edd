// The file-operation wizard: sign, verify, encrypt or decrypt one file in
// four pages (intro, input file, certificate, output file) of a modal
// dialog with Back, Next and Cancel. The pages are child dialogs over the
// wizard's state (fileop_model.h); the main library does the cryptography.
#pragma once

#include <QImage>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "admin/fileop/fileop_model.h"
#include "main/ui/dlg.h"
#include "main/ui/dlg_bitmap.h"

inline constexpr uint16_t kDlgFileOp = 225;
inline constexpr uint16_t kDlgFileOpIntro = 230;
inline constexpr uint16_t kDlgFileOpFile = 226;
inline constexpr uint16_t kDlgFileOpFileValid = 227;  // the verification's output page
inline constexpr uint16_t kDlgFileOpCertSign = 229;   // sign and verify
inline constexpr uint16_t kDlgFileOpCertCrypt = 224;  // encrypt and decrypt

inline constexpr uint32_t kCtlFileOpBack = 498;
inline constexpr uint32_t kCtlFileOpNext = 495;
inline constexpr uint32_t kCtlFileOpCancel = 2;
inline constexpr uint32_t kCtlFileOpTitle = 354;
inline constexpr uint32_t kCtlFileOpText = 317;
inline constexpr uint32_t kCtlFileOpLabel = 349;
inline constexpr uint32_t kCtlFileOpPath = 351;
inline constexpr uint32_t kCtlFileOpBrowse = 544;
inline constexpr uint32_t kCtlFileOpPicture = 464;
inline constexpr uint32_t kCtlFileOpCertLabel = 343;
inline constexpr uint32_t kCtlFileOpCertList = 359;
inline constexpr uint32_t kCtlFileOpView = 344;
inline constexpr uint32_t kCtlFileOpAlgorithmLabel = 345;
inline constexpr uint32_t kCtlFileOpAlgorithmList = 361;
inline constexpr uint32_t kFileOpValidBitmap = 147;

class CFileOpWizard;

// A page: a modeless child dialog of the wizard.
class CFileOpPage : public CDlg {
 public:
  CFileOpPage(uint32_t resourceId, int operation);
  // Stores the wizard and makes the page inside its window; false when it
  // could not be made.
  virtual bool SetWizard(CFileOpWizard* wizard);
  // Each time the page becomes current.
  virtual int OnEnter() { return 1; }
  // On Next, before anything else; 0 keeps the page.
  virtual int OnLeave() { return 1; }
  // On Back; 0 keeps the page.
  virtual int OnBack() { return 1; }
  // Enter and Escape inside a page act on the wizard's buttons.
  intptr_t OnCommand(uintptr_t word, intptr_t control) override;

 protected:
  CFileOpWizard* wizard_ = nullptr;
  int operation_;
};

class CFileOpIntroPage final : public CFileOpPage {
 public:
  explicit CFileOpIntroPage(int operation) : CFileOpPage(kDlgFileOpIntro, operation) {}
  intptr_t OnInitDialog() override;
};

class CFileOpFilePage final : public CFileOpPage {
 public:
  CFileOpFilePage(int operation, bool input);
  intptr_t OnInitDialog() override;
  intptr_t OnCommand(uintptr_t word, intptr_t control) override;
  void OnPaint() override;
  int OnEnter() override;
  int OnLeave() override;
  bool Input() const { return input_; }
  // The picture's place in the page (the valid-signature page only).
  const DlgRect& PictureRect() const { return pictureRect_; }
  bool HasPicture() const { return !picture_.isNull(); }

 private:
  bool input_;
  QImage picture_, pictureMask_;
  DlgPalette palette_;
  DlgRect pictureRect_{};
};

class CFileOpCertPage final : public CFileOpPage {
 public:
  explicit CFileOpCertPage(int operation);
  intptr_t OnInitDialog() override;
  intptr_t OnCommand(uintptr_t word, intptr_t control) override;
  int OnEnter() override;
  int OnLeave() override;
  // Duplicates of the first min(count, 1,024) certificates (an empty place
  // stays empty), then the list is filled again; returns 1.
  int SetCertificates(const CertItemPtr* certificates, size_t count);
  // The page's certificates from the main library (sign and encrypt).
  void FillCertificates();
  // The certificate selected in the list, or null.
  const CertItem* Selected() const;

 private:
  void FillList();
  std::vector<CertItemPtr> certificates_;
};

class CFileOpWizard : public CDlg {
 public:
  // The application's plug-in object carries the operations.
  CFileOpWizard(CAdminApp& app, int operation, const char* fileName);
  ~CFileOpWizard() override;

  intptr_t OnInitDialog() override;
  intptr_t OnCommand(uintptr_t word, intptr_t control) override;
  void OnClose() override;

  virtual void OnNext();
  virtual void OnBack();
  virtual void UpdateButtons();
  void SetFileName(bool input, const char* name) { model_.SetFileName(input, name); }
  void SetCertificate(const char* algorithm, const CertItem* certificate) {
    model_.SetCertificate(algorithm, certificate);
  }

  CFileOpModel& Model() { return model_; }
  CAdminApp& App() { return app_; }
  int Operation() const { return model_.Operation(); }
  int CurrentPage() const { return current_; }
  CFileOpPage* Page(int index) const { return index >= 0 && index < 4 ? pages_[index].get() : nullptr; }

 private:
  void Enter(int previous);
  void FitButtons();
  void ShowErrors(const std::vector<uint32_t>& errors);

  CAdminApp& app_;
  CFileOpModel model_;
  std::array<std::unique_ptr<CFileOpPage>, 4> pages_;
  int current_ = 0;
};

// The wizard for the operation (1 sign, 2 verify, 3 encrypt, 4 decrypt)
// over the program's application object, without a parent window: 1 when
// the output file was written, 2 when the user cancelled or closed it.
int FileOpRun(int operation, const char* fileName);
