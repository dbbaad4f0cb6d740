#pragma once
// tvl::diagnostics lines — the lines of one file record. `LogLines` keeps a
// compact record per line (number, where its text lies, truncated) and the
// texts in a few large blocks whose addresses never change, so that reading
// a log allocates per block, not per line; iterating it gives `LineView`s.
// `LogLine` is the owned form of one line, for a line kept apart from its
// file (the Fabric failure line and its details).
//
// Copies share the text blocks (one reference count per block, none per
// line) and never write into a block another copy can see: a copy appended
// to leaves every other copy as it was, also on another thread.
//
// `LineBuffers` are the blocks and record arrays one reader keeps from page
// to page: lines made with them hand their memory back when they go away,
// on whichever thread drops them, and the next page takes it again rather
// than having the allocator return it to the system and fault it in anew.
//
// Thread safety: `LogLines` is a value type; each object is used by one
// thread at a time. `LineBuffers` locks its own mutex, briefly, and is
// shared by every object made with it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace tvl::diagnostics {

struct LogLine {
  std::uint64_t number = 0;  // 1-based, counted over the whole file
  std::string text;          // cleaned and cut by the line splitter
  bool truncated = false;
  bool operator==(const LogLine&) const = default;
};
// {"number", "text", "truncated"}
void json_write(json::Writer& w, const LogLine& line);

// One line as its container holds it; the text is valid while the
// container (or the owned line it was made from) is alive and unchanged.
struct LineView {
  std::uint64_t number = 0;
  std::string_view text;
  bool truncated = false;

  constexpr LineView() = default;
  constexpr LineView(std::uint64_t n, std::string_view t, bool cut) : number(n), text(t), truncated(cut) {}
  // NOLINTNEXTLINE(google-explicit-constructor): an owned line is readable as a view
  LineView(const LogLine& line) : number(line.number), text(line.text), truncated(line.truncated) {}
  explicit operator LogLine() const { return LogLine{number, std::string(text), truncated}; }
  bool operator==(const LineView&) const = default;
};
// Written exactly as the owned line is.
void json_write(json::Writer& w, const LineView& line);

// The text of a line of `text` from `start` to its LF at `end`, without
// the CR of a CR LF.
inline std::string_view run_line(std::string_view text, std::size_t start, std::size_t end) {
  if (end > start && text[end - 1] == '\r') --end;
  return text.substr(start, end - start);
}

class LineBuffers;

class LogLines {
  friend class LineBuffers;
  struct Record {
    const char* text;
    std::uint64_t number;
    std::uint32_t size;  // texts are far below 4 GiB: lines are cut long before
    bool truncated;
  };

 public:
  class iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag;  // yields values, not references
    using value_type = LineView;
    using difference_type = std::ptrdiff_t;
    using reference = LineView;
    struct pointer {
      LineView view;
      const LineView* operator->() const { return &view; }
    };

    iterator() = default;
    LineView operator*() const { return {r_->number, std::string_view(r_->text, r_->size), r_->truncated}; }
    pointer operator->() const { return {**this}; }
    LineView operator[](difference_type k) const { return *(*this + k); }
    iterator& operator++() { ++r_; return *this; }
    iterator operator++(int) { iterator old = *this; ++r_; return old; }
    iterator& operator--() { --r_; return *this; }
    iterator operator--(int) { iterator old = *this; --r_; return old; }
    iterator& operator+=(difference_type k) { r_ += k; return *this; }
    iterator& operator-=(difference_type k) { r_ -= k; return *this; }
    friend iterator operator+(iterator i, difference_type k) { return i += k; }
    friend iterator operator+(difference_type k, iterator i) { return i += k; }
    friend iterator operator-(iterator i, difference_type k) { return i -= k; }
    friend difference_type operator-(iterator a, iterator b) { return a.r_ - b.r_; }
    friend bool operator==(iterator a, iterator b) { return a.r_ == b.r_; }
    friend auto operator<=>(iterator a, iterator b) { return a.r_ <=> b.r_; }

   private:
    friend class LogLines;
    explicit iterator(const Record* r) : r_(r) {}
    const Record* r_ = nullptr;
  };

  LogLines() = default;
  explicit LogLines(std::span<const LogLine> lines);
  LogLines(const LogLines& other);
  LogLines& operator=(const LogLines& other);
  LogLines(LogLines&& other) noexcept;
  LogLines& operator=(LogLines&& other) noexcept;
  ~LogLines();

  // Takes blocks and record arrays from `buffers` from now on and gives
  // them back there; copies do the same.
  void use(std::shared_ptr<LineBuffers> buffers) { buffers_ = std::move(buffers); }

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  iterator begin() const { return iterator(records_.data()); }
  iterator end() const { return iterator(records_.data() + records_.size()); }
  LineView operator[](std::size_t i) const { return begin()[static_cast<std::ptrdiff_t>(i)]; }
  LineView front() const { return (*this)[0]; }
  LineView back() const { return (*this)[size() - 1]; }
  // The sum of the texts' lengths in bytes.
  std::uint64_t text_bytes() const { return text_bytes_; }

  // Appends a copy of the line (its text may lie anywhere, this container
  // included).
  void push_back(LineView line) {
    const std::size_t n = line.text.size();
    char* at = static_cast<std::size_t>(free_end_ - free_) >= n ? free_ : grow(n);
    if (n != 0) std::memcpy(at, line.text.data(), n);
    free_ = at + n;
    records_.push_back({at, line.number, static_cast<std::uint32_t>(n), line.truncated});
    text_bytes_ += n;
  }
  // Appends a run of consecutive untruncated lines of `text` numbered from
  // `first`: the first starts at `begin`, each ends at the LF at the next
  // offset of `ends` (run_line) and the next starts after it. Their bytes
  // are copied once, together.
  void append_lines(std::string_view text, std::size_t begin, std::span<const std::uint32_t> ends,
                    std::uint64_t first);
  // As append_lines for a `text` that lies in `block`, a block its writer
  // filled before handing it over and never writes again (a file reader's
  // buffer): the lines keep their bytes there instead of a copy, and hold
  // the block until they go away.
  void adopt_lines(const std::shared_ptr<char[]>& block, std::string_view text, std::size_t begin,
                   std::span<const std::uint32_t> ends, std::uint64_t first);
  // Room for `lines` records without moving them again.
  void reserve(std::size_t lines);
  void clear();

  bool operator==(const LogLines& other) const;

 private:
  // The start of a fresh block holding at least `bytes`, which becomes the
  // one appended to.
  char* grow(std::size_t bytes);
  // The records of append_lines, whose bytes lie from `at` on as they do
  // in `text` from `begin` on.
  void add_records(const char* at, std::string_view text, std::size_t begin, std::span<const std::uint32_t> ends,
                   std::uint64_t first);
  void release_records();

  std::vector<Record> records_;
  std::vector<std::shared_ptr<char[]>> blocks_;
  // The unused end of the last block this object made, which only it may
  // write to (empty in a copy: its blocks are shared). Adopted blocks may
  // follow it in `blocks_`.
  char* free_ = nullptr;
  char* free_end_ = nullptr;
  std::size_t next_block_ = 0;
  std::uint64_t text_bytes_ = 0;
  std::shared_ptr<LineBuffers> buffers_;
};

class LineBuffers : public std::enable_shared_from_this<LineBuffers> {
 public:
  // Keeps at most `idle_text_bytes` of free blocks and `idle_records`
  // records of free arrays; what is given back beyond that is freed.
  static std::shared_ptr<LineBuffers> make(std::size_t idle_text_bytes, std::size_t idle_records);

  LineBuffers(const LineBuffers&) = delete;
  LineBuffers& operator=(const LineBuffers&) = delete;
  ~LineBuffers();

  // What is free now, for tests and measurements.
  std::size_t idle_text_bytes() const;
  std::size_t idle_records() const;

  // A block of exactly `bytes`, taken from the free ones when one of that
  // size is there; it comes back here when its last owner drops it. Its
  // taker alone writes to it, and only before anyone else sees it.
  std::shared_ptr<char[]> block(std::size_t bytes);

 private:
  friend class LogLines;
  LineBuffers(std::size_t idle_text_bytes, std::size_t idle_records);
  void give_block(char* block, std::size_t bytes);
  // A free array of records with room for `lines` where one is free.
  std::vector<LogLines::Record> records(std::size_t lines);
  void give_records(std::vector<LogLines::Record> records);

  const std::size_t max_text_;
  const std::size_t max_records_;
  mutable std::mutex mutex_;
  std::vector<std::pair<char*, std::size_t>> blocks_;  // guarded by mutex_
  std::vector<std::vector<LogLines::Record>> arrays_;  // guarded by mutex_
  std::size_t text_ = 0;                               // guarded by mutex_
  std::size_t records_ = 0;                            // guarded by mutex_
};
}  // namespace tvl::diagnostics
