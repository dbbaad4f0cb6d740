#pragma once
// tvl::json — strict JSON text: a positioned document model, declarative
// readers for records, and writers whose byte form is fixed.
//
// What it owns:
// - The parser: RFC 8259 text to `Value`. Strict: no comments, no trailing
//   commas, no leading zeros, strings must be valid UTF-8 with paired
//   surrogate escapes, at most 127 nested arrays/objects (the 128th opening
//   bracket is refused), nothing but whitespace after the value. Integers
//   without fraction or exponent stay 64-bit integers (non-negative ones
//   unsigned, negative ones signed, -0 and anything out of 64-bit range
//   become doubles); other numbers are doubles, correctly rounded; a double
//   beyond the finite range is refused. Objects keep every member in
//   document order, duplicates included, so that readers can refuse them.
// - Error texts and positions: every failure is an `AppError` of kind Json
//   with a fixed English message and a 1-based line and column ("missing
//   field `id` at line 1 column 2"); stored records, the page and the agent
//   see these texts, so they do not change. A column counts the bytes of its
//   line up to and including the byte at which the problem was found (0
//   right after a line feed). Syntax errors: "expected value", "EOF while
//   parsing a value|an object|a list|a string", "expected `:`", "expected
//   `,` or `}`", "expected `,` or `]`", "key must be a string", "trailing
//   characters", "trailing comma", "invalid escape", "invalid number",
//   "number out of range", "control character (\u0000-\u001F) found while
//   parsing a string", "invalid unicode code point", "lone leading surrogate
//   in hex escape", "unexpected end of hex escape", "expected ident",
//   "recursion limit exceeded".
// - Readers (`ObjectReader`, `TaggedReader`, `read_into`): a record is read
//   by declaring its keys in table order and binding each to a field. The
//   members are then visited in document order, so the first problem in the
//   text is the one reported, exactly as a streaming reader would:
//     unknown field `x`, expected one of `a`, `b`, `c`   (at the key)
//     duplicate field `x`                                 (at the 2nd key)
//     missing field `x`                  (at the closing brace, table order)
//     unknown variant `x`, expected `a` or `b`            (at the value)
//     invalid type: null, expected a string               (at the value)
//     invalid value: integer `-1`, expected u32           (at the value)
//   "At the value" is its last byte for a scalar, and the byte before the
//   opening bracket for an array or object (which is refused unentered).
//   A document with a syntax error is still read up to the error, so that a
//   record problem that comes first in the text wins over a later syntax
//   error, and a syntax error wins over everything after it.
// - Writers (`Writer`): compact or pretty (two-space indent) text into a
//   string or a sink callback, or a `Value`. Strings carry only the escapes
//   \" \\ \b \t \n \f \r and \u00xx (lower-case hex) for the other bytes
//   below 0x20; "/", 0x7F and non-ASCII are written as their UTF-8 bytes.
//   Members are written in the order they are given; `Writer::canonical`
//   writes a value with object keys in byte order (later duplicates win),
//   which is what a record passing through an in-memory value looks like.
//   Doubles are written in shortest round-trip form ("1.0", "0.1", "1e16",
//   "1.5e-7"; floats by their own digits); NaN and infinities as null. A string or key that is not valid
//   UTF-8 fails the write.
//
// Thread safety: no shared state; values, readers and writers are plain
// objects used by one thread at a time. No locks.
//
// Record hooks, found by argument-dependent lookup in the record's namespace:
//   tvl::Result<void> json_read(tvl::json::Node in, T& out);
//   void json_write(tvl::json::Writer& w, const T& value);
//   std::span<const std::string_view> json_variants(E);   // enum E, values
//       declared in the order of their texts: E{0} is the first text.
//
// Example:
//   Result<void> json_read(json::Node in, AdapterPath& out) {
//     json::ObjectReader r(in, "AdapterPath");
//     r.required("root", out.root);
//     r.required("path", out.path);
//     r.required("platforms", out.platforms);   // std::vector<Platform>
//     return r.finish();
//   }
//   void json_write(json::Writer& w, const AdapterPath& p) {
//     w.begin_object().field("root", p.root).field("path", p.path)
//      .field("platforms", p.platforms).end_object();
//   }
//   auto path = TVL_TRY(json::from_text<AdapterPath>(text));

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"

namespace tvl::json {

// ---- Document model --------------------------------------------------------

// A place in the text: 1-based line, and the column of a byte in it (bytes
// counted from the start of the line). {0, 0} means "no position" (values
// built in memory). Positions past 4 GiB saturate.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Position&) const = default;
};

enum class Type : std::uint8_t {
  Null,
  Bool,
  Unsigned,  // 0 ..= 2^64-1
  Signed,    // -2^63 ..= -1 (values built in memory are normalised likewise)
  Double,
  String,
  Array,
  Object,
  // Only inside a `Document` whose text has a syntax error: the value at
  // which parsing stopped. Never in a value returned by `parse`.
  Broken,
};

struct Member;

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        data_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}

  static Value array(std::vector<Value> items = {});
  static Value object(std::vector<Member> members = {});

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const;
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors for the value's own type; any other use is a program defect
  // and aborts. `as_double` converts every number.
  bool as_bool() const;
  std::uint64_t as_unsigned() const;
  std::int64_t as_signed() const;
  double as_double() const;
  const std::string& as_string() const;
  const std::vector<Value>& items() const;
  std::vector<Value>& items();
  const std::vector<Member>& members() const;
  std::vector<Member>& members();

  // Object lookup: the last member with this key (later duplicates win, as
  // in every map built from the object); null when absent or not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Appends an element / a member (duplicates allowed).
  Value& push_back(Value v);
  Value& add(std::string key, Value v);
  // Replaces the value of the last member with this key, else appends.
  Value& set(std::string key, Value v);

  // Positions in the parsed text ({0,0} for values built in memory):
  // `start` is the value's first byte, `end` its last (the closing quote or
  // bracket, the last digit).
  Position start() const { return start_; }
  Position end() const { return end_; }

  // Set on a container that a syntax error cut short (and on every
  // container around it) and on a `Broken` value: the syntax error itself.
  const error::JsonError* cut() const { return cut_.get(); }
  bool partial() const { return cut_ != nullptr; }

  // Equality of content: types, numbers, strings and members in order;
  // positions are ignored. Signed/Unsigned/Double of equal magnitude differ.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Parser;
  struct Broken {
    char first = 0;  // the first byte of the value, 0 at the end of text
    bool operator==(const Broken&) const = default;
  };
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
               std::vector<Value>, std::vector<Member>, Broken>
      data_;
  Position start_;
  Position end_;
  std::shared_ptr<const error::JsonError> cut_;

 public:
  // The first byte of a `Broken` value (0 when the text ended first).
  char broken_first() const;
};

struct Member {
  std::string key;
  Value value;
  // Positions in the parsed text: the key's closing quote; the last byte
  // before the colon (after any whitespace, so column 0 after a line break);
  // the last byte before the "," or "}" that follows the value.
  Position key_end;
  Position before_colon;
  Position before_separator;
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

// Equality of content as `==`, except that the members of each object are
// compared by key, whatever their order (duplicate keys must come in the
// same order on both sides). A writer that rebuilds objects in key order
// leaves its input equal in this sense.
bool equal_unordered(const Value& a, const Value& b);

// The deepest nesting of arrays and objects the parser takes: the next
// opening bracket fails with "recursion limit exceeded". Everything the
// parser returns can therefore be walked, copied, written and destroyed
// recursively; text from outside reaches a recursive library only through it.
inline constexpr int kMaxNesting = 127;

// Parses a whole text strictly. The error is the first problem in the text.
Result<Value> parse(std::string_view text);
// Whether a parse failed on nesting deeper than kMaxNesting.
bool nested_too_deeply(const error::AppError& e);
// Parses a whole text as `parse` does, refusing the same texts with the
// same errors, but keeps only the top level: the value itself and, for an
// array or object, its items' or members' own values, where an array or
// object comes back empty. For a caller that routes a message by its head
// and hands the text itself on: what lies deeper is checked, never copied.
Result<Value> parse_head(std::string_view text);

// A parse that keeps what it read up to a syntax error, for the readers:
// `error` is the syntax error (or "trailing characters"), and the values on
// the way to it are marked `partial()`/`Broken`.
struct Document {
  Value root;
  std::optional<error::JsonError> error;
};
Document parse_document(std::string_view text);

// ---- Readers ---------------------------------------------------------------

// How a value's errors are positioned. Stream: at the place in the text, as
// a streaming reader finds them. Buffered: without a position, as for
// members of a tagged record whose members were collected before being read
// (see TaggedReader); the enclosing reader then places them where it resumes.
enum class Mode : std::uint8_t { Stream, Buffered };

// A value being read, and how. Implicit from a Value (stream mode).
class Node {
 public:
  Node(const Value& v, Mode mode = Mode::Stream) : value_(&v), mode_(mode) {}
  const Value& value() const { return *value_; }
  const Value* operator->() const { return value_; }
  Mode mode() const { return mode_; }
  Node child(const Value& v) const { return Node(v, mode_); }

 private:
  const Value* value_;
  Mode mode_;
};

// Error builders for hand-written readers.
// "invalid type: <what was found>, expected <expected>" at the value.
AppError invalid_type(Node at, std::string_view expected);
// "invalid value: <what was found>, expected <expected>" at the value.
AppError invalid_value(Node at, std::string_view expected);
// An error without a position; the enclosing object or array reader places
// it where it resumes (after the value's trailing whitespace, or at the
// closing bracket when the value was the last one).
AppError custom_error(std::string message);
// The syntax error of a partial/Broken value, as an AppError.
AppError cut_error(const Value& v);
// What a message says was found: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& v);

// Enumerations: the index of the value's text among `names`.
// Errors: "unknown variant `x`, expected one of `a`, `b`, `c`" at the value;
// a value that is not a string: "expected value" at its first byte (an
// object {"name": null} is accepted as the variant `name`).
Result<std::size_t> read_variant(Node in, std::span<const std::string_view> names);

// Hand-written container readers: the type check ("invalid type: …,
// expected <expected>"), then one call per element or member in document
// order; errors without a position are placed where reading resumes, and a
// syntax error inside the container comes after its complete elements.
Result<void> read_items(Node in, std::string_view expected, const std::function<Result<void>(Node)>& each);
Result<void> read_entries(Node in, std::string_view expected,
                          const std::function<Result<void>(const std::string& key, Node)>& each);

template <typename E>
concept Enumeration = std::is_enum_v<E> && requires(E e) {
  { json_variants(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

namespace detail {
template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};
template <typename T> struct is_vector : std::false_type {};
template <typename T, typename A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T> struct is_string_map : std::false_type {};
template <typename T, typename C, typename A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

Result<void> read_string(Node in, std::string& out);
Result<void> read_path(Node in, std::filesystem::path& out);
Result<void> read_bool(Node in, bool& out);
Result<void> read_unsigned(Node in, std::uint64_t max, std::string_view name, std::uint64_t& out);
Result<void> read_signed(Node in, std::int64_t min, std::int64_t max, std::string_view name,
                         std::int64_t& out);
Result<void> read_double(Node in, std::string_view name, double& out);
Result<void> read_any(Node in, Value& out);
bool is_null_literal(Node in);

template <typename I> constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}
}  // namespace detail

// Reads `in` into `out` by the type of `out`:
//   std::string ("a string"), std::filesystem::path ("path string"), bool
//   ("a boolean"), integers ("u8".."u64", "i8".."i64"; out of range is an
//   "invalid value"), float/double ("f32"/"f64", integers accepted),
//   std::optional<T> (null is none), std::vector<T> ("a sequence"),
//   std::map<std::string, T> ("a map"; a later duplicate key wins), Value
//   (anything), enumerations with `json_variants`, and records with a
//   `json_read` hook.
template <typename T>
Result<void> read_into(Node in, T& out) {
  static_assert(!std::is_same_v<T, char>, "read text into std::string, numbers into sized integers");
  if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(in, out);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return detail::read_path(in, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(in, out);
  } else if constexpr (std::is_same_v<T, Value>) {
    return detail::read_any(in, out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t v = 0;
    auto r = detail::read_signed(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 detail::int_name<T>(), v);
    if (r) out = static_cast<T>(v);
    return r;
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t v = 0;
    auto r = detail::read_unsigned(in, std::numeric_limits<T>::max(), detail::int_name<T>(), v);
    if (r) out = static_cast<T>(v);
    return r;
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    auto r = detail::read_double(in, sizeof(T) == 4 ? "f32" : "f64", v);
    if (r) out = static_cast<T>(v);
    return r;
  } else if constexpr (detail::is_optional<T>::value) {
    if (detail::is_null_literal(in)) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    auto r = read_into(in, v);
    if (r) out = std::move(v);
    return r;
  } else if constexpr (detail::is_vector<T>::value) {
    T items;
    auto r = read_items(in, "a sequence", [&items](Node element) -> Result<void> {
      typename T::value_type v{};
      auto ok = read_into(element, v);
      if (ok) items.push_back(std::move(v));
      return ok;
    });
    if (r) out = std::move(items);
    return r;
  } else if constexpr (detail::is_string_map<T>::value) {
    T map;
    auto r = read_entries(in, "a map",
                                  [&map](const std::string& key, Node element) -> Result<void> {
                                    typename T::mapped_type v{};
                                    auto ok = read_into(element, v);
                                    if (ok) map.insert_or_assign(key, std::move(v));
                                    return ok;
                                  });
    if (r) out = std::move(map);
    return r;
  } else if constexpr (Enumeration<T>) {
    auto index = read_variant(in, json_variants(T{}));
    if (!index) return std::unexpected(std::move(index).error());
    out = static_cast<T>(*index);
    return {};
  } else {
    return json_read(in, out);
  }
}

// Unknown keys: refused with "unknown field" (records whose table is closed)
// or skipped (records that tolerate newer writers).
enum class Unknown : std::uint8_t { Refuse, Ignore };

// Reads one record. Declare the keys in table order (the order also names
// them in "unknown field" messages and decides which missing key is
// reported), then call finish(), which visits the members in document order:
// unknown key → "unknown field" (Refuse) or skipped; a key seen twice →
// "duplicate field"; each value is read into its target; at the end the
// first missing required key in table order → "missing field". A value that
// is not an object: "invalid type: …, expected struct <Name>". Like the
// reader whose behaviour this keeps, an array is accepted too, its elements
// taken as the keys' values in table order ("invalid length N, expected
// struct <Name> with M elements" when required ones are missing).
//
// Targets are bound by reference and written during finish(); keys must
// outlive it (pass literals). An absent optional key leaves its target as it
// was, so initialise defaults in the record. After an error the targets are
// partly written and the record must be dropped.
class ObjectReader {
 public:
  using ReadFn = std::function<Result<void>(Node)>;

  ObjectReader(Node in, std::string_view struct_name, Unknown unknown = Unknown::Refuse);

  // The key must be present. A std::optional target accepts null as none.
  template <typename T>
  ObjectReader& required(std::string_view key, T& target) {
    return bind(key, true, [p = &target](Node n) { return read_into(n, *p); });
  }
  // The key may be absent (target unchanged). For a std::optional target
  // null also means none; for any other target null is refused like any
  // value of the wrong type.
  template <typename T>
  ObjectReader& optional(std::string_view key, T& target) {
    return bind(key, false, [p = &target](Node n) { return read_into(n, *p); });
  }
  // Same with a hand-written value reader.
  ObjectReader& required_with(std::string_view key, ReadFn fn) { return bind(key, true, std::move(fn)); }
  ObjectReader& optional_with(std::string_view key, ReadFn fn) { return bind(key, false, std::move(fn)); }
  // A known key whose value is accepted and dropped.
  ObjectReader& ignored(std::string_view key);
  // Replaces "struct <Name>" in type errors.
  ObjectReader& expecting(std::string text);

  Result<void> finish();

 private:
  friend class TaggedReader;
  struct Binding {
    std::string_view key;
    bool required = false;
    ReadFn read;
    bool seen = false;
  };
  ObjectReader& bind(std::string_view key, bool required, ReadFn fn);
  Result<void> finish_object();
  Result<void> finish_sequence();
  Binding* lookup(std::string_view key);
  AppError unknown_field(const Member& m) const;

  Node in_;
  std::string expecting_;
  Unknown unknown_;
  std::vector<Binding> bindings_;
  std::string_view skip_key_;   // the tag of a tagged record
  std::size_t skip_items_ = 0;  // the tag element of a tagged record in array form
};

// Records tagged by one of their own keys, the tag standing anywhere among
// the members: {"src": "a", "op": "copy", "dst": "b"}.
//   json::TaggedReader t(in, "op", kOpNames, "FileOp");
//   switch (TVL_TRY(t.variant())) {
//     case 0: { auto& c = out.emplace<Copy>();
//               auto r = t.fields("Copy");
//               r.required("src", c.src).required("dst", c.dst);
//               return r.finish(); } ...
// variant() reports, in document order: a repeated tag ("duplicate field"),
// a tag value not among the names ("unknown variant", at the value), a
// non-string tag ("invalid type: …, expected variant identifier"), a syntax
// error; then a missing tag ("missing field" at the closing brace). A value
// that is not an object: "invalid type: …, expected internally tagged enum
// <Name>". The other members are read by fields() after the whole record was
// taken in, so their errors carry no position of their own and are placed
// where the enclosing reader resumes (at the top level: no position).
class TaggedReader {
 public:
  TaggedReader(Node in, std::string_view tag, std::span<const std::string_view> names,
               std::string_view enum_name);
  Result<std::size_t> variant();
  // A reader of the remaining members, for the variant's record
  // ("struct variant <Enum>::<Variant>" in type errors).
  ObjectReader fields(std::string_view variant_name, Unknown unknown = Unknown::Ignore) const;

 private:
  Result<std::size_t> read_tag(Node value) const;
  Node in_;
  std::string_view tag_;
  std::span<const std::string_view> names_;
  std::string enum_name_;
};

// Reads a whole text into T (see read_into), then refuses trailing text.
// Errors come in text order: a record problem before a syntax error wins.
template <typename T>
Result<T> from_text(std::string_view text);
// Reads a value already parsed.
template <typename T>
Result<T> from_value(const Value& v) {
  T out{};
  auto r = read_into(Node(v), out);
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}
// Reads a whole text with a hand-written reader.
Result<void> read_text(std::string_view text, const std::function<Result<void>(Node)>& read);

template <typename T>
Result<T> from_text(std::string_view text) {
  T out{};
  TVL_TRY(read_text(text, [&out](Node in) { return read_into(in, out); }));
  return out;
}

// ---- Writers ---------------------------------------------------------------

enum class Style : std::uint8_t {
  Compact,  // no whitespace at all
  Pretty,   // two-space indent, "key": value, empty containers as [] and {}
};

// The double in shortest round-trip form, always with a "." or an exponent:
// 1.0, 0.1, 1e16, 1.5e-7, -0.0. Non-finite values give "null".
std::string format_double(double d);

// A streaming writer. Commas, colons and indentation are added by the
// writer; members come out in the order they are written. Errors (a string
// that is not UTF-8, a key outside an object, unbalanced containers) are
// kept and reported by finish(); output stops at the first one. Sink output
// is buffered and handed over in chunks; finish() (or the destructor)
// flushes the rest.
class Writer {
 public:
  using Sink = std::function<void(std::string_view)>;

  explicit Writer(std::string& out, Style style = Style::Compact);  // appends
  explicit Writer(Sink sink, Style style = Style::Compact);
  explicit Writer(Value& out);  // builds a value (replaces `out`)
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view key);
  Writer& null();

  // Writes by type: nullptr, bool, integers, float/double, anything
  // convertible to std::string_view, std::filesystem::path (must be UTF-8),
  // std::optional (null when none), enumerations with `json_variants`,
  // std::map<std::string, T> (object in key order), other ranges (array),
  // Value (as it is, document order), records with a `json_write` hook.
  template <typename T>
  Writer& value(const T& v);
  template <typename T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }
  // Already formed JSON text, written as it is (trusted: the caller's own
  // writer output). In a value-building writer it is parsed.
  Writer& raw(std::string_view json_text);
  // A value with object keys in byte order and later duplicates winning.
  Writer& canonical(const Value& v);

  Result<void> finish();
  bool failed() const { return failed_; }

 private:
  void write_null();
  void write_bool(bool b);
  void write_signed(std::int64_t i);
  void write_unsigned(std::uint64_t u);
  void write_double(double d);
  void write_float(float f);
  void write_string(std::string_view s);
  void write_checked_string(std::string_view s);  // `s` known to be UTF-8
  template <typename I>
  void write_integer(I i);
  void write_path(const std::filesystem::path& p);
  void write_value(const Value& v, bool sorted);
  void fail(std::string message);
  bool before_value();  // separators; false when the writer has failed
  void after_value();
  void emit(std::string_view bytes);
  void emit(char c);
  void newline_indent();
  void flush();
  void put_built(Value v);

  struct Frame {
    bool object = false;
    bool has_items = false;
    bool key_pending = false;
    Value* built = nullptr;  // value-building writer: the open container
  };

  std::string* out_ = nullptr;
  Sink sink_;
  std::string buffer_;
  Value* tree_ = nullptr;
  std::string pending_key_;
  Style style_ = Style::Compact;
  std::vector<Frame> stack_;
  bool done_ = false;  // a complete top-level value was written
  bool failed_ = false;
  std::string error_;
};

template <typename T>
Writer& Writer::value(const T& v) {
  static_assert(!std::is_same_v<T, char>, "write text as a string, numbers as sized integers");
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    write_null();
  } else if constexpr (std::is_same_v<T, bool>) {
    write_bool(v);
  } else if constexpr (std::is_same_v<T, Value>) {
    write_value(v, false);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    write_signed(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    write_unsigned(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    write_float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    write_double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    write_string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    write_path(v);
  } else if constexpr (detail::is_optional<T>::value) {
    if (v) value(*v);
    else write_null();
  } else if constexpr (Enumeration<T>) {
    auto names = std::span<const std::string_view>(json_variants(v));
    auto index = static_cast<std::size_t>(v);
    if (index < names.size()) write_string(names[index]);
    else fail("enumeration value out of range");
  } else if constexpr (detail::is_string_map<T>::value) {
    begin_object();
    for (const auto& [k, item] : v) field(k, item);
    end_object();
  } else if constexpr (std::ranges::range<T>) {
    begin_array();
    for (const auto& item : v) value(item);
    end_array();
  } else {
    json_write(*this, v);
  }
  return *this;
}

// Compact (or pretty) text of anything a Writer takes.
template <typename T>
Result<std::string> to_text(const T& v, Style style = Style::Compact) {
  std::string out;
  Writer w(out, style);
  w.value(v);
  TVL_TRY(w.finish());
  return out;
}
// A value built from anything a Writer takes (a record's in-memory form).
template <typename T>
Result<Value> to_value(const T& v) {
  Value out;
  Writer w(out);
  w.value(v);
  TVL_TRY(w.finish());
  return out;
}
// Compact text with object keys in byte order, later duplicates winning.
Result<std::string> to_canonical_text(const Value& v);
template <typename T>
Result<std::string> to_canonical_text(const T& v) {
  auto value = TVL_TRY(to_value(v));
  return to_canonical_text(value);
}

// ---- Texts already in the written form ---------------------------------------

// Reads a text step by step, accepting only the bytes a compact Writer
// gives: for a stored text that may be copied where its value would be
// written (Writer::raw), because parsing it and writing the value back
// gives exactly these bytes again. A step that accepts has consumed its
// bytes, and `parse` reads them without error; a step that refuses says
// nothing about the text's validity, only that it must take the parse and
// the write, and leaves the position unspecified (stop there), except
// `take`, which consumes nothing when it refuses, so that alternatives can
// be tried in turn.
class WrittenForm {
 public:
  explicit WrittenForm(std::string_view text) : text_(text) {}

  // Exactly these bytes next: brackets, separators, keys with their quotes.
  bool take(std::string_view bytes);
  // A string as the writer quotes it: valid UTF-8, and only the escapes
  // \" \\ \b \t \n \f \r and \u00xx (lower-case) for the other bytes
  // below 0x20. `content`, when given, gets the bytes between the quotes as
  // they stand (equal to the string itself when it has no backslash).
  bool string(std::string_view* content = nullptr);
  // An unsigned 64-bit integer as the writer writes it.
  bool unsigned_integer();
  // Any value as the writer writes the Value that `parse` gives for it
  // (members in document order, duplicates included). `open` is the number
  // of arrays and objects around it, for the parser's nesting limit.
  bool value(int open = 0);

  bool at_end() const { return pos_ == text_.size(); }
  std::size_t offset() const { return pos_; }

 private:
  bool number();
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The whole text is one value in the written form: parse followed by a
// compact write gives exactly `text` again.
bool is_written_form(std::string_view text);

}  // namespace tvl::json
