/*
 * Carries out HTTP requests with libcurl and returns their outcomes as Results. run() is the core
 * that sending and streaming share: it checks the URL, has configure() turn the Request into curl
 * options, then drives a multi handle until the transfer ends, is cancelled or stays idle too
 * long. curl's callbacks land in a Transfer, which assembles the head, passes head and body pieces
 * to the caller's handlers and notes why it broke off. That note outranks curl's own result code,
 * which classify() translates. Client makes new handles for a call, while a Connection lends its
 * own pair so that open connections can be reused.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <string.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>

#include "platform/http/http.h"
#include "platform/http/text_impl.h"

namespace tvl::http {
namespace {

using error::NetErrorKind;
using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using detail::lower;

using detail::iequals;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

AppError net(NetErrorKind kind, std::string text) { return AppError::net(kind, std::move(text)); }

// Overwrites a string's whole buffer (what lies past its size too) and
// empties it: the copies of a secret header made on its way to curl.
void wipe_text(std::string& s) {
  // Growing to the capacity does not reallocate, so the buffer overwritten next is the one that
  // held the text. A plain memset before clear() could be optimised away, explicit_bzero is not.
  s.resize(s.capacity());
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
// The header lines are overwritten before they are freed: they carry the
// bearer values.
struct SlistDeleter {
  void operator()(curl_slist* s) const {
    for (curl_slist* at = s; at != nullptr; at = at->next)
      if (at->data) ::explicit_bzero(at->data, std::char_traits<char>::length(at->data));
    curl_slist_free_all(s);
  }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool slist_append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  // For a list that already had lines `next` is the same head pointer, so without the release
  // above reset() would free the list it has just stored.
  list.reset(next);
  return true;
}

// What a URL says about where it goes, plus the parts that must never show
// up in a message.
struct Target {
  Target() = default;
  Target(Target&&) = default;
  Target& operator=(Target&&) = default;
  ~Target() {
    for (auto& s : secrets) wipe_text(s);
  }
  std::string host;
  std::string port;
  std::vector<std::string> secrets;
  std::string label() const { return host + ":" + port; }
};

// Refuses a bad URL before a handle is made for the transfer. No scheme is guessed, so
// "example.com/x" fails in curl_url_set rather than being read as http.
Result<Target> parse_target(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail(net(NetErrorKind::Other, "out of memory"));
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return fail(net(NetErrorKind::Request, "invalid request URL"));
  auto get = [&](CURLUPart part, unsigned flags = 0) -> std::string {
    CurlString s;
    if (curl_url_get(u.get(), part, &s.p, flags) != CURLUE_OK || s.p == nullptr) return {};
    return s.p;
  };
  std::string scheme = get(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https")
    return fail(net(NetErrorKind::Request, "unsupported URL scheme (only http and https)"));
  Target t;
  t.host = get(CURLUPART_HOST);
  // Gives "443" for an https URL that names no port, so that label() is complete.
  t.port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (t.host.empty()) return fail(net(NetErrorKind::Request, "request URL has no host"));
  // curl would turn URL credentials into Basic authentication on its own;
  // callers that mean to authenticate send an Authorization header.
  if (!get(CURLUPART_USER).empty() || !get(CURLUPART_PASSWORD).empty())
    return fail(net(NetErrorKind::Request, "request URL carries credentials"));
  // Both spellings are kept because a library text may quote either: the query "k=a%2Fb" is stored
  // as it stands and as "k=a/b".
  for (auto part : {CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    for (unsigned flags : {0u, static_cast<unsigned>(CURLU_URLDECODE)}) {
      auto s = get(part, flags);
      if (!s.empty()) t.secrets.push_back(std::move(s));
    }
  }
  return t;
}

bool is_sensitive(const Header& h) {
  return h.sensitive || iequals(h.name, "authorization") || iequals(h.name, "proxy-authorization") ||
         iequals(h.name, "cookie");
}

// Replaces every secret in a library text before it becomes part of an error.
std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  constexpr std::string_view kMark = "[redacted]";
  for (const auto& s : secrets) {
    // An empty secret matches everywhere, and the loop below would go on inserting marks without
    // end.
    if (s.empty()) continue;
    // The search resumes behind the mark, so a secret that is itself part of the mark, such as
    // "red", is not found again in it.
    for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + kMark.size()))
      text.replace(pos, s.size(), kMark);
  }
  return text;
}

// Builds one CURLOPT_RESOLVE entry of the form host:port:address,address, with IPv6 addresses in
// brackets. One bad address fails the whole pin rather than being left out.
Result<std::string> pin_entry(const AddressPin& pin) {
  // The entry is split at ':' and ',', so neither may occur in the host; an IPv6 literal is
  // therefore refused here.
  bool host_ok = !pin.host.empty() && std::all_of(pin.host.begin(), pin.host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
  if (!host_ok || pin.port == 0 || pin.addresses.empty())
    return fail(net(NetErrorKind::Request, "invalid address pin"));
  std::string entry = fmt::format("{}:{}:", pin.host, pin.port);
  for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
    std::string_view a = pin.addresses[i];
    if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    std::string addr(a);
    unsigned char buf[16];
    // The parsed bytes are not used: the call only shows that the text is a numeric address, so a
    // host name fails both tests.
    bool v4 = inet_pton(AF_INET, addr.c_str(), buf) == 1;
    bool v6 = !v4 && inet_pton(AF_INET6, addr.c_str(), buf) == 1;
    if (!v4 && !v6) return fail(net(NetErrorKind::Request, fmt::format("invalid pinned address for {}", pin.host)));
    if (i > 0) entry += ',';
    entry += v6 ? "[" + addr + "]" : addr;
  }
  return entry;
}

// So -5 becomes 1 and 1500 stays 1500, while anything above 2147483647 ms, nearly 25 days, is cut
// to that and fits a 32-bit long.
long clamp_ms(std::chrono::milliseconds ms) {
  // 0 means "no limit" to curl; a caller asking for 0 wants "at once".
  return static_cast<long>(std::clamp<std::int64_t>(ms.count(), 1, 0x7fffffff));
}

// The state of one transfer, reached from curl's callbacks.
struct Transfer {
  const Request& request;
  const HeadCallback& on_head;
  const ChunkCallback& on_chunk;
  Target target;
  CURL* easy = nullptr;
  // Counts bytes as the handler gets them, after any content decoding; unset means no limit.
  std::optional<std::uint64_t> limit;

  ResponseHead head;
  std::vector<Headers::Entry> lines;  // header fields of the head being read
  bool head_done = false;
  bool stopped = false;                // a callback said Flow::Stop
  std::optional<AppError> failure;     // raised by a callback or by our checks
  std::uint64_t body_bytes = 0;
  Clock::time_point last_activity = Clock::now();
  curl_off_t uploaded = 0;
  // curl holds the address of this buffer and of the Transfer itself from configure() on, so the
  // object must not move after that.
  char errbuf[CURL_ERROR_SIZE] = {};

  Transfer(const Request& r, const HeadCallback& h, const ChunkCallback& c) : request(r), on_head(h), on_chunk(c) {}

  void touch() { last_activity = Clock::now(); }

  AppError body_limit_error() const {
    return net(NetErrorKind::Body, fmt::format("response body from {} exceeds {} bytes", target.label(), *limit));
  }

  // Runs a caller's callback; anything but Continue ends the transfer.
  template <typename Fn>
  bool run_callback(Fn&& fn) {
    try {
      Result<Flow> flow = fn();
      if (!flow) {
        failure = std::move(flow).error();
        return false;
      }
      if (*flow == Flow::Stop) {
        stopped = true;
        return false;
      }
      return true;
    } catch (const std::exception& e) {
      // fault: a response handler of this program threw
      failure = AppError::other(fmt::format("response handler failed: {}", e.what()));
    } catch (...) {
      failure = AppError::other("response handler failed");  // fault: as above
    }
    return false;
  }

  bool finish_head() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) {  // an interim 1xx head; the real one follows
      lines.clear();
      return true;
    }
    head.status = static_cast<int>(code);
    for (auto& [name, value] : lines) head.headers.add(std::move(name), std::move(value));
    lines.clear();
    head_done = true;
    // These answers may state the length of a body they do not carry, so a HEAD for a huge file
    // must not fail on the limit.
    bool bodiless = request.method == "HEAD" || code == 204 || code == 304;
    if (limit && !request.decode_content && !bodiless) {
      curl_off_t declared = -1;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      // Fails before the handler has seen anything: with a limit of 1000 a declared 1001 ends here
      // and 1000 goes on. An unknown length is -1 and is left to body_piece(), which counts what
      // arrives.
      if (declared > 0 && static_cast<std::uint64_t>(declared) > *limit) {
        failure = body_limit_error();
        return false;
      }
    }
    bool go_on = run_callback([&] { return on_head(head); });
    touch();
    return go_on;
  }

  bool header_line(std::string_view line) {
    touch();
    if (head_done) return true;  // trailers of a chunked body
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      lines.clear();
      return true;
    }
    if (line.empty()) return finish_head();
    if ((line.front() == ' ' || line.front() == '\t') && !lines.empty()) {
      // A folded line continues the value before it: "X-A: one" followed by a line with a tab and
      // "two" yields "one two".
      auto& last = lines.back().second;
      auto more = trim(line);
      if (!more.empty()) {
        if (!last.empty()) last += ' ';
        last.append(more);
      }
      return true;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return true;  // not a header; ignore
    // Split at the first colon only, so "X-Time: 12:30" keeps "12:30". The text is copied because
    // curl's buffer is valid only during the callback.
    lines.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return true;
  }

  bool body_piece(std::string_view piece) {
    touch();
    if (piece.empty()) return true;
    // Counted before delivery: with a limit of 10 and two pieces of 6, the second makes 12 and is
    // withheld, so the handler never gets more than the limit.
    body_bytes += piece.size();
    if (limit && body_bytes > *limit) {
      failure = body_limit_error();
      return false;
    }
    bool go_on = run_callback([&] { return on_chunk(piece); });
    touch();  // time spent in the caller's hands is not the peer's silence
    return go_on;
  }

  // No exception may unwind through curl's C frames.
  template <typename Fn>
  bool guarded(Fn&& fn) noexcept {
    try {
      return fn();
    } catch (...) {
      failure = net(NetErrorKind::Other, "out of memory while reading the response");
      return false;
    }
  }

  // The data has no terminator, hence the view with an explicit length. Returning anything but the
  // given size makes curl abort, and a header line has at least its line end, so 0 serves as the
  // refusal.
  static std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return t->guarded([&] { return t->header_line({data, size * n}); }) ? size * n : 0;
  }
  // Here 0 would not do as the refusal: curl may call with no data, and then 0 means success.
  static std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return t->guarded([&] { return t->body_piece({data, size * n}); }) ? size * n : CURL_WRITEFUNC_ERROR;
  }
  static int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    // Incoming data is noted by the other callbacks; sending shows only here. Without this a long
    // upload to a server that stays silent until the end would hit the idle timeout.
    if (ulnow != t->uploaded) {
      t->uploaded = ulnow;
      t->touch();
    }
    return 0;
  }
};

std::string os_error_text(CURL* easy) {
  long err = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err);
  if (err == 0) return {};
  return std::system_category().message(static_cast<int>(err));
}

// Turns a curl result into our error classes and short texts.
AppError classify(CURLcode code, Transfer& t) {
  const std::string target = t.target.label();
  // The error buffer is more exact but may be empty. Either text can quote the URL or a header, so
  // it is scrubbed before use.
  std::string detail = scrub(t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(code)),
                             t.target.secrets);
  auto with = [](std::string head, const std::string& more) {
    return more.empty() ? head : head + ": " + more;
  };
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return net(NetErrorKind::Connect, fmt::format("could not resolve host {}", t.target.host));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return net(NetErrorKind::Connect, "could not resolve the proxy host");
    case CURLE_COULDNT_CONNECT:
    case CURLE_INTERFACE_FAILED:
      return net(NetErrorKind::Connect, with(fmt::format("could not connect to {}", target), os_error_text(t.easy)));
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connected);
      // A connect time of 0 is read as no connection made, which tells an unreachable host from a
      // slow answer.
      if (connected == 0) return net(NetErrorKind::Timeout, fmt::format("connecting to {} timed out", target));
      return net(NetErrorKind::Timeout, fmt::format("request to {} timed out", target));
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return net(NetErrorKind::Tls, with(fmt::format("TLS with {} failed", target), detail));
    case CURLE_GOT_NOTHING:
      return net(NetErrorKind::Reset, fmt::format("connection to {} closed before a response", target));
    // The response may have been under way, so the handler can already have received part of the
    // body when this error is returned.
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return net(NetErrorKind::Reset, with(fmt::format("connection to {} broke off", target), detail));
    case CURLE_BAD_CONTENT_ENCODING:
      return net(NetErrorKind::Body, fmt::format("response body from {} has a broken content encoding", target));
    case CURLE_FILESIZE_EXCEEDED:
      return t.limit ? t.body_limit_error() : net(NetErrorKind::Body, "response body too large");
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return net(NetErrorKind::Request, "invalid request URL");
    default:
      return net(NetErrorKind::Other,
                 fmt::format("request to {} failed: {} (curl error {})", target, detail, static_cast<int>(code)));
  }
}

// Everything curl needs that must outlive curl_easy_perform.
struct Setup {
  Slist headers;
  Slist resolve;
};

// Returns from the enclosing function on failure, so it fits only where a Result is returned; the
// message names the option. The do/while makes it one statement.
#define TVL_SETOPT(easy, opt, value)                                                     \
  do {                                                                                   \
    if (curl_easy_setopt(easy, opt, value) != CURLE_OK)                                  \
      return fail(net(NetErrorKind::Request, "request option not supported: " #opt));   \
  } while (0)

// Checks and translates the request, failing on the first bad part, before anything is sent. curl
// copies string options but not the body, the lists or `t`, which must outlive the transfer.
Result<void> configure(CURL* e, const Request& r, Transfer& t, Setup& s) {
  const std::string& m = r.method;
  if (!is_token(m)) return fail(net(NetErrorKind::Request, "invalid request method"));

  TVL_SETOPT(e, CURLOPT_URL, r.url.c_str());
  TVL_SETOPT(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx answer is handed to the caller like any other; its Location is not requested.
  TVL_SETOPT(e, CURLOPT_FOLLOWLOCATION, 0L);
  TVL_SETOPT(e, CURLOPT_NOSIGNAL, 1L);
  TVL_SETOPT(e, CURLOPT_ERRORBUFFER, t.errbuf);
  TVL_SETOPT(e, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
  TVL_SETOPT(e, CURLOPT_HEADERDATA, &t);
  TVL_SETOPT(e, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
  TVL_SETOPT(e, CURLOPT_WRITEDATA, &t);
  // Progress reports are off by default, and progress_cb would then not be called.
  TVL_SETOPT(e, CURLOPT_NOPROGRESS, 0L);
  TVL_SETOPT(e, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_cb);
  TVL_SETOPT(e, CURLOPT_XFERINFODATA, &t);
  TVL_SETOPT(e, CURLOPT_SSL_VERIFYPEER, 1L);
  TVL_SETOPT(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Otherwise a proxy's reply to CONNECT would reach header_cb and could be taken for the response
  // head.
  TVL_SETOPT(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  TVL_SETOPT(e, CURLOPT_TCP_KEEPALIVE, 1L);
  TVL_SETOPT(e, CURLOPT_HTTP_VERSION,
             r.version == HttpVersion::Http11 ? long{CURL_HTTP_VERSION_1_1} : long{CURL_HTTP_VERSION_2TLS});

  // These three methods send a body even when it is empty, with a length of 0.
  bool has_body = !r.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    TVL_SETOPT(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    TVL_SETOPT(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    TVL_SETOPT(e, CURLOPT_POSTFIELDS, r.body.data());
    // POSTFIELDS turns the request into a POST; only the method's name is replaced, the body
    // stays.
    if (m != "POST") TVL_SETOPT(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    TVL_SETOPT(e, CURLOPT_HTTPGET, 1L);
  } else {
    TVL_SETOPT(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& h : r.headers) {
    if (!is_token(h.name)) return fail(net(NetErrorKind::Request, "invalid request header name"));
    if (!is_field_value(h.value))
      return fail(net(NetErrorKind::Request, fmt::format("invalid value for request header {}", h.name)));
    // curl derives the framing from the body size; a second, differing length would make the
    // message ambiguous.
    if (iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding"))
      return fail(net(NetErrorKind::Request, fmt::format("request header {} is set from the body", h.name)));
    has_content_type = has_content_type || iequals(h.name, "content-type");
    has_expect = has_expect || iequals(h.name, "expect");
    if (is_sensitive(h) && !h.value.empty()) t.target.secrets.push_back(h.value);
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // The result is checked only after the wipe, so the line is overwritten on failure too.
    const bool appended = slist_append(s.headers, line);
    wipe_text(line);
    if (!appended) return fail(net(NetErrorKind::Other, "out of memory"));
  }
  // curl would add a form Content-Type to bodies and "Expect: 100-continue"
  // to large ones; a bare "Name:" removes a header curl adds itself.
  if (has_body && !has_content_type && !slist_append(s.headers, "Content-Type:"))
    return fail(net(NetErrorKind::Other, "out of memory"));
  if (!has_expect && !slist_append(s.headers, "Expect:")) return fail(net(NetErrorKind::Other, "out of memory"));
  TVL_SETOPT(e, CURLOPT_HTTPHEADER, s.headers.get());

  if (r.user_agent) {
    if (!is_field_value(*r.user_agent)) return fail(net(NetErrorKind::Request, "invalid user agent"));
    TVL_SETOPT(e, CURLOPT_USERAGENT, r.user_agent->c_str());
  }

  // curl then connects to the given addresses for this host and port instead of looking the name
  // up, while TLS still checks the certificate against the name.
  for (const auto& pin : r.pins) {
    auto entry = TVL_TRY(pin_entry(pin));
    if (!slist_append(s.resolve, entry)) return fail(net(NetErrorKind::Other, "out of memory"));
  }
  if (s.resolve) TVL_SETOPT(e, CURLOPT_RESOLVE, s.resolve.get());

  if (r.connect_timeout) TVL_SETOPT(e, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*r.connect_timeout));
  if (r.total_timeout) TVL_SETOPT(e, CURLOPT_TIMEOUT_MS, clamp_ms(*r.total_timeout));

  if (!r.use_environment_proxy) {
    // An empty proxy string switches proxies off, environment ones included.
    TVL_SETOPT(e, CURLOPT_PROXY, "");
    TVL_SETOPT(e, CURLOPT_NOPROXY, "*");
  }
  // An empty string offers all the encodings this curl was built with and makes it decode them.
  if (r.decode_content) TVL_SETOPT(e, CURLOPT_ACCEPT_ENCODING, "");
  if (!r.test_ca_file.empty()) {
    TVL_SETOPT(e, CURLOPT_CAINFO, r.test_ca_file.c_str());
    TVL_SETOPT(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  return {};
}

#undef TVL_SETOPT

// A Connection's handles, kept between its calls: the multi handle holds
// the connection cache, the easy handle its buffers.
struct KeptHandles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// Drives one easy handle on a private multi handle, so that the wait for
// socket activity can be interrupted by the cancellation token. `kept`: a
// Connection's handles, the easy one reset to curl's defaults before it is
// configured again; none: private ones.
Result<ResponseHead> run(const Request& request, const HeadCallback& on_head, const ChunkCallback& on_chunk,
                         std::optional<std::uint64_t> limit, const runtime::CancellationToken& token,
                         KeptHandles kept = {}) {
  global_init();
  if (token.is_cancelled()) return fail(AppError::cancelled());

  Transfer t(request, on_head, on_chunk);
  t.target = TVL_TRY(parse_target(request.url));
  t.limit = limit;

  Setup setup;  // outlives the handles that point into it
  // Only missing handles are made here; for a borrowed one the owner stays empty, so nothing of
  // the Connection is freed on return.
  Easy own_easy(kept.easy ? nullptr : curl_easy_init());
  Multi multi(kept.multi ? nullptr : curl_multi_init());
  CURL* easy = kept.easy ? kept.easy : own_easy.get();
  if (!easy || !(kept.multi || multi)) return fail(net(NetErrorKind::Other, "could not create an HTTP transfer"));
  // The handle still points at the last call's Transfer and lists, which are gone. The reset drops
  // those pointers; connections, held by the multi handle, stay open.
  if (kept.easy) curl_easy_reset(easy);
  t.easy = easy;
  TVL_TRY(configure(easy, request, t, setup));

  CURLM* m = kept.multi ? kept.multi : multi.get();
  if (curl_multi_add_handle(m, easy) != CURLM_OK)
    return fail(net(NetErrorKind::Other, "could not start an HTTP transfer"));

  // curl_multi_wakeup may be called from another thread. A wakeup that comes before the poll makes
  // the next poll return at once, so a cancel between the check and the wait is not lost.
  auto registration = token.on_cancel([m] { curl_multi_wakeup(m); });

  // The loop below leaves only by break, so that the cancel callback is deregistered and the easy
  // handle detached on the way out.
  std::optional<CURLcode> result;
  std::optional<AppError> abort;
  t.touch();
  while (true) {
    if (token.is_cancelled()) {
      abort = AppError::cancelled();
      break;
    }
    int running = 0;
    // Does not block; the Transfer's callbacks, and so the caller's handlers, run in here on this
    // thread.
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      abort = net(NetErrorKind::Other, fmt::format("HTTP transfer failed: {}", curl_multi_strerror(mc)));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued))
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    // A finished transfer leaves before the token is read again, so a late cancel does not discard
    // it.
    if (result || running == 0) break;

    // Cancellation wakes the poll itself; the wait bound is only a backstop.
    int wait_ms = 60000;
    if (request.idle_timeout) {
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.last_activity);
      // With an idle timeout of 5000 ms and the last activity 1200 ms ago, 3800 ms are left and
      // bound the wait. The check follows perform, so data that was already waiting has been
      // counted.
      auto left = *request.idle_timeout - idle;
      if (left.count() <= 0) {
        abort = net(NetErrorKind::Timeout, fmt::format("no data from {} for {} ms", t.target.label(),
                                                       request.idle_timeout->count()));
        break;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, left.count()));
    }
    mc = curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) {
      abort = net(NetErrorKind::Other, fmt::format("HTTP transfer failed: {}", curl_multi_strerror(mc)));
      break;
    }
  }
  // The cancel callback touches the multi handle; it must be gone first.
  registration.reset();
  // Detaching leaves the connection in the multi handle's cache and frees a kept easy handle for
  // the next call.
  curl_multi_remove_handle(m, easy);

  if (abort) return fail(std::move(*abort));
  // Our own reasons for ending the transfer come before curl's view of it.
  if (t.failure) return fail(std::move(*t.failure));
  // Stop counts as success, although curl reports the refused write as an error.
  if (t.stopped) return std::move(t.head);
  if (!result) return fail(net(NetErrorKind::Other, "HTTP transfer ended without a result"));
  if (*result != CURLE_OK) return fail(classify(*result, t));
  if (!t.head_done) return fail(net(NetErrorKind::Other, fmt::format("no response from {}", t.target.label())));
  return std::move(t.head);
}

}  // namespace

Client::Client() { global_init(); }

Result<ResponseHead> Client::stream(const Request& request, const HeadCallback& on_head,
                                    const ChunkCallback& on_chunk, const runtime::CancellationToken& token) const {
  // Without max_body_bytes a stream has no limit, whereas buffered() falls back to a default.
  return run(request, on_head, on_chunk, request.max_body_bytes, token);
}

namespace {

Result<Response> buffered(const Request& request, const runtime::CancellationToken& token, KeptHandles kept) {
  std::string body;
  const std::uint64_t limit = request.max_body_bytes.value_or(kDefaultBodyLimit);
  // The declared length is the server's word, so it sets the room only within the limit. For
  // encoded content it is not the size of the decoded body and is ignored.
  HeadCallback on_head = [&](const ResponseHead& head) -> Result<Flow> {
    // Growing a large body by doubling costs more than the transfer itself.
    if (auto n = declared_length(head.headers); n && !request.decode_content && *n <= limit) reserve_body(body, *n);
    return Flow::Continue;
  };
  ChunkCallback on_chunk = [&](std::string_view piece) -> Result<Flow> {
    body.append(piece);
    return Flow::Continue;
  };
  auto head = TVL_TRY(run(request, on_head, on_chunk, limit, token, kept));
  return Response{head.status, std::move(head.headers), std::move(body)};
}

}  // namespace

Result<Response> Client::send(const Request& request, const runtime::CancellationToken& token) const {
  return buffered(request, token, {});
}

struct Connection::Kept {
  // Never attached between calls, so either may go first.
  Multi multi;
  Easy easy;
  KeptHandles handles() const { return {multi.get(), easy.get()}; }
};

Connection::Connection() : kept_(std::make_unique<Kept>()) {
  // Has to precede the two init calls, so the handles start empty and are made in the body. A
  // failed init shows later, as an error from send() or stream().
  global_init();
  kept_->multi.reset(curl_multi_init());
  kept_->easy.reset(curl_easy_init());
}
Connection::~Connection() = default;

// Calls on one Connection must not overlap: they share one easy handle, and no lock is taken here.
Result<Response> Connection::send(const Request& request, const runtime::CancellationToken& token) {
  // With a missing handle run() would quietly make a private one and lose the reuse.
  if (!kept_->multi || !kept_->easy) return fail(net(NetErrorKind::Other, "could not create an HTTP transfer"));
  return buffered(request, token, kept_->handles());
}

Result<ResponseHead> Connection::stream(const Request& request, const HeadCallback& on_head,
                                        const ChunkCallback& on_chunk, const runtime::CancellationToken& token) {
  if (!kept_->multi || !kept_->easy) return fail(net(NetErrorKind::Other, "could not create an HTTP transfer"));
  return run(request, on_head, on_chunk, request.max_body_bytes, token, kept_->handles());
}

// Accepts the characters HTTP allows in methods and header names: "X-Id" passes, while "X Id", an
// empty string and bytes above 127 fail.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// CR or LF would end the header line early, and NUL would cut the C string given to curl. Empty
// text, tabs and bytes above 127 pass.
bool is_field_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace tvl::http
