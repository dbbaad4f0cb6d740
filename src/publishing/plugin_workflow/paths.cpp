/*
 * Builds the workflow's draft, install and scratch paths and passes each one through checked_path
 * before returning it. The draft and install builders apply the id and slug rules first, so a
 * malformed name fails before any path is looked up on disk. The same code holds the process-wide
 * workflow mutex, handed out as a guard, and a strict parser that turns stored timestamps into UTC
 * points in time.
 */
#include "publishing/plugin_workflow/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/paths/paths.h"
#include "games/plugins/plugins.h"
#include "platform/util/util.h"
#include "store/storage/storage.h"

namespace tvl::plugin_workflow {
namespace {

// A function-local static is constructed once, on first use, even when several threads arrive
// together.
std::mutex& workflow_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Reads exactly `count` ASCII digits: "2024-05" at 5 for 2 gives 0, then 0*10+5 = 5. On failure
// `out` may hold a partial number, so callers use it only after true.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

WorkflowGuard workflow_lock() { return WorkflowGuard(workflow_mutex()); }

AppError invalid(std::string message) { return AppError::invalid(std::move(message)); }

Result<void> validate_draft_id(std::string_view text) {
  // 38 is the 6 characters of "draft_" plus 32 digits. Upper-case A-F fails, and so do separators
  // and dots, which keeps the id a single path component.
  bool ok = text.size() == 38 && text.starts_with("draft_");
  for (std::size_t i = 6; ok && i < text.size(); ++i) {
    const char c = text[i];
    ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }
  if (!ok) return std::unexpected(invalid("草稿 ID 格式无效").keyed("plugin.draft_id_invalid", {}));
  return {};
}

Result<fs::path> checked_path(const transaction::FileEngine& engine, const fs::path& path) {
  const fs::path& root = engine.paths().root();
  TVL_TRY(engine.paths().stable_directory(root));
  bool climbs = false;
  for (const auto& part : path)
    if (part == "..") climbs = true;
  if (!path.is_absolute() || climbs || !paths::starts_with(path, root))
    // fault: every path is made below the data folder from a checked id or slug
    return std::unexpected(AppError::path_escape(paths::display_path(path)));

  // Every existing component below the data folder, the last one included,
  // must be what it says and no link: a link back into the data folder
  // would still let two names reach one package.
  std::vector<fs::path> below;
  {
    // starts_with has shown that the path begins with root, so stepping both iterators together
    // leaves `it` at the first component below the data folder.
    auto it = path.begin();
    for (auto r = root.begin(); r != root.end() && it != path.end(); ++r) ++it;
    for (; it != path.end(); ++it)
      if (!it->empty() && *it != ".") below.push_back(*it);
  }
  fs::path walked = root;
  for (const auto& part : below) {
    walked /= part;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) {
      // Nothing can exist below a missing component, so the walk ends here and a path still to be
      // created passes.
      if (errno == ENOENT) break;
      return std::unexpected(AppError::io_errno(errno, error::op("lstat", walked)));
    }
    if (S_ISLNK(st.st_mode))
      return std::unexpected(AppError::denied("拒绝包路径符号链接: " + paths::display_path(walked))
                                 .keyed("plugin.package_link", {{"path", paths::display_path(walked)}}));
  }
  const fs::path allowed[] = {root};
  const auto canonical = TVL_TRY(paths::ensure_within(path, allowed));
  // Equality is required, not mere containment: a path that resolves to another place inside the
  // data folder is refused too.
  if (canonical != path)
    return std::unexpected(AppError::denied("包路径已被重定向").keyed("plugin.package_redirected", {}));
  return path;
}

Result<fs::path> draft_path(const transaction::FileEngine& engine, std::string_view draft_id, std::string_view slug) {
  TVL_TRY(validate_draft_id(draft_id));
  TVL_TRY(plugins::validate_slug(slug));
  return checked_path(engine, engine.paths().staging() / "plugin-drafts" / std::string(draft_id) / std::string(slug));
}

Result<fs::path> install_path(const transaction::FileEngine& engine, std::string_view slug) {
  TVL_TRY(plugins::validate_slug(slug));
  return checked_path(engine, engine.paths().plugins() / "games" / std::string(slug));
}

Result<fs::path> scratch_path(const transaction::FileEngine& engine, std::string_view name) {
  return checked_path(engine, engine.paths().staging() / "plugin-scratch" / std::string(name));
}

std::optional<std::chrono::system_clock::time_point> recorded_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = *text;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test comes before the first index into `t`. 20 is the shortest valid form: 19
  // characters up to the seconds, then "Z".
  if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':' ||
      !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second))
    return std::nullopt;
  // February is listed with 29 days and the leap test rejects the surplus: 2023-02-29 fails,
  // 2024-02-29 passes. The month range is tested before it indexes the table.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
      hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (t[at] == '.') {
    ++at;
    const std::size_t start = at;
    std::int64_t scale = 100'000'000;
    // ".25" adds 2*100,000,000 and 5*10,000,000, giving 250,000,000 ns. After nine digits the
    // scale is 0, so further digits are accepted but add nothing.
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      nanos += (t[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) {
    offset = 0;
  } else {
    int oh = 0, om = 0;
    if (at + 6 != t.size() || (t[at] != '+' && t[at] != '-') || !digits(t, at + 1, 2, oh) || t[at + 3] != ':' ||
        !digits(t, at + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // Seconds east of UTC, subtracted below: 12:00:00+08:00 has offset 28800 and becomes 04:00:00
    // UTC. A second of 60 simply carries into the next minute.
    offset = (oh * 60 + om) * 60 * (t[at] == '-' ? -1 : 1);
  }
  const std::int64_t days = util::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) +
                                                                      std::chrono::nanoseconds(nanos)));
}

}  // namespace tvl::plugin_workflow
