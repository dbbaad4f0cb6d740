// The bounded JSON fetch, the model-list and catalog readers, and the pure
// lookups of windows and reasoning levels.

#include <algorithm>

#include <fmt/core.h>

#include "agent/model_catalog/model_catalog.h"
#include "agent/model_catalog/text_impl.h"
#include "platform/http/http.h"
#include "base/url/url.h"

namespace tvl::agent::model_catalog {

namespace {

using detail::trim_slashes;

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// One element of a model list: its id and the element itself, whose other
// members may carry a window.
struct ServiceModel {
  std::string id;
  const json::Value* element = nullptr;
};

Result<std::vector<ServiceModel>> read_service_models(const json::Value& root) {
  std::vector<ServiceModel> models;
  json::ObjectReader r(root, "ServiceModels", json::Unknown::Ignore);
  r.required_with("data", [&models](json::Node data) {
    return json::read_items(data, "a sequence", [&models](json::Node element) -> Result<void> {
      ServiceModel m;
      json::ObjectReader er(element, "ServiceModel", json::Unknown::Ignore);
      er.required("id", m.id);
      TVL_TRY(er.finish());
      m.element = &element.value();
      models.push_back(std::move(m));
      return {};
    });
  });
  TVL_TRY(r.finish());
  return models;
}

// Whether the id may be shown or cached: a service that echoes the caller's
// key inside a model id must not get it onto the page or into the cache.
bool keeps_id(const std::string& id, std::optional<std::string_view> api_key) {
  if (!settings::valid_model_id(id)) return false;
  if (api_key && !api_key->empty() && id.find(*api_key) != std::string::npos) return false;
  return true;
}

std::optional<std::uint64_t> positive_integer(const json::Value* v) {
  if (!v || v->type() != json::Type::Unsigned || v->as_unsigned() == 0) return std::nullopt;
  return v->as_unsigned();
}

const std::string_view kLevelNames[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};

std::optional<settings::ReasoningEffort> level_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i)
    if (kLevelNames[i] == name) return static_cast<settings::ReasoningEffort>(i);
  return std::nullopt;
}

}  // namespace

// ---- records -----------------------------------------------------------------------

Result<void> json_read(json::Node in, CatalogModel& out) {
  json::ObjectReader r(in, "CatalogModel", json::Unknown::Ignore);
  r.optional_with("limit", [&out](json::Node limit) -> Result<void> {
    if (limit->is_null()) return {};
    json::ObjectReader lr(limit, "Limits", json::Unknown::Ignore);
    lr.optional("context", out.limit_context);
    TVL_TRY(lr.finish());
    out.has_limit = true;
    return {};
  });
  r.optional("reasoning_options", out.reasoning_options);
  return r.finish();
}

Result<void> json_read(json::Node in, Provider& out) {
  json::ObjectReader r(in, "Provider", json::Unknown::Ignore);
  r.optional("api", out.api).required("models", out.models);
  return r.finish();
}

void json_write(json::Writer& w, const ModelMetadata& value) {
  w.begin_object().field("id", value.id).field("reasoningLevels", value.reasoning_levels).end_object();
}

// ---- fetching ------------------------------------------------------------------------

Result<void> fetch_json(std::string_view url, std::optional<std::string_view> api_key, std::string_view label,
                        std::chrono::milliseconds timeout, const runtime::CancellationToken& token,
                        const std::function<Result<void>(const json::Value&)>& read) {
  // The label is one of the catalog's fixed sentences, so the window renders it in its language too.
  auto failed = [label](std::string_view ending, std::string_view key,
                        std::vector<std::pair<std::string, std::string>> args = {}) {
    args.emplace_back("label", std::string(label));
    return fail(AppError::other(fmt::format("{}{}", label, ending)).keyed(key, std::move(args)));
  };
  http::Client client;
  http::Request request;
  request.url = std::string(url);
  request.total_timeout = timeout;
  if (api_key) request.header("Authorization", fmt::format("Bearer {}", *api_key), true);

  bool head_seen = false;
  int status = 0;
  bool too_large = false;
  std::string body;
  auto result = client.stream(
      request,
      [&](const http::ResponseHead& head) -> Result<http::Flow> {
        head_seen = true;
        status = head.status;
        return status >= 200 && status <= 299 ? http::Flow::Continue : http::Flow::Stop;
      },
      [&](std::string_view piece) -> Result<http::Flow> {
        if (piece.size() > kMaxBodyBytes - body.size()) {
          too_large = true;
          return http::Flow::Stop;
        }
        body.append(piece);
        return http::Flow::Continue;
      },
      token);
  if (!result) {
    if (result.error().is(error::Kind::Cancelled)) return fail(AppError::cancelled());
    if (head_seen) return failed("中断", "model.fetch_interrupted");
    return failed("失败，请检查网络和 API 地址", "model.fetch_unreachable");
  }
  if (status < 200 || status > 299)
    return failed(fmt::format("失败 (HTTP {} {})", status, reason_phrase(status)), "model.fetch_status",
                  {{"status", std::to_string(status)}, {"reason", std::string(reason_phrase(status))}});
  if (too_large) return failed("失败，响应超过大小限制", "model.fetch_too_large");
  auto value = json::parse(body);
  if (!value || !read(*value)) return failed("失败，响应格式无效", "model.fetch_invalid");
  return {};
}

Result<ServiceWindows> service_models(std::string_view base_url, std::optional<std::string_view> api_key,
                                      std::chrono::milliseconds timeout, const runtime::CancellationToken& token) {
  ServiceWindows windows;
  const std::string url = std::string(trim_slashes(base_url)) + "/models";
  TVL_TRY(fetch_json(url, api_key, kModelListLabel, timeout, token, [&](const json::Value& root) -> Result<void> {
    auto models = TVL_TRY(read_service_models(root));
    for (const auto& m : models) {
      if (!keeps_id(m.id, api_key)) continue;
      auto window = native_window(*m.element);
      auto [it, inserted] = windows.emplace(m.id, window);
      // A list that names one model twice with different windows is not
      // trusted for either.
      if (!inserted && it->second != window) it->second.reset();
    }
    return {};
  }));
  return windows;
}

Result<Catalog> load_catalog(std::string_view catalog_url, std::chrono::milliseconds timeout,
                             const runtime::CancellationToken& token) {
  Catalog catalog;
  TVL_TRY(fetch_json(catalog_url, std::nullopt, kCatalogLabel, timeout, token,
                     [&](const json::Value& root) { return json::read_into(json::Node(root), catalog); }));
  return catalog;
}

Result<std::vector<std::string>> list(std::string_view base_url, std::optional<std::string_view> api_key,
                                      const runtime::CancellationToken& token) {
  std::vector<std::string> ids;
  const std::string url = std::string(trim_slashes(base_url)) + "/models";
  TVL_TRY(fetch_json(url, api_key, kModelListLabel, kCommandTimeout, token,
                     [&](const json::Value& root) -> Result<void> {
                       auto models = TVL_TRY(read_service_models(root));
                       for (auto& m : models)
                         if (keeps_id(m.id, api_key)) ids.push_back(std::move(m.id));
                       return {};
                     }));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// ---- windows and levels --------------------------------------------------------------

std::optional<std::uint64_t> known_window(const Endpoints& endpoints, std::string_view base_url,
                                          std::string_view model_id) {
  const std::string_view base = trim_slashes(base_url);
  const std::string_view deepseek = trim_slashes(endpoints.deepseek_api_url);
  const bool on_deepseek = base == deepseek || (base.size() == deepseek.size() + 3 && base.starts_with(deepseek) &&
                                                base.ends_with("/v1"));
  if (on_deepseek && (model_id == "deepseek-chat" || model_id == "deepseek-reasoner" ||
                      model_id == "deepseek-v4-flash" || model_id == "deepseek/deepseek-v4-flash"))
    return kBuiltinWindow;
  if (base == trim_slashes(endpoints.model_gateway_url) &&
      (model_id == "deepseek-v4-flash" || model_id == "deepseek/deepseek-v4-flash"))
    return kBuiltinWindow;
  return std::nullopt;
}

std::optional<std::uint64_t> native_window(const json::Value& element) {
  std::optional<std::uint64_t> best;
  auto consider = [&best](const json::Value* v) {
    if (auto n = positive_integer(v)) best = best ? std::min(*best, *n) : *n;
  };
  if (const auto* limit = element.find("limit"); limit && limit->is_object()) consider(limit->find("context"));
  for (std::string_view key :
       {"context_window", "context_length", "max_context_length", "max_context_tokens", "max_model_len"})
    consider(element.find(key));
  return best;
}

std::vector<const CatalogModel*> catalog_models(const Catalog& catalog, const Endpoints& endpoints,
                                                std::string_view base_url, std::string_view model_id,
                                                bool any_provider) {
  const std::string_view base = trim_slashes(base_url);
  std::vector<const CatalogModel*> candidates;
  std::vector<const CatalogModel*> matching;
  for (const auto& [provider_id, provider] : catalog) {
    auto model = provider.models.find(std::string(model_id));
    if (model == provider.models.end()) continue;
    candidates.push_back(&model->second);
    std::optional<std::string> api = provider.api;
    if (!api && provider_id == "openai") api = endpoints.openai_api_url;
    if (!api) continue;
    auto parsed = url::Url::parse(*api);
    if (!parsed) continue;
    const std::string_view api_url = trim_slashes(parsed->href());
    if (base == api_url || (base.size() == api_url.size() + 3 && base.starts_with(api_url) && base.ends_with("/v1")))
      matching.push_back(&model->second);
  }
  if (!matching.empty()) return matching;
  if (auto slash = model_id.find('/'); slash != std::string_view::npos) {
    auto provider = catalog.find(std::string(model_id.substr(0, slash)));
    if (provider != catalog.end()) {
      auto model = provider->second.models.find(std::string(model_id.substr(slash + 1)));
      if (model != provider->second.models.end()) return {&model->second};
    }
  }
  if (any_provider) return candidates;
  return {};
}

std::optional<std::uint64_t> lookup_window(const Catalog& catalog, const Endpoints& endpoints,
                                           std::string_view base_url, std::string_view model_id) {
  const bool gateway = trim_slashes(base_url) == trim_slashes(endpoints.model_gateway_url);
  auto models = catalog_models(catalog, endpoints, base_url, model_id, gateway);
  if (models.empty()) return std::nullopt;
  std::optional<std::uint64_t> window;
  for (const auto* m : models) {
    auto context = m->limit_context ? positive_integer(&*m->limit_context) : std::nullopt;
    if (!m->has_limit || !context) return std::nullopt;
    if (window && *window != *context) return std::nullopt;
    window = context;
  }
  return window;
}

std::vector<settings::ReasoningEffort> reasoning_levels(const CatalogModel& model) {
  std::vector<settings::ReasoningEffort> levels;
  if (!model.reasoning_options) return levels;
  for (const auto& option : *model.reasoning_options) {
    if (!option.is_object()) continue;
    const auto* type = option.find("type");
    const auto* values = option.find("values");
    if (!type || !type->is_string() || type->as_string() != "effort" || !values || !values->is_array()) continue;
    for (const auto& v : values->items()) {
      std::optional<settings::ReasoningEffort> level;
      if (v.is_string()) {
        level = level_named(v.as_string());
      } else if (v.is_object() && v.members().size() == 1 && v.members()[0].value.is_null()) {
        level = level_named(v.members()[0].key);
      }
      if (level) levels.push_back(*level);
    }
  }
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  return levels;
}

std::optional<ModelMetadata> lookup_reasoning(const Catalog& catalog, const Endpoints& endpoints,
                                              std::string_view base_url, std::string_view model_id) {
  auto models = catalog_models(catalog, endpoints, base_url, model_id, true);
  if (models.empty()) return std::nullopt;
  ModelMetadata out{std::string(model_id), reasoning_levels(*models.front())};
  for (std::size_t i = 1; i < models.size(); ++i) {
    auto offered = reasoning_levels(*models[i]);
    std::erase_if(out.reasoning_levels, [&offered](settings::ReasoningEffort level) {
      return std::find(offered.begin(), offered.end(), level) == offered.end();
    });
  }
  return out;
}

}  // namespace tvl::agent::model_catalog
