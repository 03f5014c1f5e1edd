// A host of the plug-in interface for tests: loads a main library, runs a
// script of lines against its eight exports and writes what it gets back,
// and what the fetch and post callbacks receive, one line each to standard
// output.
//
//   plghost LIBRARY [SCRIPT|-] [--posts FOLDER]
//
// Script lines (values run to the end of the line; "\n", "\t", "\\" and
// "\xNN" stand for their bytes; '#' starts a comment line):
//   object N [nocallbacks]  use object N (made by PlgInitialize at first use,
//                           with the recording callbacks unless nocallbacks)
//   set NAME VALUE          PlgSetProperty (a NAME with blanks in double quotes)
//   get NAME                -> "get NAME=VALUE"
//   enum NAME INDEX         -> "enum NAME INDEX=VALUE"
//   enumall NAME            -> "enum NAME i=VALUE" from 0 up to the empty record
//   invoke COMMAND          -> "invoke COMMAND=RESULT"
//   clear                   PlgClear
//   parent WINDOW           PlgSetParentWnd with the number
//   finalize                PlgFinalize of the current object -> "finalize N ms=TIME"
//   fetch URL =TEXT | URL @FILE | URL !CODE
//                           what the fetch callback answers for the address
//   admin COMMAND TEXT      EntryAdmin in this process -> "admin=RESULT"
//   wait NAME VALUE MS      reads NAME every 20 ms until it is VALUE
//                           -> "wait NAME=VALUE ms=TIME" or "wait NAME timeout last=VALUE"
//   sleep MS
//   run PROGRAM ARG...      runs a program (no shell), waits -> "run=STATUS"
//   echo TEXT               -> "echo TEXT"
//   sessions MODULE SLOT    the session count the PKCS #11 module loaded in
//                           this process (the file MODULE) reports for the
//                           slot's token -> "sessions SLOT=COUNT", or
//                           "sessions SLOT=none" when it is not loaded
// Callbacks: "fetch-callback N URL=ANSWER bytes=COUNT" and
// "post-callback N URL WINDOW length=COUNT body=TEXT" (the body also into
// FOLDER/post-K.bin with --posts). Exit status 0, or 2 when the library or
// the script cannot be read.
//
// Built with PLGHOST_LINKED (vrnxplghost) it runs the main library's code
// linked into the program, without a LIBRARY argument, and takes further
// options that a test sets up before the script:
//   --my CERT.der SLOT   the certificate into MY, its key with a test key
//                        provider over the slot's token key
//   --select-cert CERT.der|none
//                        what the certificate selection answers, traced as
//                        "select-cert parent=P issuers=I subjects=S usage=U store=B"
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"
#include "main/plg/plg_interface.h"
#include "tests/support/plg_exports.h"

#ifdef PLGHOST_LINKED
#include "common/capi/cert_item.h"
#include "main/main_hooks.h"
#include "tests/support/support.h"
#include "tests/support/token_key_provider.h"
#endif

extern char** environ;

namespace {

struct Exports {
  PlgInitializeProc initialize;
  PlgFinalizeProc finalize;
  PlgClearProc clear;
  PlgSetParentWndProc setParentWnd;
  PlgSetPropertyProc setProperty;
  PlgGetPropertyProc getProperty;
  PlgEnumPropertyProc enumProperty;
  PlgInvokeProc invoke;
  int (*entryAdmin)(void*, void*, const char*, int);
};

struct FetchAnswer {
  int32_t code = 0;
  std::string bytes;
};

std::map<std::string, FetchAnswer> fetchAnswers;
std::string postFolder;
int postCount = 0;

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 't') {
      out += '\t';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The module the main library loaded (the same file, however it was
// opened) asked for its own count of the token's sessions.
std::string Sessions(const std::string& module, unsigned long slot) {
  void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return "none";
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR list = nullptr;
  CK_TOKEN_INFO info{};
  std::string answer = "none";
  if (get != nullptr && get(&list) == CKR_OK && list != nullptr &&
      list->C_GetTokenInfo(slot, &info) == CKR_OK)
    answer = std::to_string(info.ulSessionCount);
  dlclose(library);
  return answer;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void Say(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}

int32_t Fetch(void* context, const char* url, const uint8_t** data, int32_t* length) {
  auto it = fetchAnswers.find(url != nullptr ? url : "");
  const int32_t code = it != fetchAnswers.end() ? it->second.code : 1;
  if (it != fetchAnswers.end() && code == 0) {
    *data = reinterpret_cast<const uint8_t*>(it->second.bytes.data());
    *length = static_cast<int32_t>(it->second.bytes.size());
  }
  Say("fetch-callback " + std::to_string(reinterpret_cast<intptr_t>(context)) + " " +
      (url != nullptr ? url : "") + "=" + std::to_string(code) +
      " bytes=" + std::to_string(code == 0 && it != fetchAnswers.end() ? it->second.bytes.size() : 0));
  return code;
}

int32_t Post(void* context, const char* url, const char* window, const uint8_t* body, int32_t length) {
  std::string text(reinterpret_cast<const char*>(body), body != nullptr && length > 0 ? length : 0);
  Say("post-callback " + std::to_string(reinterpret_cast<intptr_t>(context)) + " " +
      (url != nullptr ? url : "") + " " + (window != nullptr ? window : "") +
      " length=" + std::to_string(length) + " body=" + Escape(text));
  if (!postFolder.empty()) {
    std::ofstream out(postFolder + "/post-" + std::to_string(++postCount) + ".bin", std::ios::binary);
    out << text;
  }
  return 0;
}

int Run(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class CHost {
 public:
  explicit CHost(const Exports& e) : e_(e) {}
  ~CHost() {
    for (auto& [number, handle] : objects_) e_.finalize(handle);
  }

  PlgHandle Current() {
    auto it = objects_.find(current_);
    if (it != objects_.end()) return it->second;
    PlgHandle handle = nullptr;
    void* context = reinterpret_cast<void*>(static_cast<intptr_t>(current_));
    const int32_t made = withCallbacks_ ? e_.initialize(Fetch, context, Post, context, &handle)
                                        : e_.initialize(nullptr, nullptr, nullptr, nullptr, &handle);
    Say("object " + std::to_string(current_) + "=" + std::to_string(made));
    objects_[current_] = handle;
    return handle;
  }

  void Line(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') return;
    std::istringstream in(line);
    std::string verb, name;
    in >> verb;
    auto rest = [&] {
      std::string r;
      std::getline(in, r);
      if (!r.empty() && r[0] == ' ') r.erase(0, 1);
      return Unescape(r);
    };
    if (verb == "object") {
      in >> current_;
      std::string option;
      in >> option;
      withCallbacks_ = option != "nocallbacks";
      Current();
    } else if (verb == "set") {
      in >> std::ws;
      if (in.peek() == '"') {
        in.get();
        std::getline(in, name, '"');
      } else {
        in >> name;
      }
      std::string value = rest();
      e_.setProperty(Current(), name.c_str(), value.c_str());
    } else if (verb == "get") {
      name = rest();
      const char* value = e_.getProperty(Current(), name.c_str());
      Say("get " + name + "=" + Escape(value != nullptr ? value : "<null>"));
    } else if (verb == "enum") {
      std::string index;
      in >> name >> index;
      const char* value = e_.enumProperty(Current(), name.c_str(), index.c_str());
      Say("enum " + name + " " + index + "=" + Escape(value != nullptr ? value : "<null>"));
    } else if (verb == "enumall") {
      in >> name;
      for (int i = 0; i < 10000; ++i) {
        std::string value = e_.enumProperty(Current(), name.c_str(), std::to_string(i).c_str());
        if (value.empty()) break;
        Say("enum " + name + " " + std::to_string(i) + "=" + Escape(value));
      }
    } else if (verb == "invoke") {
      name = rest();
      Say("invoke " + name + "=" + std::to_string(e_.invoke(Current(), name.c_str())));
    } else if (verb == "clear") {
      e_.clear(Current());
    } else if (verb == "parent") {
      long long window = 0;
      in >> window;
      e_.setParentWnd(Current(), static_cast<PlgWindow>(window));
    } else if (verb == "finalize") {
      auto it = objects_.find(current_);
      PlgHandle handle = it != objects_.end() ? it->second : nullptr;
      if (it != objects_.end()) objects_.erase(it);
      const auto start = std::chrono::steady_clock::now();
      e_.finalize(handle);
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
              .count();
      Say("finalize " + std::to_string(current_) + " ms=" + std::to_string(ms));
    } else if (verb == "fetch") {
      std::string url;
      in >> url;
      std::string answer = rest();
      FetchAnswer a;
      if (!answer.empty() && answer[0] == '!') {
        a.code = std::atoi(answer.c_str() + 1);
      } else if (!answer.empty() && answer[0] == '@') {
        std::ifstream file(answer.substr(1), std::ios::binary);
        a.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
      } else if (!answer.empty() && answer[0] == '=') {
        a.bytes = answer.substr(1);
      }
      fetchAnswers[url] = a;
    } else if (verb == "admin") {
      std::string command = rest();
      Say("admin=" + std::to_string(e_.entryAdmin != nullptr
                                        ? e_.entryAdmin(nullptr, nullptr, command.c_str(), 1)
                                        : -1));
    } else if (verb == "wait") {
      std::string value;
      int limit = 0;
      in >> name >> value >> limit;
      const auto start = std::chrono::steady_clock::now();
      std::string last;
      for (;;) {
        const char* text = e_.getProperty(Current(), name.c_str());
        last = text != nullptr ? text : "";
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        if (last == value) {
          Say("wait " + name + "=" + value + " ms=" + std::to_string(ms));
          break;
        }
        if (ms >= limit) {
          Say("wait " + name + " timeout last=" + Escape(last));
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else if (verb == "sleep") {
      int ms = 0;
      in >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (verb == "run") {
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      Say("run=" + std::to_string(words.empty() ? -1 : Run(words)));
    } else if (verb == "echo") {
      Say("echo " + rest());
    } else if (verb == "sessions") {
      std::string module;
      unsigned long slot = 0;
      in >> module >> slot;
      Say("sessions " + std::to_string(slot) + "=" + Sessions(module, slot));
    } else {
      Say("unknown " + verb);
    }
  }

 private:
  const Exports& e_;
  std::map<int, PlgHandle> objects_;
  int current_ = 1;
  bool withCallbacks_ = true;
};

#ifdef PLGHOST_LINKED
std::string selectAnswer;

CertItem* SelectCert(PlgWindow parent, const char* issuers, const char* subjects, uint8_t keyUsage,
                     bool includeStore) {
  char usage[8];
  std::snprintf(usage, sizeof usage, "0x%02x", keyUsage);
  Say("select-cert parent=" + std::to_string(parent) + " issuers=" + (issuers != nullptr ? issuers : "") +
      " subjects=" + (subjects != nullptr ? subjects : "") + " usage=" + usage +
      " store=" + std::to_string(includeStore ? 1 : 0));
  if (selectAnswer.empty() || selectAnswer == "none") return nullptr;
  const std::string der = testsupport::ReadFile(selectAnswer);
  return CertItemCreate(reinterpret_cast<const uint8_t*>(der.data()), der.size());
}

// The options of the linked host, taken out of the arguments.
bool LinkedOptions(std::vector<std::string>* args) {
  for (size_t i = 0; i < args->size();) {
    const std::string& option = (*args)[i];
    size_t taken = 0;
    if (option == "--my" && i + 2 < args->size()) {
      if (!testsupport::AddTokenKeyCertificate(testsupport::ReadFile((*args)[i + 1]),
                                               std::strtoul((*args)[i + 2].c_str(), nullptr, 10))) {
        std::cerr << "plghost: MY refuses " << (*args)[i + 1] << '\n';
        return false;
      }
      taken = 3;
    } else if (option == "--select-cert" && i + 1 < args->size()) {
      selectAnswer = (*args)[i + 1];
      MainHooks hooks = MainHooksGet();
      hooks.selectCert = SelectCert;
      MainHooksSet(hooks);
      taken = 2;
    }
    if (taken == 0) {
      ++i;
      continue;
    }
    args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i + taken));
  }
  return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--posts") {
      postFolder = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  Exports e{};
#ifdef PLGHOST_LINKED
  if (!LinkedOptions(&args)) return 2;
  e = {PlgInitialize,  PlgFinalize,     PlgClear,  PlgSetParentWnd, PlgSetProperty,
       PlgGetProperty, PlgEnumProperty, PlgInvoke, nullptr};
  args.insert(args.begin(), "linked");
#else
  if (args.empty()) {
    std::cerr << "usage: plghost LIBRARY [SCRIPT|-] [--posts FOLDER]\n";
    return 2;
  }
  void* library = dlopen(args[0].c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::cerr << "plghost: " << dlerror() << '\n';
    return 2;
  }
  const auto bind = [library](const char* name, auto* out) {
    return testsupport::PlgBindOne(library, "plghost", name, out);
  };
  if (!bind("PlgInitialize", &e.initialize) || !bind("PlgFinalize", &e.finalize) ||
      !bind("PlgClear", &e.clear) || !bind("PlgSetParentWnd", &e.setParentWnd) ||
      !bind("PlgSetProperty", &e.setProperty) || !bind("PlgGetProperty", &e.getProperty) ||
      !bind("PlgEnumProperty", &e.enumProperty) || !bind("PlgInvoke", &e.invoke))
    return 2;
  e.entryAdmin = reinterpret_cast<int (*)(void*, void*, const char*, int)>(dlsym(library, "EntryAdmin"));
#endif
  std::ifstream file;
  std::istream* script = &std::cin;
  if (args.size() > 1 && args[1] != "-") {
    file.open(args[1]);
    if (!file) {
      std::cerr << "plghost: cannot read " << args[1] << '\n';
      return 2;
    }
    script = &file;
  }
  {
    CHost host(e);
    for (std::string line; std::getline(*script, line);) host.Line(line);
  }
  return 0;
}
