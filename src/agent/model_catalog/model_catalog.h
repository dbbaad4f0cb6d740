#pragma once
// tvl::agent::model_catalog — what is known about a configured chat model:
// its context window, the reasoning-effort levels it accepts, and the model
// ids a service offers.
//
// Owns:
//  * `fetch_json`, the one bounded JSON GET of this module (8 MiB, a time
//    limit for the whole exchange, fixed failure texts after a label);
//  * the sources of a context window, asked in this order: the service's own
//    model list (GET base URL + "/models"), a built-in table, and the public
//    catalog of model limits; `WindowResolver` caches the first and the last
//    in memory (900 s for an answer, 60 s for a failure) and never fails;
//  * the reasoning levels of a model from the public catalog
//    (`lookup_reasoning`);
//  * the operations behind the model commands of the settings page:
//    `list_agent_models` (a service's model ids) and
//    `get_agent_model_metadata` (reasoning levels of given ids). Neither
//    caches anything; each makes exactly one request once its arguments pass.
//
// Remote addresses are the constants below; every operation that reaches one
// takes an `Endpoints` whose defaults are those constants, so that tests point
// them at a server on 127.0.0.1.
//
// Threads: every operation blocks its calling thread for its requests (run
// them on the blocking pool). `WindowResolver` is shared by all turns: its
// service list has one mutex, held only to find, move or add an entry and
// never across a request, and released before a cell is locked; each cache
// cell has a mutex held for the whole of its load, so concurrent resolutions
// of the same service and key wait for one request and share its answer.
// Order: service list, then a cell; never two cells at once. Snapshots are
// immutable and shared by reference count.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "platform/runtime/cancellation.h"
#include "store/settings/settings.h"

namespace tvl::agent::model_catalog {

// ---- fixed addresses and numbers ------------------------------------------------

inline constexpr std::string_view kDeepseekApiUrl = "https://api.deepseek.com";
inline constexpr std::string_view kOpenaiApiUrl = "https://api.openai.com/v1";
// The application's own gateway: the default base URL of the settings.
inline constexpr std::string_view kModelGatewayUrl = settings::kModelGatewayUrl;
// The public catalog of model limits. Its host is a deployment value (define
// TVL_MODEL_CATALOG_URL); the default names no real host, so an unconfigured
// build falls back to the built-in windows instead of asking a stranger.
#ifndef TVL_MODEL_CATALOG_URL
#define TVL_MODEL_CATALOG_URL "https://catalog.tolvane.invalid/llm-metadata/api/all.json"
#endif
inline constexpr std::string_view kModelCatalogUrl = TVL_MODEL_CATALOG_URL;
// The environment variable that, when set and not empty, replaces
// kModelCatalogUrl for the process: a mirror of the deployment's, and the
// test run's closed loopback port, so that no test asks the public host.
inline constexpr std::string_view kCatalogUrlVariable = "TVL_MODEL_CATALOG_URL";

// The catalog address of this process (kCatalogUrlVariable, else
// kModelCatalogUrl), read once.
std::string_view process_catalog_url();

struct Endpoints {
  std::string deepseek_api_url{kDeepseekApiUrl};
  std::string model_gateway_url{kModelGatewayUrl};
  std::string openai_api_url{kOpenaiApiUrl};
  std::string model_catalog_url{process_catalog_url()};
};

inline constexpr std::uint64_t kBuiltinWindow = 1ull << 20;
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kResolverTimeout{2000};
inline constexpr std::chrono::milliseconds kCommandTimeout{12000};
inline constexpr std::chrono::seconds kDataLifetime{900};
inline constexpr std::chrono::seconds kFailureLifetime{60};
inline constexpr std::size_t kServiceListCapacity = 32;

inline constexpr std::string_view kModelListLabel = "读取模型列表";
inline constexpr std::string_view kCatalogLabel = "读取 BaseLLM 模型元数据";

// ---- records ---------------------------------------------------------------------

// One model of the public catalog. Other keys are ignored.
struct CatalogModel {
  bool has_limit = false;                   // "limit" was an object
  std::optional<json::Value> limit_context; // "limit"."context", any value
  std::optional<std::vector<json::Value>> reasoning_options;
};

// One provider of the public catalog; "models" is required.
struct Provider {
  std::optional<std::string> api;
  std::map<std::string, CatalogModel> models;
};

// Provider id to provider, in byte order of the ids.
using Catalog = std::map<std::string, Provider>;

// Readers of the catalog's records (unknown keys ignored, null optional
// members absent, a provider without "models" refused).
Result<void> json_read(json::Node in, CatalogModel& out);
Result<void> json_read(json::Node in, Provider& out);

// {"id": …, "reasoningLevels": [...]}.
struct ModelMetadata {
  std::string id;
  std::vector<settings::ReasoningEffort> reasoning_levels;
  bool operator==(const ModelMetadata&) const = default;
};
void json_write(json::Writer& w, const ModelMetadata& value);

// Model id to its window as a service's list reports it (none when the list
// gives none or disagrees with itself).
using ServiceWindows = std::map<std::string, std::optional<std::uint64_t>>;

// ---- fetching ----------------------------------------------------------------------

// GETs `url` within `timeout` (body included), with "Bearer <key>" when a
// key is given, reads at most kMaxBodyBytes and hands the parsed body to
// `read`. Failures are Other with the label followed by "失败，请检查网络和
// API 地址" (no answer), "失败 (HTTP <code> <reason>)" (a status outside
// 2xx; redirects are not followed), "中断" (the body broke off or timed out),
// "失败，响应超过大小限制" or "失败，响应格式无效" (not JSON, or `read`
// refused it); Cancelled when the token fires.
Result<void> fetch_json(std::string_view url, std::optional<std::string_view> api_key, std::string_view label,
                        std::chrono::milliseconds timeout, const runtime::CancellationToken& token,
                        const std::function<Result<void>(const json::Value&)>& read);

// The service's model list as windows: invalid ids and, when a key is sent,
// ids that contain the key are left out.
Result<ServiceWindows> service_models(std::string_view base_url, std::optional<std::string_view> api_key,
                                      std::chrono::milliseconds timeout, const runtime::CancellationToken& token);

// The public catalog, without a key, labelled kCatalogLabel.
Result<Catalog> load_catalog(std::string_view catalog_url, std::chrono::milliseconds timeout,
                             const runtime::CancellationToken& token);

// ---- windows and levels ----------------------------------------------------------------

// The built-in table: the DeepSeek models on their own API and the flash
// model on the gateway have 2^20 tokens. Exact, case-sensitive ids.
std::optional<std::uint64_t> known_window(const Endpoints& endpoints, std::string_view base_url,
                                          std::string_view model_id);

// The smallest positive integer among "limit"."context", "context_window",
// "context_length", "max_context_length", "max_context_tokens" and
// "max_model_len" of one model-list element.
std::optional<std::uint64_t> native_window(const json::Value& element);

// The catalog's entries for a model: those of providers whose API URL is the
// base URL (or the base URL is it + "/v1"); else provider P's model M for an
// id "P/M"; else, with `any_provider`, every provider's entry of that id.
std::vector<const CatalogModel*> catalog_models(const Catalog& catalog, const Endpoints& endpoints,
                                                std::string_view base_url, std::string_view model_id,
                                                bool any_provider);

// The one "limit"."context" all matching entries agree on (any provider only
// for the gateway).
std::optional<std::uint64_t> lookup_window(const Catalog& catalog, const Endpoints& endpoints,
                                           std::string_view base_url, std::string_view model_id);

// The levels every matching entry offers (any provider), or none when the
// catalog does not know the id.
std::optional<ModelMetadata> lookup_reasoning(const Catalog& catalog, const Endpoints& endpoints,
                                              std::string_view base_url, std::string_view model_id);

// The "effort" levels of one entry, sorted none … ultra, without repeats.
std::vector<settings::ReasoningEffort> reasoning_levels(const CatalogModel& model);

// ---- the resolver ------------------------------------------------------------------------

class WindowResolver {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::array<std::uint8_t, 32>;

  struct Options {
    Endpoints endpoints;
    // The clock of cache expiry. Empty: the steady clock.
    std::function<Clock::time_point()> now;
    // The HMAC key that tags API keys in the service list. Empty: 32 bytes
    // of the system's secure random source. None: API keys are not tagged
    // and the model lists of keyed services are not cached.
    std::function<std::optional<Key>()> draw_key;
  };

  WindowResolver() : WindowResolver(Options{}) {}
  explicit WindowResolver(Options options);

  // The window of the model: the service's list, else the built-in table,
  // else (with a catalog URL) the catalog. Never fails: every failure is no
  // window (and a cached failure for 60 s). An invalid model id sends no
  // request. A cancelled resolution leaves the cell it was loading as it was.
  std::optional<std::uint64_t> resolve(std::string_view base_url, std::string_view model_id,
                                       std::optional<std::string_view> api_key,
                                       std::optional<std::string_view> catalog_url,
                                       const runtime::CancellationToken& token) const;

  // Entries in the service list (at most kServiceListCapacity).
  std::size_t service_entries() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process's resolver (created on first use) with the catalog at
// process_catalog_url(). `base_url` is the normalized base URL.
std::optional<std::uint64_t> resolve_context_window(std::string_view base_url, std::string_view model_id,
                                                    std::optional<std::string_view> api_key,
                                                    const runtime::CancellationToken& token);

// ---- model commands --------------------------------------------------------------------

// A service's valid model ids, ascending in byte order, without repeats;
// with a key, ids that contain it are left out. One GET of
// `base_url` + "/models" within 12 s.
Result<std::vector<std::string>> list(std::string_view base_url, std::optional<std::string_view> api_key,
                                      const runtime::CancellationToken& token);

// `list` of the normalized base URL with the given key; without one (absent
// or empty), with the saved key when the URL names the saved service
// (trailing "/" ignored), else with none.
Result<std::vector<std::string>> list_agent_models(const settings::Settings& settings, std::string_view base_url,
                                                   std::optional<std::string_view> api_key,
                                                   const runtime::CancellationToken& token);

// The reasoning levels of each id the catalog knows, in the order asked.
// One catalog download, even for no ids.
Result<std::vector<ModelMetadata>> reasoning_metadata_from(const Endpoints& endpoints, std::string_view base_url,
                                                           std::span<const std::string> model_ids,
                                                           const runtime::CancellationToken& token);

// Normalizes the base URL and checks every id (Invalid "模型元数据查询参数无效"
// before any request), then reasoning_metadata_from.
Result<std::vector<ModelMetadata>> get_agent_model_metadata(std::string_view base_url,
                                                            std::span<const std::string> model_ids,
                                                            const runtime::CancellationToken& token,
                                                            const Endpoints& endpoints = {});

}  // namespace tvl::agent::model_catalog
