// The history and MCP forms of resolution ids.
#include "mods/resolutions/history.h"

#include <algorithm>
#include <set>

#include "mods/resolutions/resolutions.h"

namespace tvl::sources::resolutions {
namespace {

// Checks and rewrites the JSON in which a resolution id travels between callers, the model and the
// download tasks. Inbound arguments are refused on the first irregularity, while history is
// rewritten as far as it can be read. scrub_model_history walks the messages in order, passing
// download calls to history_arguments and remembering resolve call ids until their tool results
// arrive. Game rules and the reading of old arguments come from the callbacks in
// DownloadTaskRecords.
constexpr std::string_view kInbound = "下载只接受 resolution_id 和可选的一个 gameId 或 gameName";

// Removes every member of that name, so a duplicate cannot survive the first match.
void erase_key(json::Value& object, std::string_view key) {
  std::erase_if(object.members(), [key](const json::Member& m) { return m.key == key; });
}

}  // namespace

Result<InboundDownload> inbound_download_request(const json::Value& arguments, const DownloadTaskRecords& records) {
  const auto refused = [] { return AppError::invalid(std::string(kInbound)).keyed("resolution.request_invalid", {}); };
  if (!arguments.is_object()) return fail(refused());
  // The views point into the member names of arguments, which outlives the set. Catching a
  // repeated key here means the find calls below cannot silently pick one of two values.
  std::set<std::string_view> keys;
  for (const auto& m : arguments.members()) {
    if (m.key != "resolution_id" && m.key != "gameId" && m.key != "gameName") return fail(refused());
    if (!keys.insert(m.key).second) return fail(refused());
  }
  const json::Value* id = arguments.find("resolution_id");
  if (!id || !id->is_string()) return fail(refused());
  InboundDownload out;
  out.resolution_id = TVL_TRY(resolution_id(id->as_string()));

  const json::Value* name = arguments.find("gameName");
  const json::Value* game_id = arguments.find("gameId");
  if (name) {
    // Both game fields together are refused in this branch, so the gameId branch runs only when
    // gameName is absent.
    if (!name->is_string() || game_id) return fail(refused());
    out.game = InboundGame{InboundGame::By::Name, name->as_string()};
  } else if (game_id) {
    if (!game_id->is_string()) return fail(refused());
    out.game = InboundGame{InboundGame::By::Id, game_id->as_string()};
  }
  if (out.game) TVL_TRY(records.validate_game(*out.game));
  return out;
}

// Rebuilds the arguments from parsed parts instead of editing the text, so nothing unrecognised is
// carried over. A classification of {"gameId":"7"} becomes {"gameId":"7","resolution_id":"..."}.
// An unset reader, a failed read and a malformed id all end in "{}".
std::string history_arguments(std::string_view text, const DownloadTaskRecords& records) {
  constexpr std::string_view kEmpty = "{}";
  if (!records.from_history) return std::string(kEmpty);
  auto args = records.from_history(text);
  if (!args) return std::string(kEmpty);
  auto id = resolution_id(args->resolution_id);
  if (!id || !args->classification.is_object()) return std::string(kEmpty);
  json::Value object = std::move(args->classification);
  object.set("resolution_id", json::Value(*id));
  auto written = json::to_canonical_text(object);
  return written ? std::move(*written) : std::string(kEmpty);
}

void scrub_model_history(std::vector<json::Value>& messages, const DownloadTaskRecords& records) {
  std::set<std::string> resolve_calls;
  for (auto& message : messages) {
    const json::Value* role = message.is_object() ? message.find("role") : nullptr;
    if (!role || !role->is_string()) continue;
    if (role->as_string() == "assistant") {
      // Tool results are matched only against the latest assistant message, so ids remembered from
      // an earlier turn are dropped even if this message has no calls.
      resolve_calls.clear();
      json::Value* calls = message.find("tool_calls");
      if (!calls || !calls->is_array()) continue;
      for (auto& call : calls->items()) {
        json::Value* function = call.is_object() ? call.find("function") : nullptr;
        const json::Value* name = function && function->is_object() ? function->find("name") : nullptr;
        if (!name || !name->is_string()) continue;
        if (name->as_string() == "download_mod") {
          const json::Value* arguments = function->find("arguments");
          // Missing or non-text arguments are treated as an empty text, so the call still has its
          // arguments replaced.
          const std::string text = arguments && arguments->is_string() ? arguments->as_string() : std::string();
          function->set("arguments", json::Value(history_arguments(text, records)));
        } else if (name->as_string() == "resolve_mod") {
          const json::Value* id = call.find("id");
          if (id && id->is_string()) resolve_calls.insert(id->as_string());
        }
      }
    } else if (role->as_string() == "tool") {
      const json::Value* call_id = message.find("tool_call_id");
      // erase returns the number of ids removed, so this one step both tests that the result
      // belongs to a resolve call and uses the id up.
      if (!call_id || !call_id->is_string() || !resolve_calls.erase(call_id->as_string())) continue;
      json::Value* content = message.find("content");
      if (!content || !content->is_string()) continue;
      auto parsed = json::parse(content->as_string());
      if (!parsed || !parsed->is_object()) continue;
      json::Value* download = parsed->find("download");
      if (!download || !download->is_object()) continue;
      // homepage_url can stand at two levels, in the preview and in the surrounding result, so it
      // is erased from both.
      erase_key(*download, "download_url");
      erase_key(*download, "homepage_url");
      erase_key(*parsed, "homepage_url");
      // The edits were made on a parsed copy; if writing it fails, the message keeps its former
      // content.
      if (auto written = json::to_text(*parsed)) *content = json::Value(std::move(*written));
    }
  }
}

}  // namespace tvl::sources::resolutions
