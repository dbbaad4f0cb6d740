// The public web search: the script exchange, the page loop and cursors.
#include "mods/web_search/search.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include "base/utf8/utf8.h"
#include "platform/env/env.h"
#include "platform/util/util.h"

namespace tvl::sources::web_search {
namespace {

constexpr std::size_t kExchangeBytes = 262'144;  // each way
// Limits the serialized hits of one page plus the 1,024 bytes set aside for its other fields.
constexpr std::size_t kPageBytes = 65'536;
// The most hits accepted in one script answer, equal to the count that request_line asks for.
constexpr std::size_t kMaxHits = 24;
constexpr std::size_t kUrlBytes = 2'048;
// Below 2^53 every integer is exact in a JavaScript number, so positions survive the trip through
// the script.
constexpr std::uint64_t kPositionLimit = 1ull << 53;
constexpr std::string_view kBadExit = "搜索进程返回异常";
constexpr std::string_view kNoRuntime = "未配置应用内置的 MCP 启动程序";

constexpr std::array<std::string_view, 3> kStatuses = {"available", "needs_configuration", "unavailable"};
constexpr std::array<std::string_view, 2> kReasons = {"invalid_pagination", "query_rejected"};
// In the order of PageEnd; a new enumerator needs its name here and its text in kMessages at the
// same index.
constexpr std::array<std::string_view, 7> kEnds = {"more_results",     "bing_exhausted",      "invalid_pagination",
                                                   "query_rejected",   "bing_unavailable",    "needs_configuration",
                                                   "page_timeout"};
constexpr std::array<std::string_view, 7> kMessages = {
    "Bing 网页摘要仅供参考。可使用 next_cursor 继续读取。",
    "当前 Bing 结果页没有可继续读取的链接。网页摘要仅供参考，请核实来源和下载地址。",
    "Bing 的续页链接无效或指回已请求的位置，不能确认是否还有更多结果。",
    "Bing 拒绝了搜索请求（可能是编码后的搜索网址过长）；未自动缩短搜索词。",
    "未能读取 Bing 搜索结果。请检查网络后重试。若 Bing 要求验证码或更改了结果页面，请稍后再试。",
    "无法启动内置 Playwright 搜索；请检查应用组件和已安装的浏览器。",
    "本次 Bing 续页超时；如有 next_cursor，可重试尚未读取的位置。",
};

// Turns the 64 hex digits into 32 bytes, two digits at a time: "a1" becomes 161.
std::array<std::uint8_t, 32> digest_of(std::string_view bytes) {
  const std::string hex = util::sha256_bytes(bytes);
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
  return out;
}

// The fragment is cut off, so addresses differing only after "#" count as one hit. Without a "#",
// find gives npos and the whole address is hashed.
HitKey hit_key(std::string_view url) { return digest_of(url.substr(0, url.find('#'))); }

// Rounded up, so 0.4 ms left waits 1 ms instead of turning into a zero wait that would spin until
// the deadline.
std::chrono::milliseconds left(const runtime::Deadline& d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d.remaining());
}

// Reads the child's whole output, bounded, racing the deadline and the
// token (looked at first).
Result<std::string> read_output(process::Pipe& out, const runtime::Deadline& deadline,
                                const runtime::CancellationToken& token) {
  // poll cannot see a token, so cancelling writes to this descriptor and wakes the wait at once.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(AppError::io_errno(errno, error::op("eventfd", "search script")));
  auto registration = token.on_cancel([wake] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{wake};

  runtime::BlockingRegion blocking;
  std::string bytes;
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    if (token.is_cancelled()) return fail(AppError::cancelled());
    if (deadline.expired()) return fail(AppError::other("Bing 搜索超时").keyed("web.search_timeout", {}));
    pollfd fds[2] = {{out.fd(), POLLIN, 0}, {wake, POLLIN, 0}};
    // The cap keeps the value inside poll's int; a longer deadline is simply waited out over
    // several rounds.
    const auto wait = std::min<std::chrono::milliseconds::rep>(left(deadline).count(), 60'000);
    const int ready = ::poll(fds, 2, static_cast<int>(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, error::op("poll", "search script output")));
    }
    // Asked again after the wait, so a cancellation wins over output that arrived at the same
    // moment.
    if (token.is_cancelled()) return fail(AppError::cancelled());
    // A timeout or a bare wake-up goes back to the checks at the top. POLLHUP must count as
    // readable, because the read that follows is what reports the end of output.
    if (ready == 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    auto n = TVL_TRY(out.read(buffer));
    if (n == 0) return bytes;
    bytes.append(buffer.data(), n);
    // Checked after each piece, so at most one 16 KiB buffer is held beyond the limit before the
    // exchange fails.
    if (bytes.size() > kExchangeBytes)
      return fail(AppError::other(std::string(kBadExit)).keyed("web.search_failed", {}));
  }
}

// Output is read to its end before the exit is awaited, since a child blocked on a full pipe would
// never exit. Both steps share one deadline.
Result<BrowserResponse> exchange(process::Child& child, process::Pipe& out, const runtime::Deadline& deadline,
                                 const runtime::CancellationToken& token) {
  const std::string bytes = TVL_TRY(read_output(out, deadline, token));
  out.close();
  auto status = TVL_TRY(child.wait_until(deadline.time_point(), token));
  // Must come before the empty status test, which would report a cancelled wait as a timeout.
  if (token.is_cancelled()) return fail(AppError::cancelled());
  if (!status) return fail(AppError::other("Bing 搜索超时").keyed("web.search_timeout", {}));
  // A failed exit discards the output, even if it is complete JSON.
  if (!status->success()) return fail(AppError::other(std::string(kBadExit)).keyed("web.search_failed", {}));
  return json::from_text<BrowserResponse>(bytes);
}

Result<std::string> request_line(std::string_view query, BingPosition position) {
  std::string line;
  json::Writer w(line);
  // Always asks for 24 hits, whatever the caller's count; the surplus waits in the session for
  // later pages.
  w.begin_object().field("query", query).field("count", std::uint64_t{24}).field("position", position).end_object();
  TVL_TRY(w.finish());
  return line;
}

// Sets the message and end code, then the flags by whether the page holds hits. A timeout after
// three hits leaves the page Available and truncated; the same timeout with none makes it
// Unavailable.
void end_page(SearchPage& page, const SearchSession& session, PageEnd end) {
  page.message = std::string(message(end));
  page.page_end = end;
  if (!page.results.empty()) {
    if (end != PageEnd::BingExhausted) page.truncated = true;
    return;
  }
  // An empty page is marked truncated only if this session has already had an answer; a first read
  // that fails has nothing to cut short.
  if (end != PageEnd::BingExhausted && session.received) page.truncated = true;
  switch (end) {
    case PageEnd::NeedsConfiguration:
      page.status = WebSearchStatus::NeedsConfiguration;
      break;
    case PageEnd::InvalidPagination:
    case PageEnd::QueryRejected:
    case PageEnd::BingUnavailable:
    case PageEnd::PageTimeout:
      page.status = WebSearchStatus::Unavailable;
      break;
    default:
      break;
  }
}

struct Collected {
  Result<BrowserResponse> read;
  bool timed_out = false;  // the call's deadline stopped the read
};

// One page read raced against the call's deadline through a child token,
// so that stopping a late read does not cancel the caller.
Collected collect_page(const BrowserRuntime* runtime, std::string_view query, BingPosition position,
                       const runtime::CancellationToken& token, const runtime::Deadline& deadline,
                       const SearchTimes& times) {
  // No runtime handle at all: nothing to start, the read fails as such.
  if (runtime == nullptr)
    return Collected{fail(AppError::not_found(std::string(kNoRuntime)).keyed("mcp.runtime_not_bundled", {}))};
  const runtime::CancellationToken read_token = token.child();
  const runtime::CancellationToken done;
  std::atomic<bool> fired{false};
  std::thread watcher([&] {
    // False means the wait ran out before the read finished; the cancel then stops the read
    // through its child token.
    if (!done.wait_for(left(deadline))) {
      fired = true;
      read_token.cancel();
    }
  });
  Collected out{fetch_page(*runtime, query, position, read_token, times)};
  done.cancel();
  // The thread uses locals of this call by reference, so it has to end before they go and before
  // the flag's final value is read.
  watcher.join();
  // Once the deadline fired the read is discarded, whatever it brought back:
  // the page ends at its time limit.
  out.timed_out = fired;
  return out;
}

// Fills one page from the session's queue and reads from the browser only when the queue is empty.
// The session carries queue, seen keys and next position across pages, so a page that ends early
// can be resumed without losing or repeating hits.
Result<SearchPage> search_using(const BrowserRuntime* runtime, const WebSearchQuery& query, SearchSession& session,
                                const runtime::CancellationToken& token, const SearchTimes& times) {
  const runtime::Deadline deadline(times.page_budget);
  SearchPage page;
  std::size_t budget = 1'024;
  const auto end = [&](PageEnd e) {
    end_page(page, session, e);
    return page;
  };
  for (;;) {
    if (token.is_cancelled()) return fail(AppError::cancelled());
    if (!session.pending.empty()) {
      WebSearchHit& hit = session.pending.front();
      const HitKey key = hit_key(hit.url);
      // Duplicates go before the count is tested, so a leftover duplicate alone does not make a
      // full page claim more results.
      if (session.seen.contains(key)) {
        session.pending.pop_front();
        continue;
      }
      // The hit stays queued, to open the next page.
      if (page.results.size() >= query.count) return end(PageEnd::MoreResults);
      const std::size_t size = TVL_TRY(json::to_text(hit)).size();
      // Each hit costs its JSON size plus one byte for the comma: a 500-byte hit takes the budget
      // from 1,024 to 1,525.
      if (budget + size + 1 > kPageBytes) return end(PageEnd::MoreResults);
      budget += size + 1;
      session.seen.insert(key);
      page.results.push_back(std::move(hit));
      session.pending.pop_front();
      // The flag lives in the session, so leftovers of a shortened answer also mark the later page
      // that shows them.
      if (session.degraded) page.truncated = true;
      continue;
    }
    // The end code set by the last read is reported only now, once its queued hits have been
    // handed out.
    if (!session.next_position) return end(session.end_code);
    // A full page stops here rather than starting a browser for hits it could not hold.
    if (page.results.size() >= query.count) return end(PageEnd::MoreResults);
    if (deadline.expired()) return end(PageEnd::PageTimeout);

    const BingPosition at = *session.next_position;
    Collected got = collect_page(runtime, query.query, at, token, deadline, times);
    if (got.timed_out) {
      // The caller's cancellation takes precedence over the page's time limit.
      if (token.is_cancelled()) return fail(AppError::cancelled());
      return end(PageEnd::PageTimeout);
    }
    if (token.is_cancelled()) return fail(AppError::cancelled());
    if (!got.read) {
      if (got.read.error().kind() == error::Kind::Cancelled) return fail(std::move(got.read).error());
      // The position is kept, so a session that already had an answer can retry the same read
      // through its cursor.
      return end(PageEnd::BingUnavailable);
    }
    BrowserResponse& answer = *got.read;
    if (answer.status == WebSearchStatus::NeedsConfiguration) return end(PageEnd::NeedsConfiguration);
    if (answer.status == WebSearchStatus::Unavailable) {
      if (answer.reason == BrowserReason::QueryRejected) {
        // Clearing the position keeps search_page from issuing a cursor for a query that would be
        // refused again.
        session.next_position.reset();
        return end(PageEnd::QueryRejected);
      }
      return end(PageEnd::BingUnavailable);
    }
    if (answer.results.size() > kMaxHits) return end(PageEnd::BingUnavailable);
    // Set only for an accepted answer; end_page and the saving of cursors depend on it.
    session.received = true;
    session.degraded = answer.truncated;

    const auto& next = answer.next;
    // The next position must move ahead, or the loop could read one place forever. From first 11,
    // row 5, it accepts first 21, row 0 and first 11, row 20. It refuses row 5 as no progress and
    // row 30 as a jump of 25, over the limit of 24.
    const bool forward =
        next && !answer.reason && next->first < kPositionLimit && next->row_offset < kPositionLimit &&
        ((next->first > at.first && next->row_offset == 0) ||
         (next->first == at.first && next->row_offset > at.row_offset && next->row_offset - at.row_offset <= 24));
    if (forward) {
      session.next_position = *next;
      session.end_code = PageEnd::MoreResults;
    } else if (!next && !answer.reason) {
      session.next_position.reset();
      session.end_code = PageEnd::BingExhausted;
    } else {
      // Bad paging stops further reads, but the hits of this answer are still queued below.
      session.next_position.reset();
      session.end_code = PageEnd::InvalidPagination;
    }

    for (auto& hit : answer.results) {
      std::optional<url::Url> address;
      // Oversized addresses are not parsed at all; the normalized form is measured again because
      // it can be longer.
      if (hit.url.size() <= kUrlBytes) address = public_url(hit.url);
      if (!address || address->href().size() > kUrlBytes) {
        page.truncated = true;
        continue;
      }
      std::string title = clean_text(hit.title, 512);
      std::string snippet = clean_text(hit.snippet, 1'536);
      // Any change made by cleaning counts as a shortened answer and marks the pages that show its
      // hits.
      if (title != hit.title || snippet != hit.snippet) session.degraded = true;
      if (title.empty()) continue;
      // The normalized address is stored, so hit_key compares like with like.
      session.pending.push_back(WebSearchHit{std::move(title), address->href(), std::move(snippet)});
    }
  }
}

SearchSessions::Digest query_digest(const WebSearchQuery& query) {
  // White space around the query does not matter to a cursor, and the count is not part of the
  // digest, so it may change between pages.
  return digest_of(utf8::trim_white_space(query.query));
}

}  // namespace

// ---- Records ----

Result<void> json_read(json::Node in, WebSearchHit& out) {
  json::ObjectReader r(in, "WebSearchHit", json::Unknown::Ignore);
  r.required("title", out.title).required("url", out.url).required("snippet", out.snippet);
  return r.finish();
}

void json_write(json::Writer& w, const WebSearchHit& h) {
  w.begin_object().field("title", h.title).field("url", h.url).field("snippet", h.snippet).end_object();
}

Result<void> json_read(json::Node in, BingPosition& out) {
  json::ObjectReader r(in, "BingPosition", json::Unknown::Ignore);
  r.required("first", out.first).required("row_offset", out.row_offset);
  return r.finish();
}

void json_write(json::Writer& w, const BingPosition& p) {
  w.begin_object().field("first", p.first).field("row_offset", p.row_offset).end_object();
}

std::span<const std::string_view> json_variants(WebSearchStatus) { return kStatuses; }
std::span<const std::string_view> json_variants(BrowserReason) { return kReasons; }
std::span<const std::string_view> json_variants(PageEnd) { return kEnds; }
std::string_view message(PageEnd end) { return kMessages[static_cast<std::size_t>(end)]; }

Result<void> json_read(json::Node in, BrowserResponse& out) {
  json::ObjectReader r(in, "BrowserResponse", json::Unknown::Ignore);
  // An answer lacking status, results or truncated fails to parse, which ends the page as
  // BingUnavailable.
  r.required("status", out.status)
      .optional("reason", out.reason)
      .required("results", out.results)
      .required("truncated", out.truncated)
      .optional("next", out.next);
  return r.finish();
}

void json_write(json::Writer& w, const SearchPage& p) {
  w.begin_object()
      .field("provider", std::string_view("bing"))
      .field("status", p.status)
      .field("message", p.message)
      .field("results", p.results)
      .field("truncated", p.truncated)
      .field("untrusted", true)
      .field("next_cursor", p.next_cursor)
      .field("page_end", p.page_end)
      .end_object();
}

// ---- The runtime ----

RuntimeRoot::RuntimeRoot(std::filesystem::path root, std::map<std::string, std::string> environment)
    : root_(std::move(root)), environment_(std::move(environment)) {}

Result<std::filesystem::path> RuntimeRoot::prepare_root(const runtime::CancellationToken& token) const {
  if (token.is_cancelled()) return fail(AppError::cancelled());
  for (const auto& file : {root_ / "bin" / "node", root_ / std::string(kScript)}) {
    std::error_code ec;
    // symlink_status does not follow links, so a linked node or script is refused; a missing file
    // also fails here, without an exception.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec)))
      return fail(AppError::other("内置 MCP 运行时不完整或被重定向，请检查运行时缓存与安装包。").keyed("mcp.runtime_incomplete", {}));
  }
  return root_;
}

process::Command RuntimeRoot::browser_node(const std::filesystem::path& root, std::string_view script) const {
  process::Command command(root / "bin" / "node");
  // The child sees only the variables given to this object, nothing inherited from the
  // application.
  command.env_clear();
  for (const auto& [name, value] : environment_) command.env(name, value);
  // The option must precede the script path; after it, node would hand it to the script.
  command.arg("--no-global-search-paths").arg((root / std::string(script)).string());
  return command;
}

// ---- One page ----

Result<BrowserResponse> fetch_page(const BrowserRuntime& runtime, std::string_view query, BingPosition position,
                                   const runtime::CancellationToken& token, const SearchTimes& times) {
  auto root = runtime.prepare_root(token);
  if (!root) {
    if (root.error().kind() == error::Kind::Cancelled) return fail(std::move(root).error());
    // An unusable runtime becomes an ordinary answer, so the page ends as NeedsConfiguration
    // instead of as a failed read.
    BrowserResponse missing;
    missing.status = WebSearchStatus::NeedsConfiguration;
    return missing;
  }
  process::Command command = runtime.browser_node(*root, kScript);
  command.current_dir(*root / "bin")
      .set_stdin(process::Stdio::Pipe)
      .set_stdout(process::Stdio::Pipe)
      .set_stderr(process::Stdio::Null)
      .new_process_group(true)
      .kill_group_on_exit(true);

  std::string line = TVL_TRY(request_line(query, position));
  if (line.size() > kExchangeBytes) return fail(AppError::invalid("搜索词超过浏览器传输大小限制").keyed("web.query_too_long", {}));
  // Stdin stays open during the exchange, so the newline, not an end of file, marks where the
  // request ends.
  line += '\n';
  if (token.is_cancelled()) return fail(AppError::cancelled());

  process::Child child = TVL_TRY(process::spawn(command));
  process::Pipe in = child.take_stdin();
  process::Pipe out = child.take_stdout();
  // The request is written beside the reading: a script that answers
  // before taking all its input must not stall us on a full pipe. Its
  // stdin stays open until the exchange is over.
  Result<void> wrote;
  std::thread writer([&] { wrote = in.write_all(line); });

  // The script has its own limit; the page budget reaches this call only as a cancelled token.
  const runtime::Deadline deadline(times.script_limit);
  Result<BrowserResponse> outcome = exchange(child, out, deadline, token);
  if (!outcome) {
    // A script being stopped is asked to end (SIGTERM to its group, the
    // browser among it) and gets its grace to exit, then it is killed and
    // reaped; the writer ends with the pipe. A cancelled search (the
    // application quitting) gets a shorter grace, so that the quit ends
    // within two seconds even when the browser ignores the signal.
    auto grace = times.stop_grace;
    // The token is also cancelled when collect_page hits the page deadline, so the shorter grace
    // applies then too.
    if (token.is_cancelled()) grace = std::min(grace, times.cancel_grace);
    (void)child.terminate(grace);
  }
  // The writer uses both the pipe and wrote, so it must finish before either is touched here.
  writer.join();
  in.close();
  // An exchange error is reported first; a write error matters only when there was an answer,
  // which is then refused.
  if (outcome && !wrote) return fail(std::move(wrote).error());
  return outcome;
}

// ---- Searches ----

Result<SearchPage> search(const BrowserRuntime& runtime, const WebSearchQuery& query,
                          const runtime::CancellationToken& token, const SearchTimes& times) {
  if (token.is_cancelled()) return fail(AppError::cancelled());
  TVL_TRY(WebSearchQuery::validate(query));
  // The session ends with this call, so the page never carries a next_cursor, even when more
  // results exist.
  SearchSession session;
  return search_using(&runtime, query, session, token, times);
}

SearchSessions::SearchSessions(const env::Env& env) : env_(env) {}

// The caller must hold mu_. Cursors expire only when save or take runs this, and one stored
// exactly 900 seconds ago is already gone.
void SearchSessions::sweep() {
  const auto now = env_.steady_now();
  std::erase_if(cursors_, [now](const auto& c) { return c.second.stored_at + std::chrono::seconds(900) <= now; });
}

std::string SearchSessions::save(SearchSession session, const Digest& digest) {
  std::lock_guard lock(mu_);
  sweep();
  // At most 16 cursors are kept; expired ones are swept first, so a live one is evicted only when
  // the table is still full.
  if (cursors_.size() >= 16) {
    auto oldest = std::min_element(cursors_.begin(), cursors_.end(), [](const auto& a, const auto& b) {
      return a.second.stored_at < b.second.stored_at;
    });
    cursors_.erase(oldest);
  }
  std::string id = util::random_uuid();
  cursors_.emplace(id, IdleCursor{std::move(session), env_.steady_now(), digest});
  return id;
}

Result<SearchSession> SearchSessions::take(std::string_view id, const Digest& digest) {
  std::lock_guard lock(mu_);
  sweep();
  auto it = cursors_.find(id);
  // One error covers unknown, expired and mismatched cursors. A mismatch leaves the stored cursor
  // in place for its own query.
  if (it == cursors_.end() || it->second.query_digest != digest)
    return fail(AppError::not_found("搜索游标已结束、过期或不属于此搜索词，请重新搜索").keyed("web.cursor_gone", {}));
  SearchSession session = std::move(it->second.session);
  // A cursor works once; the next page gets a new id.
  cursors_.erase(it);
  return session;
}

Result<SearchPage> SearchSessions::search_page(const BrowserRuntime& runtime, const WebSearchQuery& query,
                                               std::optional<std::string_view> cursor,
                                               const runtime::CancellationToken& token, const SearchTimes& times) {
  return search_page(&runtime, query, cursor, token, times);
}

Result<SearchPage> SearchSessions::search_page(const BrowserRuntime* runtime, const WebSearchQuery& query,
                                               std::optional<std::string_view> cursor,
                                               const runtime::CancellationToken& token, const SearchTimes& times) {
  if (token.is_cancelled()) return fail(AppError::cancelled());
  TVL_TRY(WebSearchQuery::validate(query));
  const Digest digest = query_digest(query);
  // The session is moved out, so the search runs without the lock and no other call can use the
  // same cursor meanwhile. If the search returns an error, the session is dropped with it.
  SearchSession session = cursor ? TVL_TRY(take(*cursor, digest)) : SearchSession{};
  SearchPage page = TVL_TRY(search_using(runtime, query, session, token, times));
  // Queued hits alone justify a cursor. A position alone does so only after some answer was
  // received, so a first search that failed outright has to be started anew.
  if (!session.pending.empty() || (session.received && session.next_position))
    page.next_cursor = save(std::move(session), digest);
  return page;
}

}  // namespace tvl::sources::web_search
