/*
 * Decides which links may serve as a mod's public project page and which look like downloads. The
 * lenient entry point cleans a link up, the explicit one refuses it with an error, and a separate
 * comparison tells whether two links lead to the same endpoint.
 */
#include "mods/project_page/project_page.h"

#include <gtest/gtest.h>

#include <string>

#include "result_matchers.h"

namespace tvl::artifacts {
namespace {

using error::Kind;
using test::IsError;

// Download hosts match on whole labels: "cdn" and "cdn-eu" are refused while "cdn1" passes, and
// notforgecdn.net is not taken for forgecdn.net. Percent escapes are decoded before the ending is
// checked, so "mod%2Ezip" counts as an archive. The last case is 20 + 2029 = 2049 characters and
// is too long.
TEST(ProjectPage, PagesAndDownloadLinks) {
  struct Case {
    std::string text;
    bool page;
  };
  const Case cases[] = {
      {"https://example.com/mods/abc", true},
      {"https://example.com/", true},
      {"https://example.com", true},
      {"https://example.com:443/p", true},
      {"https://example.com:8443/p", false},
      {"http://example.com/p", false},
      {"https://example.com/p ", false},
      {"https://example.com/p\n", false},
      {"https://example.com/a\\b", false},
      {"https://example.com/p#frag", false},
      {"https://user:pw@example.com/p", false},
      {"https://example.com/files/mod.ZIP", false},
      {"https://example.com/files/mod%2Ezip", false},
      {"https://example.com/mod/download/", false},
      {"https://example.com/mod/downloadfile", false},
      {"https://example.com/o/r/releases/download/v1/readme", false},
      {"https://cdn.example.com/p", false},
      {"https://cdn-eu.example.com/p", false},
      {"https://cdn1.example.com/p", true},
      {"https://media.forgecdn.net/p", false},
      {"https://forgecdn.net/p", false},
      {"https://notforgecdn.net/p", true},
      {"https://x.cloudfront.net/p", false},
      {"https://codeload.github.com/o/r", false},
      {"https://objects.githubusercontent.com/x", false},
      {"https://release-assets.githubusercontent.com/x", false},
      {"https://github.com/o/r", true},
      {"https://127.0.0.1/p", false},
      {"https://example.com/" + std::string(2049 - 20, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(project_page_url(c.text).has_value(), c.page);
  }
}

// The same query string is silently removed by one function and is an error in the other. Both
// lower-case the host, and a bare host gains its "/" path.
TEST(ProjectPage, QueryIsDroppedForKeptPagesButRefusedWhenExplicit) {
  EXPECT_EQ(public_project_page("https://Example.com/mod?ref=x"), "https://example.com/mod");
  EXPECT_THAT(explicit_project_page("https://example.com/mod?ref=x"),
              IsError(Kind::Invalid, "项目页必须是无凭据、查询参数或片段的公开 HTTPS 页面，不能使用下载链接"));
  EXPECT_THAT(explicit_project_page("https://example.com/a.zip"), IsError(Kind::Invalid, testing::_));
  auto ok = explicit_project_page("https://EXAMPLE.com");
  TVL_ASSERT_OK(ok);
  EXPECT_EQ(*ok, "https://example.com/");
}

TEST(ProjectPage, SameEndpointIgnoresQueryAndFragment) {
  EXPECT_TRUE(same_public_endpoint("https://example.com/f?a=1", "https://example.com/f#x"));
  EXPECT_FALSE(same_public_endpoint("https://example.com/f", "https://example.com/g"));
  // A link that cannot be parsed equals nothing; no error is raised.
  EXPECT_FALSE(same_public_endpoint("not a url", "https://example.com/f"));
}

}  // namespace
}  // namespace tvl::artifacts
