/*
 * Turns the slot text the module returns into reader nodes, and a selected node into list rows and
 * menu states. RebuildSlotTree refills records_ and the tree together, because nodes find their
 * record by its index there. Commands, selection changes and rebuilds each hold a CBusy; a rebuild
 * or an end requested meanwhile is parked and run by AfterCommand once the last holder is gone.
 * After a rebuild a timer drives SettleStep, which rebuilds again while the listing differs from
 * the tree. EndProgram sets exitStatus_ first, and from then on late requests, commands and timer
 * steps do nothing.
 */
#include "cardwatch/app/card_watch_dlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "cardwatch/app/image_strip.h"
#include "cardwatch/app/mechanism_names.h"
#include "cardwatch/app/poll_thread.h"
#include "cardwatch/cp1254.h"
#include "cardwatch/result_texts.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/ui.h"

namespace cardwatch {
namespace {

constexpr const char* kCaption = "Qiro Kart İzleme Aracı";
constexpr const char* kNoReaderText = "Lütfen kart okuyucu takınız.";
constexpr const char* kHelpFile = "qiroyardim.chm";

// How the tree settles after a rebuild: the module asked every step until
// it lists the same this many times in a row, for at most the bound.
constexpr auto kSettleStep = std::chrono::milliseconds(200);
constexpr auto kSettleBound = std::chrono::seconds(10);
// With steps of 200 ms, two agreements end the settling about 400 ms after a rebuild at the
// earliest; the bound of 10 s leaves room for about 50 steps.
constexpr int kSettleAgreements = 2;
// A module that lists what the tree shows while a reader's card says
// otherwise is started again, at most this often: it may list a token only
// from its next start.
constexpr auto kSettleReload = std::chrono::seconds(1);

// Item data of a tree node: what it is, never read from its text.
constexpr int kKindRole = Qt::UserRole;
// An index into records_, good only until the next rebuild assigns the records anew and deletes
// the nodes.
constexpr int kRecordRole = Qt::UserRole + 1;    // reader: its record
// Taken from the module's entry, not from the node's place under its reader, since objects without
// a node are still counted.
constexpr int kPositionRole = Qt::UserRole + 2;  // object: 1-based in the module's search order
constexpr int kClassRole = Qt::UserRole + 3;     // object: its class
constexpr int kImageRole = Qt::UserRole + 4;
enum NodeKind { kReaderNode = 0, kObjectNode = 1 };

// Sizes of the template in pixels of its font.
constexpr int kWidth = 790, kHeight = 470, kTreeStretch = 183, kListStretch = 324;

struct MenuItem {
  int id;  // 0: separator; -1: a popup of the items that follow until -2
  const char* text;
  bool enabled;
};

// The enabled flags hold only until a selection sets an entry through Enable; a reader or object
// node then decides which of them can be used.
constexpr MenuItem kManagement[] = {
    {kCmdLogin, "Karta Gir", false},
    {kCmdLogout, "Karttan Çık", false},
    {-1, "Parola İşlemleri", true},
    {kCmdChangePin, "PIN Değiştir", false},
    {kCmdChangePuk, "PUK Değiştir", true},
    {kCmdUnblock, "Kilit Çöz", true},
    {-2, nullptr, true},
    {kCmdDeleteObject, "Nesne Sil", false},
    {kCmdDeleteCard, "Kart Sil", false},
    {0, nullptr, true},
    {kCmdExit, "Çıkış", true},
};
constexpr MenuItem kCertificate[] = {
    {kCmdShow, "Göster", false},
    {kCmdExport, "Dışarı Aktar", false},
    {kCmdInstall, "Sisteme Yükle", false},
    {kCmdImportPfx, "İçeri PFX Aktar", false},
    {kCmdMakeDefault, "Varsayılan Sertifika Yap", false},
};
constexpr MenuItem kHelp[] = {
    {kCmdAbout, "Hakkında", true},
    {kCmdHelp, "Yardım", true},
};

// The literals in this file are UTF-8, so the Turkish letters need this conversion rather than a
// Latin-1 one.
QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

// A module's fixed-width field as shown: its own text without the padding.
QString FieldText(const CK_UTF8CHAR* field, size_t size) {
  // The field has a fixed size and need not end in a zero byte, so its length is given; a field of
  // only blanks or zeros comes out empty.
  std::string text(reinterpret_cast<const char*>(field), size);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return QString::fromStdString(DisplayText(text));
}

// Gives -1 for a class without an image, which BuildObjectTree takes as the sign to leave the
// object out of the tree.
int ImageOfClass(CK_OBJECT_CLASS objectClass) {
  switch (objectClass) {
    case CKO_DATA:
      return kImageData;
    case CKO_CERTIFICATE:
      return kImageCertificate;
    case CKO_PUBLIC_KEY:
      return kImagePublicKey;
    case CKO_PRIVATE_KEY:
      return kImagePrivateKey;
    case CKO_SECRET_KEY:
      return kImageSecretKey;
    default:
      return -1;
  }
}

QIcon ProgramIcon() {
  const std::vector<QIcon> images = ImageList();
  QIcon icon;
  // The 32 and 48 pixel versions are scaled up from the 16 pixel image, so that one strip serves
  // each size.
  for (int size : {16, 32, 48}) icon.addPixmap(images[kImageReaderWithCard].pixmap(16).scaled(size, size));
  return icon;
}

// Rows of the list as high as the tree's, so that capitals with marks above
// them (Ü, İ) are drawn whole.
class CRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // The style's own height is kept when it is larger; with a font 17 pixels high a row gets at
    // least 20.
    size.setHeight(std::max(size.height(), option.fontMetrics.height() + 3));
    return size;
  }
};

// The about box: name, version and the program's icon.
class CAboutDlg : public QDialog {
 public:
  explicit CAboutDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("id100"));
    setWindowTitle(Text(" Qiro Kart İzleme Aracı Hakkında"));
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(ProgramIcon().pixmap(32));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* line = new QLabel(Text("Qiro Kart İzleme Aracı Sürüm 1.0"), this);
    line->setTextFormat(Qt::PlainText);
    row->addWidget(line, 1);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(Text("&Tamam"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("id1"));
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    // Ties the box to the size its layout asks for, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
  }
};

}  // namespace

// Marks the dialog busy while a command or a rebuild runs, so that the
// card-event thread's requests wait for it.
class CCardWatchDlg::CBusy {
 public:
  // Counts rather than sets a flag, because holders nest: a selection change holds one while
  // BuildObjectTree takes another.
  explicit CBusy(CCardWatchDlg* dialog) : dialog_(dialog) { ++dialog_->busy_; }
  ~CBusy() {
    // Only the outermost holder gets here with 0. The parked work therefore runs after the
    // command's own body, and may itself take a new CBusy.
    if (--dialog_->busy_ == 0) dialog_->AfterCommand();
  }
  // A copy would lower the count without having raised it, and parked requests would run in the
  // middle of a command.
  CBusy(const CBusy&) = delete;
  CBusy& operator=(const CBusy&) = delete;

 private:
  CCardWatchDlg* dialog_;
};

// The order matters: access_ and both views must exist before the first RebuildSlotTree. During
// that rebuild poll_ and settle_ are still null, so it neither resets the thread nor starts
// settling; the explicit StartSettling at the end makes up for that.
CCardWatchDlg::CCardWatchDlg(CCardWatchOptions options)
    : QDialog(nullptr), options_(std::move(options)), helpOpener_(platform::kDocumentOpener) {
  setObjectName(QStringLiteral("id102"));
  setWindowTitle(Text(kCaption));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setWindowIcon(ProgramIcon());
  // The registry is read only when the caller gave no settings of its own.
  settings_ = options_.settings ? *options_.settings : ReadRegistry();
  access_ = std::make_unique<CPkcs11Access>(options_.search);

  auto* layout = new QHBoxLayout(this);
  BuildMenu();
  layout->setMenuBar(menuBar_);
  const std::vector<QIcon> images = ImageList();
  tree_ = new QTreeWidget(this);
  tree_->setObjectName(QStringLiteral("id1000"));
  tree_->setHeaderHidden(true);
  tree_->setColumnCount(1);
  tree_->setRootIsDecorated(true);
  tree_->setAllColumnsShowFocus(true);
  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("id1008"));
  list_->setRootIsDecorated(false);
  list_->setColumnCount(2);
  list_->setHeaderLabels({Text("Parametre"), Text("Değer")});
  list_->header()->resizeSection(0, 150);
  list_->header()->resizeSection(1, 500);
  list_->header()->setStretchLastSection(false);
  // A view does not take ownership of its delegate, so the list is made its parent to have it
  // deleted.
  list_->setItemDelegate(new CRowDelegate(list_));
  layout->addWidget(tree_, kTreeStretch);
  layout->addWidget(list_, kListStretch);
  resize(kWidth, kHeight);

  connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) {
    // The view makes its first node current on the first focus without
    // selecting it; the node whose rows are shown is shown selected.
    if (current != nullptr && !current->isSelected()) current->setSelected(true);
    // The module is not asked while something holds the dialog busy: clearing or refilling the
    // tree can change the current node too, and a selection handled then would use half-built
    // records.
    if (current != nullptr && busy_ == 0) OnTreeSelChanged();
  });
  // A double click reads the node again even when it is already current, a case for which
  // currentItemChanged is not emitted.
  connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this] { OnTreeSelChanged(); });

  ClearList();
  RebuildSlotTree();
  if (options_.pollReaders) {
    // The thread hands its findings over; a rebuild and the end run here.
    poll_ = std::make_unique<CPollThread>(
        [this] {
          // Called on the card-event thread. The queued call runs RequestRebuild on the dialog's
          // thread, which alone touches the widgets and busy_, and it is dropped if the dialog is
          // gone by then.
          QMetaObject::invokeMethod(
              this, [this] { RequestRebuild(); }, Qt::QueuedConnection);
        },
        [this] {
          QMetaObject::invokeMethod(
              this,
              [this] {
                platform::Ui().MessageBox(this, kNoReaderText, kCaption, MB_OK | MB_ICONEXCLAMATION);
                RequestEnd(1);
              },
              Qt::QueuedConnection);
        });
    // Findings that arrive from here on sit in the event queue, so none of them runs while the
    // constructor is still creating the timer.
    poll_->Start();
    settle_ = new QTimer(this);
    connect(settle_, &QTimer::timeout, this, [this] { SettleStep(); });
    StartSettling();
  }
}

CCardWatchDlg::~CCardWatchDlg() {
  // The thread stops before the module is shut down. After EndProgram both calls come a second
  // time, so both must bear being repeated.
  if (poll_) poll_->Stop();
  access_->Shutdown();
}

void CCardWatchDlg::BuildMenu() {
  menuBar_ = new QMenuBar(this);
  const auto fill = [this](QMenu* menu, const MenuItem* items, size_t count) {
    // The menu that receives the next item. In kManagement the -1 entry moves it to the password
    // popup, the three items after it land there, and -2 moves it back.
    QMenu* target = menu;
    for (size_t i = 0; i < count; ++i) {
      const MenuItem& item = items[i];
      if (item.id == 0) {
        target->addSeparator();
      } else if (item.id == -1) {
        target = menu->addMenu(Text(item.text));
      } else if (item.id == -2) {
        target = menu;
      } else {
        QAction* action = target->addAction(Text(item.text));
        action->setData(item.id);
        action->setEnabled(item.enabled);
        const int id = item.id;
        connect(action, &QAction::triggered, this, [this, id] { OnCommand(id); });
        // The menu owns the action; the map only finds it by command id for Enable and Enabled.
        actions_[id] = action;
      }
    }
  };
  fill(menuBar_->addMenu(Text("Yönetim")), kManagement, std::size(kManagement));
  fill(menuBar_->addMenu(Text("Sertifika")), kCertificate, std::size(kCertificate));
  fill(menuBar_->addMenu(Text("Yardım")), kHelp, std::size(kHelp));
}

// Gives null for an id that is in no menu; Enable then does nothing and Enabled answers false.
QAction* CCardWatchDlg::Action(int id) const {
  const auto found = actions_.find(id);
  return found != actions_.end() ? found->second : nullptr;
}

bool CCardWatchDlg::Enabled(int id) const {
  QAction* action = Action(id);
  return action != nullptr && action->isEnabled();
}

void CCardWatchDlg::Enable(int id, bool on) {
  if (QAction* action = Action(id)) action->setEnabled(on);
}

void CCardWatchDlg::Enable(std::initializer_list<int> ids, bool on) {
  for (int id : ids) Enable(id, on);
}

// ---------------------------------------------------------------- the list

void CCardWatchDlg::ClearList() { list_->clear(); }

void CCardWatchDlg::InsertRow(int index, const QString& parameter, const QString& value) {
  auto* row = new QTreeWidgetItem;
  row->setText(0, parameter);
  row->setText(1, value);
  // An index past the end appends and a negative one goes to the top; rows at or after the index
  // move down.
  list_->insertTopLevelItem(std::clamp(index, 0, list_->topLevelItemCount()), row);
}

void CCardWatchDlg::SetValue(int index, const QString& value) {
  if (QTreeWidgetItem* row = list_->topLevelItem(index)) row->setText(1, value);
}

// Empties the list first, so it must come before the other rows are added, not after.
void CCardWatchDlg::StatusRow(const char* text) {
  ClearList();
  InsertRow(0, Text("Kart durumu"), Text(text));
}

void CCardWatchDlg::ShowTokenInfo() {
  // Starts zeroed because the result of the call is not looked at: if the call fills nothing in,
  // the fields show as blank instead of as stray memory.
  CK_TOKEN_INFO info{};
  access_->GetTokenInfo(selectedSlot_, &info);
  std::vector<CK_MECHANISM_TYPE> mechanisms;
  access_->GetMechanismList(selectedSlot_, &mechanisms);
  // Row 0 is the status row the caller has just written; the token's rows are counted from there.
  InsertRow(1, QString());
  InsertRow(2, Text("Üretici"), FieldText(info.manufacturerID, sizeof info.manufacturerID));
  InsertRow(3, Text("Model"), FieldText(info.model, sizeof info.model));
  InsertRow(4, Text("Seri No"), FieldText(info.serialNumber, sizeof info.serialNumber));
  InsertRow(5, QString());
  InsertRow(6, Text("Mekanizmalar:"));
  for (size_t k = 0; k < mechanisms.size(); ++k) {
    // Each name goes into the value of the last row, and a fresh blank row follows it. The first
    // lands beside the heading in row 6 and adds row 7, the second fills row 7 and adds row 8, so
    // one blank row is left at the end.
    const int row = 6 + static_cast<int>(k);
    SetValue(row, Text(GetMechanismName(mechanisms[k])));
    InsertRow(row + 1, QString());
  }
}

void CCardWatchDlg::ShowObjectAttributes(const std::string& text, int count, CK_OBJECT_CLASS objectClass) {
  static constexpr const char* kTypes[] = {"Veri Dosyası", "Sertifika", "Açık Anahtar", "Özel Anahtar",
                                           "Gizli Anahtar"};
  int row = 0;
  // The classes from CKO_DATA to CKO_SECRET_KEY are 0 to 4 and index kTypes directly. A larger
  // one, CK_UNAVAILABLE_INFORMATION included, would run past the array and gets no type row.
  if (objectClass <= CKO_SECRET_KEY) InsertRow(row++, Text("Nesne Tipi"), Text(kTypes[objectClass]));
  size_t at = 0;
  for (int i = 0; i < count && at < text.size(); ++i) {
    // For "A=1|B" the first bar is at 3, giving "A=1" and a new start at 4. No bar follows, so the
    // end is the text's size 5, the entry is "B" and the start becomes 6, which ends the loop.
    const size_t end = std::min(text.find('|', at), text.size());
    const std::string entry = text.substr(at, end - at);
    at = end + 1;
    const size_t equals = entry.find('=');
    const std::string key = entry.substr(0, equals);
    // Split at the first equals sign, so later ones stay in the value; an entry without any
    // becomes a key with an empty value.
    const std::string value = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
    InsertRow(row++, QString::fromStdString(DisplayText(key)), QString::fromStdString(DisplayText(value)));
  }
}

// ---------------------------------------------------------------- the tree

void CCardWatchDlg::RebuildSlotTree() {
  // Held to the end so that the selection handler ignores the nodes going away, and a request that
  // comes in meanwhile waits instead of rebuilding inside the rebuild.
  CBusy busy(this);
  slotText_.clear();
  objectText_.clear();
  if (poll_) poll_->Reset();
  // Drops the login state of each reader as well: after a rebuild loggedIn is false until
  // something sets it again.
  records_.assign(kSlotRecords, ReaderRecord{});
  // Must not outlive the nodes, which tree_->clear() deletes below.
  selectedNode_ = nullptr;
  selectedImage_ = -1;
  selectedSlot_ = -1;
  objectPosition_ = 0;
  access_->LoadModule();
  std::vector<int> positions;
  access_->GetSlotString(&slotText_, &readerCount_, &positions);
  // Kept whole for SettleStep to compare with, since the loop below eats slotText_ entry by entry.
  shownSlots_ = slotText_;
  tree_->clear();
  const std::vector<QIcon> images = ImageList();
  for (int i = 0; i < readerCount_ && i < kSlotRecords; ++i) {
    // Entries are parted by bars and end in a presence digit: "R1|S0" gives reader R with a card
    // at position 1 and reader S without one at position 2. A last character other than '1' counts
    // as no card.
    const size_t bar = slotText_.find('|');
    const std::string entry = slotText_.substr(0, bar);
    slotText_.erase(0, bar == std::string::npos ? slotText_.size() : bar + 1);
    // The index still moves on, so later readers keep their positions; the skipped record has no
    // node, which is how the lookups tell that it is unused.
    if (entry.empty()) continue;
    ReaderRecord& record = records_[i];
    record.name = entry.substr(0, entry.size() - 1);
    record.present = entry.back() == '1';
    record.position = i + 1;
    // The place in the module's slot list can differ from i, so it comes from positions; -1 stands
    // for a slot that is not known.
    record.slot = i < static_cast<int>(positions.size()) ? positions[i] : -1;
    auto* node = new QTreeWidgetItem;
    QString shown = QString::fromStdString(DisplayText(record.name));
    while (shown.endsWith(QLatin1Char(' '))) shown.chop(1);
    node->setText(0, shown);
    const int image = record.present ? kImageReaderWithCard : kImageReaderEmpty;
    node->setIcon(0, images[image]);
    node->setData(0, kKindRole, kReaderNode);
    node->setData(0, kRecordRole, i);
    node->setData(0, kImageRole, image);
    tree_->addTopLevelItem(node);
    record.node = node;
  }
  readerCount_ = std::min(readerCount_, kSlotRecords);
  // Comes last so that the time of the last rebuild is taken when the tree is complete.
  StartSettling();
}

void CCardWatchDlg::StartSettling() {
  // No timer exists during the constructor's first rebuild or when readers are not polled.
  if (settle_ == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  settleAgreed_ = 0;
  lastRebuild_ = now;
  // The bound runs from the card change, not from the rebuilds that
  // settling itself asks for.
  if (!settleRebuild_) settleUntil_ = now + kSettleBound;
  settle_->start(kSettleStep);
}

void CCardWatchDlg::SettleStep() {
  const auto now = std::chrono::steady_clock::now();
  if (exitStatus_ >= 0 || now >= settleUntil_) {
    settle_->stop();
    return;
  }
  // A command uses the module: the next step looks again.
  if (busy_ > 0) return;
  std::string listed;
  int count = 0;
  access_->GetSlotString(&listed, &count);
  const bool readersAgree = ShownMatchesReaders();
  // A changed listing is rebuilt at once. If only the readers disagree, the rebuild waits until a
  // second has passed since the last one, because it loads the module again.
  if (listed != shownSlots_ || (!readersAgree && now - lastRebuild_ >= kSettleReload)) {
    settleRebuild_ = true;
    ClearList();
    RebuildSlotTree();
    settleRebuild_ = false;
    // The rebuild has already set the agreement count back to 0 and restarted the timer.
    return;
  }
  // The count also rises while the readers disagree, so once two listings have matched, the first
  // step with agreeing readers stops the timer.
  if (++settleAgreed_ >= kSettleAgreements && readersAgree) settle_->stop();
}

bool CCardWatchDlg::ShownMatchesReaders() const {
  // Needs poll_, which holds here because SettleStep is driven by a timer created only together
  // with it.
  for (const CPollThread::Reader& reader : poll_->Readers()) {
    bool listed = false, present = false;
    for (const ReaderRecord& record : records_) {
      std::string name = record.name;
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (record.node == nullptr || name != reader.name) continue;
      listed = true;
      // Several slots may carry the same reader name; one of them with a card is enough.
      present = present || record.present;
    }
    // A reader the module names otherwise is not judged.
    if (listed && present != reader.present) return false;
  }
  return true;
}

void CCardWatchDlg::BuildObjectTree(QTreeWidgetItem* reader, const std::vector<CObjectEntry>& entries) {
  if (reader == nullptr) return;
  CBusy busy(this);
  // takeChildren hands the old nodes to the caller, who must delete them. Without this, selecting
  // a reader again would list its objects twice.
  qDeleteAll(reader->takeChildren());
  const std::vector<QIcon> images = ImageList();
  for (const CObjectEntry& entry : entries) {
    const int image = ImageOfClass(entry.objectClass);
    // An object of another class gets no node; the others keep their own
    // positions.
    if (image < 0) continue;
    auto* node = new QTreeWidgetItem;
    // The "(***)" marks the default entry on screen only; the node is identified by its data,
    // never by this text.
    node->setText(0, QString::fromStdString(DisplayText(entry.name) + (entry.isDefault ? "(***)" : "")));
    node->setIcon(0, images[image]);
    node->setData(0, kKindRole, kObjectNode);
    node->setData(0, kPositionRole, entry.position);
    node->setData(0, kClassRole, static_cast<qulonglong>(entry.objectClass));
    node->setData(0, kImageRole, image);
    reader->addChild(node);
  }
  reader->setExpanded(true);
}

// Returns null for a negative slot, even though records with an unknown slot hold -1 too. The
// pointer is good only until the next rebuild.
CCardWatchDlg::ReaderRecord* CCardWatchDlg::RecordOfSlot(int slot) {
  for (ReaderRecord& record : records_) {
    if (record.node != nullptr && record.slot == slot && slot >= 0) return &record;
  }
  return nullptr;
}

void CCardWatchDlg::ApplyObjectRules(CK_OBJECT_CLASS objectClass, bool adminAndLoggedIn) {
  const bool certificate = objectClass == CKO_CERTIFICATE;
  if (certificate) {
    // Looking at a certificate, exporting or installing it needs no login, while deleting it takes
    // an administrator who is logged in.
    Enable({kCmdShow, kCmdExport, kCmdInstall}, true);
    Enable(kCmdImportPfx, false);
    Enable(kCmdDeleteObject, adminAndLoggedIn);
    if (adminAndLoggedIn) Enable(kCmdMakeDefault, true);
    return;
  }
  const bool known = objectClass <= CKO_SECRET_KEY;
  if (adminAndLoggedIn && !known) {
    Enable(kCmdDeleteObject, false);
    return;
  }
  Enable({kCmdShow, kCmdExport, kCmdInstall, kCmdImportPfx}, false);
  Enable(kCmdDeleteObject, adminAndLoggedIn);
  if (adminAndLoggedIn && objectClass != CKO_SECRET_KEY) Enable(kCmdMakeDefault, false);
}

void CCardWatchDlg::OnTreeSelChanged() {
  // Reading the card can take a while and uses the module, so card events and settling steps wait
  // until the rows are complete.
  CBusy busy(this);
  ClearList();
  objectText_.clear();
  QTreeWidgetItem* node = tree_->currentItem();
  if (node == nullptr) return;
  selectedNode_ = node;
  selectedImage_ = node->data(0, kImageRole).toInt();
  if (node->data(0, kKindRole).toInt() == kReaderNode) {
    ReaderRecord& record = records_[static_cast<size_t>(node->data(0, kRecordRole).toInt())];
    selectedSlot_ = record.slot;
    objectPosition_ = 0;
    // The commands for objects are off while a reader is selected; deleting the card is switched
    // on again below for a logged-in administrator.
    Enable(
        {kCmdShow, kCmdExport, kCmdInstall, kCmdImportPfx, kCmdDeleteObject, kCmdMakeDefault, kCmdDeleteCard},
        false);
    // Without a card nothing is asked of the module and the card commands go off too.
    if (!record.present) {
      Enable({kCmdLogout, kCmdChangePin, kCmdUnblock, kCmdChangePuk, kCmdLogin}, false);
      StatusRow(ReaderStatusText(false, CKR_OK, false, false));
      return;
    }
    const bool loggedIn = record.loggedIn;
    // The two groups exclude each other: logging out and changing the PIN need a login, while
    // logging in, unblocking and changing the PUK are offered only without one.
    Enable({kCmdLogout, kCmdChangePin}, loggedIn);
    Enable({kCmdChangePuk, kCmdLogin, kCmdUnblock}, !loggedIn);
    if (loggedIn && settings_.administrator) Enable(kCmdDeleteCard, true);
    const CK_RV state = access_->GetTokenState(selectedSlot_);
    std::vector<CObjectEntry> entries;
    // Three ways on: a good state lists the objects, an unusable card shows its status row alone,
    // and another state goes on with no entries, which removes the old object nodes.
    if (state == CKR_OK) {
      int count = 0;
      bool moduleLoggedIn = false;
      access_->ListObjects(selectedSlot_, &objectText_, &count, &moduleLoggedIn, &entries);
      access_->CloseSession(selectedSlot_);
    } else if (state == kCardUnusable) {
      StatusRow(ReaderStatusText(true, state, false, false));
      return;
    }
    const bool pkcs15 = access_->HasPkcs15Template(selectedSlot_);
    // Runs after the general rule above and narrows it: a card without the template cannot be
    // logged in to or unblocked here, but the PUK entry stays as set.
    if (!loggedIn && !pkcs15) Enable({kCmdLogin, kCmdUnblock}, false);
    // Must precede ShowTokenInfo, whose rows start at 1 and would be wiped by the clearing done
    // here.
    StatusRow(ReaderStatusText(true, state, loggedIn, pkcs15));
    BuildObjectTree(node, entries);
    ShowTokenInfo();
    return;
  }
  // An object: its reader is the parent, its position its own.
  Enable(kCmdDeleteCard, false);
  QTreeWidgetItem* parent = node->parent();
  const ReaderRecord* record =
      parent != nullptr ? &records_[static_cast<size_t>(parent->data(0, kRecordRole).toInt())] : nullptr;
  selectedSlot_ = record != nullptr ? record->slot : -1;
  objectPosition_ = node->data(0, kPositionRole).toInt();
  std::string text;
  int count = 0;
  // Preset so that a call that fails without setting a class is noticed below, where the class
  // stored in the node steps in.
  CK_OBJECT_CLASS objectClass = CK_UNAVAILABLE_INFORMATION;
  const CK_RV rv = access_->GetObjectAttributes(selectedSlot_, objectPosition_, &text, &count, &objectClass);
  ClearList();
  // A null status means there are attributes to show; otherwise the status row replaces them.
  if (const char* status = ObjectStatusText(rv, count)) {
    StatusRow(status);
  } else {
    ShowObjectAttributes(text, count, objectClass);
  }
  Enable(kCmdDeleteObject, false);
  // The rules go by the node's own class when the module could not say.
  if (objectClass == CK_UNAVAILABLE_INFORMATION)
    objectClass = static_cast<CK_OBJECT_CLASS>(node->data(0, kClassRole).toULongLong());
  const bool adminAndLoggedIn = settings_.administrator && record != nullptr && record->loggedIn;
  ApplyObjectRules(objectClass, adminAndLoggedIn);
  // Login, PIN and PUK commands belong to the card, so they are offered only while its reader node
  // is selected.
  Enable({kCmdLogout, kCmdChangePin, kCmdChangePuk, kCmdLogin, kCmdUnblock}, false);
}

// ------------------------------------------------- hand-over and the end

void CCardWatchDlg::RequestRebuild() {
  if (exitStatus_ >= 0) return;
  if (busy_ > 0) {
    // A flag, not a count: several card events during one command lead to a single rebuild.
    rebuildPending_ = true;
    return;
  }
  ClearList();
  RebuildSlotTree();
}

void CCardWatchDlg::RequestEnd(int status) {
  if (busy_ > 0) {
    // Kept until the outermost CBusy goes; a later request replaces an earlier status.
    endPending_ = status;
    return;
  }
  EndProgram(status);
}

void CCardWatchDlg::AfterCommand() {
  // The end goes first, and a rebuild that was also waiting is dropped, since the module is shut
  // down by then.
  if (endPending_ >= 0) {
    const int status = endPending_;
    endPending_ = -1;
    EndProgram(status);
    return;
  }
  if (rebuildPending_) {
    // Cleared before the request, because the rebuild's own CBusy leads back into this method and
    // would otherwise start another one.
    rebuildPending_ = false;
    RequestRebuild();
  }
}

void CCardWatchDlg::EndProgram(int status) {
  if (exitStatus_ >= 0) return;
  // Set before anything is taken down, so that a second end returns at once and calls still in the
  // event queue find the program ended.
  exitStatus_ = status;
  if (poll_) poll_->Stop();
  access_->Shutdown();
  hide();
  // A given handler replaces leaving the event loop, so the caller then decides what ending means.
  if (options_.onEnd) {
    options_.onEnd(status);
  } else {
    QCoreApplication::exit(status);
  }
}

void CCardWatchDlg::closeEvent(QCloseEvent* event) {
  event->accept();
  // Closing the window goes through RequestEnd, so with a command still running the end waits for
  // it.
  OnExit();
}

// Escape arrives here; the base class would only hide the dialog and leave the thread and the
// module running.
void CCardWatchDlg::reject() { OnExit(); }

void CCardWatchDlg::OnExit() { RequestEnd(1); }

std::string CCardWatchDlg::HelpPath() const {
  return platform::WithSeparator(platform::FolderOf(platform::ProgramFilePath())) + kHelpFile;
}

void CCardWatchDlg::OnHelp() {
  // Not reported when it fails.
  platform::CProcess opener;
  if (opener.StartDetached(helpOpener_, {HelpPath()})) opener.Release();
}

void CCardWatchDlg::OnAbout() {
  CAboutDlg about(this);
  // Runs its own event loop inside the command's CBusy, so a card change while the box is open is
  // shown only after it closes.
  about.exec();
}

// -------------------------------------------------------------- commands

void CCardWatchDlg::OnCommand(int id) {
  if (exitStatus_ >= 0) return;
  // Covers the whole command, including the dialogs it opens, and parked requests run when it goes
  // out of scope.
  CBusy busy(this);
  switch (id) {
    case kCmdLogin:
      OnLogin();
      break;
    case kCmdLogout:
      OnLogout();
      break;
    case kCmdChangePin:
      OnChangePin();
      break;
    case kCmdChangePuk:
      OnChangePuk();
      break;
    case kCmdUnblock:
      OnUnblock();
      break;
    case kCmdDeleteObject:
      OnDeleteObject();
      break;
    case kCmdDeleteCard:
      OnDeleteCard();
      break;
    case kCmdShow:
      OnShowCertificate();
      break;
    case kCmdExport:
      OnExport();
      break;
    case kCmdInstall:
      OnInstallCertificate();
      break;
    case kCmdImportPfx:
      OnImportPfx();
      break;
    case kCmdMakeDefault:
      OnMakeDefault();
      break;
    case kCmdExit:
      // The count is at least 1 here, so the end is parked with status 1 and carried out when busy
      // is released.
      OnExit();
      break;
    case kCmdHelp:
      OnHelp();
      break;
    case kCmdAbout:
      OnAbout();
      break;
    default:
      break;
  }
}

}  // namespace cardwatch
