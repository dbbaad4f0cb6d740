// Record readers: the texts and positions of unknown, duplicate and missing
// keys, wrong types, enumerations, tagged records, and which problem wins
// when a text has several.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "json_test_support.h"

namespace sample {

namespace json = tvl::json;
using tvl::Result;

// Sample records and enumerations get json_read and json_variants overloads, and tables of texts
// are then read into them and compared with exact messages. The library finds the overloads by
// argument type, so they stand in the namespace of the sample types. A table row passes through
// run_cases, which calls json::from_text for the type under test and checks either success or the
// error text, position included. Tests beside the tables look at the values that were read. Key
// names, their order and the columns are part of the expected texts, so changing a declaration or
// a sample text changes results.
enum class Platform { Windows, Macos, Linux };
// The index of a name is the value of its enumerator: "macos" is at 1 and reads as
// Platform::Macos. Reordering one list without the other would make texts read as the wrong
// platform.
inline constexpr std::string_view kPlatformNames[] = {"windows", "macos", "linux"};
// The parameter has no name because its type alone selects this overload. The span refers to an
// array with static storage, so it stays valid after the return.
inline std::span<const std::string_view> json_variants(Platform) { return kPlatformNames; }

// A closed record: every key required, unknown keys refused.
struct Place {
  std::string root;
  std::string path;
  std::vector<Platform> platforms;
};

// An object may hold its keys in any order, but the order of the required calls still counts. It
// is the order of names in the unknown field message, it decides which missing key is reported
// first, and it assigns the elements of an array: ["r","p",["linux"]] fills root, path and
// platforms.
Result<void> json_read(json::Node in, Place& out) {
  json::ObjectReader r(in, "Place");
  r.required("root", out.root).required("path", out.path).required("platforms", out.platforms);
  // The chained calls return no error themselves; dropping this result would report success for a
  // bad record.
  return r.finish();
}

struct Marker {
  std::string path;
  bool required = false;
  // Holds up to 4294967295, so 4294967296 is a well-formed integer that is still refused as an
  // invalid value.
  std::uint32_t weight = 0;
  std::optional<std::string> note;
};

Result<void> json_read(json::Node in, Marker& out) {
  json::ObjectReader r(in, "Marker");
  r.required("path", out.path).required("required", out.required).required("weight", out.weight);
  r.optional("note", out.note);
  return r.finish();
}

enum class Transport { Stdio, StreamableHttp };
inline constexpr std::string_view kTransportNames[] = {"stdio", "streamable_http"};
inline std::span<const std::string_view> json_variants(Transport) { return kTransportNames; }

// Optional keys with defaults: absent or null means none for the optional
// texts; absent means empty/false for the lists and the flag, null refused.
struct Server {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  Transport transport = Transport::Stdio;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::optional<std::string> credential_url;
  bool bearer_token = false;
  std::vector<std::string> env_secrets;
};

// JSON keys and member names differ in places, such as credentialUrl for credential_url. Keys are
// matched by exact case, so Transport is unknown although transport is declared. Required and
// optional calls are mixed, and the key list in messages follows that same sequence.
Result<void> json_read(json::Node in, Server& out) {
  json::ObjectReader r(in, "PluginMcpServer");
  r.required("id", out.id).required("name", out.name).optional("description", out.description);
  r.required("transport", out.transport).optional("command", out.command).optional("args", out.args);
  r.optional("url", out.url).optional("credentialUrl", out.credential_url);
  r.optional("bearerToken", out.bearer_token).optional("envSecrets", out.env_secrets);
  return r.finish();
}

// Numbers, tolerant of unknown keys.
struct Totals {
  std::uint64_t total = 0;
  std::int64_t delta = 0;
  double ratio = 0;
  std::uint8_t small = 0;
  std::map<std::string, std::uint64_t> counts;
};

// Unknown::Ignore passes over undeclared keys, even repeated ones, but their values are still read
// for syntax: {"extra":[1,2 fails because the text ends inside the list.
Result<void> json_read(json::Node in, Totals& out) {
  json::ObjectReader r(in, "Totals", json::Unknown::Ignore);
  r.optional("total", out.total).optional("delta", out.delta).optional("ratio", out.ratio);
  r.optional("small", out.small).optional("counts", out.counts);
  return r.finish();
}

// A record tagged by its "op" key.
struct Copy {
  std::string src;
  std::string dst;
};
struct MakeDir {
  std::string path;
  Platform platform = Platform::Linux;
};
struct Op {
  // Starts as an empty Copy, the first alternative, until the reader emplaces the one named by the
  // tag.
  std::variant<Copy, MakeDir> v;
};
// The indexes match the branches of the reader below: copy is 0 and mkdir is 1. A third name would
// land in the default branch and be read as MakeDir unless it got its own case.
inline constexpr std::string_view kOpNames[] = {"copy", "mkdir"};

// The tag is settled first, and the other members are then read against the keys of the chosen
// variant. Since the tag may come last, members met before it are held back. Keys the variant does
// not declare are ignored.
Result<void> json_read(json::Node in, Op& out) {
  json::TaggedReader t(in, "op", kOpNames, "FileOp");
  // A missing, repeated or unknown tag leaves through TVL_TRY here, before out.v is touched.
  switch (TVL_TRY(t.variant())) {
    case 0: {
      // The alternative is put in place first so that the reader can fill it directly. The
      // reference c is valid only as long as nothing else is emplaced in out.v.
      auto& c = out.v.emplace<Copy>();
      auto r = t.fields("Copy");
      r.required("src", c.src).required("dst", c.dst);
      return r.finish();
    }
    default: {
      auto& m = out.v.emplace<MakeDir>();
      auto r = t.fields("MakeDir");
      r.required("path", m.path).optional("platform", m.platform);
      return r.finish();
    }
  }
}

struct Entry {
  Op operation;
  std::optional<std::string> before;
  std::string impact;
};

// The operation goes through the Op overload above. A member error it returns without a position
// gets one from this outer object, which is still being read.
Result<void> json_read(json::Node in, Entry& out) {
  json::ObjectReader r(in, "PlannedEntry", json::Unknown::Ignore);
  r.required("operation", out.operation).optional("before", out.before).required("impact", out.impact);
  return r.finish();
}

// Hand-written checks whose errors carry no position of their own.
struct Checked {
  std::string a;
  std::uint64_t b = 0;
};

Result<void> json_read(json::Node in, Checked& out) {
  json::ObjectReader r(in, "Checked");
  // The callback runs while the object is still being read, so its error can be given a position.
  // read_into comes first because it fills out.a and hands on a type error before the comparison.
  r.required_with("a", [&out](json::Node n) -> Result<void> {
    TVL_TRY(json::read_into(n, out.a));
    if (out.a == "x") return std::unexpected(json::custom_error("a must not be x"));
    return {};
  });
  r.required("b", out.b);
  // Must precede the test of out.b, which may hold its default 0 until finish has succeeded.
  TVL_TRY(r.finish());
  // Nothing is left to read at the top level, so this message stays without a position; inside a
  // list the enclosing reader adds one.
  if (out.b == 7) return std::unexpected(json::custom_error("b must not be 7"));
  return {};
}

}  // namespace sample

namespace {

namespace json = tvl::json;
using tvl::json::test::error_text;

// One table row. The text is a std::string so that rows can be joined from a shared head. The
// error must not be null, because run_cases makes a string_view of it.
struct ReadCase {
  const char* name;
  std::string text;
  const char* error;  // empty: the text reads
};

// Reads every row as T, which the caller must name because no argument mentions it.
template <typename T>
void run_cases(std::span<const ReadCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = json::from_text<T>(c.text);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r.has_value()) << error_text(r);
    } else {
      // Fatal, since r.error() below needs an error to be there. It leaves run_cases only: the
      // remaining rows are skipped, but the calling test goes on.
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is(tvl::error::Kind::Json));
      EXPECT_EQ(error_text(r), c.error);
    }
  }
}

// This is 35 bytes long, so an appended value starts at column 36. The text "linux" then takes
// columns 36 to 42, and its error stands at 42, the closing quote.
const std::string kPlace = R"({"root":"r","path":"p","platforms":)";

// Columns count from 1. A scalar refused for a string is read first, so null in {"root":null} is
// reported at its last byte, column 12. An array or object is refused on sight of its bracket, so
// the position is the byte before it: column 8, the colon. An enumeration refuses a number, null
// or list at its first byte, with "expected value".
TEST(ObjectReader, ClosedRecord) {
  // The row with 300 opening brackets shows that a refused array is not entered: reading it
  // through would report its depth or its missing end instead of the wrong type.
  const ReadCase cases[] = {
      {"complete", kPlace + R"(["linux","linux"]})", ""},
      {"keys in another order", R"({"platforms":[],"path":"p","root":"r"})", ""},
      {"unknown key", R"({"root":"r","x":1})",
       "unknown field `x`, expected one of `root`, `path`, `platforms` at line 1 column 15"},
      {"key differing in case", R"({"Root":"r"})",
       "unknown field `Root`, expected one of `root`, `path`, `platforms` at line 1 column 7"},
      {"blank before the colon", R"({"x" :1})",
       "unknown field `x`, expected one of `root`, `path`, `platforms` at line 1 column 5"},
      {"unknown key on a later line", "{\n  \"root\": \"r\",\n  \"x\": 1\n}",
       "unknown field `x`, expected one of `root`, `path`, `platforms` at line 3 column 5"},
      {"repeated key", R"({"root":"r","root":"s"})", "duplicate field `root` at line 1 column 18"},
      {"empty object", "{}", "missing field `root` at line 1 column 2"},
      {"first missing in table order", R"({"path":"p"})", "missing field `root` at line 1 column 12"},
      {"missing key, brace on a later line", "{\n  \"path\": \"p\"\n}", "missing field `root` at line 3 column 1"},
      {"only the last key missing", R"({"root":"r","path":"p"})", "missing field `platforms` at line 1 column 23"},
      {"null for a string", R"({"root":null})", "invalid type: null, expected a string at line 1 column 12"},
      {"integer for a string", R"({"root":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"negative integer", R"({"root":-5})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
      {"fraction", R"({"root":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
      {"exponent", R"({"root":1e2})", "invalid type: floating point `100.0`, expected a string at line 1 column 11"},
      {"boolean", R"({"root":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {"array is not entered", R"({"root":["a"]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {"object is not entered", R"({"root":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {"blanks before an array", R"({"root" : [1]})", "invalid type: sequence, expected a string at line 1 column 10"},
      {"string for a list", kPlace + R"("linux"})",
       "invalid type: string \"linux\", expected a sequence at line 1 column 42"},
      {"unknown enumeration text", kPlace + R"(["Linux"]})",
       "unknown variant `Linux`, expected one of `windows`, `macos`, `linux` at line 1 column 43"},
      {"number for an enumeration", kPlace + "[5]}", "expected value at line 1 column 37"},
      {"null for an enumeration", kPlace + "[null]}", "expected value at line 1 column 37"},
      {"list for an enumeration", kPlace + "[[]]}", "expected value at line 1 column 37"},
      {"enumeration as a one-key object", kPlace + R"([{"linux":null}]})", ""},
      {"unknown text as a one-key object", kPlace + R"([{"Linux":null}]})",
       "unknown variant `Linux`, expected one of `windows`, `macos`, `linux` at line 1 column 44"},
      {"one-key object with a value", kPlace + R"([{"linux":1}]})",
       "invalid type: integer `1`, expected unit at line 1 column 46"},
      {"empty object for an enumeration", kPlace + "[{}]}", "expected value at line 1 column 38"},
      {"string for the record", R"("x")", "invalid type: string \"x\", expected struct Place at line 1 column 3"},
      {"null for the record", "null", "invalid type: null, expected struct Place at line 1 column 4"},
      {"array for the record", R"(["r","p",["linux"]])", ""},
      {"short array for the record", R"(["r"])", "invalid length 1, expected struct Place with 3 elements at line 1 column 5"},
      {"long array for the record", R"(["r","p",[],1])", "trailing characters at line 1 column 13"},
      {"deep array for a string", "{\"root\":" + std::string(300, '['),
       "invalid type: sequence, expected a string at line 1 column 8"},
  };
  run_cases<sample::Place>(cases);
}

// Reading goes from left to right and stops at the first complaint, so the earlier problem hides
// the later one. A key is judged before its colon is required: {"x" 1} gives an unknown field,
// while the known key in {"root" 1} gets as far as the missing colon. Blanks after a key are
// skipped before its position is taken, hence column 5 and not 4 for x. A missing key is noticed
// at the closing brace, which still comes before trailing text.
TEST(ObjectReader, FirstProblemInTheTextWins) {
  const ReadCase cases[] = {
      {"wrong type before unknown key", R"({"path":5,"x":1})",
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"unknown key before wrong type", R"({"x":1,"path":5})",
       "unknown field `x`, expected one of `root`, `path`, `platforms` at line 1 column 4"},
      {"unknown key before end of text", R"({"x":1,)",
       "unknown field `x`, expected one of `root`, `path`, `platforms` at line 1 column 4"},
      {"unknown key before a missing colon", R"({"x" 1})",
       "unknown field `x`, expected one of `root`, `path`, `platforms` at line 1 column 5"},
      {"repeated key before a missing colon", R"({"root":"r","root" 1})", "duplicate field `root` at line 1 column 19"},
      {"known key, missing colon", R"({"root" 1})", "expected `:` at line 1 column 9"},
      {"syntax error before a wrong type", R"({"root":"r" "path":5})", "expected `,` or `}` at line 1 column 13"},
      {"wrong type before end of text", R"({"root":5)", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"text ends inside a list", kPlace + R"(["linux",)", "EOF while parsing a value at line 1 column 44"},
      {"unknown text before end of text", kPlace + R"(["Linux")",
       "unknown variant `Linux`, expected one of `windows`, `macos`, `linux` at line 1 column 43"},
      {"missing key before trailing text", R"({"root":"r"} x)", "missing field `path` at line 1 column 12"},
      {"trailing text after a good record", kPlace + "[]} x", "trailing characters at line 1 column 40"},
      {"bad key bytes stop at the key", "{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},
  };
  run_cases<sample::Place>(cases);
}

// An integer that is negative or too large for u32 is an invalid value, whereas 1.0 and -0 count
// as floating point and are an invalid type.
TEST(ObjectReader, ScalarsAndOptionalKeys) {
  const ReadCase markers[] = {
      {"complete", R"({"path":"p","required":true,"weight":4294967295})", ""},
      {"note null means none", R"({"path":"p","required":true,"weight":1,"note":null})", ""},
      {"string for a boolean", R"({"path":"p","required":"true","weight":1})",
       "invalid type: string \"true\", expected a boolean at line 1 column 29"},
      {"above u32", R"({"path":"p","required":true,"weight":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {"negative for u32", R"({"path":"p","required":true,"weight":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {"fraction for u32", R"({"path":"p","required":true,"weight":1.0})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 40"},
      {"minus zero for u32", R"({"path":"p","required":true,"weight":-0})",
       "invalid type: floating point `-0.0`, expected u32 at line 1 column 39"},
      {"integer for an optional string", R"({"path":"p","required":true,"weight":1,"note":5})",
       "invalid type: integer `5`, expected a string at line 1 column 47"},
  };
  run_cases<sample::Marker>(markers);

  // This is 33 bytes long, so the transport value starts at column 34.
  const std::string head = R"({"id":"a","name":"b","transport":)";
  const ReadCase servers[] = {
      {"only the required keys", head + R"("stdio"})", ""},
      {"null for a list with a default", R"({"id":"a","name":"b","transport":"stdio","args":null})",
       "invalid type: null, expected a sequence at line 1 column 52"},
      {"enumeration text case", head + R"("Stdio"})",
       "unknown variant `Stdio`, expected `stdio` or `streamable_http` at line 1 column 40"},
      {"null enumeration", head + "null}", "expected value at line 1 column 34"},
      {"number enumeration", head + "5}", "expected value at line 1 column 34"},
      {"list enumeration", head + R"(["stdio"]})", "expected value at line 1 column 34"},
      {"key case", R"({"id":"a","name":"b","Transport":"stdio"})",
       "unknown field `Transport`, expected one of `id`, `name`, `description`, `transport`, `command`, `args`, "
       "`url`, `credentialUrl`, `bearerToken`, `envSecrets` at line 1 column 32"},
  };
  run_cases<sample::Server>(servers);

  // Looks at the values too: the null leaves description empty, and the absent keys keep their
  // defaults.
  auto minimal = json::from_text<sample::Server>(head + R"("streamable_http","description":null})");
  ASSERT_TRUE(minimal.has_value()) << error_text(minimal);
  EXPECT_EQ(minimal->transport, sample::Transport::StreamableHttp);
  EXPECT_FALSE(minimal->description.has_value());
  EXPECT_TRUE(minimal->args.empty());
  EXPECT_FALSE(minimal->bearer_token);
}

// 18446744073709551615 is the largest u64. One more fits no integer and becomes a double, hence an
// invalid type, while 256 for u8 and 9223372036854775808 for i64 still parse as integers and are
// merely out of range.
TEST(ObjectReader, NumbersAndIgnoredKeys) {
  const ReadCase cases[] = {
      {"extremes, integer for a double, ignored keys",
       R"({"total":18446744073709551615,"delta":-9223372036854775808,"ratio":1,"small":255,)"
       R"("extra":{"deep":[1,2,{"x":null}]},"extra":2})",
       ""},
      {"above u8", R"({"small":256})", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {"above u64 is a double", R"({"total":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 29"},
      {"above i64", R"({"delta":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
      {"string for a double", R"({"ratio":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 12"},
      {"ignored value is still read through", R"({"extra":[1,2)", "EOF while parsing a list at line 1 column 13"},
      {"map with a repeated key", R"({"counts":{"a":1,"a":2}})", ""},
      {"map value of the wrong type", R"({"counts":{"a":"1"}})",
       "invalid type: string \"1\", expected u64 at line 1 column 18"},
      {"list for a map", R"({"counts":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
  };
  run_cases<sample::Totals>(cases);

  // Map keys may repeat, unlike declared record keys, and the later value stands: b is first 1 and
  // ends as 3.
  auto t = json::from_text<sample::Totals>(R"({"ratio":1,"counts":{"b":1,"a":2,"b":3}})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->ratio, 1.0);
  EXPECT_EQ(t->counts, (std::map<std::string, std::uint64_t>{{"a", 2}, {"b", 3}}));
}

// Members are judged after the whole object has been read, so syntax and tag errors win over them.
// In {"src":5,"op":"Copy" the tag is reported, not the 5 and not the missing brace. When a member
// fails, its own place in the text is no longer known, so at the top level the message has no
// position. In the array form the tag comes first and is not counted: ["copy","a"] has length 1 of
// 2.
TEST(TaggedReader, TagAnywhereAndBufferedMembers) {
  const ReadCase ops[] = {
      {"tag first", R"({"op":"copy","src":"a","dst":"b"})", ""},
      {"tag last", R"({"src":"a","dst":"b","op":"copy"})", ""},
      {"other variant's keys ignored", R"({"op":"copy","src":"a","dst":"b","content":"x","path":1})", ""},
      {"array form", R"(["copy","a","b"])", ""},
      {"tag text case", R"({"op":"Copy","src":"a"})",
       "unknown variant `Copy`, expected `copy` or `mkdir` at line 1 column 12"},
      {"tag missing", R"({"src":"a"})", "missing field `op` at line 1 column 11"},
      {"tag repeated", R"({"op":"copy","op":"copy"})", "duplicate field `op` at line 1 column 17"},
      {"tag is a number", R"({"op":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 7"},
      {"tag is null", R"({"op":null})", "invalid type: null, expected variant identifier at line 1 column 10"},
      {"not an object", R"("copy")", "invalid type: string \"copy\", expected internally tagged enum FileOp at line 1 column 6"},
      {"member missing: no position at the top", R"({"op":"copy","src":"a"})", "missing field `dst`"},
      {"member repeated", R"({"op":"copy","src":"a","dst":"b","src":"c"})", "duplicate field `src`"},
      {"syntax error comes before member errors", R"({"op":"copy","src":"a")",
       "EOF while parsing an object at line 1 column 22"},
      {"tag error comes before a later syntax error", R"({"src":5,"op":"Copy")",
       "unknown variant `Copy`, expected `copy` or `mkdir` at line 1 column 20"},
      {"short array form", R"(["copy","a"])", "invalid length 1, expected struct variant FileOp::Copy with 2 elements"},
      {"empty array form", "[]", "missing field `op` at line 1 column 2"},
  };
  run_cases<sample::Op>(ops);

  // Within a list, a member error is placed where the list goes on reading. After a single element
  // that is the closing bracket, column 25; with a comma, a blank and another element it is column
  // 26, the byte before the next brace. The wrong type 5 is likewise placed at the bracket and not
  // at the 5. For a member held back this way, a number for an enumeration says "expected string
  // or map" instead of "expected value".
  const ReadCase lists[] = {
      {"placed at the closing bracket", R"([{"op":"copy","src":"a"}])", "missing field `dst` at line 1 column 25"},
      {"placed before the next element", R"([{"op":"copy","src":"a"}, {"op":"mkdir","path":"p"}])",
       "missing field `dst` at line 1 column 26"},
      {"member type", R"([{"op":"copy","src":5,"dst":"b"}])",
       "invalid type: integer `5`, expected a string at line 1 column 33"},
      {"member enumeration type", R"([{"op":"mkdir","path":"p","platform":5}])",
       "invalid type: integer `5`, expected string or map at line 1 column 40"},
      {"member enumeration text", R"([{"op":"mkdir","path":"p","platform":"Linux"}])",
       "unknown variant `Linux`, expected one of `windows`, `macos`, `linux` at line 1 column 46"},
  };
  run_cases<std::vector<sample::Op>>(lists);

  const ReadCase entries[] = {
      {"placed before the separator", R"({"operation":{"op":"copy","src":"a"},"impact":"x"})",
       "missing field `dst` at line 1 column 36"},
      {"before null and unknown keys", R"({"operation":{"op":"mkdir","path":"p"},"before":null,"x":1,"impact":"add"})", ""},
  };
  run_cases<sample::Entry>(entries);

  // One member stands before the tag and one after it, so both ways into the record are covered.
  auto op = json::from_text<sample::Op>(R"({"dst":"b","op":"copy","src":"a"})");
  ASSERT_TRUE(op.has_value());
  const auto& copy = std::get<sample::Copy>(op->v);
  EXPECT_EQ(copy.src, "a");
  EXPECT_EQ(copy.dst, "b");
}

// custom_error gives a bare message, and an enclosing reader adds the position at which it
// continues. A comma that follows is not counted, so {"a":"x","b":1} gives column 8, the end of
// "x". A closing brace is counted, which gives column 15 for the other key order.
TEST(ObjectReader, HandWrittenErrorsArePlacedWhereReadingResumes) {
  const ReadCase cases[] = {
      {"before the separator", R"({"a":"x","b":1})", "a must not be x at line 1 column 8"},
      {"at the closing brace", R"({"b":1,"a":"x"})", "a must not be x at line 1 column 15"},
      {"after the whole record: no position", R"({"a":"y","b":7})", "b must not be 7"},
  };
  run_cases<sample::Checked>(cases);

  const ReadCase in_list[] = {
      {"record's own error placed at the bracket", R"([{"a":"y","b":7}])", "b must not be 7 at line 1 column 17"},
      {"and before the next element", "[{\"a\":\"y\",\"b\":7},\n {\"a\":\"y\",\"b\":1}]",
       "b must not be 7 at line 2 column 1"},
  };
  run_cases<std::vector<sample::Checked>>(in_list);
}

TEST(Readers, WholeValuesAndHandWrittenReaders) {
  // Any value: duplicates kept, syntax errors still reported.
  auto any = json::from_text<json::Value>(R"({"a":1,"a":2})");
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->members().size(), 2u);
  EXPECT_EQ(error_text(json::from_text<json::Value>("[1,")), "EOF while parsing a value at line 1 column 3");

  // A variant read by hand.
  const std::string_view names[] = {"a", "b"};
  // 9 is no index into names, so the check for 1 below cannot pass unless the callback ran.
  std::size_t got = 9;
  auto r = json::read_text(R"("b")", [&](json::Node n) -> tvl::Result<void> {
    got = TVL_TRY(json::read_variant(n, names));
    return {};
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(got, 1u);
  // With a single name the message has no list wording, just expected `only`.
  const std::string_view none[] = {"only"};
  EXPECT_EQ(error_text(json::read_text(R"("x")", [&](json::Node n) -> tvl::Result<void> {
              TVL_TRY(json::read_variant(n, none));
              return {};
            })),
            "unknown variant `x`, expected `only` at line 1 column 3");

  // An object with no declared keys.
  EXPECT_EQ(error_text(json::read_text(R"({"k":1})", [](json::Node n) {
              json::ObjectReader o(n, "Empty");
              return o.finish();
            })),
            "unknown field `k`, there are no fields at line 1 column 4");

  // from_value reads an already parsed value the same way.
  auto v = json::parse(R"({"root":"r","path":"p","platforms":["macos"]})");
  ASSERT_TRUE(v.has_value());
  auto place = json::from_value<sample::Place>(*v);
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->platforms, std::vector<sample::Platform>{sample::Platform::Macos});
}

TEST(ObjectReader, PresenceRulesIgnoredKeysAndNames) {
  struct Rec {
    std::optional<std::string> must_be_there;
    std::string text;
  };
  // Rec is local and has no json_read overload, so the reader is passed as a lambda that fills out
  // by reference. TVL_TRY hands on an error; otherwise the filled record is returned.
  auto read = [](std::string_view text) -> tvl::Result<Rec> {
    Rec out;
    TVL_TRY(json::read_text(text, [&out](json::Node n) {
      json::ObjectReader r(n, "Rec");
      r.required("present", out.must_be_there).ignored("legacy").optional("text", out.text);
      // Replaces the "struct Rec" wording in messages about the value as a whole.
      r.expecting("a record of the old kind");
      return r.finish();
    }));
    return out;
  };
  // A required key with a std::optional target: null is none, absence is
  // still an error.
  auto a = read(R"({"present":null})");
  ASSERT_TRUE(a.has_value()) << error_text(a);
  EXPECT_FALSE(a->must_be_there.has_value());
  EXPECT_EQ(error_text(read("{}")), "missing field `present` at line 1 column 2");
  // An ignored key takes any value, is named in the key list and may not repeat.
  EXPECT_TRUE(read(R"({"present":"x","legacy":{"any":[1,{}]}})").has_value());
  EXPECT_EQ(error_text(read(R"({"present":"x","legacy":1,"legacy":2})")), "duplicate field `legacy` at line 1 column 34");
  EXPECT_EQ(error_text(read(R"({"other":1})")),
            "unknown field `other`, expected one of `present`, `legacy`, `text` at line 1 column 8");
  // An optional non-optional target refuses null like any wrong type.
  EXPECT_EQ(error_text(read(R"({"present":"x","text":null})")),
            "invalid type: null, expected a string at line 1 column 26");
  // The ignored key also takes a place in the array form, hence 3 elements although two keys have
  // targets.
  EXPECT_EQ(error_text(read("[]")), "invalid length 0, expected a record of the old kind with 3 elements at line 1 column 2");
  EXPECT_EQ(error_text(read("7")), "invalid type: integer `7`, expected a record of the old kind at line 1 column 1");
}

TEST(Describe, FoundValuesInMessages) {
  struct Case {
    json::Value value;
    const char* text;
  };
  const Case cases[] = {
      {json::Value(), "null"},
      {json::Value(false), "boolean `false`"},
      {json::Value(42), "integer `42`"},
      {json::Value(-42), "integer `-42`"},
      {json::Value(2.0), "floating point `2.0`"},
      {json::Value(1e-7), "floating point `1e-7`"},
      {json::Value("plain"), "string \"plain\""},
      {json::Value("q\"b\\n\nt\tz"), "string \"q\\\"b\\\\n\\nt\\tz\""},
      {json::Value(std::string("nul\0\x01\x7F", 6)), "string \"nul\\0\\u{1}\\u{7f}\""},
      {json::Value("caf\xC3\xA9 \xE4\xB8\xAD/"), "string \"caf\xC3\xA9 \xE4\xB8\xAD/\""},
      {json::Value("zw\xE2\x80\x8Bsp"), "string \"zw\\u{200b}sp\""},
      {json::Value::array(), "sequence"},
      {json::Value::object(), "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::describe(c.value), c.text);
  }
}

}  // namespace
