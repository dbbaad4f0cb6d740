// The members of an archive to install from, a page at a time.
#include "mods/install_library/members.h"

#include <limits.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/utf8/control.h"
#include "base/utf8/utf8.h"
#include "files/archive/archive.h"
#include "files/archive_extract/archive_extract.h"
#include "files/transaction/engine.h"
#include "mods/install/mapping.h"
#include "mods/mod_library/install_archives.h"
#include "platform/runtime/cancellation.h"
#include "store/storage/storage.h"

namespace tvl::install::library {

namespace fs = std::filesystem;

// A NUL would end the name the kernel sees and so open another file, and
// the kernel's own refusals of an empty or over-long name say nothing
// about the archive: all are judged on the text first.
Result<void> check_archive_path(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty()) return fail(AppError::invalid("未指定归档文件，请重新选择要安装的归档"));
  bool plain = utf8::is_valid(text);
  for (std::size_t i = 0; plain && i < text.size();) {
    const auto d = utf8::decode(text, i);
    if (utf8::is_control(d.cp)) plain = false;
    i += d.length;
  }
  if (!plain)
    return fail(AppError::path_escape(fmt::format("不是固定相对路径: {}", utf8::lossy(text)))
                    .keyed("path.not_plain", {{"path", utf8::lossy(text)}}));
  bool fits = text.size() < PATH_MAX;
  for (std::size_t start = 0; fits && start < text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    fits = end - start <= NAME_MAX;
    start = end + 1;
  }
  if (!fits) return fail(AppError::invalid("归档文件的路径过长，无法打开；请把它放到路径较短的文件夹后重新导入"));
  return {};
}

void json_write(json::Writer& w, const ArchiveMember& m) {
  w.begin_object()
      .field("path", m.path)
      .field("kind", std::string_view(m.unsafe ? "unsafe" : "file"))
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
    TVL_TRY(check_archive_path(*of.path));
    named = *of.path;
  }
  const storage::AppPaths& layout = engine.paths();
  const fs::path folders[] = {layout.staging(), layout.mods()};
  const fs::path archive_path = TVL_TRY(layout.kept_file(named, folders, AppError::denied("归档必须是普通文件")));

  auto rar = archive::archive_extract::make_rar_backend(engine.env());
  auto review = TVL_TRY(archive::list_archive_for_review(archive_path, cancel, engine.env(), rar.get()));

  // The rows in archive order: the files, and each member set aside as
  // unsafe in its place. Folders, the archive's own top folder ("./", ".")
  // among them, are not mapped: the install takes files and makes the
  // folders they need.
  struct Row {
    const archive::ArchiveEntry* entry;
    bool unsafe;
  };
  std::vector<Row> rows;
  rows.reserve(review.listing.entries.size() + review.refused.size());
  auto refused = review.refused.begin();
  for (std::size_t i = 0; i <= review.listing.entries.size(); ++i) {
    for (; refused != review.refused.end() && refused->before == i; ++refused) rows.push_back(Row{&refused->entry, true});
    if (i < review.listing.entries.size() && !review.listing.entries[i].is_dir)
      rows.push_back(Row{&review.listing.entries[i], false});
  }

  const std::uint64_t size = TVL_TRY(archive::listing_limit(limit));
  MemberPage out;
  out.format = review.listing.format;
  out.total_members = rows.size();
  out.offset = std::min<std::uint64_t>(offset.value_or(0), rows.size());
  const std::uint64_t end = std::min<std::uint64_t>(rows.size(), out.offset + size);
  if (end < rows.size()) out.next_offset = end;
  out.members.reserve(end - out.offset);
  for (std::uint64_t i = out.offset; i < end; ++i) {
    const auto& e = *rows[i].entry;
    if (rows[i].unsafe)
      out.members.push_back(ArchiveMember{utf8::lossy(e.path), true, e.size});
    else
      out.members.push_back(ArchiveMember{TVL_TRY(logical_path(e.path)).text, false, e.size});
  }
  return out;
}

}  // namespace tvl::install::library
