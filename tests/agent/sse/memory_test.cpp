// The memory budget: what the machine can spare, and the holders that charge
// every byte of a reply to it.

#include <gtest/gtest.h>

#include <thread>

#include "agent/sse/sse.h"
#include "test_support.h"

namespace {

namespace sse = tvl::agent::sse;
using tvl::error::Kind;

// The exact detail text a refusal must carry. Both the ResponseMemory and the append_response_text
// tests compare with it, so rewording the message in the code means changing it here too.
constexpr std::string_view kMemoryMessage = "模型回复超出本机可安全处理的内存，未执行工具调用";

// A fake /proc and /sys/fs/cgroup laid out in a temporary directory.
struct FakeSystem {
  tvl::test::TempDir dir;
  // The order matters: the meminfo file first, then the process's own cgroup file, then the root
  // of the cgroup tree.
  sse::MemorySources sources() const {
    return {dir / "meminfo", dir / "self_cgroup", dir / "cgroup"};
  }
  // Cases write nested paths such as cgroup/a/b/memory.max while the test creates only cgroup/
  // itself, so this relies on write_file making the folders in between.
  void file(std::string_view rel, std::string_view text) const { tvl::test::write_file(dir / rel, text); }
};

// The answer is the smallest of MemAvailable in bytes and the room at each cgroup level from the
// process's own up to the root. Room is memory.max less usage, and usage is memory.current less
// inactive_file, not below zero.
TEST(AvailableMemory, ReadsMeminfoAndEveryCgroupLevel) {
  struct Case {
    const char* name;
    std::string meminfo;
    // When empty, the file is not written at all, which stands for a process without a readable
    // cgroup entry.
    std::string self_cgroup;
    std::vector<std::pair<std::string, std::string>> files;  // under cgroup/
    // nullopt means the amount is unknown, which differs from 0, meaning that nothing is left.
    std::optional<std::uint64_t> expected;
  };
  // 8388608 kB is 8 GiB, more than the room any cgroup in the table leaves, so a smaller expected
  // value can only come from a cgroup.
  const std::string mem8g = "MemTotal: 16000000 kB\nMemAvailable:    8388608 kB\n";
  // Worked values: 536870912 - 402653184 leaves 134217728. With a parent, 600000 - 100000 = 500000
  // beats the child's 1000000. With cache, usage is 990000 - 700000 = 290000, so 710000 of 1000000
  // is free. 2^54 kB times 1024 would be 2^64, one past the largest 64-bit value, so that line is
  // refused, while one kB less still fits.
  const Case cases[] = {
      {"meminfo only", mem8g, "", {}, 8388608ull * 1024},
      {"no MemAvailable line", "MemTotal: 1 kB\nMemFree: 5 kB\n", "", {}, std::nullopt},
      {"plus sign accepted", "MemAvailable: +4 kB\n", "", {}, 4096},
      {"sign alone unusable", "MemAvailable: + kB\n", "", {}, std::nullopt},
      {"garbage unusable, later line used", "MemAvailable: 12x kB\nMemAvailable: 3 kB\n", "", {}, 3072},
      {"2^54 kB refused", "MemAvailable: 18014398509481984 kB\n", "", {}, std::nullopt},
      {"just below 2^54 kB", "MemAvailable: 18014398509481983 kB\n", "", {}, 18014398509481983ull * 1024},
      {"cgroup limits the process",
       mem8g,
       "1:name=systemd:/x\n0::/app.slice/tvl\n",
       {{"app.slice/tvl/memory.max", "536870912\n"}, {"app.slice/tvl/memory.current", "402653184\n"}},
       134217728},
      {"level reading max imposes nothing",
       mem8g,
       "0::/a\n",
       {{"a/memory.max", "max\n"}, {"a/memory.current", "100\n"}},
       8388608ull * 1024},
      {"current above max leaves nothing",
       mem8g,
       "0::/a\n",
       {{"a/memory.max", "1000\n"}, {"a/memory.current", "2000\n"}},
       0},
      {"parent level is tighter",
       mem8g,
       "0::/a/b\n",
       {{"a/b/memory.max", "1000000\n"},
        {"a/b/memory.current", "0\n"},
        {"a/memory.max", "600000\n"},
        {"a/memory.current", "100000\n"}},
       500000},
      {"root level counts too",
       mem8g,
       "0::/a\n",
       {{"memory.max", "5000\n"}, {"memory.current", "1000\n"}},
       4000},
      // Page cache the kernel can drop is room: a cgroup whose cache fills
      // its limit must not refuse every reply.
      {"inactive page cache is room",
       mem8g,
       "0::/a\n",
       {{"a/memory.max", "1000000\n"},
        {"a/memory.current", "990000\n"},
        {"a/memory.stat", "anon 100000\nfile 890000\ninactive_file 700000\nactive_file 190000\n"}},
       710000},
      {"inactive above current clamps at zero usage",
       mem8g,
       "0::/a\n",
       {{"a/memory.max", "1000\n"}, {"a/memory.current", "10\n"}, {"a/memory.stat", "inactive_file 50\n"}},
       1000},
      {"path escaping the root stops the walk",
       mem8g,
       "0::/../../outside\n",
       {{"memory.max", "5000\n"}, {"memory.current", "1000\n"}},
       8388608ull * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so limits written for one case cannot tighten the next.
    FakeSystem sys;
    sys.file("meminfo", c.meminfo);
    if (!c.self_cgroup.empty()) sys.file("self_cgroup", c.self_cgroup);
    std::filesystem::create_directories(sys.dir / "cgroup");
    for (const auto& [rel, text] : c.files) sys.file("cgroup/" + rel, text);
    // Compares whole optionals, so an unknown amount and a known 0 do not pass for each other.
    EXPECT_EQ(sse::available_memory(sys.sources()), c.expected);
  }
}

// A known amount is divided by eight: 8 GiB gives 1 GiB, and 134217728 gives 16777216. An unknown
// amount gives the fixed fallback of 128 MiB.
TEST(AvailableMemory, BudgetIsAnEighthOrTheFallback) {
  EXPECT_EQ(sse::response_memory_budget(8388608ull * 1024), 1073741824ull);
  EXPECT_EQ(sse::response_memory_budget(134217728), 16777216ull);
  EXPECT_EQ(sse::response_memory_budget(std::nullopt), 134217728ull);
  // Zero is a known amount, so it yields a budget of 0 and not the fallback.
  EXPECT_EQ(sse::response_memory_budget(0), 0ull);
  FakeSystem sys;
  sys.file("meminfo", "MemTotal: 1 kB\n");
  // The two functions chained: a meminfo without MemAvailable reads as unknown, and unknown turns
  // into the fallback.
  EXPECT_EQ(sse::response_memory_budget(sse::available_memory(sys.sources())), 134217728ull);
  // An unreadable meminfo file is also reported as unknown instead of as zero bytes.
  EXPECT_FALSE(sse::available_memory({sys.dir / "missing", {}, {}}));
  // The real machine answers something sensible.
  auto real = sse::available_memory();
  // Reads the real system files, so this part needs a machine whose meminfo has a usable
  // MemAvailable line.
  ASSERT_TRUE(real);
  EXPECT_GT(*real, 0u);
}

// The counter is shared by all holders, while each holder remembers only its own share. The budget
// is checked against the counter, and a holder gives back its share when it is destroyed.
TEST(ResponseMemory, GrowsAndReleasesAgainstTheCounter) {
  std::atomic<std::uint64_t> counter{0};
  {
    sse::ResponseMemory a(counter, 100);
    ASSERT_TRUE(a.grow(60));
    EXPECT_EQ(counter.load(), 60u);
    sse::ResponseMemory b(counter, 100);
    // Two replies in flight are refused together as soon as their sum would
    // pass the budget, even though each alone fits.
    auto refused = b.grow(41);
    // 60 is already held, so 41 more would make 101 against a budget of 100.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Invalid);
    EXPECT_EQ(refused.error().detail(), kMemoryMessage);
    // A refused growth must leave the share untouched; otherwise the holder would later give back
    // bytes it never got.
    EXPECT_EQ(b.reserved(), 0u);
    // 60 + 40 is exactly 100: the budget itself may be reached, only passing it is refused.
    ASSERT_TRUE(b.grow(40));
    EXPECT_EQ(counter.load(), 100u);
    // Growing by nothing succeeds even with the budget full.
    EXPECT_TRUE(b.grow(0));
    EXPECT_FALSE(b.grow(1));
    // b keeps 25 of its 40 bytes, so the counter falls from 100 to 85.
    b.release(15);
    EXPECT_EQ(counter.load(), 85u);
    sse::ResponseMemory moved = std::move(a);
    // The share moves without touching the counter. If the source still held its 60, both
    // destructors would give them back and the counter would be wrong.
    EXPECT_EQ(a.reserved(), 0u);
    EXPECT_EQ(moved.reserved(), 60u);
    EXPECT_EQ(counter.load(), 85u);
  }
  // At the end of the scope b gave back 25 and moved gave back 60, while the emptied a added
  // nothing.
  EXPECT_EQ(counter.load(), 0u);

  sse::ResponseMemory huge(counter, UINT64_MAX);
  // With the budget at UINT64_MAX a wrapped sum would look small enough: UINT64_MAX - 1 plus 2
  // wraps to 0. The check has to notice the overflow itself.
  ASSERT_TRUE(huge.grow(UINT64_MAX - 1));
  EXPECT_FALSE(huge.grow(2));  // overflow of the counter is a refusal, not a wrap
  huge.reset();
  EXPECT_EQ(counter.load(), 0u);
}

TEST(ResponseMemory, ConcurrentReservationsNeverPassTheBudget) {
  std::atomic<std::uint64_t> counter{0};
  constexpr std::uint64_t kBudget = 10'000;
  std::atomic<std::uint64_t> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Made anew in each round, so its destructor returns the 700 bytes before the next round
        // begins.
        sse::ResponseMemory share(counter, kBudget);
        if (share.grow(700)) {
          // Read while this thread still holds its share, so the sample includes it.
          auto now = counter.load();
          auto old = peak.load();
          // A failed exchange reloads old with the present peak, so the loop ends once this thread
          // has stored its value or another has stored one at least as high.
          while (now > old && !peak.compare_exchange_weak(old, now)) {
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), kBudget);
  // With every holder gone, anything but zero would mean a release that was lost or made twice.
  EXPECT_EQ(counter.load(), 0u);
}

// A parse is charged twice the text's length plus an estimate for the structure the text will
// unfold into.
TEST(ResponseMemory, ParseReservation) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t structure;  // besides twice the length
  };
  // The sums come out as 1024 for an opened object and 128 for each opened array, comma and colon
  // outside strings. The first text has 11 characters, so its whole charge is 22 + 1408 = 1430.
  const Case cases[] = {
      {"object with array", R"({"a":[1,2]})", 1024 + 128 + 128 + 128},
      {"structure inside strings is not counted", R"(["{,:[", "\"{"])", 128 + 128},
      {"escaped backslash ends the string", R"(["\\",{}])", 128 + 128 + 1024},
      {"scalar", "12", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> counter{0};
    EXPECT_EQ(sse::json_structure_estimate(c.text), c.structure);
    auto share = sse::ResponseMemory::json(counter, 1 << 20, c.text);
    ASSERT_TRUE(share);
    EXPECT_EQ(share->reserved(), 2 * c.text.size() + c.structure);
    EXPECT_EQ(counter.load(), 2 * c.text.size() + c.structure);
  }
  std::atomic<std::uint64_t> counter{0};
  auto empty = sse::ResponseMemory::json(counter, 0, "");
  ASSERT_TRUE(empty);
  // An empty text costs nothing, so it passes even with a budget of 0.
  EXPECT_EQ(empty->reserved(), 0u);
  // Refusing the structure part gives the first part back.
  auto refused = sse::ResponseMemory::json(counter, 30, R"({"a":1})");
  // The text has 7 characters, so the first 14 bytes fit into 30, but the 1152 for its structure
  // do not.
  EXPECT_FALSE(refused);
  EXPECT_EQ(counter.load(), 0u);
}

// With 10 bytes held and 5 more to store, capacity doubles to 20 if the budget allows, else it
// takes what is left as long as 15 is reached, else the call fails.
TEST(ResponseBuffer, GrowsGeometricallyThenExactlyToTheRoomLeft) {
  struct Case {
    const char* name;
    std::uint64_t budget_left_after_first;  // room once 10 bytes are held
    bool fits;
    std::size_t capacity;
  };
  const Case cases[] = {
      {"plenty of room doubles", 1000, true, 20},
      {"exactly ten left doubles", 10, true, 20},
      {"five left grows to fifteen", 5, true, 15},
      {"fewer than five fails", 4, false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> counter{0};
    // The first ten bytes use up the 10, which leaves exactly the case's room for the second
    // extend.
    sse::ResponseBuffer buffer(counter, 10 + c.budget_left_after_first);
    ASSERT_TRUE(buffer.extend("0123456789"));
    // The first growth takes the needed size without rounding up; the later numbers depend on
    // that.
    EXPECT_EQ(buffer.capacity(), 10u);
    EXPECT_EQ(buffer.reserved(), 10u);
    auto more = buffer.extend("abcde");
    EXPECT_EQ(more.has_value(), c.fits);
    EXPECT_EQ(buffer.capacity(), c.capacity);
    // The charge follows capacity, not length: 20 for 15 bytes after doubling. A budget of 20 is
    // enough for it, so the old and new storage are not both counted during the growth.
    EXPECT_EQ(buffer.reserved(), c.capacity);
    EXPECT_EQ(counter.load(), c.capacity);
    // A refused extend leaves the earlier bytes readable.
    EXPECT_EQ(buffer.view(), c.fits ? "0123456789abcde" : "0123456789");
  }
}

// Recycling empties the buffer. Storage up to kKeepBufferCapacity stays allocated, and so stays
// charged; larger storage is freed and its charge returned.
TEST(ResponseBuffer, RecycleKeepsSmallStorageAndDropsLarge) {
  std::atomic<std::uint64_t> counter{0};
  sse::ResponseBuffer buffer(counter, 1 << 20);
  ASSERT_TRUE(buffer.extend(std::string(100, 'x')));
  buffer.recycle();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.capacity(), 100u);
  EXPECT_EQ(counter.load(), 100u);
  // One byte past the limit for storage that is kept, so this recycle has to free it.
  ASSERT_TRUE(buffer.extend(std::string(sse::kKeepBufferCapacity + 1, 'y')));
  buffer.recycle();
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(counter.load(), 0u);
  // A buffer whose storage was dropped can be filled again.
  ASSERT_TRUE(buffer.extend("z"));
  {
    sse::ResponseBuffer moved = std::move(buffer);
    // Storage and charge move together; the source must end up with neither.
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(moved.view(), "z");
  }
  EXPECT_EQ(counter.load(), 0u);
}

// Only a string's heap storage is charged, so the share has to equal text_heap_size after each
// append, whether the append succeeded or was refused.
TEST(ResponseText, ChargesHeapStorageBeforeGrowing) {
  std::atomic<std::uint64_t> counter{0};
  {
    sse::ResponseMemory share(counter, 1000);
    std::string text;
    ASSERT_TRUE(sse::append_response_text(share, text, "short"));
    EXPECT_EQ(share.reserved(), 0u);  // fits in place
    ASSERT_TRUE(sse::append_response_text(share, text, std::string(200, 'a')));
    EXPECT_EQ(text.size(), 205u);
    EXPECT_EQ(share.reserved(), sse::text_heap_size(text));
    EXPECT_GE(text.capacity(), 205u);
    ASSERT_TRUE(sse::append_response_text(share, text, std::string(300, 'b')));
    EXPECT_EQ(share.reserved(), sse::text_heap_size(text));
    EXPECT_LE(counter.load(), 1000u);
    const std::string before = text;
    // 505 bytes are held and 1000 more cannot fit a budget of 1000, whatever the growth step.
    auto refused = sse::append_response_text(share, text, std::string(1000, 'c'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), kMemoryMessage);
    EXPECT_EQ(text, before);  // nothing changed
    EXPECT_EQ(share.reserved(), sse::text_heap_size(text));
  }
  EXPECT_EQ(counter.load(), 0u);

  // Doubling is cut to what the budget has left, but a growth that fits is
  // never refused.
  sse::ResponseMemory share(counter, 700);
  std::string text;
  // Far more than twice the in-place capacity, so the growth is to the needed 400 exactly.
  ASSERT_TRUE(sse::append_response_text(share, text, std::string(400, 'a')));
  EXPECT_EQ(text.capacity(), 400u);
  ASSERT_TRUE(sse::append_response_text(share, text, std::string(100, 'b')));
  // 500 bytes are needed and doubling would ask for 800; the budget of 700 cuts that down, and the
  // whole 700 is then charged.
  EXPECT_EQ(text.capacity(), 700u);
  EXPECT_EQ(counter.load(), 700u);
}

// The estimate measures a value already parsed. It uses capacities instead of lengths, so the
// expected sum is built from the parsed value itself and does not assume how a library rounds
// them.
TEST(JsonHeapEstimate, CountsContainersAndStrings) {
  auto v = tvl::json::parse(R"({"ab":[1,"xyz"],"c":null})");
  ASSERT_TRUE(v);
  const auto& items = v->find("ab")->items();
  // The fixed cost of the one object; the members are added below.
  std::uint64_t expected = 1024;
  // The first member: 128 for the entry, its key, 32 for each array slot including spare ones, and
  // the storage of the string "xyz". The number 1 adds nothing beyond its slot.
  expected += 128 + v->members()[0].key.capacity() + 32 * items.capacity() + items[1].as_string().capacity();
  // A null value adds only the entry and its key.
  expected += 128 + v->members()[1].key.capacity();
  EXPECT_EQ(sse::json_heap_estimate(*v), expected);
  // A bare number owns no heap storage, so it is estimated at 0.
  EXPECT_EQ(sse::json_heap_estimate(tvl::json::Value(5)), 0u);
}

}  // namespace
