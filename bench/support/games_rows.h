#pragma once
// The games and installs the games-list benchmarks read: `games` games whose
// folders are `<base>/games/gNNN` (made here, with a "Data" folder), and
// `installs` installs spread over them, each with the three files it placed
// there (written here) and its committed install transaction; one in ten
// was rolled back, one in ten more was uninstalled into the trash. The
// games' rows carry `registered`, the installs' `installed_at`: a benchmark
// that wants the folders made after the stamps (or before) says so by what
// it passes.

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "store/db/db.h"
#include "support/pairs.h"

namespace tvl::bench {

inline std::filesystem::path game_root(const std::filesystem::path& base, int g) {
  return base / "games" / fmt::format("g{:03}", g);
}

inline void fill_games_rows(const tvl::db::Db& db, const std::filesystem::path& base, int games, int installs,
                            const std::string& registered, const std::string& installed_at) {
  auto conn = db.conn();
  auto tx = TVL_MUST(conn->begin());
  for (int g = 0; g < games; ++g) {
    const std::filesystem::path root = game_root(base, g);
    std::filesystem::create_directories(root / "Data");
    TVL_MUST(conn->execute("INSERT INTO games(id,name,slug,root_path,created_at,updated_at) "
                           "VALUES(?1,?2,'g',?3,?4,?4)",
                           fmt::format("game_{:032}", g), fmt::format("Game {:03}", g), root.string(), registered));
  }
  for (int i = 0; i < installs; ++i) {
    const std::string id = fmt::format("install_{:05}", i);
    const std::string game = fmt::format("game_{:032}", i % games);
    const std::string install_tx = fmt::format("tx_install_{:05}", i);
    std::string files = "[";
    for (int f = 0; f < 3; ++f) {
      const std::filesystem::path placed = game_root(base, i % games) / "Data" / fmt::format("m{:05}_{}.esp", i, f);
      if (std::FILE* out = std::fopen(placed.c_str(), "w")) {
        std::fputc('x', out);
        std::fclose(out);
      } else {
        peer_failed("placing an install's file");
      }
      files += fmt::format(R"({}{{"path":"{}","sha256":"","size":1,"before":null}})", f ? "," : "", placed.string());
    }
    files += "]";
    TVL_MUST(conn->execute("INSERT INTO installs(id,game_id,name,installed_at,updated_at,status,files_json) "
                           "VALUES(?1,?2,?3,?5,?5,'planned',?4)",
                           id, game, fmt::format("Mod {:05}", i), files, installed_at));
    TVL_MUST(conn->execute("INSERT INTO file_transactions(id,kind,status,game_id,plan_json,created_at) "
                           "VALUES(?1,'files',?2,?3,'{}','t')",
                           install_tx, i % 10 == 3 ? "rolled_back" : "committed", game));
    TVL_MUST(conn->execute(
        "INSERT INTO install_transactions(install_id,transaction_id,action,created_at) VALUES(?1,?2,'install','t')", id,
        install_tx));
    if (i % 10 == 7) {
      const std::string uninstall_tx = fmt::format("tx_uninstall_{:05}", i);
      TVL_MUST(conn->execute("INSERT INTO file_transactions(id,kind,status,game_id,plan_json,created_at) "
                             "VALUES(?1,'files','committed',?2,'{}','t')",
                             uninstall_tx, game));
      TVL_MUST(conn->execute("INSERT INTO install_transactions(install_id,transaction_id,action,created_at) "
                             "VALUES(?1,?2,'uninstall','t')",
                             id, uninstall_tx));
      TVL_MUST(conn->execute("INSERT INTO trash_items(id,original_path,trash_path,game_id,transaction_id,created_at) "
                             "VALUES(?1,?2,?3,?4,?5,'t')",
                             fmt::format("trash_{:05}", i), (base / "o" / id).string(), (base / "t" / id).string(),
                             game, uninstall_tx));
    }
  }
  TVL_MUST(tx.commit());
}

}  // namespace tvl::bench
