// Which web pages and data addresses the allowed-servers list lets through.
// Addresses are judged by their origin (scheme, host and port) after they
// are parsed, never by their text: userinfo, query and fragment take no
// part, a host is its ASCII bytes in lower case (a trailing dot, a percent
// escape or a non-ASCII letter make another host, and no IDN conversion is
// done), and a port counts as the scheme's default when none is written.
// The main library and the browser plug-in's control decide through the
// same functions.
#pragma once

#include <string>
#include <string_view>

// The parts of an absolute address that name pages.
struct WebOrigin {
  std::string scheme;  // lower case
  std::string host;    // ASCII letters in lower case; "[...]" for IPv6
  int port = -1;       // -1: none written and the scheme has no default
  std::string path;    // "/" when none is written
};

// False for an address that is not "scheme://host..." with a host, that
// holds a blank, a control character or a backslash, or whose host or
// port is malformed.
bool WebParseOrigin(std::string_view address, WebOrigin* out);

// Whether an [AllowedServers] key allows the address: the same scheme, host
// and port; a key with a path also needs the address's path to begin with
// it at a '/' (letter case included), and to hold no "." or ".." segment,
// no ';', no escaped '.', '/' or '\\' and no escape that decoding once
// makes (a double escape). A key or an address that does not parse allows
// nothing.
bool WebKeyAllows(const WebOrigin& key, const WebOrigin& address);
bool WebKeyAllows(std::string_view key, std::string_view address);

// A key of [AllowedServers] with a non-zero value allows the address. Keys
// and values come from the machine file only: the user's own file cannot
// turn a server on. Keys longer than 63 characters allow nothing.
bool WebAllowedServer(std::string_view address);

// Whether a page may have data fetched from the address: a relative one
// (its own origin), an absolute one of the page's origin, or one a key of
// the allowed-servers list allows. A reference "//host/..." is taken with
// the page's scheme. When refused, *why (may be null) says why.
bool WebFetchAllowed(std::string_view page, std::string_view address, std::string* why);

// The page address as the plug-in object keeps it: one that parses becomes
// "scheme://host", the port when it is not the scheme's default, and the
// path (userinfo, query and fragment dropped); any other stays as given.
std::string WebPageAddress(std::string_view address);

// How a page is named to the user: "scheme://host" and the port when it is
// not the scheme's default, bytes outside printable ASCII as "%XX"; an
// address that does not parse is shown with those bytes and backslashes as
// '?', cut to 200 characters.
std::string WebShownAddress(std::string_view address);
