/*
 * Serves HTTP/1.x, plain or over TLS, from inside the test process. An accept thread starts one
 * thread per connection, which reads a request, records it, picks a handler by path and lets it
 * answer through an exchange object. That object tracks how far the response has got, so the
 * connection is reused only after a complete one. One mutex guards the routes, the records, the
 * worker list and the table of open sockets. Stopping sets a flag, shuts the sockets down, and
 * then joins the acceptor before the workers.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>

#include "test_support.h"

namespace tvl::test {
namespace {

// Bounds the start line and headers together, and also how much may be buffered while looking for
// a line's end.
constexpr std::size_t kMaxHead = 64 * 1024;
// Applies to both body forms: a declared length and the running sum of chunks.
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

// ASCII letters only and independent of the locale, which is what header names need.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Reports the text of errno, so call it directly after the system call that failed.
[[noreturn]] void fail_setup(const std::string& what) {
  throw std::runtime_error("test HTTP server: " + what + ": " + std::strerror(errno));
}

// A self-signed certificate that is its own root, for the names given and
// for 127.0.0.1.
struct Certificate {
  // Both free functions accept null, so a half-filled certificate is released properly when
  // make_certificate() throws.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Certificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Fills `c` step by step and throws on failure; whatever was created by then belongs to `c`. The
// key and names must be set before the extensions, and the signature comes last.
void make_certificate(Certificate& c, const std::vector<std::string>& names) {
  c.key = EVP_EC_gen("P-256");
  c.cert = X509_new();
  if (c.key == nullptr || c.cert == nullptr) throw std::runtime_error("test HTTP server: key generation failed");
  // The field counts from zero, so 2 means X.509 version 3, the version that has extensions.
  X509_set_version(c.cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit cleared, the DER form of the serial needs no extra leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.cert));
  BN_free(bn);
  // Valid from one hour ago, which tolerates small clock differences, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(c.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.cert), 7 * 86400);
  X509_set_pubkey(c.cert, c.key);
  X509_NAME* subject = X509_get_subject_name(c.cert);
  std::string cn = names.empty() ? std::string("127.0.0.1") : names.front();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // Issuer equal to subject makes the certificate its own root, so clients can trust the one file
  // the server writes.
  X509_set_issuer_name(c.cert, subject);
  std::string san = "IP:127.0.0.1";
  for (const auto& n : names) san += ",DNS:" + n;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject. The "hash" extension below is computed from
  // its public key, which is why the key is set earlier.
  X509V3_set_ctx(&ctx, c.cert, c.cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")},
                            std::pair{NID_subject_key_identifier, std::string("hash")},
                            std::pair{NID_subject_alt_name, san}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw std::runtime_error("test HTTP server: certificate extension refused");
    // Adds a copy, so the extension made here still has to be freed.
    X509_add_ext(c.cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers every field set above; a change after this line would invalidate it.
  if (X509_sign(c.cert, c.key, EVP_sha256()) == 0) throw std::runtime_error("test HTTP server: signing failed");
}

}  // namespace

// Names compare without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

namespace {

// What connection threads share with the server object.
struct State {
  // Guards everything here and the changing fields that Impl adds. It is not recursive: code
  // holding it must not call is_stopping() or drop a connection.
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // stop, new records
  bool stopping = false;
  std::map<std::uint64_t, int> open_fds;  // live connection sockets, for stop()

  bool is_stopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }
};

}  // namespace

// Inherits State so that connections and exchanges can work with the shared part alone.
struct HttpServer::Impl : State {
  Options options;
  int listen_fd = -1;
  int wake_fd = -1;
  std::uint16_t port = 0;
  std::unique_ptr<TempDir> dir;
  std::filesystem::path ca_path;
  SSL_CTX* ssl_ctx = nullptr;

  // Looked up by exact path, without the query. Guarded by mu, as tests may add routes while
  // connections are served.
  std::map<std::string, Handler> routes;
  Handler fallback;
  std::vector<RecordedRequest> records;
  // Gives each connection a number that is not reused, unlike a descriptor, which the system hands
  // out again after a close.
  std::uint64_t next_conn = 1;

  struct Worker {
    std::thread thread;
    // Shared between the list entry and the thread, so the thread can set it wherever the entry
    // lives.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;  // guarded by mu
  std::thread acceptor;
  // Makes a second stop(), such as the destructor's, return early.
  bool stopped = false;

  void accept_loop();
  void serve(std::uint64_t id, int fd);
};

namespace {

// One connection's byte stream, plain or TLS.
class Conn {
 public:
  Conn(State& server, std::uint64_t id, int fd) : server_(server), id_(id), fd_(fd) {}
  // Any way out of serve() closes the socket and takes it off the open list through this.
  ~Conn() { drop(false); }

  bool start_tls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) return false;
    SSL_set_fd(ssl_, fd_);
    // Blocks for the whole handshake. On failure ssl_ stays set and drop() frees it.
    return SSL_accept(ssl_) == 1;
  }

  // Reads some bytes into `buf`; 0 at end of stream or on error.
  std::size_t read_some(char* buf, std::size_t n) {
    if (fd_ < 0) return 0;
    if (ssl_ != nullptr) {
      // SSL_read takes an int count, so the size is capped at 1 MiB before the cast.
      int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    while (true) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
  }

  bool write_all(std::string_view data) {
    if (fd_ < 0 || broken_) return false;
    while (!data.empty()) {
      ssize_t r;
      if (ssl_ != nullptr) {
        r = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      } else {
        // Without this flag, writing to a socket the client has closed would raise SIGPIPE.
        r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
      }
      if (r <= 0) {
        // Stays set: later writes fail at once, and closing skips the TLS goodbye on a connection
        // already known to be broken.
        broken_ = true;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(r));
    }
    return true;
  }

  // FIN after whatever was sent (TLS: close_notify first).
  void close_gracefully() {
    // Already dropped, so there is nothing left to end; this makes repeated closing harmless.
    if (fd_ < 0) return;
    if (ssl_ != nullptr && !broken_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    drop(false);
  }

  // The one place that closes the socket. With `rst` the client sees a connection reset instead of
  // an orderly end. A second call finds fd_ at -1 and does nothing.
  void drop(bool rst) {
    int fd;
    {
      std::lock_guard lock(server_.mu);
      // Taken off the list under the lock and before the close. Otherwise stop() could shut down a
      // descriptor number that by then belongs to something else.
      server_.open_fds.erase(id_);
      fd = fd_;
      fd_ = -1;
    }
    if (fd < 0) return;
    if (rst) {
      // Lingering for zero seconds makes close() discard unsent data and send RST.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    if (ssl_ != nullptr) {
      // Frees the TLS state but not the socket, which SSL_set_fd leaves to its owner.
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    ::close(fd);
  }

  bool open() const { return fd_ >= 0 && !broken_; }

 private:
  State& server_;
  std::uint64_t id_;
  int fd_;
  SSL* ssl_ = nullptr;
  bool broken_ = false;
};

// Buffered request reading on top of a Conn.
class Reader {
 public:
  explicit Reader(Conn& c) : conn_(c) {}

  // Appends what one read delivers. False means end of stream or an error, which callers do not
  // tell apart.
  bool fill() {
    char buf[16384];
    std::size_t n = conn_.read_some(buf, sizeof buf);
    if (n == 0) return false;
    data_.append(buf, n);
    return true;
  }

  // Up to and without CRLF; nullopt when the stream ends or the line is huge.
  std::optional<std::string> line(std::size_t max = kMaxHead) {
    while (true) {
      // Bytes after the CRLF stay buffered for the next call: from "A: 1\r\nB:" this returns "A:
      // 1" and keeps "B:".
      auto pos = data_.find("\r\n");
      if (pos != std::string::npos) {
        std::string out = data_.substr(0, pos);
        data_.erase(0, pos + 2);
        return out;
      }
      // The limit is tested when no CRLF is buffered yet, so it stops a line that keeps growing.
      if (data_.size() > max || !fill()) return std::nullopt;
    }
  }

  std::optional<std::string> exactly(std::size_t n) {
    if (data_.size() < n) data_.reserve(n);
    // Blocks until n bytes are there; if the stream ends first, the caller gets nothing rather
    // than a short piece.
    while (data_.size() < n)
      if (!fill()) return std::nullopt;
    std::string out = data_.substr(0, n);
    data_.erase(0, n);
    return out;
  }

  // The next byte without taking it; nullopt at the end of the stream.
  std::optional<char> peek() {
    if (data_.empty() && !fill()) return std::nullopt;
    return data_.front();
  }

 private:
  Conn& conn_;
  std::string data_;
};

// End closes without a response because no request had begun or its first line was cut off; Bad is
// answered with 400 and then closed.
enum class ReadResult { Ok, End, Bad };

ReadResult read_request(Reader& in, RecordedRequest& req, Conn& conn, bool& http10) {
  // A TLS hello or other binary never ends its "line"; answer it at once
  // instead of waiting for a CRLF that will not come.
  auto first = in.peek();
  if (!first) return ReadResult::End;
  if (!((*first >= 'A' && *first <= 'Z') || *first == '\r')) return ReadResult::Bad;
  auto start = in.line();
  if (!start) return ReadResult::End;
  if (start->empty()) {  // tolerate a stray CRLF between requests
    start = in.line();
    if (!start) return ReadResult::End;
  }
  // First and last space delimit the target. In "GET /a?b=1 HTTP/1.1" they are at 3 and 10, so the
  // target is the 6 characters "/a?b=1", split below into path "/a" and query "b=1".
  auto sp1 = start->find(' ');
  auto sp2 = start->rfind(' ');
  // Catches a line with no space or just one; in the latter case both searches find the same
  // position.
  if (sp1 == std::string::npos || sp2 == sp1) return ReadResult::Bad;
  req.method = start->substr(0, sp1);
  req.target = start->substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = start->substr(sp2 + 1);
  if (!version.starts_with("HTTP/1.")) return ReadResult::Bad;
  http10 = version == "HTTP/1.0";
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);

  // Sums the lines, because many short headers would each pass the limit in line().
  std::size_t head_bytes = start->size();
  while (true) {
    auto l = in.line();
    if (!l) return ReadResult::Bad;
    if (l->empty()) break;
    head_bytes += l->size();
    if (head_bytes > kMaxHead) return ReadResult::Bad;
    auto colon = l->find(':');
    if (colon == std::string::npos) return ReadResult::Bad;
    req.headers.emplace_back(std::string(trim(std::string_view(*l).substr(0, colon))),
                             std::string(trim(std::string_view(*l).substr(colon + 1))));
  }

  // A client that sends this holds its body back until told to go on, so the interim answer must
  // precede reading the body.
  if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue"))
    conn.write_all("HTTP/1.1 100 Continue\r\n\r\n");

  auto te = req.header("Transfer-Encoding");
  if (te && iequals(*te, "chunked")) {
    while (true) {
      auto size_line = in.line();
      if (!size_line) return ReadResult::Bad;
      std::size_t size = 0;
      try {
        // Chunk sizes are hexadecimal and may carry an extension: "1a;x=y" is cut at the semicolon
        // and gives 26.
        size = std::stoul(size_line->substr(0, size_line->find(';')), nullptr, 16);
      } catch (...) {
        return ReadResult::Bad;
      }
      if (size == 0) {
        // Trailer lines are read and discarded up to the empty line; left in the buffer, they
        // would be taken for the next request.
        while (true) {  // trailers
          auto t = in.line();
          if (!t) return ReadResult::Bad;
          if (t->empty()) break;
        }
        break;
      }
      if (req.body.size() + size > kMaxBody) return ReadResult::Bad;
      auto piece = in.exactly(size);
      // The CRLF behind the data is not part of the chunk's size and is checked separately.
      auto crlf = in.exactly(2);
      if (!piece || !crlf || *crlf != "\r\n") return ReadResult::Bad;
      req.body += *piece;
    }
  } else if (auto cl = req.header("Content-Length")) {
    std::size_t n = 0;
    try {
      n = std::stoul(*cl);
    } catch (...) {
      return ReadResult::Bad;
    }
    if (n > kMaxBody) return ReadResult::Bad;
    auto body = in.exactly(n);
    if (!body) return ReadResult::Bad;
    req.body = std::move(*body);
  }
  return ReadResult::Ok;
}

// Holds a handler to the order head, writes, finish; a call out of order returns false and sends
// nothing. The request is owned here, while the connection belongs to serve().
class Exchange final : public HttpExchange {
 public:
  Exchange(State& server, Conn& conn, RecordedRequest req)
      : server_(server), conn_(conn), req_(std::move(req)) {}

  const RecordedRequest& request() const override { return req_; }

  bool head(int status, const HeaderList& headers, Framing framing, std::size_t content_length) override {
    if (head_sent_ || closed_) return false;
    head_sent_ = true;
    framing_ = framing;
    declared_ = content_length;
    // These responses end with their headers by the rules of HTTP. The flag lets handlers write as
    // usual while the bytes are dropped, so nothing stray precedes the next response.
    no_body_ = req_.method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    switch (framing) {
      case Framing::Chunked:
        if (!no_body_) out += "Transfer-Encoding: chunked\r\n";
        break;
      case Framing::ContentLength:
        // Sent for HEAD as well, where it tells the length a GET would have had.
        out += fmt::format("Content-Length: {}\r\n", content_length);
        break;
      case Framing::UntilClose:
        out += "Connection: close\r\n";
        break;
    }
    out += "\r\n";
    return conn_.write_all(out);
  }

  bool write(std::string_view bytes) override {
    if (!head_sent_ || finished_ || closed_) return false;
    // An empty write must not reach the chunked branch: a chunk of size 0 marks the end of the
    // body.
    if (bytes.empty() || no_body_) return conn_.open();
    written_ += bytes.size();
    if (framing_ == Framing::Chunked) {
      // The size goes out in hexadecimal, so 26 bytes are preceded by "1a".
      std::string out = fmt::format("{:x}\r\n", bytes.size());
      out.append(bytes);
      out += "\r\n";
      return conn_.write_all(out);
    }
    return conn_.write_all(bytes);
  }

  bool finish() override {
    if (!head_sent_ || closed_) return false;
    // Repeating the call is harmless, which settle() relies on after a handler has finished by
    // itself.
    if (finished_) return conn_.open();
    finished_ = true;
    // The zero-sized chunk and empty line that end a chunked body.
    if (framing_ == Framing::Chunked && !no_body_) return conn_.write_all("0\r\n\r\n");
    return conn_.open();
  }

  bool reply(int status, std::string_view body, const HeaderList& headers) override {
    // False when a head was already sent, so a second reply cannot add to the first.
    if (!head(status, headers, Framing::ContentLength, body.size())) return false;
    write(body);
    return finish();
  }

  bool pause(std::chrono::milliseconds how_long) override {
    std::unique_lock lock(server_.mu);
    // True when the full time passed, false when the server began to stop. A handler should return
    // on false, because stop() waits for its thread.
    return !server_.cv.wait_for(lock, how_long, [&] { return server_.stopping; });
  }

  void stall() override {
    std::unique_lock lock(server_.mu);
    // Holds the connection open without sending until the server stops; stop() sets the flag and
    // notifies.
    server_.cv.wait(lock, [&] { return server_.stopping; });
  }

  void close() override {
    closed_ = true;
    conn_.close_gracefully();
  }

  void reset() override {
    // Marks the exchange as over, so later calls by the handler fail and settle() reports the
    // connection as unusable.
    closed_ = true;
    conn_.drop(true);
  }

  bool stopping() const override { return server_.is_stopping(); }

  // Completes what the handler left open; true when the connection can carry
  // another request.
  bool settle() {
    if (closed_ || !conn_.open()) return false;
    // Gives the client an answer when the handler returned without sending a head.
    if (!head_sent_) reply(500, "handler sent no response", {});
    finish();
    // With 10 bytes declared and 4 written, the client would take the next response for the
    // missing 6, so the connection has to close. A body framed by the close needs one in any case.
    if (framing_ == Framing::UntilClose || (framing_ == Framing::ContentLength && !no_body_ && written_ != declared_))
      return false;
    return conn_.open();
  }

 private:
  State& server_;
  Conn& conn_;
  RecordedRequest req_;
  bool head_sent_ = false;
  bool finished_ = false;
  bool closed_ = false;
  bool no_body_ = false;
  Framing framing_ = Framing::Chunked;
  std::size_t declared_ = 0;
  std::size_t written_ = 0;
};

}  // namespace

// Runs on the connection's own thread and handles its requests one after another until either side
// ends it.
void HttpServer::Impl::serve(std::uint64_t id, int fd) {
  Conn conn(*this, id, fd);
  // The handshake happens here and not in the accept loop, so a slow client does not hold up
  // others.
  if (ssl_ctx != nullptr && !conn.start_tls(ssl_ctx)) return;
  Reader in(conn);
  while (!is_stopping()) {
    RecordedRequest req;
    bool http10 = false;
    ReadResult r = read_request(in, req, conn, http10);
    if (r == ReadResult::End) return;
    if (r == ReadResult::Bad) {
      conn.write_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      conn.close_gracefully();
      return;
    }
    auto conn_header = req.header("Connection");
    // HTTP/1.0 closes unless keep-alive is asked for; HTTP/1.1 stays open unless close is.
    bool keep_alive = http10 ? (conn_header && iequals(*conn_header, "keep-alive"))
                             : !(conn_header && iequals(*conn_header, "close"));
    // Copied under the lock and called outside it. Handlers may pause, which takes the same mutex,
    // and route() may replace the entry meanwhile.
    Handler handler;
    {
      std::lock_guard lock(mu);
      // Recorded before the handler runs, so a test can wait for a request whose handler then
      // stalls.
      records.push_back(req);
      cv.notify_all();
      if (auto it = routes.find(req.path); it != routes.end()) handler = it->second;
      else handler = fallback;
    }
    Exchange ex(*this, conn, std::move(req));
    try {
      if (handler) handler(ex);
      else ex.reply(404, "not found", {});
    } catch (...) {
      // An exception from a handler must not leave the thread, which would end the process. The
      // client sees a reset.
      ex.reset();
      return;
    }
    if (!ex.settle() || !keep_alive) {
      conn.close_gracefully();
      return;
    }
  }
}

void HttpServer::Impl::accept_loop() {
  while (true) {
    // Waits without a timeout on the listener and on the wake descriptor, through which stop()
    // ends the loop.
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Sends small writes at once instead of gathering them, so pieces written with pauses are not
    // held back.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu);
    // stop() has already gone through the open sockets, so one accepted now would not be shut down
    // and is closed here.
    if (stopping) {
      ::close(fd);
      return;
    }
    // Reap the threads of connections that have ended.
    for (auto it = workers.begin(); it != workers.end();) {
      // The flag is set after serve() has returned, when the thread no longer needs mu, so joining
      // with the lock held cannot deadlock.
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    auto id = next_conn++;
    // Listed before the thread starts, so that stop() can reach the socket from the beginning and
    // drop() finds the entry to erase.
    open_fds[id] = fd;
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back(Worker{std::thread([this, id, fd, done] {
                               serve(id, fd);
                               done->store(true);
                             }),
                             done});
  }
}

HttpServer::HttpServer() : HttpServer(Options{}) {}

HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>()) {
  // TLS writes go through OpenSSL without MSG_NOSIGNAL, so the signal is ignored for the whole
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->dir = std::make_unique<TempDir>("tvl-http-server-");
    // Lives for this block only; the TLS context holds its own references to the certificate and
    // key.
    Certificate cert;
    make_certificate(cert, impl_->options.tls_names);
    impl_->ca_path = impl_->dir->path() / "ca.pem";
    FILE* f = std::fopen(impl_->ca_path.c_str(), "w");
    if (f == nullptr) fail_setup("cannot write the certificate");
    PEM_write_X509(f, cert.cert);
    std::fclose(f);
    impl_->ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (impl_->ssl_ctx == nullptr || SSL_CTX_use_certificate(impl_->ssl_ctx, cert.cert) != 1 ||
        SSL_CTX_use_PrivateKey(impl_->ssl_ctx, cert.key) != 1)
      throw std::runtime_error("test HTTP server: TLS set-up failed");
  }

  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->listen_fd < 0) fail_setup("socket");
  // Allows binding a fixed port again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(impl_->options.address);
  addr.sin_port = htons(impl_->options.port);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail_setup("bind");
  if (::listen(impl_->listen_fd, 64) != 0) fail_setup("listen");
  // With port 0 the system picks a free one, so the actual number is read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->wake_fd < 0) fail_setup("eventfd");
  // Started last, when all it uses is set up. The plain pointer stays valid because stop() joins
  // this thread before impl_ is destroyed.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  auto& s = *impl_;
  std::list<Impl::Worker> workers;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    // Set together with the socket shutdown under one lock, so a connection is either in the list
    // and shut down or refused by the accept loop.
    s.stopping = true;
    s.cv.notify_all();
    // Unblocks reads and writes of every connection; the threads close them.
    for (auto& [id, fd] : s.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Makes the wake descriptor readable, which ends the poll in accept_loop().
  std::uint64_t one = 1;
  (void)!::write(s.wake_fd, &one, sizeof one);
  // Joined before the workers are taken, since until then it could still add one.
  if (s.acceptor.joinable()) s.acceptor.join();
  {
    std::lock_guard lock(s.mu);
    // Moved out so that the joins run without the lock, which the ending threads need in drop().
    workers.swap(s.workers);
  }
  for (auto& w : workers) w.thread.join();
  ::close(s.listen_fd);
  ::close(s.wake_fd);
  // Freed after all connection threads are joined, as they create their TLS state from it.
  if (s.ssl_ctx != nullptr) SSL_CTX_free(s.ssl_ctx);
  s.ssl_ctx = nullptr;
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::url(std::string_view path) const { return url_for("127.0.0.1", path); }

// Swaps in another host name but keeps the real port; the caller must see to it that the name
// resolves to this server.
std::string HttpServer::url_for(std::string_view host, std::string_view path) const {
  return fmt::format("{}://{}:{}{}", impl_->options.tls ? "https" : "http", host, impl_->port, path);
}

// Empty unless the server was set up with TLS.
std::filesystem::path HttpServer::ca_file() const { return impl_->ca_path; }

void HttpServer::route(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier handler for the path; a request already being handled keeps its copy.
  impl_->routes[std::move(path)] = std::move(handler);
}

void HttpServer::fallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  // A snapshot, unaffected by requests that arrive later.
  return impl_->records;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records.size();
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts all requests since the server started, not those since this call. False when the time
  // runs out first.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->records.size() >= n; });
}

Handler HttpServer::text(int status, std::string body, HeaderList headers) {
  return [status, body = std::move(body), headers = std::move(headers)](HttpExchange& ex) {
    ex.reply(status, body, headers);
  };
}

Handler HttpServer::pieces(int status, std::vector<std::string> parts, std::chrono::milliseconds gap,
                           Framing framing, HeaderList headers) {
  // Copies every argument, because the handler outlives this call and may run on several
  // connection threads.
  return [=](HttpExchange& ex) {
    std::size_t total = 0;
    // The sum becomes the declared length under that framing, so the parts together match it
    // exactly.
    for (const auto& p : parts) total += p.size();
    if (!ex.head(status, headers, framing, total)) return;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // The gap falls between parts, not before the first: three parts make two pauses. A pause
      // cut short by stop() ends the response there.
      if (i > 0 && !ex.pause(gap)) return;
      if (!ex.write(parts[i])) return;
    }
    ex.finish();
  };
}

}  // namespace tvl::test
