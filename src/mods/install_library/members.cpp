// The members of an archive to install from, a page at a time.
#include "mods/install_library/members.h"

#include <utility>

#include "files/archive/archive.h"
#include "files/archive_extract/archive_extract.h"
#include "files/transaction/engine.h"
#include "mods/install/mapping.h"
#include "mods/mod_library/install_archives.h"
#include "platform/runtime/cancellation.h"
#include "store/storage/storage.h"

namespace tvl::install::library {

namespace fs = std::filesystem;

void json_write(json::Writer& w, const ArchiveMember& m) {
  w.begin_object()
      .field("path", m.path)
      .field("kind", std::string_view(m.directory ? "directory" : "file"))
      .field("size", m.size)
      .end_object();
}

void json_write(json::Writer& w, const MemberPage& p) {
  w.begin_object()
      .field("format", p.format)
      .field("members", p.members)
      .field("offset", p.offset)
      .field("totalMembers", p.total_members)
      .field("nextOffset", p.next_offset)
      .end_object();
}

Result<MemberPage> list_members(const transaction::FileEngine& engine, const MembersOf& of,
                                std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit,
                                const runtime::CancellationToken& cancel) {
  if (of.entry.has_value() == of.path.has_value())
    return fail(AppError::invalid("请指定模组库归档或暂存的导入归档"));
  TVL_TRY(archive::listing_limit(limit));
  fs::path named;
  if (of.entry) {
    named = TVL_TRY(mod_library::verify_for_install(engine, of.entry->game_id, of.entry->artifact_id)).archive;
  } else {
    named = *of.path;
  }
  const storage::AppPaths& layout = engine.paths();
  const fs::path folders[] = {layout.staging(), layout.mods()};
  const fs::path archive_path = TVL_TRY(layout.kept_file(named, folders, AppError::denied("归档必须是普通文件")));

  auto rar = archive::archive_extract::make_rar_backend(engine.env());
  auto listing = TVL_TRY(archive::list_archive_cancellable(archive_path, cancel, engine.env(), rar.get()));
  auto page = TVL_TRY(archive::listing_page(std::move(listing), offset, limit));
  MemberPage out;
  out.format = std::move(page.listing.format);
  out.offset = page.offset;
  out.total_members = page.total_entries;
  out.next_offset = page.next_offset;
  out.members.reserve(page.listing.entries.size());
  for (const auto& e : page.listing.entries)
    out.members.push_back(ArchiveMember{TVL_TRY(logical_path(e.path)).text, e.is_dir, e.size});
  return out;
}

}  // namespace tvl::install::library
