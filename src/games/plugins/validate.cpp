// The content rules of a manifest, checked in a fixed order so that the
// first broken rule is the one reported.

#include <algorithm>
#include <charconv>
#include <set>

#include "games/plugins/plugins.h"
#include "games/plugins/text_impl.h"
#include "base/url/url.h"

namespace tvl::plugins {

namespace {

// This full list bounds the package's own platforms; markers and roots are then checked against
// the package's list, and data paths against the list of their root.
constexpr Platform kAllPlatforms[] = {Platform::Windows, Platform::Macos, Platform::Linux};

bool valid_steam_app_id(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text and numbers above 4294967295 set ec; the end check refuses trailing text, so "12a"
  // fails although 12 was read.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return false;
  // Only the canonical spelling: no sign (from_chars takes none), no leading zero.
  return text == std::to_string(value);
}

// Divisible by 100 but not by 400 is no leap year: 1900 has 28 days in February, 2000 has 29. Only
// remainders of zero matter, so negative years work too.
bool leap(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A whole "%Y-%m-%d" date that exists: a year of four digits (or a sign and
// at least four), a month and a day of one or two digits.
bool valid_date(std::string_view text) {
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  bool negative = false;
  std::string_view rest = text;
  // The sign comes off before the separators are looked for; otherwise the '-' of "-0044-03-15"
  // would be taken as the end of an empty year.
  bool signed_year = !rest.empty() && (rest[0] == '+' || rest[0] == '-');
  if (signed_year) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  auto first = rest.find('-');
  if (first == std::string_view::npos) return false;
  auto second = rest.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  // Everything after the second '-' counts as the day, so "2024-01-02-03" gives the day "02-03",
  // which the digit test refuses.
  auto y = rest.substr(0, first), m = rest.substr(first + 1, second - first - 1), d = rest.substr(second + 1);
  if (!digits(y) || !digits(m) || !digits(d)) return false;
  if (signed_year ? y.size() < 4 : y.size() != 4) return false;
  // With digits only and these lengths, stol and stoi below can neither overflow nor throw.
  if (y.size() > 6 || m.size() > 2 || d.size() > 2) return false;
  long year = std::stol(std::string(y));
  if (negative) year = -year;
  const int month = std::stoi(std::string(m));
  const int day = std::stoi(std::string(d));
  // Six digits still allow 999999, so the range is tested on the signed number.
  if (year > 262143 || year < -262144) return false;
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is known to be 1 to 12 here, so the index stays inside the table. 2023-02-29 meets a
  // limit of 28 and fails; 2024-02-29 meets 29 and passes.
  int limit = kDays[month - 1];
  if (month == 2 && leap(year)) limit = 29;
  return day <= limit;
}

bool valid_extension(std::string_view ext) {
  return !ext.empty() &&
         std::all_of(ext.begin(), ext.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// The result points into the given vector and holds only while that vector is unchanged; an
// unknown id gives null.
const InstallRoot* find_root(const std::vector<InstallRoot>& roots, std::string_view id) {
  auto it = std::find_if(roots.begin(), roots.end(), [&](const InstallRoot& r) { return r.id == id; });
  return it == roots.end() ? nullptr : &*it;
}

}  // namespace

// Each TVL_TRY leaves with the first error. The order also carries data: root ids are gathered
// before the mod types that refer to them, and type ids before the archive rules.
Result<void> GameAdapter::validate(const mcp::ServerConfigValidator& validator) const {
  TVL_TRY(validate_slug(slug));
  TVL_TRY(validate_version(version));
  TVL_TRY(mcp_configs(validator));

  if (schema_version != 1 || detail::is_blank(name) || name.size() > 256)
    return fail(invalid("适配包名称为空或 schemaVersion 不受支持"));
  // An absent game name passes, but one that is present and empty does not.
  if (game_name && (game_name->empty() || detail::has_outer_space(*game_name) || game_name->size() > 256 ||
                    detail::has_control(*game_name)))
    return fail(invalid("gameName 须为 1 至 256 字节的游戏名称，且不能含首尾空白或控制字符"));
  TVL_TRY(validate_platforms(platforms, kAllPlatforms));
  if (steam_app_id && !valid_steam_app_id(*steam_app_id))
    return fail(invalid("steamAppId 必须为正整数的十进制字符串"));
  if (cover_url && !valid_cover_url(*cover_url))
    return fail(invalid("coverUrl 须为不含凭据或片段的公网 HTTPS 图片地址"));
  if (markers.empty() || install_roots.empty() || mod_types.empty() || archive_rules.empty())
    return fail(invalid("适配包缺少标记、安装根、模组类型或归档规则"));

  for (const auto& marker : markers) {
    TVL_TRY(validate_relative_path(marker.path, DotPath::Refused));
    TVL_TRY(validate_platforms(marker.platforms, platforms));
  }

  // The id sets hold views into the adapter's own strings, which stay unchanged during this const
  // call.
  std::set<std::string_view> root_ids;
  for (const auto& root : install_roots) {
    TVL_TRY(validate_slug(root.id));
    TVL_TRY(validate_relative_path(root.relative_path, DotPath::Allowed));
    TVL_TRY(validate_platforms(root.platforms, platforms));
    if (!root_ids.insert(root.id).second) return fail(invalid("安装根 id 重复"));
    if (root.kind == RootKind::RegisteredUser && root.discovery_hints.empty())
      return fail(invalid("用户管理根必须说明如何由用户定位并登记"));
  }

  std::set<std::string_view> type_ids;
  for (const auto& type : mod_types) {
    TVL_TRY(validate_slug(type.id));
    if (!type_ids.insert(type.id).second || !root_ids.contains(type.root) || detail::is_blank(type.name))
      return fail(invalid("模组类型重复或引用未知安装根"));
    for (const auto& ext : type.extensions)
      if (!valid_extension(ext)) return fail(invalid("模组扩展名必须为小写字母或数字，不含点号"));
  }

  std::set<std::string_view> covered;
  for (const auto& rule : archive_rules) {
    if (!type_ids.contains(rule.mod_type)) return fail(invalid("归档规则引用未知模组类型"));
    covered.insert(rule.mod_type);
    // Both sides must agree: strip_prefix without a prefix fails, and so does a prefix on another
    // layout.
    if (rule.source_prefix.has_value() != (rule.layout == ArchiveLayout::StripPrefix))
      return fail(invalid("只有 strip_prefix 规则必须包含 sourcePrefix"));
    if (rule.source_prefix) TVL_TRY(validate_relative_path(*rule.source_prefix, DotPath::Refused));
    for (const auto& file : rule.required_files) TVL_TRY(validate_relative_path(file, DotPath::Refused));
  }
  // Unknown types were refused above, so a difference can only be a type without a rule. Types {a,
  // b} with two rules for a leave covered as {a} and fail; several rules for one type are fine.
  if (covered != type_ids) return fail(invalid("每种模组类型都必须声明归档规则"));

  auto check_paths = [&](const std::vector<AdapterPath>& list) -> Result<void> {
    for (const auto& p : list) {
      TVL_TRY(validate_relative_path(p.path, DotPath::Allowed));
      // The root is looked up for its platforms as well as its existence: a data path is measured
      // against its root's platforms, not the package's.
      const InstallRoot* root = find_root(install_roots, p.root);
      if (!root) return fail(invalid("数据路径引用未知安装根"));
      TVL_TRY(validate_platforms(p.platforms, root->platforms));
    }
    return {};
  };
  TVL_TRY(check_paths(load_order.paths));
  TVL_TRY(check_paths(save_paths));
  TVL_TRY(check_paths(log_paths));

  // any_of is false for an empty list, so missing notes need their own test.
  if (uninstall_notes.empty() || sources.empty() ||
      std::any_of(uninstall_notes.begin(), uninstall_notes.end(), [](const std::string& n) { return detail::is_blank(n); }))
    return fail(invalid("适配包必须提供卸载说明和一手资料来源"));

  for (const auto& source : sources) {
    auto parsed = url::Url::parse(source.url);
    if (!parsed) return fail(invalid("资料来源 URL 无效"));
    if (parsed->scheme() != "https" || !parsed->has_host() || !parsed->username().empty() ||
        !parsed->password().empty() || detail::is_blank(source.title) || !valid_date(source.checked_at))
      return fail(invalid("资料来源须为 HTTPS URL，并附标题和核对日期"));
  }
  return {};
}

}  // namespace tvl::plugins
