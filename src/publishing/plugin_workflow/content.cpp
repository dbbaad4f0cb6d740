/*
 * Moves an adapter package between its three forms: a folder on disk, a `Content` record with
 * hashes, and a parsed game package. A read from disk passes `validate_package_directory` first,
 * then `read_text` once per file, and `Content::make` hashes the strings it was given. The JSON
 * functions carry stored hashes along without comparing them, so a record from storage proves
 * nothing until `Content::package` has hashed its texts again. Nothing is kept between calls; the
 * engine is needed for the path checks.
 */
#include "publishing/plugin_workflow/content.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/util/util.h"
#include "publishing/plugin_workflow/paths.h"

namespace tvl::plugin_workflow {

PackageHashes PackageHashes::of(std::string_view adapter_json, std::string_view skill_markdown) {
  return {util::sha256_bytes(adapter_json), util::sha256_bytes(skill_markdown)};
}

Result<void> json_read(json::Node in, PackageHashes& out) {
  json::ObjectReader r(in, "PackageHashes");
  r.required("adapterSha256", out.adapter_sha256).required("skillSha256", out.skill_sha256);
  return r.finish();
}

void json_write(json::Writer& w, const PackageHashes& v) {
  w.begin_object().field("adapterSha256", v.adapter_sha256).field("skillSha256", v.skill_sha256).end_object();
}

Content Content::make(std::string adapter_json, std::string skill_markdown) {
  Content c;
  // Hash before the two moves below: afterwards the parameters no longer hold the texts.
  c.hashes = PackageHashes::of(adapter_json, skill_markdown);
  c.adapter_json = std::move(adapter_json);
  c.skill_markdown = std::move(skill_markdown);
  return c;
}

// The comparison comes before the parser, so altered texts are reported as a conflict and not as a
// parse error, or worse, accepted because they still parse.
Result<plugins::GamePackage> Content::package(std::string_view slug) const {
  if (PackageHashes::of(adapter_json, skill_markdown) != hashes)
    // fault: the hashes are computed from these texts when the record is made
    return std::unexpected(AppError::conflict("持久包记录的 SHA-256 与原文不一致"));
  return plugins::parse_package(slug, adapter_json, skill_markdown);
}

Result<void> json_read(json::Node in, Content& out) {
  json::ObjectReader r(in, "Content");
  r.required("adapterJson", out.adapter_json).required("skillMarkdown", out.skill_markdown);
  // Only the shape of the nested hashes is checked here; whether they fit the texts is left to
  // `Content::package`.
  r.required("hashes", out.hashes);
  return r.finish();
}

void json_write(json::Writer& w, const Content& v) {
  w.begin_object()
      .field("adapterJson", v.adapter_json)
      .field("skillMarkdown", v.skill_markdown)
      .field("hashes", v.hashes)
      .end_object();
}

Result<void> validate_package_directory(const transaction::FileEngine& engine, const std::filesystem::path& directory) {
  TVL_TRY(checked_path(engine, directory));
  struct stat st {};
  // `lstat` does not follow a link, so a link that points to a proper folder fails the directory
  // test below.
  if (::lstat(directory.c_str(), &st) != 0)
    return std::unexpected(AppError::io_errno(errno, error::op("lstat", directory)));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(invalid("包路径不是普通目录").keyed("plugin.package_not_folder", {}));
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return std::unexpected(AppError::io(ec, error::op("opendir", directory)));
  int seen = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().native();
    if (name != "adapter.json" && name != "SKILL.md")
      return std::unexpected(AppError::denied("声明包只能包含 adapter.json 与 SKILL.md，不接管其他文件")
                                 .keyed("plugin.package_extra_files", {}));
    ++seen;
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop normally;
  // without this test a broken listing would pass for a short but complete one.
  if (ec) return std::unexpected(AppError::io(ec, error::op("readdir", directory)));
  // Names in a folder are unique and foreign ones have already returned, so a count of 2 means
  // both files are there. With "adapter.json" alone the count is 1 and the folder is refused.
  if (seen != 2) return std::unexpected(invalid("声明包必须恰好包含两个文件").keyed("plugin.package_two_files", {}));
  return {};
}

Result<std::string> read_text(const transaction::FileEngine& engine, const std::filesystem::path& file,
                              std::optional<std::uint64_t> limit) {
  TVL_TRY(checked_path(engine, file));
  auto text = TVL_TRY(plugins::read_local_text(file, limit));
  // The path may have been swapped for a link while it was read.
  TVL_TRY(checked_path(engine, file));
  return text;
}

Result<Content> read_content_with_limits(const transaction::FileEngine& engine,
                                         const std::filesystem::path& directory,
                                         std::optional<std::uint64_t> adapter_limit,
                                         std::optional<std::uint64_t> skill_limit) {
  TVL_TRY(validate_package_directory(engine, directory));
  auto adapter = TVL_TRY(read_text(engine, directory / "adapter.json", adapter_limit));
  auto skill = TVL_TRY(read_text(engine, directory / "SKILL.md", skill_limit));
  return Content::make(std::move(adapter), std::move(skill));
}

}  // namespace tvl::plugin_workflow
