/*
 * Lower-cases UTF-8 text, with a short path for pure ASCII that needs no tables. Other text is
 * first decoded into units, because the sigma rule has to look at neighbours on both sides. The
 * units are then mapped in turn: sigma by context, then the multi-character table, then the single
 * table, and otherwise unchanged. The lookups are binary searches, so they depend on the tables
 * staying sorted.
 */
#include <algorithm>

#include "base/utf8/utf8.h"
#include <vector>

#include "files/archive/case_fold_impl.h"

namespace tvl::archive::detail {

namespace {

// Finds the first range that starts beyond `cp`; the one before it is the sole candidate, which
// holds only while the ranges are sorted and do not overlap.
bool in_ranges(const CodeRange* ranges, std::size_t count, char32_t cp) {
  const CodeRange* end = ranges + count;
  const CodeRange* it = std::upper_bound(ranges, end, cp, [](char32_t v, const CodeRange& r) { return v < r.first; });
  if (it == ranges) return false;
  --it;
  return cp >= it->first && cp <= it->last;
}

bool cased(char32_t cp) { return in_ranges(kCasedRanges, kCasedRangesCount, cp); }
bool ignorable(char32_t cp) { return in_ranges(kCaseIgnorableRanges, kCaseIgnorableRangesCount, cp); }

struct Unit {
  char32_t cp;
  bool valid;
  std::string_view bytes;  // the original bytes, for invalid sequences
};

std::vector<Unit> decode(std::string_view s) {
  std::vector<Unit> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // A length of 0 marks a byte that cannot start a sequence; the bound keeps a lead byte near
    // the end from reading past the text.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) {
      // One byte is given up, not the whole attempted sequence, so what follows gets its own
      // chance: C3 41 yields an invalid C3 and then a valid "A".
      out.push_back({0, false, s.substr(i, 1)});
      ++i;
      continue;
    }
    out.push_back({cp, true, s.substr(i, len)});
    i += len;
  }
  return out;
}

void append(std::string& out, char32_t cp) { utf8::append(out, cp); }

// Capital sigma is final when a cased letter precedes it and none follows
// (case-ignorable characters skipped on both sides).
bool final_sigma(const std::vector<Unit>& units, std::size_t i) {
  std::size_t j = i;
  bool before = false;
  while (j > 0) {
    --j;
    if (units[j].valid && ignorable(units[j].cp)) continue;
    // An invalid byte is neither ignorable nor cased, so it ends the search like any uncased
    // character would.
    before = units[j].valid && cased(units[j].cp);
    break;
  }
  if (!before) return false;
  for (std::size_t k = i + 1; k < units.size(); ++k) {
    if (units[k].valid && ignorable(units[k].cp)) continue;
    return !(units[k].valid && cased(units[k].cp));
  }
  return true;
}

}  // namespace

std::string full_lowercase(std::string_view text) {
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }

  const auto units = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    if (!u.valid) {
      out.append(u.bytes);
      continue;
    }
    if (u.cp == 0x03A3) {
      append(out, final_sigma(units, i) ? 0x03C2 : 0x03C3);
      continue;
    }
    // The multi-character table is asked first, so an entry there wins over one in the single
    // table.
    const CaseExpansion* mend = kLowerMulti + kLowerMultiCount;
    const CaseExpansion* m =
        std::lower_bound(kLowerMulti, mend, u.cp, [](const CaseExpansion& e, char32_t v) { return e.from < v; });
    if (m != mend && m->from == u.cp) {
      for (unsigned k = 0; k < m->length; ++k) append(out, m->to[k]);
      continue;
    }
    const CaseMapping* send = kLowerSingle + kLowerSingleCount;
    const CaseMapping* s =
        std::lower_bound(kLowerSingle, send, u.cp, [](const CaseMapping& e, char32_t v) { return e.from < v; });
    append(out, (s != send && s->from == u.cp) ? s->to : u.cp);
  }
  return out;
}

}  // namespace tvl::archive::detail

namespace tvl::archive {
std::string full_lowercase(std::string_view text) { return detail::full_lowercase(text); }
}  // namespace tvl::archive
