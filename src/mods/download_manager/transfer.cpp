// The transfer: request checks, locks, attempts with back-off; within one
// attempt the partial-file scan, the hop loop, the resume checks, the body,
// the verification pass and the commit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "mods/download_manager/engine_impl.h"
#include "mods/sources_http/download_url.h"
#include "platform/http/http.h"
#include "platform/logging/logging.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/sync.h"
#include "platform/util/util.h"

namespace tvl::download {
namespace {

// Hops are counted from 0, so one fetch may send six requests: the first and five redirected ones.
constexpr int kMaxRedirects = 5;

// One permit for the whole process, shared by every manager, whereas `lock_` belongs to a single
// manager and its copies.
runtime::Semaphore& global_download_lock() {
  static runtime::Semaphore lock(1);
  return lock;
}

bool transient_status(int status) { return status >= 500 || status == 408 || status == 429; }

// The error kind decides what transfer() does next: Other is retried, Invalid ends the download. A
// 503 or 429 thus leads to another attempt, a 404 does not.
AppError status_error(int status) {
  auto text = fmt::format("下载返回 HTTP {}", status);
  auto e = transient_status(status) ? AppError::other(std::move(text)) : AppError::invalid(std::move(text));
  return std::move(e).keyed("download.http_status", {{"status", std::to_string(status)}});
}

bool redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The whole text must be digits that fit 64 bits: "600" gives 600, while "", "+600", "600 " and an
// overflowing number give nothing. In accept() nothing means the size is unknown; in
// resume_matches() a length that is present but unreadable refuses the resume.
std::optional<std::uint64_t> decimal(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

// Applied to the request's URL and again to every redirect target, so a redirect cannot lead to an
// address that would have been refused at the start.
Result<url::Url> check_url(TransferKind kind, std::string_view text) {
  if (kind == TransferKind::Source) return sources::http::validate_download_url(text);
  return sources::web_download::validated_endpoint(text);
}

// Describes the open descriptor rather than the path, so check_file() can compare the file being
// written with what the path names now. Only the type bits of the mode are kept.
Result<FileMeta> open_file_meta(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(detail::io_error(errno, "fstat", path));
  return FileMeta{st.st_dev, st.st_ino, st.st_nlink, static_cast<mode_t>(st.st_mode & S_IFMT),
                  static_cast<std::uint64_t>(st.st_size)};
}

std::string weak_digest_warning(std::string_view name) {
  return fmt::format("来源 {} 已匹配，但仅为旧 API 的弱完整性兼容校验，不证明来源真实性或文件安全", name);
}

// What the blocking commit hands back; a Task that fails instead never ran
// to its end.
struct CommitDone {
  Result<void> outcome;
};

}  // namespace

// One try at the download, made afresh for each attempt; what carries over to the next is only
// what lies on disk. run() looks for a partial to continue, then fetch() follows redirects and
// drives the callbacks: accept() judges the final response head and prepares the file, budget and
// digests, chunk() gathers the body and consume() writes it. finish() verifies and commits. The
// reference members belong to transfer(), which outlives the attempt.
struct DownloadManager::Attempt {
  using Report = std::function<void(DownloadPhase, std::uint64_t, std::optional<std::uint64_t>)>;

  const DownloadManager& m;
  const TransferRequest& req;
  const std::filesystem::path& dir;
  const std::string& id;
  const runtime::CancellationToken& token;
  Report report;

  std::optional<Partial> partial;  // the file being written
  bool continuing = false;         // the request asks for the rest of `partial`
  // Set by accept() when the server's answer does not continue the partial; run() then quarantines
  // it and fetches the whole file.
  bool resume_refused = false;
  // True once accept() has set up the partial, the budget and the digests. fetch() needs it to
  // tell a failed connection from a broken body, because only the latter has a partial to keep or
  // discard.
  bool body_started = false;
  std::optional<AppError> own_error;  // a failure of our callbacks, as opposed to the transport's
  // The full size of the file, not of this response: from the server if it gave one, else from the
  // request. Empty means neither is known, and `allowance` then sets the bound.
  std::optional<std::uint64_t> announced;
  // Length of the file so far, including the bytes that were on disk at the start; pieces still in
  // `pending` are not counted.
  std::uint64_t bytes = 0;
  std::uint64_t start = 0;
  // How many bytes this attempt may receive while no size is announced.
  std::uint64_t allowance = 0;
  std::optional<safe_fs::DiskBudget> budget;
  // The digests of `partial`, fed as its bytes are written.
  std::unique_ptr<detail::StreamDigests> digests;

  Result<DownloadArtifact> run();

  Result<std::optional<Partial>> resume();
  Result<void> new_partial(std::optional<std::string> etag);
  Result<void> fetch(const std::string& start_url);
  Result<http::Flow> accept(const http::ResponseHead& head);
  bool resume_matches(const http::ResponseHead& head, std::uint64_t& total) const;
  // The transport's pieces are gathered into chunks of up to kCoalesce
  // bytes; each chunk passes the checks, is written and is reported. The
  // chunk is a buffer of the digests' pool, which they then take as it is.
  std::shared_ptr<std::string> pending;
  // A null buffer and an empty one both count as nothing queued.
  std::size_t pending_size() const { return pending ? pending->size() : 0; }
  env::SteadyClock::time_point pending_since{};
  Result<http::Flow> chunk(std::string_view data);
  Result<http::Flow> drain();
  // `piece`, when given, holds `data` and goes to the digests uncopied.
  Result<http::Flow> consume(std::string_view data, std::shared_ptr<const std::string> piece = nullptr);
  // The partial is still the file opened, in its guarded folder; its state.
  Result<FileMeta> check_file() const;
  void discard() {
    if (partial) m.discard_partial(dir, std::move(*partial));
    partial.reset();
  }
  // A partial without an etag could not be tied to the same version of the file later, so the
  // failure paths discard it instead of keeping it.
  bool resumable() const { return partial && !partial->meta.etag.empty(); }
  AppError broke_off();
  AppError cancelled_body();
  Result<DownloadArtifact> finish();
};

// Scans the request's folder for "<uuid>.json" sidecars with a matching ".part" and returns the
// longest usable partial, opened for writing. Entries whose content does not fit are skipped,
// whereas a failed system call or file check ends the attempt with its error.
Result<std::optional<Partial>> DownloadManager::Attempt::resume() {
  TVL_TRY(m.guard_dir(dir));
  if (token.is_cancelled()) return fail(AppError::cancelled());
  auto dir_fd = TVL_TRY(safe_fs::platform::directory(dir, safe_fs::OnMissing::Fail));
  auto reader = TVL_TRY(safe_fs::platform::DirReader::open(dir_fd.get()));
  std::optional<Partial> candidate;
  auto exists = [&](const std::string& name) -> Result<bool> {
    struct stat st {};
    if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return fail(detail::io_error(errno, "fstatat", dir / name));
  };
  while (true) {
    if (token.is_cancelled()) return fail(AppError::cancelled());
    auto next = reader.next();
    if (!next) break;
    auto entry = TVL_TRY(std::move(*next));
    const std::string& name = entry.name;
    if (!name.ends_with(".json")) continue;
    const std::string stem = name.substr(0, name.size() - 5);
    if (!detail::uuid_text(stem)) continue;
    {
      struct stat st {};
      if (::fstatat(dir_fd.get(), (stem + ".rejected").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    }
    // A sidecar outlives its partial: both the commit and a discard rename the ".part" away and
    // leave the ".json" behind.
    if (!TVL_TRY(exists(stem + ".part"))) continue;
    const auto sidecar = dir / name;
    auto sidecar_meta = TVL_TRY(check_regular(sidecar));
    if (sidecar_meta.size > detail::kSidecarLimit) continue;
    auto file = TVL_TRY(safe_fs::platform::open_regular(sidecar));
    // One byte more than the limit is asked for, so a sidecar that grew after its size was checked
    // shows up as 4097 bytes read and is skipped rather than parsed cut short.
    std::string text(detail::kSidecarLimit + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(detail::io_error(errno, "read", sidecar));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > detail::kSidecarLimit) continue;
    text.resize(got);
    auto meta = json::from_text<PartialMeta>(text);
    if (!meta) continue;
    // The fingerprint ties the partial to this very request, and the stored id must agree with the
    // file's own name, so a copied or renamed sidecar does not count.
    if (meta->fingerprint != id || meta->id != stem) continue;
    // The stored tag must pass strong_etag() unchanged, since it is sent as If-Range and compared
    // with the server's tag.
    if (strong_etag(meta->etag) != std::optional<std::string>(meta->etag)) continue;
    const auto part_path = dir / (stem + ".part");
    auto part_meta = TVL_TRY(check_regular(part_path));
    const std::uint64_t len = part_meta.size;
    // An empty partial saves nothing, and one already at its total leaves no range to ask for:
    // with 1000 of 1000 bytes the request would start at byte 1000, past the end.
    if (len == 0 || (meta->total && len >= *meta->total) || len > req.max_bytes) continue;
    if (candidate && len <= candidate->length) continue;
    auto fd = TVL_TRY(safe_fs::platform::open_transfer(part_path, safe_fs::platform::Transfer::Resume));
    // The size came from the path, before the file was opened; the end of the opened file must
    // agree with it. The seek also leaves the offset at the end of the existing bytes.
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0 || static_cast<std::uint64_t>(end) != len)
      return fail(AppError::denied("下载文件长度在续传扫描期间已变化"));
    candidate = Partial{std::move(*meta), part_path, std::move(fd), len};
  }
  return candidate;
}

// Creates the ".part" and its sidecar under a fresh UUID. `announced` must be set before the call,
// because it is recorded as the total that a later resume is held to. `partial` is assigned only
// after the sidecar is written and synced.
Result<void> DownloadManager::Attempt::new_partial(std::optional<std::string> etag) {
  TVL_TRY(m.guard_dir(dir));
  PartialMeta meta;
  meta.id = util::random_uuid();
  meta.fingerprint = id;
  // A receipt download stores no tag, which makes resumable() false, so its partial is discarded
  // when the body breaks off or is cancelled.
  meta.etag = req.kind == TransferKind::McpReceipt ? std::string() : etag.value_or(std::string());
  meta.total = announced;
  const auto part_path = dir / (meta.id + ".part");
  auto fd = TVL_TRY(safe_fs::platform::open_transfer(part_path, safe_fs::platform::Transfer::Start));
  auto sidecar = TVL_TRY(safe_fs::platform::create_new(dir / (meta.id + ".json")));
  auto text = TVL_TRY(json::to_text(meta));
  TVL_TRY(util::write_all(sidecar.get(), text, "写入下载片段记录失败"));
  TVL_TRY(safe_fs::platform::sync(sidecar.get()));
  partial = Partial{std::move(meta), part_path, std::move(fd), 0};
  return {};
}

// Says whether the response is exactly the missing rest of the same file. For a partial of 400
// bytes out of 1000 it must be a 206 with the stored etag and the range 400-999/1000; a
// Content-Length may be absent but otherwise must be 600. `total` is written only on success.
bool DownloadManager::Attempt::resume_matches(const http::ResponseHead& head, std::uint64_t& total) const {
  if (head.status != 206) return false;
  auto tag = strong_etag(head.headers.get("etag"));
  if (!tag || *tag != partial->meta.etag) return false;
  auto range = content_range(head.headers.get("content-range"));
  if (!range) return false;
  if (range->start != partial->length || range->end != range->total - 1) return false;
  if (partial->meta.total && range->total != *partial->meta.total) return false;
  if (req.expected_size && range->total != *req.expected_size) return false;
  if (auto length = head.headers.get("content-length")) {
    auto n = decimal(length);
    if (!n || *n != range->total - range->start) return false;
  }
  total = range->total;
  return true;
}

// Judges the final head, redirects being handled before it. The order matters: every check on
// status, encoding, size and disk space comes before new_partial(), so a refused response creates
// no file.
Result<http::Flow> DownloadManager::Attempt::accept(const http::ResponseHead& head) {
  std::optional<std::uint64_t> server_size;
  if (continuing) {
    // A server that is only busy proves nothing against the bytes on disk:
    // the attempt is retried and the partial stays resumable.
    if (transient_status(head.status)) return fail(status_error(head.status));
    std::uint64_t total = 0;
    if (!resume_matches(head, total)) {
      // Stopping is not an error here: fetch() returns normally and run() reads the flag.
      resume_refused = true;
      return http::Flow::Stop;
    }
    server_size = total;
  } else {
    // Without a Range in the request only a full 200 will do; a 206 or 204 fails like any other
    // status.
    if (head.status != 200) return fail(status_error(head.status));
    server_size = decimal(head.headers.get("content-length"));
  }
  if (auto encoding = head.headers.get("content-encoding"); encoding && *encoding != "identity")
    return fail(AppError::invalid("下载响应不得使用 Content-Encoding，无法安全验证 Range/大小"));

  if (server_size && *server_size > req.max_bytes) return fail(AppError::invalid("响应超过下载大小限制"));
  if (server_size && req.expected_size && *server_size != *req.expected_size)
    return fail(AppError::invalid("响应大小与来源文件大小不符"));
  announced = server_size ? server_size : req.expected_size;
  const std::uint64_t have = continuing ? partial->length : 0;
  budget = TVL_TRY(safe_fs::DiskBudget::open(dir, *m.env_));
  // Only the missing part needs space: 1000 announced with 400 on disk requires 600. The
  // comparison keeps the subtraction from wrapping when more is on disk than announced.
  if (announced) TVL_TRY(budget->require(*announced > have ? *announced - have : 0));
  // Half of the remaining budget, used only when no size is announced: with 10 GiB remaining, a
  // response of unknown length is stopped after 5 GiB.
  allowance = budget->remaining() / 2;
  if (!continuing) {
    TVL_TRY(new_partial(strong_etag(head.headers.get("etag"))));
    // A continued partial already has its digests from run(), fed with the bytes on disk. A fresh
    // one starts new ones here, which also replaces those left from a refused resume.
    digests = TVL_TRY(detail::StreamDigests::start(m.env_->runtime(), req.hashes));
  }
  bytes = start = partial->length;
  body_started = true;
  report(DownloadPhase::Downloading, bytes, announced);
  return http::Flow::Continue;
}

// Runs before every write and around the verification, because the path can come to name another
// file while the descriptor stays open.
Result<FileMeta> DownloadManager::Attempt::check_file() const {
  TVL_TRY(m.guard_dir(dir));
  auto meta = TVL_TRY(open_file_meta(partial->file.get(), partial->path));
  TVL_TRY(same_file(partial->path, meta));
  return meta;
}

Result<http::Flow> DownloadManager::Attempt::chunk(std::string_view data) {
  if (token.is_cancelled()) return fail(cancelled_body());
  // A piece that would pass a limit is judged on its own, after what came
  // before it, so that none of its bytes is written.
  const std::uint64_t queued = pending_size();
  // The first test rules out a wrap in the sum of the second. With a limit of 1000, 700 bytes
  // written, 200 queued and a piece of 150, the sum is 1050: drain() writes the 200, then
  // consume() gets the 150 alone, sees 1050 and refuses it.
  const bool beyond = bytes > UINT64_MAX - queued - data.size() ||
                      bytes + queued + data.size() > std::min(req.max_bytes, announced.value_or(UINT64_MAX));
  if (beyond || (queued == 0 && data.size() >= detail::kCoalesce)) {
    TVL_TRY(drain());
    return consume(data);
  }
  // Gathering only pays while the network is faster than the checks: a
  // short piece (the transport has caught up) or a piece held for a while
  // is written at once, so a slow download still reports as it goes.
  const auto now = m.env_->steady_now();
  if (queued == 0) {
    pending_since = now;
    // drain() hands the buffer away and leaves null. A buffer that is still here but empty, as
    // after an empty piece, is used again.
    if (!pending) {
      pending = digests->buffer();
      // Room for a chunk just below the mark plus one more piece of up to 16 KiB, so that such a
      // piece causes no reallocation.
      pending->reserve(detail::kCoalesce + detail::kFullPiece);
    }
  }
  pending->append(data);
  // Full pieces of 16 KiB arriving quickly are written together after 32 of them, which make 512
  // KiB; a piece of 3 KiB flushes at once whatever is queued.
  if (pending->size() >= detail::kCoalesce || data.size() < detail::kFullPiece ||
      now - pending_since >= detail::kCoalesceDelay)
    TVL_TRY(drain());
  return http::Flow::Continue;
}

Result<http::Flow> DownloadManager::Attempt::drain() {
  if (pending_size() == 0) return http::Flow::Continue;
  // Moving the pointer empties `pending`, so the next piece starts another buffer while the
  // digests may still be reading this one.
  std::shared_ptr<const std::string> piece = std::move(pending);
  // Refers to the string itself, which stays put when the pointer to it is moved into consume(),
  // so the view made from it remains valid.
  const std::string& bytes = *piece;
  return consume(bytes, std::move(piece));
}

// The order is limits, file identity, disk budget, write, digest, report. The digests come after
// the write, so they see only bytes that were written in full.
Result<http::Flow> DownloadManager::Attempt::consume(std::string_view data, std::shared_ptr<const std::string> piece) {
  const std::uint64_t n = data.size();
  if (bytes > UINT64_MAX - n) return fail(AppError::invalid("下载长度溢出"));
  if (bytes + n > req.max_bytes || (announced && bytes + n > *announced)) {
    bytes += n;
    // Exceeding the size is quarantined rather than retried: the Invalid kind ends the download
    // and the marker keeps the partial from being resumed. The excess piece itself is not written.
    TVL_TRY(m.reject(dir, partial->meta.id, "下载超过预期大小"));
    return fail(AppError::invalid("下载超过预期大小，文件已隔离"));
  }
  bytes += n;
  TVL_TRY(check_file());
  // Counts only what this attempt received, without the bytes that were already on disk.
  if (!announced && bytes - start > allowance) {
    discard();
    return fail(AppError::invalid("无声明大小的响应超过可用空间预算"));
  }
  if (auto charged = budget->charge(n); !charged) {
    discard();
    return fail(std::move(charged.error()));
  }
  if (auto written = util::write_all(partial->file.get(), data, "写入下载片段失败"); !written) {
    // A failed write may have put part of the chunk on disk. Keeping a resumable partial is still
    // sound, because the next attempt takes its length from the file and hashes the bytes from
    // disk again.
    if (!resumable()) discard();
    return fail(std::move(written.error()));
  }
  if (piece) digests->push(std::move(piece));
  else digests->feed(data);
  report(DownloadPhase::Downloading, bytes, announced);
  return http::Flow::Continue;
}

// Picks the error for a body that stopped early. Both texts are of the Other kind, so transfer()
// may try again: from the synced partial when it has an etag, otherwise from the first byte.
AppError DownloadManager::Attempt::broke_off() {
  if (resumable()) {
    if (auto synced = safe_fs::platform::sync(partial->file.get()); !synced) return std::move(synced.error());
    return AppError::other("下载流中断，可安全续传的片段已保留");
  }
  discard();
  return AppError::other("下载流中断；无安全续传标识，已尝试清理未完成片段");
}

// Cancelling works as a pause: a partial with an etag is synced and kept for the next call. Bytes
// still in `pending` are dropped, and the resume asks for them again. A failed sync is only
// logged, since the caller must still see Cancelled.
AppError DownloadManager::Attempt::cancelled_body() {
  if (resumable()) {
    if (auto synced = safe_fs::platform::sync(partial->file.get()); !synced) {
      const auto why = synced.error().debug();
      TVL_LOG(logging::Level::Warn, detail::kLog, {{"error", why}}, "暂停下载后未能同步下载片段");
    }
  } else {
    discard();
  }
  return AppError::cancelled();
}

// Runs one logical request, redirects included. It returns success once a body has ended normally,
// but also when accept() refused a resume, so the caller must look at `resume_refused` before
// going on to finish().
Result<void> DownloadManager::Attempt::fetch(const std::string& start_url) {
  auto current = TVL_TRY(check_url(req.kind, start_url));
  resume_refused = false;
  for (int hops = 0;; ++hops) {
    if (hops > kMaxRedirects) return fail(AppError::invalid("下载重定向次数过多"));
    if (token.is_cancelled()) return fail(AppError::cancelled());
    // Each hop gets its own client, made for the URL of that hop, and its request is built anew,
    // so the Range headers are sent again after a redirect.
    auto client = TVL_TRY(sources::http::pinned_download_client(current, m.options_.read_timeout, m.network_, token));
    auto request = client.request();
    request.header("accept-encoding", "identity");
    if (continuing) {
      // With 400 bytes on disk this asks for "bytes=400-". If-Range makes the server send the
      // whole file instead when the tag no longer matches, and resume_matches() then refuses that
      // 200.
      request.header("range", fmt::format("bytes={}-", partial->length));
      request.header("if-range", partial->meta.etag);
    }
    std::optional<url::Url> next;
    own_error.reset();
    // Remembers a callback's error while also handing it to the transport, so fetch() can return
    // it in its original kind whatever the transport reports.
    auto keep = [this](AppError e) -> AppError {
      own_error = e;
      return e;
    };
    auto on_head = [&](const http::ResponseHead& head) -> Result<http::Flow> {
      if (token.is_cancelled()) return fail(keep(AppError::cancelled()));
      if (redirect_status(head.status)) {
        auto location = head.headers.get("location");
        const auto visible = [](std::string_view s) {
          for (unsigned char c : s)
            if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
          return true;
        };
        if (!location || !visible(*location))
          return fail(keep(AppError::invalid("下载重定向没有有效 Location")));
        // A relative Location is resolved against the URL of the current hop, not the one the
        // download started with.
        auto target = current.join(*location);
        if (!target) return fail(keep(AppError::invalid("下载重定向 URL 无效")));
        auto checked = check_url(req.kind, target->href());
        if (!checked) return fail(keep(std::move(checked.error())));
        next = std::move(*checked);
        // Stops this response without an error; `next` tells the code after the stream to go round
        // again.
        return http::Flow::Stop;
      }
      auto flow = accept(head);
      if (!flow) return fail(keep(std::move(flow.error())));
      return *flow;
    };
    auto on_chunk = [&](std::string_view data) -> Result<http::Flow> {
      auto flow = chunk(data);
      if (!flow) return fail(keep(std::move(flow.error())));
      return *flow;
    };
    auto streamed = client.stream(std::move(request), on_head, on_chunk, token);
    // Looked at before the transport's own result: the kind of this error decides whether
    // transfer() retries, and the general network error below would hide it.
    if (own_error) return fail(std::move(*own_error));
    if (!streamed) {
      if (body_started) {
        if (streamed.error().is(error::Kind::Cancelled) || token.is_cancelled()) return fail(cancelled_body());
        // What arrived before the break is kept, so a resume continues after it.
        TVL_TRY(drain());
        return fail(broke_off());
      }
      if (streamed.error().is(error::Kind::Cancelled) || token.is_cancelled()) return fail(AppError::cancelled());
      // Nothing has been written for this response yet, so there is no new partial to tidy up, and
      // the Other kind allows a retry.
      return fail(AppError::other("下载网络请求失败"));
    }
    if (next) {
      current = std::move(*next);
      continue;
    }
    // The last pieces may still be queued below the flush mark; without this they would be missing
    // from the file and from `bytes`, which finish() compares with the announced size.
    if (body_started) TVL_TRY(drain());
    return {};
  }
}

// Drives the attempt from the scan to the commit. A receipt download never scans, as its folder is
// new and its partials carry no etag.
Result<DownloadArtifact> DownloadManager::Attempt::run() {
  if (req.kind != TransferKind::McpReceipt) partial = TVL_TRY(resume());
  continuing = partial.has_value();

  if (req.expected_size) {
    // Taking the smaller value keeps the subtraction below from wrapping: a partial of 1200 bytes
    // for an expected 1000 counts as 1000 and needs no further space.
    const std::uint64_t have = partial ? std::min(partial->length, *req.expected_size) : 0;
    auto available = TVL_TRY(safe_fs::available_data_space(dir, *m.env_));
    safe_fs::DiskBudget fresh(dir, available, safe_fs::kRecheckBytes, *m.env_);
    TVL_TRY(fresh.require(*req.expected_size - have));
  }

  // The bytes already on disk are hashed once, before the request, so that
  // no connection idles while they are read.
  if (continuing) {
    digests = TVL_TRY(detail::StreamDigests::start(m.env_->runtime(), req.hashes));
    TVL_TRY(digests->feed_file(partial->file.get(), partial->length, token));
  }

  TVL_TRY(fetch(req.url));
  if (resume_refused) {
    // The marker comes first, so that the refused partial is out of later scans before the full
    // download begins. With `continuing` false the second fetch() sends no Range, and accept()
    // cannot refuse a resume again.
    TVL_TRY(m.reject(dir, partial->meta.id, "续传验证失败，片段已保留"));
    partial.reset();
    continuing = false;
    TVL_TRY(fetch(req.url));
  }
  return finish();
}

// Turns a completed body into an artifact: sync, compare lengths, collect the digests, check
// header and hashes, then rename. Failures differ in what they leave: a short file stays for a
// retry, a wrong header or hash is quarantined, and a cancellation before the commit discards the
// partial even if it has an etag.
Result<DownloadArtifact> DownloadManager::Attempt::finish() {
  TVL_TRY(safe_fs::platform::sync(partial->file.get()));
  // Needed because a stream can end without an error and still be short. The Other kind lets
  // transfer() retry.
  if (announced && bytes != *announced) return fail(AppError::other("下载未达到预期大小，片段已保留"));
  report(DownloadPhase::Verifying, bytes, bytes);
  // The digests were fed every byte written; the file must hold exactly those.
  const FileMeta meta = TVL_TRY(check_file());
  // Three counts must agree: the file's size, the bytes accounted for and the bytes hashed.
  // Otherwise the digests would describe something other than the file on disk.
  if (meta.size != bytes || digests->count() != bytes) return fail(AppError::denied("完整性校验期间下载文件长度已变化"));
  if (token.is_cancelled()) {
    discard();
    return fail(AppError::cancelled());
  }
  auto hashed = digests->finish(token);
  if (!hashed) {
    if (hashed.error().is(error::Kind::Cancelled)) discard();
    return fail(std::move(hashed.error()));
  }
  // Source downloads skip the header check; the other two kinds compare the first bytes, up to 8,
  // with the archive type of the request.
  if (req.kind != TransferKind::Source &&
      !req.archive.matches(std::span<const std::uint8_t>(hashed->header.data(), hashed->header_len))) {
    TVL_TRY(m.reject(dir, partial->meta.id, "网页下载的文件头与归档类型不匹配"));
    return fail(AppError::invalid("网页下载的文件头与归档类型不匹配；片段已隔离"));
  }
  // A hash that was not requested never mismatches, while one that was requested but not computed
  // always does.
  const auto mismatch = [](const std::optional<std::string>& wanted, const std::optional<std::string>& got) {
    return wanted && (!got || !detail::same_digest(*got, *wanted));
  };
  if (mismatch(req.hashes.sha256, hashed->sha256) || mismatch(req.hashes.sha512, hashed->sha512) ||
      mismatch(req.hashes.sha1, hashed->sha1) || mismatch(req.hashes.md5, hashed->md5)) {
    TVL_TRY(m.reject(dir, partial->meta.id, "来源 hash 校验失败"));
    return fail(AppError::invalid("下载 hash 校验失败；可疑文件已隔离，不允许自动安装"));
  }

  // Waiting for the digests takes time in which the path may have changed, so the identity is
  // checked once more before the commit.
  TVL_TRY(check_file());
  const auto final_path = dir / (partial->meta.id + "-" + req.filename);
  if (token.is_cancelled()) {
    discard();
    return fail(AppError::cancelled());
  }
  // From here on the commit is not given up: once started it finishes.
  auto commit = [path = partial->path, final_path, length = bytes,
                 file = std::move(partial->file)]() mutable -> CommitDone {
    // Runs on the blocking pool and repeats the identity and length checks right beside the
    // rename, so that what gets the final name is the file that was verified. Its result is
    // wrapped in CommitDone, which keeps a failed check apart from a task that did not finish.
    auto run = [&]() -> Result<void> {
      auto identity = TVL_TRY(safe_fs::platform::identity(path));
      if (!identity) return fail(AppError::denied("下载片段已被移动或替换"));
      TVL_TRY(safe_fs::platform::verify_regular_at(file.get(), path));
      struct stat st {};
      if (::fstat(file.get(), &st) != 0) return fail(detail::io_error(errno, "fstat", path));
      if (static_cast<std::uint64_t>(st.st_size) != length) return fail(AppError::denied("验证后的下载文件长度已变化"));
      TVL_TRY(safe_fs::platform::rename(path, final_path, identity));
      file.reset();
      return {};
    };
    return CommitDone{run()};
  };
  auto done = m.env_->runtime().spawn_blocking(std::move(commit)).get();
  if (!done) return fail(AppError::other("下载文件提交任务未完成"));
  TVL_TRY(std::move(done->outcome));

  DownloadArtifact artifact;
  artifact.id = partial->meta.id;
  artifact.path = final_path;
  artifact.filename = req.filename;
  artifact.size = bytes;
  artifact.sha256 = hashed->sha256;
  artifact.sha512 = hashed->sha512;
  // Reaching this point means that every requested hash matched, so the presence of a SHA-256 or
  // SHA-512 is enough. SHA-1 and MD5 do not count and add a warning instead.
  artifact.integrity_verified = req.hashes.sha256.has_value() || req.hashes.sha512.has_value();
  // Fixed values: even a matching strong hash does not lift the review or permit an automatic
  // install.
  artifact.requires_review = true;
  artifact.auto_install_allowed = false;
  artifact.warnings = req.warnings;
  if (req.hashes.sha1) artifact.warnings.push_back(weak_digest_warning("SHA-1"));
  if (req.hashes.md5) artifact.warnings.push_back(weak_digest_warning("MD5"));
  if (!artifact.integrity_verified)
    artifact.warnings.emplace_back("没有来源 SHA-256/SHA-512；本地计算的 hash 不证明来源真实性");
  if (suspicious_name(req.filename)) artifact.warnings.emplace_back("此文件类型可能包含可执行代码，需要人工审查");
  artifact.warnings.emplace_back("下载完成后必须审查归档路径、内容和安装计划");
  return artifact;
}

// Checks the request, takes the locks, prepares the folder and then runs attempts until one
// succeeds, fails for good or is cancelled. URL, name and hashes are checked first, so a bad
// request neither waits for a lock nor creates a folder.
Result<DownloadArtifact> DownloadManager::transfer(const TransferRequest& request, const ProgressFn& progress,
                                                   const runtime::CancellationToken& token) const {
  TVL_TRY(check_url(request.kind, request.url));
  TVL_TRY(safe_filename(request.filename));
  TVL_TRY(sources::FileHashes::validate(request.hashes));
  if (request.expected_size && *request.expected_size > request.max_bytes)
    return fail(AppError::invalid("文件超过下载大小限制"));
  const std::string id = download_id(request);

  if (token.is_cancelled()) return fail(AppError::cancelled());
  // The manager's lock is taken before the process-wide one, and both stay in scope through all
  // attempts and back-off waits, so downloads run one at a time.
  auto own = lock_->acquire(token);
  if (!own) return fail(runtime::to_app_error(own.error()));
  const auto dir = root_ / id;
  // The root is proved first, so that a root replaced by a link gives the
  // guard's answer instead of the no-follow walk's bare I/O error.
  TVL_TRY(guard_root());
  if (auto made = safe_fs::platform::create_dir(dir); !made) {
    const auto* io = made.error().io_error();
    // An existing folder is the normal case when the same request was made before; its partials
    // are what resume() looks for. guard_dir() below then proves that it is a real directory.
    if (!io || io->code != std::errc::file_exists) return fail(std::move(made.error()));
  }
  TVL_TRY(guard_dir(dir));
  if (token.is_cancelled()) return fail(AppError::cancelled());
  auto global = global_download_lock().acquire(token);
  if (!global) return fail(runtime::to_app_error(global.error()));

  std::uint32_t n = 1;
  const auto emit = [&](DownloadPhase phase, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    if (progress) progress(DownloadProgress{id, phase, downloaded, total, n});
  };
  for (;; ++n) {
    emit(DownloadPhase::Connecting, 0, request.expected_size);
    // A new Attempt each time, so flags, counters and digests start clean and progress is
    // recovered from the disk alone.
    Attempt attempt{*this, request, dir, id, token, emit};
    auto outcome = attempt.run();
    if (outcome) {
      emit(DownloadPhase::Completed, outcome->size, outcome->size);
      return outcome;
    }
    AppError error = std::move(outcome.error());
    if (error.is(error::Kind::Cancelled)) {
      emit(DownloadPhase::Cancelled, 0, request.expected_size);
      return fail(std::move(error));
    }
    // Only the Other kind is worth repeating. With `max_attempts` at 3, failures of attempts 1 and
    // 2 are followed by a wait and a new try, and the failure of attempt 3 is final.
    if (error.is(error::Kind::Other) && n < options_.max_attempts) {
      emit(DownloadPhase::Retrying, 0, request.expected_size);
      // The wait ends early when the token fires, so cancelling during a back-off does not start
      // another attempt.
      if (!detail::wait_on_clock(*env_, detail::backoff(options_.retry_delay, n), token)) {
        emit(DownloadPhase::Cancelled, 0, request.expected_size);
        return fail(AppError::cancelled());
      }
      continue;
    }
    // The report names the attempt that failed, which is what a reader of
    // the progress stream can match against the "connecting" before it.
    emit(DownloadPhase::Failed, 0, request.expected_size);
    return fail(std::move(error));
  }
}

}  // namespace tvl::download
