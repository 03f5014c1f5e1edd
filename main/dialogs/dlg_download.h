// The transfer dialog: downloads or uploads one file on a worker thread
// while the dialog shows its progress and offers Cancel; the transfer
// without a window; and the administration commands "-download" and
// "-upload".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/net/http.h"
#include "main/ui/dlg.h"

inline constexpr uint16_t kDlgDownload = 240;
inline constexpr uint32_t kCtlDownloadText = 317;
inline constexpr uint32_t kCtlDownloadProgress = 520;
// The timer that looks for the worker's end: its id and interval.
inline constexpr uint32_t kDownloadTimer = 666;

// What one progress report shows. A total replaces the expected size, which
// never falls below the bytes done; the percentage of the expected size,
// or 100 when it is unknown. 64-bit throughout, so that files past 21 MB
// and 4 GiB show right.
int DownloadProgressPercent(uint64_t done, uint64_t total, uint64_t* expected);
// The progress format ("Downloading %s: %d%% (%d of %d downloaded)") filled
// with the file name, the percentage, the bytes done and the expected size.
// Only "%s", "%d" (also "%u", "%ld", "%lu", "%lld", "%llu") and "%%" are
// conversions; each takes the next value, so any format is safe.
std::string DownloadProgressText(const char* format, const char* fileName, int percent, uint64_t done,
                                 uint64_t expected);
// The file name of a path: what follows its last '/', or the whole path.
const char* DownloadFileName(const char* path);

class CDlgDownload : public CDlg {
 public:
  struct Transfer;

  // limit: the most a download may bring (see HttpDownload).
  CDlgDownload(WindowHandle parent, const char* url, uint64_t expectedSize, const char* path,
               const char* user, const char* password, const char* flags, bool download,
               uint64_t limit = kHttpDownloadLimit);
  // Waits for a worker that still runs (a dialog closed from outside).
  ~CDlgDownload() override;

  intptr_t OnInitDialog() override;
  // Starts the transfer: there is no OK button.
  void OnOK() override;
  // Asks the worker to stop; the dialog stays until it has.
  void OnCancel() override;
  // Closing the window asks the same, and the window stays until then.
  void OnClose() override;
  void OnTimer(uint32_t timerId) override;

  bool Cancelled() const;
  bool Succeeded() const;

 private:
  std::shared_ptr<Transfer> transfer_;
};

// True when the transfer succeeded. Parent kNoWindow: no window, the
// transfer runs at once on the calling thread; any other parent (0 too):
// the transfer dialog, true when it ended with 1. A failed download keeps
// the old file as it was; a cancelled one leaves what it wrote. A download
// ends with an error past limit bytes.
bool DlgDownload(WindowHandle parent, const char* url, uint64_t expectedSize, const char* path,
                 const char* user, const char* password, const char* flags, bool download,
                 uint64_t limit = kHttpDownloadLimit);

// The commands "-download" and "-upload": options anywhere in the line
// ("-download" for a download, else an upload; "-size", "-username",
// "-password", "-nogui", "-flags", "-url", "-file"). False unless both
// "-url" and "-file" are given and the transfer succeeded.
bool DownloadCommand(WindowHandle parent, const char* commandLine);
