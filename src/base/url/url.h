#pragma once
// tvl::url — URL values parsed and serialised the way browsers do.
//
// `Url` owns one absolute URL, parsed by the URL Standard's basic parser
// (the one browsers use) and kept in its normalised form: scheme and ASCII
// host in lower case, IPv4 hosts in every numeric spelling ("127.1",
// "0x7f.0.0.1", "2130706433", "0177.0.0.1", a trailing dot) rewritten to
// dotted-quad, IPv6 hosts compressed and in lower case, a scheme's default
// port dropped, "." and ".." path segments resolved, and the characters that
// the standard percent-encodes in each component encoded (existing escapes
// are kept as written, neither decoded nor re-cased). `href()` is that
// serialisation; two URLs are equal when their serialisations are.
//
// Every address that comes from outside (mod sites, the web, the model, the
// user) is parsed here before anything decides whether it is safe: the
// address-safety rules built on top read `host_kind()` and `ip()` rather
// than the text, so that "http://2130706433/" and "http://127.0.0.1/" are
// one and the same loopback host to them.
//
// Host names:
//   - An ASCII host is lower-cased; labels already in "xn--" form are kept
//     as they are (not decoded to check that they are valid punycode).
//   - A non-ASCII label is converted to its "xn--" form through libcurl's
//     IDN support (libidn2), label by label (the ideographic and full-width
//     full stops separate labels like "."). Where that support is missing the
//     host is refused ("internationalized host names are not supported")
//     rather than passed on in a form that other components would read
//     differently. libcurl refuses a few ASCII punctuation characters inside
//     a non-ASCII label ("a&ü") that the standard would allow; such hosts
//     are refused too. Mappings that turn a host into an address literal
//     (full-width digits) are applied, so such a host comes out as Ipv4.
//   - The URL Standard's forbidden host code points are refused, and so is
//     an empty host for the special schemes (http, https, ws, wss, ftp).
// Non-special schemes (mailto:, data:, custom ones) are parsed and passed
// through with opaque hosts and paths, as the standard does.
//
// Errors: every failure is `AppError::invalid` with a short English text
// ("invalid URL: ..."); callers with their own user-facing sentence map it.
//
// Thread safety: `Url` is a plain value; const use from several threads is
// safe. Parsing takes no locks (the IDN conversion switches the calling
// thread's locale for the duration of the call only).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"

namespace tvl::url {

// ---- IP addresses ------------------------------------------------------------

struct Ipv4Address {
  std::uint32_t value = 0;  // host byte order: 127.0.0.1 is 0x7f000001

  static constexpr Ipv4Address from_octets(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return Ipv4Address{(std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d};
  }
  std::array<std::uint8_t, 4> octets() const;  // network order
  std::string to_string() const;               // dotted-quad
  bool operator==(const Ipv4Address&) const = default;
};

struct Ipv6Address {
  std::array<std::uint16_t, 8> pieces{};  // the eight 16-bit groups, first group first

  std::array<std::uint8_t, 16> bytes() const;  // network order
  // The IPv4 address of an IPv4-mapped address (::ffff:a.b.c.d), else none.
  std::optional<Ipv4Address> mapped_ipv4() const;
  // Compressed lower-case text without brackets ("::1", "2001:db8::ff00:42:8329").
  // IPv4-mapped addresses are written in hexadecimal ("::ffff:7f00:1"), as
  // URL serialisation does.
  std::string to_string() const;
  bool operator==(const Ipv6Address&) const = default;
};

using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

std::string to_string(const IpAddress& address);

// A strict IP literal, as resolvers and DNS answers write them: IPv4 only as
// four decimal parts of 0 to 255 without leading zeros ("127.1" and
// "0x7f.0.0.1" are not addresses here, unlike in a URL host); IPv6 in any
// standard text form, embedded IPv4 included, without brackets or zone.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// ---- Percent-encoding --------------------------------------------------------

// The URL Standard's percent-encode sets, plus one for a single path segment.
// Every set encodes C0 controls and all bytes above 0x7E (so UTF-8 text comes
// out as escapes). Only PathSegment, Component and Form encode "%" itself: the
// others leave existing escapes alone, as the parser does.
enum class EncodeSet {
  C0Control,     // opaque paths and hosts
  Fragment,      // C0Control + space " < > `
  Query,         // C0Control + space " # < >   (non-special schemes)
  SpecialQuery,  // Query + '                   (http, https, ...)
  Path,          // Query + ? ` { }            (a whole path; "/" stays a separator)
  PathSegment,   // Path + % / \              (one segment of text, e.g. a file name)
  Userinfo,      // Path + / : ; = @ [ \ ] ^ |
  Component,     // Userinfo + $ % & + ,      (a query key or value, any component)
  Form,          // Component + ! ' ( ) ~, space as "+" (application/x-www-form-urlencoded)
};

// Encodes the bytes of `text` that belong to `set` as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text, EncodeSet set);

// Decodes every "%XX" with two hex digits; other "%" are kept. The result is
// bytes and need not be UTF-8.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded: pairs joined by "&", "=" between name
// and value, each encoded with EncodeSet::Form.
std::string form_encode(std::span<const std::pair<std::string, std::string>> pairs);
// The reverse: splits on "&", drops empty pieces, splits each at its first
// "=", turns "+" into space and percent-decodes. Never fails.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

// ---- URLs --------------------------------------------------------------------

enum class HostKind {
  None,    // no host at all ("mailto:x", "foo:/path")
  Empty,   // an empty host ("file:///etc", "foo:///x")
  Domain,  // a name of a special-scheme URL, lower-case ASCII
  Ipv4,    // a special-scheme host that is an IPv4 address
  Ipv6,    // a bracketed IPv6 literal (any scheme)
  Opaque,  // the host of a non-special scheme, percent-encoded as given
};

// The special schemes of the URL Standard: ftp, file, http, https, ws, wss.
bool is_special_scheme(std::string_view scheme);
// 21 for ftp, 80 for http and ws, 443 for https and wss; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

class Url {
 public:
  // Parses an absolute URL. Leading and trailing C0 controls and spaces are
  // trimmed and tabs and line breaks removed, as the standard does. Input that
  // is not valid UTF-8 is refused.
  static Result<Url> parse(std::string_view input);
  // Parses `input` as a reference relative to `base` (an absolute input
  // ignores the base).
  static Result<Url> parse(std::string_view input, const Url& base);
  // Resolves a reference against this URL: what a browser does with a link or
  // a Location header. Same as parse(reference, *this).
  Result<Url> join(std::string_view reference) const { return parse(reference, *this); }

  // The serialisation ("https://example.com/a?b#c").
  const std::string& href() const { return href_; }
  // The serialisation without the fragment.
  std::string_view href_without_fragment() const;

  std::string_view scheme() const { return scheme_; }  // lower-case, without ":"
  bool is_special() const { return is_special_scheme(scheme_); }

  // Percent-encoded as in the serialisation; empty when absent (the standard
  // does not tell an empty user name from none).
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  HostKind host_kind() const { return host_kind_; }
  // True for every host kind but None (an Empty host counts as present).
  bool has_host() const { return host_kind_ != HostKind::None; }
  // The serialised host: a name, a dotted-quad, or an IPv6 literal in
  // brackets ("[::1]"); empty for None and Empty.
  std::string_view host() const { return host_; }
  // The host as written in a Host header: host() plus ":port" when the URL
  // has an explicit port.
  std::string host_port() const;
  // The address of an Ipv4 or Ipv6 host; none for every other kind.
  std::optional<IpAddress> ip() const;

  // An explicit port other than the scheme's default (a default port given
  // in the text is dropped while parsing).
  std::optional<std::uint16_t> port() const { return port_; }
  // The port the text named, a scheme's default one included ("http://h:80/"
  // gives 80, where port() gives none); none when the text named no port.
  // For rules about what the user wrote; the serialisation still drops it.
  std::optional<std::uint16_t> written_port() const { return written_port_; }
  // port(), else the scheme's default port; none for a scheme without one.
  std::optional<std::uint16_t> port_or_default() const;

  // The serialised path: "/" for an empty http(s) path, the whole opaque
  // text for "mailto:" and the like, possibly "" for non-special schemes.
  std::string_view path() const;
  // The path segments (without the separating "/"); one element holding the
  // whole path when the path is opaque.
  std::span<const std::string> path_segments() const { return path_; }
  // True for URLs like "mailto:a@b" and "data:,x" whose path is not a list of
  // segments; such a URL cannot be a base for relative references.
  bool has_opaque_path() const { return opaque_path_; }

  // Without the "?" / "#". None when absent; an empty value when the URL
  // ends in a bare "?" or "#", which the standard keeps apart from none.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  // The request target of an HTTP request: path() plus "?query" when present.
  std::string path_and_query() const;

  // The serialised origin: "scheme://host[:port]" for http, https, ws, wss
  // and ftp; "null" for every other scheme (their origins are opaque).
  std::string origin() const;

  // Setters with the standard's setter semantics (the input is encoded with
  // the component's encode set; a leading "?" or "#" is dropped). None
  // removes the component.
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);
  // Replaces the path (dot-segments resolved, "?" and "#" encoded). Does
  // nothing on a URL with an opaque path.
  void set_path(std::string_view path);

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  Url() = default;
  friend struct UrlBuilder;  // the parser (private to url.cpp)
  void serialize();

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;
  std::array<std::uint16_t, 8> address_{};  // Ipv4: pieces 0-1 hold the value; Ipv6: all
  std::optional<std::uint16_t> port_;
  std::optional<std::uint16_t> written_port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  std::string href_;
  std::size_t path_begin_ = 0;  // offsets of the path into href_
  std::size_t path_end_ = 0;
};

}  // namespace tvl::url
