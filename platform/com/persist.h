// Persistence of a control's properties: a property bag (in a browser, the
// PARAM elements of the page's OBJECT element), a stream, and the
// property map a control keeps: its properties by name and DISPID in the
// order they are loaded and saved, each reached through the control's own
// IDispatch.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/dispatch.h"

namespace com {

using LPCOLESTR = const OLECHAR*;
class IErrorLog;  // never used: bag errors are not reported to a log here

class IPropertyBag : public IUnknown {
 public:
  // The value of the name, as a BSTR when the caller asks for VT_BSTR or
  // VT_EMPTY; E_INVALIDARG when the bag holds no value of that name.
  virtual HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) = 0;
  virtual HRESULT Write(LPCOLESTR name, VARIANT* value) = 0;

 protected:
  ~IPropertyBag() = default;
};

class IPersist : public IUnknown {
 public:
  virtual HRESULT GetClassID(CLSID* clsid) = 0;

 protected:
  ~IPersist() = default;
};

class IPersistPropertyBag : public IPersist {
 public:
  virtual HRESULT InitNew() = 0;
  virtual HRESULT Load(IPropertyBag* bag, IErrorLog* log) = 0;
  virtual HRESULT Save(IPropertyBag* bag, int32_t clearDirty, int32_t saveAll) = 0;

 protected:
  ~IPersistPropertyBag() = default;
};

// The sequential part of a stream.
class IStream : public IUnknown {
 public:
  virtual HRESULT Read(void* data, uint32_t size, uint32_t* read) = 0;
  virtual HRESULT Write(const void* data, uint32_t size, uint32_t* written) = 0;

 protected:
  ~IStream() = default;
};

class IPersistStreamInit : public IPersist {
 public:
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(IStream* stream) = 0;
  virtual HRESULT Save(IStream* stream, int32_t clearDirty) = 0;
  virtual HRESULT GetSizeMax(uint64_t* size) = 0;
  virtual HRESULT InitNew() = 0;

 protected:
  ~IPersistStreamInit() = default;
};

extern const IID IID_IPropertyBag;
extern const IID IID_IPersist;
extern const IID IID_IPersistPropertyBag;
extern const IID IID_IStream;
extern const IID IID_IPersistStreamInit;

struct PropertyMapEntry {
  const char16_t* name;
  DISPID id;
};

// For each property in order: read it through the get, ask the bag for a
// value of that name and, when there is one, set it through the put. A
// property the bag lacks is skipped; a failing get or put gives E_FAIL.
HRESULT PropertyMapLoad(IDispatch* object, std::span<const PropertyMapEntry> map, IPropertyBag* bag);
// Each property's get written to the bag under its name.
HRESULT PropertyMapSave(IDispatch* object, std::span<const PropertyMapEntry> map, IPropertyBag* bag);
// The stream form: each property in order as its variant type (2 bytes,
// little-endian) and, for a BSTR, its byte length (4 bytes) and UTF-16
// characters; an empty value as VT_EMPTY alone.
HRESULT PropertyMapLoadStream(IDispatch* object, std::span<const PropertyMapEntry> map, IStream* stream);
HRESULT PropertyMapSaveStream(IDispatch* object, std::span<const PropertyMapEntry> map, IStream* stream);

// A bag of named texts in the order they were written (names compared
// without regard to case); it records every name it was asked for.
class CPropertyBag final : public IPropertyBag {
 public:
  static CPropertyBag* Create();  // one reference
  void Add(std::string_view name, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& Values() const { return values_; }
  const std::vector<std::string>& Asked() const { return asked_; }

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override;
  HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) override;
  HRESULT Write(LPCOLESTR name, VARIANT* value) override;

 private:
  CPropertyBag() = default;
  ~CPropertyBag() = default;
  ULONG references_ = 1;
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<std::string> asked_;
};

// A stream over bytes in memory, read from the start.
class CMemoryStream final : public IStream {
 public:
  static CMemoryStream* Create();  // one reference
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  void Rewind() { at_ = 0; }

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override;
  HRESULT Read(void* data, uint32_t size, uint32_t* read) override;
  HRESULT Write(const void* data, uint32_t size, uint32_t* written) override;

 private:
  CMemoryStream() = default;
  ~CMemoryStream() = default;
  ULONG references_ = 1;
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

}  // namespace com
