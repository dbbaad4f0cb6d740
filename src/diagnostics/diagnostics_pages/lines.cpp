// The lines of a file record: records over shared text blocks.

#include "diagnostics/diagnostics_pages/lines.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <utility>

namespace tvl::diagnostics {

namespace {

// Blocks start small, for the many files of a line or two, and double up
// to a size that keeps a page of line text in a handful of allocations.
constexpr std::size_t kFirstBlock = 4096;
constexpr std::size_t kLargestBlock = 65536;
// Kept blocks go up to 256 KiB, above the most a run of lines copied at
// once holds (one read of the file) and the read buffers themselves.
constexpr std::size_t kLargestKeptBlock = 262144;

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
    : records_(other.records_),
      blocks_(other.blocks_),
      next_block_(other.next_block_),
      text_bytes_(other.text_bytes_),
      buffers_(other.buffers_) {}

LogLines& LogLines::operator=(const LogLines& other) {
  if (this != &other) {
    records_ = other.records_;
    blocks_ = other.blocks_;
    free_ = free_end_ = nullptr;
    next_block_ = other.next_block_;
    text_bytes_ = other.text_bytes_;
    buffers_ = other.buffers_;
  }
  return *this;
}

LogLines::LogLines(LogLines&& other) noexcept
    : records_(std::move(other.records_)),
      blocks_(std::move(other.blocks_)),
      free_(std::exchange(other.free_, nullptr)),
      free_end_(std::exchange(other.free_end_, nullptr)),
      next_block_(std::exchange(other.next_block_, 0)),
      text_bytes_(std::exchange(other.text_bytes_, 0)),
      buffers_(std::move(other.buffers_)) {
  other.records_.clear();
  other.blocks_.clear();
}

LogLines& LogLines::operator=(LogLines&& other) noexcept {
  if (this != &other) {
    release_records();
    records_ = std::move(other.records_);
    blocks_ = std::move(other.blocks_);
    free_ = std::exchange(other.free_, nullptr);
    free_end_ = std::exchange(other.free_end_, nullptr);
    next_block_ = std::exchange(other.next_block_, 0);
    text_bytes_ = std::exchange(other.text_bytes_, 0);
    buffers_ = std::move(other.buffers_);
    other.records_.clear();
    other.blocks_.clear();
  }
  return *this;
}

LogLines::~LogLines() { release_records(); }

void LogLines::release_records() {
  if (buffers_ && records_.capacity() != 0) buffers_->give_records(std::exchange(records_, {}));
}

void LogLines::reserve(std::size_t lines) {
  if (lines <= records_.capacity()) return;
  if (buffers_ && records_.empty()) {
    auto taken = buffers_->records(lines);
    if (taken.capacity() > records_.capacity()) std::swap(taken, records_);
    if (taken.capacity() != 0) buffers_->give_records(std::move(taken));
  }
  records_.reserve(lines);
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
  std::size_t size = std::max(bytes, std::max(next_block_, kFirstBlock));
  next_block_ = std::min(kLargestBlock, std::max(next_block_, kFirstBlock) * 2);
  // Kept blocks come in powers of two only, so that one given back fits
  // the next request of its size; a larger one is not kept.
  if (buffers_ && size <= kLargestKeptBlock) {
    size = std::bit_ceil(size);
    blocks_.push_back(buffers_->block(size));
  } else {
    blocks_.push_back(std::make_shared_for_overwrite<char[]>(size));
  }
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
  add_records(at, text, begin, ends, first);
}

void LogLines::add_records(const char* at, std::string_view text, std::size_t begin,
                           std::span<const std::uint32_t> ends, std::uint64_t first) {
  // Grown geometrically: reserving the exact size at every run would copy
  // the records again for each of many short runs.
  if (const std::size_t needed = records_.size() + ends.size(); needed > records_.capacity())
    records_.reserve(std::max(needed, 2 * records_.capacity()));
  // Made in batches on the stack and appended with one copy each: a call
  // a line to append one record costs more than the record.
  constexpr std::size_t kBatch = 256;
  Record batch[kBatch];
  // Plain locals, so that the loop over every line of a long log keeps them
  // in registers; each end is an LF inside `text`, so the size is run_line's
  // without its bounds check.
  const char* const p = text.data();
  const std::uint32_t* const e = ends.data();
  const std::size_t n = ends.size();
  std::size_t start = begin;
  std::uint64_t number = first;
  std::uint64_t bytes = 0;
  for (std::size_t done = 0; done < n;) {
    const std::size_t count = std::min(kBatch, n - done);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t end = e[done + k];
      std::size_t size = end - start;
      if (size != 0 && p[end - 1] == '\r') --size;
      batch[k] = Record{at + (start - begin), number++, static_cast<std::uint32_t>(size), false};
      bytes += size;
      start = end + 1;
    }
    records_.insert(records_.end(), batch, batch + count);
    done += count;
  }
  text_bytes_ += bytes;
}

void LogLines::adopt_lines(const std::shared_ptr<char[]>& block, std::string_view text, std::size_t begin,
                           std::span<const std::uint32_t> ends, std::uint64_t first) {
  if (ends.empty()) return;
  // Runs of one block come one after another: the last entry is enough to
  // hold each block once.
  if (blocks_.empty() || blocks_.back().get() != block.get()) blocks_.push_back(block);
  add_records(text.data() + begin, text, begin, ends, first);
}

bool LogLines::operator==(const LogLines& other) const {
  return std::ranges::equal(*this, other);
}

LineBuffers::LineBuffers(std::size_t idle_text_bytes, std::size_t idle_records)
    : max_text_(idle_text_bytes), max_records_(idle_records) {}

std::shared_ptr<LineBuffers> LineBuffers::make(std::size_t idle_text_bytes, std::size_t idle_records) {
  return std::shared_ptr<LineBuffers>(new LineBuffers(idle_text_bytes, idle_records));
}

LineBuffers::~LineBuffers() {
  for (const auto& [block, bytes] : blocks_) delete[] block;
}

std::size_t LineBuffers::idle_text_bytes() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::size_t LineBuffers::idle_records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::shared_ptr<char[]> LineBuffers::block(std::size_t bytes) {
  char* taken = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The one given back last is the likeliest still in the cache.
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
      if (it->second != bytes) continue;
      taken = it->first;
      blocks_.erase(std::next(it).base());
      text_ -= bytes;
      break;
    }
  }
  if (!taken) taken = new char[bytes];
  // The deleter keeps these buffers alive for as long as any block is out.
  return std::shared_ptr<char[]>(taken, [self = shared_from_this(), bytes](char* b) { self->give_block(b, bytes); });
}

void LineBuffers::give_block(char* block, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (text_ + bytes <= max_text_) {
      blocks_.emplace_back(block, bytes);
      text_ += bytes;
      return;
    }
  }
  delete[] block;
}

std::vector<LogLines::Record> LineBuffers::records(std::size_t lines) {
  std::lock_guard lock(mutex_);
  if (arrays_.empty()) return {};
  // The smallest that fits, or else the largest, which grows once.
  auto best = arrays_.begin();
  for (auto it = arrays_.begin(); it != arrays_.end(); ++it) {
    const bool fits = it->capacity() >= lines;
    const bool best_fits = best->capacity() >= lines;
    if (fits ? !best_fits || it->capacity() < best->capacity() : !best_fits && it->capacity() > best->capacity())
      best = it;
  }
  std::vector<LogLines::Record> taken = std::move(*best);
  if (best != arrays_.end() - 1) *best = std::move(arrays_.back());
  arrays_.pop_back();
  records_ -= taken.capacity();
  return taken;
}

void LineBuffers::give_records(std::vector<LogLines::Record> records) {
  records.clear();
  std::lock_guard lock(mutex_);
  if (records_ + records.capacity() > max_records_) return;  // over the limit: freed with the argument
  records_ += records.capacity();
  arrays_.push_back(std::move(records));
}

}  // namespace tvl::diagnostics
