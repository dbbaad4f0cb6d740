#pragma once
// tvl::encrypted_store — the encrypted credential store.
//
// Owns "credentials.json" in the private directory of the control root (one
// JSON object: reference key -> AES-256-GCM envelope), its key file (dotenv
// format, entry TVL_STORE_ENCRYPTION_KEY, 64 hex digits; by default ".env"
// beside the store, or the absolute path in TVL_STORE_ENV_FILE), and the
// private-directory and private-file checks that other owners of private
// files (the storage-location control database, the MCP runtime) reuse.
//
// Rules that hold everywhere:
//  * Opening never overwrites: a store it cannot read (bad JSON, a wrong
//    key, a damaged envelope, loose permissions, a link) stops with a fixed
//    message and leaves every file byte for byte as it was. A key is made
//    only on a first run (neither file exists and TVL_STORE_ENV_FILE unset).
//  * Files are regular, have one link, no group/other permission bits and
//    no symbolic link anywhere in their path; the directory is mode 700.
//  * The store is rewritten through a new temporary file in the private
//    directory (created exclusively, mode 600), synced, renamed over the old
//    file, and the directory synced: a crash or a full disk leaves the old
//    store or the new one, never a cut one.
//  * Plaintexts, keys and key-file contents are wiped (OPENSSL_cleanse) when
//    released and never appear in errors or logs.
//
// Thread safety and locks: EncryptedStore::read/write serialize on the
// store's own mutex (the private-file check, the file write and the sync
// included). That mutex is never held together with the database lock:
// callers must not hold a db::Locked guard when calling in (checked; a
// violation aborts). Free functions are stateless.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "store/settings/settings.h"

namespace tvl::encrypted_store {

inline constexpr std::string_view kKeyEntry = "TVL_STORE_ENCRYPTION_KEY";
inline constexpr std::string_view kKeyFileVariable = "TVL_STORE_ENV_FILE";
inline constexpr std::string_view kStoreFileName = "credentials.json";
inline constexpr std::string_view kPrivateDirName = "private";
inline constexpr std::uintmax_t kStoreMaxBytes = 5 * 1024 * 1024;
inline constexpr std::uintmax_t kKeyFileMaxBytes = 16 * 1024;
inline constexpr std::size_t kMaxEntries = 128;
inline constexpr std::size_t kMaxPlaintextBytes = 16 * 1024;
// Associated data of every envelope: this prefix followed by the reference
// key, so that an envelope moved under another name does not decrypt.
inline constexpr std::string_view kAadPrefix = "tvl-credentials-v1:";
static_assert(kAadPrefix.size() == 19);
// What a derived secret's message starts with, so that no derivation can
// equal an envelope's associated data or any other use of the store key.
inline constexpr std::string_view kDerivePrefix = "tvl-credentials-derive-v1:";

// The 256-bit store key, wiped when destroyed.
class Key {
 public:
  Key() = default;
  explicit Key(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  Key(const Key& other) = default;
  Key& operator=(const Key& other) = default;
  ~Key();
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// The step that makes a rewritten store durable: the sync of the private
// directory (open at `dir_fd`, named `dir`) after the new file was renamed
// into place.
using DirectorySync = std::function<Result<void>(int dir_fd, const std::filesystem::path& dir)>;

class EncryptedStore : public settings::SecretStore {
 public:
  Result<std::optional<settings::SecretText>> read(std::string_view key) const override;
  // On failure the store in memory is what the file holds: when the new
  // file could not be put in place, the previous state of the member is
  // restored ("加密凭据保存失败，未登记凭据引用"); when it was put in place
  // but could not be made durable, the new value stays and the Io error
  // is returned.
  Result<void> write(std::string_view key, std::string_view value) const override;
  // HMAC-SHA256 under the store key of kDerivePrefix and `label` (1 to 128
  // bytes, else Invalid "无效的派生标签"). Stores nothing, so it neither
  // counts against kMaxEntries nor touches the file.
  Result<settings::SecretText> derive(std::string_view label) const override;

  const std::filesystem::path& path() const { return store_path_; }

  // TEST ONLY: replaces the directory sync of every later write, so that a
  // test can make the step after the rename fail. Null: fsync.
  void set_directory_sync(DirectorySync sync);

 private:
  friend Result<std::shared_ptr<EncryptedStore>> open(const std::filesystem::path&,
                                                      std::optional<std::filesystem::path>);
  EncryptedStore(std::filesystem::path store_path, Key key, std::map<std::string, json::Value> entries)
      : store_path_(std::move(store_path)), key_(std::move(key)), entries_(std::move(entries)) {}
  // `renamed`: whether the file on disk now holds `entries_`.
  Result<void> persist(bool& renamed) const;

  std::filesystem::path store_path_;
  Key key_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, json::Value> entries_;
  DirectorySync sync_directory_;  // under mutex_
};

// Opens (on a first run: creates) the store under `control_root`/private.
// `key_file` is the value of TVL_STORE_ENV_FILE when set, else none (the
// default ".env" beside the store). Failures: the fixed texts as Other, an
// invalid member name as Invalid, file-system failures as Io.
Result<std::shared_ptr<EncryptedStore>> open(const std::filesystem::path& control_root,
                                             std::optional<std::filesystem::path> key_file);
// Same, taking TVL_STORE_ENV_FILE from the process environment.
Result<std::shared_ptr<EncryptedStore>> open(const std::filesystem::path& control_root);

// Creates the directory (mode 700) when it does not exist; then requires a
// directory reached without links whose canonical path is `path` and that
// grants nothing to group or others.
Result<void> private_directory(const std::filesystem::path& path);
// Requires a regular file of at most `max_bytes`, reached without links,
// with one hard link and no group/other permission bits.
Result<void> private_file(const std::filesystem::path& path, std::uintmax_t max_bytes);
// Creates the file exclusively with mode 600, writes `bytes` and syncs it.
Result<void> create_private(const std::filesystem::path& path, std::string_view bytes);
// Reads the key from the key file; on a first run (no key file, no store,
// path not chosen by the user) makes a random key and writes the key file.
Result<Key> master_key(const std::filesystem::path& key_file, bool store_exists, bool from_variable);
// One envelope {version, algorithm, nonce, ciphertext} for `name`.
Result<json::Value> encrypt(const Key& key, std::string_view name, std::string_view plaintext);
Result<settings::SecretText> decrypt(const Key& key, std::string_view name, const json::Value& envelope);
// An AppError of kind Other with this text.
AppError failure(std::string text);

}  // namespace tvl::encrypted_store
