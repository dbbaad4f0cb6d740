/*
 * Builds application errors and turns them into log text, display text and the JSON message sent
 * to the window. Two compiled-in JSON texts are parsed on first use into read-only tables: the
 * error messages and the other texts. The AppError factories pair a kind with a payload; detail()
 * reads that payload, display() and debug() dress it up, and presentation() picks a message key
 * for it. NativeMessage::make looks a key up in both tables and fills its placeholders. Defects in
 * the built-in texts or keys end the program there, while localized() falls back to the zh-CN
 * message.
 */
#include "base/error/error.h"
#include "base/error/texts.h"

#include <fmt/format.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

namespace tvl::error {

extern const char* const kCatalogText;  // generated from catalog.json
extern const char* const kTextsText;    // generated from texts.json

namespace {

// The entries keep the order of the text, and the index maps a key to its position among them. The
// transparent comparison lets a string_view be looked up without building a string.
struct Catalog {
  std::vector<std::pair<std::string, Translation>> entries;
  std::map<std::string, std::size_t, std::less<>> index;
};

Catalog load(const char* text) {
  Catalog c;
  try {
    // ordered_json keeps the members as written; the plain json type would sort them by key.
    auto doc = nlohmann::ordered_json::parse(text);
    for (auto& [key, entry] : doc.items()) {
      Translation t;
      // at() throws when the zh-CN text is missing, so an incomplete entry ends in the abort
      // below.
      t.zh_cn = entry.at("zh-CN").get<std::string>();
      if (entry.contains("legacy")) t.legacy = entry.at("legacy").get<std::string>();
      // The size before the append is the position the entry is about to get, so this line must
      // stay ahead of emplace_back.
      c.index.emplace(key, c.entries.size());
      c.entries.emplace_back(key, std::move(t));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "internal failure: valid native message catalog (%s)\n", e.what());
    std::abort();
  }
  return c;
}

// The error messages: the only entries the presentation re-keys against.
const Catalog& catalog() {
  // A function-local static is initialised once, with other threads waiting, and is never changed
  // afterwards, so references and pointers into it stay valid.
  static const Catalog loaded = load(kCatalogText);
  return loaded;
}

// The other texts the core hands the window, kept apart so that no error is
// ever re-keyed to one of them.
const Catalog& texts() {
  static const Catalog loaded = [] {
    Catalog c = load(kTextsText);
    for (const auto& [key, _] : c.entries) {
      // Loading the texts loads the error catalog too. The reverse must not happen, since each
      // static would then wait on the other's initialisation.
      if (catalog().index.contains(key)) {
        std::fprintf(stderr, "internal failure: native text key also an error key (%s)\n", key.c_str());
        std::abort();
      }
    }
    return c;
  }();
  return loaded;
}

// Fills "{name}" placeholders left to right; an inserted value is never
// scanned again, and a placeholder without a value stays as written.
std::string render(std::string_view text, const std::map<std::string, std::string>& args) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    auto close = text.find('}', open + 1);
    // An opening brace without a closing one ends the search, and the rest is copied unchanged
    // after the loop.
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    std::string name(text.substr(open + 1, close - open - 1));
    if (auto it = args.find(name); it != args.end()) {
      out.append(it->second);
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    // The search goes on behind the placeholder in the source text, not in the output. With a =
    // "{b}" and b = "1", "{a}-{b}" becomes "{b}-1".
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

const char* prefix(Kind k) {
  switch (k) {
    case Kind::Db: return "数据库错误: ";
    case Kind::Io: return "IO 错误: ";
    case Kind::Net: return "网络错误: ";
    case Kind::Json: return "序列化错误: ";
    case Kind::DownloadDns: return "下载 DNS 解析失败: ";
    case Kind::PathEscape: return "路径越界: ";
    case Kind::UnsafeArchive: return "不安全归档: ";
    case Kind::NotFound: return "未找到: ";
    case Kind::Invalid: return "无效输入: ";
    case Kind::Denied: return "权限被拒绝: ";
    case Kind::Conflict: return "冲突: ";
    case Kind::Unsupported: return "不支持: ";
    // Cancelled, ContextLength, Other and Presented have no prefix; display() handles them before
    // it would ask for one.
    default: return "";
  }
}

// Each key returned here has to exist in the built-in texts, because presentation() passes it to
// NativeMessage::make, which aborts on an unknown one.
const char* generic_key(Kind k) {
  switch (k) {
    case Kind::Db: return "error.db";
    case Kind::Io: return "error.io";
    case Kind::Net: return "error.net";
    case Kind::Json: return "error.json";
    case Kind::DownloadDns: return "error.download_dns";
    case Kind::PathEscape: return "error.path_escape";
    case Kind::UnsafeArchive: return "error.unsafe_archive";
    case Kind::NotFound: return "error.not_found";
    case Kind::Invalid: return "error.invalid";
    case Kind::Denied: return "error.denied";
    case Kind::Conflict: return "error.conflict";
    case Kind::Unsupported: return "error.unsupported";
    default: return "error.raw";
  }
}

// What went wrong with a path the user named, by the system's error: gone,
// not allowed, a link where none is followed, or anything else.
const char* path_failure_key(const std::error_code& code) {
  // Only these two categories carry errno numbers. A code of another category could have the same
  // value with another meaning, so it counts as 0 and gets the general key.
  const bool os = code.category() == std::system_category() || code.category() == std::generic_category();
  switch (os ? code.value() : 0) {
    case ENOENT:
    case ENOTDIR: return "io.path_missing";
    case EACCES:
    case EPERM:
    case EROFS: return "io.path_denied";
    case ELOOP: return "io.path_link";
    default: return "io.path_failed";
  }
}

}  // namespace

const std::vector<std::pair<std::string, Translation>>& catalog_entries() { return catalog().entries; }

std::string_view catalog_text() { return kCatalogText; }

const std::vector<std::pair<std::string, Translation>>& text_entries() { return texts().entries; }

std::string_view texts_text() { return kTextsText; }

NativeMessage NativeMessage::make(std::string_view key,
                                  std::vector<std::pair<std::string, std::string>> args) {
  const Translation* found = nullptr;
  // Building this list calls both functions, so the first message made loads and checks both
  // tables, whichever holds the key.
  for (const Catalog* c : {&catalog(), &texts()}) {
    if (auto it = c->index.find(key); it != c->index.end()) {
      found = &c->entries[it->second].second;
      break;
    }
  }
  if (!found) {
    // A string_view need not end in a null byte, so its length is passed along.
    std::fprintf(stderr, "internal failure: known native message key (%.*s)\n",
                 static_cast<int>(key.size()), key.data());
    std::abort();
  }
  NativeMessage m;
  m.key = std::string(key);
  for (auto& [name, value] : args) m.args.insert_or_assign(std::move(name), std::move(value));
  // Rendering uses the finished map, so for a name given twice the text shows the same value that
  // args keeps.
  m.message = render(found->zh_cn, m.args);
  return m;
}

std::string localized(const NativeMessage& message, std::string_view locale) {
  // Both texts read once, at the first asked for: a parse is a tenth of a
  // second, and some callers ask for text after text.
  static const std::array<nlohmann::json, 2> docs = [] {
    std::array<nlohmann::json, 2> out;
    const char* texts[] = {kCatalogText, kTextsText};
    // The full texts are parsed again because Catalog keeps only zh-CN and the legacy key. With
    // exceptions off, a bad text gives a discarded value, which fails the is_object test below
    // instead of throwing.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = nlohmann::json::parse(texts[i], nullptr, false);
    return out;
  }();
  for (const auto& doc : docs) {
    if (!doc.is_object()) break;
    const auto entry = doc.find(message.key);
    // The key may be in the second text. The other exits leave the loop, since a key found in one
    // text is not in the other.
    if (entry == doc.end()) continue;
    const auto translated = entry->find(std::string(locale));
    if (translated == entry->end() || !translated->is_string()) break;
    return render(translated->get<std::string>(), message.args);
  }
  return message.message;
}

// The text goes directly into the message and not into args, so braces in it are never taken for
// placeholders.
NativeMessage raw_message(std::string text) { return NativeMessage{"error.raw", {}, std::move(text)}; }

std::vector<std::string> messages_of(std::span<const NativeMessage> messages) {
  std::vector<std::string> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(m.message);
  return out;
}

std::string NativeMessage::to_json() const {
  nlohmann::ordered_json j;
  j["key"] = key;
  // Set up front so that a message without arguments has "args":{} and not a missing member.
  j["args"] = nlohmann::ordered_json::object();
  for (const auto& [name, value] : args) j["args"][name] = value;
  j["message"] = message;
  // Paths and system texts may hold bytes that are not UTF-8. The replace handler puts U+FFFD in
  // their place, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string IoError::text() const {
  // The order decides what the user reads: an explicit message, then the carried application
  // error, then the system's words for the code. ENOENT alone gives "No such file or directory (os
  // error 2)".
  if (!message.empty()) return message;
  if (inner) return inner->display();
  if (code) {
    if (code.category() == std::system_category() || code.category() == std::generic_category())
      return fmt::format("{} (os error {})", code.message(), code.value());
    return code.message();
  }
  return "other error";
}

std::string JsonError::text() const {
  // Lines count from 1, so 0 marks an error without a position.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Db: return "Db";
    case Kind::Io: return "Io";
    case Kind::Net: return "Net";
    case Kind::Json: return "Json";
    case Kind::DownloadDns: return "DownloadDns";
    case Kind::PathEscape: return "PathEscape";
    case Kind::UnsafeArchive: return "UnsafeArchive";
    case Kind::NotFound: return "NotFound";
    case Kind::Invalid: return "Invalid";
    case Kind::Denied: return "Denied";
    case Kind::Conflict: return "Conflict";
    case Kind::Unsupported: return "Unsupported";
    case Kind::Cancelled: return "Cancelled";
    case Kind::ContextLength: return "ContextLength";
    case Kind::Other: return "Other";
    case Kind::Presented: return "Presented";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new kind is not handled.
  return "Other";
}

// The constructor is private, so these factories fix which payload goes with which kind. Other
// methods rely on the pairing: presentation() takes a NativeMessage out of each Presented error
// without testing for it.
AppError AppError::db(SqliteError e) { return {Kind::Db, std::move(e)}; }
AppError AppError::io(IoError e) { return {Kind::Io, std::move(e)}; }
AppError AppError::io(std::error_code code, std::string message) {
  return {Kind::Io, IoError{code, std::move(message), nullptr}};
}
AppError AppError::io(std::error_code code, IoContext what, std::string message) {
  return {Kind::Io, IoError{code, std::move(message), nullptr, std::move(what.text)}};
}
AppError AppError::io_errno(int err, IoContext what, std::string message) {
  // The system category marks the number as an errno, which path_failure_key and IoError::text
  // test for.
  return io(std::error_code(err, std::system_category()), std::move(what), std::move(message));
}

namespace {
// The context is built right beside a read of errno, in whichever order the
// arguments are evaluated; formatting must not disturb it.
class KeepErrno {
 public:
  KeepErrno() : saved_(errno) {}
  // Runs after the return value has been built, so whatever the formatting did to errno is undone
  // before the caller reads it.
  ~KeepErrno() { errno = saved_; }
  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;

 private:
  int saved_;
};
}  // namespace

// No KeepErrno is needed here: taking a view of the native path leaves errno alone, and the
// overload called does the formatting.
IoContext op(std::string_view call, const std::filesystem::path& path) {
  return op(call, std::string_view(path.native()));
}
IoContext op(std::string_view call, std::string_view name) {
  KeepErrno keep;
  return IoContext{fmt::format("{} {}", call, name)};
}
// Strings convert equally well to a path and to a string_view, so without this overload and the
// next one such calls would be ambiguous.
IoContext op(std::string_view call, const std::string& name) { return op(call, std::string_view(name)); }
// A string_view must not be built from a null pointer, so null counts as an empty name.
IoContext op(std::string_view call, const char* name) { return op(call, std::string_view(name ? name : "")); }
IoContext op(std::string_view call, const std::filesystem::path& from, const std::filesystem::path& to) {
  KeepErrno keep;
  return IoContext{fmt::format("{} {} -> {}", call, from.native(), to.native())};
}
IoContext op_fd(std::string_view call, int fd, std::string_view what) {
  KeepErrno keep;
  if (what.empty()) return IoContext{fmt::format("{} fd {}", call, fd)};
  return IoContext{fmt::format("{} {} fd {}", call, what, fd)};
}
AppError AppError::net(NetError e) { return {Kind::Net, std::move(e)}; }
AppError AppError::net(NetErrorKind kind, std::string message) {
  return {Kind::Net, NetError{kind, std::move(message)}};
}
AppError AppError::json(JsonError e) { return {Kind::Json, std::move(e)}; }
AppError AppError::json(std::string message, std::size_t line, std::size_t column) {
  return {Kind::Json, JsonError{std::move(message), line, column}};
}
AppError AppError::download_dns(std::string t) { return {Kind::DownloadDns, std::move(t)}; }
AppError AppError::path_escape(std::string t) { return {Kind::PathEscape, std::move(t)}; }
AppError AppError::unsafe_archive(std::string t) { return {Kind::UnsafeArchive, std::move(t)}; }
AppError AppError::not_found(std::string t) { return {Kind::NotFound, std::move(t)}; }
AppError AppError::invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }
AppError AppError::denied(std::string t) { return {Kind::Denied, std::move(t)}; }
AppError AppError::conflict(std::string t) { return {Kind::Conflict, std::move(t)}; }
AppError AppError::unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
AppError AppError::cancelled() { return {Kind::Cancelled, std::monostate{}}; }
AppError AppError::context_length(std::string t) { return {Kind::ContextLength, std::move(t)}; }
AppError AppError::other(std::string t) { return {Kind::Other, std::move(t)}; }
AppError AppError::presented(NativeMessage m) { return {Kind::Presented, std::move(m)}; }
AppError AppError::keyed(std::string_view key, std::vector<std::pair<std::string, std::string>> args) && {
  auto* text = std::get_if<std::string>(&payload_);
  // Errors with a structured payload have no plain text to key. A text that already has a key is a
  // KeyedText by now, so the first key given stays.
  if (!text) return std::move(*this);
  auto m = std::make_shared<const NativeMessage>(NativeMessage::make(key, std::move(args)));
  // The new payload is complete, with the text moved out of the old one, before the assignment
  // destroys the string that text points to.
  payload_ = KeyedText{std::move(*text), std::move(m)};
  return std::move(*this);
}
AppError AppError::about(const std::filesystem::path& path) && {
  auto* io = std::get_if<IoError>(&payload_);
  // An error carrying an application error keeps that error's own presentation, and a path already
  // set is not replaced by one from further up.
  if (io && !io->inner && io->path.empty()) io->path = path.native();
  return std::move(*this);
}
AppError AppError::walk(std::string t) {
  // The message is what text() returns; the code only gives the error a category and a value.
  return io(std::make_error_code(std::errc::io_error), std::move(t));
}

std::string AppError::detail() const {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        // The branches are chosen at compile time. KeyedText needs its own because its text is a
        // member, not a function; a new payload type without a text() function would not compile
        // in the last branch.
        if constexpr (std::is_same_v<P, std::monostate>) return {};
        else if constexpr (std::is_same_v<P, std::string>) return p;
        else if constexpr (std::is_same_v<P, NativeMessage>) return p.message;
        else if constexpr (std::is_same_v<P, KeyedText>) return p.text;
        else return p.text();
      },
      payload_);
}

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Cancelled: return "已取消";
    case Kind::ContextLength:
    case Kind::Other:
    case Kind::Presented: return detail();
    // For example, an Invalid error with the text "x" reads "无效输入: x".
    default: return std::string(prefix(kind_)) + detail();
  }
}

std::string AppError::debug() const {
  if (kind_ == Kind::Cancelled) return "Cancelled";
  // An I/O error that knows its call reads like "Io(...) [openat /a/b]". The context appears only
  // here and never in display().
  if (const auto* io = io_error(); io && !io->context.empty())
    return fmt::format("{}({}) [{}]", kind_name(kind_), detail(), io->context);
  return fmt::format("{}({})", kind_name(kind_), detail());
}

bool AppError::has_cause() const {
  return kind_ == Kind::Db || kind_ == Kind::Io || kind_ == Kind::Net || kind_ == Kind::Json;
}

NativeMessage AppError::presentation() const {
  // The order of these tests matters: a ready message, an explicit key and a named path each win
  // over the catalog search, which has only the text to go by.
  if (kind_ == Kind::Presented) return std::get<NativeMessage>(payload_);
  if (kind_ == Kind::Cancelled) return NativeMessage::make("error.cancelled");
  if (kind_ == Kind::ContextLength) return NativeMessage{"error.raw", {}, detail()};
  // Key and arguments come from keyed(), but the message is the display text, not the catalog
  // sentence that make() rendered.
  if (const auto* k = std::get_if<KeyedText>(&payload_)) return NativeMessage{k->keyed->key, k->keyed->args, display()};
  if (const auto* io = io_error(); io && !io->path.empty() && !io->inner)
    return NativeMessage::make(path_failure_key(io->code), {{"path", io->path}});

  const std::string key = generic_key(kind_);
  const std::string d = detail();
  for (const auto& [entry_key, t] : catalog_entries()) {
    // Both must match: the entry's legacy key is this kind's generic key, and its zh-CN sentence
    // equals the detail exactly. The same sentence raised under another kind stays generic, and so
    // does one that differs by a single character.
    if (!t.legacy.empty() && t.legacy == key && t.zh_cn == d)
      return NativeMessage{entry_key, {}, display()};
  }
  // An unmatched Other error passes its text on as it is; the remaining kinds hand theirs to the
  // generic entry as the "detail" argument.
  if (key == "error.raw") return NativeMessage{"error.raw", {}, d};
  return NativeMessage::make(key, {{"detail", d}});
}

std::string AppError::to_ipc_json() const { return presentation().to_json(); }

}  // namespace tvl::error

namespace tvl::detail {
[[noreturn]] void must_failed(const char* expr, const char* file, int line, const error::AppError& e) {
  // The debug form is printed because it names the kind and, for I/O errors, the failed call,
  // which the display text leaves out.
  std::fprintf(stderr, "%s:%d: TVL_MUST(%s) failed: %s\n", file, line, expr, e.debug().c_str());
  std::abort();
}
}  // namespace tvl::detail
