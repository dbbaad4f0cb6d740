#pragma once
// Private to the mod library: the SHA-512 digest, the hidden-archive test
// and small text helpers shared by its sources.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

struct evp_md_ctx_st;

namespace tvl::db {
class Connection;
}

namespace tvl::mod_library::detail {

// Incremental SHA-512 (OpenSSL), lower-case hex.
class Sha512 {
 public:
  Sha512();
  ~Sha512();
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  std::string finish_hex();

 private:
  evp_md_ctx_st* ctx_;
};

// NotFound "此归档已从游戏的管理列表删除" when the game's managed list hides the
// archive: the managed-mod list's own rule (mod_management), which owns
// `removed_mod_items`.
Result<void> require_archive_visible(db::Connection& conn, std::string_view game_id, std::string_view archive_id);

}  // namespace tvl::mod_library::detail
