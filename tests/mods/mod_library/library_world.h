#pragma once
// A data folder with a file engine and helpers that put archives where the
// library's entries expect them: import sources, finished downloads and
// browser receipts.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine_fixture.h"
#include <unistd.h>

#include "mods/mod_library/crash_points.h"
#include "mods/mod_library/received.h"
#include "platform/util/util.h"
#include "result_matchers.h"
#include "rows.h"
#include "test_support.h"

namespace tvl::test {

// A zip archive holding one stored file: what the received-file ingest
// lists before it accepts a copy.
inline std::string stored_zip(std::string_view name, std::string_view content) {
  std::uint32_t table[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : content) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  crc ^= 0xFFFFFFFFu;
  std::string out;
  auto u16 = [&](std::uint32_t v) { out += static_cast<char>(v & 0xFF), out += static_cast<char>((v >> 8) & 0xFF); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  const auto size = static_cast<std::uint32_t>(content.size());
  const auto name_len = static_cast<std::uint32_t>(name.size());
  u32(0x04034b50), u16(20), u16(0), u16(0), u16(0), u16(0x21), u32(crc), u32(size), u32(size), u16(name_len), u16(0);
  out += name;
  out += content;
  const auto central = static_cast<std::uint32_t>(out.size());
  u32(0x02014b50), u16(20), u16(20), u16(0), u16(0), u16(0), u16(0x21), u32(crc), u32(size), u32(size);
  u16(name_len), u16(0), u16(0), u16(0), u16(0), u32(0), u32(0);
  out += name;
  const auto central_size = static_cast<std::uint32_t>(out.size()) - central;
  u32(0x06054b50), u16(0), u16(0), u16(1), u16(1), u32(central_size), u32(central), u16(0);
  return out;
}

// Crash hooks that end a forked child with status 42 at one named point.
inline void exit_after_pending(std::string_view point) {
  if (point == mod_library::crash_points::kAfterPendingCommit) ::_exit(42);
}
inline void exit_after_copy(std::string_view point) {
  if (point == mod_library::crash_points::kAfterTemporaryCopy) ::_exit(42);
}
inline void exit_after_published(std::string_view point) {
  if (point == mod_library::crash_points::kAfterArchivePublished) ::_exit(42);
}

class LibraryFixture : public EngineFixture {
 protected:
  std::filesystem::path data() const { return layout().root(); }

  void add_game(const std::string& id, const std::string& name) {
    TVL_ASSERT_OK(rows::insert_game(db(), {.id = id, .name = name, .slug = id, .root_path = base_ / id}));
  }

  // An archive the import flow staged: staging/imports/{uuid}/{filename}.
  mod_library::ArchiveDescription staged_import(std::string_view content, std::string filename = "mod.zip") {
    mod_library::ArchiveDescription d;
    d.id = util::random_uuid();
    const auto dir = data() / "staging" / "imports" / util::random_uuid();
    std::filesystem::create_directories(dir);
    d.source = dir / filename;
    write_file(d.source, content);
    d.filename = filename;
    d.sha256 = util::sha256_bytes(content);
    d.size = static_cast<std::int64_t>(content.size());
    return d;
  }

  std::int64_t rows_of(std::string_view table) { return count(table); }
  std::string state_of(const std::string& id) {
    return query<std::string>("SELECT state FROM mod_library_entries WHERE id=?1", id);
  }
};

}  // namespace tvl::test
