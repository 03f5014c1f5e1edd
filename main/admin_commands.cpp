/*
 * Runs the main library's command lines: a text is matched against two tables of rows, and the
 * row's handler gets the argument and the whole line. EntryAdmin drives this: it reads the
 * settings again, traces the line with its secrets left out, fills in secrets from standard input
 * and tries the first table. When that has no row, the PKCS #11 module is loaded and initialized
 * for the second table, and finalized after the handler. An empty line stands for the taskbar
 * process, whose claim is held from before the module loads until it ends.
 */
#include "main/admin_commands.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/brand.h"
#include "common/base/encode.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/message_box.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/capi/cert_item.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/slot_ranges.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "common/res/text_ids.h"
#include "common/signature/signature.h"
#include "main/admin.h"
#include "main/admin_tests.h"
#include "main/main_hooks.h"
#include "main/res/text_ids.h"
#include "main/secret_text.h"
#include "main/ui/ui_desktop.h"
#include "main/ui/ui_thread.h"
#include "platform/file_ops.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace {

// The most characters kept of one secret line; AdminReadSecrets sizes its buffer by it too.
constexpr size_t kSecretLimit = 1023;
// A text of decimal digits alone is a slot number when it is shorter than this; from 40 digits on
// it may be a thumbprint that happens to hold no letter.
constexpr size_t kThumbprintDigits = 40;
// The README setup installs beside the suite: the prefix and this.
constexpr const char* kReadmeSuffix = "xreadme.md";

// Null means the real handlers and the real opener run; a test puts its own function here to see
// what would be called.
std::atomic<AdminRunner> testRunner{nullptr};
std::atomic<AdminOpener> testOpener{nullptr};

bool OpenDocument(const char* path, bool wait) {
  AdminOpener opener = testOpener.load();
  return opener != nullptr ? opener(path, wait) : HelperOpenDocument(path, wait);
}

// How long the help's opener may take to say that it found no program; one
// still running then shows the document itself.
constexpr int kHelpVerdictMs = 5000, kHelpStepMs = 20;

// Opens the help without waiting for its viewer, but long enough to hear
// the opener's "nothing here opens it" (xdg-open ends with a nonzero status
// at once when no program takes the file).
bool OpenHelp(const char* target) {
  if (AdminOpener opener = testOpener.load()) return opener(target, false);
  platform::CProcess process;
  if (!process.Start(platform::kDocumentOpener, {target})) {
    Trace("Admin - '%s' cannot be started", platform::kDocumentOpener);
    return false;
  }
  // The tray runs it on the windows' thread: their events go on meanwhile.
  int status = 0;
  // Kept outside the lambda so that a process already collected is not waited for again: its exit
  // status can be fetched just once, and a second attempt would fail.
  bool ended = false;
  UiWaitUntil([&] { return ended = ended || process.Wait(0, &status); }, kHelpVerdictMs, kHelpStepMs);
  if (!ended) {
    process.Release();
    return true;
  }
  // An opener ended by a signal has no exit status and counts as a failure, like one that ends
  // with a nonzero status.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  Trace("Admin - '%s' could not open '%s' (status %d)", platform::kDocumentOpener, target, status);
  return false;
}

// ---- tokens of a command text: blanks part them, quotes keep blanks ----

struct Token {
  // Byte offsets into the text, with end one past the last character. The quotes of a quoted token
  // lie inside the range.
  size_t begin;
  size_t end;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A quote counts only at the start of a token, and one without a partner runs to the end of the
// text. The text -p "a b" c gives the ranges 0 to 2, 3 to 8 and 9 to 10.
std::vector<Token> Tokens(std::string_view text) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i == text.size()) break;
    size_t begin = i;
    if (text[i] == '"') {
      size_t close = text.find('"', i + 1);
      i = close == std::string_view::npos ? text.size() : close + 1;
    } else {
      while (i < text.size() && !IsBlank(text[i])) ++i;
    }
    tokens.push_back({begin, i});
  }
  return tokens;
}

constexpr const char* kSecretOptions[] = {"-p", "-password", "-sopin", "-puk"};

bool IsSecretOption(std::string_view token) {
  for (const char* option : kSecretOptions)
    if (token == option) return true;
  return false;
}

// ---- reading a secret from standard input ----

bool ReadSecretLine(const char* option, CSecretText* value) {
  const bool terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  bool silenced = false;
  if (terminal) {
    std::fprintf(stderr, "%s: ", option);
    std::fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &saved) == 0) {
      // Only the echo is switched off. The terminal keeps its line mode, so the user can still
      // correct the input before pressing Enter.
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // TCSAFLUSH also throws away what was typed before the echo went off, so the secret has to
      // be typed after the prompt.
      silenced = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  value->Clear();
  // Room for the longest secret and its terminator is taken at once, so appending need not grow
  // the buffer.
  value->Reserve(kSecretLimit + 1);
  // Parts an empty line from the end of input: a lone newline gives true with an empty secret, no
  // byte at all gives false.
  bool any = false;
  char c = 0;
  // One byte at a time, so nothing past this line is taken from the input.
  while (read(STDIN_FILENO, &c, 1) == 1) {
    any = true;
    if (c == '\n') break;
    // Characters past the limit are dropped, but the line is still read to its end; otherwise its
    // rest would be taken for the next secret.
    if (c != '\r' && value->size() < kSecretLimit) value->Append(&c, 1);
  }
  c = 0;
  if (silenced) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // The user's own Enter was not echoed, so the line break is written here.
  if (terminal) std::fputc('\n', stderr);
  return any;
}

// ---- handlers of the first table ----

int RunHelp(const char*, const char*) {
  // Without a configured help, the user's README installed with the suite.
  const AdminSettingsRecord settings = AdminSettings();
  std::string target = settings.helpLink;
  if (target.empty()) target = HelperSiblingPath((Brand().prefix + kReadmeSuffix).c_str());
  // Having nothing to open is no failure: the command still ends with 0, and 1 is left for an
  // opener that failed.
  if (target.empty()) {
    Trace("Admin - No help link and no README");
    return 0;
  }
  if (!OpenHelp(target.c_str())) {
    MessageBoxErrorText(nullptr, TextFillIn(LanguageText(MainText::kHelpNotOpened), "%s", {target}).c_str());
    return 1;
  }
  return 0;
}

int RunView(const char* argument, const char*) {
  std::string path = AdminUnquote(argument);
  // Deleted after viewing only when it is one of ours: "-view" also opens
  // configured links and files the user names.
  const bool own = AdminIsOwnTempFile(path.c_str());
  // The opener is asked to wait, because a file deleted while the viewer is still starting could
  // not be read. If opening fails, the file stays.
  if (OpenDocument(path.c_str(), true) && own) HelperDeleteFile(path.c_str(), nullptr);
  return 0;
}

int RunViewNoDelete(const char* argument, const char*) {
  OpenDocument(AdminUnquote(argument).c_str(), false);
  return 0;
}

int RunAdmin(const char*, const char* line) {
  HelperStartAdmin(line);
  return 0;
}

int RunTestLoad(const char*, const char*) {
  TestLoad();
  return 0;
}

int RunCrlf(const char* argument, const char*) {
  HelperRemoveCarriageReturns(AdminUnquote(argument).c_str());
  return 0;
}

int RunDecrypt(const char* argument, const char*) {
  DecryptFile(argument);
  return 0;
}

// The whole line is passed on because -install and -uninstall share this handler and only the line
// tells them apart. A failed setup ends with 6.
int RunSetup(const char*, const char* line) { return MainSetupMain(line) ? 0 : 6; }

int RunApplyConfig(const char*, const char*) { return MainSetupApplyConfig(); }

int RunSignLibrary(const char* argument, const char*) {
  if (SignatureSignLibraryCommand(argument) == CKR_OK) {
    MessageBoxInfo(nullptr, MainText::kSignatureValid);
  } else {
    MessageBoxError(nullptr, CommonText::kUnexpectedError);
  }
  return 0;
}

int RunEventLog(const char* argument, const char*) {
  MainEventLogCommand(argument);
  return 0;
}

// A rewrite of a signed file would void its signature, and no signing key
// is at hand when the commands run: such a file is left alone.
bool RewritableProgram(const std::string& path) {
  // Only the answer of SignatureReadFile matters here; the digest, signature and offset it fills
  // in are not used. An empty path, or a file from which no signature can be read, counts as
  // rewritable.
  uint8_t digest[kSha1DigestLength];
  uint8_t signature[kSignatureLength];
  uint64_t offset = 0;
  if (!path.empty() &&
      SignatureReadFile(path.c_str(), digest, signature, sizeof signature, &offset) == CKR_OK) {
    Trace("Admin - '%s' carries a library signature: resources not rewritten", path.c_str());
    return false;
  }
  return true;
}

int RunLoadBrand(const char* argument, const char*) {
  if (RewritableProgram(platform::ProgramFilePath())) HelperLoadBrand(argument);
  return 0;
}

int RunExtractBrand(const char*, const char*) {
  HelperExtractBrand();
  return 0;
}

int RunLoadConfig(const char*, const char*) {
  if (RewritableProgram(HelperHostProgramPath())) HelperLoadConfigResource();
  return 0;
}

int RunExtractConfig(const char*, const char*) {
  HelperExtractConfigResource(nullptr);
  return 0;
}

int RunRefresh(const char*, const char*) {
  MainTaskbarRefreshCommand(true);
  return 0;
}

// ---- handlers of the second table ----

int RunInitToken(const char* argument, const char*) {
  return static_cast<int>(HelperPkcs11InitTokenCommand(argument));
}

// An empty text is not a number, so an empty reference in RunEnterPin goes through the certificate
// search before it falls back to slot 0.
bool AllDecimal(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// An even number of hexadecimal digits: a subject key identifier.
bool IsHexText(const std::string& text) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// What a script learns from "-enterpin": 0 logged in, 2 cancelled or
// locked out (the card pulled among them), 1 no dialog shown.
constexpr int kEnterPinLoggedIn = 0, kEnterPinNotShown = 1, kEnterPinCancelled = 2;
// A slot command that found no token, or could not show its dialog.
constexpr int kSlotCommandFailed = 1;

// The slot as a user knows it: its number, then the soft token's file or
// the slot's description.
std::string SlotName(CK_SLOT_ID slot) {
  std::string name = std::to_string(slot);
  char path[kHelperPathSize] = {};
  CK_SLOT_INFO info{};
  if (HelperPkcs11GetSoftTokenPath(slot, path, sizeof path) == CKR_OK) {
    name += std::string(" (") + path + ")";
  } else if (WrapperPkcs11().GetSlotInfo(slot, &info) == CKR_OK) {
    // PKCS #11 pads the description with blanks and does not terminate it, hence a copy with one
    // byte more.
    char description[sizeof info.slotDescription + 1];
    HelperPkcs11CopyPaddedText(info.slotDescription, sizeof info.slotDescription, description,
                               sizeof description);
    if (description[0] != '\0') name += std::string(" (") + description + ")";
  }
  return name;
}

// A dialog for a slot needs its token: a slot without one (an unknown
// number, a placeholder, a soft token whose file is missing, a reader
// without a card) is said so before any PIN is asked.
bool SlotHasToken(CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  const CK_RV rv = WrapperPkcs11().GetTokenInfo(slot, &info);
  if (rv == CKR_OK) return true;
  Trace("Admin - No token in slot %lu (0x%lx)", static_cast<unsigned long>(slot),
        static_cast<unsigned long>(rv));
  // These two answers get a text that names the slot. Any other, such as a device error, is shown
  // by its result code.
  if (rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_SLOT_ID_INVALID) {
    const std::string text = TextFillIn(LanguageText(MainText::kNoTokenInSlot), "%s", {SlotName(slot)});
    MessageBoxErrorText(nullptr, text.c_str());
  } else {
    MessageBoxResult(nullptr, rv);
  }
  return false;
}

// Without a display the dialog was not shown: said on standard error.
bool DialogShown() {
  if (!UiFoundNoDisplay()) return true;
  UiReportNoDisplay();
  return false;
}

// Only 1 is a login: -1 gives exit code 1, and every other result, 2 among them, gives 2.
int EnterPinExitCode(int dialogResult) {
  if (dialogResult == 1) return kEnterPinLoggedIn;
  return dialogResult == -1 ? kEnterPinNotShown : kEnterPinCancelled;
}

// The reference is tried as a certificate's text, then as a key identifier in hexadecimal, and
// last as a slot number. "12" goes straight to slot 12, while 40 digits are first looked up as a
// certificate. A text found nowhere is read by its leading digits, so "abc" ends up as slot 0.
int RunEnterPin(const char* argument, const char*) {
  std::string reference = AdminUnquote(argument);
  PinDialogContext context;
  CertItem* item = nullptr;
  // A slot number is never taken for the first digits of a thumbprint.
  if (!AllDecimal(reference) || reference.size() >= kThumbprintDigits) {
    CK_SLOT_ID slot = 0;
    if (!CertItemFind(reference.c_str(), nullptr, 0, &item, &slot) && IsHexText(reference)) {
      std::vector<uint8_t> keyId(reference.size() / 2);
      if (HexToBytes(reference.c_str(), reference.size(), keyId.data(), keyId.size()) > 0)
        CertItemFind(nullptr, keyId.data(), keyId.size(), &item, &slot);
    }
    if (item != nullptr) {
      const uint8_t* der = nullptr;
      size_t length = 0;
      CertItemGetEncoding(item, &der, &length);
      context.slot = static_cast<uint32_t>(slot);
      // The context takes the certificate's bytes by pointer, so item is freed only after the
      // dialog has returned.
      context.certificate = der;
      context.certificateLength = length;
    }
  }
  if (item == nullptr) context.slot = AdminSlotNumber(reference.c_str());
  if (!SlotHasToken(context.slot)) {
    CertItemFree(item);
    return kEnterPinNotShown;
  }
  const int shown = MainDlgEnterPin(0, &context);
  // The context is not used again, so a plain memset could be optimized away; explicit_bzero is
  // kept by the compiler.
  explicit_bzero(context.pin, sizeof context.pin);
  CertItemFree(item);
  // Called for its message alone; the exit code follows from shown.
  if (shown == -1) DialogShown();
  return EnterPinExitCode(shown);
}

int RunChangePin(const char* argument, const char*) {
  const CK_SLOT_ID slot = AdminSlotNumber(argument);
  if (!SlotHasToken(slot)) return kSlotCommandFailed;
  MainDlgChangePin(0, slot);
  // The dialog's own result is not looked at, so a cancelled change also ends with 0. The slot
  // commands below do the same.
  return DialogShown() ? 0 : kSlotCommandFailed;
}

int RunUnlockPin(const char* argument, const char*) {
  const CK_SLOT_ID slot = AdminSlotNumber(argument);
  if (!SlotHasToken(slot)) return kSlotCommandFailed;
  MainDlgUnlockPin(0, slot);
  return DialogShown() ? 0 : kSlotCommandFailed;
}

int RunSelectCert(const char*, const char*) {
  // The chosen certificate is released at once: the command does nothing with the choice.
  CertItemFree(MainDlgSelectCert(0, "", "", 0xFF, false));
  return 0;
}

int RunTestFind(const char* argument, const char*) {
  TestFind(AdminSlotNumber(argument));
  return 0;
}

int RunTestList(const char*, const char*) {
  TestList();
  return 0;
}

int RunAbout(const char*, const char*) {
  MainDlgAbout();
  return 0;
}

// Serves both -download and -upload, so it passes on the whole line, whose first word tells which
// one was asked for.
int RunDownload(const char*, const char* line) {
  MainDownloadCommand(0, line);
  return 0;
}

int RunUpdate(const char* argument, const char*) {
  MainDlgUpdate(0, argument);
  return 0;
}

int RunViewToken(const char* argument, const char*) {
  const CK_SLOT_ID slot = AdminSlotNumber(argument);
  if (!SlotHasToken(slot)) return kSlotCommandFailed;
  MainDlgViewToken(0, slot);
  return DialogShown() ? 0 : kSlotCommandFailed;
}

int RunInsertCard(const char* argument, const char*) {
  MainDlgInsertCard(0, argument);
  return 0;
}

int RunStart(const char*, const char*) {
  MainServiceStart();
  return 0;
}

int RunStop(const char*, const char*) {
  MainServiceStop();
  return 0;
}

int RunServiceMain(const char*, const char*) {
  MainServiceMainCommand();
  return 0;
}

int RunTaskbar(const char*, const char*) {
  MainTaskbarMain();
  return 0;
}

// Rows in the order they are tried: word, characters compared (0: the
// whole text), where the argument starts, handler.
constexpr AdminCommand kFirstTable[] = {
    {"-help", 5, 5, RunHelp},
    {"-view ", 6, 6, RunView},
    {"-viewnodelete ", 14, 14, RunViewNoDelete},
    {"-admin", 5, 5, RunAdmin},
    {"-testload", 9, 9, RunTestLoad},
    {"-crlf ", 6, 6, RunCrlf},
    {"-decrypt ", 9, 9, RunDecrypt},
    {"-install", 8, 8, RunSetup},
    {"-uninstall", 10, 10, RunSetup},
    {"-applyconfig", 0, 12, RunApplyConfig},
    {"-signlibrary ", 13, 13, RunSignLibrary},
    {"-eventlog ", 10, 10, RunEventLog},
    {"-loadbrand ", 10, 11, RunLoadBrand},
    {"-extractbrand", 13, 13, RunExtractBrand},
    {"-loadconfig", 11, 11, RunLoadConfig},
    {"-extractconfig", 14, 14, RunExtractConfig},
    {"-refresh", 8, 8, RunRefresh},
};

// EntryAdmin runs these with the module initialized. The rows with 0 compare the whole text, so
// "-started" does not match "-start", and the last row matches nothing but the empty text.
constexpr AdminCommand kSecondTable[] = {
    {"-inittoken", 10, 10, RunInitToken},
    {"-enterpin ", 10, 10, RunEnterPin},
    {"-changepin ", 11, 11, RunChangePin},
    {"-unlockpin ", 11, 11, RunUnlockPin},
    {"-selectcert", 11, 11, RunSelectCert},
    {"-testfind ", 10, 10, RunTestFind},
    {"-testlist", 9, 9, RunTestList},
    {"-about", 6, 6, RunAbout},
    {"-download ", 10, 10, RunDownload},
    {"-upload ", 8, 8, RunDownload},
    {"-update ", 8, 8, RunUpdate},
    {"-token ", 7, 7, RunViewToken},
    {"-insertcard ", 12, 12, RunInsertCard},
    {"-start", 0, 6, RunStart},
    {"-stop", 0, 5, RunStop},
    {"ServiceMain", 0, 11, RunServiceMain},
    {"", 0, 0, RunTaskbar},
};

// The first matching row wins, and case is ignored. A prefix row needs at least the compared
// number of characters: "-helpme" still matches "-help", while "-view" without its blank does not
// match "-view ".
template <size_t N>
const AdminCommand* Find(const AdminCommand (&table)[N], const char* line) {
  for (const AdminCommand& row : table) {
    bool match = row.compared == 0 ? StringCompareNoCase(line, row.word) == 0
                                   : StringLength(line) >= row.compared &&
                                         StringCompareNoCaseN(line, row.word, row.compared) == 0;
    if (match) return &row;
  }
  return nullptr;
}

int Run(const AdminCommand& row, const char* line) {
  const size_t length = StringLength(line);
  // A text may be shorter than the place where its argument starts: "-loadbrand" alone has 10
  // characters and matches, but the argument is due at 11. The start is then held at the
  // terminator, which gives an empty argument and no read past the end.
  const char* argument = line + (row.argumentAt < length ? row.argumentAt : length);
  AdminRunner runner = testRunner.load();
  return runner != nullptr ? runner(row, argument, line) : row.handler(argument, line);
}

}  // namespace

const AdminCommand* AdminFindCommand(const char* commandLine, bool second) {
  // Null counts as the empty text, which has no row in the first table and finds the taskbar row
  // in the second.
  if (commandLine == nullptr) commandLine = "";
  return second ? Find(kSecondTable, commandLine) : Find(kFirstTable, commandLine);
}

// Secret values are left out together with the blanks behind them, while the options stay: "-a -p
// 1234 -b" becomes "-a -p -b". A text without a secret option comes back unchanged.
std::string AdminMaskSecrets(const char* commandLine) {
  std::string_view line = commandLine != nullptr ? commandLine : "";
  std::vector<Token> tokens = Tokens(line);
  std::string out;
  size_t copied = 0;
  // "-signlibrary <path> <PIN>": everything after the path.
  if (tokens.size() >= 2 && StringCompareNoCaseN(commandLine, "-signlibrary ", 13) == 0) {
    // A quoted path is one token, so blanks inside it do not cut it short. For "-signlibrary a.so
    // 1234" the result ends just before the 1234.
    size_t keep = tokens[1].end;
    while (keep < line.size() && IsBlank(line[keep])) ++keep;
    return std::string(line.substr(0, keep));
  }
  // The last token has no value after it, so the loop stops one before it; the sum also keeps the
  // test right when there are no tokens.
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    std::string_view word = line.substr(tokens[i].begin, tokens[i].end - tokens[i].begin);
    if (!IsSecretOption(word)) continue;
    const Token& value = tokens[i + 1];
    size_t resume = value.end;
    while (resume < line.size() && IsBlank(line[resume])) ++resume;
    out.append(line.substr(copied, value.begin - copied));
    copied = resume;
    // The value is stepped over, so one that itself reads like an option is not treated as such.
    ++i;
  }
  out.append(line.substr(copied));
  return out;
}

bool AdminReadSecrets(const char* commandLine, CSecretText* resolved) {
  std::string_view line = commandLine != nullptr ? commandLine : "";
  resolved->Clear();
  // Room for the line and four full secrets: each counts 1023 characters, two quotes and one spare
  // byte, so 4104 bytes on top of the line and its terminator.
  resolved->Reserve(line.size() + 4 * (kSecretLimit + 3) + 1);
  std::vector<Token> tokens = Tokens(line);
  size_t copied = 0;
  bool ok = true;
  for (size_t i = 0; ok && i + 1 < tokens.size(); ++i) {
    std::string_view word = line.substr(tokens[i].begin, tokens[i].end - tokens[i].begin);
    const Token& value = tokens[i + 1];
    if (!IsSecretOption(word) || line.substr(value.begin, value.end - value.begin) != "-") continue;
    CSecretText secret;
    std::string option(word);
    // The end of input leaves only a trace: the option then gets an empty quoted value and the
    // loop goes on.
    if (!ReadSecretLine(option.c_str(), &secret))
      Trace("Admin - No value for '%s' on standard input", option.c_str());
    // The value is put between quotes and Tokens knows no escape, so a quote inside would end the
    // value early and turn its rest into further tokens.
    if (std::strchr(secret.c_str(), '"') != nullptr) {
      Trace("Admin - The value for '%s' holds a double quote", option.c_str());
      ok = false;
      break;
    }
    resolved->Append(line.data() + copied, value.begin - copied);
    resolved->Append("\"", 1);
    resolved->Append(secret.c_str(), secret.size());
    resolved->Append("\"", 1);
    copied = value.end;
    ++i;
  }
  // With copied back at 0 the append below takes the whole line, so after a failure the caller
  // gets the text as it was given, without the secrets read so far.
  if (!ok) {
    resolved->Clear();
    copied = 0;
  }
  resolved->Append(line.data() + copied, line.size() - copied);
  return ok;
}

// Decides whether RunView may delete a file, so every test must hold: an absolute path whose
// folder equals the private temporary folder, a name longer than the prefix it starts with, and a
// regular file of the effective user. Any doubt, such as an unknown folder, gives false.
bool AdminIsOwnTempFile(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  const BrandInfo brand = Brand();
  std::string folder = platform::PrivateTempFolder(brand.prefix);
  if (folder.empty()) return false;
  std::string_view name = platform::FileNameOf(path);
  if (platform::FolderOf(path) != folder || name.size() <= brand.tempPrefix.size() ||
      !name.starts_with(brand.tempPrefix))
    return false;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the test for a regular file even when
  // it points to one.
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// Reads the leading digits and stops at the first other character: "12 x" gives 12. Null, or a
// text that does not begin with a digit, gives 0.
uint32_t AdminSlotNumber(const char* text) {
  uint64_t value = 0;
  for (const char* p = text != nullptr ? text : ""; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
    // 4294967296 gives 4294967295 instead of wrapping round to slot 0.
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

// Takes off one pair of quotes, and only when both are there; a text that is a single quote stays
// as it is, and null gives an empty text.
std::string AdminUnquote(const char* argument) {
  std::string text = argument != nullptr ? argument : "";
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

void AdminSetRunnerForTest(AdminRunner runner) { testRunner.store(runner); }

void AdminSetOpenerForTest(AdminOpener opener) { testOpener.store(opener); }

// Only looks the text up and runs nothing. Null and the empty text count as known, through the
// taskbar row.
extern "C" int EntryAdminKnows(const char* commandLine) {
  return AdminFindCommand(commandLine, false) != nullptr || AdminFindCommand(commandLine, true) != nullptr
             ? 1
             : 0;
}

extern "C" int EntryAdmin(void*, void*, const char* commandLine, int) {
  const char* line = commandLine != nullptr ? commandLine : "";
  // One taskbar process per session: the claim is taken before the module
  // loads, so a taskbar that does not listen yet counts too.
  if (line[0] == '\0' && (FindTaskbarWindow(nullptr) || !MainTaskbarClaim(true))) {
    Trace("Admin - done");
    return 0;
  }
  AdminInitialize();
  // Traced before the secrets are read in and with those on the line left out; the resolved text
  // is not written to the trace here.
  Trace("Admin - Command: '%s'", AdminMaskSecrets(line).c_str());
  CSecretText resolved;
  AdminReadSecrets(line, &resolved);
  int result = 0;
  // The first table is tried before the module is touched, so commands such as -help and -install
  // work even where the module cannot be loaded.
  if (const AdminCommand* row = AdminFindCommand(resolved.c_str(), false)) {
    result = Run(*row, resolved.c_str());
  } else {
    CWrapperPkcs11& wrapper = WrapperPkcs11();
    if (!wrapper.EnsureLoaded(line[0] == '\0') || wrapper.Initialize(nullptr, true) != CKR_OK) {
      Trace("Admin - Failed to initialize CryptoKi");
      MessageBoxError(nullptr, CommonText::kUnexpectedError);
      const AdminCommand* second = AdminFindCommand(resolved.c_str(), true);
      // A script takes 0 from -enterpin as logged in, so this command must not end with it when no
      // dialog was shown. The others keep 0 after the error box.
      if (second != nullptr && second->handler == RunEnterPin) result = kEnterPinNotShown;
    } else {
      if (const AdminCommand* second = AdminFindCommand(resolved.c_str(), true))
        result = Run(*second, resolved.c_str());
      // Pairs with the Initialize above whether or not a row was found; an unknown command does
      // nothing and ends with 0.
      wrapper.Finalize(nullptr);
    }
  }
  // The taskbar has ended, or never ran (no module): the claim goes back.
  if (line[0] == '\0') MainTaskbarClaim(false);
  Trace("Admin - done");
  return result;
}
