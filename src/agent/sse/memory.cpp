// The memory budget of model replies and the holders charged to it.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>

#include "agent/sse/sse.h"
#include "agent/sse/text_impl.h"

namespace tvl::agent::sse {

namespace {

using detail::kMax;

using detail::sat_add;
// The division tests for overflow without causing it, and the check on b keeps it from dividing by
// zero.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

// Reads until the end of the stream and does not ask for the size, because files under /proc
// report a size of zero. An empty file gives an empty string; nothing is returned only when
// opening or reading fails.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(s).str();
}

using detail::is_space;

using detail::trim;

// An unsigned decimal with an optional leading "+"; nothing for a sign
// alone, any other character or a value beyond 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing must use up the whole text, so "12kB" and "max" are refused, not cut to their leading
  // digits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The kernel reports kibibytes: "MemAvailable:  8000000 kB" gives 8192000000 bytes. The unit after
// the number is skipped, not checked.
std::optional<std::uint64_t> meminfo_available(std::string_view text) {
  constexpr std::string_view kPrefix = "MemAvailable:";
  constexpr std::uint64_t kLimit = 1ull << 54;  // kibibytes whose byte count still fits comfortably
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with(kPrefix)) continue;
    std::string_view rest = line.substr(kPrefix.size());
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    auto value = parse_unsigned(rest.substr(0, end));
    // Below 2^54 the product with 2^10 stays under 2^64, so it cannot wrap.
    if (value && *value < kLimit) return *value * 1024;
  }
  return std::nullopt;
}

// A memory.max of "max", meaning no limit, is not a number and gives nothing, so available_memory
// skips that level.
std::optional<std::uint64_t> read_number_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  return parse_unsigned(trim(*text));
}

// "inactive_file N" of memory.stat: page cache the kernel drops before it
// would refuse an allocation, so it counts as room.
std::uint64_t inactive_file(const std::filesystem::path& dir) {
  auto text = read_text_file(dir / "memory.stat");
  if (!text) return 0;
  std::string_view rest = *text;
  constexpr std::string_view kKey = "inactive_file ";
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with(kKey)) return parse_unsigned(trim(line.substr(kKey.size()))).value_or(0);
  }
  return 0;
}

// Looks for the cgroup v2 entry: "0::/user.slice" gives "user.slice". The leading slash is dropped
// because joining an absolute path to the root would replace the root. Without such an entry the
// empty result stands for the root itself.
std::string cgroup_path(const std::filesystem::path& self_cgroup) {
  auto text = read_text_file(self_cgroup);
  if (!text) return {};
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("0::/")) return std::string(line.substr(4));
  }
  return {};
}

// Compares whole path components, not characters, so /sys/fs/cgroup2 does not count as lying
// within /sys/fs/cgroup.
bool within(const std::filesystem::path& dir, const std::filesystem::path& root) {
  auto d = dir.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++d) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (d == dir.end() || *d != *r) return false;
  }
  return true;
}

}  // namespace

// One counter for the process: holders charged to it compete for the same budget.
std::atomic<std::uint64_t>& reserved_model_memory() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// Takes the smallest of the system's available memory and the room in each cgroup from the
// process's own up to the root, since a limit on any ancestor applies as well. Nothing is returned
// when meminfo gives no figure.
std::optional<std::uint64_t> available_memory(const MemorySources& sources) {
  auto meminfo = read_text_file(sources.meminfo);
  if (!meminfo) return std::nullopt;
  auto available = meminfo_available(*meminfo);
  if (!available) return std::nullopt;

  const auto root = sources.cgroup_root.lexically_normal();
  auto dir = (root / cgroup_path(sources.self_cgroup)).lexically_normal();
  while (within(dir, root)) {
    auto max = read_number_file(dir / "memory.max");
    auto current = read_number_file(dir / "memory.current");
    // A level without a readable limit or usage does not narrow the result.
    if (max && current) {
      // With a limit of 1000, usage of 900 and 300 of inactive cache, 600 count as used and 400
      // are room. The min keeps the subtraction from wrapping, as the two files are read at
      // different moments.
      std::uint64_t used = *current - std::min(*current, inactive_file(dir));
      std::uint64_t room = used < *max ? *max - used : 0;
      available = std::min(*available, room);
    }
    auto parent = dir.parent_path();
    // The parent of a filesystem root is the root itself, so without this test the climb could not
    // end there.
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  return available;
}

// An eighth of what is available: 16 GiB give a budget of 2 GiB.
std::uint64_t response_memory_budget(std::optional<std::uint64_t> available) {
  return available ? *available / 8 : kFallbackBudget;
}

AppError response_memory_error() { return AppError::invalid("模型回复超出本机可安全处理的内存，未执行工具调用"); }

// ---- ResponseMemory --------------------------------------------------------------

ResponseMemory::ResponseMemory(ResponseMemory&& other) noexcept
    : counter_(other.counter_), budget_(other.budget_), reserved_(std::exchange(other.reserved_, 0)) {}

ResponseMemory& ResponseMemory::operator=(ResponseMemory&& other) noexcept {
  if (this != &other) {
    // The old reservation belongs to the old counter, so it must be given back before counter_ is
    // overwritten.
    reset();
    counter_ = other.counter_;
    budget_ = other.budget_;
    // The source is left with zero, so its destructor does not give the same bytes back again.
    reserved_ = std::exchange(other.reserved_, 0);
  }
  return *this;
}

ResponseMemory::~ResponseMemory() { reset(); }

// Only a snapshot: other holders may change the counter right after. To claim memory, call grow or
// grow_within, which test and add in one atomic step.
std::uint64_t ResponseMemory::room() const {
  auto current = counter_->load(std::memory_order_relaxed);
  return current < budget_ ? budget_ - current : 0;
}

// Takes all of n or nothing.
Result<void> ResponseMemory::grow(std::uint64_t n) {
  if (n == 0) return {};
  auto current = counter_->load(std::memory_order_relaxed);
  for (;;) {
    // The first test keeps current + n from wrapping around and seeming to fit. A failed exchange
    // reloads current, so the limit is tested again with the fresh value.
    if (current > kMax - n || current + n > budget_) return fail(response_memory_error());
    if (counter_->compare_exchange_weak(current, current + n, std::memory_order_relaxed)) break;
  }
  reserved_ += n;
  return {};
}

// Takes as much of wanted as fits, but fails below at_least. With a budget of 1000 and 900 in use,
// at_least 50 and wanted 200 yield 100. The caller must use the returned amount, not the one it
// asked for.
Result<std::uint64_t> ResponseMemory::grow_within(std::uint64_t at_least, std::uint64_t wanted) {
  wanted = std::max(wanted, at_least);
  if (wanted == 0) return std::uint64_t{0};
  auto current = counter_->load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t room = current < budget_ ? budget_ - current : 0;
    if (room < at_least) return fail(response_memory_error());
    std::uint64_t take = std::min(wanted, room);
    if (counter_->compare_exchange_weak(current, current + take, std::memory_order_relaxed)) {
      reserved_ += take;
      return take;
    }
  }
}

void ResponseMemory::release(std::uint64_t n) {
  // Never gives back more than this holder took, which would eat into other holders' charges or
  // wrap the counter.
  n = std::min(n, reserved_);
  if (n == 0) return;
  counter_->fetch_sub(n, std::memory_order_relaxed);
  reserved_ -= n;
}

// Guesses the size of the parsed tree from its punctuation without parsing. {"a":[1,2]} gives 1024
// for the brace and 128 each for the colon, the bracket and the comma, 1408 in all. Punctuation
// inside strings is skipped.
std::uint64_t json_structure_estimate(std::string_view text) {
  std::uint64_t estimate = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    char c = *p++;
    switch (c) {
      case '"': {
        // Skip the string literal; a backslash escapes the byte after it.
        while (p < end) {
          const void* hit = std::memchr(p, '"', static_cast<std::size_t>(end - p));
          const char* q = hit ? static_cast<const char*>(hit) : end;
          // Count the backslashes right before the quote: an odd run escapes it.
          const char* b = q;
          while (b > p && b[-1] == '\\') --b;
          // An unterminated string moves p to the end, which finishes both loops.
          p = q < end ? q + 1 : end;
          if (((q - b) & 1) == 0) break;
        }
        break;
      }
      case ',':
      case ':':
      case '[': estimate = sat_add(estimate, 128); break;
      case '{': estimate = sat_add(estimate, 1024); break;
      default: break;
    }
  }
  return estimate;
}

Result<ResponseMemory> ResponseMemory::json(std::atomic<std::uint64_t>& counter, std::uint64_t budget,
                                            std::string_view text) {
  ResponseMemory share(counter, budget);
  if (text.empty()) return share;
  // Twice the text's length pays for the strings, and the structure is added on top. The 11 bytes
  // of {"a":[1,2]} reserve 22 + 1408 = 1430.
  TVL_TRY(share.grow(sat_mul(2, text.size())));
  TVL_TRY(share.grow(json_structure_estimate(text)));  // a failure gives the first part back with `share`
  return share;
}

// ---- ResponseBuffer --------------------------------------------------------------

ResponseBuffer::ResponseBuffer(ResponseBuffer&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      memory_(std::move(other.memory_)) {}

ResponseBuffer& ResponseBuffer::operator=(ResponseBuffer&& other) noexcept {
  if (this != &other) {
    // Storage and charge of the old contents go together, before the members that describe them
    // are overwritten.
    release_storage();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    memory_ = std::move(other.memory_);
  }
  return *this;
}

// Keeps the charge in memory_ equal to capacity_, so every change of the one must come with the
// other.
Result<void> ResponseBuffer::extend(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > kMax - size_) return fail(response_memory_error());
  const std::size_t needed = size_ + bytes.size();
  if (needed > capacity_) {
    const std::uint64_t at_least = needed - capacity_;
    // Doubling keeps repeated small appends cheap. With capacity 100, size 90 and 20 new bytes,
    // at_least is 10 and wanted is 100. Near the budget's limit the buffer grows by less, down to
    // just what is needed.
    const std::uint64_t wanted = std::max<std::uint64_t>(sat_mul(2, capacity_), needed) - capacity_;
    const std::uint64_t growth = TVL_TRY(memory_.grow_within(at_least, wanted));
    const std::size_t new_capacity = capacity_ + growth;
    std::unique_ptr<char[]> fresh(new (std::nothrow) char[new_capacity]);
    if (!fresh) {
      // No storage came of this growth, so its charge goes back; the old contents stay as they
      // were.
      memory_.release(growth);
      return fail(response_memory_error());
    }
    if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
    data_ = std::move(fresh);
    capacity_ = new_capacity;
  }
  std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
  size_ = needed;
  return {};
}

void ResponseBuffer::release_storage() {
  data_.reset();
  size_ = 0;
  capacity_ = 0;
  memory_.reset();
}

// A small buffer is kept for the next line or event; one that a large event blew up is freed with
// its charge.
void ResponseBuffer::recycle() {
  if (capacity_ > kKeepBufferCapacity) release_storage();
  else clear();
}

// ---- texts -----------------------------------------------------------------------

std::uint64_t text_heap_size(const std::string& text) {
  // The capacity of an empty string is what fits inside the object itself. Strings no larger than
  // that use no heap and cost nothing.
  static const std::size_t in_place = std::string().capacity();
  return text.capacity() > in_place ? text.capacity() : 0;
}

// Appends with the growth charged beforehand, so the string's own reallocation never happens
// unseen. On failure text is unchanged.
Result<void> append_response_text(ResponseMemory& share, std::string& text, std::string_view piece) {
  if (piece.empty()) return {};
  if (piece.size() > text.max_size() - text.size()) return fail(response_memory_error());
  const std::size_t needed = text.size() + piece.size();
  if (needed <= text.capacity()) {
    text.append(piece);
    return {};
  }
  const std::uint64_t old_heap = text_heap_size(text);
  // Cannot wrap: needed is above the capacity here, and old_heap is at most the capacity. A text
  // still held in place has old_heap 0 and pays for its whole new storage.
  const std::uint64_t at_least = needed - old_heap;
  const std::uint64_t wanted = std::max<std::uint64_t>(sat_mul(2, old_heap), needed) - old_heap;
  const std::uint64_t growth = TVL_TRY(share.grow_within(at_least, wanted));
  const std::uint64_t target = old_heap + growth;

  std::string fresh;
  try {
    fresh.reserve(static_cast<std::size_t>(target));
  } catch (const std::exception&) {
    // Turns a failed allocation into the usual memory error and takes back the charge made for it.
    share.release(growth);
    return fail(response_memory_error());
  }
  // The library may round a small request up; charge what it really took.
  const std::uint64_t actual = text_heap_size(fresh);
  if (actual > target) {
    if (auto extra = share.grow(actual - target); !extra) {
      share.release(growth);
      return extra;
    }
  }
  // Neither append can reallocate, since the reserve covers both parts.
  fresh.append(text);
  fresh.append(piece);
  // The old storage's charge carries over to the new one, which `growth`
  // made up to its full size; `fresh` frees the old storage on return.
  text.swap(fresh);
  return {};
}

// Measures a value already built, by capacity and not by length, as that is what the heap holds.
// Numbers, booleans and null add nothing, since the slot of their array or object already counts
// for them.
std::uint64_t json_heap_estimate(const json::Value& value) {
  switch (value.type()) {
    case json::Type::Object: {
      std::uint64_t total = 1024;
      for (const auto& m : value.members()) {
        total = sat_add(total, 128);
        total = sat_add(total, m.key.capacity());
        total = sat_add(total, json_heap_estimate(m.value));
      }
      return total;
    }
    case json::Type::Array: {
      // Counts unused slots too; what the items own themselves is added below.
      std::uint64_t total = sat_mul(32, value.items().capacity());
      for (const auto& item : value.items()) total = sat_add(total, json_heap_estimate(item));
      return total;
    }
    case json::Type::String: return value.as_string().capacity();
    default: return 0;
  }
}

}  // namespace tvl::agent::sse
