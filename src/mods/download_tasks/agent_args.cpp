/*
 * Splits one flat JSON object into transfer, classification and foreign keys, and writes the three
 * parts back as text. Reading goes through read_parts, which knows the transfer type only through
 * the overloads of `take` and `complete`; to_text uses `write` in the same way. from_text stops
 * after the split, while parse and from_history also pass the result through validated(). The last
 * function hands these rules to the resolutions as callbacks.
 */
#include "mods/download_tasks/agent_args.h"

#include <algorithm>

#include <fmt/format.h>

namespace tvl::download_tasks {
namespace {

AppError bad_arguments() { return AppError::invalid("下载参数无效；只接受该工具所列字段及公开项目页"); }

// Which transfer keys were read. Per record: `take` reads a key of the
// record's own (true when it was one), `complete` proves every key came,
// `write` puts them first into an object.
struct Seen {
  // `a` stands for a record's first key (resolution_id, url or work_id), `b` only for file_id.
  bool a = false;
  bool b = false;
};

// The flag, not the target's value, tells a repeat, so a second occurrence fails even when the
// first held a default such as 0.
Result<void> read_once(json::Node value, bool& seen, std::string_view key, auto& target) {
  if (seen) return fail(json::custom_error(fmt::format("duplicate field `{}`", key)));
  seen = true;
  return json::read_into(value, target);
}

// Three outcomes: false leaves the key to the next part, true means it was read, and an error
// means the key is the record's own but repeated or unreadable.
Result<bool> take(std::string_view key, json::Node value, ResolutionTransfer& t, Seen& seen) {
  if (key != "resolution_id") return false;
  TVL_TRY(read_once(value, seen.a, key, t.resolution_id));
  return true;
}
Result<bool> take(std::string_view key, json::Node value, WebTransfer& t, Seen& seen) {
  if (key != "url") return false;
  TVL_TRY(read_once(value, seen.a, key, t.url));
  return true;
}
// Only a JSON number: read_into takes no number written as text.
Result<bool> take(std::string_view key, json::Node value, AttachmentTransfer& t, Seen& seen) {
  if (key == "work_id") {
    TVL_TRY(read_once(value, seen.a, key, t.work_id));
    return true;
  }
  if (key == "file_id") {
    TVL_TRY(read_once(value, seen.b, key, t.file_id));
    return true;
  }
  return false;
}

Result<void> complete(const ResolutionTransfer&, const Seen& seen) {
  if (!seen.a) return fail(json::custom_error("missing field `resolution_id`"));
  return {};
}
Result<void> complete(const WebTransfer&, const Seen& seen) {
  if (!seen.a) return fail(json::custom_error("missing field `url`"));
  return {};
}
// An id that never came looks like a real 0 in the record, so only the flags can prove it. With
// both missing, work_id is the one reported.
Result<void> complete(const AttachmentTransfer&, const Seen& seen) {
  if (!seen.a) return fail(json::custom_error("missing field `work_id`"));
  if (!seen.b) return fail(json::custom_error("missing field `file_id`"));
  return {};
}

// The names written here must stay those that `take` reads, or written arguments no longer read
// back.
void write(json::Writer& w, const ResolutionTransfer& t) { w.field("resolution_id", t.resolution_id); }
void write(json::Writer& w, const WebTransfer& t) { w.field("url", t.url); }
void write(json::Writer& w, const AttachmentTransfer& t) { w.field("work_id", t.work_id).field("file_id", t.file_id); }

std::optional<std::string>* classification_slot(std::string_view key, ClassificationInput& c) {
  if (key == "gameId") return &c.game_id;
  if (key == "gameName") return &c.game_name;
  if (key == "author") return &c.author;
  if (key == "projectPage") return &c.project_page;
  return nullptr;
}

// Every key of the object to exactly one part: the transfer first, then the
// classification, the rest into `other`.
template <typename Transfer>
Result<AgentDownloadArgs<Transfer>> read_parts(json::Node in) {
  if (!in->is_object()) return fail(json::invalid_type(in, "a map"));
  AgentDownloadArgs<Transfer> out;
  Seen seen;
  bool classification_seen[4] = {};
  TVL_TRY(json::read_entries(in, "a map", [&](const std::string& key, json::Node value) -> Result<void> {
    if (TVL_TRY(take(key, value, out.transfer, seen))) return {};
    if (auto* slot = classification_slot(key, out.classification)) {
      // `index` picks the duplicate flag. Each name known to classification_slot must also be in
      // kClassificationKeys: a missing one would give index 4, past the end of the flags.
      const auto index = static_cast<std::size_t>(
          std::find(std::begin(kClassificationKeys), std::end(kClassificationKeys), key) -
          std::begin(kClassificationKeys));
      return read_once(value, classification_seen[index], key, *slot);
    }
    json::Value v;
    TVL_TRY(json::read_into(value, v));
    // A repeated foreign key is no error; the last value stays.
    out.other.insert_or_assign(key, std::move(v));
    return {};
  }));
  // Checked after the whole object was read, so the keys may come in any order.
  TVL_TRY(complete(out.transfer, seen));
  return out;
}

}  // namespace

template <typename Transfer>
Result<AgentDownloadArgs<Transfer>> AgentDownloadArgs<Transfer>::parse(const json::Value& arguments) {
  auto read = read_parts<Transfer>(json::Node(arguments));
  if (!read) return fail(bad_arguments());
  auto checked = std::move(*read).validated();
  if (!checked) return fail(bad_arguments());
  return std::move(*checked);
}

template <typename Transfer>
Result<AgentDownloadArgs<Transfer>> AgentDownloadArgs<Transfer>::from_text(std::string_view text) {
  // The callback can only report success or failure, so the value leaves through this optional.
  // The dereference below relies on read_text having run the callback whenever it succeeds.
  std::optional<AgentDownloadArgs> out;
  TVL_TRY(json::read_text(text, [&out](json::Node in) -> Result<void> {
    out = TVL_TRY(read_parts<Transfer>(in));
    return {};
  }));
  return std::move(*out);
}

template <typename Transfer>
std::optional<AgentDownloadArgs<Transfer>> AgentDownloadArgs<Transfer>::from_history(std::string_view text) {
  auto read = from_text(text);
  if (!read) return std::nullopt;
  return std::move(*read).validated();
}

// Consumes the arguments, hence the calls on a moved value. The transfer values are not examined,
// and a missing game passes, since only the form of present fields is checked.
template <typename Transfer>
std::optional<AgentDownloadArgs<Transfer>> AgentDownloadArgs<Transfer>::validated() && {
  if (!other.empty() || !classification.validate_metadata()) return std::nullopt;
  return std::move(*this);
}

// Foreign keys are written too, so text read by from_text loses none:
// {"x":1,"url":"u","author":"a"} comes back as {"url":"u","author":"a","x":1}.
template <typename Transfer>
Result<std::string> AgentDownloadArgs<Transfer>::to_text() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write(w, transfer);
  if (classification.game_id) w.field("gameId", *classification.game_id);
  if (classification.game_name) w.field("gameName", *classification.game_name);
  if (classification.author) w.field("author", *classification.author);
  if (classification.project_page) w.field("projectPage", *classification.project_page);
  for (const auto& [key, value] : other) w.field(key, value);
  w.end_object();
  TVL_TRY(w.finish());
  return out;
}

// The member templates are defined in this file only, so each transfer type needs its
// instantiation here, its extern line in the header and its own `take`, `complete` and `write`.
template struct AgentDownloadArgs<ResolutionTransfer>;

sources::resolutions::DownloadTaskRecords resolution_records() {
  namespace res = sources::resolutions;
  res::DownloadTaskRecords records;
  records.validate_game = [](const res::InboundGame& game) -> Result<void> {
    // Only the field the game was given by is set; the absent ones pass the check untested.
    ClassificationInput input;
    if (game.by == res::InboundGame::By::Id) input.game_id = game.value;
    else input.game_name = game.value;
    return input.validate_metadata();
  };
  records.from_history = [](std::string_view text) -> std::optional<res::HistoryArgs> {
    auto args = AgentDownloadArgs<ResolutionTransfer>::from_history(text);
    if (!args) return std::nullopt;
    // Handed over as a plain JSON value with absent fields left out. A failed conversion counts as
    // unusable history, like arguments that do not read.
    auto classification = json::to_value(args->classification);
    if (!classification) return std::nullopt;
    return res::HistoryArgs{std::move(args->transfer.resolution_id), std::move(*classification)};
  };
  return records;
}
template struct AgentDownloadArgs<WebTransfer>;
template struct AgentDownloadArgs<AttachmentTransfer>;

}  // namespace tvl::download_tasks
