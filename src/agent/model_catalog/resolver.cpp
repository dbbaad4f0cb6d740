// The context-window resolver with its in-memory caches, and the model
// commands' operations.

#include <cstdlib>
#include <deque>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "agent/model_catalog/model_catalog.h"
#include "agent/model_catalog/text_impl.h"

namespace tvl::agent::model_catalog {

namespace {

using detail::trim_slashes;

// Without randomness there is no key at all; `resolve` then runs requests that carry an API key
// uncached instead of tagging them under a predictable one.
std::optional<WindowResolver::Key> random_key() {
  WindowResolver::Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
  return key;
}

// HMAC-SHA256 of the API key. The digest must fill `Key` exactly: a null return or a different
// length gives none, so a partly filled tag can never match another entry.
std::optional<WindowResolver::Key> tag_of(const WindowResolver::Key& key, std::string_view api_key) {
  WindowResolver::Key tag{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(api_key.data()), api_key.size(), tag.data(), &length) ||
      length != tag.size())
    return std::nullopt;
  return tag;
}

// Locks a mutex that another resolution may hold for the length of a
// request, telling the runtime that this thread waits.
std::unique_lock<std::mutex> lock_waiting(std::mutex& mu) {
  // An uncontended mutex is taken here without entering a blocking region. The region is opened
  // only for a real wait, and it ends when the function returns with the lock held.
  std::unique_lock lock(mu, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  runtime::BlockingRegion region;
  lock.lock();
  return lock;
}

}  // namespace

// One cached answer: until `expires`, `snapshot` (null records a failure).
template <typename T>
struct ResolverCell {
  // Held for the whole load, so resolutions that want the same cell wait for one request and then
  // read its answer.
  std::mutex mu;
  std::optional<std::pair<WindowResolver::Clock::time_point, std::shared_ptr<const T>>> entry;
};

struct ServiceKey {
  std::string url;
  // None marks a request without an API key, so its entry never equals one made with a key for the
  // same URL.
  std::optional<WindowResolver::Key> tag;
  bool operator==(const ServiceKey&) const = default;
};

struct WindowResolver::Impl {
  Options options;
  std::optional<Key> hmac_key;
  // Guards `services` only. It is released before a cell's own mutex is taken, so a slow request
  // for one service does not hold up lookups of another.
  mutable std::mutex list_mu;
  // Least recently used first. Cells are shared pointers because an entry may be evicted while
  // another thread is still loading through its cell.
  mutable std::deque<std::pair<ServiceKey, std::shared_ptr<ResolverCell<ServiceWindows>>>> services;
  mutable ResolverCell<Catalog> catalog;

  Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }

  // Reads a cell, loading it when it is empty or expired. A cancelled load
  // leaves the cell as it was.
  template <typename T, typename Loader>
  std::shared_ptr<const T> cached(ResolverCell<T>& cell, Loader&& load) const {
    auto lock = lock_waiting(cell.mu);
    if (cell.entry && cell.entry->first > now()) return cell.entry->second;
    Result<T> loaded = load();
    // Storing a cancellation would pass it on as a failure to other callers until
    // `kFailureLifetime` ran out. With the cell untouched, the next caller loads for itself.
    if (!loaded && loaded.error().is(error::Kind::Cancelled)) return nullptr;
    std::shared_ptr<const T> snapshot;
    if (loaded) snapshot = std::make_shared<const T>(std::move(*loaded));
    // Failures are cached too, under their own lifetime, so a service that does not answer is not
    // asked again on every resolution.
    const auto lifetime = snapshot ? std::chrono::duration_cast<Clock::duration>(kDataLifetime)
                                   : std::chrono::duration_cast<Clock::duration>(kFailureLifetime);
    // The clock is read again after the load, so time spent on the request does not shorten the
    // entry's lifetime.
    cell.entry.emplace(now() + lifetime, snapshot);
    return snapshot;
  }

  std::shared_ptr<ResolverCell<ServiceWindows>> service_cell(ServiceKey key) const {
    std::lock_guard lock(list_mu);
    std::shared_ptr<ResolverCell<ServiceWindows>> cell;
    // A hit is taken out and appended again below, which keeps the order by last use. With A, B, C
    // in the list, asking for A leaves B, C, A, and B is the next to be evicted.
    for (auto it = services.begin(); it != services.end(); ++it) {
      if (it->first == key) {
        cell = std::move(it->second);
        services.erase(it);
        break;
      }
    }
    if (!cell) cell = std::make_shared<ResolverCell<ServiceWindows>>();
    // After a hit the list is one shorter than before, so this drops an entry only when a new
    // service arrives at a full list.
    if (services.size() >= kServiceListCapacity) services.pop_front();
    services.emplace_back(std::move(key), cell);
    return cell;
  }
};

WindowResolver::WindowResolver(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->hmac_key = impl_->options.draw_key ? impl_->options.draw_key() : random_key();
}

std::size_t WindowResolver::service_entries() const {
  std::lock_guard lock(impl_->list_mu);
  return impl_->services.size();
}

std::optional<std::uint64_t> WindowResolver::resolve(std::string_view base_url, std::string_view model_id,
                                                     std::optional<std::string_view> api_key,
                                                     std::optional<std::string_view> catalog_url,
                                                     const runtime::CancellationToken& token) const {
  if (!settings::valid_model_id(model_id)) return std::nullopt;
  const Impl& impl = *impl_;

  // The raw key never enters the list; its HMAC under a per-run key tells
  // two keys of one service apart without keeping either.
  std::shared_ptr<ResolverCell<ServiceWindows>> cell;
  if (!api_key) {
    cell = impl.service_cell(ServiceKey{std::string(trim_slashes(base_url)), std::nullopt});
  } else if (impl.hmac_key) {
    if (auto tag = tag_of(*impl.hmac_key, *api_key))
      cell = impl.service_cell(ServiceKey{std::string(trim_slashes(base_url)), tag});
  }
  // Reached when an API key was given but no tag could be made. This cell is not in the list: the
  // answer serves this call alone and is never mixed with the entry for requests without a key.
  if (!cell) cell = std::make_shared<ResolverCell<ServiceWindows>>();

  auto windows = impl.cached(*cell, [&] { return service_models(base_url, api_key, kResolverTimeout, token); });
  // `cached` returns null for a failure and for a cancellation alike; the token tells them apart.
  // A failure goes on to the fallbacks, a cancellation stops here.
  if (token.is_cancelled()) return std::nullopt;
  if (windows) {
    auto it = windows->find(std::string(model_id));
    // A model that the service lists without a window counts as not found and falls through to the
    // next source.
    if (it != windows->end() && it->second) return it->second;
  }
  // Asked before the catalog, so a hit here avoids loading it.
  if (auto known = known_window(impl.options.endpoints, base_url, model_id)) return known;
  if (!catalog_url) return std::nullopt;
  auto catalog = impl.cached(impl.catalog, [&] { return load_catalog(*catalog_url, kResolverTimeout, token); });
  if (!catalog || token.is_cancelled()) return std::nullopt;
  return lookup_window(*catalog, impl.options.endpoints, base_url, model_id);
}

std::optional<std::uint64_t> resolve_context_window(std::string_view base_url, std::string_view model_id,
                                                    std::optional<std::string_view> api_key,
                                                    const runtime::CancellationToken& token) {
  // One resolver for the process, built on the first call: all callers share its caches and its
  // HMAC key.
  static const WindowResolver resolver;
  return resolver.resolve(base_url, model_id, api_key, process_catalog_url(), token);
}

std::string_view process_catalog_url() {
  // The environment is read once, so later changes to the variable have no effect. An empty value
  // counts as unset. The static string also keeps the returned view valid.
  static const std::string url = [] {
    const char* set = std::getenv(kCatalogUrlVariable.data());
    return set && *set ? std::string(set) : std::string(kModelCatalogUrl);
  }();
  return url;
}

// ---- model commands --------------------------------------------------------------------

Result<std::vector<std::string>> list_agent_models(const settings::Settings& settings, std::string_view base_url,
                                                   std::optional<std::string_view> api_key,
                                                   const runtime::CancellationToken& token) {
  const auto normalized = TVL_TRY(settings::parse_model_base_url(base_url));
  // A key passed in is used without touching the settings; an empty one counts as not given.
  if (api_key && !api_key->empty()) return list(normalized.href(), *api_key, token);

  // The saved key goes only to the saved service.
  std::optional<settings::SecretText> saved_key;
  auto saved = TVL_TRY(settings.load());
  const auto saved_url = TVL_TRY(settings::parse_model_base_url(saved.base_url));
  // Both addresses have been through the same parser and lose their trailing slashes, so a saved
  // ".../v1/" matches a requested ".../v1".
  if (trim_slashes(saved_url.href()) == trim_slashes(normalized.href()) && saved.api_key_ref)
    saved_key = TVL_TRY(settings.read_secret(*saved.api_key_ref));
  if (saved_key) return list(normalized.href(), saved_key->view(), token);
  return list(normalized.href(), std::nullopt, token);
}

Result<std::vector<ModelMetadata>> reasoning_metadata_from(const Endpoints& endpoints, std::string_view base_url,
                                                           std::span<const std::string> model_ids,
                                                           const runtime::CancellationToken& token) {
  auto catalog = TVL_TRY(load_catalog(endpoints.model_catalog_url, kCommandTimeout, token));
  std::vector<ModelMetadata> out;
  // Ids the catalog has no reasoning data for are skipped, so the result can be shorter than
  // `model_ids` and must be matched by id, not by position.
  for (const auto& id : model_ids)
    if (auto metadata = lookup_reasoning(catalog, endpoints, base_url, id)) out.push_back(std::move(*metadata));
  return out;
}

Result<std::vector<ModelMetadata>> get_agent_model_metadata(std::string_view base_url,
                                                            std::span<const std::string> model_ids,
                                                            const runtime::CancellationToken& token,
                                                            const Endpoints& endpoints) {
  const auto normalized = TVL_TRY(settings::parse_model_base_url(base_url));
  // One invalid id refuses the whole query before the catalog is loaded.
  for (const auto& id : model_ids)
    if (!settings::valid_model_id(id)) return fail(AppError::invalid("模型元数据查询参数无效"));
  return reasoning_metadata_from(endpoints, normalized.href(), model_ids, token);
}

}  // namespace tvl::agent::model_catalog
