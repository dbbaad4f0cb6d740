// One capture pass over an archive, every member decoded and hashed, as a
// process of its own: the anchors of bench_archive are whole processes, so
// ours pays for its start and its first touch of memory as they do.
//
//   capture_archive <archive>    prints the number of members

#include <cstdio>
#include <filesystem>
#include <optional>

#include "files/archive/archive.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/safe_fs/safe_fs.h"

int main(int argc, char** argv) {
  using namespace tvl;
  if (argc != 2) {
    std::fprintf(stderr, "usage: capture_archive <archive>\n");
    return 2;
  }
  const std::filesystem::path archive = argv[1];
  runtime::Runtime rt;
  const auto env = env::make_system_env({}, rt);
  auto fd = safe_fs::platform::open_regular(archive);
  if (!fd) return 1;
  auto format = archive::detect_format_from(archive, fd->get());
  if (!format) return 1;
  const runtime::CancellationToken never;
  auto p = archive::Processing::create(std::nullopt, std::nullopt, UINT64_MAX, never, *env);
  if (!p) return 1;
  auto done = archive::process_with_capture(fd->get(), *format, std::move(*p), archive::CaptureMap{}, std::nullopt);
  if (!done) {
    std::fprintf(stderr, "capture_archive: %s\n", done.error().debug().c_str());
    return 1;
  }
  std::printf("%zu members\n", done->members.size());
  return 0;
}
