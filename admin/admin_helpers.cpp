/*
 * Small services behind the administration program's windows: reading an e-mail address out of a
 * certificate, asking a question, starting the mail program and running the file dialog. Callers
 * pass plain C strings and buffers; a result is cut or refused when it does not fit. The functions
 * stand alone except for the file dialog, which takes its patterns from HelperFilterPatterns and
 * completes the choice with HelperWithDefaultExtension. The mail program's name and the dialog
 * hook are process-wide, and the name is read and set under a lock.
 */
#include "admin/admin_helpers.h"

#include <QDir>
#include <QFileDialog>
#include <QWidget>
#include <cstring>
#include <mutex>

#include "admin/res/text_ids.h"
#include "common/base/config.h"
#include "common/base/language.h"
#include "common/base/message_box.h"
#include "common/base/trace.h"
#include "common/capi/cert_context.h"
#include "common/capi/helper_csp.h"
#include "common/der/der.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace {

constexpr const char* kMailProgram = "/usr/bin/xdg-email";
// A mail program still running after this long has shown its window: the
// mail counts as handed over.
constexpr int kMailWaitMs = 10000;
constexpr size_t kLastPathSize = 260;
constexpr const char* kEmailOid = "1.2.840.113549.1.9.1=";
constexpr uint8_t kRfc822Name = 0x81;

std::mutex mailLock;
HelperFileDialogHook fileDialogHook;
std::string mailProgram;

// The first rfc822Name of a subjectAltName extension's OCTET STRING TLV.
std::string AltNameEmail(const uint8_t* extension, size_t length) {
  const uint8_t* octets = nullptr;
  size_t octetsLength = 0;
  size_t head = 0;
  if (DerGetValue(extension, length, &octets, &octetsLength, &head) != kDerOk) return {};
  const uint8_t* names = nullptr;
  size_t namesLength = 0;
  // The extension's OCTET STRING wraps a second TLV, the SEQUENCE of names; this step leaves names
  // and namesLength at its contents.
  if (DerGetValue(octets, octetsLength, &names, &namesLength, &head) != kDerOk) return {};
  while (namesLength > 0) {
    DerValue name;
    if (DerNextElement(&names, &namesLength, &name) != kDerOk) return {};
    // Names of other kinds are passed over. DerNextElement has already moved on, so continue
    // cannot loop in place. An element 81 03 61 40 62 passes and gives "a@b".
    if (name.length < 2 || name.data[0] != kRfc822Name) continue;
    const uint8_t* value = nullptr;
    size_t valueLength = 0;
    if (DerGetValue(name.data, name.length, &value, &valueLength, &head) != kDerOk) return {};
    return std::string(reinterpret_cast<const char*>(value), valueLength);
  }
  return {};
}

// A handle is the address of a QWidget held as a number. Zero and kNoWindow both become a null
// parent.
QWidget* WidgetOf(WindowHandle window) {
  return window != 0 && window != kNoWindow ? reinterpret_cast<QWidget*>(window) : nullptr;
}

}  // namespace

char* CertItemGetEmail(const CertItem* item, char* text, size_t size) {
  if (text == nullptr || size == 0) return nullptr;
  text[0] = '\0';
  if (item == nullptr) return nullptr;
  std::string address;
  const std::string& subject = item->certificate.SubjectText();
  const size_t at = subject.find(kEmailOid);
  // The extension is looked at only when the subject has no e-mail attribute: an attribute with an
  // empty value gives null without trying the alternative names.
  if (at != std::string::npos) {
    address = subject.substr(at + std::strlen(kEmailOid));
  } else {
    const uint8_t* extension = nullptr;
    size_t length = 0;
    if (CertItemGetExtension(item, "2.5.29.17", &extension, &length))
      address = AltNameEmail(extension, length);
  }
  // A name with a NUL inside ends there, as the text it is copied into.
  address.resize(std::strlen(address.c_str()));
  // One byte stays free for the NUL: with size 8 a longer address is cut to 7 bytes. With size 1
  // nothing is left and the result is null.
  if (address.size() > size - 1) address.resize(size - 1);
  std::memcpy(text, address.c_str(), address.size() + 1);
  return address.empty() ? nullptr : text;
}

int MessageBoxQuestion(WindowHandle parent, uint32_t textId, const char* extra) {
  char caption[256];
  if (parent != 0)
    Language().GetString(AdminText::kQuestion, caption, sizeof caption);
  else
    Language().GetTitle(AdminText::kQuestion, caption, sizeof caption);
  // The text's one "%s" takes the extra text; nothing else is a format.
  const std::string text = TextFillIn(LanguageText(textId), "%s", {extra != nullptr ? extra : ""});
  return MessageBoxShow(WidgetOf(parent), text.c_str(), caption, MB_YESNO | MB_ICONQUESTION);
}

const char* HelperListNext(const char* const* list, const char* current) {
  if (list == nullptr) return nullptr;
  if (current == nullptr) return list[0];
  // The first match counts, by pointer or by text, so the entries must differ: in a, b, a, c the
  // step from the second a leads back to b.
  for (size_t i = 0; list[i] != nullptr; ++i)
    if (list[i] == current || std::strcmp(list[i], current) == 0) return list[i + 1];
  return nullptr;
}

bool HelperCspIsDerInStore(const char* storeName, const uint8_t* der, size_t length) {
  if (der == nullptr || length == 0 || storeName == nullptr) return false;
  capi::CertContextPtr context = capi::CCertContext::Create(der, length);
  return context != nullptr && HelperCspIsInStore(storeName, *context);
}

void HelperSetMailProgramForTest(const std::string& program) {
  std::lock_guard<std::mutex> guard(mailLock);
  mailProgram = program;
}

bool HelperSendMail(WindowHandle, const char* recipient, const char* subject, const char* body,
                    const char* const* paths, size_t count) {
  std::string program;
  {
    // Copied under the lock, so that the lock is not held while the program starts and runs for up
    // to ten seconds.
    std::lock_guard<std::mutex> guard(mailLock);
    program = mailProgram.empty() ? kMailProgram : mailProgram;
  }
  // Each text is an argument of its own, so blanks and quotes in it need no escaping. Empty texts
  // are left out together with their option.
  std::vector<std::string> arguments;
  if (subject != nullptr && *subject != '\0') arguments.insert(arguments.end(), {"--subject", subject});
  if (body != nullptr && *body != '\0') arguments.insert(arguments.end(), {"--body", body});
  for (size_t i = 0; i < count; ++i)
    if (paths != nullptr && paths[i] != nullptr && *paths[i] != '\0')
      arguments.insert(arguments.end(), {"--attach", paths[i]});
  if (recipient != nullptr && *recipient != '\0') arguments.emplace_back(recipient);
  platform::CProcess process;
  if (!process.Start(program, arguments)) {
    Trace("Helper - Failed to load MAPI");
    return false;
  }
  int status = 0;
  if (!process.Wait(kMailWaitMs, &status)) {
    process.Release();
    Trace("Helper - File sent by mail");
    return true;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 0) {
    Trace("Helper - File sent by mail");
    return true;
  }
  Trace("Helper - Failed to send mail (%d)", code);
  return false;
}

void HelperSetFileDialogHookForTest(HelperFileDialogHook hook) { fileDialogHook = std::move(hook); }

std::string HelperFilterPatterns(const char* filter) {
  const std::string text = filter != nullptr ? filter : "";
  const size_t open = text.rfind('(');
  // At least one character must follow the '(', as the last one is dropped as the closing ')'.
  // "Keys (*.pfx)" gives "*.pfx".
  if (open == std::string::npos || text.size() < open + 2) return "*.*";
  return text.substr(open + 1, text.size() - open - 2);
}

std::string HelperWithDefaultExtension(const std::string& path, const char* extension) {
  if (extension == nullptr || *extension == '\0') return path;
  const size_t slash = path.rfind('/');
  // Only the file name is searched, so a dot in a folder does not count: "/a.b/key" with "pfx"
  // becomes "/a.b/key.pfx", while "/a/key.old" stays.
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.find('.') != std::string::npos) return path;
  return path + "." + extension;
}

// path is written only on success; after a cancel or a choice that does not fit it still holds the
// proposed name.
bool HelperFileDialog(WindowHandle owner, const char* key, bool open, const char* filter,
                      const char* extension, char* path, size_t size) {
  if (path == nullptr || size == 0) return false;
  const std::string text = filter != nullptr ? filter : "";
  std::string patterns = HelperFilterPatterns(filter);
  // "*.*" is every file on Windows; here that is "*".
  if (patterns == "*.*") patterns = "*";
  for (char& c : patterns)
    if (c == ';') c = ' ';
  const size_t open_ = text.rfind('(');
  std::string description = open_ == std::string::npos ? text : text.substr(0, open_);
  while (!description.empty() && description.back() == ' ') description.pop_back();
  // Qt takes the patterns separated by blanks: "Keys (*.pfx;*.p12)" becomes "Keys (*.pfx *.p12)".
  const QString qtFilter = QString::fromStdString(description + " (" + patterns + ")");

  std::string folder;
  const bool hasKey = key != nullptr && *key != '\0';
  if (hasKey) {
    char last[kLastPathSize] = {};
    if (ConfigGetString("Last Path", key, last, sizeof last) == kConfigOk && last[0] != '\0') folder = last;
  }
  // A remembered folder that is gone is no place to start.
  if (folder.empty() || !QDir(QString::fromStdString(folder)).exists()) folder = platform::UserHomeFolder();

  std::string chosen;
  // The hook replaces just the window: storing the folder, the extension and the length check
  // below apply to its answer too.
  if (fileDialogHook) {
    chosen = path;
    if (!fileDialogHook(open, &chosen)) return false;
  } else {
    QFileDialog dialog(WidgetOf(owner));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    // The callers ask their own question before replacing a file.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog.setAttribute(Qt::WA_QuitOnClose, false);
    dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog.setFileMode(open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog.setNameFilter(qtFilter);
    dialog.setDirectory(QString::fromStdString(folder));
    if (path[0] != '\0') dialog.selectFile(QString::fromUtf8(path));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    chosen = dialog.selectedFiles().first().toStdString();
  }
  // Stored before the length check, so a choice too long for path still sets the next starting
  // folder.
  if (hasKey) {
    const size_t slash = chosen.rfind('/');
    if (slash != std::string::npos) ConfigSetString("Last Path", key, chosen.substr(0, slash).c_str());
  }
  chosen = HelperWithDefaultExtension(chosen, extension);
  if (chosen.size() > size - 1) return false;
  std::memcpy(path, chosen.c_str(), chosen.size() + 1);
  return true;
}
