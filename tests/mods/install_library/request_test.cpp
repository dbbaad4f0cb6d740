// The JSON forms of the library install request and binding.

#include "mods/install_library/request.h"

#include <gtest/gtest.h>

#include "result_matchers.h"

namespace tvl::install::library {
namespace {

using error::Kind;
using test::IsError;
using ::testing::HasSubstr;

// Returns the Result unopened, so accepted and refused texts go through the same parse.
Result<LibraryInstallRequest> read(std::string_view text) { return json::from_text<LibraryInstallRequest>(text); }

TEST(LibraryRequest, TheTwoModesAndTheEntryAlias) {
  // Both texts must give one value: the second reorders the keys, uses the alias libraryEntryId
  // for artifactId, and spells out the optional fields as null, which has to equal leaving them
  // out.
  TVL_ASSIGN_OR_FAIL(auto a, read(R"({"gameId":"g","artifactId":"e","mode":"adapter","modType":"data"})"));
  TVL_ASSIGN_OR_FAIL(auto b, read(R"({"mode":"adapter","libraryEntryId":"e","gameId":"g","modType":"data",)"
                                  R"("folderName":null,"fomodSelection":null})"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.artifact_id, "e");
  TVL_ASSIGN_OR_FAIL(auto m, read(R"({"gameId":"g","artifactId":"e","mode":"approvedMappings",)"
                                  R"("sourceKind":"singleFile","mappings":[["mod.jar","mods/mod.jar"]]})"));
  const auto& mode = std::get<ApprovedMappingsMode>(m.mode);
  // modType may be left out in this mode, and the absence must survive as an empty optional. Each
  // mapping is a two-element array, archive path first and destination second.
  EXPECT_FALSE(mode.mod_type);
  EXPECT_EQ(mode.source_kind, LibrarySourceKind::SingleFile);
  EXPECT_EQ(mode.mappings, (std::vector<ManualMapping>{{"mod.jar", "mods/mod.jar"}}));
}

TEST(LibraryRequest, MalformedRequestsAreRefused) {
  struct Case {
    const char* text;
    // Matched as a substring, so the parser may add a position or context around it.
    const char* message;
  } cases[] = {
      {R"({"gameId":"g","artifactId":"e","libraryEntryId":"e","mode":"adapter","modType":"t"})", "duplicate field"},
      {R"({"gameId":"g","artifactId":"e","mode":"approvedMappings","sourceKind":"archive","mappings":[],)"
       R"("folderName":"x"})",
       "unknown field `folderName`"},
      {R"({"gameId":"g","artifactId":"e","mode":"Adapter","modType":"t"})", "unknown variant `Adapter`"},
      {R"({"gameId":"g","artifactId":"e","modType":"t"})", "missing field `mode`"},
      {R"({"gameId":"g","artifactId":"e","mode":"approvedMappings","mappings":[]})", "missing field `sourceKind`"},
      {R"({"gameId":"g","mode":"adapter","modType":"t"})", "missing field `artifactId`"},
      {R"([1])", "invalid type"},
  };
  // The first case gives both names of one field with equal values and is still a duplicate. The
  // mode is case-sensitive, and a field of the other mode is unknown, not ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(read(c.text), IsError(Kind::Json, HasSubstr(c.message)));
  }
}

TEST(LibraryRequest, TheBindingReadsBackFromTheWholeMetadata) {
  const InstallBinding manual{"e", std::string(64, 'a'), LibrarySourceKind::Archive, "manual", std::nullopt,
                              std::nullopt, std::nullopt};
  TVL_ASSIGN_OR_FAIL(auto text, json::to_text(manual));
  // Fixes the stored text exactly: key order matters, and empty optionals are written as null
  // instead of being dropped.
  EXPECT_EQ(text, R"({"libraryEntryId":"e","artifactSha256":")" + std::string(64, 'a') +
                      R"(","sourceKind":"archive","modType":"manual","adapterSlug":null,"adapterVersion":null,)"
                      R"("rootId":null})");
  // Extra keys stand in for the rest of an install's metadata. Unlike the request, the binding
  // must ignore keys it doesn't know, yet a repeated key of its own is still refused.
  auto value = TVL_MUST(json::parse(text));
  value.set("transactionId", "txn_1");
  value.set("warnings", json::Value::array({"w"}));
  value.set("organization", json::Value::object());
  TVL_ASSIGN_OR_FAIL(auto back, json::from_value<InstallBinding>(value));
  EXPECT_EQ(back, manual);
  EXPECT_THAT(json::from_text<InstallBinding>(R"({"libraryEntryId":"e","libraryEntryId":"f"})"),
              IsError(Kind::Json, HasSubstr("duplicate field `libraryEntryId`")));
}

}  // namespace
}  // namespace tvl::install::library
