// Opening the store, the key file, and the store's read and write.

#include <sys/stat.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "store/encrypted_store/crypto_impl.h"
#include "store/encrypted_store/encrypted_store.h"
#include "store/encrypted_store/files_impl.h"

namespace tvl::encrypted_store {

namespace {

// A string that wipes itself, for key-file bytes and values.
struct WipedString {
  std::string text;
  WipedString() = default;
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  // The bytes are wiped when the holder goes out of scope, so the early error returns in
  // parse_line's callers clear key text as well. Copying is deleted to keep one owner per buffer.
  ~WipedString() { settings::wipe(text); }
};

bool blank(char c) { return c == ' ' || c == '\t'; }

// One line of the key file: an entry, or nothing (blank line, comment).
// The value is decoded into `value` only for the key entry, so other
// entries' values are never copied.
enum class LineKind { Nothing, Entry, Invalid };

// Scans left to right with one index: optional export, name, '=', value, optional comment. `name`
// is a view into `line`, so it lasts no longer than the caller's buffer, and it may already be set
// when the result is Invalid.
LineKind parse_line(std::string_view line, std::string_view& name, WipedString& value, bool want_value_of_key) {
  // A file with CRLF line ends leaves '\r' here, since the caller splits at '\n'. Without this it
  // would become part of an unquoted value.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size() || line[i] == '#') return LineKind::Nothing;
  // The word is dropped only when a blank follows it, so `export A=1` defines A, while `export=1`
  // defines an entry named export.
  if (line.substr(i).starts_with("export") && i + 6 < line.size() && blank(line[i + 6])) {
    i += 6;
    while (i < line.size() && blank(line[i])) ++i;
  }
  auto name_start = i;
  // A digit or dot is accepted after the first character, so `A1.b` is a name and `1A` makes the
  // line Invalid.
  auto name_char = [](char c, bool first) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (!first && ((c >= '0' && c <= '9') || c == '.'));
  };
  if (i == line.size() || !name_char(line[i], true)) return LineKind::Invalid;
  while (i < line.size() && name_char(line[i], false)) ++i;
  name = line.substr(name_start, i - name_start);
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size() || line[i] != '=') return LineKind::Invalid;
  ++i;
  while (i < line.size() && blank(line[i])) ++i;
  // Other entries still go through the full syntax check below; their characters are just not
  // stored.
  const bool keep = want_value_of_key && name == kKeyEntry;
  std::size_t after = 0;
  if (i < line.size() && (line[i] == '\'' || line[i] == '"')) {
    const char quote = line[i++];
    bool closed = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == quote) {
        closed = true;
        ++i;
        break;
      }
      // Escapes count only inside double quotes. There `\"` adds a quote without closing the
      // value, and an unknown escape such as `\x` yields the plain character. Single quotes take
      // the backslash literally.
      if (quote == '"' && c == '\\') {
        if (i + 1 == line.size()) return LineKind::Invalid;
        char e = line[++i];
        char decoded = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        if (keep) value.text.push_back(decoded);
        continue;
      }
      if (keep) value.text.push_back(c);
    }
    if (!closed) return LineKind::Invalid;
    after = i;
  } else {
    // Unquoted: up to a comment that follows white space, trailing blanks
    // dropped.
    std::size_t end = i;
    // One past the last non-blank character seen. For `A=ab c #x` the scan stops at '#', `last`
    // stands behind the c, and the value is `ab c`. In `a#b` no blank precedes the '#', so it
    // belongs to the value.
    std::size_t last = i;
    for (; end < line.size(); ++end) {
      if (line[end] == '#' && end > i && blank(line[end - 1])) break;
      if (!blank(line[end])) last = end + 1;
    }
    if (keep) value.text.assign(line.substr(i, last - i));
    after = line.size();
  }
  // After a quoted value only blanks or a comment may follow.
  while (after < line.size() && blank(line[after])) ++after;
  if (after < line.size() && line[after] != '#') return LineKind::Invalid;
  return LineKind::Entry;
}

// Accepts `.env` itself or a name such as `.env.local`. `.envrc` is refused, because the prefix
// must end in a dot.
bool key_file_name_ok(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return detail::valid_utf8(name) && (name == ".env" || name.starts_with(".env."));
}

}  // namespace

// A freshly made key file takes the same route as an old one: it is checked, read back and parsed,
// so the returned key is the one the disk holds. open() must find out whether the store exists
// before calling this.
Result<Key> master_key(const std::filesystem::path& key_file, bool store_exists, bool from_variable) {
  struct stat st{};
  if (::stat(key_file.c_str(), &st) != 0) {
    // A key is never made for an existing store or at a path the user chose:
    // that would silently orphan every secret.
    if (store_exists || from_variable)
      return fail(failure("凭据 .env 文件不存在；不会重新生成密钥或读取系统钥匙串"));
    std::array<std::uint8_t, 32> fresh{};
    TVL_TRY(detail::random_bytes(fresh));
    WipedString line;
    {
      // The inner scope ends the life of the separate hex copy, and so wipes it, before the file
      // is written.
      WipedString digits;
      digits.text = detail::to_hex(fresh);
      // Room for the name, '=', the digits and '\n' is reserved up front. A reallocation during
      // the appends would leave an unwiped copy of the digits in freed memory.
      line.text.reserve(kKeyEntry.size() + digits.text.size() + 2);
      line.text.append(kKeyEntry).append("=").append(digits.text).append("\n");
    }
    settings::wipe(fresh.data(), fresh.size());
    TVL_TRY(create_private(key_file, line.text));
  }
  auto checked = TVL_TRY(detail::check_private_file(key_file, kKeyFileMaxBytes));
  WipedString content;
  TVL_TRY(detail::read_private(key_file, kKeyFileMaxBytes, content.text, checked));
  // read_private may deliver one byte more than the limit, so a file that grew after the check
  // shows up here instead of being cut short unnoticed.
  if (content.text.size() > kKeyFileMaxBytes) return fail(failure("凭据 .env 文件过大"));

  std::optional<Key> key;
  std::string_view rest(content.text);
  while (true) {
    // Without a further '\n', substr takes the rest as the last line. A file that ends in '\n'
    // gives one final empty line, which parses as Nothing.
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    std::string_view name;
    // Declared inside the loop, so a decoded value is wiped before the next line is parsed.
    WipedString value;
    switch (parse_line(line, name, value, true)) {
      // One malformed line refuses the whole file, even if the key entry itself was fine.
      case LineKind::Invalid: return fail(failure("凭据 .env 格式无效"));
      case LineKind::Nothing: break;
      case LineKind::Entry: {
        if (name != kKeyEntry) break;
        // The loop runs on to the end of the file after finding the key, so a second definition is
        // caught, even one with the same value.
        if (key) return fail(failure(".env 中的加密密钥不能重复定义"));
        std::array<std::uint8_t, 32> bytes{};
        if (!detail::from_hex(value.text, bytes)) {
          settings::wipe(bytes.data(), bytes.size());
          return fail(failure("TVL_STORE_ENCRYPTION_KEY 必须是 64 位十六进制随机密钥"));
        }
        key.emplace(bytes);
        settings::wipe(bytes.data(), bytes.size());
        break;
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (!key) return fail(failure(".env 缺少 TVL_STORE_ENCRYPTION_KEY"));
  return std::move(*key);
}

Result<std::shared_ptr<EncryptedStore>> open(const std::filesystem::path& control_root) {
  std::optional<std::filesystem::path> key_file;
  // An empty value counts as set: the user asked for a path, and the empty
  // path is refused below rather than silently replaced by the default.
  if (const char* v = std::getenv(std::string(kKeyFileVariable).c_str())) key_file = std::filesystem::path(v);
  return open(control_root, std::move(key_file));
}

// The order matters. The directory comes first because the store lives in it, then the key path is
// checked, then the store's presence is established, as that decides whether a missing key file
// may be created.
Result<std::shared_ptr<EncryptedStore>> open(const std::filesystem::path& control_root,
                                             std::optional<std::filesystem::path> key_file) {
  const auto dir = control_root / kPrivateDirName;
  TVL_TRY(private_directory(dir));
  const bool from_variable = key_file.has_value();
  const auto key_path = key_file ? *key_file : dir / ".env";
  // This also refuses the empty path that an empty variable gives, since an empty path is not
  // absolute.
  if (!key_path.is_absolute()) return fail(failure("TVL_STORE_ENV_FILE 必须是绝对路径"));
  if (!key_file_name_ok(key_path)) return fail(failure("TVL_STORE_ENV_FILE 必须指向 .env 或 .env.* 文件"));

  const auto store_path = dir / kStoreFileName;
  bool exists = true;
  struct stat st{};
  // lstat sees a dangling symlink as present, so such a link leads neither to a new key nor to a
  // new store. Only ENOENT counts as absent; a permission error, for one, stops here.
  if (::lstat(store_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(failure("无法检查凭据 Store，不会生成新密钥"));
    exists = false;
  }
  auto key = TVL_TRY(master_key(key_path, exists, from_variable));
  // The key is written before the store. If the process stops between the two, the next open finds
  // a key and no store and simply goes on. The other order could leave a store without a key,
  // which master_key refuses at the default path.
  if (!exists) TVL_TRY(create_private(store_path, "{}"));

  auto checked = TVL_TRY(detail::check_private_file(store_path, kStoreMaxBytes));
  std::string text;
  TVL_TRY(detail::read_private(store_path, kStoreMaxBytes, text, checked));
  if (text.size() > kStoreMaxBytes) return fail(failure("凭据文件必须是大小受限且未重定向的普通文件"));
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return fail(failure("凭据 Store 损坏，拒绝用空文件覆盖"));
  if (doc->members().size() > kMaxEntries) return fail(failure("凭据存储条目过多"));
  // Every envelope must open with this key before the store is usable, so a
  // wrong key or a damaged entry is found before anything can be written.
  std::map<std::string, json::Value> entries;
  for (const auto& m : doc->members()) {
    TVL_TRY(decrypt(key, m.key, m.value));
    entries.insert_or_assign(m.key, m.value);
  }
  return std::shared_ptr<EncryptedStore>(new EncryptedStore(store_path, std::move(key), std::move(entries)));
}

namespace {

// Called by read and write before they take mutex_, so a thread holding the database lock never
// waits for the store's mutex there. Breaking that rule is a programming error, hence the abort
// instead of an error result.
void require_no_db_lock() {
  if (db::lock_held_by_this_thread()) {
    std::fprintf(stderr, "internal failure: credential store used while the database lock is held\n");
    std::abort();
  }
}

}  // namespace

// Serves the envelope from memory and decrypts it per call; the file is checked but its content is
// not read again, so entries changed on disk by another process stay unseen. An unknown key gives
// an empty optional, not an error.
Result<std::optional<settings::SecretText>> EncryptedStore::read(std::string_view key) const {
  TVL_TRY(settings::validate_secret_key(key));
  require_no_db_lock();
  std::lock_guard lock(mutex_);
  TVL_TRY(private_file(store_path_, kStoreMaxBytes));
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::optional<settings::SecretText>{};
  return std::optional<settings::SecretText>(TVL_TRY(decrypt(key_, key, it->second)));
}

// HMAC-SHA256 under the master key over kDerivePrefix plus the label: the same key and label give
// the same 32 bytes, and nothing is stored. It needs no lock because it reads just key_, not
// entries_.
Result<settings::SecretText> EncryptedStore::derive(std::string_view label) const {
  // fault: the labels are this program's own constants
  if (label.empty() || label.size() > 128) return std::unexpected(AppError::invalid("无效的派生标签"));
  std::string message(kDerivePrefix);
  message.append(label);
  std::array<unsigned char, 32> out{};
  unsigned int length = 0;
  const auto& bytes = key_.bytes();
  const bool ok = HMAC(EVP_sha256(), bytes.data(), static_cast<int>(bytes.size()),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length) &&
                  length == out.size();
  // Built before the cleanse, which then runs on success and failure alike; the error is returned
  // only after it.
  settings::SecretText derived(
      ok ? std::string_view(reinterpret_cast<const char*>(out.data()), out.size()) : std::string_view{});
  OPENSSL_cleanse(out.data(), out.size());
  if (!ok) return std::unexpected(AppError::other("凭据存储无法派生本机密钥"));
  return derived;
}

// Changes memory first, because persist writes out entries_ as it stands, and undoes the change if
// the disk kept the old file. The lock is held throughout, so readers do not see the state in
// between.
Result<void> EncryptedStore::write(std::string_view key, std::string_view value) const {
  TVL_TRY(settings::validate_secret_key(key));
  require_no_db_lock();
  std::lock_guard lock(mutex_);
  TVL_TRY(private_file(store_path_, kStoreMaxBytes));
  const std::string name(key);
  std::optional<json::Value> previous;
  if (auto it = entries_.find(name); it != entries_.end()) previous = it->second;
  // Only a new name counts against the limit: a full store still lets existing entries be
  // replaced.
  if (!previous && entries_.size() >= kMaxEntries) return fail(failure("凭据存储超过 128 条上限"));
  // Encryption comes before the map is touched, so its failure needs no rollback.
  auto envelope = TVL_TRY(encrypt(key_, key, value));
  entries_.insert_or_assign(name, std::move(envelope));
  bool renamed = false;
  if (auto persisted = persist(renamed); !persisted) {
    // Once the new file has taken the old one's place the disk holds the
    // new envelope, and memory must say the same: only its durability is
    // in doubt then.
    if (renamed) return persisted;
    // The old file is still in place, so the old envelope returns, or the new name goes. Otherwise
    // read would hand out a value that is gone after a restart.
    if (previous) entries_.insert_or_assign(name, std::move(*previous));
    else entries_.erase(name);
    return fail(failure("加密凭据保存失败，未登记凭据引用"));
  }
  return {};
}

// Takes the mutex because persist uses sync_directory_ while write holds it.
void EncryptedStore::set_directory_sync(DirectorySync sync) {
  std::lock_guard lock(mutex_);
  sync_directory_ = std::move(sync);
}

// The caller must hold mutex_. The whole map is written anew for one changed entry. `renamed` is
// cleared first, so a failure before the replacement step tells write that the old file still
// stands.
Result<void> EncryptedStore::persist(bool& renamed) const {
  renamed = false;
  json::Value object = json::Value::object();
  for (const auto& [name, envelope] : entries_) object.add(name, envelope);
  auto text = TVL_TRY(json::to_text(object, json::Style::Pretty));
  // Sixteen random bytes give 32 hex digits in the temporary name. The file is created
  // exclusively, so a fixed name would collide with one left by an interrupted write.
  std::array<std::uint8_t, 16> suffix{};
  TVL_TRY(detail::random_bytes(suffix));
  const auto temp_name = fmt::format(".{}.{}.tmp", kStoreFileName, detail::to_hex(suffix));
  return detail::replace_private(store_path_, text, temp_name, sync_directory_, renamed);
}

}  // namespace tvl::encrypted_store
