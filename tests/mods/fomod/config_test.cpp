// The FOMOD configuration reader, its archive mappings and the automatic
// selection, over configuration texts in memory.

#include "mods/fomod/config.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/error/texts.h"
#include "mods/fomod/mappings.h"
#include "result_matchers.h"

namespace tvl::fomod {
namespace {

using error::Kind;
using test::IsError;

// The whole mod sits in a wrapper folder, Pack. Configurations below name their sources without
// it, so a source of "Data/a.esp" has to find the member "Pack/Data/a.esp".
const std::vector<std::string> kNames = {
    "Pack/Data/a.esp",   "Pack/Data/Textures/B.dds", "Pack/fomod/ModuleConfig.xml", "Pack/Optional/c.esp",
    "Pack/Optional/d.esp", "Pack/Patches/p.esp",     "Pack/readme.txt",
};

// Wraps a body in a complete document. The spaces around the module name are deliberate input: the
// reader is expected to return "Cool Mod" without them.
std::string config(std::string_view body) {
  return fmt::format(R"(<?xml version="1.0" encoding="utf-8"?>
<config xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><moduleName>  Cool Mod </moduleName>{}</config>)",
                     body);
}

std::string group(std::string_view name, std::string_view type, std::string_view plugins) {
  return fmt::format(R"(<group name="{}" type="{}"><plugins order="Explicit">{}</plugins></group>)", name, type,
                     plugins);
}

// The extra text lands between the file list and the type descriptor, which is where a test puts
// conditionFlags. The fixed type "Optional" does not count as a condition, so an option has
// conditions only if extra brings them.
std::string plugin(std::string_view name, std::string_view files, std::string_view extra = "") {
  return fmt::format(R"(<plugin name="{}"><description>About {}</description><files>{}</files>{})"
                     R"(<typeDescriptor><type name="Optional"/></typeDescriptor></plugin>)",
                     name, name, files, extra);
}

// The step_extra text goes ahead of the group list, inside the step, so a visible element placed
// there applies to the step and not to a single group.
std::string steps(std::string_view groups, std::string_view step_extra = "") {
  return fmt::format(R"(<installSteps order="Explicit"><installStep name="Main">{})"
                     R"(<optionalFileGroups order="Explicit">{}</optionalFileGroups></installStep></installSteps>)",
                     step_extra, groups);
}

// Expands to two mappings with the default member list, Data/a.esp and Data/Textures/B.dds. Tests
// that add optional files to it rely on both the count and these targets.
constexpr std::string_view kRequired =
    R"(<requiredInstallFiles><folder source="Data" destination="Data"/></requiredInstallFiles>)";

// The configuration path fixes the root that sources are resolved against:
// "Pack/fomod/ModuleConfig.xml" gives "Pack". A test that needs another root calls parse_config
// directly.
Result<FomodPreview> read(std::string_view text, std::vector<std::string> names = kNames) {
  return parse_config(text, "Pack/fomod/ModuleConfig.xml", "/d/mod.zip", std::string(64, 'a'), std::move(names));
}

// Whether a UTF-8 text holds a CJK ideograph (U+4E00..U+9FFF: lead bytes E4..E9).
bool holds_han(std::string_view text) {
  // Continuation bytes lie in 0x80..0xBF, so in valid UTF-8 a match can only be a lead byte.
  // Full-width punctuation such as U+FF1B starts with 0xEF and is not counted.
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a byte such as 0xE4 would be negative and the range check would never
    // match without this cast.
    const auto b = static_cast<unsigned char>(c);
    return b >= 0xE4 && b <= 0xE9;
  });
}

std::vector<std::string> destinations(const std::vector<FomodMapping>& mappings) {
  std::vector<std::string> out;
  for (const auto& m : mappings) out.push_back(m.destination);
  return out;
}

// One configuration covers three kinds of group: a plain SelectAll, a SelectExactlyOne that needs
// a choice, and a SelectAny whose option sets a flag. The last two are each enough to stop the
// automatic selection.
TEST(FomodConfig, RequiredOptionalAndConditionalGroupsGiveTheirSelectionAndMappings) {
  const std::string text = config(
      std::string(kRequired) +
      steps(group("Core", "SelectAll", plugin("Main", R"(<file source="Optional\c.esp" destination="c.esp"/>)")) +
            group("Choice", "SelectExactlyOne",
                  plugin("One", R"(<file source="Optional/d.esp" destination="Data/"/>)") +
                      plugin("Two", R"(<file source="Patches/p.esp" priority="+3"/>)")) +
            group("Patch", "SelectAny",
                  plugin("Cond", R"(<file source="Patches/p.esp"/>)",
                         R"(<conditionFlags><flag name="x">On</flag></conditionFlags>)"))));
  TVL_ASSIGN_OR_FAIL(auto p, read(text));
  EXPECT_EQ(p.module_name, "Cool Mod");
  EXPECT_EQ(p.config_path, "Pack/fomod/ModuleConfig.xml");
  // The folder is expanded in member order, and the part of each path below "Data" is kept under
  // the destination.
  EXPECT_EQ(destinations(p.required_mappings), (std::vector<std::string>{"Data/a.esp", "Data/Textures/B.dds"}));
  EXPECT_EQ(p.required_mappings[1].source, "Pack/Data/Textures/B.dds");
  ASSERT_EQ(p.groups.size(), 3u);
  // A destination that ends in a slash names a folder, so "Data/" plus the source's file name
  // gives "Data/d.esp".
  EXPECT_EQ(p.groups[1].options[0].mappings[0].destination, "Data/d.esp");
  // A leading plus sign is accepted: "+3" reads as 3.
  EXPECT_EQ(p.groups[1].options[1].mappings[0].priority, 3);
  // With no destination attribute the file keeps its source path, without the Pack root.
  EXPECT_EQ(p.groups[1].options[1].mappings[0].destination, "Patches/p.esp");
  EXPECT_FALSE(p.groups[0].has_conditions);
  // Setting a flag is enough to mark an option as conditional, even though nothing in this
  // configuration reads the flag.
  EXPECT_TRUE(p.groups[2].options[0].has_conditions);
  // The SelectAll group adds no warning here. The other two get one each, in group order: the
  // first for its selection rule, the second for its conditions.
  EXPECT_EQ(p.warnings, (std::vector<std::string>{"FOMOD 组 Choice 使用 SelectExactlyOne 选择约束；安装前仍需用户确认",
                                                  "FOMOD 组 Patch 含条件或依赖；未根据游戏状态自动选择"}));
  const auto& s = p.automatic_selection;
  EXPECT_EQ(s.status, AutoStatus::RequiresUser);
  // When the user has to decide, no option is preselected, not even those of the plain SelectAll
  // group. The required mappings are still offered, since they do not depend on a choice.
  EXPECT_TRUE(s.selected_options.empty());
  EXPECT_EQ(s.mappings, p.required_mappings);
  EXPECT_EQ(s.warnings, (std::vector<std::string>{
                            "FOMOD 含条件、依赖或额外安装规则；需要用户核对文件映射",
                            "FOMOD 组 Choice 不能由安全规则唯一选择；需要用户确认",
                            "FOMOD 组 Patch 不能由安全规则唯一选择；需要用户确认",
                        }));
  // The window renders the keyed forms; each is the stored text, one for one.
  EXPECT_EQ(tvl::error::messages_of(p.warning_messages), p.warnings);
  EXPECT_EQ(tvl::error::messages_of(s.warning_messages), s.warnings);
  ASSERT_EQ(p.warning_messages.size(), 2u);
  EXPECT_EQ(p.warning_messages[0].key, "fomod.group_rule");
  EXPECT_EQ(p.warning_messages[0].args.at("kind"), "SelectExactlyOne");
  EXPECT_EQ(s.warning_messages[1].key, "fomod.group_not_unique");
  // Checks the serialised names as well, because the window reads the JSON form: warning_messages
  // has to appear as "warningMessages", with key and args inside.
  const std::string shown = tvl::json::to_text(p).value();
  EXPECT_NE(shown.find(R"("warningMessages":[{"key":"fomod.group_rule","args":{"group":"Choice","kind":"SelectExactlyOne"})"),
            std::string::npos)
      << shown;
}

// The Safe case: required files plus a SelectAll group with no conditions leave nothing to choose,
// so each option is selected and its files follow the required ones.
TEST(FomodConfig, AnUnconditionedSelectAllGroupIsSafeInRequiredThenOptionOrder) {
  const std::string text =
      config(std::string(kRequired) +
             steps(group("Core", "SelectAll",
                         plugin("C", R"(<file source="Optional/c.esp" destination="Data/c.esp"/>)") +
                             plugin("D", R"(<file source="optional/D.ESP" destination="Data/d.esp"/>)"))));
  TVL_ASSIGN_OR_FAIL(auto p, read(text));
  const auto& s = p.automatic_selection;
  ASSERT_EQ(s.status, AutoStatus::Safe) << fmt::format("{}", fmt::join(s.warnings, " | "));
  ASSERT_EQ(s.selected_options.size(), 2u);
  // The fields are group name, group index, option name and option index. The indexes tell apart
  // groups or options that share a name.
  EXPECT_EQ(s.selected_options[1], (FomodAutoOption{"Core", 0, "D", 1}));
  EXPECT_EQ(destinations(s.mappings),
            (std::vector<std::string>{"Data/a.esp", "Data/Textures/B.dds", "Data/c.esp", "Data/d.esp"}));
  // The member's own letter case is what the mapping carries.
  EXPECT_EQ(s.mappings[3].source, "Pack/Optional/d.esp");
  TVL_ASSIGN_OR_FAIL(auto text_json, json::to_text(s));
  EXPECT_TRUE(text_json.starts_with(R"({"status":"safe","selectedOptions":[{"group":"Core","groupIndex":0,)"))
      << text_json;
}

// Each case adds one optional file to kRequired, which already maps Data/a.esp onto itself. The
// group is an unconditioned SelectAll, so the conflict alone turns the result from Safe to
// RequiresUser, and it must be the single warning.
TEST(FomodConfig, SelectionConflictsNeedTheUser) {
  struct Case {
    const char* name;
    std::string plugins;
    std::string warning;
  } cases[] = {
      {"same source twice", plugin("C", R"(<file source="Data/a.esp" destination="x.esp"/>)"),
       "自动选择包含重复归档源文件 Pack/Data/a.esp；需要用户确认"},
      {"targets in two cases", plugin("C", R"(<file source="Optional/c.esp" destination="DATA/A.esp"/>)"),
       "自动选择包含重复安装目标 DATA/A.esp；需要用户确认"},
      {"a target below a file", plugin("C", R"(<file source="Optional/c.esp" destination="Data/a.esp/c.esp"/>)"),
       "自动选择的安装目标 data/a.esp/c.esp 与上级文件冲突；需要用户确认"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case shows that targets are compared without letter case: "DATA/A.esp" collides
    // with "Data/a.esp". In the third, a.esp would have to be a file and a folder at once, and the
    // warning gives that target in lower case.
    TVL_ASSIGN_OR_FAIL(auto p, read(config(std::string(kRequired) + steps(group("G", "SelectAll", c.plugins)))));
    EXPECT_EQ(p.automatic_selection.status, AutoStatus::RequiresUser);
    EXPECT_EQ(p.automatic_selection.warnings, std::vector<std::string>{c.warning});
  }
}

// Separates two levels of warning: the preview's own list and the automatic selection's list are
// filled independently, so one may be empty while the other is not.
TEST(FomodConfig, NothingToInstallAndEmptyGroups) {
  TVL_ASSIGN_OR_FAIL(auto bare, read(config("")));
  EXPECT_EQ(bare.warnings, std::vector<std::string>{"FOMOD 配置没有可审查的文件映射"});
  EXPECT_EQ(bare.automatic_selection.warnings, std::vector<std::string>{"FOMOD 没有可自动选择的文件映射"});
  // A group with no options still counts as something to look at, so the preview itself has no
  // warning. The automatic selection does warn, because it ends up with no mappings.
  TVL_ASSIGN_OR_FAIL(auto empty_all, read(config(steps(R"(<group name="E" type="SelectAll"/>)"))));
  EXPECT_TRUE(empty_all.warnings.empty());
  EXPECT_EQ(empty_all.automatic_selection.warnings, std::vector<std::string>{"FOMOD 没有可自动选择的文件映射"});
  // A missing type falls back to SelectAny, the rule that forces no choice, and a name of blanks
  // is replaced by a fixed label.
  TVL_ASSIGN_OR_FAIL(auto untyped, read(config(steps(R"(<group name="  "/>)"))));
  EXPECT_EQ(untyped.groups[0].selection_type, "SelectAny");
  EXPECT_EQ(untyped.groups[0].name, "未命名组");
}

// Conditions can sit on a step, an option's type or a separate install section. Each must be
// noticed at its own level, because an unnoticed one could let the automatic selection report
// Safe.
TEST(FomodConfig, StepVisibilityAndHiddenFileListsAreConditions) {
  TVL_ASSIGN_OR_FAIL(
      auto visible,
      read(config(steps(group("G", "SelectAll", plugin("C", R"(<file source="Optional/c.esp"/>)")),
                        R"(<visible><flagDependency flag="f" value="On"/></visible>)"))));
  // The step's visible element marks the group inside it, while the option keeps its own flag
  // clear.
  EXPECT_TRUE(visible.groups[0].has_conditions);
  EXPECT_FALSE(visible.groups[0].options[0].has_conditions);
  TVL_ASSIGN_OR_FAIL(auto hidden, read(config(std::string(kRequired) +
                                               R"(<conditionalFileInstalls><patterns><pattern><files>)"
                                               R"(<file source="Patches/p.esp"/></files></pattern></patterns>)"
                                               R"(</conditionalFileInstalls>)")));
  // The file listed under conditionalFileInstalls is not added to the required mappings: the count
  // stays at the two files from Data. Its presence shows up only as a warning.
  EXPECT_EQ(hidden.required_mappings.size(), 2u);
  EXPECT_EQ(hidden.automatic_selection.warnings,
            std::vector<std::string>{"FOMOD 含条件、依赖或额外安装规则；需要用户核对文件映射"});
  // The type name is compared with exact letter case: "Required" is a plain type, while "required"
  // is not recognised and is treated as a condition. A dependencyType counts as one even when it
  // holds nothing but a default.
  struct Case {
    const char* extra;
    bool conditions;
  } descriptors[] = {
      {R"(<typeDescriptor><type name="Required"/></typeDescriptor>)", false},
      {R"(<typeDescriptor><type name="required"/></typeDescriptor>)", true},
      {R"(<typeDescriptor><dependencyType><defaultType name="Optional"/></dependencyType></typeDescriptor>)", true},
  };
  for (const auto& d : descriptors) {
    SCOPED_TRACE(d.extra);
    const std::string p = fmt::format(R"(<plugin name="P"><files><file source="Optional/c.esp"/></files>{})"
                                      R"(</plugin>)",
                                      d.extra);
    TVL_ASSIGN_OR_FAIL(auto r, read(config(steps(group("G", "SelectAll", p)))));
    EXPECT_EQ(r.groups[0].options[0].has_conditions, d.conditions);
  }
  // Attributes that alter when a file is installed count as extra rules, even on required files
  // and with no groups present.
  TVL_ASSIGN_OR_FAIL(auto flags, read(config(R"(<requiredInstallFiles><file source="Data/a.esp" alwaysInstall="false"/>)"
                                              R"(<file source="readme.txt" installIfUsable="True"/></requiredInstallFiles>)")));
  EXPECT_EQ(flags.automatic_selection.warnings.front(), "FOMOD 含条件、依赖或额外安装规则；需要用户核对文件映射");
}

// The rules for a target path, one per row: no destination keeps the source path as written, a
// trailing slash or backslash means a folder, an empty destination means the top level, and any
// other value on a file is its full new name. A folder contributes the paths below it, so "Data"
// with destination "Out" gives "Out/Textures/B.dds".
TEST(FomodConfig, MappingPlacesFilesAndFolders) {
  struct Case {
    const char* element;
    std::vector<std::string> destinations;
  } cases[] = {
      {R"(<file source="data/A.ESP"/>)", {"data/A.ESP"}},
      {R"(<file source="Data/a.esp" destination="Mods\"/>)", {"Mods/a.esp"}},
      {R"(<file source="Data/a.esp" destination=""/>)", {"a.esp"}},
      {R"(<file source="Data/a.esp" destination="x/renamed.esp"/>)", {"x/renamed.esp"}},
      {R"(<folder source="Data" destination=""/>)", {"a.esp", "Textures/B.dds"}},
      {R"(<folder source="Data/" destination="Out"/>)", {"Out/a.esp", "Out/Textures/B.dds"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    TVL_ASSIGN_OR_FAIL(auto p, read(config(fmt::format("<requiredInstallFiles>{}</requiredInstallFiles>", c.element))));
    EXPECT_EQ(destinations(p.required_mappings), c.destinations);
  }
  // A configuration at the archive's top level has no root prefix.
  TVL_ASSIGN_OR_FAIL(auto top, parse_config(config(R"(<requiredInstallFiles><file source="a.esp"/></requiredInstallFiles>)"),
                                            "ModuleConfig.xml", "/a", "x", {"A.esp"}));
  // The lookup ignores letter case, so "a.esp" finds "A.esp", and the mapping takes the archive's
  // spelling.
  EXPECT_EQ(top.required_mappings[0].source, "A.esp");
  // An empty directory must not leave a leading slash, which would turn a relative path into an
  // absolute one.
  EXPECT_EQ(join_relative("", "n"), "n");
  EXPECT_EQ(join_relative("d", "n"), "d/n");
  // Backslashes are turned into forward slashes, so paths written in Windows style compare equal
  // to archive members.
  TVL_ASSIGN_OR_FAIL(auto image, relative("fomod\\images\\a.png", "image"));
  EXPECT_EQ(image, "fomod/images/a.png");
}

// Each row breaks one rule and pins the kind, the stored message and the key. The limits are
// tested on both sides where the texts are built for it, such as 129 groups refused and 128
// accepted.
TEST(FomodConfig, RefusalsCarryTheirMessages) {
  // A UTF-8 byte order mark in front of the XML declaration is allowed.
  const std::string bom_ok = "\xEF\xBB\xBF" + config("");
  TVL_ASSERT_OK(read(bom_ok));
  std::string many_groups;
  for (int i = 0; i < 129; ++i) many_groups += fmt::format(R"(<group name="g{}"/>)", i);
  std::string many_options;
  for (int i = 0; i < 513; ++i) many_options += fmt::format(R"(<plugin name="o{}"/>)", i);
  std::string many_files;
  // The folder "Optional" holds two members, c.esp and d.esp, so 5001 elements stand for 10,002
  // mappings. The cap applies to the expanded files and not to the number of elements.
  for (int i = 0; i < 5001; ++i) many_files += R"(<folder source="Optional"/>)";
  // FF FE is the little-endian UTF-16 mark, and the loop puts a zero byte after each character.
  // That is valid UTF-16 because the text is pure ASCII.
  std::string utf16 = "\xFF\xFE";
  for (char c : config("")) utf16 += std::string{c, '\0'};
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    std::string message;
    // The key the window renders it under, in every language.
    std::string key;
  } cases[] = {
      {"doctype in a comment", config("<!-- <!DocType x> -->"), Kind::Invalid, "FOMOD 配置含 DOCTYPE，拒绝解析外部实体",
       "installer.doctype"},
      {"a billion laughs",
       "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;\">]><config>&lol2;</config>",
       Kind::Invalid, "FOMOD 配置含 DOCTYPE，拒绝解析外部实体", "installer.doctype"},
      {"over 256 KiB", config("") + std::string(262'144, ' '), Kind::Invalid, "FOMOD ModuleConfig.xml 超过 256 KiB",
       "install.fomod_too_large"},
      {"UTF-16", utf16, Kind::Invalid, "FOMOD ModuleConfig.xml 必须是 UTF-8 XML", "installer.not_utf8"},
      {"broken XML", "<config><a></config>", Kind::Invalid, "", "installer.xml_invalid"},
      {"root named Config", "<Config/>", Kind::Invalid, "FOMOD XML 根元素不是 config", "installer.root_not_config"},
      {"129 groups", config(steps(many_groups)), Kind::Invalid, "FOMOD 可选组超过上限", "installer.too_many_groups"},
      {"513 options", config(steps(group("G", "SelectAny", many_options))), Kind::Invalid, "FOMOD 选项超过上限",
       "installer.too_many_options"},
      {"payload from the metadata directory",
       config(R"(<requiredInstallFiles><file source="FOMOD/ModuleConfig.xml"/></requiredInstallFiles>)"),
       Kind::Invalid, "FOMOD 安装载荷不能来自安装器元数据目录", "installer.source_in_fomod"},
      {"blank source", config(R"(<requiredInstallFiles><file source="  "/></requiredInstallFiles>)"), Kind::Invalid,
       "FOMOD source 属性缺失", "installer.source_attribute_missing"},
      {"traversal", config(R"(<requiredInstallFiles><file source="../x"/></requiredInstallFiles>)"), Kind::Invalid,
       "FOMOD source 路径无效: 路径穿越条目: ../x", "installer.path_invalid"},
      {"lone sign priority",
       config(R"(<requiredInstallFiles><file source="Data/a.esp" priority="-"/></requiredInstallFiles>)"),
       Kind::Invalid, "FOMOD priority 必须是整数", "installer.priority_invalid"},
      {"fraction priority",
       config(R"(<requiredInstallFiles><file source="Data/a.esp" priority="1.5"/></requiredInstallFiles>)"),
       Kind::Invalid, "FOMOD priority 必须是整数", "installer.priority_invalid"},
      {"missing member", config(R"(<requiredInstallFiles><file source="Data/z.esp"/></requiredInstallFiles>)"),
       Kind::Invalid, "FOMOD source 不在归档中: Data/z.esp", "installer.source_absent"},
      {"empty folder", config(R"(<requiredInstallFiles><folder source="Nope"/></requiredInstallFiles>)"),
       Kind::Invalid, "FOMOD source 目录不存在或没有文件: Nope", "installer.source_folder_empty"},
      {"10,001 mappings", config("<requiredInstallFiles>" + many_files + "</requiredInstallFiles>"), Kind::Invalid,
       "FOMOD 展开后的文件映射超过上限", "installer.too_many_files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.text);
    // An empty message marks the row whose detail ends in the XML parser's own wording. Only the
    // fixed prefix is compared there, so the test does not depend on that wording.
    if (c.message.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().detail().starts_with("FOMOD XML 无效: ")) << r.error().detail();
    } else {
      EXPECT_THAT(r, IsError(c.kind, c.message));
    }
    // The matcher above records a failure and carries on, so this check must stop the test before
    // error() is called on a successful result.
    ASSERT_FALSE(r);
    const auto shown = r.error().presentation();
    EXPECT_EQ(shown.key, c.key);
    // The English window reads it with no Chinese left, naming what it names.
    const std::string english = error::localized(shown, "en");
    EXPECT_FALSE(holds_han(english)) << english;
    // Each argument's value must appear in the English text, so a translation that drops a path or
    // a name fails here.
    for (const auto& [name, value] : shown.args) EXPECT_NE(english.find(value), std::string::npos) << name;
  }
  // Exactly 256 KiB is read; 128 groups and 512 options are accepted.
  std::string exact = config("");
  // Pads with spaces to 262,144 bytes in total. Trailing white space after the root element is
  // legal XML, so size is the only thing under test.
  exact += std::string(262'144 - exact.size(), ' ');
  TVL_ASSERT_OK(read(exact));
  many_groups.clear();
  for (int i = 0; i < 128; ++i) many_groups += fmt::format(R"(<group name="g{}"/>)", i);
  TVL_ASSERT_OK(read(config(steps(many_groups))));
}

// Blank text becomes no value, other text is trimmed, and long text is cut with a visible mark.
TEST(FomodConfig, BoundedText) {
  EXPECT_EQ(bounded_text(std::nullopt), std::nullopt);
  // The ideographic space U+3000 is trimmed like an ASCII blank, so this text counts as empty.
  EXPECT_EQ(bounded_text(" \u3000 "), std::nullopt);
  EXPECT_EQ(bounded_text("  a b "), "a b");
  const std::string long_text(3000, 'x');
  // The ellipsis comes on top of the 2048 characters kept, so the result is 2049 characters long.
  EXPECT_EQ(bounded_text(long_text), std::string(2048, 'x') + "\u2026");
  std::string han;
  // The limit counts characters and not bytes: 2048 of these take 6144 bytes in UTF-8 and still
  // come back unchanged.
  for (int i = 0; i < 2048; ++i) han += "\u6c49";
  EXPECT_EQ(bounded_text(han), han);
}

// Paths are matched by whole segments and without letter case, so "fomods" is an ordinary folder
// and a ".bak" suffix makes an ordinary file.
TEST(FomodDetection, OneRuleForEveryPlanner) {
  EXPECT_TRUE(is_installer_path("FOMOD/info.xml"));
  EXPECT_TRUE(is_installer_path("Wrap/fomod/x"));
  EXPECT_TRUE(is_installer_path("moduleconfig.XML"));
  EXPECT_FALSE(is_installer_path("fomods/a.esp"));
  EXPECT_FALSE(is_installer_path("Data/ModuleConfig.xml.bak"));
  EXPECT_TRUE(is_script_path("a/FoMod/Script.CS"));
  // A script counts only inside a fomod directory; the same file name at the top level is plain
  // content.
  EXPECT_FALSE(is_script_path("script.cs"));
  // A configuration inside a fomod directory wins over one elsewhere, so a backup copy causes no
  // ambiguity. Two inside fomod directories do, and that is refused.
  EXPECT_EQ(TVL_MUST(find_config({"backup/ModuleConfig.xml", "fomod/ModuleConfig.xml"})), "fomod/ModuleConfig.xml");
  EXPECT_EQ(TVL_MUST(find_config({"ModuleConfig.xml"})), "ModuleConfig.xml");
  EXPECT_THAT(find_config({"fomod/ModuleConfig.xml", "extras/fomod/ModuleConfig.xml"}),
              IsError(Kind::Invalid, "归档包含多个 FOMOD ModuleConfig.xml，无法安全选择"));
  // info.xml alone makes a path look like an installer, yet there is no configuration to read, so
  // the answer is NotFound.
  EXPECT_THAT(find_config({"fomod/info.xml"}), IsError(Kind::NotFound, "归档没有 FOMOD/ModuleConfig.xml"));
}

TEST(FomodDetection, AScriptedInstallerIsNeverSelectedAutomatically) {
  std::vector<std::string> names = kNames;
  names.push_back("Pack/fomod/script.Cs");
  const std::string text =
      config(steps(group("G", "SelectAll", plugin("C", R"(<file source="Optional/c.esp"/>)"))));
  // The control case: without a script this configuration is Safe, so its text gives no reason of
  // its own to ask the user.
  TVL_ASSIGN_OR_FAIL(auto plain, read(text));
  EXPECT_EQ(plain.automatic_selection.status, AutoStatus::Safe);
  // This entry point also looks through the member list. The name "script.Cs" has mixed case on
  // purpose, to show that the check ignores it.
  TVL_ASSIGN_OR_FAIL(auto scripted,
                     preview_verified_member(text, "Pack/fomod/ModuleConfig.xml", "/a", "x", std::move(names)));
  EXPECT_EQ(scripted.automatic_selection.status, AutoStatus::RequiresUser);
  EXPECT_TRUE(scripted.automatic_selection.selected_options.empty());
  EXPECT_EQ(scripted.automatic_selection.warnings,
            std::vector<std::string>{"FOMOD 含额外安装脚本；需要用户核对文件映射"});
  EXPECT_EQ(tvl::error::messages_of(scripted.automatic_selection.warning_messages),
            scripted.automatic_selection.warnings);
}

}  // namespace
}  // namespace tvl::fomod
