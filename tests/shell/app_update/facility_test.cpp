// The parsers of untrusted feed input: versions, manifests, Base64, minisign
// keys and signatures.

#include <gtest/gtest.h>

#include "shell/app_update/facility_impl.h"
#include "signing.h"
#include "result_matchers.h"

namespace {

using namespace tvl::app_update::facility;
using tvl::test::base64;
using tvl::test::MinisignKey;

// Parses a version that the test takes to be valid. A failure is reported with its text and
// replaced by a default Version, so the calling test goes on instead of reading an empty result.
Version v(std::string_view text) {
  auto r = parse_version(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r.value_or(Version{});
}

TEST(UpdateVersion, PrecedenceFollowsSemanticVersioning) {
  // Each ranks strictly above the one before it.
  const char* chain[] = {"0.9.9",          "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",     "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                         "1.0.0",          "1.0.1",        "1.9.0",         "1.10.0",
                         "2.0.0-0",        "2.0.0",        "18446744073709551615.0.0"};
  // The 15 entries give 14 neighbouring pairs, each compared both ways round. Comparing as text
  // would fail on beta.2 against beta.11 and on 1.9.0 against 1.10.0, and the last major number is
  // 2^64-1, the largest that 64 bits hold.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    SCOPED_TRACE(std::string(chain[i]) + " < " + chain[i + 1]);
    EXPECT_LT(compare_precedence(v(chain[i]), v(chain[i + 1])), 0);
    EXPECT_GT(compare_precedence(v(chain[i + 1]), v(chain[i])), 0);
  }
  EXPECT_EQ(compare_precedence(v("1.0.1"), v("1.0.1+build.5")), 0);
  EXPECT_EQ(compare_precedence(v("1.0.1-rc.1+a"), v("1.0.1-rc.1+b")), 0);
  EXPECT_EQ(compare_precedence(v("v1.0.1"), v("1.0.1")), 0);
}

TEST(UpdateVersion, OfferOnlyNewerReleases) {
  struct Case {
    const char* release;
    bool offered;
  } cases[] = {
      {"1.0.2", true},        {"1.1.0", true},  {"2.0.0-rc.1", true}, {"1.0.2-rc.1", true},
      {"1.0.1", false},       {"1.0.0", false}, {"1.0.1-rc.9", false},
      // Differs only in build metadata: the same release, not a newer one.
      {"1.0.1+build.7", false}, {"1.0.1+zzz", false},
  };
  // 1.0.2-rc.1 is offered because it leads up to a release above 1.0.1, whereas 1.0.1-rc.9 ranks
  // below the finished 1.0.1 that is current here.
  const Version current = v("1.0.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(should_offer(current, v(c.release)), c.offered);
  }
}

TEST(UpdateVersion, MalformedVersionsAreRefused) {
  // 18446744073709551616 is 2^64, one more than a 64-bit number holds; it must be refused and not
  // wrap round to 0. A single leading v is allowed, two are not, and blanks are not trimmed.
  const char* bad[] = {"",          "1",          "1.0",        "1.0.0.0",   "01.0.0",   "1.00.0",
                       "1.0.0-",    "1.0.0-01",   "1.0.0+",     "1.0.0-a..b", "1.0.0 ",   " 1.0.0",
                       "1.0.0-ü",   "-1.0.0",     "1.0.x",      "vv1.0.0",   "1.0.0+a+b", "18446744073709551616.0.0",
                       "1..0",      "1.0.0-a_b"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_version(text).has_value());
  }
  for (const char* text : {"0.0.0", "1.0.0-0", "1.0.0+001", "1.0.0-x-y-z.--", "V2.3.4"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_version(text).has_value());
  }
  auto full = v("3.2.1-rc.1+exp.sha");
  EXPECT_EQ(full.major, 3u);
  EXPECT_EQ(full.pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(full.build, (std::vector<std::string>{"exp", "sha"}));
}

TEST(UpdateManifest, Parsing) {
  // A duplicate member is an error, because a parser that keeps the last one would read version
  // 9.0.0 where another reads 1.0.2. Members that the parser does not know are passed over, so a
  // feed may grow.
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  } cases[] = {
      {"full", R"({"version":"1.0.2","notes":"n","pub_date":"2026-01-02T03:04:05Z",
          "platforms":{"linux-x86_64-deb":{"url":"https://h/p.deb","signature":"s"}}})", true},
      {"top-level pair", R"({"version":"1.0.2","url":"https://h/p","signature":"s"})", true},
      {"notes null", R"({"version":"1.0.2","notes":null})", true},
      {"unknown members ignored", R"({"version":"1.0.2","channel":"beta","extra":{"a":[1]}})", true},
      {"no version", R"({"notes":"n"})", false},
      {"version not semantic", R"({"version":"latest"})", false},
      {"version not text", R"({"version":102})", false},
      {"duplicate member", R"({"version":"1.0.2","version":"9.0.0"})", false},
      {"platforms not an object", R"({"version":"1.0.2","platforms":[]})", false},
      {"duplicate platform", R"({"version":"1.0.2","platforms":{"a":{},"a":{}}})", false},
      {"not an object", R"(["1.0.2"])", false},
      {"not JSON", "version: 1.0.2", false},
      {"trailing text", R"({"version":"1.0.2"} x)", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_manifest(c.text).has_value(), c.ok);
  }
}

TEST(UpdateManifest, EntryForTarget) {
  // Two of the entries are malformed, yet the manifest parses: an entry is judged only when its
  // target is asked for, so a broken entry for one platform does not block the others.
  auto m = parse_manifest(R"({"version":"1.0.2","url":"https://top/p","signature":"top",
      "platforms":{"linux-x86_64-deb":{"url":"https://deb/p","signature":"deb","size":5},
                   "linux-x86_64-appimage":{"url":7},
                   "windows-x86_64-msi":"not even an object"}})");
  TVL_ASSERT_OK(m);
  auto deb = m->entry_for("linux-x86_64-deb");
  ASSERT_TRUE(deb.has_value());
  EXPECT_EQ(deb->url, "https://deb/p");
  EXPECT_EQ(deb->signature, "deb");
  // A broken entry of our own target fails; it does not fall back.
  EXPECT_FALSE(m->entry_for("linux-x86_64-appimage").has_value());
  auto other = m->entry_for("linux-aarch64-deb");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->url, "https://top/p");

  auto no_pair = parse_manifest(R"({"version":"1.0.2","platforms":{}})");
  ASSERT_TRUE(no_pair.has_value());
  EXPECT_FALSE(no_pair->entry_for("linux-x86_64-deb").has_value());
  auto half_pair = parse_manifest(R"({"version":"1.0.2","url":"https://top/p"})");
  ASSERT_TRUE(half_pair.has_value());
  EXPECT_FALSE(half_pair->entry_for("linux-x86_64-deb").has_value());
}

TEST(UpdateSignature, Base64IsStrict) {
  // Zh== would decode to the same f as Zg==, but h is 100001 in binary and its last four bits,
  // which carry no data, are not zero; Zm9= fails for the same reason with two spare bits. The
  // length 5 in the binary case is needed because the bytes begin with a zero, at which a plain
  // literal would end.
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},          {"Zg==", "f"},           {"Zm8=", "fo"},       {"Zm9v", "foo"},
      {"AAEC/+8=", std::string("\x00\x01\x02\xff\xef", 5)},
      {"Zg=", std::nullopt}, {"Zg", std::nullopt},  {"Z===", std::nullopt}, {"Zh==", std::nullopt},
      {"Zm9=", std::nullopt}, {"Zm9v\n", std::nullopt}, {"Zm=v", std::nullopt}, {"Zm9v====", std::nullopt},
      {"Zm9-", std::nullopt}, {" Zm9v", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64_decode(c.text);
    EXPECT_EQ(r.has_value(), c.bytes.has_value());
    if (r && c.bytes) {
      EXPECT_EQ(*r, *c.bytes);
    }
  }
}

TEST(UpdateSignature, PublicKeys) {
  MinisignKey key;
  auto parsed = parse_public_key(key.configured_pubkey());
  TVL_ASSERT_OK(parsed);
  EXPECT_EQ(parsed->key_id, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

  const std::string file = key.public_key_file();
  // Takes the second line without its newline: the 2 stands for the newline after the first line
  // and the one at the end. With "c\nKEY\n", 6 characters and the first newline at 1, this is
  // substr(2, 3), or KEY.
  const std::string key_line = file.substr(file.find('\n') + 1, file.size() - file.find('\n') - 2);
  auto record = base64_decode(key_line).value();
  // The decoded record is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key.
  // substr(2) therefore swaps only the algorithm, and 41 bytes are one too few. The configured
  // value is Base64 of the whole file, whose key line is Base64 again.
  struct Case {
    const char* name;
    std::string configured;
    bool ok;
  } cases[] = {
      {"without final newline", base64(file.substr(0, file.size() - 1)), true},
      {"CRLF lines", base64("untrusted comment: k\r\n" + key_line + "\r\n"), true},
      {"the key line alone", base64(key_line), false},
      {"no untrusted comment", base64("comment: k\n" + key_line + "\n"), false},
      {"extra line", base64(file + "more\n"), false},
      {"other algorithm", base64("untrusted comment: k\n" + base64("ED" + record.substr(2)) + "\n"), false},
      {"short record", base64("untrusted comment: k\n" + base64(record.substr(0, 41)) + "\n"), false},
      {"not Base64", "untrusted comment: k", false},
      {"blank", "   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_public_key(c.configured).has_value(), c.ok);
  }
}

TEST(UpdateSignature, SignedVersionRule) {
  struct Case {
    const char* comment;
    const char* version;
    bool states;
  } cases[] = {
      {"version:1.0.2", "1.0.2", true},
      {"timestamp:1760000000\tversion:1.0.2", "1.0.2", true},
      {"timestamp:1760000000\tfile:Tolvane_1.0.2_amd64.deb", "1.0.2", true},
      {"timestamp:1760000000 file:Tolvane_1.0.2_amd64.AppImage hashed", "1.0.2", true},
      {"file:tolvane-v1.0.2.deb", "1.0.2", true},
      {"file:1.0.2", "1.0.2", true},
      {"file:Tolvane_1.0.2-rc.1_amd64.deb", "1.0.2-rc.1", true},
      {"version:1.0.20", "1.0.2", false},
      {"version:v1.0.2", "1.0.2", false},
      {"file:Tolvane_1.0.20_amd64.deb", "1.0.2", false},
      {"file:Tolvane_11.0.2_amd64.deb", "1.0.2", false},
      {"file:Tolvane_1.0.2-beta_amd64.deb", "1.0.2", false},
      {"file:Tolvane_1.0.2.1_amd64.deb", "1.0.2", false},
      {"file:Tolvanev1.0.2.deb", "1.0.2", false},
      {"timestamp:1760000000", "1.0.2", false},
      {"the release 1.0.2", "1.0.2", false},
      {"", "1.0.2", false},
      {"version:", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.comment) + " / " + c.version);
    EXPECT_EQ(states_version(c.comment, c.version), c.states);
  }
}

TEST(UpdateSignature, Verification) {
  MinisignKey key;
  MinisignKey same_id_other_key;  // same key id, different key
  MinisignKey other_id(std::array<std::uint8_t, 8>{9, 9, 9, 9, 9, 9, 9, 9});
  const PublicKey pk = parse_public_key(key.configured_pubkey()).value();
  const std::string data = "package bytes \x01\x02";
  const std::string comment = "timestamp:1\tfile:Tolvane_1.0.2_amd64.deb";
  const std::string good = key.sign_file(data, comment);

  // Tampering with the trusted comment after signing.
  std::string forged_comment = good;
  // The new text is as long as the old, so the layout stays intact. The case below asks for 9.9.9,
  // which the forged comment does state, so only the signature over the comment can expose the
  // change.
  forged_comment.replace(forged_comment.find("1.0.2"), 5, "9.9.9");

  // The key with the same id gets past an id comparison, so the signature check itself has to
  // refuse it. The ED tag announces a signature over a hash of the data, so it must fail on one
  // made over the data itself. For three lines, rfind starts before the final newline and finds
  // the one ahead of the last line.
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::optional<std::string> version;
    bool ok;
  } cases[] = {
      {"prehashed, as text", good, data, "1.0.2", true},
      {"prehashed, as Base64", base64(good), data, "1.0.2", true},
      {"legacy, unhashed", key.sign_file(data, comment, {.prehashed = false}), data, "1.0.2", true},
      {"version not checked", key.sign_file(data, "timestamp:1"), data, std::nullopt, true},
      {"version not stated", key.sign_file(data, "timestamp:1"), data, "1.0.2", false},
      {"another version stated", good, data, "1.0.3", false},
      {"data changed", good, data + "x", "1.0.2", false},
      {"empty data", good, "", "1.0.2", false},
      {"trusted comment changed", forged_comment, data, "9.9.9", false},
      {"same key id, other key", same_id_other_key.sign_file(data, comment), data, "1.0.2", false},
      {"other key id", other_id.sign_file(data, comment), data, "1.0.2", false},
      {"hashed tag on unhashed signature", key.sign_file(data, comment, {.prehashed = false, .algorithm = "ED"}),
       data, "1.0.2", false},
      {"unknown algorithm", key.sign_file(data, comment, {.prehashed = true, .algorithm = "Ex"}), data, "1.0.2",
       false},
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1), data, "1.0.2", false},
      {"garbage", "not a signature", data, "1.0.2", false},
      {"empty", "", data, "1.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a version the check of the stated version is left out, and a good signature is
    // enough.
    auto r = verify(pk, c.signature, c.data,
                    c.version ? std::optional<std::string_view>(*c.version) : std::nullopt);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().display());
  }
}

}  // namespace
