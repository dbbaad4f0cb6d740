// The legacy preview: listing rules, package and preview records, and the
// builder with its digest.
#include "publishing/plugin_publish/preview.h"

#include <limits>
#include <new>
#include <set>

#include "base/utf8/control.h"
#include "base/utf8/utf8.h"
#include "games/plugins/plugins.h"
#include "mcp/config/presets.h"
#include "platform/util/util.h"
#include "publishing/plugin_publish/archive_impl.h"

namespace tvl::plugin_publish {

namespace {

// The predicate sees decoded code points, not bytes, and the walk stops at the first match.
bool any_scalar(std::string_view text, bool (*pred)(char32_t)) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    if (pred(d.cp)) return true;
    i += d.length;
  }
  return false;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

MakerSite MakerSite::configured() { return {std::string(mcp::config::maker_mcp_endpoint())}; }

Result<void> PublicationMetadata::validate() const {
  const auto title_len = utf8::count_scalars(title);
  // The title is counted both as given and trimmed: " a " has three characters but one after
  // trimming, and is refused. Control characters are barred from the title alone; summary and
  // description may hold line breaks and be empty, but not contain NUL.
  const bool texts_ok = title_len >= 2 && title_len <= 160 && utf8::count_scalars(utf8::trim_white_space(title)) >= 2 &&
                        !any_scalar(title, utf8::is_control) && utf8::count_scalars(summary) <= 500 &&
                        utf8::count_scalars(description) <= 50'000 && !has_nul(summary) && !has_nul(description);
  if (!texts_ok)
    return std::unexpected(AppError::invalid("Publication title/summary/description exceeds its bounds")
                               .keyed("publication.texts_out_of_bounds", {}));
  bool tags_ok = tags.size() <= 5;
  // Holds views into `tags`, which stays unchanged while the set lives.
  std::set<std::string_view> seen_tags;
  for (const auto& tag : tags) {
    if (!tags_ok) break;
    // A tag with outer white space is refused, not trimmed. Repeats are found by exact bytes, so
    // "RPG" and "rpg" count as two tags.
    tags_ok = !tag.empty() && utf8::trim_white_space(tag) == tag && utf8::count_scalars(tag) <= 20 &&
              !any_scalar(tag, utf8::is_control) && seen_tags.insert(tag).second;
  }
  if (!tags_ok) {
    return std::unexpected(AppError::invalid("Publication tags must be distinct, nonempty, at most 5 x 20 characters")
                               .keyed("publication.tags_invalid", {}));
  }
  bool ids_ok = game_ids.size() <= 10;
  std::set<std::int64_t> seen_ids;
  // Once one ID fails, the flag stays false and the rest are passed over without being inserted.
  // An empty list is valid.
  for (auto id : game_ids) ids_ok = ids_ok && id > 0 && seen_ids.insert(id).second;
  if (!ids_ok) {
    return std::unexpected(AppError::invalid("Publication game IDs must be distinct positive integers, at most 10")
                               .keyed("publication.game_ids_invalid", {}));
  }
  return {};
}

// Gives back the listing that `build_preview` moved into the package, so a stored package can be
// built again from the same five fields.
PublicationMetadata PublicPackage::metadata() const { return {title, summary, description, tags, game_ids}; }

Result<void> json_read(json::Node in, PublicPackage& out) {
  json::ObjectReader r(in, "PublicPackage");
  r.optional("draftId", out.draft_id)
      .required("slug", out.slug)
      .required("version", out.version)
      .required("title", out.title)
      .required("summary", out.summary)
      .required("description", out.description)
      .required("tags", out.tags)
      .required("gameIds", out.game_ids)
      .required_with("files", [&out](json::Node n) { return read_file_pair(n, out.files); })
      .required("archiveName", out.archive_name)
      .required("archiveSha256", out.archive_sha256)
      .required("archiveSize", out.archive_size)
      .required("contentType", out.content_type)
      .required("workStatus", out.work_status)
      .required("destination", out.destination);
  return r.finish();
}

// This output is part of what the digest covers. Adding, renaming or reordering a field changes
// the digest of every package, and stored records would no longer match when rebuilt.
void json_write(json::Writer& w, const PublicPackage& v) {
  w.begin_object()
      .field("draftId", v.draft_id)
      .field("slug", v.slug)
      .field("version", v.version)
      .field("title", v.title)
      .field("summary", v.summary)
      .field("description", v.description)
      .field("tags", v.tags)
      .field("gameIds", v.game_ids)
      .field("files", v.files)
      .field("archiveName", v.archive_name)
      .field("archiveSha256", v.archive_sha256)
      .field("archiveSize", v.archive_size)
      .field("contentType", v.content_type)
      .field("workStatus", v.work_status)
      .field("destination", v.destination)
      .end_object();
}

// Reads the digest as plain text; whether it fits the package and source is not tested here.
Result<void> json_read(json::Node in, PublicationPreview& out) {
  json::ObjectReader r(in, "PublicationPreview");
  r.required("package", out.package).required("source", out.source).required("digest", out.digest);
  return r.finish();
}

// Not the form that is hashed: the digest runs over the array [source, package], which leaves the
// digest itself out.
void json_write(json::Writer& w, const PublicationPreview& v) {
  w.begin_object().field("package", v.package).field("source", v.source).field("digest", v.digest).end_object();
}

// The arguments are taken by value and moved into the result, so the steps that read them must
// come before the moves. Every check returns early, and no partly built preview leaves the
// function.
Result<BuiltPreview> build_preview(PublicationSource source, std::string slug, FilePair files,
                                   PublicationMetadata listing, const MakerSite& site) {
  TVL_TRY(listing.validate());
  // Takes the first file as the adapter and the second as the skill text; the names are compared
  // further down. The version of the package comes from this parse.
  const auto parsed = TVL_TRY(plugins::parse_package(slug, files[0].text, files[1].text));
  const std::uint64_t l1 = files[0].text.size();
  const std::uint64_t l2 = files[1].text.size();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Written with subtractions because the sum itself could wrap. The first test guarantees that
  // `kMax - 1024 - l1` in the second does not go below zero.
  if (l1 > kMax - 1024 || l2 > kMax - 1024 - l1) {
    // fault: both files are capped far below this
    return std::unexpected(AppError::invalid("Publication ZIP size overflow"));
  }
  std::string archive;
  try {
    // 1,024 bytes more than cover the 214 fixed ones: texts of 2,000 and 3,000 bytes reserve 6,024
    // and fill 5,214, so the buffer does not grow while it is written.
    archive.reserve(static_cast<std::size_t>(l1 + 1024 + l2));
  } catch (const std::exception&) {
    // fault: out of memory for a capped package
    return std::unexpected(AppError::invalid("Buffer unavailable for publication ZIP"));
  }
  const std::string_view names[] = {kAdapterFile, kSkillFile};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    // Position matters as well as content: the adapter must be first and the skill file second, as
    // the parser and the archive take them by index.
    if (f.name != names[i] || f.size != f.text.size() || f.sha256 != util::sha256_bytes(f.text)) {
      // fault: the files are read and hashed by this program
      return std::unexpected(AppError::invalid("Publication file name, size or digest is invalid"));
    }
  }
  // Must run while `files` still holds the texts, which move into the package below.
  TVL_TRY(detail::write_archive(archive, files[0].text, files[1].text));

  BuiltPreview built;
  // Filled in place, in an order that matters: slug and version are set before the archive name is
  // joined from them, so "demo" and "1.2.0" give "demo-1.2.0.zip".
  auto& package = built.preview.package;
  // Reads the draft before `source` is moved away below; for a source that is not a draft,
  // `draft_id` stays empty.
  if (const auto* d = source.draft()) package.draft_id = d->draft_id;
  package.slug = std::move(slug);
  package.version = parsed.adapter.version;
  package.title = std::move(listing.title);
  package.summary = std::move(listing.summary);
  package.description = std::move(listing.description);
  package.tags = std::move(listing.tags);
  package.game_ids = std::move(listing.game_ids);
  package.files = std::move(files);
  package.archive_name = package.slug + "-" + package.version + ".zip";
  package.archive_sha256 = util::sha256_bytes(archive);
  package.archive_size = archive.size();
  package.content_type = "application/zip";
  package.work_status = "published";
  package.destination = site.endpoint;
  built.preview.source = std::move(source);

  util::Sha256 hash;
  hash.update(kDigestSchema);
  // The length is given explicitly because a view made from "\0" alone would be empty and add
  // nothing to the hash.
  hash.update(std::string_view("\0", 1));
  {
    // The JSON goes straight into the hash and is not held as a whole; where the chunks are split
    // has no effect on the digest.
    json::Writer w([&hash](std::string_view chunk) { hash.update(chunk); });
    // The archive bytes are not hashed again here; they count through the SHA-256 and size already
    // stored in the package.
    w.begin_array().value(built.preview.source).value(package).end_array();
    // The writer has to finish before the digest is taken, and an error in writing ends the build
    // instead of giving a digest over part of the text.
    TVL_TRY(w.finish());
  }
  built.preview.digest = hash.finish_hex();
  built.archive = std::move(archive);
  return built;
}

}  // namespace tvl::plugin_publish
