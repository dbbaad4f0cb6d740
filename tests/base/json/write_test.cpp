// Writers: escapes, number forms, member order (declared versus byte
// order), pretty printing, sinks, refusals, and texts already in the
// written form.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/utf8/utf8.h"
#include "base/json/nlohmann.h"
#include "json_test_support.h"

namespace sample_out {

namespace json = tvl::json;

// Values go out through json::Writer and its helpers, and the bytes are compared with fixed texts
// or read back by json::parse. Root and its json_write overload serve as a record with declared
// key order; plain values, containers and parsed documents cover the rest. Some tests drive a
// Writer directly and call finish before they look at its output. The written form tests compare
// is_written_form with an actual parse and write back, on fixed texts and on randomly altered
// ones. The last test crosses to the nlohmann types and back.
enum class Kind { Game, RegisteredUser };
// The names follow the order of the enumerators, since a name is looked up by the value of its
// kind.
inline constexpr std::string_view kKindNames[] = {"game", "registered_user"};
inline std::span<const std::string_view> json_variants(Kind) { return kKindNames; }

struct Root {
  std::string id;
  Kind kind = Kind::Game;
  std::string relative_path;
  std::vector<std::string> discovery_hints;
  std::optional<std::string> source_prefix;
  std::string notes;
};

// The order of the field calls is the order of keys in plain output. An empty optional is written
// as null and its key is not left out. Errors are not returned here; the writer keeps them for
// finish.
void json_write(json::Writer& w, const Root& r) {
  w.begin_object();
  w.field("id", r.id).field("kind", r.kind).field("relativePath", r.relative_path);
  w.field("discoveryHints", r.discovery_hints).field("sourcePrefix", r.source_prefix).field("notes", r.notes);
  w.end_object();
}

}  // namespace sample_out

namespace {

namespace json = tvl::json;
using tvl::json::test::error_text;

TEST(Writer, StringEscapes) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"every control character",
       all_controls,
       R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
       R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")"},
      {"slash, DEL and non-ASCII as they are", "a/b\x7F" "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
       "\"a/b\x7F" "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"U+2028 stays raw", "\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = json::to_text(c.in);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.out);
    // And it reads back to the same bytes.
    auto back = json::parse(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->as_string(), c.in);
  }

  // Escaped bytes at every place of strings longer than one machine word,
  // among ASCII and multi-byte text, in values and keys alike.
  const std::pair<std::string, std::string> escaped[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string(1, '\0'), "\\u0000"}, {"\x1F", "\\u001f"}};
  // The first filler is 8 bytes of ASCII; the second is 6 bytes, made of a three-byte, a two-byte
  // and a one-byte character. With up to 19 bytes in front, the escape falls at many distances
  // from word and character boundaries.
  for (const std::string filler : {"abcdefgh", "\xE4\xB8\xAD\xC3\xA9x"}) {
    for (const auto& [raw, shown] : escaped) {
      for (std::size_t at = 0; at <= 19; ++at) {
        std::string in;
        while (in.size() < at) in += filler;
        in.resize(at);
        // The cut can split a character: with the second filler, lengths 1, 2 and 4 do, while 3, 5
        // and 6 do not. Split ones are skipped because the writer refuses text that is not UTF-8,
        // and the results below are dereferenced unchecked.
        if (!tvl::utf8::is_valid(in)) continue;
        const std::string tail = filler + filler;
        SCOPED_TRACE(::testing::Message() << "at " << at << " of " << shown);
        const std::string expected = "\"" + in + shown + tail + "\"";
        EXPECT_EQ(*json::to_text(in + raw + tail), expected);
        json::Value object = json::Value::object();
        object.add(in + raw + tail, json::Value(true));
        EXPECT_EQ(*json::to_text(object), "{" + expected + ":true}");
      }
    }
  }
}

TEST(Writer, Numbers) {
  struct Case {
    double d;
    const char* text;
  };
  // Among the powers of ten, 1e-5 and 1e15 are written in full, 1e-6 and 1e16 with an exponent.
  // Whole numbers keep their .0, so they read back as doubles.
  const Case cases[] = {
      {1.0, "1.0"},         {0.0, "0.0"},       {-0.0, "-0.0"},          {0.1, "0.1"},
      {-2.5, "-2.5"},       {100.0, "100.0"},   {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},   {0.0001, "0.0001"}, {1e-5, "0.00001"},       {1e-6, "1e-6"},
      {123456789.125, "123456789.125"}, {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},   {1e21, "1e21"},     {1.2345e21, "1.2345e21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::format_double(c.d), c.text);
    auto back = json::parse(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->as_double(), c.d);
  }
  // JSON has no spelling for NaN and the infinities; they become null and are not an error.
  EXPECT_EQ(*json::to_text(std::vector<double>{std::nan(""), INFINITY, -INFINITY}), "[null,null,null]");
  EXPECT_EQ(*json::to_text(std::vector<std::int64_t>{INT64_MIN, -1, 0, INT64_MAX}),
            "[-9223372036854775808,-1,0,9223372036854775807]");
  EXPECT_EQ(*json::to_text(UINT64_MAX), "18446744073709551615");
  // A float by its own shortest digits, with the float layout thresholds.
  EXPECT_EQ(*json::to_text(std::vector<float>{0.1f, 1e12f, 1e13f, 1e-6f, 1e-7f, -2.5f}),
            "[0.1,1000000000000.0,1e13,0.000001,1e-7,-2.5]");
}

TEST(Writer, DeclaredOrderAndByteOrder) {
  sample_out::Root r{"mods", sample_out::Kind::RegisteredUser, ".", {"look in Documents"}, std::nullopt, ""};
  const std::string declared =
      R"({"id":"mods","kind":"registered_user","relativePath":".","discoveryHints":["look in Documents"],)"
      R"("sourcePrefix":null,"notes":""})";
  EXPECT_EQ(*json::to_text(r), declared);

  // Through an in-memory value the keys come out in byte order.
  const std::string sorted =
      R"({"discoveryHints":["look in Documents"],"id":"mods","kind":"registered_user","notes":"",)"
      R"("relativePath":".","sourcePrefix":null})";
  EXPECT_EQ(*json::to_canonical_text(r), sorted);
  auto value = json::to_value(r);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->members().front().key, "id");  // the value keeps the written order
  EXPECT_EQ(*json::to_canonical_text(*value), sorted);

  // Byte order, not alphabetical order; later duplicates win.
  auto v = json::parse(R"({"b":1,"a":2,"B":{"z":1,"y":2},"b":3,"\u00e9":0,"_":4})");
  ASSERT_TRUE(v.has_value());
  // B is 0x42, _ is 0x5F, a is 0x61 and the accented letter starts with 0xC3. The nested object is
  // sorted too, and b keeps its later value 3.
  EXPECT_EQ(*json::to_canonical_text(*v), "{\"B\":{\"y\":2,\"z\":1},\"_\":4,\"a\":2,\"b\":3,\"\xC3\xA9\":0}");
  // Written as it is, document order and duplicates stay.
  EXPECT_EQ(*json::to_text(*v), "{\"b\":1,\"a\":2,\"B\":{\"z\":1,\"y\":2},\"b\":3,\"\xC3\xA9\":0,\"_\":4}");
}

TEST(Writer, ParsedTextWrittenBackCompactly) {
  const char* texts[] = {
      R"({"a":[1,-2,3.5,true,false,null,"x"],"b":{},"c":[]})",
      R"([[[]],{"k":{"k":{"k":"v"}}}])",
      R"("only a string")",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto v = json::parse(t);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*json::to_text(*v), t);
  }
  auto spaced = json::parse(" { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : \"\\u0041\\/\" } ");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(*json::to_text(*spaced), R"({"a":[1,2],"b":"A/"})");
}

TEST(Writer, Pretty) {
  auto v = json::parse(R"({"a":1,"b":[1,{"c":null}],"d":{},"e":[],"f":"x"})");
  ASSERT_TRUE(v.has_value());
  const char* expected =
      "{\n"
      "  \"a\": 1,\n"
      "  \"b\": [\n"
      "    1,\n"
      "    {\n"
      "      \"c\": null\n"
      "    }\n"
      "  ],\n"
      "  \"d\": {},\n"
      "  \"e\": [],\n"
      "  \"f\": \"x\"\n"
      "}";
  EXPECT_EQ(*json::to_text(*v, json::Style::Pretty), expected);
  EXPECT_EQ(*json::to_text(json::Value::array(), json::Style::Pretty), "[]");
}

TEST(Writer, SinkSeesTheSameBytesInChunks) {
  std::vector<std::string> hints;
  // The hints come to about 129,000 bytes before escaping, enough to reach the sink in more than
  // one call.
  for (int i = 0; i < 5000; ++i) hints.push_back("hint number " + std::to_string(i) + " \t\"quoted\"");
  sample_out::Root r{"x", sample_out::Kind::Game, "a/b", hints, "pre", "n"};
  const auto whole = *json::to_text(r);

  std::string collected;
  int chunks = 0;
  json::Writer w([&](std::string_view bytes) {
    collected.append(bytes);
    ++chunks;
  });
  w.value(r);
  // Comes before the comparison, because the output counts as complete only once finish has
  // succeeded.
  ASSERT_TRUE(w.finish().has_value());
  EXPECT_EQ(collected, whole);
  EXPECT_GT(chunks, 1);
}

TEST(Writer, Refusals) {
  struct Case {
    const char* name;
    std::function<void(json::Writer&)> write;
    const char* error;
  };
  // The write calls return no error, so a chain runs on after a refusal and finish gives the first
  // one: the bad key is followed by a value and a close, yet the key's message comes out.
  const Case cases[] = {
      {"string not UTF-8", [](json::Writer& w) { w.value(std::string("a\xFF")); }, "string is not valid UTF-8"},
      {"key not UTF-8",
       [](json::Writer& w) { w.begin_object().key("\xC0\xAF").value(1).end_object(); },
       "key is not valid UTF-8"},
      {"path not UTF-8", [](json::Writer& w) { w.value(std::filesystem::path("dir/\xFF")); },
       "path contains invalid UTF-8 characters"},
      {"value without key", [](json::Writer& w) { w.begin_object().value(1); },
       "a value inside an object needs a key first"},
      {"key in an array", [](json::Writer& w) { w.begin_array().key("k"); },
       "a key outside an object, or two keys in a row"},
      {"unclosed", [](json::Writer& w) { w.begin_array().value(1); }, "a container was left open"},
      {"mismatched close", [](json::Writer& w) { w.begin_array().end_object(); },
       "end_object without a matching begin_object, or after a key without its value"},
      {"two top-level values", [](json::Writer& w) { w.value(1).value(2); },
       "the writer already holds a complete value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    json::Writer w(out);
    c.write(w);
    auto r = w.finish();
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is(tvl::error::Kind::Json));
    EXPECT_EQ(r.error().json_error()->text(), c.error);
  }
}

TEST(Writer, RawAndValueTargets) {
  std::string out;
  json::Writer w(out);
  w.begin_array().raw(R"({"pre":"formed"})").value("x").end_array();
  ASSERT_TRUE(w.finish().has_value());
  EXPECT_EQ(out, R"([{"pre":"formed"},"x"])");

  json::Value built;
  {
    // The same calls build a json::Value instead of text. Raw text becomes real structure here, so
    // [true] ends up as an array equal to the parsed one below.
    json::Writer b(built);
    b.begin_object().field("list", std::vector<int>{1, 2}).key("raw").raw("[true]").field("n", nullptr);
    b.end_object();
    ASSERT_TRUE(b.finish().has_value());
  }
  EXPECT_EQ(built, *json::parse(R"({"list":[1,2],"raw":[true],"n":null})"));
}

// A text is in the written form exactly when parsing it and writing the
// value back gives the same bytes: every text taken for a copy would have
// been written so, and every text the writer gives is taken.
bool written_back_alike(std::string_view text) {
  auto v = json::parse(text);
  // Text that does not parse counts as not in the written form, so broken rows can stand among the
  // others.
  if (!v) return false;
  auto back = json::to_text(*v);
  return back && *back == text;
}

TEST(WrittenForm, IsExactlyWhatAWriteBackLeavesUnchanged) {
  // 127 nested arrays still parse and 128 do not, so the two texts lie on either side of the depth
  // limit.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // Rows that read but are refused differ in spelling: 1.50 is written back as 1.5 and -0 as -0.0,
  // while 18446744073709551616 turns into a double and comes back with an exponent.
  const std::string texts[] = {
      // Taken.
      R"({"a":[1,-2,3.5,true,false,null,"x"],"b":{},"c":[]})", "[]", "{}", "0", "-1", "null", "\"\"",
      "18446744073709551615", "-9223372036854775808", "1.0", "-0.0", "0.1", "1e16", "1.5e-7", "1e300", "5e-324",
      R"("q\" b\\ \b\t\n\f\r \u0000\u001f \u007f / é 灯 😀")", "\"\x7f\"", R"({"dup":1,"dup":2})",
      R"({"k":{"k":{"k":"v"}}})", deep_ok, R"(["0123456789abcdefghijklmnopqrstuvwxyz é"])",
      // Refused: each reads, but is written otherwise.
      " {}", "{} ", "[1, 2]", R"({"a" :1})", R"("\/")", R"("\u0041")", R"("\u001F")", R"("\u000a")",
      R"("\u0008")", R"("\ud83d\ude00")", "-0", "1E2", "1e+2", "1.50", "10.0e0", "0.10", "100000000000000000.0",
      "18446744073709551616", "-9223372036854775809", "1e-400", "1.00000000000000000001",
      // Refused: not JSON at all.
      "", "[", "{", "]", "[1,]", "{\"a\"}", "01", "-", "1.", ".5", "+1", "nul", "tru", "\"\x01\"",
      "\"\xff\"", "\"\xc3\"", "\"\xed\xa0\x80\"", "\"abc", "\"\\", "\"\\u00", "\"\\x\"", "1e999", too_deep,
      "[1]]", "{\"a\":1,}", "\"\\u00e9\"",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(json::is_written_form(t), written_back_alike(t));
  }
  // The loop would also pass if both sides gave the same wrong answer, so the depth limit is
  // stated outright.
  EXPECT_TRUE(json::is_written_form(deep_ok));
  EXPECT_FALSE(json::is_written_form(too_deep));

  // Written values, and each of them with one byte changed, inserted or
  // taken out, from a fixed seed.
  std::mt19937 random(99);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  // Each entry is spelled as the writer spells it; otherwise the unaltered texts would fail the
  // assertions in the loop.
  const char* scalars[] = {"0", "7", "-3", "2.5", "1e-9", "true", "false", "null", "\"\"", "\"a\\\"b\"",
                           "\"\\u001e\"", "\"é😀\"", "\"\\n\"", "18446744073709551615"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // 0 is a scalar, 1 an array and 2 an object. Depths 0 to 3 may open a container and depth 4
    // forces a scalar, which ends the recursion well below the nesting limit.
    const std::size_t kind = depth > 3 ? 0 : pick(3);
    if (kind == 0) return scalars[pick(std::size(scalars))];
    std::string out = kind == 1 ? "[" : "{";
    for (std::size_t i = 0, n = pick(4); i < n; ++i) {
      if (i) out += ',';
      // Three possible keys for up to three members make repeats likely, and repeats are part of
      // the written form.
      if (kind == 2) out += std::string("\"k") + static_cast<char>('a' + pick(3)) + "\":";
      out += value(depth + 1);
    }
    return out + (kind == 1 ? "]" : "}");
  };
  const std::string bytes = " ,:[]{}\"\\0123456789.-+eEu/tfnx\x01\x7f\xc3\xa9";
  for (int round = 0; round < 3000; ++round) {
    std::string t = value(0);
    // Keeps the text as generated; the altered one is printed by the last assertion.
    SCOPED_TRACE(t);
    ASSERT_TRUE(json::is_written_form(t));
    ASSERT_TRUE(written_back_alike(t));
    // The position may equal t.size(): an insertion then appends, while removal and replacement
    // find no byte there and leave the text alone.
    const std::size_t at = pick(t.size() + 1);
    switch (pick(3)) {
      case 0: t.insert(at, 1, bytes[pick(bytes.size())]); break;
      case 1: if (at < t.size()) t.erase(at, 1); break;
      default: if (at < t.size()) t[at] = bytes[pick(bytes.size())];
    }
    // Asks for agreement and not for refusal, since an altered text can still be in the written
    // form, as when 7 becomes 0.
    ASSERT_EQ(json::is_written_form(t), written_back_alike(t)) << t;
  }
}

TEST(WrittenForm, StepsReadARecordOfKnownKeys) {
  const auto record = [](std::string_view text, std::string_view* name = nullptr) {
    json::WrittenForm s(text);
    // && stops at the first refusal, so the keys must come in this order and without blanks. The
    // choice between null and a string relies on a refused take leaving the position where it was.
    return s.take(R"({"name":)") && s.string(name) && s.take(R"(,"size":)") && s.unsigned_integer() &&
           s.take(R"(,"tag":)") && (s.take("null") || s.string()) && s.take("}") && s.at_end();
  };
  std::string_view name;
  EXPECT_TRUE(record(R"({"name":"a\nb","size":0,"tag":null})", &name));
  // The view holds the bytes between the quotes with the escape undecoded: four bytes here, not
  // three.
  EXPECT_EQ(name, R"(a\nb)");
  EXPECT_TRUE(record(R"({"name":"","size":18446744073709551615,"tag":"t"})"));
  for (const char* refused : {R"({"name":"a","size":01,"tag":null})", R"({"name":"a","size":-1,"tag":null})",
                              R"({"name":"a","size":1.0,"tag":null})", R"({"name":"a","size":18446744073709551616,"tag":null})",
                              R"({"size":1,"name":"a","tag":null})", R"({"name":"a","size":1,"tag":nul})",
                              R"({"name":"a","size":1,"tag":null} )", R"({"name":"a","size":1})"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(record(refused));
  }
  // A refused take consumes nothing, so that the next alternative is tried
  // where it stood.
  json::WrittenForm s("null");
  // "nil" shares its n with "null", so a take that moved on byte by byte would leave an offset
  // other than 0.
  EXPECT_FALSE(s.take("nil"));
  EXPECT_EQ(s.offset(), 0u);
  EXPECT_TRUE(s.take("null"));
  EXPECT_TRUE(s.at_end());
}

TEST(Nlohmann, ConversionsKeepKindsAndOrder) {
  auto v = json::parse(R"({"z":1,"a":-1,"m":1.5,"d":"x","d":"y","l":[true,null]})");
  ASSERT_TRUE(v.has_value());

  // These objects hold one member per key: the second d replaces the value of the first but keeps
  // its place after m.
  const nlohmann::ordered_json ordered = json::to_ordered_nlohmann(*v);
  EXPECT_EQ(ordered.dump(), R"({"z":1,"a":-1,"m":1.5,"d":"y","l":[true,null]})");
  EXPECT_TRUE(ordered["z"].is_number_unsigned());
  EXPECT_TRUE(ordered["a"].is_number_integer());

  const nlohmann::json plain = json::to_nlohmann(*v);
  EXPECT_EQ(plain.dump(), R"({"a":-1,"d":"y","l":[true,null],"m":1.5,"z":1})");

  auto back = json::from_nlohmann(ordered);
  EXPECT_EQ(*json::to_text(back), R"({"z":1,"a":-1,"m":1.5,"d":"y","l":[true,null]})");
  // nlohmann stores the int 5 as a signed number, yet it comes back as Unsigned; the negative one
  // comes back as Signed.
  EXPECT_EQ(json::from_nlohmann(nlohmann::json(5)).type(), json::Type::Unsigned);
  EXPECT_EQ(json::from_nlohmann(nlohmann::json(-5)).type(), json::Type::Signed);

  auto parsed = json::parse_ordered(R"({"b":1,"a":{"d":1,"c":2}})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->dump(), R"({"b":1,"a":{"d":1,"c":2}})");
  EXPECT_EQ(error_text(json::parse_ordered(R"({"a":1,})")), "trailing comma at line 1 column 8");
  EXPECT_EQ(error_text(json::parse_nlohmann("[01]")), "invalid number at line 1 column 3");

  // Written by this module's rules rather than the library's own.
  nlohmann::ordered_json j;
  // The library's own dump would write this as 1e+20.
  j["big"] = 1e20;
  j["one"] = 1.0;
  j["s"] = "tab\there \x7F";
  EXPECT_EQ(*json::dump(j), "{\"big\":1e20,\"one\":1.0,\"s\":\"tab\\there \x7F\"}");
  // Bad UTF-8 comes back as an error result, where the library's own dump throws by default.
  EXPECT_FALSE(json::dump(nlohmann::json("bad \xFF")).has_value());
}

}  // namespace
