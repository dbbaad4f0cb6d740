#pragma once
// tvl::error — the application error and the native message catalog.
//
// `AppError` is what almost every fallible operation of the core returns,
// through `tvl::Result<T>`. It has two faces: its display text (a zh-CN
// sentence used in logs, tool results and wherever an error becomes text)
// and its presentation, a `NativeMessage` of catalog key, named arguments and
// the zh-CN rendering, which is what crosses the IPC boundary.
//
// Specific catalog conditions are raised as the generic kind named by the
// entry's `legacy` key with exactly the entry's zh-CN sentence as the text;
// the presentation then reports the specific key. Raising sites must use the
// catalog sentence verbatim.
//
// Thread safety: values are plain and copyable. The catalog is parsed once on
// first use (other threads wait for it) and is read-only afterwards.

#include <expected>
#include <map>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace tvl::error {

class AppError;

// A message of the native catalog: key, arguments by placeholder name (kept
// sorted by name in byte order) and the zh-CN text with placeholders filled.
struct NativeMessage {
  std::string key;
  std::map<std::string, std::string> args;
  std::string message;

  // Renders the catalog's zh-CN text of `key`. The key must be a catalog key
  // (calling code passes literals); an unknown key is a program defect and
  // aborts. For a name given twice the later value wins.
  static NativeMessage make(std::string_view key,
                            std::vector<std::pair<std::string, std::string>> args = {});

  // {"key":…,"args":{…},"message":…}, members in that order.
  std::string to_json() const;

  bool operator==(const NativeMessage&) const = default;
};

// One catalog entry as the core keeps it.
struct Translation {
  std::string zh_cn;
  std::string legacy;  // empty when the entry has no legacy key
};

// The loaded catalog, in the order of the compiled-in text.
const std::vector<std::pair<std::string, Translation>>& catalog_entries();
// The whole compiled-in catalog text (all ten languages), for the page.
std::string_view catalog_text();

// The text of `message` in `locale` (one of kLocales) with its arguments
// filled, for the rare text the core shows without the page (a start
// refused before the page could run); the zh-CN message when the catalog
// has no text in that language.
std::string localized(const NativeMessage& message, std::string_view locale);

// The interface languages, in their fixed order.
inline constexpr std::string_view kLocales[] = {"zh-CN", "en", "ja", "ko", "de",
                                                "fr",    "es", "pt-BR", "ru", "it"};

// ---- Wrapped errors of outside libraries -----------------------------------

struct SqliteError {
  int code = 0;           // primary result code, 0 when not from SQLite itself
  int extended_code = 0;  // extended result code
  std::string message;    // the library's own text
  std::string text() const { return message; }
};

// An operating-system I/O error. `code` keeps the error kind (so that, for
// example, a cross-device rename can be told apart). Byte readers and writers
// report cancellation and disk-space shortages by carrying an AppError inside.
struct IoError {
  std::error_code code;
  std::string message;                    // empty: derived from `code`
  std::shared_ptr<const AppError> inner;  // optional carried application error
  // What failed, for the log and the cause chain: the call and the path
  // ("openat /games/a/b"). Never part of the text shown to the user, whose
  // wording is fixed.
  std::string context;
  // The path the user knows this failure by (a file they picked, a place in
  // a game's folder), named with `AppError::about`; empty when none was. The
  // window is then told, in its language, what is wrong with that path and
  // what to do, instead of the system's own words.
  std::string path;
  std::string text() const;
};

// The call and the path an OS error came from: `AppError::io_errno(errno,
// error::op("renameat2", to))`. Building one leaves errno as it was, so the
// order in which such arguments are evaluated does not matter.
struct IoContext {
  std::string text;
};
IoContext op(std::string_view call, const std::filesystem::path& path);
IoContext op(std::string_view call, std::string_view name);
IoContext op(std::string_view call, const std::string& name);
IoContext op(std::string_view call, const char* name);
// A call given two paths: "renameat2 /a -> /b".
IoContext op(std::string_view call, const std::filesystem::path& from, const std::filesystem::path& to);
// A descriptor whose path is not at hand, named by what it is:
// `op_fd("pread", fd, "archive")` is "pread archive fd 7".
IoContext op_fd(std::string_view call, int fd, std::string_view what = {});

enum class NetErrorKind { Connect, Timeout, Tls, Reset, Body, Request, Status, Cancelled, Other };

struct NetError {
  NetErrorKind kind = NetErrorKind::Other;
  std::string message;
  std::string text() const { return message; }
};

// An error of the JSON reader or writer, in the reader's own English words.
// `line`/`column` are 1-based; 0 means no position (writer errors, I/O).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "<message> at line L column C", or the message alone without a position.
  std::string text() const;
};

enum class Kind {
  Db,
  Io,
  Net,
  Json,
  DownloadDns,
  PathEscape,
  UnsafeArchive,
  NotFound,
  Invalid,
  Denied,
  Conflict,
  Unsupported,
  Cancelled,
  ContextLength,
  Other,
  Presented,
};

std::string_view kind_name(Kind kind);

class AppError {
 public:
  static AppError db(SqliteError e);
  static AppError io(IoError e);
  static AppError io(std::error_code code, std::string message = {});
  static AppError io(std::error_code code, IoContext what, std::string message = {});
  // An errno always comes with what failed; there is no form without it.
  static AppError io_errno(int err, IoContext what, std::string message = {});
  static AppError net(NetError e);
  static AppError net(NetErrorKind kind, std::string message);
  static AppError json(JsonError e);
  static AppError json(std::string message, std::size_t line = 0, std::size_t column = 0);
  static AppError download_dns(std::string text);
  static AppError path_escape(std::string text);
  static AppError unsafe_archive(std::string text);
  static AppError not_found(std::string text);
  static AppError invalid(std::string text);
  static AppError denied(std::string text);
  static AppError conflict(std::string text);
  static AppError unsupported(std::string text);
  static AppError cancelled();
  static AppError context_length(std::string text);
  static AppError other(std::string text);
  static AppError presented(NativeMessage message);
  // An error of a recursive directory walk: Io of kind "other" with its text.
  static AppError walk(std::string text);

  // The same error presented under a catalog key with named arguments, for
  // a sentence that carries values (a path, a name) and so cannot be
  // re-keyed by its exact text. Kind and display text stay as they were:
  // the log and the agent read those, the window renders the key (whose
  // texts may say what to do on the page where the display names a tool).
  // The presentation's `message` is the display text. Only the text kinds
  // take a key; any other error is returned unchanged.
  AppError keyed(std::string_view key, std::vector<std::pair<std::string, std::string>> args) &&;

  // The same error told as a failure of `path`, the path as the user knows
  // it: an I/O error presents itself under the "io.path_*" key of its kind
  // of failure (missing, not allowed, a link, other) with the path, and its
  // zh-CN rendering as the message. Kind, display and debug texts stay as
  // they were. The first path named wins: the deepest caller knows the most
  // precise one. Any other error, and an I/O error that carries an
  // application error inside, is returned unchanged.
  AppError about(const std::filesystem::path& path) &&;

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // The payload's own text: the wrapped error's text, the carried text, the
  // presented message's text, or empty for Cancelled.
  std::string detail() const;
  // The zh-CN display text: the kind's prefix followed by the detail.
  std::string display() const;
  // The debugging form: kind name and payload in parentheses, followed by
  // what failed when an I/O error knows it (" [openat /a/b]").
  std::string debug() const;
  // Never fails.
  NativeMessage presentation() const;
  // The IPC error object: the JSON form of the presentation.
  std::string to_ipc_json() const;

  // The wrapped library error (cause chain); null for text kinds.
  const SqliteError* sqlite() const { return std::get_if<SqliteError>(&payload_); }
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  const NetError* net_error() const { return std::get_if<NetError>(&payload_); }
  const JsonError* json_error() const { return std::get_if<JsonError>(&payload_); }
  const NativeMessage* native() const { return std::get_if<NativeMessage>(&payload_); }
  bool has_cause() const;

 private:
  // A text with the key it is presented under (see `keyed`); shared, so
  // that the payload stays as small as the other alternatives.
  struct KeyedText {
    std::string text;
    std::shared_ptr<const NativeMessage> keyed;
  };
  using Payload =
      std::variant<std::monostate, std::string, SqliteError, IoError, NetError, JsonError, NativeMessage, KeyedText>;
  AppError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace tvl::error

namespace tvl {

using error::AppError;

// The result of everything that can fail. Dropping one without looking at it
// does not compile (the build turns the unused-result warning into an error):
// a failed write or rename that nobody checks is how data gets lost.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, error::AppError> {
 public:
  using Base = std::expected<T, error::AppError>;
  using Base::Base;
  // User-provided, so that `return {};` constructs the value alone: a
  // defaulted constructor makes value-initialisation zero the whole error
  // storage first, on every successful return.
  constexpr Result() noexcept(std::is_nothrow_default_constructible_v<Base>)
    requires std::is_default_constructible_v<Base>
      : Base() {}
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<error::AppError> fail(error::AppError e) { return std::unexpected(std::move(e)); }

namespace detail {
[[noreturn]] void must_failed(const char* expr, const char* file, int line, const error::AppError& e);
}  // namespace detail

}  // namespace tvl

// Propagates the error of a Result-returning expression out of the enclosing
// function (which must itself return a Result) and otherwise yields the value.
#define TVL_TRY(expr)                                                      \
  __extension__({                                                                     \
    auto&& tvl_try_result_ = (expr);                                       \
    if (!tvl_try_result_) return ::std::unexpected(std::move(tvl_try_result_).error()); \
    std::move(tvl_try_result_).value();                                    \
  })

// For results that cannot fail unless the program is wrong: aborts with the
// error's debug text.
#define TVL_MUST(expr)                                                                 \
  __extension__({                                                                                 \
    auto&& tvl_must_result_ = (expr);                                                  \
    if (!tvl_must_result_)                                                             \
      ::tvl::detail::must_failed(#expr, __FILE__, __LINE__, tvl_must_result_.error()); \
    std::move(tvl_must_result_).value();                                               \
  })
