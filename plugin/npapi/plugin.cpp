#include "plugin/npapi/plugin.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/base/brand.h"
#include "common/base/encode.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "plugin/npapi/plugin_peer.h"

namespace {

NPPluginFuncs* g_pluginFuncs = nullptr;
NPNetscapeFuncs* g_browserFuncs = nullptr;

uint8_t BrowserMajor() {
  return g_browserFuncs != nullptr ? static_cast<uint8_t>(g_browserFuncs->version >> 8) : 0;
}
uint8_t BrowserMinor() {
  return g_browserFuncs != nullptr ? static_cast<uint8_t>(g_browserFuncs->version & 0xFF) : 0;
}

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

bool IsServer(const char* name) { return StringCompareNoCase(OrEmpty(name), "Server") == 0; }

CPlugin* Instance(NPP instance) {
  return instance != nullptr ? static_cast<CPlugin*>(instance->pdata) : nullptr;
}

// The page's origin where the browser offers it (later versions of the
// interface), else empty.
std::string PageOrigin(NPP instance) {
  if (g_browserFuncs == nullptr || g_browserFuncs->getvalue == nullptr) return {};
  char* origin = nullptr;
  if (g_browserFuncs->getvalue(instance, NPNVdocumentOrigin, &origin) != NPERR_NO_ERROR || origin == nullptr)
    return {};
  std::string text = origin;
  if (g_browserFuncs->memfree != nullptr) g_browserFuncs->memfree(origin);
  return text;
}

constexpr int32_t kWriteReady = 0x0FFFFFFF;

}  // namespace

const NPNetscapeFuncs* PluginBrowser() { return g_browserFuncs; }

void* PluginMemAlloc(uint32_t size) {
  if (g_browserFuncs == nullptr || g_browserFuncs->memalloc == nullptr) return nullptr;
  return g_browserFuncs->memalloc(size);
}

// ---- the instance ----

CPlugin::CPlugin(NPP instance) : instance_(instance) {
  Initialize(GetDataCallback, this, PostDataCallback, this);
}

CPlugin::~CPlugin() {
  if (peer_ != nullptr) {
    peer_->Detach();
    peer_->Release();
    peer_ = nullptr;
  }
  Finalize();
  windowInitialized_ = false;
}

void CPlugin::SetPageProperty(const char* name, const char* value) {
  if (IsServer(name)) return;
  SetProperty(OrEmpty(name), OrEmpty(value));
}

void CPlugin::PassAttributes(int16_t count, char* names[], char* values[]) {
  const std::string origin = PageOrigin(instance_);
  if (origin.empty()) Trace("Plugin - No page address: '%s' reported", kUnknownPage);
  SetProperty("Server", origin.empty() ? kUnknownPage : origin.c_str());
  if (names == nullptr || values == nullptr) return;
  for (int16_t i = count; i-- > 0;) SetPageProperty(names[i], values[i]);
}

bool CPlugin::InitializeWindow(NPWindow* window) {
  Trace("Plugin - Initialize ... ");
  if (window != nullptr) {
    windowInitialized_ = true;
    if (window->window != nullptr) {
      SetParentWnd(reinterpret_cast<PlgWindow>(window->window));
      const char* pending = GetPendingAction();
      if (pending != nullptr) {
        const std::string command = pending;
        Invoke(command.c_str());
      }
    }
  }
  Trace("Plugin - Initialize ... %s", windowInitialized_ ? "OK" : "FAILED");
  return windowInitialized_;
}

void CPlugin::ResetBuffer() { buffer_.clear(); }

int32_t CPlugin::AppendData(int32_t offset, int32_t length, const void* bytes) {
  if (offset < 0 || length < 0 || static_cast<size_t>(offset) > buffer_.size() ||
      (bytes == nullptr && length > 0))
    return -1;
  try {
    buffer_.resize(static_cast<size_t>(offset) + static_cast<size_t>(length));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (length > 0) std::memcpy(buffer_.data() + offset, bytes, static_cast<size_t>(length));
  return length;
}

void CPlugin::StreamDone(const NPStream* stream, NPReason reason) {
  char* text = nullptr;
  if (UrlEncode(&text, buffer_.data(), buffer_.size()) >= 0 && text != nullptr) {
    SetProperty("DataToBeSigned", text);
    std::free(text);
  }
  // A completed answer to the download asked for is what GetData hands out.
  const std::string url = stream != nullptr ? OrEmpty(stream->url) : "";
  if (reason == NPRES_DONE && !requested_.empty() && url == requested_) {
    completed_ = requested_;
    completedData_ = buffer_;
    requested_.clear();
  }
}

int32_t CPlugin::GetDataCallback(void* context, const char* url, const uint8_t** data, int32_t* length) {
  return static_cast<CPlugin*>(context)->GetData(url, data, length);
}

int32_t CPlugin::PostDataCallback(void* context, const char* url, const char* windowName, const uint8_t* body,
                                  int32_t length) {
  return static_cast<CPlugin*>(context)->PostData(url, windowName, body, length);
}

// The data arrives later, as a stream: until a stream for this address has
// completed the answer is 1, so no earlier stream's bytes are signed.
int32_t CPlugin::GetData(const char* url, const uint8_t** data, int32_t* length) {
  if (url == nullptr || url[0] == '\0') return 0;
  if (!completed_.empty() && completed_ == url) {
    completed_.clear();
    buffer_ = completedData_;
    completedData_.clear();
    if (data != nullptr) *data = buffer_.data();
    if (length != nullptr) *length = static_cast<int32_t>(buffer_.size());
    return buffer_.empty() ? 1 : 0;
  }
  Trace("Plugin - Downloading '%s' ...", url);
  const NPError result = g_browserFuncs != nullptr && g_browserFuncs->geturl != nullptr
                             ? g_browserFuncs->geturl(instance_, url, nullptr)
                             : NPERR_GENERIC_ERROR;
  if (result != NPERR_NO_ERROR) {
    Trace("Plugin - Failed to get data (%s)", url);
  } else {
    requested_ = url;
  }
  return 1;
}

int32_t CPlugin::PostData(const char* url, const char* windowName, const uint8_t* body, int32_t length) {
  if (length < 0 || (body == nullptr && length > 0)) return 1;
  // The body goes by its length: it need not end in a zero byte.
  char head[96];
  std::snprintf(head, sizeof head,
                "Content-type:\tapplication/x-www-form-urlencoded\nContent-length:\t%d\n\n",
                static_cast<int>(length));
  std::string text = head;
  text.append(reinterpret_cast<const char*>(body), static_cast<size_t>(length));
  Trace("Plugin - Post url: '%s'", OrEmpty(url));
  Trace("Plugin - Post window: '%s'", OrEmpty(windowName));
  Trace("Plugin - Post data: %d bytes", static_cast<int>(text.size()));
  NPError result = NPERR_INCOMPATIBLE_VERSION_ERROR;
  if (BrowserMinor() >= 9 && g_browserFuncs->posturlnotify != nullptr)
    result = g_browserFuncs->posturlnotify(instance_, OrEmpty(url), windowName,
                                           static_cast<uint32_t>(text.size()), text.data(), false, nullptr);
  if (result != NPERR_NO_ERROR) Trace("Plugin - Failed to post (%s, %s)", OrEmpty(url), OrEmpty(windowName));
  Trace("Plugin - Data posted");
  return result == NPERR_NO_ERROR ? 0 : 1;
}

CPluginPeer* CPlugin::GetScriptablePeer() {
  if (peer_ == nullptr) {
    peer_ = new (std::nothrow) CPluginPeer(this);
    if (peer_ == nullptr) return nullptr;
    peer_->AddRef();
  }
  peer_->AddRef();
  return peer_;
}

// ---- the plug-in entries ----

namespace {

// Each entry traces its name on entry and its result on exit.
class CEntryTrace {
 public:
  explicit CEntryTrace(const char* name) : name_(name) { Trace("%s ...", name_); }
  int Result(int result) {
    Trace("%s ... (%d)", name_, result);
    return result;
  }
  ~CEntryTrace() = default;

 private:
  const char* name_;
};

NPError NPP_Initialize() {
  BrandInitialize();
  HelperInitTrace("plugin");
  Trace("NPP_Initialize");
  Trace("NPP_Initialize - Plugin version %d.%.2d", NP_VERSION_MAJOR, NP_VERSION_MINOR);
  Trace("NPP_Initialize - Navigator version %d.%.2d", BrowserMajor(), BrowserMinor());
  return NPERR_NO_ERROR;
}

void NPP_Shutdown() { Trace("NPP_Shutdown"); }

jref NPP_GetJavaClass() {
  BrandInitialize();
  HelperInitTrace("plugin");
  JRIEnv* env = g_browserFuncs != nullptr && g_browserFuncs->getJavaEnv != nullptr
                    ? g_browserFuncs->getJavaEnv()
                    : nullptr;
  return env != nullptr ? PluginBindJavaClasses(env) : nullptr;
}

NPError NPP_New(NPMIMEType, NPP instance, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*) {
  CEntryTrace trace("NPP_New");
  if (instance == nullptr) return static_cast<NPError>(trace.Result(NPERR_INVALID_INSTANCE_ERROR));
  auto* plugin = new (std::nothrow) CPlugin(instance);
  if (plugin == nullptr) return static_cast<NPError>(trace.Result(NPERR_OUT_OF_MEMORY_ERROR));
  instance->pdata = plugin;
  plugin->PassAttributes(argc, argn, argv);
  return static_cast<NPError>(trace.Result(NPERR_NO_ERROR));
}

NPError NPP_Destroy(NPP instance, NPSavedData**) {
  CEntryTrace trace("NPP_Destroy");
  if (instance == nullptr) return static_cast<NPError>(trace.Result(NPERR_INVALID_INSTANCE_ERROR));
  delete Instance(instance);
  instance->pdata = nullptr;
  JRIEnv* env = g_browserFuncs != nullptr && g_browserFuncs->getJavaEnv != nullptr
                    ? g_browserFuncs->getJavaEnv()
                    : nullptr;
  if (env != nullptr) PluginReleaseJavaClasses(env);
  return static_cast<NPError>(trace.Result(NPERR_NO_ERROR));
}

NPError NPP_SetWindow(NPP instance, NPWindow* window) {
  CEntryTrace trace("NPP_SetWindow");
  CPlugin* plugin = Instance(instance);
  if (plugin == nullptr) return static_cast<NPError>(trace.Result(NPERR_INVALID_INSTANCE_ERROR));
  if (window == nullptr) return static_cast<NPError>(trace.Result(NPERR_GENERIC_ERROR));
  if (!plugin->windowInitialized()) plugin->InitializeWindow(window);
  return static_cast<NPError>(trace.Result(NPERR_NO_ERROR));
}

NPError NPP_NewStream(NPP instance, NPMIMEType, NPStream*, NPBool, uint16_t*) {
  CEntryTrace trace("NPP_NewStream");
  CPlugin* plugin = Instance(instance);
  if (plugin == nullptr) return static_cast<NPError>(trace.Result(NPERR_INVALID_INSTANCE_ERROR));
  plugin->ResetBuffer();
  return static_cast<NPError>(trace.Result(NPERR_NO_ERROR));
}

int32_t NPP_WriteReady(NPP, NPStream*) {
  CEntryTrace trace("NPP_WriteReady");
  return trace.Result(kWriteReady);
}

int32_t NPP_Write(NPP instance, NPStream*, int32_t offset, int32_t len, void* buffer) {
  CEntryTrace trace("NPP_Write");
  CPlugin* plugin = Instance(instance);
  if (plugin == nullptr) return trace.Result(-1);
  return trace.Result(plugin->AppendData(offset, len, buffer));
}

NPError NPP_DestroyStream(NPP instance, NPStream* stream, NPReason reason) {
  CEntryTrace trace("NPP_DestroyStream");
  CPlugin* plugin = Instance(instance);
  if (plugin == nullptr) return static_cast<NPError>(trace.Result(NPERR_INVALID_INSTANCE_ERROR));
  plugin->StreamDone(stream, reason);
  return static_cast<NPError>(trace.Result(NPERR_NO_ERROR));
}

void NPP_StreamAsFile(NPP, NPStream*, const char*) { Trace("NPP_StreamAsFile ..."); }
void NPP_Print(NPP, void*) { Trace("NPP_Print ..."); }
void NPP_URLNotify(NPP, const char*, NPReason, void*) { Trace("NPP_URLNotify ..."); }
int16_t NPP_HandleEvent(NPP, void*) { return 0; }

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
  Trace("NPP_GetValue %d ...", static_cast<int>(variable));
  NPError result = NPERR_NO_ERROR;
  static std::string name;
  switch (variable) {
    case NPPVpluginNameString:
    case NPPVpluginDescriptionString:
      name = Brand().productName;
      if (value != nullptr) *static_cast<const char**>(value) = name.c_str();
      break;
    case NPPVpluginScriptableInstance: {
      CPlugin* plugin = Instance(instance);
      CPluginPeer* peer = plugin != nullptr ? plugin->GetScriptablePeer() : nullptr;
      if (peer == nullptr || value == nullptr) {
        if (peer != nullptr) peer->Release();
        result = NPERR_INVALID_INSTANCE_ERROR;
      } else {
        *static_cast<nsvrnplg**>(value) = peer;
      }
      break;
    }
    case NPPVpluginScriptableIID: {
      auto* iid =
          Instance(instance) != nullptr ? static_cast<nsIID*>(PluginMemAlloc(sizeof(nsIID))) : nullptr;
      if (iid == nullptr || value == nullptr) {
        result = NPERR_INVALID_INSTANCE_ERROR;
      } else {
        *iid = kNsvrnplgIID;
        *static_cast<nsIID**>(value) = iid;
      }
      break;
    }
    default:
      result = NPERR_GENERIC_ERROR;
  }
  Trace("NPP_GetValue %d ... (%d)", static_cast<int>(variable), result);
  return result;
}

NPError NPP_SetValue(NPP instance, NPNVariable, void*) {
  return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR;
}

}  // namespace

// ---- the library's exports ----

extern "C" __attribute__((visibility("default"))) NPError NP_GetEntryPoints(NPPluginFuncs* pluginFuncs) {
  if (pluginFuncs == nullptr) return NPERR_INVALID_FUNCTABLE_ERROR;
  pluginFuncs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
  pluginFuncs->newp = NPP_New;
  pluginFuncs->destroy = NPP_Destroy;
  pluginFuncs->setwindow = NPP_SetWindow;
  pluginFuncs->newstream = NPP_NewStream;
  pluginFuncs->destroystream = NPP_DestroyStream;
  pluginFuncs->asfile = NPP_StreamAsFile;
  pluginFuncs->writeready = NPP_WriteReady;
  pluginFuncs->write = NPP_Write;
  pluginFuncs->print = NPP_Print;
  pluginFuncs->event = NPP_HandleEvent;
  pluginFuncs->getvalue = NPP_GetValue;
  pluginFuncs->setvalue = NPP_SetValue;
  g_pluginFuncs = pluginFuncs;
  return NPERR_NO_ERROR;
}

extern "C" __attribute__((visibility("default"))) NPError NP_Initialize(NPNetscapeFuncs* browserFuncs) {
  if (browserFuncs == nullptr) return NPERR_INVALID_FUNCTABLE_ERROR;
  g_browserFuncs = browserFuncs;
  if (BrowserMajor() >= 1) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  if (BrowserMinor() > 8 && g_pluginFuncs != nullptr) {
    g_pluginFuncs->urlnotify = NPP_URLNotify;
    jref javaClass = NPP_GetJavaClass();
    JRIEnv* env = browserFuncs->getJavaEnv != nullptr ? browserFuncs->getJavaEnv() : nullptr;
    if (javaClass != nullptr && env != nullptr) javaClass = env->functions->NewGlobalRef(env, javaClass);
    g_pluginFuncs->javaClass = javaClass;
  }
  return NPP_Initialize();
}

extern "C" __attribute__((visibility("default"))) NPError NP_Shutdown() {
  NPP_Shutdown();
  g_browserFuncs = nullptr;
  return NPERR_NO_ERROR;
}

// Unix browsers read the types here rather than from a version record.
extern "C" __attribute__((visibility("default"))) const char* NP_GetMIMEDescription() {
  static std::string description;
  const std::string product = Brand().productName;
  description = "application/x-" + Brand().prefix + ":*:" + product + ";text/x-text-to-sign:*:" + product;
  return description.c_str();
}

extern "C" __attribute__((visibility("default"))) NPError NP_GetValue(void*, NPPVariable variable,
                                                                      void* value) {
  return NPP_GetValue(nullptr, variable, value);
}
