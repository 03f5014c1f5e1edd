// A Netscape plug-in host for tests, playing the browser: it loads the
// plug-in library, binds NP_GetEntryPoints and NP_Initialize with a browser
// table of the version the script gives, creates instances with attribute
// lists, gives them windows, streams data in chunks, answers NPN_GetURL
// from loopback http (the data delivered later, as a stream), sends what
// NPN_PostURLNotify posts to its address with the header lines of the
// post, and drives the scriptable peer and the LiveConnect natives through
// a Java environment of its own.
//
//   nphost LIBRARY [SCRIPT|-]
//
// Script lines (values: "\n", "\t", "\\" and "\xNN" stand for their bytes):
//   version HEX             the browser table's version (default 0x000E)
//   origin URL | origin -   what NPNVdocumentOrigin answers (default: not offered)
//   java on|off             whether NPN_GetJavaEnv gives an environment (default on)
//   init                    NP_GetEntryPoints, NP_Initialize -> "init=E,I version=V urlnotify=0|1
//   javaclass=0|1" new NAME=VALUE ...      NPP_New with the attributes in order -> "new=RESULT" window
//   native|none|null NPP_SetWindow -> "window=RESULT" stream URL TEXT CHUNK   a stream of the text in chunks
//   of CHUNK bytes
//                           -> "stream write=R,R,... destroy=RESULT"
//   write OFFSET TEXT       one NPP_Write into an open stream -> "write=RESULT"
//   open URL / close        NPP_NewStream / NPP_DestroyStream by themselves
//   deliver                 the answers to the plug-in's NPN_GetURL calls, as streams
//   peer                    NPP_GetValue 10 and 11 -> "peer=RESULT refs=N iid=ID"
//   peer-call METHOD ARG|ARG  through nsvrnplg -> "peer-call METHOD=RESULT"
//   peer-check METHOD       through nsISecurityCheckedComponent -> "peer-check METHOD=RESULT POLICY"
//   peer-qi                 the QueryInterface identities -> "peer-qi ..."
//   java-call METHOD ARG|ARG  the native of the LiveConnect class -> "java-call METHOD=RESULT"
//   getvalue N              NPP_GetValue N -> "getvalue N=RESULT TEXT"
//   destroy                 NPP_Destroy -> "destroy=RESULT"
//   shutdown                NP_Shutdown -> "shutdown=RESULT"
//   memory                  -> "memory live=N" (blocks of NPN_MemAlloc not freed)
// Records: "geturl URL target=T", "post url=U window=W length=N" then the
// server's answer "posted=STATUS". Exit status 0, or 2 when the library
// or the script cannot be read.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/npapi/jri.h"
#include "plugin/npapi/npapi.h"
#include "plugin/npapi/xpcom.h"
#include "tests/plugin/host_text.h"

namespace {

// ---- the browser's side ----

std::set<void*> g_blocks;
// The browser functions in the table are plain functions without a pointer to the host, so what
// the script sets for them is kept in globals.
std::string g_origin;
bool g_hasOrigin = false;
bool g_java = true;
// GetURL appends addresses here and Deliver takes them from the front.
std::deque<std::string> g_requests;

// A request for zero bytes still gets a block, so null means only that memory ran out. Each block
// is noted in g_blocks, whose size the "memory" line prints.
void* MemAlloc(uint32_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) g_blocks.insert(block);
  return block;
}

// The pointer goes to free even if g_blocks does not know it, so it has to come from malloc. Null
// is harmless in both steps.
void MemFree(void* block) {
  g_blocks.erase(block);
  std::free(block);
}

// Notes the address and returns at once; the fetch happens at the script's "deliver" line. The
// plug-in is therefore not called back with a stream while it is still inside its own NPN_GetURL
// call. A null address is recorded but refused.
NPError GetURL(NPP, const char* url, const char* window) {
  std::cout << "geturl " << Show(url != nullptr ? url : "(null)")
            << " target=" << (window != nullptr ? window : "(null)") << std::endl;
  if (url == nullptr) return NPERR_GENERIC_ERROR;
  g_requests.emplace_back(url);
  return NPERR_NO_ERROR;
}

// The header lines of the posted text go out as the request's headers.
NPError PostURLNotify(NPP, const char* url, const char* window, uint32_t len, const char* buf, NPBool file,
                      void*) {
  // A null buffer counts as empty text whatever length comes with it, though the record still
  // prints the length as given.
  const std::string text(buf != nullptr ? buf : "", buf != nullptr ? len : 0);
  std::cout << "post url=" << Show(url != nullptr ? url : "")
            << " window=" << Show(window != nullptr ? window : "") << " length=" << len
            << " file=" << static_cast<int>(file) << " text=" << Show(text) << std::endl;
  // The first empty line ends the headers. The text "A:\tb\n\nxyz" sends the header "A: b" and the
  // body "xyz"; without an empty line the whole text is the body.
  const size_t end = text.find("\n\n");
  std::string body = end == std::string::npos ? text : text.substr(end + 2);
  curl_slist* headers = nullptr;
  if (end != std::string::npos) {
    for (const std::string& line : Split(text.substr(0, end), '\n')) {
      // A header line needs a colon followed by a tab, which goes out as a colon and a blank.
      // Lines without that pair are left out of the request.
      const size_t tab = line.find(":\t");
      if (tab == std::string::npos) continue;
      if (line.compare(0, tab, "Content-length") == 0) continue;  // libcurl counts the body itself
      headers = curl_slist_append(headers, (line.substr(0, tab) + ": " + line.substr(tab + 2)).c_str());
    }
  }
  CURL* curl = curl_easy_init();
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  // libcurl does not copy this data, so body has to live until the transfer is done. The explicit
  // size lets it contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // An HTTP error status still counts as success, because CURLOPT_FAILONERROR is not set here: a
  // 404 gives "posted=404" and NPERR_NO_ERROR. Only a failed transfer gives -1 and an error.
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  std::cout << "posted=" << (code == CURLE_OK ? status : -1) << std::endl;
  return code == CURLE_OK ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
}

// Answers the document origin alone, and only while the script has set one. The text comes from
// MemAlloc, so a plug-in that does not free it shows up in the "memory" count.
NPError GetValue(NPP, NPNVariable variable, void* value) {
  if (variable != NPNVdocumentOrigin || !g_hasOrigin || value == nullptr) return NPERR_GENERIC_ERROR;
  auto* text = static_cast<char*>(MemAlloc(static_cast<uint32_t>(g_origin.size() + 1)));
  std::memcpy(text, g_origin.c_str(), g_origin.size() + 1);
  *static_cast<char**>(value) = text;
  return NPERR_NO_ERROR;
}

// ---- a Java environment: classes and strings are tokens of ours ----

struct JavaObject {
  // What getPeer returns for this object; New points it at the host's one instance.
  NPP instance;
};
// The numbers serve as class handles. They start at 1 because FindClass returns a null handle for
// a name it does not know.
std::map<std::string, int> g_classTokens = {
    {"npvrnplg", 1}, {"netscape/plugin/Plugin", 2}, {"java/lang/String", 3}};
// A string handle is the address of an element here. Appending to a deque leaves the existing
// elements in place, and none is removed, so earlier handles stay valid.
std::deque<std::string> g_strings;
// Goes up and down with NewGlobalRef and DisposeGlobalRef; "java-call" prints it, which shows
// references a native leaves behind.
int g_globalRefs = 0;
std::vector<std::string> g_thrown;

jref FindClass(JRIEnv*, const char* name) {
  const auto found = g_classTokens.find(name);
  return found != g_classTokens.end() ? reinterpret_cast<jref>(static_cast<intptr_t>(found->second))
                                      : nullptr;
}
void ThrowNew(JRIEnv*, jref, const char* message) { g_thrown.emplace_back(message); }
jref NewGlobalRef(JRIEnv*, jref object) {
  ++g_globalRefs;
  return object;
}
void DisposeGlobalRef(JRIEnv*, jref) { --g_globalRefs; }
// Knows a single method, getPeer without arguments and with an int result, on the class with token
// 2. It gets id 7, which CallMethodInt looks for; anything else gets -1.
jint GetMethodID(JRIEnv*, jref clazz, const char* name, const char* signature) {
  return clazz == reinterpret_cast<jref>(2) && std::strcmp(name, "getPeer") == 0 &&
                 std::strcmp(signature, "()I") == 0
             ? 7
             : -1;
}
// The instance pointer travels as the method's integer result, so the return type has to be wide
// enough for a pointer.
intptr_t CallMethodInt(JRIEnv*, jref object, jint method) {
  return method == 7 && object != nullptr
             ? reinterpret_cast<intptr_t>(static_cast<JavaObject*>(object)->instance)
             : 0;
}
jref NewStringUTF(JRIEnv*, const char* bytes, jsize length) {
  g_strings.emplace_back(bytes, static_cast<size_t>(length));
  return &g_strings.back();
}
// The text belongs to the string behind the handle; the caller gets a view of it and must not free
// it.
const char* GetStringUTFChars(JRIEnv*, jref string) {
  return string != nullptr ? static_cast<std::string*>(string)->c_str() : nullptr;
}

// The functions are matched to the interface's members by position, so their order has to follow
// its declaration.
const JRIEnvInterface kJavaFunctions = {FindClass,   ThrowNew,      NewGlobalRef, DisposeGlobalRef,
                                        GetMethodID, CallMethodInt, NewStringUTF, GetStringUTFChars};
JRIEnv g_javaEnv = {&kJavaFunctions};
JRIEnv* GetJavaEnv() { return g_java ? &g_javaEnv : nullptr; }

// ---- the host ----

class CHost {
 public:
  explicit CHost(void* library) : library_(library) {}

  // Separates the verb from the rest at the first blank. The rest is passed on with its escapes
  // intact, because some verbs have to split it before they decode it.
  void Run(const std::string& line) {
    const size_t blank = line.find(' ');
    const std::string verb = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (verb == "version") {
      // Takes effect at the next "init", which copies it into the browser table.
      version_ = static_cast<uint16_t>(std::stoul(rest, nullptr, 16));
    } else if (verb == "origin") {
      g_hasOrigin = rest != "-";
      g_origin = g_hasOrigin ? Unescape(rest) : "";
    } else if (verb == "java") {
      g_java = rest == "on";
    } else if (verb == "init") {
      Init();
    } else if (verb == "new") {
      New(rest);
    } else if (verb == "window") {
      NPWindow window{};
      // Three cases: "native" gives a made-up handle that is not null, "null" passes no window
      // structure at all, and other words pass a structure whose handle is null.
      window.window = rest == "native" ? reinterpret_cast<void*>(0x1000) : nullptr;
      const NPError result = plugin_.setwindow(&instance_, rest == "null" ? nullptr : &window);
      std::cout << "window=" << result << std::endl;
    } else if (verb == "stream") {
      // The fields are separated by blanks, so a blank inside the text has to be written "\x20".
      // An omitted chunk size means 4096.
      const std::vector<std::string> parts = Split(rest, ' ');
      Stream(parts.size() > 0 ? parts[0] : "", parts.size() > 1 ? parts[1] : "",
             parts.size() > 2 ? std::stoul(parts[2]) : 4096);
    } else if (verb == "open") {
      Open(Unescape(rest));
    } else if (verb == "write") {
      // The offset is taken from the script as it stands, so a script can repeat or skip a part of
      // the stream. Without a text the write has length zero.
      const size_t space = rest.find(' ');
      std::string data = space == std::string::npos ? "" : Unescape(rest.substr(space + 1));
      std::cout << "write="
                << plugin_.write(&instance_, &stream_, std::stoi(rest.substr(0, space)),
                                 static_cast<int32_t>(data.size()), data.data())
                << std::endl;
    } else if (verb == "close") {
      std::cout << "close=" << plugin_.destroystream(&instance_, &stream_, NPRES_DONE) << std::endl;
    } else if (verb == "deliver") {
      Deliver();
    } else if (verb == "peer") {
      Peer();
    } else if (verb == "peer-call") {
      PeerCall(rest);
    } else if (verb == "peer-check") {
      PeerCheck(rest);
    } else if (verb == "peer-qi") {
      PeerIdentities();
    } else if (verb == "java-call") {
      JavaCall(rest);
    } else if (verb == "getvalue") {
      // The answer is printed as a C string, so N has to name a variable whose value is text; the
      // peer and its interface id have the "peer" line.
      const char* text = nullptr;
      const NPError result = plugin_.getvalue(&instance_, static_cast<NPPVariable>(std::stoi(rest)), &text);
      std::cout << "getvalue " << rest << "=" << result << " " << (result == 0 && text != nullptr ? text : "")
                << std::endl;
    } else if (verb == "destroy") {
      // The reference in peer_ is kept, so a script can still call the peer after its instance is
      // destroyed.
      const NPError result = plugin_.destroy(&instance_, nullptr);
      std::cout << "destroy=" << result << std::endl;
    } else if (verb == "shutdown") {
      auto shutdown = reinterpret_cast<NP_ShutdownProc>(dlsym(library_, "NP_Shutdown"));
      const NPError result = shutdown != nullptr ? shutdown() : -1;
      std::cout << "shutdown=" << result << std::endl;
    } else if (verb == "memory") {
      std::cout << "memory live=" << g_blocks.size() << std::endl;
    } else {
      std::cout << "unknown line: " << line << std::endl;
    }
  }

  // Gives back the reference Peer kept. main does not close the library, so the code of Release is
  // still loaded.
  ~CHost() {
    if (peer_ != nullptr) peer_->Release();
  }

 private:
  // Has to run before the lines that drive an instance, because NP_GetEntryPoints fills the
  // function table they call through. Both tables start from zero, so a second "init" carries
  // nothing over from the first.
  void Init() {
    auto entryPoints = reinterpret_cast<NP_GetEntryPointsProc>(dlsym(library_, "NP_GetEntryPoints"));
    auto initialize = reinterpret_cast<NP_InitializeProc>(dlsym(library_, "NP_Initialize"));
    plugin_ = {};
    plugin_.size = sizeof plugin_;
    browser_ = {};
    browser_.size = sizeof browser_;
    browser_.version = version_;
    browser_.geturl = GetURL;
    browser_.memalloc = MemAlloc;
    browser_.memfree = MemFree;
    browser_.getJavaEnv = GetJavaEnv;
    browser_.posturlnotify = PostURLNotify;
    browser_.getvalue = GetValue;
    // An absent export counts as -1. NP_Initialize is called whatever the first result was, and
    // the record shows both.
    const NPError entries = entryPoints != nullptr ? entryPoints(&plugin_) : -1;
    const NPError init = initialize != nullptr ? initialize(&browser_) : -1;
    std::cout << "init=" << entries << "," << init << " version=" << plugin_.version
              << " urlnotify=" << (plugin_.urlnotify != nullptr)
              << " javaclass=" << (plugin_.javaClass != nullptr) << std::endl;
  }

  // An attribute is cut at its first equals sign: "src=a=b" gives the name "src" and the value
  // "a=b". One without the sign gets an empty value.
  void New(const std::string& rest) {
    names_.clear();
    values_.clear();
    for (const std::string& pair : Split(rest, ' ')) {
      const size_t equals = pair.find('=');
      names_.push_back(pair.substr(0, equals));
      values_.push_back(equals == std::string::npos ? "" : pair.substr(equals + 1));
    }
    std::vector<char*> argn, argv;
    // The pointers are taken only after both lists are complete, because a growing vector can move
    // its strings. The lists are members, so the texts outlive this call for a plug-in that keeps
    // the pointers.
    for (size_t i = 0; i < names_.size(); ++i) {
      argn.push_back(names_[i].data());
      argv.push_back(values_[i].data());
    }
    char type[] = "application/x-vrn";
    instance_ = {};
    const NPError result = plugin_.newp(type, &instance_, NP_EMBED, static_cast<int16_t>(argn.size()),
                                        argn.data(), argv.data(), nullptr);
    std::cout << "new=" << result << std::endl;
    // From here on getPeer leads the LiveConnect natives to this instance.
    java_.instance = &instance_;
  }

  // Starts a stream in stream_, the one slot that "write", "close", Stream and Deliver share;
  // opening another overwrites it. The address is copied to url_ first, because stream_.url points
  // into that string.
  void Open(const std::string& url) {
    url_ = url;
    stream_ = {};
    stream_.url = url_.c_str();
    uint16_t type = NP_NORMAL;
    char mime[] = "application/octet-stream";
    plugin_.newstream(&instance_, mime, &stream_, false, &type);
  }

  // Sends the text at rising offsets: "abcdefg" with a chunk of 3 is written as 3, 3 and 1 bytes
  // at offsets 0, 3 and 6. An empty text still makes one write of length zero.
  void Stream(const std::string& url, const std::string& data, size_t chunk) {
    Open(url);
    std::string results;
    for (size_t at = 0; at < data.size() || (data.empty() && at == 0); at += chunk) {
      // Asked before each write, but the answer does not limit the chunk, which the script alone
      // decides.
      plugin_.writeready(&instance_, &stream_);
      const std::string part = data.substr(at, chunk);
      const int32_t written =
          plugin_.write(&instance_, &stream_, static_cast<int32_t>(at), static_cast<int32_t>(part.size()),
                        const_cast<char*>(part.data()));
      results += (results.empty() ? "" : ",") + std::to_string(written);
      if (data.empty()) break;
    }
    std::cout << "stream write=" << results
              << " destroy=" << plugin_.destroystream(&instance_, &stream_, NPRES_DONE) << std::endl;
  }

  // Works until the queue is empty, so addresses the plug-in asks for while it receives a stream
  // are fetched in the same run.
  void Deliver() {
    while (!g_requests.empty()) {
      const std::string url = g_requests.front();
      // Removed before the plug-in is called, since a new request may join the queue during the
      // delivery.
      g_requests.pop_front();
      std::string data;
      CURL* curl = curl_easy_init();
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &data);
      curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
      const bool ok = curl_easy_perform(curl) == CURLE_OK;
      curl_easy_cleanup(curl);
      std::cout << "deliver " << Show(url) << " bytes=" << data.size() << std::endl;
      Open(url);
      // After a failed fetch nothing is written, not even bytes that did arrive. The plug-in sees
      // a stream that opens and is then destroyed with the network error as its reason.
      if (ok && !data.empty())
        plugin_.write(&instance_, &stream_, 0, static_cast<int32_t>(data.size()), data.data());
      plugin_.destroystream(&instance_, &stream_, ok ? NPRES_DONE : NPRES_NETWORK_ERR);
    }
  }

  // Asks for the scriptable object and its interface id. The first peer is kept in peer_ for the
  // later peer lines; a further one is compared with it and its reference is given back.
  void Peer() {
    nsvrnplg* peer = nullptr;
    const NPError result = plugin_.getvalue(&instance_, NPPVpluginScriptableInstance, &peer);
    nsIID* iid = nullptr;
    plugin_.getvalue(&instance_, NPPVpluginScriptableIID, &iid);
    char text[40] = "(none)";
    // The id's memory is the host's to free. Only its first three fields go into the record.
    if (iid != nullptr) {
      std::snprintf(text, sizeof text, "%08X-%04X-%04X", iid->m0, iid->m1, iid->m2);
      MemFree(iid);
    }
    unsigned refs = 0;
    if (peer != nullptr) {
      // There is no call that reads the count, so it is taken from what Release returns after a
      // matching AddRef. It includes the reference just received, as a surplus one is dropped only
      // afterwards.
      peer->AddRef();
      refs = peer->Release();
      if (peer_ == nullptr) {
        peer_ = peer;
      } else {
        std::cout << "peer same=" << (peer == peer_) << std::endl;
        peer->Release();
      }
    }
    std::cout << "peer=" << result << " refs=" << refs << " iid=" << text << std::endl;
  }

  // For strings the plug-in hands over: shows the text and frees it through MemFree, so a tidy
  // call leaves the "memory" count unchanged.
  static std::string Owned(char* text) {
    if (text == nullptr) return "(null)";
    std::string out = Show(text);
    MemFree(text);
    return out;
  }

  void PeerCall(const std::string& rest) {
    const size_t space = rest.find(' ');
    const std::string method = rest.substr(0, space);
    std::vector<std::string> a =
        space == std::string::npos ? std::vector<std::string>{} : Split(rest.substr(space + 1), '|');
    // Filled up to three, so an omitted argument reads as an empty string. A null pointer has to
    // be written as "(null)".
    a.resize(3);
    const auto arg = [&](size_t i) { return a[i] == "(null)" ? nullptr : a[i].c_str(); };
    std::string out;
    nsresult rv = 0;
    char* text = nullptr;
    // A value to recognise: if -99 is printed, the method did not set its result.
    int32_t number = -99;
    if (peer_ == nullptr) {
      std::cout << "peer-call " << method << "=no peer" << std::endl;
      return;
    }
    if (method == "GetProperty") {
      rv = peer_->GetProperty(arg(0), &text);
      out = Owned(text);
    } else if (method == "EnumProperty") {
      rv = peer_->EnumProperty(arg(0), arg(1), &text);
      out = Owned(text);
    } else if (method == "SetProperty") {
      rv = peer_->SetProperty(arg(0), arg(1));
    } else if (method == "SetBuffer") {
      rv = peer_->SetBuffer(arg(0));
    } else if (method == "Invoke") {
      rv = peer_->Invoke(arg(0), &number);
      out = std::to_string(number);
    } else if (method == "Sign") {
      rv = peer_->Sign(&number);
      out = std::to_string(number);
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", rv);
    std::cout << "peer-call " << method << "=" << code << (out.empty() ? "" : " " + out) << std::endl;
  }

  // Asks the peer's security interface for the policy it gives for one kind of access. "null"
  // passes no place for the policy and records the code returned for that; the policy then prints
  // as "(null)".
  void PeerCheck(const std::string& method) {
    if (peer_ == nullptr) return;
    nsISecurityCheckedComponent* checked = nullptr;
    peer_->QueryInterface(kNsISecurityCheckedComponentIID, reinterpret_cast<void**>(&checked));
    char* policy = nullptr;
    nsresult rv = 0;
    const char16_t name[] = u"anything";
    if (method == "canCreateWrapper") rv = checked->CanCreateWrapper(&kNsvrnplgIID, &policy);
    if (method == "canCallMethod") rv = checked->CanCallMethod(&kNsvrnplgIID, name, &policy);
    if (method == "canGetProperty") rv = checked->CanGetProperty(&kNsvrnplgIID, name, &policy);
    if (method == "canSetProperty") rv = checked->CanSetProperty(&kNsvrnplgIID, name, &policy);
    if (method == "null") rv = checked->CanCallMethod(&kNsvrnplgIID, name, nullptr);
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", rv);
    std::cout << "peer-check " << method << "=" << code << " " << Owned(policy) << std::endl;
    checked->Release();
  }

  // Checks the COM identity rules between the peer's interfaces: from the second interface the way
  // back has to lead to the same peer pointer, and unknown ids and null out pointers are tried as
  // well.
  void PeerIdentities() {
    if (peer_ == nullptr) return;
    void* checked = nullptr;
    void* back = nullptr;
    void* supports = nullptr;
    // Starts as a pointer that is not null, so that "out=1" proves the refused query cleared it.
    void* other = reinterpret_cast<void*>(1);
    peer_->QueryInterface(kNsISecurityCheckedComponentIID, &checked);
    static_cast<nsISecurityCheckedComponent*>(checked)->QueryInterface(kNsvrnplgIID, &back);
    peer_->QueryInterface(kNsISupportsIID, &supports);
    const nsIID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    const nsresult none = peer_->QueryInterface(unknown, &other);
    const nsresult null = peer_->QueryInterface(kNsvrnplgIID, nullptr);
    // Comparing plain addresses shows whether the security interface is a separate part of the
    // object. The codes print in hexadecimal, and the stream is set back to decimal for later
    // records.
    std::cout << "peer-qi checked-differs=" << (checked != static_cast<void*>(peer_))
              << " back-is-peer=" << (back == static_cast<void*>(peer_))
              << " supports-is-peer=" << (supports == static_cast<void*>(peer_)) << " unknown=" << std::hex
              << none << " out=" << (other == nullptr) << " null=" << null << std::dec << std::endl;
    // One release for each successful query. The last two match those that filled back and
    // supports, so peer_ is left with the reference it had.
    static_cast<nsISecurityCheckedComponent*>(checked)->Release();
    peer_->Release();
    peer_->Release();
  }

  // Finds the native by its exported name and calls it as a C function with the environment, the
  // object and the string handles. The peer lines need a "peer" line first; this way needs only an
  // instance.
  void JavaCall(const std::string& rest) {
    const size_t space = rest.find(' ');
    const std::string method = rest.substr(0, space);
    std::vector<std::string> a =
        space == std::string::npos ? std::vector<std::string>{} : Split(rest.substr(space + 1), '|');
    a.resize(2);
    // The handles point at std::string objects, the same form NewStringUTF returns, so
    // GetStringUTFChars can read them.
    std::string holder[2] = {a[0], a[1]};
    const auto arg = [&](size_t i) -> jref { return a[i] == "(null)" ? nullptr : &holder[i]; };
    JRIEnv* env = &g_javaEnv;
    const std::string symbol = "native_npvrnplg_" + method;
    // Each branch below casts this address to the signature of its own native. dlsym carries no
    // type, so a changed native needs its cast changed too.
    void* entry = dlsym(library_, symbol.c_str());
    if (entry == nullptr) {
      std::cout << "java-call " << method << "=no export" << std::endl;
      return;
    }
    jref self = &java_;
    std::string out;
    if (method == "GetProperty") {
      auto* text = static_cast<std::string*>(
          reinterpret_cast<jref (*)(JRIEnv*, jref, jref)>(entry)(env, self, arg(0)));
      // The quotes keep an empty string, shown as '', apart from a null handle.
      out = text != nullptr ? "'" + Show(*text) + "'" : "(null)";
    } else if (method == "EnumProperty") {
      auto* text = static_cast<std::string*>(
          reinterpret_cast<jref (*)(JRIEnv*, jref, jref, jref)>(entry)(env, self, arg(0), arg(1)));
      out = text != nullptr ? "'" + Show(*text) + "'" : "(null)";
    } else if (method == "SetProperty") {
      reinterpret_cast<void (*)(JRIEnv*, jref, jref, jref)>(entry)(env, self, arg(0), arg(1));
      out = "done";
    } else if (method == "SetBuffer") {
      reinterpret_cast<void (*)(JRIEnv*, jref, jref)>(entry)(env, self, arg(0));
      out = "done";
    } else if (method == "Invoke") {
      out = std::to_string(reinterpret_cast<jint (*)(JRIEnv*, jref, jref)>(entry)(env, self, arg(0)));
    } else if (method == "Sign") {
      out = std::to_string(reinterpret_cast<jint (*)(JRIEnv*, jref)>(entry)(env, self));
    }
    std::cout << "java-call " << method << "=" << out << " globalrefs=" << g_globalRefs << std::endl;
  }

  void* library_;
  uint16_t version_ = 0x000E;
  NPPluginFuncs plugin_{};
  NPNetscapeFuncs browser_{};
  // The host drives one instance at a time. Its address stays the same over "destroy" and "new",
  // while New clears the contents.
  NPP_t instance_{};
  NPStream stream_{};
  std::string url_;
  std::vector<std::string> names_, values_;
  // Owns one reference, taken by the first successful "peer" line and released in the destructor.
  nsvrnplg* peer_ = nullptr;
  JavaObject java_{nullptr};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: nphost LIBRARY [SCRIPT|-]" << std::endl;
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::cerr << "nphost: " << dlerror() << std::endl;
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::ifstream file;
  std::istream* in = &std::cin;
  if (argc > 2 && std::string(argv[2]) != "-") {
    file.open(argv[2]);
    if (!file) return 2;
    in = &file;
  }
  {
    // The block ends the host, and with it the last reference to the peer, before libcurl is shut
    // down.
    CHost host(library);
    std::string line;
    while (std::getline(*in, line)) {
      if (line.empty() || line[0] == '#') continue;
      host.Run(line);
    }
  }
  curl_global_cleanup();
  return 0;
}
