#pragma once
// tvl::install::library archive members: the members of one archive the
// window may install from, a library entry of a game or a staged import,
// listed a page at a time so that the user can choose which go where. The
// members are named by their logical paths, the sources that reviewed
// mappings take. Reads the archive's listing only (the archive readers'
// budgets apply); writes nothing and takes no lock but the archive layer's
// own. Blocking; the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace tvl::runtime {
class CancellationToken;
}
namespace tvl::transaction {
class FileEngine;
}

namespace tvl::install::library {

// Which archive: a library entry in scope for the game, or the path of an
// archive in the staging folder or the library.
struct MembersOf {
  struct Entry {
    std::string game_id;
    std::string artifact_id;
  };
  std::optional<Entry> entry;
  std::optional<std::filesystem::path> path;
};

// A file of the archive, or a member set aside as unsafe (a name that
// climbs out or is absolute, a link, a device), named as stored, which no
// mapping may take.
struct ArchiveMember {
  std::string path;  // the logical path; an unsafe member's name as stored
  bool unsafe = false;
  std::uint64_t size = 0;
};

struct MemberPage {
  std::string format;
  std::vector<ArchiveMember> members;
  std::uint64_t offset = 0;
  std::uint64_t total_members = 0;
  std::optional<std::uint64_t> next_offset;
};
// {"path","kind" ("file" or "unsafe"),"size"} and
// {"format","members","offset","totalMembers","nextOffset"}.
void json_write(json::Writer& w, const ArchiveMember& m);
void json_write(json::Writer& w, const MemberPage& p);

// The path of an archive as the window names it (a staged import), judged
// on its text before the file system sees it: a NUL or another control
// character is PathEscape keyed "path.not_plain"; an empty path, and one
// too long for a name or a path, are Invalid with their own sentences.
Result<void> check_archive_path(const std::filesystem::path& path);

// The page from `offset` of `limit` members (the archive listing's page
// size and largest page). Folders are no members; a member refused for
// its name or kind is listed as unsafe in its place, while an archive
// refused as a whole (over a budget, damaged, no archive) fails the call
// with the archive layer's refusal. The path of a staged import passes
// check_archive_path first. A library entry must be ready and in scope for
// the game, unchanged since it was filed; either way the archive must be a
// regular file inside "staging" or "Mods", named without a link (Denied
// "归档必须是普通文件" for anything else at the path). Neither or both of
// entry and path: Invalid "请指定模组库归档或暂存的导入归档".
Result<MemberPage> list_members(const transaction::FileEngine& engine, const MembersOf& of,
                                std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit,
                                const runtime::CancellationToken& cancel);

}  // namespace tvl::install::library
