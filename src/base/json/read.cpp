// The readers. Each check below happens at the point where a streaming
// reader walking the text would make it, and an error is placed where that
// reader would be standing: after a scalar, just before a container it
// refuses to enter, after a key (and the whitespace behind it), after a
// closing brace. Errors that carry no position (hand-written checks, tagged
// record members) are placed by the nearest enclosing object or array where
// it resumes.

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/json/text_impl.h"

namespace tvl::json {

namespace {

// Steps back one column so that the position falls just ahead of the value. A column of 0 stays as
// it is, which keeps the unsigned field from wrapping round.
Position before(const Value& v) {
  Position p = v.start();
  if (p.column > 0) --p.column;
  return p;
}

AppError at(std::string message, Position p) { return AppError::json(std::move(message), p.line, p.column); }

// Buffered nodes get an error without a position, which leaves it open for place() to fill in
// further out. In a stream the position given here is final, since place() won't overwrite it.
AppError at_if_stream(Node n, std::string message, Position p) {
  if (n.mode() == Mode::Buffered) return AppError::json(std::move(message));
  return at(std::move(message), p);
}

// Scalars are consumed before they are judged; containers are not entered.
Position type_error_position(const Value& v) {
  return v.is_array() || v.is_object() ? before(v) : v.end();
}

AppError place(AppError e, Position p) {
  const auto* j = e.json_error();
  if (p.line == 0 || !j || j->line != 0) return e;
  return AppError::json(j->message, p.line, p.column);
}

Position cut_position(const Value& v) {
  if (const auto* c = v.cut()) return {static_cast<std::uint32_t>(c->line), static_cast<std::uint32_t>(c->column)};
  return {};
}

// Where reading resumes after element `i`: the next element (after the
// comma and whitespace), else the closing bracket.
Position resume_in_array(const Value& v, std::size_t i) {
  // In [1, true, 3] a failure in element 1 is placed just before the 3, and one in element 2 at
  // the end of the array. When the text stops after element `i`, the place of the cut is used
  // instead.
  const auto& items = v.items();
  if (i + 1 < items.size()) return before(items[i + 1]);
  return v.partial() ? cut_position(v) : v.end();
}

// After member `k`: the separator that follows (not consumed), or the
// closing brace (consumed) when it was the last member.
Position resume_in_object(const Value& v, std::size_t k) {
  const auto& members = v.members();
  if (k + 1 == members.size() && !v.partial()) return v.end();
  if (members[k].before_separator.line != 0) return members[k].before_separator;
  return cut_position(v);
}

// Needs at least one name: an empty list would leave a bare "one of ". Both callers handle that
// case first. Three names a, b and c give "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string unknown_variant_text(std::string_view got, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", got);
  return fmt::format("unknown variant `{}`, expected {}", got, one_of(names));
}

std::string missing_text(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_text(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// Exact, case-sensitive match. The index returned is the variant number handed to callers, so the
// order of `names` is part of their contract.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view s) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return std::nullopt;
}

// Leaves the success type open, so the same wrapper serves functions returning Result<void> and
// Result<std::size_t>.
std::unexpected<AppError> err(AppError e) { return std::unexpected(std::move(e)); }

// An enumeration given as {"variant": null}.
Result<std::size_t> variant_from_object(Node in, std::span<const std::string_view> names) {
  const Value& v = in.value();
  const auto& members = v.members();
  // The two modes judge in a different order. For {"x": null, "y": null} a buffered reader counts
  // the members first and refuses the map as a whole. A streaming one judges "x" first and notices
  // "y" only after accepting it.
  if (in.mode() == Mode::Buffered) {
    if (members.size() != 1) return err(AppError::json("invalid value: map, expected map with a single key"));
    const auto index = find_name(names, members[0].key);
    if (!index) return err(AppError::json(unknown_variant_text(members[0].key, names)));
    if (!members[0].value.is_null()) return err(invalid_type(in.child(members[0].value), "unit"));
    return *index;
  }
  if (members.empty()) {
    if (v.partial()) return err(cut_error(v));
    return err(at("expected value", v.end()));
  }
  const Member& m = members[0];
  const auto index = find_name(names, m.key);
  if (!index) return err(at(unknown_variant_text(m.key, names), m.key_end));
  if (!m.value.is_null()) return err(invalid_type(in.child(m.value), "unit"));
  // The first member has passed by now, so the reader wants the closing brace and objects to the
  // separator it finds in its place.
  if (members.size() > 1) return err(at("expected value", m.before_separator));
  // Checked last: a wrong name or payload comes earlier in the text than the cut and has to be
  // reported first.
  if (v.partial()) return err(cut_error(v));
  return *index;
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.type()) {
    case Type::Null: return "null";
    case Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Unsigned: return fmt::format("integer `{}`", v.as_unsigned());
    case Type::Signed: return fmt::format("integer `{}`", v.as_signed());
    case Type::Double: {
      const double d = v.as_double();
      // NaN is the one value unequal to itself. It and both infinities must be dealt with before
      // append_double, which lays out finite numbers only.
      if (d != d) return "floating point `NaN`";
      if (d == std::numeric_limits<double>::infinity()) return "floating point `inf`";
      if (d == -std::numeric_limits<double>::infinity()) return "floating point `-inf`";
      std::string s = "floating point `";
      detail::append_double(s, d);
      s += '`';
      return s;
    }
    case Type::String: return "string " + detail::debug_quoted(v.as_string());
    case Type::Array: return "sequence";
    case Type::Object: return "map";
    // invalid_type and invalid_value turn broken values into syntax errors before they get here,
    // so their messages don't show the plain "value" below.
    case Type::Broken: break;
  }
  return "value";
}

// Prefers the syntax error recorded where the text broke off. The fallback has no position and can
// still be placed by an enclosing reader.
AppError cut_error(const Value& v) {
  if (const auto* c = v.cut()) return AppError::json(*c);
  return AppError::json("expected value");
}

AppError invalid_type(Node at_node, std::string_view expected) {
  const Value& v = at_node.value();
  // A syntax error outranks a type mismatch: text that could not be parsed has no type to complain
  // about.
  if (v.type() == Type::Broken) return cut_error(v);
  return at_if_stream(at_node, fmt::format("invalid type: {}, expected {}", describe(v), expected),
                      type_error_position(v));
}

// For a value of an acceptable kind that doesn't fit, such as a number out of range; a wrong kind
// goes to invalid_type. Placement and the handling of broken values are the same.
AppError invalid_value(Node at_node, std::string_view expected) {
  const Value& v = at_node.value();
  if (v.type() == Type::Broken) return cut_error(v);
  return at_if_stream(at_node, fmt::format("invalid value: {}, expected {}", describe(v), expected),
                      type_error_position(v));
}

// Carries no position. A streaming read_items, read_entries or ObjectReader that gets it back from
// a callback adds one through place().
AppError custom_error(std::string message) { return AppError::json(std::move(message)); }

// Takes an enumeration either as a plain string or as an object with one key and a null value, and
// returns the index into `names`.
Result<std::size_t> read_variant(Node in, std::span<const std::string_view> names) {
  const Value& v = in.value();
  if (v.is_string()) {
    if (auto index = find_name(names, v.as_string())) return *index;
    return err(at_if_stream(in, unknown_variant_text(v.as_string(), names), v.end()));
  }
  if (v.is_object()) return variant_from_object(in, names);
  if (in.mode() == Mode::Buffered) return err(invalid_type(in, "string or map"));
  // A streaming reader looks at the first byte only: anything but a string
  // or an object is "expected value" there, even a broken literal. A broken
  // string or the end of the text is the syntax error itself.
  if (v.type() == Type::Broken && (v.broken_first() == '"' || v.broken_first() == 0)) return err(cut_error(v));
  return err(at("expected value", v.start()));
}

namespace detail {

// Like the other readers in this namespace, writes `out` only on success, so a failed read leaves
// the caller's earlier value in place.
Result<void> read_string(Node in, std::string& out) {
  if (in->is_string()) {
    out = in->as_string();
    return {};
  }
  return err(invalid_type(in, "a string"));
}

Result<void> read_path(Node in, std::filesystem::path& out) {
  if (in->is_string()) {
    out = std::filesystem::path(in->as_string());
    return {};
  }
  return err(invalid_type(in, "path string"));
}

Result<void> read_bool(Node in, bool& out) {
  if (in->is_bool()) {
    out = in->as_bool();
    return {};
  }
  return err(invalid_type(in, "a boolean"));
}

// A number outside the range is an invalid value, anything else an invalid type. With max 255, 300
// and -1 are invalid values, while 1.0 is an invalid type because a double is refused even when it
// is whole.
Result<void> read_unsigned(Node in, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  switch (in->type()) {
    case Type::Unsigned:
      if (in->as_unsigned() <= max) {
        out = in->as_unsigned();
        return {};
      }
      return err(invalid_value(in, name));
    case Type::Signed: return err(invalid_value(in, name));
    default: return err(invalid_type(in, name));
  }
}

Result<void> read_signed(Node in, std::int64_t min, std::int64_t max, std::string_view name,
                         std::int64_t& out) {
  switch (in->type()) {
    case Type::Unsigned:
      // Compared as unsigned, before the cast, so a number beyond the int64 range is refused
      // rather than wrapped into a negative one. This needs `max` to be zero or more: a negative
      // one would turn into a huge limit.
      if (in->as_unsigned() <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(in->as_unsigned());
        return {};
      }
      return err(invalid_value(in, name));
    case Type::Signed:
      if (in->as_signed() >= min) {
        out = in->as_signed();
        return {};
      }
      return err(invalid_value(in, name));
    default: return err(invalid_type(in, name));
  }
}

// Integers are accepted too and converted, so 3 reads as 3.0. Those beyond 2^53 may be rounded to
// the nearest double.
Result<void> read_double(Node in, std::string_view name, double& out) {
  if (in->is_number()) {
    out = in->as_double();
    return {};
  }
  return err(invalid_type(in, name));
}

Result<void> read_any(Node in, Value& out) {
  // Tested before the assignment, so a value cut off midway doesn't reach `out`.
  if (in->partial()) return err(cut_error(in.value()));
  out = in.value();
  return {};
}

bool is_null_literal(Node in) { return in->is_null(); }

}  // namespace detail

// Calls `each` in order and stops at the first failure. Elements ahead of a cut are still
// delivered before the syntax error is returned, so a caller collecting them may hold a partial
// list when this fails.
Result<void> read_items(Node in, std::string_view expected, const std::function<Result<void>(Node)>& each) {
  const Value& v = in.value();
  if (!v.is_array()) return err(invalid_type(in, expected));
  const auto& items = v.items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto r = each(in.child(items[i]));
    if (!r) {
      // Left without a position on purpose: buffered nodes have no place to report, and a
      // streaming reader further out adds its own.
      if (in.mode() == Mode::Buffered) return r;
      return err(place(std::move(r).error(), resume_in_array(v, i)));
    }
  }
  if (v.partial()) return err(cut_error(v));
  return {};
}

// Works as read_items does, member by member. Repeated keys are not filtered, so `each` sees them
// all in text order and must decide whether a duplicate is an error.
Result<void> read_entries(Node in, std::string_view expected,
                          const std::function<Result<void>(const std::string&, Node)>& each) {
  const Value& v = in.value();
  if (!v.is_object()) return err(invalid_type(in, expected));
  const auto& members = v.members();
  for (std::size_t k = 0; k < members.size(); ++k) {
    auto r = each(members[k].key, in.child(members[k].value));
    if (!r) {
      if (in.mode() == Mode::Buffered) return r;
      return err(place(std::move(r).error(), resume_in_object(v, k)));
    }
  }
  if (v.partial()) return err(cut_error(v));
  return {};
}

// ---- ObjectReader ------------------------------------------------------------

ObjectReader::ObjectReader(Node in, std::string_view struct_name, Unknown unknown)
    : in_(in), expecting_(fmt::format("struct {}", struct_name)), unknown_(unknown) {}

// Only records the binding; `fn` runs later, from finish(). The order of calls matters, because
// finish_sequence() matches array elements to bindings by position and the messages list the keys
// in this order.
ObjectReader& ObjectReader::bind(std::string_view key, bool required, ReadFn fn) {
  bindings_.push_back(Binding{key, required, std::move(fn), false});
  return *this;
}

// An ignored key is still a full binding: it may not appear twice, it takes up a slot in the array
// form, and it is listed among the expected fields. Its value is dropped, but a cut inside it
// still fails.
ObjectReader& ObjectReader::ignored(std::string_view key) {
  return bind(key, false, [](Node n) -> Result<void> {
    if (n->partial()) return err(cut_error(n.value()));
    return {};
  });
}

// Replaces the "struct NAME" wording in the wrong-type message and in the one for a sequence that
// is too short.
ObjectReader& ObjectReader::expecting(std::string text) {
  expecting_ = std::move(text);
  return *this;
}

ObjectReader::Binding* ObjectReader::lookup(std::string_view key) {
  for (auto& b : bindings_)
    if (b.key == key) return &b;
  return nullptr;
}

// Placed before the colon, because the key is refused without looking at its value.
AppError ObjectReader::unknown_field(const Member& m) const {
  std::string text;
  if (bindings_.empty()) {
    text = fmt::format("unknown field `{}`, there are no fields", m.key);
  } else {
    std::vector<std::string_view> names;
    names.reserve(bindings_.size());
    for (const auto& b : bindings_) names.push_back(b.key);
    text = fmt::format("unknown field `{}`, expected {}", m.key, one_of(names));
  }
  return at_if_stream(in_, std::move(text), m.before_colon);
}

// Meant to run once, after all bindings are in place. The `seen` marks are not reset, so a second
// run over the same object would report its bound keys as duplicates.
Result<void> ObjectReader::finish() {
  const Value& v = in_.value();
  if (v.is_object()) return finish_object();
  if (v.is_array()) return finish_sequence();
  return err(invalid_type(in_, expecting_));
}

Result<void> ObjectReader::finish_object() {
  const Value& v = in_.value();
  const bool stream = in_.mode() == Mode::Stream;
  const auto& members = v.members();
  for (std::size_t k = 0; k < members.size(); ++k) {
    const Member& m = members[k];
    // The tag of a tagged record was already read by TaggedReader::variant(); without this it
    // would count as an unknown field here.
    if (!skip_key_.empty() && m.key == skip_key_) continue;
    Binding* b = lookup(m.key);
    if (!b) {
      if (unknown_ == Unknown::Refuse) return err(unknown_field(m));
      // A skipped value is still read through, syntax errors included.
      if (m.value.partial()) return err(cut_error(m.value));
      continue;
    }
    // Found before the second value is read, so the target keeps what the first one gave it.
    if (b->seen) return err(at_if_stream(in_, duplicate_text(m.key), m.before_colon));
    b->seen = true;
    auto r = b->read(in_.child(m.value));
    if (!r) {
      if (!stream) return r;
      return err(place(std::move(r).error(), resume_in_object(v, k)));
    }
  }
  // Must come before the check for missing fields: in a cut text the absent field might have been
  // in the part that was lost, so the syntax error is the true cause.
  if (v.partial()) return err(cut_error(v));
  for (const auto& b : bindings_)
    if (b.required && !b.seen) return err(at_if_stream(in_, missing_text(b.key), v.end()));
  return {};
}

// Reads a record written as an array, the nth binding taking the nth element after any skipped
// tag. Optional bindings can be left out only at the end, since nothing marks a gap.
Result<void> ObjectReader::finish_sequence() {
  const Value& v = in_.value();
  const bool stream = in_.mode() == Mode::Stream;
  const auto& items = v.items();
  // The minimum keeps `i` in range for an empty array. Skipped elements are not added to
  // `consumed`, so lengths in messages leave out the tag.
  std::size_t i = std::min(skip_items_, items.size());
  std::size_t consumed = 0;
  for (auto& b : bindings_) {
    if (i < items.size()) {
      b.seen = true;
      auto r = b.read(in_.child(items[i]));
      if (!r) {
        if (!stream) return r;
        return err(place(std::move(r).error(), resume_in_array(v, i)));
      }
      ++i;
      ++consumed;
      continue;
    }
    if (v.partial()) return err(cut_error(v));
    // Two elements for three required bindings give "invalid length 2, expected struct NAME with 3
    // elements". An optional binding with no element is passed over without calling its reader.
    if (b.required) {
      const auto n = bindings_.size();
      auto text = fmt::format("invalid length {}, expected {} with {} element{}", consumed, expecting_, n,
                              n == 1 ? "" : "s");
      return err(at_if_stream(in_, std::move(text), v.end()));
    }
  }
  if (i < items.size()) {
    // A streaming reader stops at the first extra element without counting the rest. A buffered
    // one knows them all: [1, 2, 3] for two bindings gives "invalid length 3, expected 2 elements
    // in sequence".
    if (stream) return err(at("trailing characters", items[i].start()));
    const auto remaining = items.size() - i;
    return err(AppError::json(fmt::format("invalid length {}, expected {} element{} in sequence",
                                          consumed + remaining, consumed, consumed == 1 ? "" : "s")));
  }
  if (v.partial()) return err(cut_error(v));
  return {};
}

// ---- TaggedReader ------------------------------------------------------------

TaggedReader::TaggedReader(Node in, std::string_view tag, std::span<const std::string_view> names,
                           std::string_view enum_name)
    : in_(in), tag_(tag), names_(names), enum_name_(enum_name) {}

// Stricter than read_variant: only a string will do, not the {"variant": null} form.
Result<std::size_t> TaggedReader::read_tag(Node value) const {
  const Value& v = value.value();
  if (v.is_string()) {
    if (auto index = find_name(names_, v.as_string())) return *index;
    return err(at_if_stream(value, unknown_variant_text(v.as_string(), names_), v.end()));
  }
  return err(invalid_type(value, "variant identifier"));
}

// Finds the variant without reading its fields. The tag may stand anywhere in an object, but must
// be the first element of an array. The walk goes on past the tag to the end, so that a second tag
// or a later cut is reported here.
Result<std::size_t> TaggedReader::variant() {
  const Value& v = in_.value();
  const bool stream = in_.mode() == Mode::Stream;
  if (v.is_object()) {
    const auto& members = v.members();
    std::optional<std::size_t> found;
    for (std::size_t k = 0; k < members.size(); ++k) {
      const Member& m = members[k];
      if (m.key == tag_) {
        if (found) return err(at_if_stream(in_, duplicate_text(tag_), m.before_colon));
        auto r = read_tag(in_.child(m.value));
        if (!r) return err(stream ? place(std::move(r).error(), resume_in_object(v, k)) : std::move(r).error());
        found = *r;
      } else if (m.value.partial()) {
        return err(cut_error(m.value));
      }
    }
    if (v.partial()) return err(cut_error(v));
    if (!found) return err(at_if_stream(in_, missing_text(tag_), v.end()));
    return *found;
  }
  if (v.is_array()) {
    const auto& items = v.items();
    if (items.empty()) {
      if (v.partial()) return err(cut_error(v));
      return err(at_if_stream(in_, missing_text(tag_), v.end()));
    }
    auto r = read_tag(in_.child(items[0]));
    if (!r) return err(stream ? place(std::move(r).error(), resume_in_array(v, 0)) : std::move(r).error());
    if (v.partial()) return err(cut_error(v));
    return *r;
  }
  return err(invalid_type(in_, "internally tagged enum " + enum_name_));
}

// Call after variant(), with the name it selected; the tag isn't checked again. The node is made
// buffered because variant() has already walked the whole value, so member errors leave here
// unplaced.
ObjectReader TaggedReader::fields(std::string_view variant_name, Unknown unknown) const {
  ObjectReader r(Node(in_.value(), Mode::Buffered), variant_name, unknown);
  r.expecting_ = fmt::format("struct variant {}::{}", enum_name_, variant_name);
  r.skip_key_ = tag_;
  // The array form carries the tag as element 0, which would otherwise be taken for the first
  // field.
  r.skip_items_ = in_.value().is_array() ? 1 : 0;
  return r;
}

// ---- Whole texts ---------------------------------------------------------------

Result<void> read_text(std::string_view text, const std::function<Result<void>(Node)>& read) {
  // An error from `read` wins over the document's own, which is returned only if `read` succeeded
  // without running into it. The document is gone once this returns, so `read` must not keep
  // references into it.
  Document d = parse_document(text);
  TVL_TRY(read(Node(d.root)));
  if (d.error) return err(AppError::json(*d.error));
  return {};
}

}  // namespace tvl::json
