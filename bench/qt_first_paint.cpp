// The yardstick of ui_first_paint: a plain Qt dialog of the same controls
// (a text, a password field, OK and Cancel), without the suite's dialog
// framework. "first" runs from before the QApplication is made to the
// first dialog's first paint, as the suite's first show call starts Qt;
// "later" from each later show call to its paint. Same output as
// ui_first_paint; bench/ui_first_paint.sh runs both.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

// Ends itself right after its first paint, keeping the paint's time.
class CTimedDialog : public QDialog {
 public:
  CTimedDialog() {
    setWindowTitle("A dialog to time");
    resize(300, 114);
    (new QLabel("A dialog to time", this))->setGeometry(10, 11, 279, 32);
    auto* edit = new QLineEdit(this);
    edit->setEchoMode(QLineEdit::Password);
    edit->setGeometry(10, 49, 279, 19);
    auto* ok = new QPushButton("OK", this);
    ok->setGeometry(132, 81, 75, 23);
    ok->setDefault(true);
    (new QPushButton("Cancel", this))->setGeometry(214, 81, 75, 23);
  }
  Clock::time_point paint;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QDialog::paintEvent(event);
    if (painted_) return;
    painted_ = true;
    paint = Clock::now();
    QTimer::singleShot(0, this, [this] { done(1); });
  }

 private:
  bool painted_ = false;
};

double ShowToPaint(Clock::time_point start) {
  CTimedDialog dialog;
  if (dialog.exec() != 1) return -1;
  return std::chrono::duration<double, std::milli>(dialog.paint - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const Clock::time_point start = Clock::now();
  int later = argc > 1 ? std::atoi(argv[1]) : 20;
  int qtArgc = 1;
  QApplication application(qtArgc, argv);
  double first = ShowToPaint(start);
  if (first < 0) {
    std::fprintf(stderr, "qt_first_paint: no dialog could be shown\n");
    return 1;
  }
  std::printf("first %.3f\n", first);
  for (int i = 0; i < later; ++i) std::printf("later %.3f\n", ShowToPaint(Clock::now()));
  return 0;
}
