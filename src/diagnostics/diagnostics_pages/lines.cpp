// The lines of a file record: records over shared text blocks.

#include "diagnostics/diagnostics_pages/lines.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace tvl::diagnostics {

namespace {

// Blocks start small, for the many files of a line or two, and double up
// to a size that keeps a page of line text in a handful of allocations.
constexpr std::size_t kFirstBlock = 4096;
constexpr std::size_t kLargestBlock = 65536;

}  // namespace

void json_write(json::Writer& w, const LogLine& line) { json_write(w, LineView(line)); }

void json_write(json::Writer& w, const LineView& line) {
  w.begin_object().field("number", line.number).field("text", line.text).field("truncated", line.truncated).end_object();
}

LogLines::LogLines(std::span<const LogLine> lines) {
  records_.reserve(lines.size());
  for (const auto& line : lines) push_back(line);
}

// A copy starts with no writable room: the last block is shared.
LogLines::LogLines(const LogLines& other)
    : records_(other.records_), blocks_(other.blocks_), next_block_(other.next_block_), text_bytes_(other.text_bytes_) {}

LogLines& LogLines::operator=(const LogLines& other) {
  if (this != &other) {
    records_ = other.records_;
    blocks_ = other.blocks_;
    free_ = free_end_ = nullptr;
    next_block_ = other.next_block_;
    text_bytes_ = other.text_bytes_;
  }
  return *this;
}

LogLines::LogLines(LogLines&& other) noexcept
    : records_(std::move(other.records_)),
      blocks_(std::move(other.blocks_)),
      free_(std::exchange(other.free_, nullptr)),
      free_end_(std::exchange(other.free_end_, nullptr)),
      next_block_(std::exchange(other.next_block_, 0)),
      text_bytes_(std::exchange(other.text_bytes_, 0)) {
  other.records_.clear();
  other.blocks_.clear();
}

LogLines& LogLines::operator=(LogLines&& other) noexcept {
  if (this != &other) {
    records_ = std::move(other.records_);
    blocks_ = std::move(other.blocks_);
    free_ = std::exchange(other.free_, nullptr);
    free_end_ = std::exchange(other.free_end_, nullptr);
    next_block_ = std::exchange(other.next_block_, 0);
    text_bytes_ = std::exchange(other.text_bytes_, 0);
    other.records_.clear();
    other.blocks_.clear();
  }
  return *this;
}

void LogLines::clear() {
  records_.clear();
  blocks_.clear();
  free_ = free_end_ = nullptr;
  next_block_ = 0;
  text_bytes_ = 0;
}

char* LogLines::grow(std::size_t bytes) {
  // Every maker of lines cuts them far below this; a larger text is a bug.
  if (bytes > std::numeric_limits<std::uint32_t>::max()) std::abort();
  const std::size_t size = std::max(bytes, std::max(next_block_, kFirstBlock));
  next_block_ = std::min(kLargestBlock, std::max(next_block_, kFirstBlock) * 2);
  blocks_.push_back(std::make_shared_for_overwrite<char[]>(size));
  free_ = blocks_.back().get();
  free_end_ = free_ + size;
  return free_;
}

void LogLines::append_lines(std::string_view text, std::size_t begin, std::span<const std::uint32_t> ends,
                            std::uint64_t first) {
  if (ends.empty()) return;
  // The separators between the lines come along: one copy beats one a line.
  const std::size_t bytes = ends.back() - begin;
  char* at = static_cast<std::size_t>(free_end_ - free_) >= bytes ? free_ : grow(bytes);
  if (bytes != 0) std::memcpy(at, text.data() + begin, bytes);
  free_ = at + bytes;
  // Grown geometrically: reserving the exact size at every run would copy
  // the records again for each of many short runs.
  if (const std::size_t needed = records_.size() + ends.size(); needed > records_.capacity())
    records_.reserve(std::max(needed, 2 * records_.capacity()));
  std::size_t start = begin;
  for (const std::uint32_t end : ends) {
    const std::size_t size = run_line(text, start, end).size();
    records_.push_back({at + (start - begin), first++, static_cast<std::uint32_t>(size), false});
    text_bytes_ += size;
    start = end + 1;
  }
}

bool LogLines::operator==(const LogLines& other) const {
  return std::ranges::equal(*this, other);
}

}  // namespace tvl::diagnostics
