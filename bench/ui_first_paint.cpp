// Time from a show call to the dialog's first paint: the first dialog of
// the process (which starts the UI thread and Qt) and later ones. Prints
// one line per dialog, "first <ms>" then "later <ms>"; bench/ui_first_paint.sh
// runs it offscreen and on X11 under xvfb-run and sums the figures up.
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "main/ui/dlg.h"
#include "main/ui/dlg_template.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr DlgControl kControls[] = {
    {100, DlgControlKind::kStatic, 7, 7, 186, 20},
    {101, DlgControlKind::kEdit, 7, 30, 186, 12, kDlgPassword},
    {1, DlgControlKind::kDefaultButton, 88, 50, 50, 14},
    {2, DlgControlKind::kButton, 143, 50, 50, 14},
};
constexpr DlgTemplate kTemplates[] = {{800, 200, 70, kControls}};

// Ends itself right after its first paint, keeping the paint's time.
class CTimedDlg : public CDlg {
 public:
  CTimedDlg() : CDlg(800, 0) {}
  intptr_t OnInitDialog() override {
    SetItemText(100, "A dialog to time");
    SetItemText(1, "OK");
    SetItemText(2, "Cancel");
    return 1;
  }
  void OnPaint() override {
    if (painted_) return;
    painted_ = true;
    paint = Clock::now();
    QTimer::singleShot(0, [this] { EndDialog(1); });
  }
  Clock::time_point paint;

 private:
  bool painted_ = false;
};

double ShowToPaint() {
  CTimedDlg dialog;
  Clock::time_point start = Clock::now();
  if (dialog.DoModal() != 1) return -1;
  return std::chrono::duration<double, std::milli>(dialog.paint - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int later = argc > 1 ? std::atoi(argv[1]) : 20;
  DlgInstallTemplates(kTemplates);
  double first = ShowToPaint();
  if (first < 0) {
    std::fprintf(stderr, "ui_first_paint: no dialog could be shown (no display?)\n");
    return 1;
  }
  std::printf("first %.3f\n", first);
  for (int i = 0; i < later; ++i) std::printf("later %.3f\n", ShowToPaint());
  return 0;
}
