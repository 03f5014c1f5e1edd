/*
 * Leads the user through four pages: introduction, input file, certificate and output file. OnNext
 * drives the work: the page's OnLeave puts its fields into the model, the model performs the step
 * that belongs to the page, and Enter fills and shows the page that follows, or the same one again
 * after an error. The pages reach the model and the application object through the wizard, which
 * owns them and must have its window before they are created. FileOpRun starts it all and reduces
 * the outcome to 1 for done and 2 for anything else.
 */
#include "admin/fileop/fileop_wizard.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFont>
#include <QLineEdit>
#include <algorithm>
#include <mutex>
#include <span>

#include "admin/admin_helpers.h"
#include "admin/res/text_ids.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/message_box.h"
#include "common/base/resource.h"
#include "common/base/trace.h"
#include "main/dialogs/dlg_show.h"
#include "main/ui/dlg_geometry.h"
#include "main/ui/dlg_template.h"
#include "main/ui/dlg_window.h"

namespace {

using K = DlgControlKind;

// Pixels a button keeps beside its text, both sides together.
constexpr int kButtonTextMargin = 12;

constexpr uint32_t kCtlEtched = 0;  // the line above the buttons, never a command
constexpr int kAnswerYes = 6;
constexpr size_t kTextSize = 1024;

// In dialog units: Back ends at 200 and Next begins at 201, a gap of 1 that FitButtons works out
// from these numbers and keeps.
constexpr DlgControl kWizardControls[] = {
    {kCtlEtched, K::kSeparator, 0, 165, 317, 2},
    {kCtlFileOpBack, K::kButton, 150, 172, 50, 14},
    {kCtlFileOpNext, K::kDefaultButton, 201, 172, 50, 14},
    {kCtlFileOpCancel, K::kButton, 260, 172, 50, 14},
};
constexpr DlgControl kIntroControls[] = {
    {kCtlFileOpTitle, K::kStatic, 20, 12, 277, 18, kDlgNoPrefix},
    {kCtlFileOpText, K::kStatic, 20, 38, 277, 110, kDlgNoPrefix},
};
// The verification's output page adds the picture's place to the others.
constexpr DlgControl kFileValidControls[] = {
    {kCtlFileOpText, K::kStatic, 20, 12, 277, 44, kDlgNoPrefix},
    {kCtlFileOpLabel, K::kStatic, 20, 64, 277, 10},
    {kCtlFileOpPath, K::kEdit, 20, 76, 230, 14},
    {kCtlFileOpBrowse, K::kButton, 254, 76, 43, 14},
    {kCtlFileOpPicture, K::kPicture, 20, 102, 24, 22},
};
// Takes the first four entries of the table above, so the picture has to stay last there.
constexpr std::span<const DlgControl> kFileControls(kFileValidControls, 4);
constexpr DlgControl kCertSignControls[] = {
    {kCtlFileOpText, K::kStatic, 20, 12, 277, 44, kDlgNoPrefix},
    {kCtlFileOpCertLabel, K::kStatic, 20, 64, 277, 10},
    {kCtlFileOpCertList, K::kDropList, 20, 76, 220, 14},
    {kCtlFileOpView, K::kButton, 244, 76, 53, 14},
};
constexpr DlgControl kCertCryptControls[] = {
    {kCtlFileOpText, K::kStatic, 20, 12, 277, 44, kDlgNoPrefix},
    {kCtlFileOpAlgorithmLabel, K::kStatic, 20, 62, 277, 10},
    {kCtlFileOpAlgorithmList, K::kDropList, 20, 73, 220, 14},
    {kCtlFileOpCertLabel, K::kStatic, 20, 94, 277, 10},
    {kCtlFileOpCertList, K::kDropList, 20, 105, 220, 14},
    {kCtlFileOpView, K::kButton, 244, 105, 53, 14},
};

// The pages are 165 units high and end where the wizard's separator line begins, so they leave its
// buttons free.
constexpr DlgTemplate kFileOpTemplates[] = {
    {kDlgFileOp, 317, 193, kWizardControls},
    {kDlgFileOpIntro, 317, 165, kIntroControls, kDlgChild},
    {kDlgFileOpFile, 317, 165, kFileControls, kDlgChild},
    {kDlgFileOpFileValid, 317, 165, kFileValidControls, kDlgChild},
    {kDlgFileOpCertSign, 317, 165, kCertSignControls, kDlgChild},
    {kDlgFileOpCertCrypt, 317, 165, kCertCryptControls, kDlgChild},
};

std::once_flag templatesInstalled;

// Texts by operation: sign, verify, encrypt, decrypt.
constexpr uint32_t kTitleTexts[] = {AdminText::kSign, AdminText::kVerify, AdminText::kEncrypt,
                                    AdminText::kDecrypt};
constexpr uint32_t kIntroTexts[] = {AdminText::kSignIntro, AdminText::kVerifyIntro, AdminText::kEncryptIntro,
                                    AdminText::kDecryptIntro};
constexpr uint32_t kInputTexts[] = {AdminText::kSignInput, AdminText::kVerifyInput, AdminText::kEncryptInput,
                                    AdminText::kDecryptInput};
constexpr uint32_t kOutputTexts[] = {AdminText::kSignOutput, AdminText::kVerifyOutput,
                                     AdminText::kEncryptOutput, AdminText::kDecryptOutput};
constexpr uint32_t kCertTexts[] = {AdminText::kSignCertificate, AdminText::kVerifyCertificate,
                                   AdminText::kEncryptCertificate, AdminText::kDecryptCertificate};
constexpr uint32_t kVerbTexts[] = {AdminText::kButtonSign, AdminText::kButtonVerify,
                                   AdminText::kButtonEncrypt, AdminText::kButtonDecrypt};

// Operations count from 1 and the tables from 0, so encrypt, 3, takes texts[2]. A number outside 1
// to 4 gets the text for signing.
uint32_t ByOperation(const uint32_t (&texts)[4], int operation) {
  return operation >= 1 && operation <= 4 ? texts[operation - 1] : texts[0];
}

bool Crypts(int operation) { return operation == kFileOpEncrypt || operation == kFileOpDecrypt; }

// Null before the window exists and when the page has no such list, as with the algorithms on the
// signing page; callers have to test for it.
QComboBox* DropList(const CDlg& dialog, uint32_t id) {
  CDlgWindow* window = dialog.Widget();
  return window != nullptr ? qobject_cast<QComboBox*>(window->Item(id)) : nullptr;
}

void* BoxParent(WindowHandle window) { return reinterpret_cast<void*>(window); }

}  // namespace

// ---- the page base ----

CFileOpPage::CFileOpPage(uint32_t resourceId, int operation) : CDlg(resourceId, 0), operation_(operation) {
  DlgUseTemplates(templatesInstalled, kFileOpTemplates);
}

bool CFileOpPage::SetWizard(CFileOpWizard* wizard) {
  wizard_ = wizard;
  // Set before Create, which would otherwise make the page without the wizard as its parent.
  parent_ = wizard != nullptr ? wizard->Window() : 0;
  if (!Create()) return false;
  // The pages cover the wizard's area above the etched line.
  if (CDlgWindow* page = Widget()) page->move(0, 0);
  return true;
}

intptr_t CFileOpPage::OnCommand(uintptr_t word, intptr_t control) {
  const uint32_t id = word & 0xFFFF;
  if (wizard_ == nullptr) return 0;
  // Ids 1 and 2, the usual OK and Cancel, are passed on to the wizard, so confirming or cancelling
  // inside a page acts on the whole dialog.
  if (id == 1) return wizard_->OnCommand(kCtlFileOpNext, control);
  if (id == 2) return wizard_->OnCommand(kCtlFileOpCancel, control);
  return 0;
}

// ---- the pages ----

intptr_t CFileOpIntroPage::OnInitDialog() {
  SetItemTextId(kCtlFileOpTitle, ByOperation(kTitleTexts, operation_));
  // Starts from the control's present font, so nothing but the weight changes.
  QFont bold = DlgGetFont(GetItem(kCtlFileOpTitle));
  bold.setBold(true);
  DlgSetFont(bold, GetItem(kCtlFileOpTitle));
  SetItemTextId(kCtlFileOpText, ByOperation(kIntroTexts, operation_));
  return 1;
}

CFileOpFilePage::CFileOpFilePage(int operation, bool input)
    : CFileOpPage(!input && operation == kFileOpVerify ? kDlgFileOpFileValid : kDlgFileOpFile, operation),
      input_(input) {}

intptr_t CFileOpFilePage::OnInitDialog() {
  SetItemTextId(kCtlFileOpText, ByOperation(input_ ? kInputTexts : kOutputTexts, operation_));
  SetItemTextId(kCtlFileOpLabel, AdminText::kPathLabel);
  SetItemText(kCtlFileOpBrowse, "...");
  // Only the template for a verification's output has this control, so its presence tells whether
  // there is a picture to prepare.
  if (CDlgWindow* window = Widget(); window != nullptr && window->Item(kCtlFileOpPicture) != nullptr) {
    // The place stays; the picture is painted there through its mask.
    QWidget* place = window->Item(kCtlFileOpPicture);
    // Hidden so that the empty control does not lie over what OnPaint draws.
    place->hide();
    const QRect area = place->geometry();
    // Right and bottom lie one past the last pixel: a left of 30 and a width of 36 give 66, where
    // QRect::right() would give 65.
    pictureRect_ = {area.left(), area.top(), area.left() + area.width(), area.top() + area.height()};
    std::span<const uint8_t> bytes;
    if (HelperFindResource(nullptr, platform::kResourceBitmap, kFileOpValidBitmap, &bytes) &&
        picture_.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "BMP")) {
      DlgRect size{};
      CreateBitmapPalette(picture_, &palette_, &size);
      CreateBitmapMask(&picture_, &pictureMask_, kTransparentMagenta);
      // The rectangle takes the bitmap's own size in pixels in place of the template's, keeping
      // the upper left corner.
      pictureRect_.right = pictureRect_.left + picture_.width();
      pictureRect_.bottom = pictureRect_.top + picture_.height();
    } else {
      Trace("FileOp - No picture %u", kFileOpValidBitmap);
    }
  }
  return 1;
}

void CFileOpFilePage::OnPaint() {
  // The picture stays null on pages without a place for it and when loading failed; nothing is
  // drawn then.
  if (!picture_.isNull()) DrawTransparentBitmap(window_, picture_, pictureMask_, palette_, pictureRect_);
}

int CFileOpFilePage::OnEnter() {
  char name[kFileOpNameSize] = {};
  // Runs at every entry, also after a failed write, when the model already holds the output path.
  // A name such as "doc.txt.p7s" contains the extension by then and does not get it twice.
  if (wizard_ != nullptr) FileOpMakeOutputName(wizard_->Model(), input_, name, sizeof name);
  SetItemText(kCtlFileOpPath, name);
  return 1;
}

int CFileOpFilePage::OnLeave() {
  char name[kFileOpNameSize] = {};
  GetItemText(kCtlFileOpPath, name, sizeof name);
  if (wizard_ != nullptr) wizard_->SetFileName(input_, name);
  return 1;
}

intptr_t CFileOpFilePage::OnCommand(uintptr_t word, intptr_t control) {
  if ((word & 0xFFFF) != kCtlFileOpBrowse) return CFileOpPage::OnCommand(word, control);
  if (wizard_ == nullptr) return 0;
  char path[kFileOpNameSize] = {};
  // The file dialog starts from the model's name, not from text typed since the page was entered.
  // When it returns false, the field stays as it is.
  FileOpMakeOutputName(wizard_->Model(), input_, path, sizeof path);
  const std::string filter = LanguageText(AdminText::kFilterAllFiles);
  if (HelperFileDialog(window_, "FileOp", input_, filter.c_str(), nullptr, path, sizeof path))
    SetItemText(kCtlFileOpPath, path);
  return 0;
}

CFileOpCertPage::CFileOpCertPage(int operation)
    : CFileOpPage(Crypts(operation) ? kDlgFileOpCertCrypt : kDlgFileOpCertSign, operation),
      certificates_(kFileOpCertificates) {}

intptr_t CFileOpCertPage::OnInitDialog() {
  SetItemTextId(kCtlFileOpText, ByOperation(kCertTexts, operation_));
  SetItemTextId(kCtlFileOpCertLabel, AdminText::kCertificateLabel);
  SetItemTextId(kCtlFileOpView, AdminText::kButtonView);
  if (Crypts(operation_)) {
    SetItemTextId(kCtlFileOpAlgorithmLabel, AdminText::kAlgorithmLabel);
    if (QComboBox* list = DropList(*this, kCtlFileOpAlgorithmList)) {
      // The name is what the user sees; the OID travels as the item's data and is what OnLeave
      // hands to the wizard.
      for (const FileOpAlgorithm& algorithm : kFileOpAlgorithms)
        list->addItem(QString::fromUtf8(algorithm.name), QString::fromUtf8(algorithm.oid));
      // Index 1 of the table, 3DES, is selected at first.
      list->setCurrentIndex(static_cast<int>(kFileOpDefaultAlgorithm));
    }
    // Decrypting shares the template with encrypting, so the algorithm controls exist and are
    // merely hidden. The list still has a selection that OnLeave passes on, but RunOperation sends
    // an algorithm only when encrypting.
    if (operation_ == kFileOpDecrypt) {
      for (uint32_t id : {kCtlFileOpAlgorithmLabel, kCtlFileOpAlgorithmList})
        if (QWidget* item = Widget() != nullptr ? Widget()->Item(id) : nullptr) item->hide();
    }
  }
  return 1;
}

int CFileOpCertPage::SetCertificates(const CertItemPtr* certificates, size_t count) {
  for (CertItemPtr& place : certificates_) place.reset();
  const size_t taken = count < kFileOpCertificates ? count : kFileOpCertificates;
  // The page keeps duplicates, so its list stays valid when the model drops its own certificates
  // on the next read. A null table simply empties the list.
  for (size_t i = 0; certificates != nullptr && i < taken; ++i)
    if (certificates[i] != nullptr) certificates_[i].reset(CertItemDuplicate(certificates[i].get()));
  FillList();
  return 1;
}

void CFileOpCertPage::FillCertificates() {
  for (CertItemPtr& place : certificates_) place.reset();
  if (wizard_ != nullptr)
    FileOpFillCertificates(wizard_->App(), operation_, certificates_.data(), certificates_.size());
  FillList();
}

void CFileOpCertPage::FillList() {
  QComboBox* list = DropList(*this, kCtlFileOpCertList);
  if (list == nullptr) return;
  // Read before clear, which loses the selection. It is remembered as a position, so after a
  // change of certificates the same position may show a different one.
  const int selected = list->currentIndex();
  list->clear();
  for (size_t i = 0; i < certificates_.size(); ++i) {
    if (certificates_[i] == nullptr) continue;
    char name[kTextSize] = {};
    CertItemGetDisplayName(certificates_[i].get(), name, sizeof name);
    // The data is the place in certificates_, because empty places are left out of the list: with
    // places 0 and 2 filled, the second entry has position 1 but data 2.
    list->addItem(QString::fromUtf8(name), QVariant::fromValue(static_cast<qulonglong>(i)));
  }
  const int position = selected >= 0 ? selected : 0;
  // A remembered position 2 in a list that now has two entries falls back to 0; an empty list gets
  // -1, no selection.
  list->setCurrentIndex(position < list->count() ? position : (list->count() > 0 ? 0 : -1));
}

const CertItem* CFileOpCertPage::Selected() const {
  QComboBox* list = DropList(*this, kCtlFileOpCertList);
  if (list == nullptr || list->currentIndex() < 0) return nullptr;
  const size_t place = static_cast<size_t>(list->currentData().toULongLong());
  // The pointer belongs to the page and holds until certificates_ is filled again; a caller that
  // needs it longer has to duplicate it.
  return place < certificates_.size() ? certificates_[place].get() : nullptr;
}

int CFileOpCertPage::OnEnter() {
  // Signing and encrypting fetch the list anew at each entry. For verify and decrypt OnNext has
  // already set the message's certificates, which must not be replaced here.
  if (operation_ == kFileOpSign || operation_ == kFileOpEncrypt) FillCertificates();
  return 1;
}

int CFileOpCertPage::OnLeave() {
  std::string algorithm;
  if (QComboBox* list = DropList(*this, kCtlFileOpAlgorithmList);
      list != nullptr && list->currentIndex() >= 0)
    algorithm = list->currentData().toString().toStdString();
  if (wizard_ != nullptr)
    wizard_->SetCertificate(algorithm.empty() ? nullptr : algorithm.c_str(), Selected());
  return 1;
}

intptr_t CFileOpCertPage::OnCommand(uintptr_t word, intptr_t control) {
  if ((word & 0xFFFF) != kCtlFileOpView) return CFileOpPage::OnCommand(word, control);
  if (const CertItem* item = Selected()) CertificateView(item);
  return 0;
}

// ---- the wizard ----

CFileOpWizard::CFileOpWizard(CAdminApp& app, int operation, const char* fileName)
    : CDlg(kDlgFileOp, 0), app_(app), model_(operation, fileName, FileOpReadSettings()) {
  DlgUseTemplates(templatesInstalled, kFileOpTemplates);
}

CFileOpWizard::~CFileOpWizard() {
  // The pages hold a plain pointer to this wizard, so they go while its members and window base
  // still exist.
  for (auto& page : pages_) page.reset();
}

intptr_t CFileOpWizard::OnInitDialog() {
  const int operation = model_.Operation();
  SetTitle(ByOperation(kTitleTexts, operation));
  // The index is the page number used throughout: OnNext casts page 2 to the certificate page, and
  // UpdateButtons and OnNext treat 3 as the last one.
  pages_[0] = std::make_unique<CFileOpIntroPage>(operation);
  pages_[1] = std::make_unique<CFileOpFilePage>(operation, true);
  pages_[2] = std::make_unique<CFileOpCertPage>(operation);
  pages_[3] = std::make_unique<CFileOpFilePage>(operation, false);
  for (auto& page : pages_) {
    if (!page->SetWizard(this)) {
      Trace("FileOp - Failed to create page %u", page->ResourceId());
      // One page that cannot be created ends the wizard as cancelled, since OnNext and Enter count
      // on having all four.
      EndDialog(2);
      return 1;
    }
    // Created hidden, as the four lie over one another at the same spot; the first is shown after
    // the loop.
    page->Show(SW_HIDE);
  }
  pages_[0]->Show(SW_SHOW);
  current_ = 0;
  // A PIN prompt of the main library opens over the wizard.
  app_.SetParentWnd(window_);
  UpdateButtons();
  DlgCenterWindow(window_);
  return 1;
}

void CFileOpWizard::UpdateButtons() {
  uint32_t next = AdminText::kButtonNext;
  // On the certificate page this button starts the operation itself, so it carries the verb.
  if (current_ == 2) next = ByOperation(kVerbTexts, model_.Operation());
  if (current_ == 3) next = AdminText::kButtonFinish;
  SetItemTextId(kCtlFileOpNext, next);
  SetItemTextId(kCtlFileOpBack, AdminText::kButtonBack);
  SetItemTextId(kCtlFileOpCancel, AdminText::kButtonCancel);
  if (CDlgWindow* window = Widget()) {
    if (QWidget* back = window->Item(kCtlFileOpBack)) {
      back->setVisible(current_ != 0);
      // On the last page Back stays visible but disabled: the model's data is already the result,
      // and going back would run the operation on its own output.
      back->setEnabled(current_ != 3);
    }
  }
  // Comes after the texts are set, because it measures them.
  FitButtons();
}

// Next, whose text changes with the page and the language ("&Verschlüsseln"),
// grows to the left from its right edge when its text is wider than the
// template's button, and moves Back left by as much, keeping their gap.
void CFileOpWizard::FitButtons() {
  CDlgWindow* window = Widget();
  if (window == nullptr) return;
  const DlgBaseUnits base = DlgBaseUnitsOf(window->font());
  int right = 0, gap = 0;
  // Next comes first, since Back's right edge depends on where Next ends up. Example in pixels:
  // Next at 402, 100 wide, needs 130 and so moves to 372. With Back ending at 400 the gap is 2, so
  // Back's right edge becomes min(372 - 2, 400) = 370 and it moves from 300 to 270.
  for (uint32_t id : {kCtlFileOpNext, kCtlFileOpBack}) {
    auto* button = qobject_cast<QAbstractButton*>(window->Item(id));
    const DlgControl* control = window->Control(id);
    if (button == nullptr || control == nullptr) return;
    // Measured from the template and not from the button's present place, so repeated calls do not
    // drift and a shorter text brings the old size back.
    const int left = DlgUnitsToPixelsX(control->x, base), width = DlgUnitsToPixelsX(control->cx, base);
    right = id == kCtlFileOpNext ? left + width : std::min(right - gap, left + width);
    QString text = button->text();
    // The '&' marks the shortcut letter and is not drawn as such, so it must not count in the
    // width.
    text.remove('&');
    const int needed = std::max(width, button->fontMetrics().horizontalAdvance(text) + kButtonTextMargin);
    button->setGeometry(right - needed, button->y(), needed, button->height());
    if (id == kCtlFileOpNext) {
      const DlgControl* back = window->Control(kCtlFileOpBack);
      gap = back != nullptr ? left - DlgUnitsToPixelsX(back->x + back->cx, base) : 0;
      // Taken after setGeometry, so this is the new left edge of Next.
      right = button->x();
    }
  }
}

intptr_t CFileOpWizard::OnCommand(uintptr_t word, intptr_t control) {
  const uint32_t id = word & 0xFFFF;
  // Id 1 counts as Next here as well, the same way the pages pass it on.
  if (id == kCtlFileOpNext || id == 1) {
    OnNext();
    return 0;
  }
  if (id == kCtlFileOpBack) {
    OnBack();
    return 0;
  }
  if (id == kCtlFileOpCancel) {
    EndDialog(2);
    return 0;
  }
  return CDlg::OnCommand(word, control);
}

void CFileOpWizard::OnClose() {
  EndDialog(2);
  closed_ = true;
}

void CFileOpWizard::ShowErrors(const std::vector<uint32_t>& errors) {
  for (uint32_t error : errors) MessageBoxError(BoxParent(window_), error);
}

void CFileOpWizard::Enter(int previous) {
  // After an error previous equals current_, and the page stays visible while OnEnter fills it
  // again from the model.
  if (previous != current_ && pages_[previous] != nullptr) pages_[previous]->Show(SW_HIDE);
  // Filled before it is shown, so the user does not see the old contents first.
  pages_[current_]->OnEnter();
  UpdateButtons();
  pages_[current_]->Show(SW_SHOW);
}

void CFileOpWizard::OnNext() {
  CFileOpPage* page = pages_[current_].get();
  if (page == nullptr || Ended()) return;
  // From here on every return has to be preceded by EndWaitCursor.
  BeginWaitCursor();
  // Has to come before the switch: the file name and certificate used by the model's steps are put
  // there by OnLeave. A 0 keeps the page open.
  if (page->OnLeave() == 0) {
    EndWaitCursor();
    return;
  }
  const int previous = current_;
  const int operation = model_.Operation();
  switch (current_) {
    case 0:
      current_ = 1;
      break;
    case 1:
      if (const uint32_t error = model_.ReadInput(app_); error != 0) {
        // current_ is left alone on an error, so Enter below shows the same page again.
        ShowErrors({error});
      } else {
        if (operation == kFileOpVerify || operation == kFileOpDecrypt) {
          // The list is handed over before Enter shows the page, whose OnEnter does not fill it
          // for these two operations.
          static_cast<CFileOpCertPage*>(pages_[2].get())
              ->SetCertificates(model_.MessageCertificates().data(), kFileOpCertificates);
        }
        current_ = 2;
      }
      break;
    case 2:
      // A failed operation leaves the input loaded, so the user can pick another certificate and
      // press the button again.
      if (const std::vector<uint32_t> errors = model_.RunOperation(app_); !errors.empty()) {
        ShowErrors(errors);
      } else {
        current_ = 3;
      }
      break;
    default:
      // Page 3. Anything but yes returns without Enter, so the path stays in the field just as it
      // was typed.
      if (HelperFileExists(model_.FileName().c_str()) &&
          MessageBoxQuestion(window_, AdminText::kAskReplaceFile, "") != kAnswerYes) {
        EndWaitCursor();
        return;
      }
      if (const uint32_t error = model_.WriteOutput(); error != 0) {
        ShowErrors({error});
      } else {
        EndWaitCursor();
        EndDialog(1);
        return;
      }
      break;
  }
  Enter(previous);
  EndWaitCursor();
}

void CFileOpWizard::OnBack() {
  // Pages 0 and 3 have no way back, matching what UpdateButtons shows.
  if (current_ != 1 && current_ != 2) return;
  CFileOpPage* page = pages_[current_].get();
  // OnLeave is not called on the way back, so changes made on this page do not reach the model;
  // the page can refuse by answering 0.
  if (page == nullptr || page->OnBack() == 0) return;
  const int previous = current_;
  --current_;
  Enter(previous);
}

int FileOpRun(int operation, const char* fileName) {
  CAdminApp* app = TheAdminApp();
  // Without an application object or with an operation outside 1 to 4 the answer is 2, the same as
  // for a cancelled wizard.
  if (app == nullptr || operation < kFileOpSign || operation > kFileOpDecrypt) return 2;
  Trace("FileOp - Run %d ...", operation);
  int result = 2;
  {
    CFileOpWizard wizard(*app, operation, fileName);
    result = wizard.DoModal() == 1 ? 1 : 2;
    // The main library's dialogs have no parent once the wizard is gone.
    app->SetParentWnd(0);
  }
  Trace("FileOp - Run %d ... (%d)", operation, result);
  return result;
}
