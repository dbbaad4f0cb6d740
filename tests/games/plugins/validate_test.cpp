/*
 * Checks manifest validation by damaging a valid manifest in small steps. For each row the loop
 * builds a new fixture manifest, applies the row's edit and compares the outcome of validate()
 * with the expected message and kind. Rows without a message show changes that must stay legal, so
 * the table guards against rules that grow too strict as well as too loose. Since validate()
 * reports one error, an edit has to leave the rules checked earlier intact, or another message
 * would come first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixture.h"
#include "games/plugins/plugins.h"

using namespace tvl;
using namespace tvl::plugins;

namespace {

using Edit = std::function<void(GameAdapter&)>;

// One change to the fixture and its expected outcome. The edit works in place on the manifest, so
// a row can alter several fields when one alone would trip a different rule.
struct ValidationCase {
  const char* name;
  Edit edit;
  const char* message;  // null when the manifest stays valid
  // Rows that name no kind expect Invalid. The rows about unsafe relative paths pass PathEscape,
  // the kind the path rule itself reports.
  error::Kind kind = error::Kind::Invalid;
};

TEST(ManifestValidation, FirstBrokenRuleWins) {
  // Shared by the schema version and the name. A name of a blank and U+3000 counts as empty, so
  // blanks beyond ASCII are recognised.
  const char* kName = "适配包名称为空或 schemaVersion 不受支持";
  // Stricter than the rule for name: a leading blank is refused here, while " Demo\tGame" passes
  // as a name. Both have a limit of 256 bytes, which the 257-byte rows cross by one.
  const char* kGameName = "gameName 须为 1 至 256 字节的游戏名称，且不能含首尾空白或控制字符";
  // The same text comes from the manifest's own platforms, from a marker that names a platform
  // outside the manifest, and from a data path outside its root's platforms.
  const char* kPlatforms = "platforms 不能为空、重复或超出适配包支持范围";
  // The number must fit in 32 unsigned bits: 4294967295 passes and 4294967296 is refused. "007"
  // and "+7" are refused although they have the value of the valid "7".
  const char* kSteam = "steamAppId 必须为正整数的十进制字符串";
  // Covers an unknown root, a repeated id and a blank name. Ids must be unique among the mod
  // types, not across lists: a mod type may carry the id of an install root.
  const char* kModType = "模组类型重复或引用未知安装根";
  const char* kExt = "模组扩展名必须为小写字母或数字，不含点号";
  const char* kPrefix = "只有 strip_prefix 规则必须包含 sourcePrefix";
  const char* kNotes = "适配包必须提供卸载说明和一手资料来源";
  // Used once the URL can be parsed; "docs/modding" fails earlier with a message of its own.
  // Capitals in the scheme pass here, unlike in the cover URL rule. The date is checked against
  // the calendar: 2024-02-29 passes and 2024-02-30 does not.
  const char* kSource = "资料来源须为 HTTPS URL，并附标题和核对日期";
  const auto P = error::Kind::PathEscape;
  const std::vector<ValidationCase> cases = {
      {"fixture", [](GameAdapter&) {}, nullptr},
      {"slug and version both bad", [](GameAdapter& a) { a.slug = "Bad"; a.version = "1"; }, "无效或保留的适配包 slug: Bad"},
      {"version", [](GameAdapter& a) { a.version = "1.0"; }, "适配包版本必须符合 SemVer: 1.0"},
      {"schema 2", [](GameAdapter& a) { a.schema_version = 2; }, kName},
      {"blank name", [](GameAdapter& a) { a.name = " \u3000"; }, kName},
      {"257-byte name", [](GameAdapter& a) { a.name = std::string(257, 'n'); }, kName},
      {"name with leading blank and tab", [](GameAdapter& a) { a.name = " Demo\tGame"; }, nullptr},
      {"gameName leading blank", [](GameAdapter& a) { a.game_name = " Demo"; }, kGameName},
      {"gameName empty", [](GameAdapter& a) { a.game_name = ""; }, kGameName},
      {"gameName 257 bytes", [](GameAdapter& a) { a.game_name = std::string(257, 'g'); }, kGameName},
      {"gameName with U+0085", [](GameAdapter& a) { a.game_name = "De\u0085mo"; }, kGameName},
      {"gameName fine", [](GameAdapter& a) { a.game_name = "Demo: The Game"; }, nullptr},
      {"platforms empty", [](GameAdapter& a) { a.platforms.clear(); }, kPlatforms},
      {"platforms repeated", [](GameAdapter& a) { a.platforms = {Platform::Windows, Platform::Windows}; }, kPlatforms},
      {"steam 0", [](GameAdapter& a) { a.steam_app_id = "0"; }, kSteam},
      {"steam 007", [](GameAdapter& a) { a.steam_app_id = "007"; }, kSteam},
      {"steam +7", [](GameAdapter& a) { a.steam_app_id = "+7"; }, kSteam},
      {"steam trailing blank", [](GameAdapter& a) { a.steam_app_id = "7 "; }, kSteam},
      {"steam above u32", [](GameAdapter& a) { a.steam_app_id = "4294967296"; }, kSteam},
      {"steam letters", [](GameAdapter& a) { a.steam_app_id = "abc"; }, kSteam},
      {"steam 7", [](GameAdapter& a) { a.steam_app_id = "7"; }, nullptr},
      {"steam max", [](GameAdapter& a) { a.steam_app_id = "4294967295"; }, nullptr},
      {"cover on loopback", [](GameAdapter& a) { a.cover_url = "https://127.1/a.png"; },
       "coverUrl 须为不含凭据或片段的公网 HTTPS 图片地址"},
      {"cover public", [](GameAdapter& a) { a.cover_url = "https://cdn.example.com/a.png"; }, nullptr},
      {"no markers", [](GameAdapter& a) { a.markers.clear(); }, "适配包缺少标记、安装根、模组类型或归档规则"},
      {"marker dot", [](GameAdapter& a) { a.markers[0].path = "."; }, "路径含不安全组件: .", P},
      {"marker platform outside manifest", [](GameAdapter& a) { a.markers[0].platforms = {Platform::Macos}; }, kPlatforms},
      {"root id not a slug", [](GameAdapter& a) { a.install_roots[1].id = "Mods"; }, "无效或保留的适配包 slug: Mods"},
      {"root path escapes", [](GameAdapter& a) { a.install_roots[1].relative_path = "../x"; }, "路径含不安全组件: ../x", P},
      {"root ids repeated", [](GameAdapter& a) { a.install_roots[1].id = "game"; }, "安装根 id 重复"},
      {"user root without hints", [](GameAdapter& a) { a.install_roots[2].discovery_hints.clear(); },
       "用户管理根必须说明如何由用户定位并登记"},
      {"game root without hints", [](GameAdapter& a) { a.install_roots[1].discovery_hints.clear(); }, nullptr},
      {"mod type unknown root", [](GameAdapter& a) { a.mod_types[0].root = "nowhere"; }, kModType},
      {"mod type repeated", [](GameAdapter& a) { a.mod_types[1].id = "pak"; }, kModType},
      {"mod type blank name", [](GameAdapter& a) { a.mod_types[0].name = " "; }, kModType},
      {"mod type sharing a root id", [](GameAdapter& a) {
         // Both fields change together, because the archive rule refers to the mod type by id.
         // Renaming the type alone would leave a rule for an unknown type and hide what the row is
         // about.
         a.mod_types[0].id = "mods";
         a.archive_rules[0].mod_type = "mods";
       }, nullptr},
      {"extension 7z", [](GameAdapter& a) { a.mod_types[0].extensions = {"esp", "7z"}; }, nullptr},
      {"extension with dot", [](GameAdapter& a) { a.mod_types[0].extensions = {".esp"}; }, kExt},
      {"extension upper", [](GameAdapter& a) { a.mod_types[0].extensions = {"ESP"}; }, kExt},
      {"extension double", [](GameAdapter& a) { a.mod_types[0].extensions = {"tar.gz"}; }, kExt},
      {"extension empty", [](GameAdapter& a) { a.mod_types[0].extensions = {""}; }, kExt},
      {"rule unknown mod type", [](GameAdapter& a) { a.archive_rules[0].mod_type = "x"; }, "归档规则引用未知模组类型"},
      {"strip_prefix without prefix", [](GameAdapter& a) { a.archive_rules[0].source_prefix.reset(); }, kPrefix},
      {"single_file with prefix", [](GameAdapter& a) {
         // The layout is set along with the prefix, since a prefix is legal for strip_prefix; the
         // error comes from the combination.
         a.archive_rules[1].layout = ArchiveLayout::SingleFile;
         a.archive_rules[1].source_prefix = "x";
       }, kPrefix},
      {"prefix dot", [](GameAdapter& a) { a.archive_rules[0].source_prefix = "."; }, "路径含不安全组件: .", P},
      {"required file absolute", [](GameAdapter& a) { a.archive_rules[0].required_files = {"/a"}; }, "路径含不安全组件: /a", P},
      {"mod type without rule", [](GameAdapter& a) { a.archive_rules.pop_back(); }, "每种模组类型都必须声明归档规则"},
      {"save path unknown root", [](GameAdapter& a) { a.save_paths[0].root = "x"; }, "数据路径引用未知安装根"},
      {"log path platform outside root", [](GameAdapter& a) {
         // Narrowing the root to Windows makes Linux an illegal platform for the log path, so a
         // data path is held to the platforms of its root.
         a.install_roots[0].platforms = {Platform::Windows};
         a.log_paths[0].platforms = {Platform::Linux};
       }, kPlatforms},
      {"load order path escapes", [](GameAdapter& a) { a.load_order.paths[0].path = "a/../b"; }, "路径含不安全组件: a/../b", P},
      {"blank uninstall note", [](GameAdapter& a) { a.uninstall_notes = {" "}; }, kNotes},
      {"no uninstall notes", [](GameAdapter& a) { a.uninstall_notes.clear(); }, kNotes},
      {"no sources", [](GameAdapter& a) { a.sources.clear(); }, kNotes},
      {"source not a URL", [](GameAdapter& a) { a.sources[0].url = "docs/modding"; }, "资料来源 URL 无效"},
      {"source http", [](GameAdapter& a) { a.sources[0].url = "http://docs.example.com/"; }, kSource},
      {"source user name", [](GameAdapter& a) { a.sources[0].url = "https://me@docs.example.com/"; }, kSource},
      {"source scheme in capitals", [](GameAdapter& a) { a.sources[0].url = "HTTPS://docs.example.com/"; }, nullptr},
      {"source blank title", [](GameAdapter& a) { a.sources[0].title = "\t"; }, kSource},
      {"date that does not exist", [](GameAdapter& a) { a.sources[0].checked_at = "2024-02-30"; }, kSource},
      {"date with slashes", [](GameAdapter& a) { a.sources[0].checked_at = "2024/05/01"; }, kSource},
      {"date with trailing text", [](GameAdapter& a) { a.sources[0].checked_at = "2024-05-01T00:00"; }, kSource},
      {"leap day", [](GameAdapter& a) { a.sources[0].checked_at = "2024-02-29"; }, nullptr},
      {"declared server with bad id", [](GameAdapter& a) {
         // The slug rule also applies to the ids of declared servers, and the capital C breaks it.
         a.mcp_servers.push_back({.id = "Catalog", .name = "C"});
       }, "无效或保留的适配包 slug: Catalog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manifest for each row keeps one row's edit from leaking into the next.
    auto adapter = fixture::manifest();
    c.edit(adapter);
    auto r = adapter.validate();
    // Must stop the test on a mismatch: the comparison below would otherwise use a null message.
    // The streamed debug text shows which rule refused a manifest that was meant to pass.
    ASSERT_EQ(r.has_value(), c.message == nullptr) << (r ? "" : r.error().debug());
    if (!r) {
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().detail(), c.message);
    }
  }
}

}  // namespace
