/*
 * Builds a vCard from a certificate's subject and encoding and saves one file per certificate. The
 * whole text is made in memory first; an empty text means that there is nothing to write, and the
 * writer answers it with false. The export loop proposes a name, asks for a path, confirms a
 * replacement and writes, staying with one certificate until its file is written or its dialog is
 * cancelled.
 */
#include "admin/search/search_vcard.h"

#include <sys/stat.h>

#include <new>
#include <vector>

#include "admin/admin_helpers.h"
#include "admin/res/text_ids.h"
#include "common/base/encode.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/message_box.h"
#include "common/capi/cert_text.h"

namespace {

constexpr size_t kValueSize = 1024;
constexpr size_t kKeyLineLength = 64;
constexpr int kAnswerYes = 6;

std::string Attribute(const std::string& subject, const char* oid) {
  char value[kValueSize] = {};
  if (!CertItemGetNameAttribute(subject.c_str(), oid, value, sizeof value)) return {};
  std::string text = value;
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned byte matters: in a signed char, bytes from 0x80 up are negative and would count
    // as below 0x20, so accented letters would turn into blanks.
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  // A value that ended in a line break has no trailing blanks either.
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string Subject(const CertItem* item) { return CertUtf8ToAnsi(item->certificate.SubjectText()); }

bool FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string SearchVCardText(const CertItem* item) {
  const uint8_t* der = nullptr;
  size_t length = 0;
  if (item == nullptr || !CertItemGetEncoding(item, &der, &length)) return {};
  const std::string subject = Subject(item);
  const std::string name = Attribute(subject, "2.5.4.3");
  const std::string organisation = Attribute(subject, "2.5.4.10");
  const std::string email = Attribute(subject, "1.2.840.113549.1.9.1");

  // Four characters for each started group of three bytes, and one for the end: 1000 bytes need 4
  // * 334 + 1 = 1337.
  std::vector<char> base64(4 * ((length + 2) / 3) + 1);
  if (Base64Encode(base64.data(), base64.size(), der, length) < 0) return {};
  const std::string key = base64.data();

  std::string text = "BEGIN:VCARD\r\nVERSION:2.1\r\n";
  // The last blank parts the name: "First Middle Last" gives "N:Last;First Middle", while FN keeps
  // it as it is.
  const size_t blank = name.rfind(' ');
  if (blank != std::string::npos)
    text += "N:" + name.substr(blank + 1) + ";" + name.substr(0, blank) + "\r\n";
  if (!name.empty()) text += "FN:" + name + "\r\n";
  if (!organisation.empty()) text += "ORG:" + organisation + "\r\n";
  text += "KEY;X509;ENCODING=BASE64:\r\n";
  for (size_t at = 0; at < key.size(); at += kKeyLineLength)
    text += "    " + key.substr(at, kKeyLineLength) + "\r\n";
  text += "\r\n\r\n";
  if (!email.empty()) text += "EMAIL;PREF;INTERNET:" + email + "\r\n";
  text += "END:VCARD\r\n";
  return text;
}

bool SearchWriteVCard(const char* path, const CertItem* item) {
  if (path == nullptr || *path == '\0') return false;
  try {
    const std::string text = SearchVCardText(item);
    return !text.empty() && HelperWriteFile(text.data(), text.size(), path);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::string SearchVCardFileName(const CertItem* item) {
  if (item == nullptr) return {};
  const std::string name = Attribute(Subject(item), "2.5.4.3");
  std::string file;
  // Dots go only while nothing has been kept: "..a/b.c" becomes "ab.c", and a name of dots alone
  // ends up empty.
  for (char c : name)
    if (c != '/' && c != '\0' && (c != '.' || !file.empty())) file += c;
  return file.empty() ? std::string() : file + ".vcf";
}

size_t SearchExportVCards(WindowHandle owner, const CertItem* const* items, size_t count) {
  if (items == nullptr) return 0;
  const std::string filter = LanguageText(AdminText::kFilterVcard);
  void* parent = owner != 0 && owner != kNoWindow ? reinterpret_cast<void*>(owner) : nullptr;
  size_t written = 0;
  for (size_t i = 0; i < count; ++i) {
    const CertItem* item = items[i];
    if (item == nullptr) continue;
    const std::string proposed = SearchVCardFileName(item);
    for (;;) {
      char path[4096] = {};
      // copy writes no terminator; the zeroed array supplies it. A name too long for the buffer is
      // not proposed at all.
      if (proposed.size() < sizeof path) proposed.copy(path, proposed.size());
      // Leaves the inner loop only, so the next certificate still gets its dialog.
      if (!HelperFileDialog(owner, "SearchCert", false, filter.c_str(), "vcf", path, sizeof path)) break;
      if (FileExists(path) && MessageBoxQuestion(owner, AdminText::kAskReplaceFile, "") != kAnswerYes)
        continue;
      if (SearchWriteVCard(path, item)) {
        ++written;
        break;
      }
      MessageBoxError(parent, AdminText::kSaveFailed);
    }
  }
  return written;
}
