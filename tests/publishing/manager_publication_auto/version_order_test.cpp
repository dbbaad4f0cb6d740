// Version precedence: the order publication and the catalog update share.

#include "publishing/manager_publication_auto/version_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tvl::manager_publication::automatic {
namespace {

// Pins version_cmp and precedence_parts to SemVer precedence, first over every pair of an ordered
// chain, then over long numbers, build metadata and hyphens.
TEST(VersionOrder, SemverPrecedenceChainIsStrictlyIncreasing) {
  std::vector<std::string> chain = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                    "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                    "1.9.0",        "1.10.0",        "1.99.99",          "2.0.0"};
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      // Comparing with the order of the indexes covers both directions of a pair and each version
      // against itself.
      EXPECT_EQ(version_cmp(chain[i], chain[j]), i <=> j) << chain[i] << " vs " << chain[j];
    }
  }
}

TEST(VersionOrder, LongNumbersBuildMetadataAndHyphenatedPreReleases) {
  // The patch numbers exceed 64 bits. Thirty nines are below a 1 with thirty zeros (31 digits) but
  // above a 1 with 29.
  std::string big = "1.0." + std::string(30, '9');
  std::string longer = "1.0.1" + std::string(30, '0');
  std::string same_length = "1.0.1" + std::string(29, '0');
  EXPECT_EQ(version_cmp(big, longer), std::strong_ordering::less);
  EXPECT_EQ(version_cmp(big, same_length), std::strong_ordering::greater);
  EXPECT_EQ(version_cmp("1.0.0+build.5", "1.0.0+build.6"), std::strong_ordering::equal);
  EXPECT_EQ(version_cmp("1.0.0-rc.1+x", "1.0.0-rc.1"), std::strong_ordering::equal);
  EXPECT_EQ(version_cmp("1.0.0-x-y", "1.0.0-x"), std::strong_ordering::greater);
  EXPECT_EQ(version_cmp("1.0.0-1", "1.0.0-a"), std::strong_ordering::less);

  auto parts = precedence_parts("1.0.0-x-y+b-1");
  EXPECT_EQ(parts.core, "1.0.0");
  EXPECT_EQ(parts.pre_release, "x-y");
  // The hyphen belongs to the build metadata, so the part after the plus sign must not be searched
  // for a pre-release.
  EXPECT_FALSE(precedence_parts("2.1.0+a-b").pre_release.has_value());
}

}  // namespace
}  // namespace tvl::manager_publication::automatic
