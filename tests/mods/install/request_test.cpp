// Reading install requests and writing previews.
#include <gtest/gtest.h>

#include "mods/install/request.h"
#include "result_matchers.h"

namespace {

namespace install = tvl::install;

// The surrounding braces are left out so that read() can append further members before it closes
// the object. The five keys here are the ones a request can't do without.
constexpr std::string_view kMinimal =
    R"("gameId":"g","artifactPath":"/d/a.zip","filename":"a.zip","name":"A","modType":"mods")";

// `extra` must be empty or start with a comma, because it's pasted straight after the last member
// of kMinimal.
tvl::Result<install::InstallRequest> read(std::string_view extra) {
  std::string text = "{" + std::string(kMinimal) + std::string(extra) + "}";
  return tvl::json::from_text<install::InstallRequest>(text);
}

TEST(InstallRequest, MinimalRequestTakesTheDefaults) {
  auto got = read("");
  TVL_ASSERT_OK(got);
  EXPECT_EQ(got->mod_type, "mods");
  EXPECT_EQ(got->source, "local");
  EXPECT_TRUE(got->mappings.empty());
  EXPECT_FALSE(got->version || got->expected_sha256 || got->folder_name || got->fomod_selection ||
               got->source_mod_id || got->replace_install_id);
}

TEST(InstallRequest, AcceptsTheOptionalParts) {
  auto got = read(R"(,"fomodSelection":"automatic","mappings":[["a","b"],{"destination":"d","source":"s"}])");
  TVL_ASSERT_OK(got);
  EXPECT_EQ(got->fomod_selection, install::FomodSelection::Automatic);
  // A mapping can be a pair in source, destination order or an object whose keys come in any
  // order: {"destination":"d","source":"s"} reads as {"s","d"}.
  EXPECT_EQ(got->mappings, (std::vector<install::ManualMapping>{{"a", "b"}, {"s", "d"}}));
  TVL_EXPECT_OK(read(R"(,"fomodSelection":null,"version":null)"));
  // A whole request can also be a positional array. It has thirteen slots, and "web" in the
  // eleventh lands in `source`.
  auto array = tvl::json::from_text<install::InstallRequest>(
      R"(["g","/d/a","a","A","m",null,null,null,[],null,"web",null,null])");
  TVL_ASSERT_OK(array);
  EXPECT_EQ(array->source, "web");
}

TEST(InstallRequest, RefusesWhatDoesNotFit) {
  // Each entry adds a single fault to a request that is otherwise accepted. Null passes for
  // fomodSelection and version but not for source or mappings, which have plain defaults instead
  // of being optional.
  const char* bad[] = {R"(,"fileName":"x")",
                       R"(,"replacesInstallId":"x")",
                       R"(,"fomodSelection":"manual")",
                       R"(,"mappings":[{"source":"a","destination":"b","x":1}])",
                       R"(,"mappings":[{"source":"a"}])",
                       R"(,"source":null)",
                       R"(,"mappings":null)"};
  for (const char* extra : bad) {
    SCOPED_TRACE(extra);
    EXPECT_FALSE(read(extra));
  }
  auto missing = tvl::json::from_text<install::InstallRequest>(
      R"({"gameId":"g","artifactPath":"/d/a","filename":"a","name":"A"})");
  // A refusal has to name the key at fault, whether it's absent or unknown, so the text is
  // searched for it.
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("modType"), std::string::npos) << missing.error().display();
  auto unknown = read(R"(,"fileName":"x")");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().display().find("fileName"), std::string::npos);
}

TEST(InstallPreview, WritesEveryKeyInOrder) {
  install::InstallPreview p{.install_id = "install_1", .game_id = "g", .mod_type = "m", .install_root = "/r",
                            .artifact_sha256 = "ab"};
  auto text = tvl::json::to_text(p);
  TVL_ASSERT_OK(text);
  // Only the two ends are compared, which leaves the inside of `plan` free to change. An unset
  // origin is written as null, not dropped.
  EXPECT_TRUE(text->starts_with(
      R"({"installId":"install_1","gameId":"g","modType":"m","installRoot":"/r","artifactSha256":"ab","downloadOrigin":null,"plan":{)"))
      << *text;
  EXPECT_TRUE(text->ends_with(R"("warnings":[],"ignoredFiles":[],"requiresReview":true})")) << *text;
}

}  // namespace
