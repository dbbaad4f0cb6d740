// The URL parser (the URL Standard's basic URL parser, without its encoding
// and state-override variants beyond what the setters need) and the
// serialiser.
//
// The state machine runs over bytes rather than code points: every decision
// it takes is on an ASCII character, and a non-ASCII code point is encoded
// byte by byte, which is exactly the UTF-8 percent-encoding the standard
// asks for. Input that is not UTF-8 is refused up front.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/url/url.h"
#include "base/url/url_impl.h"

namespace tvl::url {

using detail::ascii_lower;
using detail::invalid_url;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

// Compares exactly, so the scheme must already be in lower case, as the parser stores it.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // "file" is special but has no default port, and neither has an unknown scheme.
  return std::nullopt;
}

namespace {

// Outside the range of an unsigned char, so no input byte can be mistaken for the end.
constexpr int kEof = -1;

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Accepts the old "C|" spelling too; end_segment turns it into "C:" when it is stored.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// The letter must be a whole segment: "C:/x" and "C:" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}
// The encoded spellings count as dots as well; otherwise "%2e%2e" would be kept as an ordinary
// segment and not go up one level.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

std::string strip_tabs_and_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

}  // namespace

// Friend of Url: the parser state machine and the path setter.
struct UrlBuilder {
  static Result<Url> run(std::string_view raw, const Url* base);
  static void replace_path(Url& url, std::string_view value);

  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0])) return;
    if (!url.path_.empty()) url.path_.pop_back();
  }

  // The end of one path segment (at "/", "?", "#" or the end of input).
  static void end_segment(Url& url, std::string& buffer, bool slash) {
    // With slash set, another segment follows. Without it, a dot segment is the end of the path
    // and leaves an empty segment behind, which keeps the trailing slash: "/a/b/.." becomes "/a/",
    // while "/a/../b" becomes "/b".
    if (is_double_dot(buffer)) {
      shorten_path(url);
      if (!slash) url.path_.emplace_back();
    } else if (is_single_dot(buffer) && !slash) {
      url.path_.emplace_back();
    } else if (!is_single_dot(buffer)) {
      // Only the first segment of a file URL can be a drive letter; "c|" is stored as "c:" so that
      // the normalized test in shorten_path recognises it later.
      if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
      url.path_.push_back(buffer);
    }
    // The path state goes on appending to the same buffer, so it has to be empty before the next
    // segment.
    buffer.clear();
  }

  // Kind, text and address describe one host and are replaced together, so that ip() cannot pair a
  // new kind with an old address.
  static void set_host(Url& url, detail::Host host) {
    url.host_kind_ = host.kind;
    url.host_ = std::move(host.text);
    url.address_ = host.address;
  }
  static void copy_authority(Url& url, const Url& base) {
    url.username_ = base.username_;
    url.password_ = base.password_;
    url.host_kind_ = base.host_kind_;
    url.host_ = base.host_;
    url.address_ = base.address_;
    url.port_ = base.port_;
    url.written_port_ = base.written_port_;
  }
};

Result<Url> UrlBuilder::run(std::string_view raw, const Url* base) {
  // Bytes are copied and encoded one at a time from here on, so malformed sequences have to be
  // caught before the machine starts.
  if (!detail::valid_utf8(raw)) return fail(invalid_url("not valid UTF-8"));
  std::size_t b = 0;
  std::size_t e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  // The ends are trimmed of spaces and controls first, then tabs and line breaks are removed from
  // the middle too. Positions below refer to this cleaned text, not to raw.
  const std::string in = strip_tabs_and_newlines(raw.substr(b, e - b));
  const auto n = static_cast<std::ptrdiff_t>(in.size());

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  // One step per byte, plus one at p == n for the end of input. A state that wants the next state
  // to see the same character does --p, which cancels the loop's ++p; p is signed because this can
  // take it to -1.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(p)]) : kEof;
    const auto remaining_starts_with = [&](char ch) { return p + 1 < n && in[static_cast<std::size_t>(p + 1)] == ch; };
    const auto rest = [&] { return std::string_view(in).substr(static_cast<std::size_t>(p)); };
    // Computed before the state runs. A state that sets scheme_ itself has to call is_special()
    // again, because these two values still describe the old scheme.
    const bool special = url.is_special();
    const bool special_backslash = special && c == '\\';

    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          // A moved-from string has an unspecified value, so it is cleared before the next state
          // uses it.
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (url.is_special() && base != nullptr && base->scheme_ == url.scheme_) {
            // A special scheme equal to the base's may still be a relative reference: "http:x"
            // against an http base is resolved like "x".
            state = State::SpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::PathOrAuthority;
            // Steps over the slash just looked at, so PathOrAuthority sees the character after it.
            ++p;
          } else {
            url.opaque_path_ = true;
            // An opaque path is held as a single element. OpaquePath and serialize() use path_[0],
            // so it has to exist even when nothing follows the colon.
            url.path_.assign(1, std::string());
            state = State::OpaquePath;
          }
        } else {
          // Not a scheme after all ("example.com/x", "a b:"): start over as
          // a relative reference.
          buffer.clear();
          state = State::NoScheme;
          // The loop's ++p brings this back to 0, the first character.
          p = -1;
        }
        break;

      case State::NoScheme:
        if (base == nullptr) return fail(invalid_url("relative URL without a base"));
        // A base with an opaque path has no segments to resolve against, so only a fragment
        // reference such as "#x" is accepted.
        if (base->opaque_path_ && c != '#') return fail(invalid_url("base URL cannot be a base"));
        if (base->opaque_path_) {
          url.scheme_ = base->scheme_;
          url.opaque_path_ = true;
          url.path_ = base->path_;
          url.query_ = base->query_;
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (base->scheme_ != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // With both slashes present, an authority follows and the base is not used; otherwise the
        // rest is a relative reference.
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme_ = base->scheme_;
        // The local special was computed before the scheme was copied in the line above, so the
        // scheme is asked again here.
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Starts as a copy of the base and then replaces what the reference gives. An empty
          // reference keeps path and query; the base's fragment is not taken over.
          copy_authority(url, *base);
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            // A new path discards the base's query and last segment: "c" against "/a/b?q" gives
            // "/a/c".
            url.query_.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        // Two slashes start a new authority; for a special scheme a backslash counts as a slash.
        // With just one, the base's authority stays and the path starts from the root.
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Another "@" shows that the previous one belonged to the credentials. For "a@b@c" the
          // username is first "a" and then gets "%40b". The userinfo set leaves "%" alone, so the
          // inserted escape is not encoded twice.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // The first ":" separates name from password. The flag outlives this "@", so later
            // colons go into the password as "%3A".
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            detail::append_encoded(password_token_seen ? url.password_ : url.username_, std::string_view(&ch, 1),
                                   EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash) {
          if (at_sign_seen && buffer.empty()) return fail(invalid_url("missing host"));
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        // Inside brackets a colon belongs to an IPv6 literal and does not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(invalid_url("missing host"));
          set_host(url, TVL_TRY(detail::parse_host(buffer, special)));
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash) {
          --p;
          // Only a non-special URL may have an empty host here.
          if (special && buffer.empty()) return fail(invalid_url("missing host"));
          set_host(url, TVL_TRY(detail::parse_host(buffer, special)));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || special_backslash) {
          // A colon with no digits after it is accepted and means no port.
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested after each digit, so a long run of digits is refused before the sum can
              // overflow.
              if (port > 65535) return fail(invalid_url("invalid port"));
            }
            url.written_port_ = static_cast<std::uint16_t>(port);
            if (default_port(url.scheme_) == port)
              url.port_.reset();
            else
              url.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(invalid_url("invalid port"));
        }
        break;

      case State::File:
        // This state is also reached without a scheme in the input, through a file base, so the
        // scheme is set here.
        url.scheme_ = "file";
        url.host_kind_ = HostKind::Empty;
        url.host_.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme_ == "file") {
          // Continues from the base's host, path and query, much as the relative state does, but
          // without credentials or port.
          url.host_kind_ = base->host_kind_;
          url.host_ = base->host_;
          url.address_ = base->address_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            if (!starts_with_windows_drive_letter(rest()))
              shorten_path(url);
            else
              url.path_.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_kind_ = base->host_kind_;
            url.host_ = base->host_;
            url.address_ = base->address_;
            if (!starts_with_windows_drive_letter(rest()) && !base->path_.empty() &&
                is_normalized_windows_drive_letter(base->path_[0]))
              url.path_.push_back(base->path_[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          // The character that ended the host is given back, so that the path states can act on
          // it.
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment, and
            // the buffer carries it into the path state.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_kind_ = HostKind::Empty;
            url.host_.clear();
            state = State::PathStart;
          } else {
            auto host = TVL_TRY(detail::parse_host(buffer, true));
            if (host.text == "localhost") host = detail::Host{HostKind::Empty, {}, {}};
            set_host(url, std::move(host));
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          // A leading slash is consumed, since serialize() writes one before each segment; other
          // characters belong to the first segment and are read again.
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || special_backslash || c == '?' || c == '#') {
          // Only a slash says that another segment follows. "?", "#" and the end of input close
          // the path.
          end_segment(url, buffer, c == '/' || special_backslash);
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          const char ch = static_cast<char>(c);
          // Encoded before end_segment looks at the buffer. "%" is not in the path set, so "%2e"
          // reaches the dot tests unchanged.
          detail::append_encoded(buffer, std::string_view(&ch, 1), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          const char ch = static_cast<char>(c);
          detail::append_encoded(url.path_[0], std::string_view(&ch, 1), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          // Each transition into this state has set query_ to an empty string, so it can be
          // dereferenced. That also keeps an empty query ("x?") distinct from none.
          detail::append_encoded(*url.query_, buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          const char ch = static_cast<char>(c);
          // Here too the state that found the "#" has set fragment_ already. A further "#" is
          // ordinary text in a fragment.
          detail::append_encoded(*url.fragment_, std::string_view(&ch, 1), EncodeSet::Fragment);
        }
        break;
    }
    // A state that stepped back at the end of input leaves p at n - 1, so the loop runs once more
    // and the next state sees the end too.
    if (p >= n) break;
  }

  // href_ and the path offsets exist only after this call, and path() and href_without_fragment()
  // read them.
  url.serialize();
  return url;
}

// Replaces the whole path and uses end_segment like the parser, so dot segments are resolved the
// same way. "?" and "#" do not end the path here; they are encoded as "%3F" and "%23".
void UrlBuilder::replace_path(Url& url, std::string_view value) {
  const std::string in = strip_tabs_and_newlines(value);
  const bool special = url.is_special();
  url.path_.clear();
  std::size_t p = 0;
  if (in.empty()) {
    // A special URL always has at least "/"; a non-special one without a
    // host keeps one empty segment so that it still serialises as a path.
    if (special || url.host_kind_ == HostKind::None) url.path_.emplace_back();
    url.serialize();
    return;
  }
  // One leading separator is dropped, because serialize() puts a slash before the first segment;
  // keeping it would add an empty segment.
  if (in[0] == '/' || (special && in[0] == '\\')) p = 1;
  std::string buffer;
  for (;; ++p) {
    const int c = p < in.size() ? static_cast<unsigned char>(in[p]) : kEof;
    const bool slash = c == '/' || (special && c == '\\');
    if (c == kEof || slash) {
      // The end of input closes the last segment too, so "/" alone gives one empty segment.
      end_segment(url, buffer, slash);
    } else {
      const char ch = static_cast<char>(c);
      detail::append_encoded(buffer, std::string_view(&ch, 1), EncodeSet::Path);
    }
    if (c == kEof) break;
  }
  url.serialize();
}

Result<Url> Url::parse(std::string_view input) { return UrlBuilder::run(input, nullptr); }

Result<Url> Url::parse(std::string_view input, const Url& base) { return UrlBuilder::run(input, &base); }

// Rebuilds href_ from the parts. It has to run after a change to a part, since the accessors cut
// views out of href_ by the offsets stored here.
void Url::serialize() {
  std::string out = scheme_;
  out.push_back(':');
  if (host_kind_ != HostKind::None) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host_;
    if (port_) out += fmt::format(":{}", *port_);
  }
  // Without a host, a path starting with an empty segment would read as an
  // authority ("web+demo://x"); "/." keeps it a path.
  if (host_kind_ == HostKind::None && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  // Taken after the "/." prefix, so path() does not include it.
  path_begin_ = out.size();
  if (opaque_path_) {
    // Written without a leading slash, which is what sets "mailto:x" apart from a path made of
    // segments.
    out += path_.empty() ? std::string() : path_[0];
  } else {
    for (const auto& segment : path_) {
      out.push_back('/');
      out += segment;
    }
  }
  path_end_ = out.size();
  // Tests for presence, not content: an empty query still writes its "?".
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  href_ = std::move(out);
}

std::string_view Url::href_without_fragment() const {
  std::string_view h = href_;
  // The fragment is the last part of href_, so its length plus one for the "#" can be cut from the
  // end. The view lasts only until href_ is rebuilt.
  if (fragment_) h.remove_suffix(fragment_->size() + 1);
  return h;
}

// The port appears only if it is not the scheme's default, because the parser leaves port_ empty
// for that one.
std::string Url::host_port() const {
  if (port_) return fmt::format("{}:{}", host_, *port_);
  return host_;
}

std::optional<IpAddress> Url::ip() const {
  // Joins the halves in the order make_ipv4 stored them: 0xC0A8 and 0x0001 give 192.168.0.1.
  if (host_kind_ == HostKind::Ipv4)
    return IpAddress{Ipv4Address{(std::uint32_t{address_[0]} << 16) | address_[1]}};
  if (host_kind_ == HostKind::Ipv6) return IpAddress{Ipv6Address{address_}};
  return std::nullopt;
}

// Gives nothing when the URL names no port and its scheme has no default.
std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

// A view into href_, which the setters replace, so fetch it again after a change.
std::string_view Url::path() const {
  return std::string_view(href_).substr(path_begin_, path_end_ - path_begin_);
}

std::optional<std::string_view> Url::query() const {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

std::string Url::path_and_query() const {
  std::string out(path());
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  return out;
}

std::string Url::origin() const {
  // Credentials are left out, and a default port is already absent from port_, so equal origins
  // give equal strings.
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_;
    if (port_) out += fmt::format(":{}", *port_);
    return out;
  }
  if (scheme_ == "blob") {
    // A blob URL's origin is that of the URL it wraps, when that is http(s).
    auto inner = Url::parse(path());
    // Only http and https are followed, so a blob URL inside a blob URL ends in "null" and the
    // recursion goes one level deep.
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
  }
  // Stands for an origin that cannot be named; "file" URLs end here as well. Two "null" results do
  // not show that the origins are the same.
  return "null";
}

// nullopt removes the query, while an empty string leaves a bare "?". One leading "?" is optional
// and dropped.
void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
  } else {
    std::string_view v = *query;
    if (!v.empty() && v.front() == '?') v.remove_prefix(1);
    std::string encoded;
    // A "#" in the value is encoded as "%23", so it cannot start a fragment.
    detail::append_encoded(encoded, strip_tabs_and_newlines(v),
                           is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    query_ = std::move(encoded);
  }
  serialize();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
  } else {
    std::string_view v = *fragment;
    if (!v.empty() && v.front() == '#') v.remove_prefix(1);
    std::string encoded;
    // Escapes already in the value are kept, as "%" is not in the fragment set.
    detail::append_encoded(encoded, strip_tabs_and_newlines(v), EncodeSet::Fragment);
    fragment_ = std::move(encoded);
  }
  serialize();
}

void Url::set_path(std::string_view path) {
  // An opaque path has no segments to replace, so the call leaves the URL unchanged and reports
  // nothing.
  if (opaque_path_) return;
  UrlBuilder::replace_path(*this, path);
}

}  // namespace tvl::url
