#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "platform/http/http.h"

namespace tvl::http {

std::optional<std::uint64_t> declared_length(const Headers& headers) {
  auto length = headers.get("content-length");
  if (!length || length->empty()) return std::nullopt;
  std::uint64_t n = 0;
  const char* end = length->data() + length->size();
  auto [at, ec] = std::from_chars(length->data(), end, n);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || at != end) return std::nullopt;
  return n;
}

void reserve_body(std::string& body, std::uint64_t bytes) {
  if (bytes <= body.capacity()) return;
  // Huge pages come in 2 MiB; a smaller room could not use one anyway.
  constexpr std::uint64_t kHugePage = std::uint64_t{2} << 20;
  if (bytes < kHugePage) {
    body.reserve(static_cast<std::size_t>(bytes));
    return;
  }
  // A room of whole huge pages less the allocator's header and the string's
  // terminator: malloc maps such a block on its own, and the kernel places a
  // mapping of whole huge pages on a huge-page boundary, so the body's pages
  // line up with the huge ones from its first byte.
  constexpr std::uint64_t kSlack = 64;
  body.reserve(static_cast<std::size_t>((bytes + kSlack + kHugePage - 1) / kHugePage * kHugePage - kSlack));
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (page == 0 || (page & (page - 1)) != 0) return;
  // The advice changes how pages are backed, never what they hold. It is
  // given only to a room that is a mapping of its own, which starts on a
  // huge page: in a room carved from a heap it would outlive the body, and
  // let the kernel later fill the heap's freed stretches with huge pages.
  // It stops at the last huge page the body fills, so that the few bytes
  // past it do not make 2 MiB resident.
  const auto start = reinterpret_cast<std::uintptr_t>(body.data());
  const std::uintptr_t begin = start & ~(page - 1);
  const std::uintptr_t end = (start + static_cast<std::uintptr_t>(bytes)) & ~static_cast<std::uintptr_t>(kHugePage - 1);
  if (begin % kHugePage != 0 || end <= begin) return;
  // Only advice: where huge pages are switched off the body fits all the same.
  if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) != 0) return;
  // The first huge page holds malloc's header, written before the advice,
  // and a page once touched keeps the huge page from being made on a fault:
  // its small pages are made now, in one call, rather than by a fault each.
  // (Making the huge page at once, MADV_COLLAPSE, first drains every core's
  // page lists and waited up to 90 ms on a busy machine.)
  (void)::madvise(reinterpret_cast<void*>(begin), kHugePage, MADV_POPULATE_WRITE);
}

}  // namespace tvl::http
