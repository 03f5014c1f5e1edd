// The report list of the token view and the certificate search: a selected
// row is highlighted over its whole width, a cell text that does not fit
// its column ends in "...", and files dropped on it go to its owner.
#pragma once

#include <QTreeWidget>
#include <functional>
#include <string>
#include <vector>

class QFontMetrics;

// The text itself when it fits width with the margin, else the longest
// start of it (one character at least) followed by "..." that fits.
QString AdminFitText(const QFontMetrics& metrics, const QString& text, int width, int margin);

class COwnerDrawListCtrl : public QTreeWidget {
 public:
  explicit COwnerDrawListCtrl(QWidget* parent);

  // Receives the paths of files dropped on the list while drops are on.
  void SetDropHandler(std::function<void(const std::vector<std::string>&)> handler) {
    onDrop_ = std::move(handler);
  }
  void SetAcceptFiles(bool accept);
  // Whether a selected row is drawn highlighted while the list has no focus.
  void SetShowSelectionAlways(bool always) { showSelectionAlways_ = always; }
  bool ShowSelectionAlways() const { return showSelectionAlways_; }

 protected:
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  std::function<void(const std::vector<std::string>&)> onDrop_;
  bool showSelectionAlways_ = false;
};
