// The Netscape plug-in: one CPlugin per EMBED or OBJECT element, a CWeb
// bound to one plug-in object of the main library. The page talks to it
// through the element's attributes, the streams the browser delivers and
// the scripting peers; it fetches through NPN_GetURL and posts through
// NPN_PostURLNotify.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "admin/web/web.h"
#include "plugin/npapi/npapi.h"

class CPluginPeer;

class CPlugin : public CWeb {
 public:
  // The Server of a page whose address the browser does not give: not
  // empty, so the main library refuses the guarded names.
  static constexpr const char* kUnknownPage = "about:unknown";

  explicit CPlugin(NPP instance);
  ~CPlugin() override;

  // The page's address (or the sentinel) as "Server", then the attributes
  // from the last to the first, a "Server" among them left out.
  void PassAttributes(int16_t count, char* names[], char* values[]);
  // The first window: the parent handed over, the pending command run.
  bool InitializeWindow(NPWindow* window);
  bool windowInitialized() const { return windowInitialized_; }

  // "Server" from the page is dropped; everything else goes to the object.
  void SetPageProperty(const char* name, const char* value);

  void ResetBuffer();
  // -1 for a chunk whose offset lies beyond the bytes held.
  int32_t AppendData(int32_t offset, int32_t length, const void* bytes);
  void StreamDone(const NPStream* stream, NPReason reason);
  const std::vector<uint8_t>& buffer() const { return buffer_; }

  int32_t GetData(const char* url, const uint8_t** data, int32_t* length);
  int32_t PostData(const char* url, const char* windowName, const uint8_t* body, int32_t length);
  static int32_t GetDataCallback(void* context, const char* url, const uint8_t** data, int32_t* length);
  static int32_t PostDataCallback(void* context, const char* url, const char* windowName, const uint8_t* body,
                                  int32_t length);

  // The peer, made on first use (the instance keeps one reference), with
  // one more reference for the caller.
  CPluginPeer* GetScriptablePeer();

 private:
  NPP instance_;
  bool windowInitialized_ = false;
  CPluginPeer* peer_ = nullptr;
  std::vector<uint8_t> buffer_;
  // The download asked for and the stream that answered it.
  std::string requested_;
  std::string completed_;
  std::vector<uint8_t> completedData_;
};

// The browser's table while the library is loaded (null before
// NP_Initialize and after NP_Shutdown).
const NPNetscapeFuncs* PluginBrowser();
void* PluginMemAlloc(uint32_t size);

extern "C" {
NPError NP_GetEntryPoints(NPPluginFuncs* pluginFuncs);
NPError NP_Initialize(NPNetscapeFuncs* browserFuncs);
NPError NP_Shutdown();
const char* NP_GetMIMEDescription();
NPError NP_GetValue(void* future, NPPVariable variable, void* value);
}
