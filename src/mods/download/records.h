#pragma once
// tvl::download records and rules — the plain records of the download
// engine and the pure rules every download step applies to names, headers
// and files.
//
// `DownloadArtifact` is a finished, verified download; `DownloadProgress`
// one progress report; `PartialMeta` the sidecar that lets an interrupted
// download be resumed. `safe_filename` is the one rule for a download's file
// name: a caller uses the name exactly or gets an error, never a cleaned-up
// variant. The header rules read what a server says about a resumed
// response; the two file checks prove that the file being written or hashed
// is still the plain, single-link file the engine made.
//
// Everything here is synchronous and stateless; any thread may call it (the
// file checks from the blocking pool: they read metadata).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::download {

struct DownloadArtifact {
  std::string id;  // the partial's id, not the download id
  std::filesystem::path path;
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex, computed locally
  std::string sha512;
  bool integrity_verified = false;
  bool requires_review = true;
  bool auto_install_allowed = false;
  std::vector<std::string> warnings;  // zh-CN, in the order added

  // The artifact with `path` in the form shown to users.
  DownloadArtifact into_user_paths() &&;
  bool operator==(const DownloadArtifact&) const = default;
};
// As an object of the ten keys.
void json_write(json::Writer& w, const DownloadArtifact& a);
// The ten keys into an object the caller has opened (the download receipt
// and the catalog record embed the artifact this way).
void write_fields(json::Writer& w, const DownloadArtifact& a);
// Binds the ten keys, all required, on the enclosing record's reader; the
// other keys stay the enclosing record's.
void read_fields(json::ObjectReader& r, DownloadArtifact& a);

enum class DownloadPhase { Connecting, Downloading, Retrying, Verifying, Completed, Cancelled, Failed };
std::span<const std::string_view> json_variants(DownloadPhase);

struct DownloadProgress {
  std::string id;  // the download id
  DownloadPhase phase = DownloadPhase::Connecting;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::uint32_t attempt = 1;
  bool operator==(const DownloadProgress&) const = default;
};
void json_write(json::Writer& w, const DownloadProgress& p);

struct PartialMeta {
  std::string id;           // random UUID, the stem of the partial's files
  std::string fingerprint;  // the download id the bytes belong to
  std::string etag;         // strong tag with its quotes, or empty
  std::optional<std::uint64_t> total;
  bool operator==(const PartialMeta&) const = default;
};
// Object form or a four-element array; `total` may be left out of the
// object form; unknown keys are refused.
Result<void> json_read(json::Node in, PartialMeta& out);
void json_write(json::Writer& w, const PartialMeta& m);

// What the file checks remember of a file.
struct FileMeta {
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  mode_t type = 0;  // the S_IFMT bits
  std::uint64_t size = 0;
  bool operator==(const FileMeta&) const = default;
};

struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive, as in HTTP
  std::uint64_t total = 0;
  bool operator==(const ContentRange&) const = default;
};

AppError denied(std::string_view text);
AppError invalid(std::string_view text);

// One plain file name of at most 180 bytes: no "/" or "\", not starting
// with ".", and accepted by paths::safe_join (whose error is passed on).
// Else Invalid "下载文件名必须是单个普通文件名".
Result<void> safe_filename(std::string_view name);
// True unless the name ends in .zip, .7z, .rar, .gz, .xz or .bz2 (any case).
bool suspicious_name(std::string_view name);
// The strong entity tag of an ETag header, quotes included, or none (weak
// tags and anything outside the tag characters).
std::optional<std::string> strong_etag(std::optional<std::string_view> header);
// "bytes start-end/total" with start <= end < total; Invalid otherwise.
Result<ContentRange> content_range(std::optional<std::string_view> header);
// The metadata of a regular file with exactly one link, read without
// following a final link; Denied "下载缓存不得是链接或特殊文件" or
// "下载缓存不得是硬链接"; Io when it cannot be read.
Result<FileMeta> check_regular(const std::filesystem::path& path);
// The path is still the file `expected` describes: Denied "下载文件已被替换"
// when it is another file, "下载文件已变化" when its size changed.
Result<void> same_file(const std::filesystem::path& path, const FileMeta& expected);

}  // namespace tvl::download
