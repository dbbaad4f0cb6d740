// Server-sent events, split at any byte boundary within an event size limit.

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "mcp/protocol/protocol.h"

namespace tvl::mcp::protocol {

namespace {
AppError overflow(std::uint64_t max_event) {
  return AppError::other(sse_overflow_text(max_event))
      .keyed("mcp.http_response_too_large", {{"bytes", std::to_string(max_event)}});
}
}  // namespace

std::string sse_overflow_text(std::uint64_t max_event) {
  return fmt::format("SSE event exceeded the maximum size of {} bytes", max_event);
}

// Cuts the chunk into lines for line(). An unfinished tail waits in partial_ for the next call; a
// line that lies whole within one chunk is passed on as a view, without a copy.
Result<void> SseParser::push(std::string_view chunk, const std::function<bool(SseEvent)>& on_event) {
  std::size_t pos = 0;
  // A "\r\n" split over two chunks ends one line, not two.
  if (last_cr_ && !chunk.empty() && chunk.front() == '\n') pos = 1;
  last_cr_ = false;
  while (pos < chunk.size() && !stopped_) {
    // memchr for each line ending: far faster than find_first_of on long
    // data lines.
    const char* base = chunk.data() + pos;
    const std::size_t rest = chunk.size() - pos;
    const char* nl = static_cast<const char*>(std::memchr(base, '\n', rest));
    // The search for '\r' stops at the '\n' already found, so a hit here is the earlier ending: in
    // "a\rb\n" nl is at 3 and cr at 1, and the line is "a".
    const char* cr = static_cast<const char*>(std::memchr(base, '\r', nl ? static_cast<std::size_t>(nl - base) : rest));
    const char* hit = cr ? cr : nl;
    std::size_t end = hit ? pos + static_cast<std::size_t>(hit - base) : std::string_view::npos;
    if (end == std::string_view::npos) {
      // The limit covers the event's data so far plus the unfinished line. With max_ at 10, 4
      // bytes of data, 3 in partial_ and 4 arriving make 11 and fail before anything is copied.
      if (partial_.size() + (chunk.size() - pos) + current_.data.size() > max_)
        return std::unexpected(overflow(max_));
      partial_.append(chunk.substr(pos));
      return {};
    }
    std::string_view piece = chunk.substr(pos, end - pos);
    if (!partial_.empty()) {
      if (partial_.size() + piece.size() + current_.data.size() > max_)
        return std::unexpected(overflow(max_));
      partial_.append(piece);
      // Taken out first, so that partial_ is empty for the next line even if line() fails. A
      // moved-from string has unspecified content, hence the clear().
      std::string whole = std::move(partial_);
      partial_.clear();
      TVL_TRY(line(whole, on_event));
    } else {
      TVL_TRY(line(piece, on_event));
    }
    if (chunk[end] == '\r') {
      if (end + 1 < chunk.size()) {
        pos = chunk[end + 1] == '\n' ? end + 2 : end + 1;
      } else {
        last_cr_ = true;
        pos = end + 1;
      }
    } else {
      pos = end + 1;
    }
  }
  return {};
}

Result<void> SseParser::line(std::string_view l, const std::function<bool(SseEvent)>& on_event) {
  if (l.empty()) {
    if (has_data_ || !current_.id.empty() || current_.retry_ms) {
      SseEvent ev = std::move(current_);
      current_ = {};
      bool had_data = has_data_;
      has_data_ = false;
      // Each data line added its own '\n', and the last one is not part of the event: "data: a"
      // and "data: b" store "a\nb\n" and deliver "a\nb".
      if (had_data && !ev.data.empty() && ev.data.back() == '\n') ev.data.pop_back();
      if (!on_event(std::move(ev))) stopped_ = true;
    }
    return {};
  }
  if (l.front() == ':') return {};
  std::string_view field = l, value;
  if (auto colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    // Only one space belongs to the syntax; a second one is kept as data.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (current_.data.size() + value.size() + 1 > max_) return std::unexpected(overflow(max_));
    current_.data.append(value);
    current_.data.push_back('\n');
    has_data_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) current_.id = std::string(value);
  } else if (field == "event") {
    current_.event = std::string(value);
  } else if (field == "retry") {
    std::uint64_t ms = 0;
    // The whole value must be a number that fits 64 bits: "3000" is taken, while "3s" leaves p
    // short of the end and is ignored.
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec == std::errc() && p == value.data() + value.size() && !value.empty()) current_.retry_ms = ms;
  }
  return {};
}

}  // namespace tvl::mcp::protocol
