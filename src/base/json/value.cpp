/*
 * Holds a JSON value as one variant, with objects kept as a vector of members in insertion order,
 * duplicates included. The typed accessors abort the process on a wrong type, so callers test the
 * type first; find() and broken_first() instead answer with null or zero. Building goes through
 * push_back(), add() and set(), which rely on those accessors for the type check. Comparison comes
 * in two forms, one strict and one that ignores the order of members.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/json/json.h"

namespace tvl::json {

namespace {
// Never returns, which is why the accessors can end on it without a return value.
[[noreturn]] void wrong_type(const char* wanted, Type got) {
  std::fprintf(stderr, "tvl::json::Value: %s used on a value of type %d\n", wanted, static_cast<int>(got));
  std::abort();
}
}  // namespace

Value Value::array(std::vector<Value> items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

bool Value::is_number() const {
  const Type t = type();
  return t == Type::Unsigned || t == Type::Signed || t == Type::Double;
}

bool Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&data_)) return *b;
  wrong_type("as_bool", type());
}

std::uint64_t Value::as_unsigned() const {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  wrong_type("as_unsigned", type());
}

std::int64_t Value::as_signed() const {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  wrong_type("as_signed", type());
}

// The one accessor that converts: it takes all three number types, and integers beyond 2^53 may
// lose precision.
double Value::as_double() const {
  switch (type()) {
    case Type::Unsigned: return static_cast<double>(std::get<std::uint64_t>(data_));
    case Type::Signed: return static_cast<double>(std::get<std::int64_t>(data_));
    case Type::Double: return std::get<double>(data_);
    default: wrong_type("as_double", type());
  }
}

const std::string& Value::as_string() const {
  if (const auto* s = std::get_if<std::string>(&data_)) return *s;
  wrong_type("as_string", type());
}

const std::vector<Value>& Value::items() const {
  if (const auto* a = std::get_if<std::vector<Value>>(&data_)) return *a;
  wrong_type("items", type());
}

std::vector<Value>& Value::items() {
  if (auto* a = std::get_if<std::vector<Value>>(&data_)) return *a;
  wrong_type("items", type());
}

const std::vector<Member>& Value::members() const {
  if (const auto* o = std::get_if<std::vector<Member>>(&data_)) return *o;
  wrong_type("members", type());
}

std::vector<Member>& Value::members() {
  if (auto* o = std::get_if<std::vector<Member>>(&data_)) return *o;
  wrong_type("members", type());
}

const Value* Value::find(std::string_view key) const {
  const auto* o = std::get_if<std::vector<Member>>(&data_);
  if (!o) return nullptr;
  // Searches from the back so that the last duplicate wins: {"a":1,"a":2} yields 2.
  for (auto it = o->rbegin(); it != o->rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // Casting const away is sound here because this overload runs on a non-const object.
  return const_cast<Value*>(std::as_const(*this).find(key));
}

// The reference returned lasts only until the array next grows or changes.
Value& Value::push_back(Value v) {
  auto& a = items();
  a.push_back(std::move(v));
  return a.back();
}

// Appends without looking for an existing key, so it can create duplicates; set() is the one that
// replaces.
Value& Value::add(std::string key, Value v) {
  auto& o = members();
  o.push_back(Member{std::move(key), std::move(v), {}, {}, {}});
  return o.back().value;
}

Value& Value::set(std::string key, Value v) {
  // Overwrites the last duplicate in place, keeping its position among the members. On a value
  // that isn't an object find() gives null, and add() then aborts.
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  return add(std::move(key), std::move(v));
}

char Value::broken_first() const {
  if (const auto* b = std::get_if<Broken>(&data_)) return b->first;
  return 0;
}

bool operator==(const Value& a, const Value& b) {
  // Different number types are never equal: unsigned 1 and double 1.0 differ.
  if (a.data_.index() != b.data_.index()) return false;
  if (a.type() == Type::Broken) return a.broken_first() == b.broken_first();
  if (a.type() == Type::Double) {
    // Bit-exact so that -0.0 and 0.0 (written differently) differ.
    const double x = std::get<double>(a.data_), y = std::get<double>(b.data_);
    // Two NaNs count as equal, unlike under plain ==, so a value holding one equals its own copy.
    return x == y ? std::signbit(x) == std::signbit(y) : (x != x && y != y);
  }
  return a.data_ == b.data_;
}

namespace {
std::vector<const Member*> by_key(const std::vector<Member>& members) {
  std::vector<const Member*> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(&m);
  // Stable, so duplicates of a key keep their relative order and are compared first with first.
  std::stable_sort(out.begin(), out.end(), [](const Member* l, const Member* r) { return l->key < r->key; });
  return out;
}
}  // namespace

// {"a":1,"b":2} equals {"b":2,"a":1} at any depth, while the order of array elements still counts.
bool equal_unordered(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    const auto& x = a.items();
    const auto& y = b.items();
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), equal_unordered);
  }
  if (!a.is_object()) return a == b;
  if (a.members().size() != b.members().size()) return false;
  const auto x = by_key(a.members());
  const auto y = by_key(b.members());
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i]->key != y[i]->key || !equal_unordered(x[i]->value, y[i]->value)) return false;
  return true;
}

}  // namespace tvl::json
