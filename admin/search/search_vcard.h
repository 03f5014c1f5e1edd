// vCard 2.1 files of found certificates: the card's text, the file name
// proposed for it and the export of several certificates one after the
// other through the save dialog.
#pragma once

#include <cstddef>
#include <string>

#include "common/capi/cert_item.h"
#include "platform/ui.h"

// The whole card: CR LF line ends, N only for a common name with a blank,
// FN, ORG, the certificate in base64 lines of 64 characters indented by
// four blanks and ended by two empty lines, EMAIL. Control characters in
// the subject's values become blanks, so no value can start a line of its
// own. Empty for no item.
std::string SearchVCardText(const CertItem* item);

// True when the whole file was written.
bool SearchWriteVCard(const char* path, const CertItem* item);

// The common name and ".vcf", without "/" and leading dots so that the
// name cannot leave the dialog's folder; empty without a common name.
std::string SearchVCardFileName(const CertItem* item);

// One save dialog for each certificate in order (key "SearchCert",
// extension "vcf"); Cancel skips that certificate, an existing file is
// replaced only after the question, a failed write shows its error and
// the dialog again. The number of files written.
size_t SearchExportVCards(WindowHandle owner, const CertItem* const* items, size_t count);
