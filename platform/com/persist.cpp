/*
 * Copies a control's properties between its IDispatch and a property bag or byte stream, and
 * implements an in-memory bag and stream to copy to. The four PropertyMap functions walk the map
 * in order and reach the control through GetProperty and PutProperty by DISPID. The bag form
 * matches values by name, while the stream form stores no names, so a stream must be loaded with
 * the same map, in the same order, as it was saved with. A failure that ends a load leaves the
 * properties already put as they are.
 */
#include "platform/com/persist.h"

#include <cstring>
#include <new>

namespace com {

const IID IID_IPropertyBag = GuidOf("{55272A00-42CB-11CE-8135-00AA004BB851}");
const IID IID_IPersist = GuidOf("{0000010C-0000-0000-C000-000000000046}");
const IID IID_IPersistPropertyBag = GuidOf("{37D84F60-42CB-11CE-8135-00AA004BB851}");
const IID IID_IStream = GuidOf("{0000000C-0000-0000-C000-000000000046}");
const IID IID_IPersistStreamInit = GuidOf("{7FD52380-4E07-101B-AE2D-08002B2EC713}");

namespace {

HRESULT GetProperty(IDispatch* object, DISPID id, VARIANT* value) {
  DISPPARAMS none;
  return object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, value, nullptr, nullptr);
}

// Automation wants the new value of a property put passed as a named argument, so the one argument
// is labelled DISPID_PROPERTYPUT.
HRESULT PutProperty(IDispatch* object, DISPID id, VARIANT* value) {
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params;
  params.rgvarg = value;
  params.cArgs = 1;
  params.rgdispidNamedArgs = &named;
  params.cNamedArgs = 1;
  return object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
}

// A short read may still be a success code (CMemoryStream::Read answers S_FALSE), so the count is
// compared as well as the result.
bool ReadExactly(IStream* stream, void* data, uint32_t size) {
  uint32_t read = 0;
  return Succeeded(stream->Read(data, size, &read)) && read == size;
}

bool WriteExactly(IStream* stream, const void* data, uint32_t size) {
  uint32_t written = 0;
  return Succeeded(stream->Write(data, size, &written)) && written == size;
}

// 16,777,216 bytes: the longest text PropertyMapLoadStream accepts, tested before anything is
// allocated from a length found in the stream.
constexpr uint32_t kMaxStreamText = 1u << 24;

}  // namespace

HRESULT PropertyMapLoad(IDispatch* object, std::span<const PropertyMapEntry> map, IPropertyBag* bag) {
  if (object == nullptr || bag == nullptr) return E_POINTER;
  for (const PropertyMapEntry& entry : map) {
    CVariant current;
    // The fetched value is not used afterwards. The get has to succeed all the same, so an
    // unreadable property ends the load before the bag is asked.
    if (Failed(GetProperty(object, entry.id, &current))) return E_FAIL;
    CVariant value;
    // VT_BSTR asks the bag for text. The pointer must be null because CPropertyBag::Read clears
    // the variant before storing its own string there.
    value.vt = VT_BSTR;
    value.bstrVal = nullptr;
    // A failed read of whatever code counts as an absent value, and the property keeps what it
    // had.
    if (Failed(bag->Read(entry.name, &value, nullptr))) {
      value.vt = VT_EMPTY;
      continue;
    }
    if (Failed(PutProperty(object, entry.id, &value))) return E_FAIL;
  }
  return S_OK;
}

HRESULT PropertyMapSave(IDispatch* object, std::span<const PropertyMapEntry> map, IPropertyBag* bag) {
  if (object == nullptr || bag == nullptr) return E_POINTER;
  for (const PropertyMapEntry& entry : map) {
    CVariant value;
    if (Failed(GetProperty(object, entry.id, &value))) return E_FAIL;
    // The value goes to the bag in the type the get gave it; CPropertyBag::Write does the
    // conversion to text.
    if (Failed(bag->Write(entry.name, &value))) return E_FAIL;
  }
  return S_OK;
}

HRESULT PropertyMapLoadStream(IDispatch* object, std::span<const PropertyMapEntry> map, IStream* stream) {
  if (object == nullptr || stream == nullptr) return E_POINTER;
  for (const PropertyMapEntry& entry : map) {
    uint8_t type[2];
    if (!ReadExactly(stream, type, 2)) return E_FAIL;
    // Low byte first: the bytes 08 00 give 8, which is VT_BSTR.
    const VARTYPE vt = static_cast<VARTYPE>(type[0] | (type[1] << 8));
    CVariant value;
    if (vt == VT_BSTR) {
      uint8_t size[4];
      if (!ReadExactly(stream, size, 4)) return E_FAIL;
      // The top byte is widened to unsigned before its shift, since shifting it as an int could
      // reach the sign bit. The bytes 06 00 00 00 give 6, a text of three UTF-16 units.
      const uint32_t bytes =
          size[0] | (size[1] << 8) | (size[2] << 16) | (static_cast<uint32_t>(size[3]) << 24);
      // An odd length cannot hold whole UTF-16 units.
      if (bytes % 2 != 0 || bytes > kMaxStreamText) return E_FAIL;
      value.vt = VT_BSTR;
      value.bstrVal = BstrAllocLen(nullptr, bytes / 2);
      if (value.bstrVal == nullptr) return E_OUTOFMEMORY;
      std::vector<uint8_t> raw(bytes);
      if (bytes > 0 && !ReadExactly(stream, raw.data(), bytes)) return E_FAIL;
      // Units are put together from bytes, so the result does not depend on the byte order of the
      // host.
      for (uint32_t i = 0; i < bytes / 2; ++i)
        value.bstrVal[i] = static_cast<char16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
    } else if (vt != VT_EMPTY) {
      return E_FAIL;
    }
    // An empty record is put too, as VT_EMPTY, so unlike PropertyMapLoad this skips no entry.
    if (Failed(PutProperty(object, entry.id, &value))) return E_FAIL;
  }
  return S_OK;
}

HRESULT PropertyMapSaveStream(IDispatch* object, std::span<const PropertyMapEntry> map, IStream* stream) {
  if (object == nullptr || stream == nullptr) return E_POINTER;
  for (const PropertyMapEntry& entry : map) {
    CVariant value;
    if (Failed(GetProperty(object, entry.id, &value))) return E_FAIL;
    // Values other than a non-null BSTR, numbers included, are stored as the bare VT_EMPTY type,
    // which is the other type the loader accepts.
    const bool text = value.vt == VT_BSTR && value.bstrVal != nullptr;
    const uint8_t type[2] = {static_cast<uint8_t>(text ? VT_BSTR : VT_EMPTY), 0};
    if (!WriteExactly(stream, type, 2)) return E_FAIL;
    if (!text) continue;
    const std::u16string_view chars = BstrView(value.bstrVal);
    std::vector<uint8_t> raw;
    const uint32_t bytes = static_cast<uint32_t>(chars.size() * 2);
    // The length goes in front of the characters, low byte first, and both leave in one write:
    // "ab" becomes 04 00 00 00 61 00 62 00.
    for (int shift = 0; shift < 32; shift += 8) raw.push_back(static_cast<uint8_t>(bytes >> shift));
    for (char16_t c : chars) {
      raw.push_back(static_cast<uint8_t>(c));
      raw.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (!WriteExactly(stream, raw.data(), static_cast<uint32_t>(raw.size()))) return E_FAIL;
  }
  return S_OK;
}

CPropertyBag* CPropertyBag::Create() { return new (std::nothrow) CPropertyBag; }

// A repeated name is appended, not replaced, and Read answers with the earliest entry of that
// name.
void CPropertyBag::Add(std::string_view name, std::string_view value) {
  values_.emplace_back(std::string(name), std::string(value));
}

HRESULT CPropertyBag::QueryInterface(REFIID iid, void** object) {
  return QueryOneInterface<IPropertyBag>(this, iid, IID_IPropertyBag, object);
}

ULONG CPropertyBag::Release() {
  // The count is kept in a local because the member is gone once the object deletes itself.
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

HRESULT CPropertyBag::Read(LPCOLESTR name, VARIANT* value, IErrorLog*) {
  if (name == nullptr || value == nullptr) return E_POINTER;
  const std::u16string_view wanted(name);
  // Recorded before the search, so Asked() also lists names the bag does not hold.
  asked_.push_back(Utf16ToUtf8(wanted));
  for (const auto& [key, text] : values_) {
    if (!NamesEqual(Utf8ToUtf16(key), wanted)) continue;
    if (value->vt != VT_BSTR && value->vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
    // The copy is made before the caller's variant is cleared, so running out of memory leaves
    // that variant unchanged.
    BSTR copy = BstrFromUtf8(text);
    if (copy == nullptr) return E_OUTOFMEMORY;
    VariantClear(value);
    value->vt = VT_BSTR;
    value->bstrVal = copy;
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT CPropertyBag::Write(LPCOLESTR name, VARIANT* value) {
  if (name == nullptr || value == nullptr) return E_POINTER;
  BSTR text = nullptr;
  const HRESULT hr = VariantToBstr(*value, &text);
  if (Failed(hr)) return hr;
  // Add keeps its own UTF-8 copy, so the converted string is freed here.
  Add(Utf16ToUtf8(name), BstrToUtf8(text));
  BstrFree(text);
  return S_OK;
}

CMemoryStream* CMemoryStream::Create() { return new (std::nothrow) CMemoryStream; }

HRESULT CMemoryStream::QueryInterface(REFIID iid, void** object) {
  return QueryOneInterface<IStream>(this, iid, IID_IStream, object);
}

ULONG CMemoryStream::Release() {
  const ULONG left = --references_;
  if (left == 0) delete this;
  return left;
}

HRESULT CMemoryStream::Read(void* data, uint32_t size, uint32_t* read) {
  if (data == nullptr && size > 0) return E_POINTER;
  // at_ stays at or below the size of the bytes, so the subtraction cannot wrap. With 10 bytes,
  // at_ at 8 and 4 wanted, 2 are copied and the result is S_FALSE.
  const size_t n = std::min<size_t>(size, bytes_.size() - at_);
  if (n > 0) std::memcpy(data, bytes_.data() + at_, n);
  at_ += n;
  if (read != nullptr) *read = static_cast<uint32_t>(n);
  return n == size ? S_OK : S_FALSE;
}

HRESULT CMemoryStream::Write(const void* data, uint32_t size, uint32_t* written) {
  if (data == nullptr && size > 0) return E_POINTER;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Writes append at the end and leave at_ alone, so a newly created stream can be saved to and
  // then loaded from without Rewind.
  bytes_.insert(bytes_.end(), bytes, bytes + size);
  if (written != nullptr) *written = size;
  return S_OK;
}

}  // namespace com
