/*
 * One transfer runs on a worker thread while the UI thread only watches it. OnInitDialog calls
 * OnOK, which fills the shared Transfer record, starts the worker and sets a timer; the worker's
 * HTTP call reports through Progress and Report, and Show draws the latest figures on the UI
 * thread. OnCancel merely raises a flag that Progress passes back to the HTTP call, and OnTimer
 * ends the dialog once the worker has finished. DlgDownload chooses between this dialog and a
 * direct call, and DownloadCommand feeds it from a command line.
 */
#include "main/dialogs/dlg_download.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/thread.h"
#include "common/base/trace.h"
#include "common/net/http.h"
#include "main/dialogs/dlg_show.h"
#include "main/dialogs/res/text_ids.h"
#include "main/ui/dlg_template.h"
#include "main/ui/dlg_window.h"

namespace {

// The buffer sizes for one option value. A 64-bit size has at most 20 decimal digits, so 32 bytes
// hold it with its terminator.
constexpr size_t kOptionSize = 4096;
constexpr size_t kNumberSize = 32;

// The text and the bar leave 7 units on each side (7 + 226 + 7 = 240), and the button is centred:
// 95 + 50 / 2 = 120. The button's id 2 is also the result the dialog ends with when cancelled.
constexpr DlgControl kDownloadControls[] = {
    {kCtlDownloadText, DlgControlKind::kStatic, 7, 7, 226, 17, kDlgNoPrefix},
    {kCtlDownloadProgress, DlgControlKind::kProgress, 7, 26, 226, 10},
    {2, DlgControlKind::kButton, 95, 41, 50, 14},
};

constexpr DlgTemplate kDownloadTemplates[] = {
    {kDlgDownload, 240, 60, kDownloadControls},
};

std::once_flag templatesInstalled;

// A length modifier of a conversion: l, ll, I64.
size_t LengthModifier(const char* at) {
  // The two-letter form is tested before the single l; otherwise "%lld" would be taken as modifier
  // l with conversion l and be left unfilled. So "lld" gives 2, "I64u" 3, "ld" 1 and "d" 0.
  if (std::strncmp(at, "ll", 2) == 0 || std::strncmp(at, "I64", 3) == 0) return at[0] == 'I' ? 3 : 2;
  return at[0] == 'l' ? 1 : 0;
}

// A password copy that is wiped when it goes.
class CPasswordCopy {
 public:
  // A null text becomes an empty string: the terminator is added in either case, so c_str() always
  // points at a terminated string.
  explicit CPasswordCopy(const char* text) {
    if (text != nullptr) bytes_.assign(text, text + std::strlen(text));
    bytes_.push_back('\0');
  }
  ~CPasswordCopy() { HelperWipe(bytes_.data(), bytes_.size()); }
  CPasswordCopy(const CPasswordCopy&) = delete;
  CPasswordCopy& operator=(const CPasswordCopy&) = delete;
  const char* c_str() const { return bytes_.data(); }

 private:
  std::vector<char> bytes_;
};

}  // namespace

// With 50 of 200 bytes done the result is 25. With 300 done against an expected 200 and no total,
// the expected size grows to 300 and the result is 100. Since the size is at least the bytes done,
// the result stays within 0 to 100. A null expected pointer counts as an unknown size.
int DownloadProgressPercent(uint64_t done, uint64_t total, uint64_t* expected) {
  uint64_t size = expected != nullptr ? *expected : 0;
  if (total != 0) size = total;
  if (size < done) size = done;
  if (expected != nullptr) *expected = size;
  if (size == 0) return 100;
  // The product is formed in 128 bits because done * 100 can exceed 64 bits. The division is
  // reached only with a size above zero.
  return static_cast<int>(static_cast<unsigned __int128>(done) * 100 / size);
}

// With "a.txt", 25, 50 and 200 the usual format gives "Downloading a.txt: 25% (50 of 200
// downloaded)". Values are consumed by position and not by letter, so a translated format must
// keep their order.
std::string DownloadProgressText(const char* format, const char* fileName, int percent, uint64_t done,
                                 uint64_t expected) {
  const std::string values[] = {fileName != nullptr ? fileName : "", std::to_string(percent),
                                std::to_string(done), std::to_string(expected)};
  size_t next = 0;
  std::string out;
  for (const char* at = format != nullptr ? format : ""; *at != '\0'; ++at) {
    if (*at != '%') {
      out += *at;
      continue;
    }
    if (at[1] == '%') {
      out += '%';
      ++at;
      continue;
    }
    size_t modifier = LengthModifier(at + 1);
    // This stays inside the string: the modifier's characters were matched, so the next one is at
    // worst the terminator, which counts as unknown.
    char conversion = at[1 + modifier];
    bool known =
        conversion == 's' ? modifier == 0 : conversion == 'd' || conversion == 'u' || conversion == 'i';
    // Only the percent sign is copied here; the loop then copies the rest as ordinary text, so
    // "%x" or a lone trailing "%" appears unchanged and uses up no value.
    if (!known) {
      out += *at;
      continue;
    }
    // A fifth conversion finds no value left and is dropped from the text.
    if (next < std::size(values)) out += values[next++];
    at += 1 + modifier;
  }
  return out;
}

const char* DownloadFileName(const char* path) {
  if (path == nullptr) return "";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The transfer record the dialog shares with its worker. The worker reads
// the copies and the cancel flag and writes the progress; it reaches the
// controls only through updates queued to the UI thread.
struct CDlgDownload::Transfer : std::enable_shared_from_this<CDlgDownload::Transfer> {
  Transfer(const char* address, uint64_t size, const char* file, const char* userName, const char* secret,
           const char* flagsText, bool isDownload, uint64_t bound)
      : url(address != nullptr ? address : ""),
        path(file != nullptr ? file : ""),
        user(userName != nullptr ? userName : ""),
        password(secret),
        flags(flagsText != nullptr ? flagsText : ""),
        download(isDownload),
        expectedSize(size),
        limit(bound) {}

  // Fixed before the worker starts.
  const std::string url, path, user;
  const CPasswordCopy password;
  const std::string flags;
  const bool download;
  const uint64_t expectedSize;
  const uint64_t limit;
  std::string format;

  std::atomic<bool> cancel{false};
  std::atomic<bool> succeeded{false};
  // Set while a Show is waiting in the UI thread's queue, so that a fast transfer queues one
  // update at a time instead of one per report.
  std::atomic<bool> updateQueued{false};
  // The worker's latest report.
  std::mutex lock;
  uint64_t expected = 0;
  uint64_t done = 0;
  int percent = 0;
  // Touched by the UI thread only. Non-null means that a transfer has been started and not yet
  // collected; OnOK, OnCancel and OnTimer all decide by it.
  std::unique_ptr<CThread> worker;

  // UI thread only: the controls while the window lives.
  QLabel* text = nullptr;
  QProgressBar* bar = nullptr;

  void Report(uint64_t bytesDone, uint64_t total) {
    {
      std::lock_guard<std::mutex> hold(lock);
      percent = DownloadProgressPercent(bytesDone, total, &expected);
      done = bytesDone;
    }
    // The figures are stored before this test, so the update already queued will show them.
    if (updateQueued.exchange(true)) return;
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    // The queued call holds a shared pointer, which keeps the record alive even if the dialog is
    // destroyed before the call runs.
    QMetaObject::invokeMethod(
        application, [self = shared_from_this()] { self->Show(); }, Qt::QueuedConnection);
  }

  void Show() {
    // Cleared before the figures are read: a report that arrives after the copy below then queues
    // another update. Clearing it at the end could lose the last report.
    updateQueued = false;
    if (text == nullptr || bar == nullptr) return;
    uint64_t shownDone, shownExpected;
    int shownPercent;
    {
      // The lock covers the copy only, so the worker never waits for text formatting or drawing.
      std::lock_guard<std::mutex> hold(lock);
      shownDone = done;
      shownExpected = expected;
      shownPercent = percent;
    }
    std::string line = DownloadProgressText(format.c_str(), DownloadFileName(path.c_str()), shownPercent,
                                            shownDone, shownExpected);
    text->setText(QString::fromUtf8(line.c_str()));
    bar->setValue(shownPercent);
  }

  // The worker's view: the record and its own thread.
  struct Worker {
    // The thread is handed over separately because the record's worker pointer is assigned only
    // when ThreadStart returns, and the new thread may already be running by then.
    Transfer* transfer;
    CThread* thread;
  };

  static int Progress(void* context, uint64_t bytesDone, uint64_t total) {
    auto* worker = static_cast<Worker*>(context);
    worker->transfer->Report(bytesDone, total);
    // A result of 1 asks the HTTP call to stop, so a cancel takes effect at the next progress
    // report and not at once.
    return worker->transfer->cancel || worker->thread->StopRequested() ? 1 : 0;
  }

  static void Run(CThread& thread, void* context) {
    auto* self = static_cast<Transfer*>(context);
    // This may live on the stack because the HTTP calls use it only until they return.
    Worker view{self, &thread};
    const char* user = self->user.c_str();
    const char* password = self->password.c_str();
    bool ok = self->download ? HttpDownload(self->url.c_str(), self->path.c_str(), user, password,
                                            self->flags.c_str(), Progress, &view, self->limit)
                             : HttpUpload(self->url.c_str(), self->path.c_str(), user, password,
                                          self->flags.c_str(), Progress, &view);
    self->succeeded = ok;
  }
};

// The record copies the address, path, user, password and flags, so the caller's strings need not
// outlive the constructor.
CDlgDownload::CDlgDownload(WindowHandle parent, const char* url, uint64_t expectedSize, const char* path,
                           const char* user, const char* password, const char* flags, bool download,
                           uint64_t limit)
    : CDlg(kDlgDownload, parent),
      transfer_(std::make_shared<Transfer>(url, expectedSize, path, user, password, flags, download, limit)) {
  helpKey_ = "Download";
  DlgUseTemplates(templatesInstalled, kDownloadTemplates);
}

CDlgDownload::~CDlgDownload() {
  // The flag must come before the reset, which waits for the thread; the other way round the wait
  // could last for the whole transfer.
  transfer_->cancel = true;
  transfer_->worker.reset();
}

intptr_t CDlgDownload::OnInitDialog() {
  SetTitle(transfer_->download ? DialogText::kDownload : DialogText::kUpload);
  SetItemTextId(2, DialogText::kButtonCancel);
  SetItemText(kCtlDownloadText, "");
  OnOK();
  return 1;
}

void CDlgDownload::OnOK() {
  Transfer& t = *transfer_;
  // A second OnOK during a transfer is ignored, so the fields below are never reset under a
  // running worker.
  if (t.worker != nullptr) return;
  t.format = LanguageText(t.download ? DialogText::kDownloading : DialogText::kUploading);
  t.cancel = false;
  t.succeeded = false;
  // The caller's size serves for the percentage until the server reports a total.
  t.expected = t.expectedSize;
  t.done = 0;
  t.percent = 0;
  if (CDlgWindow* window = Widget()) {
    t.text = qobject_cast<QLabel*>(window->Item(kCtlDownloadText));
    t.bar = qobject_cast<QProgressBar*>(window->Item(kCtlDownloadProgress));
    if (t.bar != nullptr) {
      t.bar->setRange(0, 100);
      t.bar->setValue(0);
    }
    // Updates still queued when the window goes find no controls.
    QObject::connect(window, &QObject::destroyed, [transfer = transfer_] {
      transfer->text = nullptr;
      transfer->bar = nullptr;
    });
  }
  // Everything the worker reads is set by now. It gets a plain pointer, which stays valid because
  // the destructor ends the worker before it lets go of the record.
  t.worker = ThreadStart(Transfer::Run, transfer_.get());
  if (t.worker == nullptr) {
    EndDialog(2);
    return;
  }
  SetTimer(kDownloadTimer, kDownloadTimer);
}

void CDlgDownload::OnCancel() {
  if (transfer_->worker == nullptr) {
    EndDialog(2);
    return;
  }
  transfer_->cancel = true;
  if (CDlgWindow* window = Widget()) {
    // The disabled button shows that the request was taken. OnTimer closes the dialog later.
    if (QWidget* cancel = window->Item(2)) cancel->setEnabled(false);
  }
}

void CDlgDownload::OnClose() { OnCancel(); }

void CDlgDownload::OnTimer(uint32_t timerId) {
  Transfer& t = *transfer_;
  if (timerId != kDownloadTimer || t.worker == nullptr || !t.worker->Finished()) return;
  KillTimer(kDownloadTimer);
  t.worker.reset();
  // Cancel wins: if the user pressed it after the transfer had succeeded but before this tick, the
  // dialog still ends with 2.
  EndDialog(t.cancel || !t.succeeded ? 2 : 1);
}

bool CDlgDownload::Cancelled() const { return transfer_->cancel; }
bool CDlgDownload::Succeeded() const { return transfer_->succeeded; }

bool DlgDownload(WindowHandle parent, const char* url, uint64_t expectedSize, const char* path,
                 const char* user, const char* password, const char* flags, bool download, uint64_t limit) {
  DlgTraceEnter("DlgDownload");
  bool ok = false;
  if (parent == kNoWindow) {
    // Without a window there is no progress callback, so this transfer cannot be cancelled and
    // returns only when it is over.
    ok = download ? HttpDownload(url, path, user, password, flags, nullptr, nullptr, limit)
                  : HttpUpload(url, path, user, password, flags, nullptr, nullptr);
  } else {
    CDlgDownload dialog(parent, url, expectedSize, path, user, password, flags, download, limit);
    ok = dialog.DoModal() == 1;
    DlgInvalidateParent(parent);
  }
  DlgTraceLeave("DlgDownload", ok ? 1 : 2);
  return ok;
}

bool DownloadCommand(WindowHandle parent, const char* commandLine) {
  if (commandLine == nullptr) return false;
  // The vectors start zeroed, so an option that is not given reads as an empty string.
  std::vector<char> url(kOptionSize), file(kOptionSize), user(kOptionSize), password(kOptionSize),
      flags(kOptionSize), number(kNumberSize);
  const bool download = HelperGetOption(commandLine, "-download", number.data(), number.size());
  uint64_t size = 0;
  if (HelperGetOption(commandLine, "-size", number.data(), number.size())) {
    // Text that is not a number gives 0, which means an unknown size.
    size = std::strtoull(number.data(), nullptr, 10);
  }
  HelperGetOption(commandLine, "-username", user.data(), user.size());
  HelperGetOption(commandLine, "-password", password.data(), password.size());
  HelperGetOption(commandLine, "-flags", flags.data(), flags.size());
  const bool noWindow = HelperGetOption(commandLine, "-nogui", number.data(), number.size());
  bool ok = false;
  if (HelperGetOption(commandLine, "-url", url.data(), url.size()) &&
      HelperGetOption(commandLine, "-file", file.data(), file.size())) {
    ok = DlgDownload(noWindow ? kNoWindow : parent, url.data(), size, file.data(), user.data(),
                     password.data(), flags.data(), download);
  }
  // Reached whether or not the transfer ran, since nothing returns early once the password has
  // been read.
  HelperWipe(password.data(), password.size());
  return ok;
}
