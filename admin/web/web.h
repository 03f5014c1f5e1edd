// The host side of the main library's plug-in interface: loads the main
// library by its absolute path (the host's own folder, else the install
// folder), binds its eight exports, makes one plug-in object and forwards
// properties, enumerations and commands to it. It adds the "Reload" command
// (the object and the library built again with the same callbacks) and the
// pending direct-activation command. The administration program and the
// browser plug-in's hosts derive from it. No lock: one thread at a time.
#pragma once

#include <string>

#include "main/plg/plg_interface.h"

class CWeb {
 public:
  CWeb();
  virtual ~CWeb();
  CWeb(const CWeb&) = delete;
  CWeb& operator=(const CWeb&) = delete;

  // 0 success, 1 failure (no library, an export missing, or the main
  // library refused to make the object). Any argument may be null.
  virtual int Initialize(PlgGetUrlDataProc getUrlData, void* getUrlDataContext, PlgPostDataProc postData,
                         void* postDataContext);
  // Finalize, then Initialize with the callbacks of the last Initialize.
  virtual int Reinitialize();
  virtual void Finalize();
  virtual void Clear();
  virtual int Load();
  virtual void Release();
  virtual void SetParentWnd(PlgWindow window);
  // A null name or value is passed as the empty text.
  virtual void SetProperty(const char* name, const char* value);
  // The object's text (valid until the next call on it), or null without an
  // object.
  virtual const char* GetProperty(const char* name);
  virtual const char* EnumProperty(const char* name, const char* index);
  // The object's result; 1 without an object.
  virtual int Invoke(const char* command);
  // The pending direct-activation command, or null; neither cleared nor run.
  virtual const char* GetPendingAction();

  bool IsLoaded() const { return module_ != nullptr; }
  bool HasObject() const { return handle_ != nullptr; }

 private:
  void* module_ = nullptr;
  PlgInitializeProc initialize_ = nullptr;
  PlgFinalizeProc finalize_ = nullptr;
  PlgClearProc clear_ = nullptr;
  PlgSetParentWndProc setParentWnd_ = nullptr;
  PlgSetPropertyProc setProperty_ = nullptr;
  PlgGetPropertyProc getProperty_ = nullptr;
  PlgEnumPropertyProc enumProperty_ = nullptr;
  PlgInvokeProc invoke_ = nullptr;
  PlgHandle handle_ = nullptr;
  bool hasPendingAction_ = false;
  std::string pendingAction_;
  PlgGetUrlDataProc getUrlData_ = nullptr;
  void* getUrlDataContext_ = nullptr;
  PlgPostDataProc postData_ = nullptr;
  void* postDataContext_ = nullptr;
};

// Whether a trace of the property's value shows its length only: values
// of "CKA_" attributes, enumerated objects, keys, token files, data
// (decrypted content comes back as "Data") and passwords.
bool WebIsSecretProperty(const char* name);
