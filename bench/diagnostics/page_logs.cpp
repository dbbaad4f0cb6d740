// Pages through the log of a benchmark folder (log_context.h) with the
// reader's ceilings, as a process of its own: its anchor, `wc -l`, is a
// whole process, so ours pays for its start and its allocator's first touch
// of memory just the same. Prints the number of pages and lines.
//
//   page_logs <folder>

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "diagnostics/log_context.h"
#include "diagnostics/diagnostics_pages/pages.h"
#include "platform/runtime/cancellation.h"

int main(int argc, char** argv) {
  using namespace tvl;
  if (argc != 2) {
    std::fprintf(stderr, "usage: page_logs <folder>\n");
    return 2;
  }
  const diagnostics::Context context = bench::log_context(std::filesystem::path(argv[1]));
  diagnostics::ReadOptions options;
  options.max_bytes_per_file = diagnostics::paging::PART_BYTES_CEILING;
  options.max_total_bytes = diagnostics::paging::PAGE_BYTES_CEILING;
  options.max_lines_per_file = diagnostics::paging::READ_LINES_CEILING;
  std::uint64_t pages = 0;
  std::uint64_t lines = 0;
  const diagnostics::paging::PageSink sink = [&](diagnostics::LogReport page) -> Result<void> {
    ++pages;
    for (const auto& f : page.files) lines += f.lines.size();
    return {};
  };
  auto last = diagnostics::paging::stream(context, options, false, runtime::CancellationToken(), sink);
  if (!last) {
    std::fprintf(stderr, "page_logs: %s\n", last.error().debug().c_str());
    return 1;
  }
  if (!last->issues.empty() || last->files.empty() || last->files.back().status != diagnostics::ReadStatus::Read) {
    std::fprintf(stderr, "page_logs: the log was not read\n");
    return 1;
  }
  for (const auto& f : last->files) lines += f.lines.size();
  std::printf("%llu pages, %llu lines\n", static_cast<unsigned long long>(pages + 1),
              static_cast<unsigned long long>(lines));
  return 0;
}
