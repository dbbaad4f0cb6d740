// Server-sent events, the streamed and the buffered reply.

#include <cstring>
#include <limits>
#include <unordered_set>

#include <fmt/core.h>

#include "agent/sse/sse.h"
#include "agent/sse/text_impl.h"

namespace tvl::agent::sse {

namespace {

using detail::kMax;
using detail::sat_add;

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF),
// with a word-at-a-time pass over ASCII, which is nearly all of an event
// stream.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // ASCII bytes have the top bit clear, so one mask over eight bytes accepts them together. The
    // test looks at each byte alone, so byte order does not matter, and memcpy makes the load
    // valid at an unaligned address. The last seven bytes or fewer go through the single-byte path
    // below.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len = 0;
    // These bounds apply to the second byte only; later bytes need just the 10xxxxxx form. For E4
    // BD A0 the length is 3, BD lies within 80..BF and A0 passes the mask, so p moves on by three.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // E0 80..9F would be an overlong form of a two-byte character.
      if (c == 0xE0) lo = 0xA0;
      // ED A0..BF would encode the surrogates, U+D800 to U+DFFF.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // F0 80..8F would be an overlong form of a three-byte character.
      if (c == 0xF0) lo = 0x90;
      // F4 90 and above would pass U+10FFFF.
      if (c == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte, C0, C1 or F5..FF cannot start a character.
      return false;
    }
    // This has to come before p[1] is read: a character cut off by the end of the text is invalid,
    // and the reads below rely on len bytes being there.
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += len;
  }
  return true;
}

using detail::is_space;

using detail::trim;

// A missing object, a missing key and a value of another type all give null, so callers treat
// "content": null like no content. The pointer leads into the object and is good only while that
// object lives.
const std::string* string_member(const json::Value* object, std::string_view key) {
  if (!object) return nullptr;
  const auto* v = object->find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// ---- the buffered reply's records ----------------------------------------------

struct Function {
  std::string name;
  std::string arguments;
};
struct Call {
  std::string id;
  std::string type;
  Function function;
};
struct Message {
  std::string role;
  // Optional because a reply made of tool calls may have no text; from_buffered_json turns a
  // missing content into an empty string.
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::optional<std::vector<Call>> tool_calls;
};
struct Choice {
  // Stays 0 when the reply leaves the index out, which then passes the index check in
  // from_buffered_json.
  std::uint64_t index = 0;
  std::string finish_reason;
  Message message;
  std::optional<json::Value> error;
};
struct Response {
  // Empty when "choices" is missing or null. That is not a read failure here, so that an error
  // object without choices can still be read and reported.
  std::optional<Choice> choice;
  std::optional<json::Value> usage;
  std::optional<json::Value> error;
};

Result<void> json_read(json::Node in, Function& out) {
  json::ObjectReader r(in, "Function", json::Unknown::Ignore);
  r.required("name", out.name).required("arguments", out.arguments);
  return r.finish();
}
Result<void> json_read(json::Node in, Call& out) {
  json::ObjectReader r(in, "Call", json::Unknown::Ignore);
  r.required("id", out.id).required("type", out.type).required("function", out.function);
  return r.finish();
}
// Both reasoning fields are read because services differ in the name; from_buffered_json prefers
// reasoning_content when both are there.
Result<void> json_read(json::Node in, Message& out) {
  json::ObjectReader r(in, "Message", json::Unknown::Ignore);
  r.required("role", out.role)
      .optional("content", out.content)
      .optional("reasoning_content", out.reasoning_content)
      .optional("reasoning", out.reasoning)
      .optional("tool_calls", out.tool_calls);
  return r.finish();
}
Result<void> json_read(json::Node in, Choice& out) {
  json::ObjectReader r(in, "Choice", json::Unknown::Ignore);
  r.optional("index", out.index)
      .required("finish_reason", out.finish_reason)
      .required("message", out.message)
      .optional("error", out.error);
  return r.finish();
}
Result<void> json_read(json::Node in, Response& out) {
  json::ObjectReader r(in, "Response", json::Unknown::Ignore);
  // A reply carries exactly one choice: several would be alternatives the
  // agent cannot pick from, none is no reply at all.
  r.optional_with("choices", [&out](json::Node n) -> Result<void> {
    // Leaves out.choice empty and lets the caller decide, whereas an empty array fails on the
    // count below.
    if (n->is_null()) return {};
    std::size_t count = 0;
    Choice first;
    // Only the first element is read into a record. The others are just counted, so the error can
    // tell the real number: three choices give "invalid length 3".
    TVL_TRY(json::read_items(n, "a sequence of one choice", [&](json::Node element) -> Result<void> {
      if (count++ == 0) return json::read_into(element, first);
      return {};
    }));
    if (count != 1) return fail(json::custom_error(fmt::format("invalid length {}, expected one choice", count)));
    out.choice = std::move(first);
    return {};
  });
  r.optional("usage", out.usage).optional("error", out.error);
  return r.finish();
}

}  // namespace

// ---- ToolCall ----------------------------------------------------------------------

json::Value ToolCall::as_json() const {
  json::Value function = json::Value::object();
  function.add("name", name);
  // The arguments go out as the JSON text the model wrote, held in a string, not as a nested
  // object.
  function.add("arguments", arguments);
  json::Value call = json::Value::object();
  call.add("id", id);
  call.add("type", "function");
  call.add("function", std::move(function));
  return call;
}

// ---- Completion --------------------------------------------------------------------

Result<void> Completion::set_finish_reason(std::string_view reason) {
  // The new reason is charged and built aside first, so a failed charge leaves the old reason and
  // its charge untouched. Only then is the old one's heap given back. A later event replaces the
  // reason; it does not append to it.
  std::string fresh;
  TVL_TRY(append_response_text(memory_, fresh, reason));
  if (finish_reason_) memory_.release(text_heap_size(*finish_reason_));
  finish_reason_ = std::move(fresh);
  return {};
}

// Usage is replaced, not summed: the last event that carries one wins. The old reserve is given
// back first, so the new value need not fit beside it.
Result<void> Completion::set_usage(json::Value usage) {
  memory_.release(usage_reserve_);
  usage_reserve_ = 0;
  const std::uint64_t estimate = json_heap_estimate(usage);
  if (auto grown = memory_.grow(estimate); !grown) {
    // The old value's charge is already gone, so the value must go too; otherwise it would be held
    // without being counted.
    usage_.reset();
    return grown;
  }
  usage_reserve_ = estimate;
  usage_ = std::move(usage);
  return {};
}

// A call arrives in pieces that share an index. The first piece creates the entry and later ones
// extend it: arguments of {"a": and then 1} become {"a":1}. Pieces of different calls may be
// interleaved.
Result<void> Completion::add_tool_call_fragment(const json::Value& entry) {
  const auto* index = entry.find("index");
  if (!index || index->type() != json::Type::Unsigned) return fail(AppError::invalid("tool_calls index 无效"));
  auto it = tool_calls_.find(index->as_unsigned());
  if (it == tool_calls_.end()) {
    // Charged before the entry is inserted, so a refused reservation adds no entry. The texts
    // inside the call are charged separately as they grow.
    TVL_TRY(memory_.grow(kToolCallReserve));
    it = tool_calls_.emplace(index->as_unsigned(), ToolCall{}).first;
  }
  ToolCall& call = it->second;
  // The first id that is not empty is kept and repeats are ignored, unlike name and arguments,
  // whose pieces are joined.
  if (const auto* id = string_member(&entry, "id"); id && !id->empty() && call.id.empty())
    TVL_TRY(append_response_text(memory_, call.id, *id));
  const auto* function = entry.find("function");
  if (const auto* name = string_member(function, "name")) TVL_TRY(append_response_text(memory_, call.name, *name));
  if (const auto* arguments = string_member(function, "arguments"))
    TVL_TRY(append_response_text(memory_, call.arguments, *arguments));
  return {};
}

// Takes the joined data of one event, adds it to the completion and returns what is new as a
// delta. The delta has a charge of its own, so fresh text counts twice until the delta is gone.
Result<Delta> Completion::accept(std::string_view data) {
  if (done_) return fail(AppError::invalid("SSE 在结束后继续发送数据"));
  Delta delta(ResponseMemory(memory_.counter(), memory_.budget()));
  if (trim(data) == "[DONE]") {
    done_ = true;
    return delta;
  }
  // Reserved before parsing, so that an event too large for the budget is refused before its tree
  // is built. The share is given back when the function returns.
  auto parse_share = TVL_TRY(ResponseMemory::json(memory_.counter(), memory_.budget(), data));
  auto value = TVL_TRY(json::parse(data));
  // Checked before the shape of the event, since an error object need not look like a normal
  // event.
  if (const auto* envelope = provider_error_envelope(value))
    return fail(provider_error(kStreamErrorLabel, value, envelope));
  if (!value.is_object()) return fail(AppError::invalid("模型流事件必须为 JSON 对象"));
  const auto* choices = value.find("choices");
  if (choices && !choices->is_null() && !choices->is_array())
    return fail(AppError::invalid("模型流事件的 choices 不是数组"));

  // Handled outside the loop over choices, because usage may come in an event whose choices are
  // empty or null.
  if (auto* usage = value.find("usage"); usage && !usage->is_null()) TVL_TRY(set_usage(std::move(*usage)));

  if (choices && choices->is_array()) {
    for (const auto& choice : choices->items()) {
      // Other choices are alternatives that were not asked for (n = 1).
      if (const auto* index = choice.find("index");
          index && index->type() == json::Type::Unsigned && index->as_unsigned() != 0)
        continue;
      const auto* piece = choice.find("delta");
      if (const auto* content = string_member(piece, "content")) {
        TVL_TRY(append_response_text(memory_, content_, *content));
        TVL_TRY(delta.append_text(*content));
      }
      // The second name is only a fallback. An event carrying the same thought under both names
      // adds it once.
      const std::string* reasoning = string_member(piece, "reasoning_content");
      if (!reasoning) reasoning = string_member(piece, "reasoning");
      if (reasoning) {
        TVL_TRY(append_response_text(memory_, reasoning_, *reasoning));
        TVL_TRY(delta.append_reasoning(*reasoning));
      }
      if (const auto* calls = piece ? piece->find("tool_calls") : nullptr; calls && calls->is_array())
        for (const auto& entry : calls->items()) TVL_TRY(add_tool_call_fragment(entry));
      if (const auto* reason = string_member(&choice, "finish_reason")) TVL_TRY(set_finish_reason(*reason));
    }
  }
  return delta;
}

// Tool calls may run only after this succeeds: the stream must have ended, the finish reason must
// agree with the calls present, and each call must be complete.
Result<void> Completion::validate() const {
  if (!done_) return fail(AppError::invalid("模型流意外断开，工具不会执行"));
  const std::string_view reason = finish_reason_ ? std::string_view(*finish_reason_) : std::string_view("缺失");
  // The reason and the calls must match both ways: "stop" with calls and "tool_calls" without any
  // are both refused. Any other reason, such as "length", means that the reply is unfinished.
  if (reason == "stop") {
    if (!tool_calls_.empty()) return fail(AppError::invalid("工具调用未完整结束"));
  } else if (reason == "tool_calls") {
    if (tool_calls_.empty()) return fail(AppError::invalid("工具调用未完整结束"));
  } else {
    return fail(AppError::invalid(fmt::format("模型回复未完整结束，工具不会执行 (finish_reason = {})", reason))
                    .keyed("model.reply_unfinished", {{"reason", std::string(reason)}}));
  }
  // The views point into the ids held by tool_calls_, which does not change during this const
  // method.
  std::unordered_set<std::string_view> ids;
  for (const auto& [index, call] : tool_calls_) {
    if (call.id.empty() || call.id.size() > 256 || call.name.empty() || call.name.size() > 128 ||
        !ids.insert(call.id).second)
      return fail(AppError::invalid("工具调用缺少或重复 ID/名称"));
    // The arguments are parsed only to prove that they form a JSON object; the result is dropped
    // and its reservation ends with each turn of the loop.
    auto share = TVL_TRY(ResponseMemory::json(memory_.counter(), memory_.budget(), call.arguments));
    auto arguments = TVL_TRY(json::parse(call.arguments));
    if (!arguments.is_object()) return fail(AppError::invalid("工具参数必须为 JSON 对象"));
  }
  return {};
}

Result<std::vector<ToolCall>> Completion::calls() const {
  TVL_TRY(validate());
  std::vector<ToolCall> out;
  out.reserve(tool_calls_.size());
  for (const auto& [index, call] : tool_calls_) out.push_back(call);
  return out;
}

// Gives the whole reply as one delta, in the form that accept produces for streamed events.
Result<Delta> Completion::buffered_delta() const {
  Delta delta(ResponseMemory(memory_.counter(), memory_.budget()));
  TVL_TRY(delta.append_text(content_));
  TVL_TRY(delta.append_reasoning(reasoning_));
  return delta;
}

Result<Completion> Completion::from_buffered_json(std::string_view body, std::atomic<std::uint64_t>& counter,
                                                  std::uint64_t budget, ReplyCheck check) {
  // Covers the parse and, once adjusted below, the finished completion. An early return gives it
  // back through the destructor.
  auto share = TVL_TRY(ResponseMemory::json(counter, budget, body));
  Response response;
  if (auto read = json::read_text(body, [&response](json::Node in) { return json::read_into(in, response); });
      !read) {
    // Not a reply; maybe an error object in a shape of the service's own.
    if (auto plain = json::parse(body); plain)
      if (const auto* envelope = provider_error_envelope(*plain))
        return fail(provider_error(kReplyErrorLabel, *envelope, envelope));
    return fail(std::move(read).error());
  }
  // Comes before the choices check, so that a reply holding just an error shows the service's
  // message and not a complaint about missing choices.
  if (response.error) return fail(provider_error(kReplyErrorLabel, *response.error, &*response.error));
  if (!response.choice) return fail(AppError::invalid("模型回复缺少 choices"));
  Choice& choice = *response.choice;
  if (choice.index != 0 || choice.message.role != "assistant")
    return fail(AppError::invalid("模型回复不是预期的助手消息"));
  if (choice.finish_reason == "error" && choice.error)
    return fail(provider_error(kReplyErrorLabel, *choice.error, &*choice.error));

  // Starts without a charge. The strings are moved in from the parsed records, and share still
  // pays for them.
  Completion c(counter, budget);
  Message& message = choice.message;
  c.content_ = std::move(message.content).value_or(std::string());
  if (message.reasoning_content) c.reasoning_ = std::move(*message.reasoning_content);
  else if (message.reasoning) c.reasoning_ = std::move(*message.reasoning);
  c.finish_reason_ = std::move(choice.finish_reason);
  c.usage_ = std::move(response.usage);
  if (message.tool_calls) {
    // The buffered calls are numbered by their position, 0, 1, 2, because Call reads no index.
    std::uint64_t index = 0;
    for (auto& call : *message.tool_calls) {
      // ReplyCheck::Ended lets other types through; ToolCall keeps no type, so the difference is
      // lost from here on.
      if (call.type != "function" && check == ReplyCheck::Whole) return fail(AppError::invalid("不支持的工具调用类型"));
      c.tool_calls_.emplace(index++, ToolCall{std::move(call.id), std::move(call.function.name),
                                              std::move(call.function.arguments)});
    }
  }

  // The parse reservation becomes the charge of what the completion keeps.
  std::uint64_t size = c.usage_ ? json_heap_estimate(*c.usage_) : 0;
  // Recorded separately so that a later set_usage gives back exactly the usage part of the charge.
  c.usage_reserve_ = size;
  size = sat_add(size, text_heap_size(c.content_));
  size = sat_add(size, text_heap_size(c.reasoning_));
  size = sat_add(size, text_heap_size(*c.finish_reason_));
  for (const auto& [i, call] : c.tool_calls_) {
    size = sat_add(size, kToolCallReserve);
    size = sat_add(size, text_heap_size(call.id));
    size = sat_add(size, text_heap_size(call.name));
    size = sat_add(size, text_heap_size(call.arguments));
  }
  // With 5000 bytes reserved and 1200 kept, 3800 go back. The charge grows instead when the kept
  // strings have more capacity than was reserved.
  if (size > share.reserved()) TVL_TRY(share.grow(size - share.reserved()));
  else share.release(share.reserved() - size);
  c.memory_ = std::move(share);
  c.done_ = true;
  // This caller gets the reply as it came, without the checks on finish reason, tool calls and
  // empty content.
  if (check == ReplyCheck::Ended) return c;
  TVL_TRY(c.validate());
  if (c.tool_calls_.empty() && c.content_.empty()) return fail(AppError::invalid("模型未返回回复正文或工具调用"));
  return c;
}

// ---- SseDecoder --------------------------------------------------------------------

Result<void> SseDecoder::take_line(std::string_view line, Completion& completion,
                                   const runtime::CancellationToken& token, std::optional<std::string_view> api_key,
                                   const DeltaSink& sink, bool& finished) {
  // Checked on whole lines, not on chunks, since a chunk may end in the middle of a character.
  if (!valid_utf8(line)) return fail(AppError::invalid("SSE UTF-8 无效"));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.empty()) {
    // A blank line ends an event, but with no data line before it, as after a comment, there is
    // nothing to hand over.
    if (!has_data_) return {};
    // The data lines were checked one by one and are joined by line feeds,
    // so the event's data is valid UTF-8 as well.
    if (token.is_cancelled()) return fail(AppError::cancelled());
    // accept reads straight from the buffer, so data_ may be recycled only after it has returned.
    auto delta = completion.accept(data_.view());
    // The error text may echo the request, so the key is redacted before it leaves the decoder.
    if (!delta) return fail(completion_error(delta.error(), api_key));
    // An event with only usage, a finish reason or tool call pieces yields no text, and the sink
    // is not called for it.
    if (!delta->empty() && sink) TVL_TRY(sink(std::move(*delta)));
    data_.recycle();
    has_data_ = false;
    if (completion.done()) finished = true;
    return {};
  }

  if (line.starts_with("data:")) {
    // Lines "data: a" and "data: b" become "a\nb". The flag is needed beside the buffer because a
    // "data:" line with no value still counts as data.
    if (has_data_) TVL_TRY(data_.extend("\n"));
    std::string_view value = line.substr(5);
    // Only one space belongs to the field syntax; further spaces are part of the value.
    if (value.starts_with(' ')) value.remove_prefix(1);
    TVL_TRY(data_.extend(value));
    has_data_ = true;
  }
  // Comments, event names, ids, retry hints and unknown fields say nothing
  // about the reply.
  return {};
}

Result<void> SseDecoder::push(std::string_view chunk, Completion& completion, const runtime::CancellationToken& token,
                              std::optional<std::string_view> api_key, const DeltaSink& sink) {
  while (!chunk.empty()) {
    const void* hit = std::memchr(chunk.data(), '\n', chunk.size());
    // The unfinished line waits in line_ for the next chunk. Of "data: a\n\nda", two lines are
    // taken and "da" is kept.
    if (!hit) return line_.extend(chunk);
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(hit) - chunk.data()) + 1;
    std::string_view line = chunk.substr(0, length);
    chunk.remove_prefix(length);
    // Only a line split across chunks is copied into line_; a line lying whole in the chunk is
    // read in place.
    if (!line_.empty()) {
      TVL_TRY(line_.extend(line));
      line = line_.view();
    }
    bool finished = false;
    auto taken = take_line(line, completion, token, api_key, sink, finished);
    // Done before the result is looked at, so a failed line does not stay in the buffer. The view
    // in line must not be used after this.
    line_.recycle();
    if (!taken) return taken;
    if (finished) return {};  // whatever follows "[DONE]" is not part of the reply
  }
  return {};
}

// Drops a half-received line or event along with the storage and its charge.
void SseDecoder::release() {
  line_.release_storage();
  data_.release_storage();
  has_data_ = false;
}

}  // namespace tvl::agent::sse
