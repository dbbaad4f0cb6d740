/*
 * Converts between json::Value and the two nlohmann value types, and writes nlohmann values
 * through Writer. Three recursive templates do the work, one call per nested value, and the public
 * overloads only pick the nlohmann type. Text comes in through json::parse and goes out through
 * Writer, so nlohmann's own parser and serializer take no part.
 */
#include "base/json/nlohmann.h"

namespace tvl::json {

namespace {

template <typename J>
J to_basic(const Value& v) {
  switch (v.type()) {
    case Type::Null: return J();
    case Type::Bool: return J(v.as_bool());
    case Type::Unsigned: return J(v.as_unsigned());
    case Type::Signed: return J(v.as_signed());
    case Type::Double: return J(v.as_double());
    case Type::String: return J(v.as_string());
    case Type::Array: {
      // Starting from J() would leave an empty array as null, since only push_back would change
      // its type; objects below need the same start.
      J out = J::array();
      for (const auto& item : v.items()) out.push_back(to_basic<J>(item));
      return out;
    }
    case Type::Object: {
      J out = J::object();
      // Assignment through operator[] settles duplicates: {"a":1,"b":2,"a":3} ends with a = 3, and
      // the ordered type still lists a before b.
      for (const auto& m : v.members()) out[m.key] = to_basic<J>(m.value);
      return out;
    }
    // A Broken value marks where parsing stopped. It turns into null here, but parse_nlohmann and
    // parse_ordered return the error before converting, so they never pass one in.
    case Type::Broken: break;
  }
  return J();
}

template <typename J>
Value from_basic(const J& j) {
  // Both nlohmann types share one value_t enumeration, so these labels serve either instantiation.
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.template get<bool>());
    case nlohmann::json::value_t::number_unsigned: return Value(j.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return Value(j.template get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return Value(j.template get<double>());
    case nlohmann::json::value_t::string: return Value(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& item : j) items.push_back(from_basic(item));
      return Value::array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      std::vector<Member> members;
      members.reserve(j.size());
      // The iterator form is needed for it.key(); a range-for yields only the values. The three
      // empty fields are source positions, which a value not read from text lacks.
      for (auto it = j.begin(); it != j.end(); ++it) members.push_back(Member{it.key(), from_basic(*it), {}, {}, {}});
      return Value::object(std::move(members));
    }
    case nlohmann::json::value_t::binary: {
      std::vector<Value> items;
      // Each byte becomes a number, so 0xFF reads as 255. The binary subtype is not carried over.
      for (auto byte : j.get_binary()) items.emplace_back(static_cast<std::uint64_t>(byte));
      return Value::array(std::move(items));
    }
  }
  return Value();
}

// Must branch on the same kinds as from_basic, or dumping a value and converting it would
// disagree.
template <typename J>
void write_basic(Writer& w, const J& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: w.null(); return;
    case nlohmann::json::value_t::boolean: w.value(j.template get<bool>()); return;
    case nlohmann::json::value_t::number_unsigned: w.value(j.template get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_integer: w.value(j.template get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_float: w.value(j.template get<double>()); return;
    case nlohmann::json::value_t::string: w.value(j.template get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& item : j) write_basic(w, item);
      w.end_array();
      return;
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (auto it = j.begin(); it != j.end(); ++it) {
        w.key(it.key());
        write_basic(w, *it);
      }
      w.end_object();
      return;
    case nlohmann::json::value_t::binary:
      w.begin_array();
      for (auto byte : j.get_binary()) w.value(static_cast<std::uint64_t>(byte));
      w.end_array();
      return;
  }
}

template <typename J>
Result<std::string> dump_basic(const J& j) {
  std::string out;
  Writer w(out);
  write_basic(w, j);
  // write_basic returns nothing, so a failure such as invalid UTF-8 surfaces only here; the text
  // must not be returned before this check.
  TVL_TRY(w.finish());
  return out;
}

}  // namespace

nlohmann::json to_nlohmann(const Value& v) { return to_basic<nlohmann::json>(v); }
nlohmann::ordered_json to_ordered_nlohmann(const Value& v) { return to_basic<nlohmann::ordered_json>(v); }
Value from_nlohmann(const nlohmann::json& j) { return from_basic(j); }
Value from_nlohmann(const nlohmann::ordered_json& j) { return from_basic(j); }

Result<nlohmann::json> parse_nlohmann(std::string_view text) {
  auto v = TVL_TRY(parse(text));
  return to_nlohmann(v);
}

Result<nlohmann::ordered_json> parse_ordered(std::string_view text) {
  auto v = TVL_TRY(parse(text));
  return to_ordered_nlohmann(v);
}

// These leave finish() to the caller, so the value can sit inside a larger document.
void write_nlohmann(Writer& w, const nlohmann::json& j) { write_basic(w, j); }
void write_nlohmann(Writer& w, const nlohmann::ordered_json& j) { write_basic(w, j); }
Result<std::string> dump(const nlohmann::json& j) { return dump_basic(j); }
Result<std::string> dump(const nlohmann::ordered_json& j) { return dump_basic(j); }

}  // namespace tvl::json
