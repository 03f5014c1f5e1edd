// The file manager's menu extension through a file-manager host of our own:
// a data object holding a DROPFILES block, a menu model, the class factory
// from DllGetClassObject, and a recording administration program that
// writes the arguments it was started with. Both in process and through
// the exports of the built vrn.so.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base/language.h"
#include "common/base/registry_helpers.h"
#include "main/shell_extension.h"
#include "platform/com/module.h"
#include "platform/com/shell.h"
#include "tests/main/main_fixture.h"

namespace {

using namespace com;

// A data object that hands out a file list, or nothing.
class CFakeDataObject final : public IDataObject {
 public:
  // With hasList false, GetData refuses even though a block was passed in, so a case can fill in a
  // file and still offer no list.
  explicit CFakeDataObject(std::vector<uint8_t> block, bool hasList = true)
      : block_(std::move(block)), hasList_(hasList) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IDataObject) {
      *object = static_cast<IDataObject*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  // Counts down without deleting, because the object belongs to the test's scope. A count back at
  // 1 therefore means that the extension has let go of its references.
  ULONG Release() override { return --references_; }  // lives on the test's stack

  // Hands out a fresh copy of the block on each call. The null pUnkForRelease leaves the freeing
  // of that memory to the receiver, as COM's rules for a storage medium say.
  HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override {
    ++gets_;
    // tymed is a mask of the media the caller accepts, so the bit is tested rather than the whole
    // value compared.
    if (!hasList_ || format->cfFormat != CF_HDROP || (format->tymed & TYMED_HGLOBAL) == 0)
      return DV_E_FORMATETC;
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = GlobalAlloc(block_.size());
    std::memcpy(GlobalLock(medium->hGlobal), block_.data(), block_.size());
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT SetData(FORMATETC*, STGMEDIUM*, int32_t) override { return E_NOTIMPL; }
  HRESULT EnumFormatEtc(uint32_t, void**) override { return E_NOTIMPL; }
  HRESULT DAdvise(FORMATETC*, uint32_t, void*, uint32_t*) override { return E_NOTIMPL; }
  HRESULT DUnadvise(uint32_t) override { return E_NOTIMPL; }
  HRESULT EnumDAdvise(void**) override { return E_NOTIMPL; }

  ULONG references() const { return references_; }

 private:
  std::vector<uint8_t> block_;
  bool hasList_;
  // Starts at 1 for the test's own hold; the tests compare against this, so 2 means one reference
  // kept by the extension.
  ULONG references_ = 1;
  int gets_ = 0;
};

// A file manager's context menu: three items, a separator, two more.
std::unique_ptr<CMenu> HostMenu() {
  // Six items at positions 0 to 5, with the separator at 3. The expected counts (6 untouched, 7
  // with the submenu) and positions in the tests rest on this layout.
  auto menu = std::make_unique<CMenu>();
  menu->InsertString(0, 1, "Open");
  menu->InsertString(1, 2, "Open With");
  menu->InsertString(2, 3, "Cut");
  menu->InsertSeparator(3);
  menu->InsertString(4, 4, "Rename");
  menu->InsertString(5, 5, "Properties");
  return menu;
}

class ShellExtensionTest : public maintest::CMainTest {
 protected:
  // Builds the install folder, configuration and files that the extension works with. The base
  // class's SetUp must run first, since the paths here come from its tree_.
  void SetUp() override {
    CMainTest::SetUp();
    // The recording administration program in the install folder: its
    // arguments, each ending in a zero byte, one record per start.
    const std::string admin = tree_.Path("lib/vrnxadm");
    // The script collects the arguments in a file named after its process id and renames it last.
    // A reader that waits for admin.out thus finds it complete, and the line in admin.out.runs is
    // already there by then.
    testsupport::WriteFile(admin,
                           "#!/bin/sh\n"
                           "out='" +
                               tree_.Path("admin.out") +
                               "'\n"
                               "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out.$$\"\n"
                               "printf 'run\\n' >> \"$out.runs\"\n"
                               "mv \"$out.$$\" \"$out\"\n");
    chmod(admin.c_str(), 0755);
    // The menu texts expected below are the English ones, so the language is fixed here, and
    // Language() is reset only once the file is in place.
    testsupport::WriteConfigFile(true, "[Install]\nDirectory=" + tree_.Path("lib/") +
                                           "\n[Language]\nCurrent=English (United States)\n");
    Language().Reset();
    TraceSetFile(trace_.c_str());
    std::filesystem::create_directories(tree_.Path("files/a folder"));
    // The quotation marks and blanks in the name would show up as split or altered arguments if
    // the path were passed on through a command line without care.
    file_ = tree_.Path("files/a \"b\".txt");
    testsupport::WriteFile(file_, "text\n");
  }

  // The extension's IContextMenu from a fresh factory, initialised with the data object.
  CComPtr<IContextMenu> MakeMenu(DllGetClassObjectProc getClassObject, IDataObject* data) {
    // Takes the entry point as a parameter, so the same path from factory to IShellExtInit to
    // IContextMenu serves the linked-in code and the loaded library. The factory and init pointers
    // are released on return; the returned pointer alone keeps the extension alive.
    CComPtr<IClassFactory> factory;
    EXPECT_EQ(getClassObject(CLSID_VrnShellExtension, IID_IClassFactory, factory.OutVoid()), S_OK);
    CComPtr<IShellExtInit> init;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IShellExtInit, init.OutVoid()), S_OK);
    EXPECT_TRUE(init);
    if (!init) return {};
    // S_OK is expected for unsuitable selections too: two files, a folder or no list at all show
    // their effect only later, in QueryContextMenu.
    EXPECT_EQ(init->Initialize(nullptr, data, nullptr), S_OK);
    CComPtr<IContextMenu> menu;
    EXPECT_EQ(init.QueryInto(IID_IContextMenu, &menu), S_OK);
    return menu;
  }

  // The arguments of the recording program's last run, once it has written them.
  std::vector<std::string> AdminArguments() {
    const std::string out = tree_.Path("admin.out");
    // The program runs as a process of its own, so its output may come after InvokeCommand has
    // returned. 2000 rounds of 10 ms give it up to about 20 seconds.
    for (int i = 0; i < 2000 && !std::filesystem::exists(out); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> words;
    std::string text = testsupport::ReadFile(out);
    // Relies on the zero that the script writes after each argument. For "-sign", zero, path,
    // zero, the first find gives 5, the word is cut from 0 to 5 and the next starts at 6; after
    // the last zero, at equals the size, so no empty word is added.
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\0', at);
      words.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return words;
  }

  // The script appends one line per start, so the number of lines is the number of starts, while
  // admin.out holds just the latest arguments.
  size_t AdminRuns() { return Lines(tree_.Path("admin.out.runs")).size(); }

  std::string file_;
};

TEST_F(ShellExtensionTest, OneFileGetsTheSubmenuBeforeTheFirstSeparatorAndSignStartsTheProgram) {
  CFakeDataObject data(DropFilesMake({file_}, false));
  {
    CComPtr<IContextMenu> extension = MakeMenu(DllGetClassObject, &data);
    ASSERT_TRUE(extension);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    auto menu = HostMenu();
    // The result is the number of command ids used, not a plain success code. The search starts at
    // index 1 and meets the separator at 3, so the submenu takes position 3 and pushes the
    // separator to 4.
    EXPECT_EQ(extension->QueryContextMenu(menu.get(), 1, 100, 200, CMF_NORMAL), 4);
    ASSERT_EQ(menu->Count(), 7u);
    const MenuItem* item = menu->Item(3);
    EXPECT_EQ(item->text, Brand().productName);
    ASSERT_NE(item->submenu, nullptr);
    EXPECT_EQ(menu->Item(4)->type, MFT_SEPARATOR);
    // Each id is the first id passed in, 100, plus the command's offset, and the same offset is
    // what InvokeCommand takes as its verb.
    const std::pair<uint32_t, const char*> expected[] = {
        {100, "Encrypt"}, {101, "&Decrypt..."}, {102, "Sign"}, {103, "Verify"}};
    ASSERT_EQ(item->submenu->Count(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(item->submenu->Item(i)->id, expected[i].first);
      EXPECT_EQ(item->submenu->Item(i)->text, expected[i].second);
    }
    // Filled beforehand to show that the call reports success but leaves the caller's buffer as it
    // was.
    char name[16] = "untouched";
    EXPECT_EQ(extension->GetCommandString(2, GCS_VERBA, nullptr, name, sizeof name), S_OK);
    EXPECT_STREQ(name, "untouched");

    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    // A verb can be a small integer in place of a string pointer. Offset 2 is "Sign", the item
    // with id 102.
    info.lpVerb = MakeIntResource(2);
    EXPECT_EQ(extension->InvokeCommand(&info), S_OK);
    // Each its own argument: the quotation marks and the blank are the file's.
    EXPECT_EQ(AdminArguments(), (std::vector<std::string>{"-sign", file_}));
    EXPECT_EQ(AdminRuns(), 1u);
    EXPECT_EQ(data.references(), 2u);  // held by the extension
  }
  // The inner block has ended and released the extension, which must give back the data object and
  // leave nothing that keeps the module loaded.
  EXPECT_EQ(data.references(), 1u);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  EXPECT_EQ(TraceLines("ShellExtension - DoMenu command:").size(), 1u);
}

// Each case must leave the host's menu at its six items and claim no ids. The checks that nothing
// was started come once at the end and cover the loop as well as the calls after it.
TEST_F(ShellExtensionTest, NoSubmenuAndNothingStartedUnlessOneFileIsSelected) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    bool hasList;
    uint32_t flags;
  };
  const Case cases[] = {
      {"two files", {file_, tree_.Path("lib/vrnxadm")}, true, CMF_NORMAL},
      {"a folder", {tree_.Path("files/a folder")}, true, CMF_NORMAL},
      {"the default item only", {file_}, true, CMF_DEFAULTONLY},
      {"no file list", {file_}, false, CMF_NORMAL},
      {"an empty list", {}, true, CMF_NORMAL},
  };
  for (const Case& c : cases) {
    CFakeDataObject data(DropFilesMake(c.files, false), c.hasList);
    CComPtr<IContextMenu> extension = MakeMenu(DllGetClassObject, &data);
    ASSERT_TRUE(extension);
    auto menu = HostMenu();
    EXPECT_EQ(extension->QueryContextMenu(menu.get(), 0, 100, 200, c.flags), 0) << c.what;
    EXPECT_EQ(menu->Count(), 6u) << c.what;
    // Nothing was kept to start the program on.
    CMINVOKECOMMANDINFO info{};
    info.lpVerb = MakeIntResource(2);
    // Still S_OK: with no file kept, a valid verb does nothing rather than fail.
    EXPECT_EQ(extension->InvokeCommand(&info), S_OK) << c.what;
  }
  // A verb as text, and no record at all.
  CFakeDataObject data(DropFilesMake({file_}, true));
  CComPtr<IContextMenu> extension = MakeMenu(DllGetClassObject, &data);
  auto menu = HostMenu();
  EXPECT_EQ(extension->QueryContextMenu(menu.get(), 0, 7, 20, CMF_NORMAL), 4);  // a wide list reads too
  CMINVOKECOMMANDINFO info{};
  // A real string pointer, unlike the small integers of MakeIntResource, is refused even though a
  // file is selected and "Sign" is on the menu.
  info.lpVerb = "sign";
  EXPECT_EQ(extension->InvokeCommand(&info), E_INVALIDARG);
  EXPECT_EQ(extension->InvokeCommand(nullptr), E_INVALIDARG);
  // An offset past the four items.
  info.lpVerb = MakeIntResource(4);
  // The offsets run from 0 to 3, so 4 is the first one outside. It is passed over with S_OK,
  // unlike the text verb.
  EXPECT_EQ(extension->InvokeCommand(&info), S_OK);
  // The trace is checked besides the program's file, since a program just started might not have
  // written anything yet.
  EXPECT_TRUE(TraceLines("ShellExtension - DoMenu command:").empty());
  EXPECT_FALSE(std::filesystem::exists(tree_.Path("admin.out.runs")));
}

TEST_F(ShellExtensionTest, MenuWithoutSeparatorGetsTheSubmenuAtItsEnd) {
  CFakeDataObject data(DropFilesMake({file_}, false));
  CComPtr<IContextMenu> extension = MakeMenu(DllGetClassObject, &data);
  auto menu = HostMenu();
  // From index 4 on there is no separator.
  EXPECT_EQ(extension->QueryContextMenu(menu.get(), 4, 1, 10, CMF_NORMAL), 4);
  ASSERT_EQ(menu->Count(), 7u);
  EXPECT_NE(menu->Item(6)->submenu, nullptr);
  // And at the separator itself when the index points at it.
  auto second = HostMenu();
  EXPECT_EQ(extension->QueryContextMenu(second.get(), 3, 1, 10, CMF_NORMAL), 4);
  EXPECT_NE(second->Item(3)->submenu, nullptr);
}

TEST_F(ShellExtensionTest, InterfacesAndFactoryAnswerAsComAsks) {
  // Starts as a non-null value, so the check for null proves that the failing call cleared it.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(DllGetClassObject(IID_IUnknown, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(object, nullptr);
  CComPtr<IClassFactory> factory;
  ASSERT_EQ(DllGetClassObject(CLSID_VrnShellExtension, IID_IClassFactory, factory.OutVoid()), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the factory lives
  CComPtr<IUnknown> outer;
  ASSERT_EQ(factory.QueryInto(IID_IUnknown, &outer), S_OK);
  // Any non-null outer object asks for aggregation, so the factory's own IUnknown is enough to
  // provoke the refusal.
  EXPECT_EQ(factory->CreateInstance(outer.get(), IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
  // An object made for this request must be gone again after the refusal, or the last
  // DllCanUnloadNow of this test would not answer S_OK.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &object), E_NOINTERFACE);
  EXPECT_EQ(factory->LockServer(1), S_OK);
  CComPtr<IUnknown> unknown;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, unknown.OutVoid()), S_OK);
  for (const IID& refused : {IID_IContextMenu2, IID_IContextMenu3, IID_IClassFactory}) {
    EXPECT_EQ(unknown->QueryInterface(refused, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
  }
  // Both interfaces are one object: IUnknown from either is the same pointer.
  CComPtr<IContextMenu> menu;
  ASSERT_EQ(unknown.QueryInto(IID_IContextMenu, &menu), S_OK);
  CComPtr<IUnknown> again;
  ASSERT_EQ(menu.QueryInto(IID_IUnknown, &again), S_OK);
  EXPECT_EQ(again.get(), unknown.get());
  // factory and outer both hold the factory, so both must go before the next check can speak for
  // the extension alone, which unknown, menu and again still hold.
  factory.Reset();
  outer.Reset();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the extension lives
  unknown.Reset();
  menu.Reset();
  again.Reset();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  EXPECT_FALSE(TraceLines("ShellExtension - QueryInterface IContextMenu2 (not implemented)").empty());
}

// Blocks come from another program, so the reader must take a damaged one as holding no files
// instead of reading past its end.
TEST_F(ShellExtensionTest, DropFilesBlocksAreReadWithEveryOffsetChecked) {
  const std::vector<uint8_t> good = DropFilesMake({"/a", "/b c"}, false);
  EXPECT_EQ(DropFilesCount(good.data(), good.size()), 2u);
  std::string path;
  EXPECT_TRUE(DropFilesPath(good.data(), good.size(), 1, &path));
  EXPECT_EQ(path, "/b c");
  // Indexes count from 0, so with two files 2 is the first one refused.
  EXPECT_FALSE(DropFilesPath(good.data(), good.size(), 2, &path));
  // The wide form must give the same UTF-8 path back, which the non-ASCII letter tests.
  const std::vector<uint8_t> wide = DropFilesMake({"/ä", "/x"}, true);
  EXPECT_TRUE(DropFilesPath(wide.data(), wide.size(), 0, &path));
  EXPECT_EQ(path, "/ä");
  // Without its last zero, an offset past the end, a header cut short.
  std::vector<uint8_t> unended(good.begin(), good.end() - 1);
  std::vector<uint8_t> badOffset = good;
  // The first byte is the low byte of the offset to the list. 0xF0 makes it 240, far past this
  // block: a 20-byte header, then 3 and 5 bytes for the two paths with their zeros, and the
  // closing zero.
  badOffset[0] = 0xF0;
  std::vector<uint8_t> intoHeader = good;
  // Offset 4 lies inside the block but within the 20-byte header, so a check against the block's
  // end alone would let it through. The 19-byte block below is one byte short of a header.
  intoHeader[0] = 4;
  for (const auto& bad :
       {unended, badOffset, intoHeader, std::vector<uint8_t>(good.begin(), good.begin() + 19)})
    EXPECT_EQ(DropFilesCount(bad.data(), bad.size()), 0u);
}

// Reads the registry files as text, so the expected strings follow their notation: "@" is a key's
// default value, and the values must come directly after their key's line in this order.
TEST_F(ShellExtensionTest, RegistrationWritesAndRemovesTheThreeKeys) {
  const std::string clsid = "{C71F5E08-2B9D-4C36-A4E1-90D7B3F62C58}";
  const std::string product = Brand().productName;
  ASSERT_TRUE(ShellRegister(true));
  const std::string classes = testsupport::ReadFile(tree_.Path("machine/etc/vrn/registry-HKCR.reg"));
  EXPECT_NE(classes.find("[HKEY_CLASSES_ROOT\\*\\shellex\\ContextMenuHandlers\\" + product + "]\n@=\"" +
                         clsid + "\""),
            std::string::npos)
      << classes;
  EXPECT_NE(classes.find("[HKEY_CLASSES_ROOT\\CLSID\\" + clsid + "\\InprocServer32]\n@=\"" +
                         tree_.Path("lib/") + "vrn.so\"\n\"ThreadingModel\"=\"Apartment\""),
            std::string::npos)
      << classes;
  const std::string machine = testsupport::ReadFile(tree_.Path("machine/etc/vrn/registry-HKLM.reg"));
  EXPECT_NE(machine.find("\"" + clsid + "\"=\"" + product + "\""), std::string::npos) << machine;
  // Another extension's handler stays when ours goes.
  RegistrySetString(HKEY_CLASSES_ROOT, "*\\shellex\\ContextMenuHandlers\\Other", "", "{x}");
  ASSERT_TRUE(ShellRegister(false));
  const std::string after = testsupport::ReadFile(tree_.Path("machine/etc/vrn/registry-HKCR.reg"));
  // Searching for the bare class id covers both the handler's value and the CLSID key.
  EXPECT_EQ(after.find(clsid), std::string::npos) << after;
  EXPECT_NE(after.find("ContextMenuHandlers\\Other]"), std::string::npos) << after;
  EXPECT_EQ(testsupport::ReadFile(tree_.Path("machine/etc/vrn/registry-HKLM.reg")).find(clsid),
            std::string::npos);
}

// The built library, loaded as a file manager loads it: by its two exports.
TEST_F(ShellExtensionTest, TheDeliverableServesTheClassThroughItsExports) {
  // RTLD_NOW makes an unresolved symbol fail here rather than at a later call. The test program
  // has these functions linked in as well, so the library's own must be fetched with dlsym and its
  // own canUnloadNow asked.
  void* library = dlopen(VRN_MAIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto getClassObject = reinterpret_cast<DllGetClassObjectProc>(dlsym(library, "DllGetClassObject"));
  auto canUnloadNow = reinterpret_cast<DllCanUnloadNowProc>(dlsym(library, "DllCanUnloadNow"));
  ASSERT_NE(getClassObject, nullptr);
  ASSERT_NE(canUnloadNow, nullptr);
  EXPECT_EQ(dlsym(library, "ShellRegister"), nullptr);  // no self-registration export
  CFakeDataObject data(DropFilesMake({file_}, false));
  {
    // The pointer must be released before dlclose, because its Release runs code inside the
    // library; the block's end sees to that.
    CComPtr<IContextMenu> extension = MakeMenu(getClassObject, &data);
    ASSERT_TRUE(extension);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    auto menu = HostMenu();
    EXPECT_EQ(extension->QueryContextMenu(menu.get(), 0, 1, 10, CMF_NORMAL), 4);
  }
  EXPECT_EQ(canUnloadNow(), S_OK);
  dlclose(library);
}

}  // namespace
