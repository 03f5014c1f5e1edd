/*
 * Draws the rows of a flat tree widget itself and passes dropped file paths to a callback. The
 * constructor installs a delegate that paints the cells and asks the list for its focus and for
 * its setting on unfocused selections. Texts go through AdminFitText before they are drawn, and
 * drawRow puts the focus frame on top once the cells are done. The three drag and drop handlers
 * share one switch, the list's own acceptDrops(), which SetAcceptFiles sets.
 */
#include "admin/owner_draw_list.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMimeData>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QUrl>

namespace {

// Each margin is twice its inset below (4 = 2 * 2, 12 = 2 * 6), so a text that AdminFitText lets
// through also fits the inset rectangle it is drawn in. Change them in pairs.
constexpr int kLabelMargin = 4;
constexpr int kCellMargin = 12;
constexpr int kLabelInset = 2;
constexpr int kCellInset = 6;
constexpr int kIconSize = 16;

class CRowDelegate : public QStyledItemDelegate {
 public:
  explicit CRowDelegate(COwnerDrawListCtrl* list) : QStyledItemDelegate(list), list_(list) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const bool focus = list_->hasFocus();
    // Without focus and with ShowSelectionAlways() off, a selected row is painted in the normal
    // colours although it stays selected.
    const bool selected =
        (option.state & QStyle::State_Selected) != 0 && (focus || list_->ShowSelectionAlways());
    const QPalette& palette = option.palette;
    painter->save();
    painter->fillRect(option.rect, selected ? palette.highlight() : palette.base());
    painter->setPen(selected ? palette.highlightedText().color() : palette.text().color());
    QRect cell = option.rect;
    const QString text = index.data(Qt::DisplayRole).toString();
    if (index.column() == 0) {
      const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
      if (!icon.isNull()) {
        icon.paint(painter, QRect(cell.left() + 1, cell.top() + (cell.height() - kIconSize) / 2, kIconSize,
                                  kIconSize));
        // The icon starts one pixel in and is 16 wide, so the text area loses 17 pixels: a 100
        // pixel column leaves 83, of which the label may fill 79.
        cell.setLeft(cell.left() + kIconSize + 1);
      }
      const QString shown = AdminFitText(option.fontMetrics, text, cell.width(), kLabelMargin);
      painter->drawText(cell.adjusted(kLabelInset, 0, -kLabelInset, 0), Qt::AlignLeft | Qt::AlignVCenter,
                        shown);
    } else if (!text.isEmpty()) {
      const QString shown = AdminFitText(option.fontMetrics, text, cell.width(), kCellMargin);
      // A shortened text is left-aligned whatever the column's alignment.
      const int alignment = shown == text ? index.data(Qt::TextAlignmentRole).toInt() : 0;
      // An item without an alignment gives 0, which ends up left-aligned like a shortened text.
      const Qt::Alignment horizontal = (alignment & Qt::AlignRight) != 0     ? Qt::AlignRight
                                       : (alignment & Qt::AlignHCenter) != 0 ? Qt::AlignHCenter
                                                                             : Qt::AlignLeft;
      painter->drawText(cell.adjusted(kCellInset, 0, -kCellInset, 0), horizontal | Qt::AlignVCenter, shown);
    }
    painter->restore();
  }

 private:
  COwnerDrawListCtrl* list_;
};

}  // namespace

// Chops one character at a time until the rest, the dots and the margin fit. With width 50, margin
// 4 and dots 9 wide, the kept part may be 37 wide. The last character is never chopped, so in a
// very narrow column the result can be wider than the column.
QString AdminFitText(const QFontMetrics& metrics, const QString& text, int width, int margin) {
  if (text.isEmpty() || metrics.horizontalAdvance(text) + margin <= width) return text;
  const QString dots = QStringLiteral("...");
  const int dotsWidth = metrics.horizontalAdvance(dots);
  QString cut = text;
  while (cut.size() > 1 && metrics.horizontalAdvance(cut) + dotsWidth + margin > width) cut.chop(1);
  return cut + dots;
}

COwnerDrawListCtrl::COwnerDrawListCtrl(QWidget* parent) : QTreeWidget(parent) {
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setAllColumnsShowFocus(true);
  setIconSize(QSize(kIconSize, kIconSize));
  // The view does not take ownership of a delegate; passing the list as its parent is what deletes
  // it with the list.
  setItemDelegate(new CRowDelegate(this));
  header()->setStretchLastSection(false);
  header()->setSectionsMovable(false);
  setFrameShape(QFrame::StyledPanel);
}

// The focus frame goes around the whole row, over all its columns.
void COwnerDrawListCtrl::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  QTreeWidget::drawRow(painter, option, index);
  const QModelIndex current = currentIndex();
  // Compares row and parent but not column, because the current index may lie in a different
  // column from the index passed in.
  if (!hasFocus() || !current.isValid() || current.row() != index.row() || current.parent() != index.parent())
    return;
  // Starts at the negative scroll offset: scrolled right by 30, the frame begins at -30 and still
  // spans the full header length.
  const QRect row(-header()->offset(), option.rect.top(), header()->length(), option.rect.height());
  painter->save();
  painter->setPen(QPen(option.palette.text().color(), 1, Qt::DotLine));
  painter->setBrush(Qt::NoBrush);
  // A one pixel pen draws the right and bottom edges just outside the rectangle, hence one pixel
  // less on both.
  painter->drawRect(row.adjusted(0, 0, -1, -1));
  painter->restore();
}

void COwnerDrawListCtrl::SetAcceptFiles(bool accept) {
  setAcceptDrops(accept);
  // Drags reach the viewport first, while the handlers below test the list's own flag, so both
  // have to be set.
  viewport()->setAcceptDrops(accept);
}

void COwnerDrawListCtrl::dragEnterEvent(QDragEnterEvent* event) {
  if (acceptDrops() && event->mimeData()->hasUrls())
    event->acceptProposedAction();
  else
    event->ignore();
}

// Does not call the base class, so acceptance does not depend on the item under the pointer.
void COwnerDrawListCtrl::dragMoveEvent(QDragMoveEvent* event) {
  if (acceptDrops() && event->mimeData()->hasUrls())
    event->acceptProposedAction();
  else
    event->ignore();
}

void COwnerDrawListCtrl::dropEvent(QDropEvent* event) {
  if (!acceptDrops() || !event->mimeData()->hasUrls()) {
    event->ignore();
    return;
  }
  std::vector<std::string> paths;
  // URLs that are not local files are skipped: two files and a web link give two paths. If nothing
  // is left, the drop is still accepted but the handler is not called.
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  event->acceptProposedAction();
  if (onDrop_ && !paths.empty()) onDrop_(paths);
}
