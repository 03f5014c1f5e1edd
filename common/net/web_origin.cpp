#include "common/net/web_origin.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/config.h"
#include "common/base/strings.h"

namespace {

constexpr char kAllowedServers[] = "AllowedServers";
// Keys are at most 63 characters; the buffer tells a longer one apart.
constexpr size_t kKeyLimit = 63;
constexpr size_t kKeyBuffer = 1024;
constexpr size_t kShownLimit = 200;
constexpr int kHighestPort = 65535;

struct DefaultPort {
  const char* scheme;
  int port;
};
constexpr DefaultPort kDefaultPorts[] = {{"http", 80}, {"https", 443}, {"ftp", 21}, {"ws", 80}, {"wss", 443}};

int DefaultPortOf(const std::string& scheme) {
  for (const DefaultPort& d : kDefaultPorts)
    if (scheme == d.scheme) return d.port;
  return -1;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Parsers drop or reinterpret these, so what a host fetches might not be
// what was judged.
bool Printable(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F || c == '\\') return false;
  }
  return true;
}

bool ValidScheme(std::string_view scheme) {
  if (scheme.empty() || !IsAlpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += FoldCase(c);
  return out;
}

// The characters a host name never holds (they end it or mean something
// else to a parser).
bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!IsHex(c) && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (char c : host) {
    if (std::strchr("#/:<>?@[]^|", c) != nullptr) return false;
  }
  return true;
}

bool ParsePort(std::string_view text, int* port) {
  long value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
    if (value > kHighestPort) return false;
  }
  *port = static_cast<int>(value);
  return true;
}

// A "." or ".." segment, also percent-escaped: a path that a server would
// read as another one.
bool HasDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string segment = Lower(path.substr(start, end - start));
    if (segment == "." || segment == ".." || segment == "%2e" || segment == "%2e%2e" || segment == ".%2e" ||
        segment == "%2e.")
      return true;
    start = end + 1;
  }
  return false;
}

int HexValue(char c) { return IsDigit(c) ? c - '0' : FoldCase(c) - 'a' + 10; }

// The byte of a percent escape at the position, when one stands there.
bool EscapeAt(std::string_view text, size_t at, char* byte) {
  if (at + 2 >= text.size() || text[at] != '%' || !IsHex(text[at + 1]) || !IsHex(text[at + 2])) return false;
  *byte = static_cast<char>(HexValue(text[at + 1]) * 16 + HexValue(text[at + 2]));
  return true;
}

// What servers read in a path other than it is written, so that a page
// below a path key could name a page beside it: a parameter after ';'
// ("/app/..;/x"), an escaped '.', '/' or '\\' ("/app/..%2fx"), and an escape
// that decoding once makes ("%252e", "%%32e").
bool HasAmbiguousPath(std::string_view path) {
  if (path.find(';') != std::string_view::npos) return true;
  std::string once;
  char byte = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (!EscapeAt(path, i, &byte)) {
      once += path[i];
      continue;
    }
    if (byte == '.' || byte == '/' || byte == '\\') return true;
    once += byte;
    i += 2;
  }
  for (size_t i = 0; i < once.size(); ++i)
    if (EscapeAt(once, i, &byte)) return true;
  return false;
}

// Below a path key the path is compared as written, letter case included
// (servers tell "/app" and "/APP" apart).
bool PathAllows(const std::string& key, const std::string& path) {
  if (key == "/") return true;
  if (HasDotSegment(path) || HasAmbiguousPath(path) || path.size() < key.size() ||
      path.compare(0, key.size(), key) != 0)
    return false;
  return key.back() == '/' || path.size() == key.size() || path[key.size()] == '/';
}

// Where a reference stands: relative to the page, "//host..." with the
// page's scheme, absolute with its own scheme, or none of these.
enum class Reference { kRelative, kNetworkPath, kAbsolute, kInvalid };

Reference KindOf(std::string_view address) {
  if (address.substr(0, 2) == "//") return Reference::kNetworkPath;
  const size_t end = address.find_first_of(":/?#");
  if (end == std::string_view::npos || address[end] != ':') return Reference::kRelative;
  return ValidScheme(address.substr(0, end)) ? Reference::kAbsolute : Reference::kInvalid;
}

std::string PortText(const WebOrigin& origin) {
  return origin.port != -1 && origin.port != DefaultPortOf(origin.scheme) ? ":" + std::to_string(origin.port)
                                                                          : "";
}

// For the user: bytes outside printable ASCII as "%XX", so that no letter of
// another script passes for an ASCII one.
std::string OriginText(const WebOrigin& origin) {
  std::string text = origin.scheme + "://";
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  for (unsigned char c : origin.host) {
    if (c > 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += kHexDigits[c >> 4];
      text += kHexDigits[c & 0xF];
    }
  }
  return text + PortText(origin);
}

}  // namespace

bool WebParseOrigin(std::string_view address, WebOrigin* out) {
  if (!Printable(address) || KindOf(address) != Reference::kAbsolute) return false;
  const size_t colon = address.find(':');
  WebOrigin origin;
  origin.scheme = Lower(address.substr(0, colon));
  std::string_view rest = address.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  const size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view path =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  path = path.substr(0, path.find_first_of("?#"));
  // Userinfo is never part of the host.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  const size_t close = authority.rfind(']');
  size_t portAt = authority.rfind(':');
  if (portAt != std::string_view::npos && close != std::string_view::npos && portAt < close)
    portAt = std::string_view::npos;
  const std::string_view host = authority.substr(0, portAt);
  if (!ValidHost(host)) return false;
  origin.host = Lower(host);
  origin.port = DefaultPortOf(origin.scheme);
  if (portAt != std::string_view::npos) {
    const std::string_view port = authority.substr(portAt + 1);
    if (!port.empty() && !ParsePort(port, &origin.port)) return false;
  }
  origin.path = path.empty() ? "/" : std::string(path);
  *out = std::move(origin);
  return true;
}

bool WebKeyAllows(const WebOrigin& key, const WebOrigin& address) {
  return key.scheme == address.scheme && key.host == address.host && key.port == address.port &&
         PathAllows(key.path, address.path);
}

bool WebKeyAllows(std::string_view key, std::string_view address) {
  WebOrigin parsedKey, parsedAddress;
  return WebParseOrigin(key, &parsedKey) && WebParseOrigin(address, &parsedAddress) &&
         WebKeyAllows(parsedKey, parsedAddress);
}

bool WebAllowedServer(std::string_view address) {
  WebOrigin parsed;
  if (!WebParseOrigin(address, &parsed)) return false;
  CConfig config;
  if (config.Open(false) != kConfigOk) return false;
  std::vector<char> key(kKeyBuffer);
  for (int32_t position = 0;
       config.EnumKeys(false, kAllowedServers, key.data(), key.size(), &position) == kConfigOk;) {
    const std::string_view name(key.data());
    WebOrigin allowed;
    if (name.size() > kKeyLimit || !WebParseOrigin(name, &allowed) || !WebKeyAllows(allowed, parsed))
      continue;
    char value[32];
    if (config.GetStringFrom(false, kAllowedServers, key.data(), value, sizeof value) == kConfigOk &&
        std::strtol(value, nullptr, 10) != 0)
      return true;
  }
  return false;
}

bool WebFetchAllowed(std::string_view page, std::string_view address, std::string* why) {
  auto refuse = [why](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return false;
  };
  if (!Printable(address)) return refuse("it holds a blank, a control character or a backslash");
  WebOrigin pageOrigin;
  const bool pageParsed = WebParseOrigin(page, &pageOrigin);
  std::string absolute(address);
  switch (KindOf(address)) {
    case Reference::kRelative:
      return true;
    case Reference::kInvalid:
      return refuse("it does not parse");
    case Reference::kNetworkPath:
      if (!pageParsed) return refuse("the page has no origin to take it from");
      absolute = pageOrigin.scheme + ":" + absolute;
      break;
    case Reference::kAbsolute:
      break;
  }
  WebOrigin target;
  if (!WebParseOrigin(absolute, &target)) return refuse("it does not parse");
  if (pageParsed) {
    WebOrigin own = pageOrigin;
    own.path = "/";
    if (WebKeyAllows(own, target)) return true;
  }
  if (WebAllowedServer(absolute)) return true;
  return refuse("its origin " + OriginText(target) + " is not the page's (" +
                (pageParsed ? OriginText(pageOrigin) : std::string("none")) +
                ") and no allowed server names it");
}

std::string WebPageAddress(std::string_view address) {
  WebOrigin origin;
  if (!WebParseOrigin(address, &origin)) return std::string(address);
  return origin.scheme + "://" + origin.host + PortText(origin) + origin.path;
}

std::string WebShownAddress(std::string_view address) {
  WebOrigin origin;
  if (WebParseOrigin(address, &origin)) return OriginText(origin);
  std::string shown;
  for (unsigned char c : address.substr(0, kShownLimit))
    shown += c > 0x20 && c < 0x7F && c != '\\' ? static_cast<char>(c) : '?';
  return shown;
}
