// Parsing: syntax errors with their exact texts and positions, numbers,
// strings and escapes, nesting, the positioned document model.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "json_test_support.h"

namespace json = tvl::json;
using tvl::json::test::error_text;

namespace {

// The name only labels failures through SCOPED_TRACE, so changing it affects no result. A row
// fails unless both the message and the position match, since they are compared as one string.
struct SyntaxCase {
  const char* name;
  // A std::string rather than a C string, because the row with a NUL byte inside quotes needs an
  // explicit length of 4; read as a C string it would end after the letter a and test an open
  // string instead. One numeric row is also built at run time from 400 zeros.
  std::string text;
  const char* error;  // full text, "… at line L column C"
};

TEST(Parse, SyntaxErrorsAndPositions) {
  const SyntaxCase cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only blanks", "   ", "EOF while parsing a value at line 1 column 3"},
      {"only a line feed", "\n", "EOF while parsing a value at line 2 column 0"},
      {"stray byte", "x", "expected value at line 1 column 1"},
      {"byte order mark is not skipped", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"NaN is not JSON", "NaN", "expected value at line 1 column 1"},
      {"plus sign", "+1", "expected value at line 1 column 1"},
      {"bare fraction", ".5", "expected value at line 1 column 1"},
      {"cut literal", "nul", "EOF while parsing a value at line 1 column 3"},
      {"wrong literal", "trux", "expected ident at line 1 column 4"},
      {"literal case", "True", "expected value at line 1 column 1"},
      {"list without comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"list closed by brace", "[1}", "expected `,` or `]` at line 1 column 3"},
      {"list trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"list leading comma", "[,1]", "expected value at line 1 column 2"},
      {"open list", "[", "EOF while parsing a list at line 1 column 1"},
      {"list ends after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"open object", "{", "EOF while parsing an object at line 1 column 1"},
      {"object ends after key", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"no colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"object ends after colon", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"members without comma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"object trailing comma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"object ends after comma", "{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"number key", "{1:2}", "key must be a string at line 1 column 2"},
      {"object leading comma", "{,}", "key must be a string at line 1 column 2"},
      {"second value", "1 2", "trailing characters at line 1 column 3"},
      {"text after object", "{} x", "trailing characters at line 1 column 4"},
      {"text on a later line", "{\"a\":1}\n\n  x", "trailing characters at line 3 column 3"},
      {"trailing comma on its own line", "[1,\n  2,\n  ]", "trailing comma at line 3 column 3"},
      {"carriage return is no line break", "[1,\r  ]", "trailing comma at line 1 column 7"},
      // Strings.
      {"open string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"string ends in backslash", "\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"unknown escape", "\"a\\x\"", "invalid escape at line 1 column 4"},
      {"single quote escape", "\"\\'\"", "invalid escape at line 1 column 3"},
      {"short hex escape", "\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"bad hex digit", "\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"trailing surrogate alone", "\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate then quote", "\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate then other escape", "\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"leading surrogate then non-surrogate", "\"\\uD800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"two leading surrogates", "\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"leading surrogate at end", "\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"tab inside string", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"line feed inside string", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"NUL byte inside string", std::string("\"a\0\"", 4),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"invalid UTF-8 byte", "\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"overlong UTF-8", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
      {"UTF-8 surrogate", "\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"UTF-8 above U+10FFFF", "\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"cut UTF-8 sequence", "\"\xE4\xB8\"", "invalid unicode code point at line 1 column 4"},
      {"invalid UTF-8 in a key", "{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},
      {"invalid UTF-8 outside strings", "[\xFF]", "expected value at line 1 column 2"},
      // Numbers.
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"negative leading zero", "-01", "invalid number at line 1 column 3"},
      {"minus alone", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus then letter", "-x", "invalid number at line 1 column 2"},
      {"point at end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"point then letter", "1.x", "invalid number at line 1 column 3"},
      {"point in list", "[1.]", "invalid number at line 1 column 4"},
      {"exponent at end", "1e", "EOF while parsing a value at line 1 column 2"},
      {"exponent sign at end", "1e+", "EOF while parsing a value at line 1 column 3"},
      {"exponent without digits", "1ex", "invalid number at line 1 column 3"},
      {"two points", "1.5.3", "trailing characters at line 1 column 4"},
      {"too large", "1e400", "number out of range at line 1 column 5"},
      {"too large negative", "-1e400", "number out of range at line 1 column 6"},
      {"too large by digits", "1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"exponent beyond 32 bits", "1e99999999999", "number out of range at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::parse(c.text);
    // ASSERT leaves the whole test at the first failure, so later rows do not run. It has to come
    // before the error() calls, which need a result that holds an error.
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is(tvl::error::Kind::Json));
    // EXPECT lets the loop go on, so one run lists every row whose text or position is off.
    EXPECT_EQ(error_text(r.error()), c.error);
  }
}

// The limit is pinned from both sides: 127 open containers pass, the 128th is refused.
TEST(Parse, NestingLimit) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok).has_value());
  // Builds 126 nested objects around one empty array, 127 levels in all. That it passes at the
  // same depth as 127 arrays shows the two kinds are held to a common limit when mixed.
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 126; ++i) s += "{\"a\":";
    s += "[]";
    for (int i = 0; i < 126; ++i) s += "}";
    return s;
  }();
  EXPECT_TRUE(json::parse(objects).has_value());

  // The brackets balance, so depth is the only thing wrong with this text. Column 128 is the
  // opening bracket that goes one level too deep, and the closing ones are not reached.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = json::parse(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_text(r.error()), "recursion limit exceeded at line 1 column 128");

  // Far deeper input fails the same way without using the stack for it.
  const std::string huge(1'000'000, '[');
  // None of these brackets is closed, so a parser that read on would report the end of input.
  // Getting column 128 again proves that it stops at the limit.
  auto h = json::parse(huge);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(error_text(h.error()), "recursion limit exceeded at line 1 column 128");
}

// Each row checks two things: which of the number types the text is stored as, and how that value
// is written back.
struct NumberCase {
  const char* text;
  json::Type type;
  const char* written;  // compact form when written back
};

// A number without point or exponent is Unsigned when it is not negative and Signed when it is, as
// long as 64 bits hold it. One step past either end turns it into a Double: 18446744073709551615
// is Unsigned, 18446744073709551616 becomes 1.8446744073709552e19. `-0` is a Double because an
// integer would lose the sign. A point or exponent gives a Double even for whole values, so `1E2`
// is written as 100.0.
TEST(Parse, Numbers) {
  // The written form switches to an exponent at both ends: 1e15 is spelled out but 1e16 is not,
  // 0.00001 is spelled out but 1e-6 is not. Too small a value is no error, unlike too large a one:
  // it becomes zero and keeps its sign. A zero with a huge exponent is accepted as well, since it
  // is still zero.
  const NumberCase cases[] = {
      {"0", json::Type::Unsigned, "0"},
      {"-0", json::Type::Double, "-0.0"},
      {"7", json::Type::Unsigned, "7"},
      {"-7", json::Type::Signed, "-7"},
      {"18446744073709551615", json::Type::Unsigned, "18446744073709551615"},
      {"18446744073709551616", json::Type::Double, "1.8446744073709552e19"},
      {"-9223372036854775808", json::Type::Signed, "-9223372036854775808"},
      {"-9223372036854775809", json::Type::Double, "-9.223372036854776e18"},
      {"1.0", json::Type::Double, "1.0"},
      {"1E2", json::Type::Double, "100.0"},
      {"1e+2", json::Type::Double, "100.0"},
      {"0.1", json::Type::Double, "0.1"},
      {"-1.5", json::Type::Double, "-1.5"},
      {"123456.789", json::Type::Double, "123456.789"},
      {"1e15", json::Type::Double, "1000000000000000.0"},
      {"1e16", json::Type::Double, "1e16"},
      {"1.5e300", json::Type::Double, "1.5e300"},
      {"0.00001", json::Type::Double, "0.00001"},
      {"0.000001", json::Type::Double, "1e-6"},
      {"2.5E-7", json::Type::Double, "2.5e-7"},
      {"1.7976931348623157e308", json::Type::Double, "1.7976931348623157e308"},
      {"5e-324", json::Type::Double, "5e-324"},
      {"1e-400", json::Type::Double, "0.0"},
      {"-1e-400", json::Type::Double, "-0.0"},
      {"0e99999999999", json::Type::Double, "0.0"},
      {"1e-99999999999", json::Type::Double, "0.0"},
      {"0.30000000000000004", json::Type::Double, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(v.has_value()) << error_text(v.error());
    EXPECT_EQ(v->type(), c.type);
    auto text = json::to_text(*v);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.written);
  }
  // These check the stored integers themselves at the two extremes, not just their text. The
  // results are used without a has_value() test because both texts are rows above, and a refused
  // row would have ended the test there.
  EXPECT_EQ(json::parse("-9223372036854775808")->as_signed(), INT64_MIN);
  EXPECT_EQ(json::parse("18446744073709551615")->as_unsigned(), UINT64_MAX);
}

// Both text and value are std::string so that a NUL can sit in the middle. The NUL row expects
// three bytes, a, NUL and b; a plain C string would cut that to one.
struct StringCase {
  const char* name;
  std::string text;
  std::string value;
};

// Raw literals hand the backslash to the parser, while ordinary literals with \x put the bytes
// themselves into the text. A surrogate pair joins into one code point: D83D gives 3D shifted left
// by 10 bits, DE00 gives 200, and with 10000 added the sum is 1F600 (all hex), which is F0 9F 98
// 80 in UTF-8. U+007F passes unescaped because the ban on control characters ends at U+001F.
TEST(Parse, StringsAndEscapes) {
  const StringCase cases[] = {
      {"plain", "\"abc\"", "abc"},
      {"empty", "\"\"", ""},
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"BMP escape", R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
      {"NUL escape", R"("a\u0000b")", std::string("a\0b", 3)},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"highest code point", R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {"raw UTF-8 kept", "\"\xE4\xB8\xAD\xE6\x96\x87\"", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"raw U+007F", "\"\x7F\"", "\x7F"},
      {"escape between raw runs", "\"a\\nb\\tc\"", "a\nb\tc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << error_text(v.error());
    // Checked before as_string(), so a value of another type ends the test here instead of being
    // read as a string.
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(v->as_string(), c.value);
  }
}

// members() must expose both entries named b, while find() has to settle on one. Replacing the
// first entry on a repeated key would break the size check.
TEST(Parse, ObjectsKeepDuplicatesInDocumentOrder) {
  auto v = json::parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.has_value());
  const auto& m = v->members();
  // ASSERT, because the indexing below would run out of bounds on a shorter list.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "b");
  // Lookups follow the later-wins rule of every map made from the object.
  ASSERT_NE(v->find("b"), nullptr);
  // The first b holds 1 and the last holds 3, so 3 proves that the last one is found.
  EXPECT_EQ(v->find("b")->as_unsigned(), 3u);
  EXPECT_EQ(v->find("c"), nullptr);
}

TEST(Parse, Positions) {
  auto v = json::parse("{\n  \"key\" : [1, \"two\"],\n  \"n\": null\n}");
  ASSERT_TRUE(v.has_value());
  const auto& m = v->members();
  EXPECT_EQ(v->start(), (json::Position{1, 1}));
  EXPECT_EQ(v->end(), (json::Position{4, 1}));
  EXPECT_EQ(m[0].key_end, (json::Position{2, 7}));
  // This is the byte just before the colon, here the blank, so it differs from key_end whenever
  // blanks stand between key and colon.
  EXPECT_EQ(m[0].before_colon, (json::Position{2, 8}));
  EXPECT_EQ(m[0].value.start(), (json::Position{2, 11}));
  EXPECT_EQ(m[0].value.end(), (json::Position{2, 20}));
  EXPECT_EQ(m[0].value.items()[1].start(), (json::Position{2, 15}));
  EXPECT_EQ(m[0].value.items()[1].end(), (json::Position{2, 19}));
  // The comma is at column 21 directly after the bracket, so the position before it equals the end
  // of the value.
  EXPECT_EQ(m[0].before_separator, (json::Position{2, 20}));
  EXPECT_EQ(m[1].value.end(), (json::Position{3, 11}));
}

// A container still open when the error strikes is kept and marked partial, and so is the one
// around it. Here both the object and the array inside it are cut off at byte 9, but the finished
// number 1 is not partial.
TEST(Parse, DocumentKeepsWhatWasReadBeforeTheError) {
  auto d = json::parse_document(R"({"a":[1,2)");
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->text(), "EOF while parsing a list at line 1 column 9");
  ASSERT_TRUE(d.root.is_object());
  EXPECT_TRUE(d.root.partial());
  const auto& a = d.root.members().at(0).value;
  ASSERT_TRUE(a.is_array());
  EXPECT_TRUE(a.partial());
  EXPECT_EQ(a.items().size(), 2u);
  EXPECT_FALSE(a.items()[0].partial());

  auto t = json::parse_document("[1] x");
  ASSERT_TRUE(t.error.has_value());
  // The root was closed before the stray x, so an error can be set while the root is complete.
  // Code that needs to know about an error must look at error, not at partial().
  EXPECT_FALSE(t.root.partial());
  EXPECT_EQ(t.error->text(), "trailing characters at line 1 column 5");
}

// Copies of the seed document with one to four random edits, the same
// sequence on every run.
std::vector<std::string> mutated_texts(int count) {
  // The seed mixes nesting, empty containers, literals, numbers, escapes and a multibyte key, so
  // that an edit at a random place can hit many different branches of the parser.
  const std::string seed =
      "{\"a\":[1,-2.5e3,true,false,null,\"x\\u00e9\\ud83d\\ude00\\n\"],\"b\":{\"c\":{}},\"d\":[[],[0.1]],"
      "\"\xE4\xB8\xAD\":\"\\\"q\\\"\"}";
  // Mostly bytes that mean something in JSON, which keeps many edited texts close to valid. The
  // last four bring in encoding faults and a control character; as one byte is picked at a time,
  // the pair C3 A9 usually gets split.
  const std::string alphabet = "{}[]:,\"\\/ubfnrt0123456789+-.eE \n\tabcdxyz\xC3\xA9\xFF\x01";
  // The start value must not be zero: shifting and xoring zero gives zero again, and each draw
  // would then be the same.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(count));
  for (int round = 0; round < count; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits; ++e) {
      // The range includes the position after the last byte, so an insert can append. It also
      // keeps the modulus above zero if the text were ever empty. Erase and overwrite do nothing
      // at that position, so a text may end up with fewer real edits than drawn.
      const auto pos = static_cast<std::size_t>(next() % (text.size() + 1));
      // Drawn even when the edit turns out to be an erase. Every edit thus uses three draws in a
      // fixed order, and adding, dropping or reordering one changes all texts that follow.
      const char c = alphabet[next() % alphabet.size()];
      switch (next() % 3) {
        case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
        case 1: if (pos < text.size()) text.erase(pos, 1); break;
        default: if (pos < text.size()) text[pos] = c; break;
      }
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

// Mutated documents never crash the parser, and whatever it accepts writes
// back to text that parses to the same value.
TEST(Parse, MutatedTextsRoundTripOrFailCleanly) {
  int accepted = 0;
  for (const auto& text : mutated_texts(20000)) {
    auto v = json::parse(text);
    if (!v) {
      const auto* j = v.error().json_error();
      ASSERT_NE(j, nullptr);
      // Only the line has a lower bound to check, since column 0 is legal after a line feed or for
      // empty text.
      ASSERT_GE(j->line, 1u) << text;
      continue;
    }
    ++accepted;
    auto written = json::to_text(*v);
    ASSERT_TRUE(written.has_value()) << text;
    auto again = json::parse(*written);
    ASSERT_TRUE(again.has_value()) << *written;
    // Equality tells 1 from 1.0 and 0.0 from -0.0, so the written text has to preserve the number
    // type and the sign of zero, not just the amount.
    EXPECT_EQ(*again, *v) << text;
  }
  // Guards against a test that passes without testing: if nearly every text were refused, the
  // round trip above would hardly run.
  EXPECT_GT(accepted, 100);
}

// What parse_head keeps of a value that parse read whole.
json::Value hollowed(const json::Value& v) {
  // Replaces a container by an empty one of the same kind and returns scalars unchanged.
  const auto emptied = [](const json::Value& item) {
    if (item.is_array()) return json::Value::array();
    if (item.is_object()) return json::Value::object();
    return item;
  };
  // Works on a copy and goes one level down only: `{"a":{"b":1},"c":2}` becomes `{"a":{},"c":2}`.
  // A scalar at the top passes both tests below untouched.
  json::Value out = v;
  if (out.is_array())
    for (auto& item : out.items()) item = emptied(item);
  if (out.is_object())
    for (auto& m : out.members()) m.value = emptied(m.value);
  return out;
}

// The head parse refuses exactly what the whole parse refuses, with the
// same error, however deep the fault lies, and keeps the top level.
TEST(Parse, HeadRefusesWhatParseRefusesAndKeepsTheTopLevel) {
  // Valid texts stand among the broken ones on purpose, so that agreement on acceptance is checked
  // too.
  const std::string syntax[] = {
      "", "x", "nul", "trux", "[1 2]", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "{1:2}", "\"abc", "\"a\\x\"",
      "\"\\u12x4\"", "\"\\uD800\"", "\"a\tb\"", "\"\xFF\"", "\"\xC0\xAF\"", "\"\xE4\xB8\"", "{\"\xFF\":1}",
      "\"a\\n\xFF\"", "01", "1.", "1e400", "1e99999999999", "\"ok\"", "\"\xE4\xB8\xAD\"", "[\"a\",{\"b\":[]}]",
  };
  for (const auto& inner : syntax) {
    // Each text is tried bare, as a member value, deeper inside arrays and objects, between quotes
    // as a key, and after 126 open brackets. The last form is never closed, so it must fail for
    // every text; for `["a",{"b":[]}]` the inner object is level 128 and hits the nesting limit.
    // In the key form, a text that begins with a quote closes the key at once and moves the fault
    // behind it.
    for (const std::string& text : {inner, "{\"m\":" + inner + "}", "[{\"m\":[" + inner + "]}]",
                                    "{\"a\":{\"b\":{\"" + inner + "\":1}}}", std::string(126, '[') + inner}) {
      SCOPED_TRACE(text);
      auto whole = json::parse(text);
      auto head = json::parse_head(text);
      // error_text gets the whole results here, not their errors, because on a mismatch one of the
      // two holds a value.
      ASSERT_EQ(head.has_value(), whole.has_value()) << error_text(whole) << " / " << error_text(head);
      if (!whole) {
        EXPECT_EQ(error_text(head.error()), error_text(whole.error()));
      }
    }
  }
  for (const auto& text : mutated_texts(20000)) {
    auto whole = json::parse(text);
    auto head = json::parse_head(text);
    ASSERT_EQ(head.has_value(), whole.has_value()) << text;
    if (!whole) {
      EXPECT_EQ(error_text(head.error()), error_text(whole.error())) << text;
      continue;
    }
    // Acceptance alone is not enough: top-level keys, scalars and container kinds must match the
    // full parse, with nested content gone.
    EXPECT_EQ(*head, hollowed(*whole)) << text;
  }
  auto message = json::parse_head(R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"_meta":{"p":"xyz"}}})");
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, *json::parse(R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{}})"));
}

// Values built in code must equal parsed ones, which works only if both choose the same number
// type. The int 2 therefore has to be stored as Unsigned, just as the parser stores the text 2.
TEST(Value, BuildingAndEquality) {
  json::Value v = json::Value::object();
  v.add("a", 1);
  v.add("b", json::Value::array({true, nullptr, "x", -2, 1.5}));
  // Unlike add, set replaces the value of an existing key, so the object still has two members.
  v.set("a", 2);
  EXPECT_EQ(v.members().size(), 2u);
  EXPECT_EQ(v.find("a")->as_unsigned(), 2u);
  EXPECT_EQ(v, *json::parse(R"({"a":2,"b":[true,null,"x",-2,1.5]})"));
  EXPECT_NE(json::Value(1), json::Value(1.0));
  // The C++ comparison 0.0 == -0.0 is true, so comparing the doubles with == would not satisfy
  // this.
  EXPECT_NE(json::Value(0.0), json::Value(-0.0));
  EXPECT_EQ(json::Value(-1).type(), json::Type::Signed);
  // The sign of the value decides, not the C++ type passed in: a signed 1 is stored as Unsigned.
  EXPECT_EQ(json::Value(static_cast<std::int64_t>(1)).type(), json::Type::Unsigned);
}

// Order is ignored between different keys at any depth the rows reach, but members that share a
// key keep their order among themselves. So a:1, b:0, a:2 equals b:0, a:1, a:2, while a:1, a:2
// does not equal a:2, a:1, where a lookup would find 2 in one and 1 in the other.
TEST(Value, EqualityWithMembersInAnyOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"type":"object","properties":{"q":{"type":"string","description":"d"}},"required":["q"]})",
       R"({"properties":{"q":{"description":"d","type":"string"}},"required":["q"],"type":"object"})", true},
      // Arrays keep their order.
      {R"({"required":["a","b"]})", R"({"required":["b","a"]})", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1,"b":2})", R"({"b":2,"c":1})", false},
      {R"({"a":{"x":1}})", R"({"a":{"x":1.0}})", false},
      // Duplicates count: one member fewer is a change.
      {R"({"a":1,"a":2})", R"({"a":2})", false},
      {R"({"a":1,"b":0,"a":2})", R"({"b":0,"a":1,"a":2})", true},
      {R"({"a":1,"a":2})", R"({"a":2,"a":1})", false},
      {"[]", "{}", false},
      {R"("x")", R"("x")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    // Held by value, since the parse result is a temporary that is gone after this statement.
    const auto a = *json::parse(c.a);
    const auto b = *json::parse(c.b);
    EXPECT_EQ(json::equal_unordered(a, b), c.equal);
    // The reverse call catches a comparison that only looks for the members of its first argument
    // in the second: `{"a":1}` is contained in `{"a":1,"b":2}`, but not the other way round.
    EXPECT_EQ(json::equal_unordered(b, a), c.equal);
  }
}

}  // namespace
