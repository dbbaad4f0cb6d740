// The legacy wire: records, the legacy transport, upload addresses and the
// decisions on the site's answers.
#include "publishing/plugin_publish_remote/wire.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/url/url.h"

namespace tvl::plugin_publish_remote {

using namespace std::chrono_literals;

// The chained calls hand back the reader, not a result, so a problem with a field comes out only
// at finish. The other json_read functions here work the same way.
Result<void> json_read(json::Node in, UploadedFile& out) {
  json::ObjectReader r(in, "UploadedFile", json::Unknown::Ignore);
  r.required("id", out.id)
      .required("original_name", out.original_name)
      .required("content_type", out.content_type)
      .required("size_bytes", out.size_bytes)
      .required("sha256", out.sha256)
      .required("status", out.status);
  return r.finish();
}

Result<void> json_read(json::Node in, Safety& out) {
  json::ObjectReader r(in, "Safety", json::Unknown::Ignore);
  r.required("blocked", out.blocked)
      .required("manually_reviewed", out.manually_reviewed)
      .required("scan_state", out.scan_state)
      .required("verdict", out.verdict)
      .required("vt_state", out.vt_state)
      .required("vt_verdict", out.vt_verdict);
  return r.finish();
}

// The two optional fields stay empty when absent. A missing safety part does not make the answer
// unreadable; distributable takes it as not yet cleared.
Result<void> json_read(json::Node in, UploadStatus& out) {
  json::ObjectReader r(in, "UploadStatus", json::Unknown::Ignore);
  r.required("file", out.file)
      .required("part_size", out.part_size)
      .required("uploaded_bytes", out.uploaded_bytes)
      .required("next_part_number", out.next_part_number)
      .required("next_part_bytes", out.next_part_bytes)
      .optional("next_part_path", out.next_part_path)
      .required("upload_method", out.upload_method)
      .optional("safety", out.safety);
  return r.finish();
}

Result<void> json_read(json::Node in, OwnAttachment& out) {
  json::ObjectReader r(in, "OwnAttachment", json::Unknown::Ignore);
  r.required("file_id", out.file_id)
      .required("name", out.name)
      .required("size_bytes", out.size_bytes)
      .required("visibility", out.visibility)
      .required("version_type", out.version_type);
  return r.finish();
}

// A work listed without files still reads, but it can never be the match, since matching_work
// looks for the file id among the attachments.
Result<void> json_read(json::Node in, OwnWork& out) {
  json::ObjectReader r(in, "OwnWork", json::Unknown::Ignore);
  r.required("id", out.id)
      .required("status", out.status)
      .required("title", out.title)
      .required("summary", out.summary)
      .required("mod_version", out.mod_version)
      .optional("files", out.files);
  return r.finish();
}

Result<void> json_read(json::Node in, OwnWorks& out) {
  json::ObjectReader r(in, "OwnWorks", json::Unknown::Ignore);
  r.optional("items", out.items);
  return r.finish();
}

std::optional<std::int64_t> OwnWorks::matching_work(OwnWorks works, std::int64_t file_id,
                                                    const plugin_publish::PublicPackage& package) {
  // The caller asks for at most 20 works, so a list of 20 may be cut short and could hide a second
  // work with the same file. Nineteen works are examined, twenty give no answer.
  if (!works.items || works.items->size() >= 20) return std::nullopt;
  const auto carries = [file_id](const OwnWork& w) {
    return w.files && std::any_of(w.files->begin(), w.files->end(),
                                  [file_id](const OwnAttachment& a) { return a.file_id == file_id; });
  };
  auto& items = *works.items;
  const auto found = std::find_if(items.begin(), items.end(), carries);
  // The work must hold this file as its sole attachment, which also makes front() below the
  // attachment that was searched for.
  if (found == items.end() || found->files->size() != 1) return std::nullopt;
  // The search goes on after the first hit: two works with the same file id leave open which one
  // the record published.
  if (std::any_of(std::next(found), items.end(), carries)) return std::nullopt;
  const auto& w = *found;
  const auto& a = w.files->front();
  // Every field is compared with the package, so a work that carries the file but was edited on
  // the site, for instance in its summary, does not count.
  const bool match = w.id > 0 && w.status == package.work_status && w.title == package.title &&
                     w.summary == package.summary && w.mod_version == package.version &&
                     a.name == package.archive_name && a.size_bytes == package.archive_size &&
                     a.visibility == "public" && a.version_type == "latest";
  if (!match) return std::nullopt;
  return w.id;
}

http::Request upload_request() {
  http::Request req;
  req.connect_timeout = 10s;
  req.total_timeout = 30s;
  return req;
}

Result<http::Client> upload_client() { return http::Client(); }

Result<json::Value> Transport::call(std::string_view tool, json::Value arguments,
                                    const runtime::CancellationToken& token) const {
  if (std::find(std::begin(kLegacyTools), std::end(kLegacyTools), tool) == std::end(kLegacyTools)) {
    // fault: the publication flow names its tools itself
    return std::unexpected(AppError::denied("发布流程不能调用其它远程工具"));
  }
  auto result = TVL_TRY(mcp_.call_tool(tool, arguments, token, kLegacyArgumentLimit));
  return parse_result(result, mcp_.api_key());
}

// Builds the address, attaches the key, sends once and then clears the header values. The body is
// a copy of the bytes, so each call needs memory for one whole part.
Result<void> Transport::put(std::string_view upload_path, std::string_view bytes,
                            const runtime::CancellationToken& token) const {
  auto req = upload_request();
  req.method = "PUT";
  // The address is settled before the key is copied anywhere, so a refused path returns without a
  // bearer string having been built.
  req.url = TVL_TRY(upload_url(upload_path, mcp_.site()));
  std::string bearer = "Bearer ";
  bearer.append(mcp_.api_key());
  req.header("Authorization", bearer, true);
  // The request holds its own copy by now; this one is no longer needed.
  settings::wipe(bearer);
  req.header("Content-Type", "application/octet-stream");
  req.body = std::string(bytes);
  req.max_body_bytes = 64 * 1024;
  auto answer = uploads_.send(req, token);
  // Done before the first return below, so that cancellation and failure leave no key in the
  // request either.
  for (auto& h : req.headers) settings::wipe(h.value);
  // Comes before the answer is looked at: once the token is cancelled the result is Cancelled,
  // even if the site answered 2xx.
  if (token.is_cancelled()) return std::unexpected(AppError::cancelled());
  if (!answer) return std::unexpected(remote_error(answer.error()));
  if (answer->status < 200 || answer->status > 299) return std::unexpected(failed());
  return {};
}

namespace {

// Accepts only the exact text that the number prints as. "12" passes; "012" parses to 12 but
// prints differently, "12a" leaves a rest, "+12" and an empty text do not parse, and a value
// beyond 64 bits sets ec.
bool canonical_positive(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0 && std::to_string(value) == text;
}

}  // namespace

Result<std::string> upload_url(std::string_view upload_path, const plugin_publish::MakerSite& site) {
  std::vector<std::string_view> pieces;
  // Cuts at every slash and keeps empty pieces. "/api/v1/uploads/12/multipart/3" gives seven: an
  // empty one, "api", "v1", "uploads", "12", "multipart", "3". A trailing slash adds an eighth and
  // is refused, and a query after the part number fails the digit check.
  for (std::size_t start = 0;;) {
    const auto slash = upload_path.find('/', start);
    pieces.push_back(upload_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const bool ok = pieces.size() == 7 && pieces[0].empty() && pieces[1] == "api" && pieces[2] == "v1" &&
                  pieces[3] == "uploads" && canonical_positive(pieces[4]) && pieces[5] == "multipart" &&
                  canonical_positive(pieces[6]);
  if (!ok)
    return std::unexpected(
        AppError::denied("拒绝非同源、安全 API 路径的上传地址").keyed("publication.upload_url_refused", {}));
  // The path begins with a single slash, so the join replaces the endpoint's own path and keeps
  // its scheme, host and port.
  auto base = url::Url::parse(site.endpoint);
  if (!base) return std::unexpected(failed());
  auto joined = base->join(upload_path);
  if (!joined) return std::unexpected(failed());
  return std::string(joined->href_without_fragment());
}

Result<void> identity(const UploadStatus& status, const plugin_publish::PublicPackage& package,
                      std::optional<std::int64_t> expected_file_id) {
  const auto& f = status.file;
  // The hash may still be empty at this stage, but one that is given must be the package's. More
  // uploaded bytes than the file's size are refused in any state.
  const bool ok = (!expected_file_id || f.id == *expected_file_id) && f.id > 0 &&
                  f.original_name == package.archive_name && f.content_type == "application/zip" &&
                  f.size_bytes == package.archive_size && status.uploaded_bytes <= f.size_bytes &&
                  (f.sha256.empty() || f.sha256 == package.archive_sha256);
  if (!ok) return std::unexpected(failed());
  if (f.status == "pending" || f.status == "uploading") return {};
  // A ready file has to prove itself in full. With an archive of 1000 bytes and 400 uploaded,
  // "uploading" is accepted above, while "ready" fails here, as does any status not named.
  if (f.status == "ready" && f.sha256 == package.archive_sha256 && status.uploaded_bytes == f.size_bytes) return {};
  return std::unexpected(failed());
}

Result<bool> distributable(const UploadStatus& status, const plugin_publish::PublicPackage& package) {
  // The status's own id is passed as the expected one, so this repeats the checks on the archive
  // but ties it to no particular upload; a caller that knows the id calls identity itself first.
  TVL_TRY(identity(status, package, status.file.id));
  if (status.file.status != "ready" || !status.safety) return false;
  const auto& s = *status.safety;
  // Stands before the manual review is looked at, so a review does not lift a block.
  if (s.blocked)
    return std::unexpected(AppError::denied("Brennix安全扫描阻止此适配包发布").keyed("publication.scan_blocked", {}));
  const auto alarming = [](std::string_view v) {
    return v == "unsafe" || v == "blocked" || v == "malicious" || v == "suspicious";
  };
  // One alarming verdict from either source outweighs a "clean" from the other; only a manual
  // review turns the answer to true.
  if (alarming(s.verdict) || alarming(s.vt_verdict)) return s.manually_reviewed;
  if (s.manually_reviewed) return true;
  // Must precede the verdict test: a skipped scan gives false even when a verdict reads "clean".
  if (s.scan_state == "skipped") return false;
  // One source is enough, but vt_verdict counts only once vt_state is "complete".
  return s.verdict == "clean" || (s.vt_state == "complete" && s.vt_verdict == "clean");
}

}  // namespace tvl::plugin_publish_remote
