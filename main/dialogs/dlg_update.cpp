/*
 * Fetches a list of components, lets the user tick them and installs the libraries from each
 * ticked cabinet. FillTree runs while the dialog is made and stores each entry's data in its tree
 * item; OnOK later reads that data back and hands it to InstallItem, which downloads and unpacks,
 * then passes each library to InstallLibrary. Every check there comes before the component step, a
 * process-wide pointer that must be set beforehand. A failure at any level travels up as false and
 * stops the run, while restart_ collects whether some library has to wait for a restart.
 */
#include "main/dialogs/dlg_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTreeWidget>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/message_box.h"
#include "common/base/os.h"
#include "common/base/resource.h"
#include "common/base/taskbar_codes.h"
#include "common/base/trace.h"
#include "common/base/version.h"
#include "common/net/expand.h"
#include "common/signature/signature.h"
#include "main/dialogs/dlg_download.h"
#include "main/dialogs/dlg_show.h"
#include "main/dialogs/res/text_ids.h"
#include "main/dialogs/update_list.h"
#include "main/ui/dlg_template.h"
#include "main/ui/dlg_window.h"
#include "platform/fd.h"
#include "platform/folders.h"

namespace {

constexpr size_t kAddressSize = 4096;
constexpr const char* kLibraryPattern = "*.so";

// The last four numbers are left, top, width and height. The buttons are 50 wide with gaps of 5,
// so Help ends at 183 + 50 = 233, the tree's right edge (7 + 226); the template's 240 by 97 leaves
// a margin of 7 on the right and at the bottom.
constexpr DlgControl kUpdateControls[] = {
    {kCtlUpdateTree, DlgControlKind::kTree, 7, 7, 226, 62},
    {1, DlgControlKind::kDefaultButton, 73, 76, 50, 14},
    {2, DlgControlKind::kButton, 128, 76, 50, 14},
    {9, DlgControlKind::kButton, 183, 76, 50, 14},
};

constexpr DlgTemplate kUpdateTemplates[] = {
    {kDlgUpdate, 240, 97, kUpdateControls},
};

std::once_flag templatesInstalled;
std::atomic<UpdateComponentStep> componentStep{nullptr};

// A new, empty file or folder of ours in the private temporary folder,
// named with the temporary-file prefix; empty when none can be made.
std::string MakeTemporary(bool folder) {
  std::string refused;
  std::string base = platform::PrivateTempFolder(Brand().prefix, &refused);
  if (base.empty()) {
    Trace("DlgUpdate - Private temporary folder '%s' refused", refused.c_str());
    return {};
  }
  // mkdtemp and mkostemp write the unique name over the six X's in place, so the string must be
  // writable and end with them. The caller removes what is made here.
  std::string name = platform::WithSeparator(base) + Brand().tempPrefix + "XXXXXX";
  if (folder) return mkdtemp(name.data()) != nullptr ? name : std::string();
  platform::CFd fd(mkostemp(name.data(), O_CLOEXEC));
  return fd.get() >= 0 ? name : std::string();
}

// The words complete the trace line "Version ... of ... is ...", so they must read on from "is".
const char* VerdictText(UpdateVerdict verdict) {
  switch (verdict) {
    case UpdateVerdict::kInstall:
      return "newer";
    case UpdateVerdict::kRepair:
      return "a repair";
    case UpdateVerdict::kRefuseOlder:
      return "older";
    case UpdateVerdict::kRefuseSame:
      return "the installed version";
  }
  return "";
}

}  // namespace

void DlgUpdateSetComponentStep(UpdateComponentStep step) { componentStep = step; }

// A null address becomes an empty string, because a std::string must not be built from null. The
// templates are installed here so that they exist before DoModal needs them.
CDlgUpdate::CDlgUpdate(WindowHandle parent, const char* address)
    : CDlg(kDlgUpdate, parent), address_(address != nullptr ? address : "") {
  helpKey_ = "Update";
  DlgUseTemplates(templatesInstalled, kUpdateTemplates);
}

intptr_t CDlgUpdate::OnInitDialog() {
  SetTitle(DialogText::kUpdate);
  SetItemTextId(1, DialogText::kButtonInstall);
  SetItemTextId(2, DialogText::kButtonCancel);
  SetItemTextId(9, DialogText::kButtonHelp);
  // A flat list of items: no room kept for branches.
  if (QTreeWidget* tree = Tree()) tree->setRootIsDecorated(false);
  FillTree();
  // The tree decides, not FillTree's result: a list that could not be fetched and a list with
  // nothing to offer both end with the same message and result 2.
  if (TreeItemCount() == 0) {
    MessageBoxInfo(reinterpret_cast<void*>(window_), DialogText::kNoUpdates);
    EndDialog(2);
  }
  return 1;
}

// Each round downloads one list into a fresh temporary file, reads it and deletes the file whether
// or not that worked. A list without a redirect fills the tree and ends the loop; a redirect
// supplies the address for the next round.
bool CDlgUpdate::FillTree() {
  const BrandInfo brand = Brand();
  const std::string installed = UpdateInstalledVersion();
  char text[kAddressSize] = {};
  ConfigGetString("Links", "Update", text, sizeof text);
  std::string configured = text;
  std::string address = address_;
  for (int redirects = 0;; ++redirects) {
    const std::string listFile = MakeTemporary(false);
    if (listFile.empty()) return false;
    UpdateList list;
    bool read = DlgDownload(kNoWindow, address.c_str(), 0, listFile.c_str(), "", "", "", true) &&
                UpdateListRead(listFile.c_str(), brand.productName.c_str(), installed.c_str(), &list);
    unlink(listFile.c_str());
    if (!read) {
      Trace("DlgUpdate - No update list from '%s'", address.c_str());
      return false;
    }
    if (list.redirect.empty()) {
      for (const UpdateItem& item : list.items) {
        QTreeWidgetItem* added = TreeInsertItem(item.description.c_str());
        if (added == nullptr) return false;
        TreeSetItemData(added, item.data);
        // TreeInsertItem leaves the box clear, so it is ticked here: confirming without touching
        // the list installs everything offered.
        TreeSetCheck(added, true);
      }
      return true;
    }
    // The counter starts at 0 and is tested after a list is read, so with a limit of 5 up to six
    // lists are read and the sixth may not redirect again.
    if (redirects == kUpdateRedirectLimit) {
      Trace("DlgUpdate - More than %d redirects, the list is not available", kUpdateRedirectLimit);
      return false;
    }
    // Only a list the configured host sent over https may move the address
    // for good; any other redirect holds for this run.
    if (UpdateMayStoreRedirect(address.c_str(), configured.c_str()) &&
        ConfigSetString("Links", "Update", list.redirect.c_str()) == kConfigOk) {
      Trace("DlgUpdate - Redirect to '%s' stored", list.redirect.c_str());
      // The next redirect is judged against the address just stored, not the one the loop began
      // with.
      configured = list.redirect;
    } else {
      Trace("DlgUpdate - Redirect to '%s' for this run", list.redirect.c_str());
    }
    address = list.redirect;
  }
}

intptr_t CDlgUpdate::OnNotify(uint32_t controlId, const DlgNotifyHeader* notify) {
  if (controlId == kCtlUpdateTree && notify != nullptr && notify->code == NM_DBLCLK) OnOK();
  return 1;
}

// Works through the ticked items in order and removes each one once it is installed. The first
// failure stops the loop: the failed item and those after it stay in the tree, so another attempt
// does not repeat the finished ones.
void CDlgUpdate::OnOK() {
  void* owner = reinterpret_cast<void*>(window_);
  int chosen = 0;
  bool failed = false;
  // From the first root item, so that a checked item scrolled out of view
  // is installed too.
  for (QTreeWidgetItem* item = TreeFirstItem(); item != nullptr;) {
    if (!TreeGetCheck(item)) {
      item = TreeNextItem(item);
      continue;
    }
    ++chosen;
    std::string data;
    if (!TreeGetItemData(item, &data) || !InstallItem(data)) {
      failed = true;
      break;
    }
    // The successor is found through the item's index in the tree, so it has to be fetched before
    // the item is deleted.
    QTreeWidgetItem* next = TreeNextItem(item);
    TreeDeleteItem(item);
    item = next;
  }
  if (chosen == 0) {
    MessageBoxError(owner, DialogText::kNoUpdateChosen);
    return;
  }
  if (failed) {
    MessageBoxError(owner, DialogText::kUpdateFailed);
    return;
  }
  MessageBoxInfo(owner, restart_ ? DialogText::kUpdateDoneRestart : DialogText::kUpdateDone);
  // With no restart pending and unticked items left, the dialog stays open so that they can still
  // be chosen. A pending restart closes it even when items remain.
  if (restart_ || TreeItemCount() == 0) EndDialog(1);
  if (!restart_) HelperPostTaskbarCommand(kTaskbarRefresh);
}

// Both the download and the unpacking must succeed before any library is looked for. The private
// folder is deleted on either outcome, so the component step must have finished with a library's
// path by the time it returns.
bool CDlgUpdate::InstallItem(const std::string& data) {
  UpdateTarget target;
  if (!UpdateParseItemData(data, &target)) {
    Trace("DlgUpdate - No file name in '%s'", data.c_str());
    return false;
  }
  // The cabinet goes straight into a new folder that only we can write, so
  // the list's file name replaces nothing of ours and what is verified
  // there is what gets installed.
  const std::string unpack = MakeTemporary(true);
  if (unpack.empty()) return false;
  const std::string cabinet = platform::WithSeparator(unpack) + target.fileName;
  // No more than the list said the cabinet holds.
  bool ok = DlgDownload(window_, target.address.c_str(), target.size, cabinet.c_str(), "", "", "", true,
                        UpdateCabinetLimit(target.size)) &&
            ExpandCabinet(cabinet.c_str()) == 1;
  unlink(cabinet.c_str());
  if (ok) {
    char installFolder[kOSPathSize] = {};
    OSGetInstallDirectory(installFolder, sizeof installFolder);
    HelperList libraries;
    HelperFindFiles(unpack.c_str(), kLibraryPattern, &libraries);
    for (const std::string& library : libraries) {
      // The first refused library fails the whole item. Libraries installed before it are not
      // rolled back.
      if (!InstallLibrary(library, installFolder)) {
        ok = false;
        break;
      }
    }
  }
  HelperDeletePath(unpack.c_str());
  return ok;
}

// Runs the checks from the cheapest fact to the final step: regular file, signature, built-in
// name, version, unchanged path. Each refusal is traced and returns false before the install
// folder is touched.
bool CDlgUpdate::InstallLibrary(const std::string& path, const std::string& installFolder) {
  Trace("DlgUpdate - Update '%s'", path.c_str());
  // Checked from one open descriptor before anything else touches it.
  platform::CFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (fd.get() < 0 || fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
    Trace("DlgUpdate - '%s' is not a file", path.c_str());
    return false;
  }
  if (CK_RV rv = SignatureVerifyDescriptor(fd.get(), path.c_str()); rv != 0) {
    Trace("DlgUpdate - Signature of '%s' refused (%lu)", path.c_str(), rv);
    return false;
  }
  // The signature does not cover the name in the cabinet: the library's own
  // record says what it was built as, so no signed library takes the place
  // of another.
  const std::string name(platform::FileNameOf(path));
  // This path leads to the file already open, so the name and version are read from the same file
  // whose signature was verified, even if the directory entry has been replaced meanwhile.
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd.get());
  char original[kOSPathSize] = {};
  HelperGetVersionString(byDescriptor.c_str(), "OriginalFilename", original, sizeof original);
  if (name != original) {
    Trace("DlgUpdate - '%s' was built as '%s': refused", name.c_str(), original);
    return false;
  }
  // The version the signed library carries decides, never the list's text.
  const std::string installed = platform::WithSeparator(installFolder) + name;
  const bool exists = platform::PathExists(installed);
  const std::string version = VersionTextOfFile(byDescriptor.c_str(), false);
  const std::string installedVersion = exists ? VersionTextOfFile(installed.c_str(), false) : std::string();
  // The && skips the signature check when nothing is installed under that name; the verdict then
  // gets false for it and an empty installed version.
  const UpdateVerdict verdict = UpdateJudgeComponent(version.c_str(), exists, installedVersion.c_str(),
                                                     exists && SignatureVerifyFile(installed.c_str()) == 0);
  Trace("DlgUpdate - Version '%s' of '%s' is %s", version.c_str(), name.c_str(), VerdictText(verdict));
  if (verdict == UpdateVerdict::kRefuseOlder || verdict == UpdateVerdict::kRefuseSame) return false;
  struct stat named {};
  // The component step takes a path, not the descriptor, so the path must still name the inode
  // that was checked. lstat does not follow links, so a symbolic link put in its place shows its
  // own inode and is refused.
  if (lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    Trace("DlgUpdate - '%s' changed after its check", path.c_str());
    return false;
  }
  // Read once into a local, so the null test and the call use the same pointer even if another
  // thread sets a new step in between.
  UpdateComponentStep step = componentStep;
  if (step == nullptr) {
    Trace("DlgUpdate - No component step to install '%s'", name.c_str());
    return false;
  }
  bool restart = false;
  bool ok = step(true, path.c_str(), installFolder.c_str(), &restart);
  // Only ever set, never cleared: one library that needs a restart marks the whole dialog, even if
  // its step failed or later libraries need none.
  if (restart) restart_ = true;
  return ok;
}

// Null before the window exists or if the control is not a tree. The helpers below that need the
// tree test for this and then report no items.
QTreeWidget* CDlgUpdate::Tree() {
  return Widget() != nullptr ? qobject_cast<QTreeWidget*>(Widget()->Item(kCtlUpdateTree)) : nullptr;
}

int CDlgUpdate::TreeItemCount() {
  QTreeWidget* tree = Tree();
  return tree != nullptr ? tree->topLevelItemCount() : 0;
}

// Constructing the item with the tree as parent appends it and gives the tree ownership. Qt draws
// a check box only once a check state is set, hence the explicit Unchecked.
QTreeWidgetItem* CDlgUpdate::TreeInsertItem(const char* text) {
  QTreeWidget* tree = Tree();
  if (tree == nullptr) return nullptr;
  auto* item = new QTreeWidgetItem(tree, QStringList(QString::fromUtf8(text != nullptr ? text : "")));
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  item->setCheckState(0, Qt::Unchecked);
  return item;
}

QTreeWidgetItem* CDlgUpdate::TreeFirstItem() {
  QTreeWidget* tree = Tree();
  return tree != nullptr && tree->topLevelItemCount() > 0 ? tree->topLevelItem(0) : nullptr;
}

// An item that is not at the root has index -1 and gives null, as does the last one: with three
// items, index 2 fails 2 + 1 < 3.
QTreeWidgetItem* CDlgUpdate::TreeNextItem(QTreeWidgetItem* item) {
  QTreeWidget* tree = Tree();
  if (tree == nullptr || item == nullptr) return nullptr;
  int index = tree->indexOfTopLevelItem(item);
  return index >= 0 && index + 1 < tree->topLevelItemCount() ? tree->topLevelItem(index + 1) : nullptr;
}

// Qt's destructor also takes the item out of its tree, so TreeItemCount drops at once and the
// pointer must not be used again.
void CDlgUpdate::TreeDeleteItem(QTreeWidgetItem* item) { delete item; }

// An item that never had data set gives an invalid QVariant, which is reported as false and not as
// an empty string.
bool CDlgUpdate::TreeGetItemData(QTreeWidgetItem* item, std::string* data) {
  if (item == nullptr || data == nullptr) return false;
  QVariant value = item->data(0, Qt::UserRole);
  if (!value.isValid()) return false;
  *data = value.toByteArray().toStdString();
  return true;
}

void CDlgUpdate::TreeSetItemData(QTreeWidgetItem* item, const std::string& data) {
  if (item != nullptr)
    item->setData(0, Qt::UserRole, QByteArray(data.data(), static_cast<qsizetype>(data.size())));
}

bool CDlgUpdate::TreeGetCheck(QTreeWidgetItem* item) {
  return item != nullptr && item->checkState(0) == Qt::Checked;
}

void CDlgUpdate::TreeSetCheck(QTreeWidgetItem* item, bool checked) {
  if (item != nullptr) item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

int DlgUpdate(WindowHandle parent, const char* address) {
  DlgTraceEnter("DlgUpdate");
  CDlgUpdate dialog(parent, address);
  int result = dialog.DoModal();
  DlgInvalidateParent(parent);
  return DlgTraceLeave("DlgUpdate", result);
}
