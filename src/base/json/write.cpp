#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json/json.h"
#include "base/json/text_impl.h"

namespace tvl::json {

namespace {
// Sink output is handed over in chunks of about this size.
constexpr std::size_t kSinkChunk = 16 * 1024;
}  // namespace

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  std::string out;
  detail::append_double(out, d);
  return out;
}

Writer::Writer(std::string& out, Style style) : out_(&out), style_(style) {}

Writer::Writer(Sink sink, Style style) : sink_(std::move(sink)), style_(style) {}

Writer::Writer(Value& out) : tree_(&out) { out = Value(); }

Writer::~Writer() { flush(); }

void Writer::fail(std::string message) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(message);
}

void Writer::emit(std::string_view bytes) {
  if (out_) {
    out_->append(bytes);
    return;
  }
  buffer_.append(bytes);
  if (buffer_.size() >= kSinkChunk) flush();
}

void Writer::emit(char c) {
  if (out_) {
    out_->push_back(c);
    return;
  }
  buffer_.push_back(c);
  if (buffer_.size() >= kSinkChunk) flush();
}

void Writer::flush() {
  if (sink_ && !buffer_.empty()) {
    sink_(buffer_);
    buffer_.clear();
  }
}

void Writer::newline_indent() {
  emit('\n');
  for (std::size_t i = 0; i < stack_.size(); ++i) emit("  ");
}

bool Writer::before_value() {
  if (failed_) return false;
  if (stack_.empty()) {
    if (done_) {
      fail("the writer already holds a complete value");
      return false;
    }
    return true;
  }
  Frame& f = stack_.back();
  if (f.object) {
    if (!f.key_pending) {
      fail("a value inside an object needs a key first");
      return false;
    }
    f.key_pending = false;
    return true;
  }
  if (!tree_) {
    if (f.has_items) emit(',');
    if (style_ == Style::Pretty) newline_indent();
  }
  f.has_items = true;
  return true;
}

void Writer::after_value() {
  if (stack_.empty()) done_ = true;
}

void Writer::put_built(Value v) {
  if (stack_.empty()) {
    *tree_ = std::move(v);
    return;
  }
  Frame& f = stack_.back();
  if (f.object) f.built->add(std::move(pending_key_), std::move(v));
  else f.built->push_back(std::move(v));
  pending_key_.clear();
}

Writer& Writer::begin_object() {
  if (!before_value()) return *this;
  Frame f;
  f.object = true;
  if (tree_) {
    put_built(Value::object());
    f.built = stack_.empty() ? tree_
              : stack_.back().object ? &stack_.back().built->members().back().value
                                     : &stack_.back().built->items().back();
  } else {
    emit('{');
  }
  stack_.push_back(f);
  return *this;
}

Writer& Writer::begin_array() {
  if (!before_value()) return *this;
  Frame f;
  if (tree_) {
    put_built(Value::array());
    f.built = stack_.empty() ? tree_
              : stack_.back().object ? &stack_.back().built->members().back().value
                                     : &stack_.back().built->items().back();
  } else {
    emit('[');
  }
  stack_.push_back(f);
  return *this;
}

Writer& Writer::end_object() {
  if (failed_) return *this;
  if (stack_.empty() || !stack_.back().object || stack_.back().key_pending) {
    fail("end_object without a matching begin_object, or after a key without its value");
    return *this;
  }
  const bool had = stack_.back().has_items;
  stack_.pop_back();
  if (!tree_) {
    if (style_ == Style::Pretty && had) newline_indent();
    emit('}');
  }
  after_value();
  return *this;
}

Writer& Writer::end_array() {
  if (failed_) return *this;
  if (stack_.empty() || stack_.back().object) {
    fail("end_array without a matching begin_array");
    return *this;
  }
  const bool had = stack_.back().has_items;
  stack_.pop_back();
  if (!tree_) {
    if (style_ == Style::Pretty && had) newline_indent();
    emit(']');
  }
  after_value();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  if (failed_) return *this;
  if (stack_.empty() || !stack_.back().object || stack_.back().key_pending) {
    fail("a key outside an object, or two keys in a row");
    return *this;
  }
  if (!detail::valid_utf8(k)) {
    fail("key is not valid UTF-8");
    return *this;
  }
  Frame& f = stack_.back();
  if (tree_) {
    pending_key_.assign(k);
  } else {
    if (f.has_items) emit(',');
    if (style_ == Style::Pretty) newline_indent();
    std::string& to = out_ ? *out_ : buffer_;
    detail::append_quoted(to, k);
    to.append(style_ == Style::Pretty ? std::string_view(": ") : std::string_view(":"));
  }
  f.has_items = true;
  f.key_pending = true;
  return *this;
}

Writer& Writer::null() {
  write_null();
  return *this;
}

void Writer::write_null() {
  if (!before_value()) return;
  if (tree_) put_built(Value());
  else emit("null");
  after_value();
}

void Writer::write_bool(bool b) {
  if (!before_value()) return;
  if (tree_) put_built(Value(b));
  else emit(b ? std::string_view("true") : std::string_view("false"));
  after_value();
}

template <typename I>
void Writer::write_integer(I i) {
  if (!before_value()) return;
  if (tree_) {
    put_built(Value(i));
  } else {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
    emit(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  after_value();
}

void Writer::write_signed(std::int64_t i) { write_integer(i); }

void Writer::write_unsigned(std::uint64_t u) { write_integer(u); }

void Writer::write_double(double d) {
  if (!before_value()) return;
  if (tree_) {
    put_built(std::isfinite(d) ? Value(d) : Value());
  } else if (!std::isfinite(d)) {
    emit("null");
  } else {
    std::string s;
    detail::append_double(s, d);
    emit(s);
  }
  after_value();
}

void Writer::write_float(float f) {
  if (tree_ || !std::isfinite(f)) {
    write_double(static_cast<double>(f));
    return;
  }
  if (!before_value()) return;
  std::string s;
  detail::append_float(s, f);
  emit(s);
  after_value();
}

void Writer::write_string(std::string_view s) {
  if (failed_) return;
  if (!detail::valid_utf8(s)) {
    fail("string is not valid UTF-8");
    return;
  }
  write_checked_string(s);
}

void Writer::write_checked_string(std::string_view s) {
  if (!before_value()) return;
  if (tree_) {
    put_built(Value(s));
  } else if (out_) {
    detail::append_quoted(*out_, s);
  } else {
    detail::append_quoted(buffer_, s);
    if (buffer_.size() >= kSinkChunk) flush();
  }
  after_value();
}

void Writer::write_path(const std::filesystem::path& p) {
  if (failed_) return;
  if (!detail::valid_utf8(p.native())) {
    fail("path contains invalid UTF-8 characters");
    return;
  }
  write_checked_string(p.native());
}

void Writer::write_value(const Value& v, bool sorted) {
  if (failed_) return;
  switch (v.type()) {
    case Type::Null: write_null(); return;
    case Type::Bool: write_bool(v.as_bool()); return;
    case Type::Unsigned: write_unsigned(v.as_unsigned()); return;
    case Type::Signed: write_signed(v.as_signed()); return;
    case Type::Double: write_double(v.as_double()); return;
    case Type::String: write_string(v.as_string()); return;
    case Type::Array:
      begin_array();
      for (const auto& item : v.items()) write_value(item, sorted);
      end_array();
      return;
    case Type::Object: {
      begin_object();
      const auto& members = v.members();
      if (!sorted) {
        for (const auto& m : members) {
          key(m.key);
          write_value(m.value, false);
        }
      } else if (std::adjacent_find(members.begin(), members.end(), [](const Member& a, const Member& b) {
                   return !(a.key < b.key);
                 }) == members.end()) {
        // Already in byte order without duplicates, as most written records are.
        for (const auto& m : members) {
          key(m.key);
          write_value(m.value, true);
        }
      } else {
        std::vector<const Member*> order;
        order.reserve(members.size());
        for (const auto& m : members) order.push_back(&m);
        std::stable_sort(order.begin(), order.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
        for (std::size_t i = 0; i < order.size(); ++i) {
          // Of equal keys, the last in document order stands.
          if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
          key(order[i]->key);
          write_value(order[i]->value, true);
        }
      }
      end_object();
      return;
    }
    case Type::Broken: fail("a value cut short by a syntax error cannot be written"); return;
  }
}

Writer& Writer::raw(std::string_view json_text) {
  if (tree_) {
    auto parsed = parse(json_text);
    if (!parsed) {
      fail("raw text is not JSON: " + parsed.error().detail());
      return *this;
    }
    if (!before_value()) return *this;
    put_built(std::move(*parsed));
    after_value();
    return *this;
  }
  if (!before_value()) return *this;
  emit(json_text);
  after_value();
  return *this;
}

Writer& Writer::canonical(const Value& v) {
  write_value(v, true);
  return *this;
}

Result<void> Writer::finish() {
  if (!failed_ && !stack_.empty()) fail("a container was left open");
  flush();
  if (failed_) return std::unexpected(AppError::json(error_));
  return {};
}

Result<std::string> to_canonical_text(const Value& v) {
  std::string out;
  Writer w(out);
  w.canonical(v);
  TVL_TRY(w.finish());
  return out;
}

}  // namespace tvl::json
