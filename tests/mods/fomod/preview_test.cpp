// Previews of real FOMOD archives made by 7-Zip: the preview directory is
// empty after every call, and paths with links are refused before any
// hashing or extraction.

#include "mods/fomod/preview.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "engine_fixture.h"
#include "mods/fomod/config.h"
#include "platform/runtime/cancellation.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "seven_zip_fixture.h"
#include "test_support.h"

namespace tvl::fomod {
namespace {

namespace fs = std::filesystem;
using error::Kind;
using test::IsError;

// Has no conditions and a single SelectAll group, so its preview can be Safe. An archive used with
// it must contain both Core and Extra/extra.esp for the preview to succeed.
constexpr std::string_view kConfig = R"(<config>
  <moduleName>Fixture</moduleName>
  <requiredInstallFiles><folder source="Core" destination=""/></requiredInstallFiles>
  <installSteps order="Explicit"><installStep name="Main"><optionalFileGroups order="Explicit">
    <group name="Always" type="SelectAll"><plugins order="Explicit">
      <plugin name="Extra"><files><file source="Extra/extra.esp" destination="extra.esp"/></files>
        <typeDescriptor><type name="Required"/></typeDescriptor></plugin>
    </plugins></group>
  </optionalFileGroups></installStep></installSteps>
</config>)";

// Required files, an optional group and a group whose option depends on a
// flag: the user must choose, and the preview lists every group.
constexpr std::string_view kChoiceConfig = R"(<config>
  <requiredInstallFiles><file source="Core/a.esp" destination="a.esp"/></requiredInstallFiles>
  <installSteps order="Explicit"><installStep name="Main"><optionalFileGroups order="Explicit">
    <group name="Extras" type="SelectAny"><plugins order="Explicit">
      <plugin name="Extra"><files><file source="Extra/extra.esp"/></files>
        <typeDescriptor><type name="Optional"/></typeDescriptor></plugin>
    </plugins></group>
    <group name="Patch" type="SelectExactlyOne"><plugins order="Explicit">
      <plugin name="Patched"><files><file source="Extra/patch.esp"/></files>
        <typeDescriptor><dependencyType><defaultType name="Optional"/><patterns><pattern>
          <dependencies><flagDependency flag="hd" value="On"/></dependencies><type name="Recommended"/>
        </pattern></patterns></dependencyType></typeDescriptor></plugin>
    </plugins></group>
  </optionalFileGroups></installStep></installSteps>
</config>)";

// Adds a real 7zz and two helpers to the engine fixture. Each test builds its archive, runs a
// preview and then checks that the staging area holds no leftovers.
class FomodPreviewTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    auto& sz = test::SevenZipStandIn::instance();
    // Runs after the base SetUp, which prepares the environment changed here. The resource
    // directory and the Real mode belong together: the first says where the tool is found, the
    // second which behaviour it has.
    env_.set_resource_dir(sz.resource_dir());
    sz.use(test::SevenZipStandIn::Real);
  }

  // A zip made by the real 7zz from `files`, placed in "downloads".
  fs::path archive(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path out = layout().downloads() / name;
    // An empty path means that the zip could not be made. Tests check for it and skip, so a
    // machine without 7zz does not report failures.
    if (!test::make_zip(base_, files, out)) return {};
    return out;
  }


  // A missing directory counts as empty, because a preview refused early may never have created
  // it.
  bool previews_empty() const {
    const fs::path dir = layout().staging() / "fomod-previews";
    return !fs::exists(dir) || fs::is_empty(dir);
  }
};

TEST_F(FomodPreviewTest, AnArchiveIsPreviewedAndLeavesNothingBehind) {
  const auto zip = archive("mod.zip", {{"Wrap/fomod/ModuleConfig.xml", std::string(kConfig)},
                                       {"Wrap/Core/a.esp", "a"},
                                       {"Wrap/Core/Meshes/m.nif", "m"},
                                       {"Wrap/Extra/extra.esp", "e"}});
  if (zip.empty()) GTEST_SKIP() << "no 7zz";
  TVL_ASSIGN_OR_FAIL(auto p, preview(engine(), zip));
  EXPECT_EQ(p.artifact_path, zip.string());
  // The expected hash is computed from the file on disk, which ties the preview to the exact bytes
  // of this archive.
  EXPECT_EQ(p.artifact_sha256, util::sha256_bytes(test::read_file(zip)));
  EXPECT_EQ(p.config_path, "Wrap/fomod/ModuleConfig.xml");
  EXPECT_EQ(p.module_name, "Fixture");
  ASSERT_EQ(p.automatic_selection.status, AutoStatus::Safe);
  // Two files come from the Core folder and one from the Extra option, with the required ones
  // first.
  ASSERT_EQ(p.automatic_selection.mappings.size(), 3u);
  EXPECT_EQ(p.automatic_selection.mappings[1].source, "Wrap/Core/Meshes/m.nif");
  // The empty destination drops the "Core" part, so "Wrap/Core/Meshes/m.nif" is installed as
  // "Meshes/m.nif".
  EXPECT_EQ(p.automatic_selection.mappings[1].destination, "Meshes/m.nif");
  EXPECT_EQ(p.automatic_selection.mappings[2].destination, "extra.esp");
  EXPECT_TRUE(previews_empty());

  // A refusal after the extraction leaves nothing behind either.
  const auto scripted = archive("scripted.zip", {{"fomod/ModuleConfig.xml", "<!DOCTYPE x><config/>"},
                                                 {"fomod/script.cs", "class X {}"}});
  // The archive also holds a script, but the DOCTYPE is an error and ends the preview, whereas a
  // script would only call for the user's decision.
  EXPECT_THAT(preview(engine(), scripted), IsError(Kind::Invalid, "FOMOD 配置含 DOCTYPE，拒绝解析外部实体"));
  EXPECT_TRUE(previews_empty());
  const auto none = archive("none.zip", {{"Data/a.esp", "a"}});
  EXPECT_THAT(preview(engine(), none), IsError(Kind::NotFound, "归档没有 FOMOD/ModuleConfig.xml"));
  EXPECT_TRUE(previews_empty());
}

// Both groups must be listed with their files although neither can be selected automatically,
// since the user chooses from this list.
TEST_F(FomodPreviewTest, OptionalAndConditionalGroupsAreListedForTheUser) {
  const auto zip = archive("choice.zip", {{"fomod/ModuleConfig.xml", std::string(kChoiceConfig)},
                                          {"Core/a.esp", "a"},
                                          {"Extra/extra.esp", "e"},
                                          {"Extra/patch.esp", "p"}});
  if (zip.empty()) GTEST_SKIP() << "no 7zz";
  TVL_ASSIGN_OR_FAIL(auto p, preview(engine(), zip));
  ASSERT_EQ(p.groups.size(), 2u);
  // The last field is the priority, left unset because the element has no such attribute. With no
  // destination the target equals the source path.
  EXPECT_EQ(p.groups[0].options[0].mappings, (std::vector<FomodMapping>{{"Extra/extra.esp", "Extra/extra.esp", {}}}));
  // The option's type depends on a flag, and that alone makes it conditional.
  EXPECT_TRUE(p.groups[1].options[0].has_conditions);
  EXPECT_EQ(p.required_mappings, (std::vector<FomodMapping>{{"Core/a.esp", "a.esp", {}}}));
  const auto& s = p.automatic_selection;
  EXPECT_EQ(s.status, AutoStatus::RequiresUser);
  // Only the required file is proposed; nothing from the two groups is included before the user
  // decides.
  EXPECT_EQ(s.mappings, p.required_mappings);
  EXPECT_EQ(s.warnings, (std::vector<std::string>{"FOMOD 含条件、依赖或额外安装规则；需要用户核对文件映射",
                                                  "FOMOD 组 Extras 不能由安全规则唯一选择；需要用户确认",
                                                  "FOMOD 组 Patch 不能由安全规则唯一选择；需要用户确认"}));
  EXPECT_TRUE(previews_empty());
}

TEST_F(FomodPreviewTest, ACancelledExtractionLeavesNoSubdirectory) {
  const auto zip = archive("mod.zip", {{"fomod/ModuleConfig.xml", std::string(kConfig)}, {"Core/a.esp", "a"}});
  if (zip.empty()) GTEST_SKIP() << "no 7zz";
  runtime::CancellationToken token;
  // Cancelled before the call, so the outcome does not depend on timing: the preview meets a token
  // that is already set.
  token.cancel();
  EXPECT_THAT(preview_cancellable(engine(), zip, token), test::IsErrorKind(Kind::Cancelled));
  EXPECT_TRUE(previews_empty());
}

// The rows cover a link as the last path component, a link as a parent directory, a directory with
// an archive's name, and a link in the mod library. All must give the same refusal.
TEST_F(FomodPreviewTest, LinksDirectoriesAndOutsidePathsAreRefusedBeforeHashing) {
  const auto zip = archive("mod.zip", {{"fomod/ModuleConfig.xml", std::string(kConfig)}, {"Core/a.esp", "a"}});
  if (zip.empty()) GTEST_SKIP() << "no 7zz";
  // A link inside "downloads" to an archive that is itself inside it: the
  // canonical path would pass, the caller's path does not.
  fs::create_symlink(zip, layout().downloads() / "link.zip");
  // Here mod.zip is a regular file and only its parent "via" is a link, so checking the last
  // component alone would let it pass.
  fs::create_directories(layout().downloads() / "real");
  fs::create_directory_symlink(layout().downloads() / "real", layout().downloads() / "via");
  fs::copy_file(zip, layout().downloads() / "real" / "mod.zip");
  fs::create_directories(layout().downloads() / "folder.zip");
  // This archive holds each file that the configuration names, because it is the one that must
  // preview successfully. The smaller zip lacks Extra/extra.esp, which does not matter where the
  // path is refused first.
  const auto whole = archive("whole.zip", {{"fomod/ModuleConfig.xml", std::string(kConfig)},
                                           {"Core/a.esp", "a"},
                                           {"Core/Meshes/m.nif", "m"},
                                           {"Extra/extra.esp", "e"}});
  test::write_file(layout().mods() / "x.zip", test::read_file(whole));
  fs::create_symlink(zip, layout().mods() / "link.zip");
  struct Case {
    fs::path path;
    Kind kind;
    std::string message;
  } cases[] = {
      {layout().downloads() / "link.zip", Kind::Denied, "FOMOD 预览载荷必须是普通文件"},
      {layout().downloads() / "via" / "mod.zip", Kind::Denied, "FOMOD 预览载荷必须是普通文件"},
      {layout().downloads() / "folder.zip", Kind::Denied, "FOMOD 预览载荷必须是普通文件"},
      {layout().mods() / "link.zip", Kind::Denied, "FOMOD 预览载荷必须是普通文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_THAT(preview(engine(), c.path), IsError(c.kind, c.message));
  }
  // Every download is filed into the mod library at once: an archive there
  // is previewed under the same checks.
  TVL_ASSIGN_OR_FAIL(auto filed, preview(engine(), layout().mods() / "x.zip"));
  EXPECT_EQ(filed.artifact_path, (layout().mods() / "x.zip").string());
  // No file exists at this path. The error is still PathEscape and not a missing file, so the
  // location is judged before the file is looked for.
  EXPECT_THAT(preview(engine(), base_ / "elsewhere.zip"), test::IsErrorKind(Kind::PathEscape));
  // One check at the end covers the refusals and the successful preview together.
  EXPECT_TRUE(previews_empty());
}

}  // namespace
}  // namespace tvl::fomod
