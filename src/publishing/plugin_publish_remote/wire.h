#pragma once
// tvl::plugin_publish_remote wire: the legacy work-upload exchange as the
// application reads it. The maker site's records (snake_case, any key
// order, unknown keys ignored, repeated and missing required keys refused,
// an array of the values in field order accepted), the remote side of the
// legacy flow with its only implementation, whose calls are limited to six
// tools, the address of an upload part, and the three decisions on the
// site's answers. Every unreadable answer is the uncertain-outcome error.
//
// Threads: blocking; the blocking pool. Locks: none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/http/http.h"
#include "platform/runtime/cancellation.h"
#include "publishing/plugin_publish/preview.h"
#include "publishing/plugin_publish_remote/connection.h"

namespace tvl::plugin_publish_remote {

struct UploadedFile {
  std::int64_t id = 0;
  std::string original_name;
  std::string content_type;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string status;
};
Result<void> json_read(json::Node in, UploadedFile& out);

struct Safety {
  bool blocked = false;
  bool manually_reviewed = false;
  std::string scan_state;
  std::string verdict;
  std::string vt_state;
  std::string vt_verdict;
};
Result<void> json_read(json::Node in, Safety& out);

struct UploadStatus {
  UploadedFile file;
  std::uint64_t part_size = 0;
  std::uint64_t uploaded_bytes = 0;
  std::uint64_t next_part_number = 0;
  std::uint64_t next_part_bytes = 0;
  std::optional<std::string> next_part_path;
  std::string upload_method;
  std::optional<Safety> safety;
};
Result<void> json_read(json::Node in, UploadStatus& out);

struct OwnAttachment {
  std::int64_t file_id = 0;
  std::string name;
  std::uint64_t size_bytes = 0;
  std::string visibility;
  std::string version_type;
};
Result<void> json_read(json::Node in, OwnAttachment& out);

struct OwnWork {
  std::int64_t id = 0;
  std::string status;
  std::string title;
  std::string summary;
  std::string mod_version;
  std::optional<std::vector<OwnAttachment>> files;
};
Result<void> json_read(json::Node in, OwnWork& out);

struct OwnWorks {
  std::optional<std::vector<OwnWork>> items;
  // The id of the one published work that carries the uploaded file and
  // matches the package; none on any doubt (no list, 20 or more works, a
  // shared file id, a mismatch).
  static std::optional<std::int64_t> matching_work(OwnWorks works, std::int64_t file_id,
                                                   const plugin_publish::PublicPackage& package);
};
Result<void> json_read(json::Node in, OwnWorks& out);

// The remote side of the legacy flow.
class Remote {
 public:
  virtual ~Remote() = default;
  virtual Result<json::Value> call(std::string_view tool, json::Value arguments,
                                   const runtime::CancellationToken& token) const = 0;
  virtual Result<void> put(std::string_view upload_path, std::string_view bytes,
                           const runtime::CancellationToken& token) const = 0;
};

// The legacy tools; every other name is refused.
inline constexpr std::string_view kLegacyTools[] = {"list_works",      "get_upload_status", "create_upload",
                                                    "start_upload",    "complete_upload",   "publish_work"};
inline constexpr std::uint64_t kLegacyArgumentLimit = 262'144;

// The HTTP client settings of part uploads: redirects off, no retries,
// connect 10 s, request 30 s.
http::Request upload_request();
// The client of part uploads (the HTTP client never retries and follows no
// redirect). Cannot fail to build here; kept for the flow's shape.
Result<http::Client> upload_client();

class Transport final : public Remote {
 public:
  Transport(PublicationMcp mcp, http::Client uploads) : mcp_(std::move(mcp)), uploads_(std::move(uploads)) {}
  // Denied "发布流程不能调用其它远程工具" before anything is sent for a tool
  // outside the list; then the call (262,144-byte argument limit) and the
  // legacy reading of its result.
  Result<json::Value> call(std::string_view tool, json::Value arguments,
                           const runtime::CancellationToken& token) const override;
  // One PUT of a part: 2xx is success, anything else `failed()`.
  Result<void> put(std::string_view upload_path, std::string_view bytes,
                   const runtime::CancellationToken& token) const override;

 private:
  PublicationMcp mcp_;
  http::Client uploads_;
};

// A tool's payload read as `T`; unreadable is `failed()`.
template <typename T>
Result<T> call(const Remote& remote, std::string_view tool, json::Value arguments,
               const runtime::CancellationToken& token) {
  auto payload = TVL_TRY(remote.call(tool, std::move(arguments), token));
  auto record = json::from_value<T>(payload);
  if (!record) return std::unexpected(failed());
  return std::move(*record);
}

// "/api/v1/uploads/<id>/multipart/<part>" (both canonical positive 64-bit
// decimals) resolved against the site's endpoint; Denied
// "拒绝非同源、安全 API 路径的上传地址" otherwise.
Result<std::string> upload_url(std::string_view upload_path, const plugin_publish::MakerSite& site);

// The status describes the package's archive (with `expected_file_id` when
// given); `failed()` otherwise.
Result<void> identity(const UploadStatus& status, const plugin_publish::PublicPackage& package,
                      std::optional<std::int64_t> expected_file_id);
// Whether the uploaded archive is ready and cleared; Denied
// "Brennix安全扫描阻止此适配包发布" for a blocked one.
Result<bool> distributable(const UploadStatus& status, const plugin_publish::PublicPackage& package);

}  // namespace tvl::plugin_publish_remote
