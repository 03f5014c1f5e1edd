/*
 * Waits for a card: a certificate is looked up by thumbprint in the MY store, its name is shown,
 * and the present tokens are searched from a timer until one matches. The lookup runs once, in the
 * constructor, and the destructor frees the result; without a certificate OnInitDialog ends the
 * dialog before a timer starts. Each search stops its timer and, on a miss, starts the next. View
 * writes the encoding to a temporary file and opens it. DlgInsertCard picks between the plain form
 * and the one with a picture.
 */
#include "main/dialogs/dlg_insert_card.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/trace.h"
#include "common/capi/cert_item.h"
#include "common/capi/helper_csp.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "main/dialogs/dlg_show.h"
#include "main/dialogs/res/text_ids.h"
#include "main/ui/dlg_geometry.h"
#include "main/ui/dlg_template.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace {

constexpr uint32_t kCtlHeading = 354, kCtlExplanation = 317;
constexpr size_t kReferenceDigits = 40;
constexpr size_t kNameSize = 512;
// The picture starts this many pixels below the dialog's top.
constexpr int kPictureTop = 72;

using K = DlgControlKind;
// Neither form has a default button, in keeping with the empty OnOK.
constexpr DlgControl kInsertCard[] = {
    {kCtlInsertText, K::kStatic, 7, 7, 236, 18},
    {kCtlInsertName, K::kEdit, 7, 28, 236, 12, kDlgReadOnly},
    {kCtlInsertView, K::kButton, 83, 52, 50, 14},
    {2, K::kButton, 138, 52, 50, 14},
    {9, K::kButton, 193, 52, 50, 14},
};
// The base OnInitDialog also sets the texts of 462 and 343, which this form lacks;
// CDlgInsertCardEx sets its heading and explanation.
constexpr DlgControl kInsertCardPicture[] = {
    {kCtlHeading, K::kStatic, 7, 6, 226, 12},
    {1001, K::kSeparator, 7, 20, 226, 2},
    {kCtlExplanation, K::kStatic, 7, 25, 226, 18},
    {1002, K::kSeparator, 7, 150, 226, 2},
    {kCtlInsertView, K::kButton, 73, 156, 50, 14},
    {2, K::kButton, 128, 156, 50, 14},
    {9, K::kButton, 183, 156, 50, 14},
};
constexpr DlgTemplate kTemplates[] = {
    {kDlgInsertCard, 250, 74, kInsertCard},
    {kDlgInsertCardPicture, 240, 175, kInsertCardPicture},
};

// Only a whole thumbprint names a certificate: a shorter text would match
// the first certificate whose thumbprint begins with it. It may be followed
// by a blank and more, as in the key-container names of moved certificates
// ("<thumbprint> (<slot>)").
bool ThumbprintOf(const char* reference, std::string* thumbprint) {
  // With at least 40 characters known, reading reference[40] below reaches the terminator at
  // worst.
  if (reference == nullptr || std::strlen(reference) < kReferenceDigits) return false;
  for (size_t i = 0; i < kReferenceDigits; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(reference[i])) == 0) return false;
  }
  // Forty digits followed by " (2)" pass; a forty-first digit fails, so a longer hexadecimal name
  // is not cut down to a thumbprint.
  if (reference[kReferenceDigits] != '\0' && reference[kReferenceDigits] != ' ') return false;
  thumbprint->assign(reference, kReferenceDigits);
  return true;
}

CertItem* FindInMy(const char* reference) {
  std::string thumbprint;
  if (!ThumbprintOf(reference, &thumbprint)) {
    Trace("DlgInsertCard - Not a certificate thumbprint");
    return nullptr;
  }
  // The result belongs to the caller: the constructor keeps it and the destructor frees it.
  HelperCspContext context = HelperCspFindCertificate("MY", thumbprint.c_str(), nullptr, 0);
  return context ? CertItemCreate(context->Der().data(), context->Der().size()) : nullptr;
}

// A new file of the user's own, never one planted under the name: an old one
// of that name is removed first and the new one made exclusively without
// following links.
bool WriteNew(const std::string& path, const uint8_t* data, size_t length) {
  // A failed unlink needs no test: if the old file is still there, O_EXCL makes open fail and the
  // result is false.
  unlink(path.c_str());
  platform::CFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Closing counts as part of the write, because some write errors are reported only then.
  return fd.Valid() && platform::WriteAll(fd.get(), {reinterpret_cast<const char*>(data), length}) &&
         fd.Close();
}

}  // namespace

std::string InsertCardViewFile(uint8_t counter) {
  const BrandInfo brand = Brand();
  const std::string folder = platform::PrivateTempFolder(brand.prefix);
  // The empty path tells View that there is no folder, and it then writes nothing.
  if (folder.empty()) return {};
  char name[32];
  // 7 gives 07 and 123 gives 23, so names come round again and WriteNew replaces the older file.
  std::snprintf(name, sizeof name, "%sic%d%d.cer", brand.tempPrefix.c_str(), counter / 10 % 10, counter % 10);
  return platform::WithSeparator(folder) + name;
}

CDlgInsertCard::CDlgInsertCard(WindowHandle parent, const char* reference)
    : CDlg(kDlgInsertCard, parent), certificate_(FindInMy(reference)) {
  static std::once_flag once;
  DlgUseTemplates(once, kTemplates);
  helpKey_ = "InsertCard";
}

CDlgInsertCard::~CDlgInsertCard() { CertItemFree(certificate_); }

bool CDlgInsertCard::Der(const uint8_t** der, size_t* length) const {
  return CertItemGetEncoding(certificate_, der, length);
}

intptr_t CDlgInsertCard::OnInitDialog() {
  SetTitle(DialogText::kInsertCard);
  SetItemTextId(2, DialogText::kButtonCancel);
  SetItemTextId(9, DialogText::kButtonHelp);
  SetItemTextId(kCtlInsertView, DialogText::kButtonView);
  SetItemTextId(kCtlInsertText, DialogText::kInsertCardPrompt);
  // Cancelling also gives 2, so the caller cannot tell a missing certificate from a cancel.
  if (certificate_ == nullptr) {
    EndDialog(2);
    return 1;
  }
  char name[kNameSize] = {};
  CertItemGetDisplayName(certificate_, name, sizeof name);
  SetItemText(kCtlInsertName, name);
  // The first search runs from the timer, not here, so setting up the dialog does not wait for the
  // tokens.
  SetTimer(kInsertFirstTimer, kInsertFirstTimer);
  return 1;
}

void CDlgInsertCard::OnOK() {}

void CDlgInsertCard::OnTimer(uint32_t timerId) {
  if (timerId != kInsertFirstTimer && timerId != kInsertTimer) return;
  // Stopping the timer first keeps further ticks from piling up during a slow search; a miss
  // starts kInsertTimer below.
  KillTimer(timerId);
  const bool first = timerId == kInsertFirstTimer;
  if (first) BeginWaitCursor();
  const uint8_t* der = nullptr;
  size_t length = 0;
  PinDialogContext found;
  if (Der(&der, &length) && HelperPkcs11FindCertificateSlot(&found, der, length)) {
    foundSlot_ = found.slot;
    EndDialog(1);
    return;
  }
  if (first) EndWaitCursor();
  SetTimer(kInsertTimer, kInsertTimer);
}

intptr_t CDlgInsertCard::OnCommand(uintptr_t word, intptr_t control) {
  // The low 16 bits of word carry the control's id.
  if ((word & 0xFFFF) == kCtlInsertView) View();
  return CDlg::OnCommand(word, control);
}

void CDlgInsertCard::View() {
  const uint8_t* der = nullptr;
  size_t length = 0;
  if (!Der(&der, &length)) return;
  // Incremented before use, so the first view is numbered 01.
  lastView_ = InsertCardViewFile(++views_);
  if (lastView_.empty() || !WriteNew(lastView_, der, length)) {
    Trace("DlgInsertCard - Failed to write '%s'", lastView_.c_str());
    return;
  }
  HelperOpenDocument(lastView_.c_str(), false);
}

CDlgInsertCardEx::CDlgInsertCardEx(WindowHandle parent, const char* reference)
    : CDlgInsertCard(parent, reference) {
  const uint8_t* der = nullptr;
  size_t length = 0;
  if (!Der(&der, &length) || !picture_.Load(der, length)) return;
  // Reached only once the picture has loaded; otherwise the plain template and the base class's
  // help key stay.
  resourceId_ = kDlgInsertCardPicture;
  helpKey_ = "InsertCardEx";
}

intptr_t CDlgInsertCardEx::OnInitDialog() {
  CDlgInsertCard::OnInitDialog();
  // The base class may already have ended the dialog, and without a picture the plain template
  // lacks the controls set below.
  if (!picture_.Loaded() || Ended()) return 1;
  const uint8_t* der = nullptr;
  size_t length = 0;
  if (Der(&der, &length)) picture_.ReadTexts(der, length);
  SetItemTextId(kCtlHeading, DialogText::kInsertCard);
  DlgEnlargeFont(GetItem(kCtlHeading), 0);
  SetItemTextId(kCtlExplanation, DialogText::kInsertCardPicturePrompt);
  picture_.Place(*this, kPictureTop);
  return 1;
}

void CDlgInsertCardEx::OnPaint() { picture_.Paint(*this); }

int DlgInsertCard(WindowHandle parent, const char* reference) {
  DlgTraceEnter("DlgInsertCard");
  std::unique_ptr<CDlgInsertCard> dialog;
  if (DlgAdvancedForm()) {
    dialog = std::make_unique<CDlgInsertCardEx>(parent, reference);
  } else {
    dialog = std::make_unique<CDlgInsertCard>(parent, reference);
  }
  const int result = dialog->DoModal();
  DlgInvalidateParent(parent);
  return DlgTraceLeave("DlgInsertCard", result);
}
