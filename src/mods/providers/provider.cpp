// The built-in providers: the shared client, key states, authentication,
// statuses and the result builders.
#include "mods/providers/builtins.h"
#include "mods/providers/provider.h"

#include "mods/r7q/r7q.h"
#include "mods/sources_http/download_url.h"

#ifndef TVL_MODRINTH_API_ORIGIN
#error "the site origins come from the build settings in this folder's CMakeLists.txt"
#endif

namespace tvl::sources::providers {
namespace {

// Shared by the three sources that need a key, for the status they report without one.
constexpr std::string_view kMissingKey = "未配置来源 API Key；已降级，不发送请求";

Result<std::optional<settings::SecretText>> read_key(const settings::Settings& settings, std::string_view name) {
  return settings.read_secret(name);
}

}  // namespace

// The origins are fixed at build time through macros. builtins takes them from its options rather
// than from here, so a caller can supply other ones.
SiteOrigins SiteOrigins::configured() {
  return SiteOrigins{
      .modrinth_api = TVL_MODRINTH_API_ORIGIN,
      .modrinth_web = TVL_MODRINTH_WEB_ORIGIN,
      .curseforge_api = TVL_CURSEFORGE_API_ORIGIN,
      .thunderstore_api = TVL_THUNDERSTORE_API_ORIGIN,
      .thunderstore_web = TVL_THUNDERSTORE_WEB_ORIGIN,
      .nexus_api = TVL_NEXUS_API_ORIGIN,
      .nexus_graphql = TVL_NEXUS_GRAPHQL_ORIGIN,
      .nexus_web = TVL_NEXUS_WEB_ORIGIN,
      .r7q_site = TVL_R7Q_ORIGIN,
      .r7q_download_host = TVL_R7Q_DOWNLOAD_HOST,
  };
}

// Stops at the first key that cannot be read and returns that error, so a caller never gets a
// partly filled set that looks as if the remaining keys were absent.
Result<SourceKeys> read_keys(const settings::Settings& settings) {
  SourceKeys keys;
  keys.curseforge = TVL_TRY(read_key(settings, kCurseforgeKey));
  keys.nexus = TVL_TRY(read_key(settings, kNexusKey));
  keys.r7q = TVL_TRY(read_key(settings, kR7qKey));
  return keys;
}

// ---- Key state ----

KeyState KeyState::from(std::optional<std::string_view> key) {
  // Starts as Missing, and stays so when secret_header succeeds without a header. Its error
  // becomes the Invalid kind instead of being passed on, which lets the other sources be built.
  KeyState out;
  auto header = http::secret_header(key);
  if (!header) {
    out.kind_ = Kind::Invalid;
  } else if (*header) {
    out.kind_ = Kind::Configured;
    out.header_ = std::move(**header);
  }
  return out;
}

KeyState::~KeyState() { settings::wipe(header_.value); }

// ---- Provider ----

Provider::Provider(std::string_view id, std::shared_ptr<const http::ApiClient> client,
                   std::shared_ptr<const SiteOrigins> sites, KeyState key, MemoryProbe memory)
    : id_(id), client_(std::move(client)), sites_(std::move(sites)), key_(std::move(key)), memory_(std::move(memory)) {}

// Derived from the id and key state alone, with no request. The malformed-key test comes first
// because it applies to every id. Modrinth and Thunderstore are built with a Missing key and fall
// through to Available, as does CurseForge with a key, whereas Nexus and R7Q report Limited even
// when configured.
SourceStatus Provider::status() const {
  const auto kind = key_.kind();
  if (kind == KeyState::Kind::Invalid)
    return SourceStatus::make(id_, SourceState::InvalidKey, "来源密钥格式无效；已隔离此来源，不影响其他来源");
  const bool configured = kind == KeyState::Kind::Configured;
  if (id_ == "r7q")
    return configured ? SourceStatus::make(id_, SourceState::Limited, "R7Q API v3 已启用；网盘、多文件及版本兼容性需人工核对")
                      : SourceStatus::make(id_, SourceState::MissingKey, kMissingKey);
  if (id_ == "nexus")
    return configured ? SourceStatus::make(id_, SourceState::Limited, "支持按游戏搜索模组名称或数字 ID；直接下载受账户权限限制")
                      : SourceStatus::make(id_, SourceState::MissingKey, kMissingKey);
  if (id_ == "curseforge" && !configured) return SourceStatus::make(id_, SourceState::MissingKey, kMissingKey);
  return SourceStatus::make(id_, SourceState::Available, "来源已启用");
}

// The view points into key_, so it must not outlive this provider.
std::optional<std::string_view> Provider::configured_key() const {
  if (key_.kind() != KeyState::Kind::Configured) return std::nullopt;
  return std::string_view(key_.header().value);
}

http::RequestBuilder Provider::get(std::string_view url) const {
  return authenticate(http::RequestBuilder::get(client_, url));
}

// Without a configured key the builder comes back unchanged and no error is raised; refusing to
// send is left to the key gate. An id without a branch here also gets no headers.
http::RequestBuilder Provider::authenticate(http::RequestBuilder builder) const {
  if (key_.kind() != KeyState::Kind::Configured) return builder;
  if (id_ == "curseforge") {
    builder.header("x-api-key", key_.header());
  } else if (id_ == "nexus") {
    builder.header("apikey", key_.header()).header("Application-Name", "Tolvane").header("Application-Version", "1.0.1");
  } else if (id_ == "r7q") {
    builder.header("Authorization", key_.header());
  }
  return builder;
}

Result<json::Value> Provider::fetch_json(http::RequestBuilder builder, const runtime::CancellationToken& token) const {
  return http::json(std::move(builder), token);
}

// The status is placed in the list of sources, so a search that yields nothing still says which
// source answered and why.
SearchResult Provider::empty(SourceState state, std::string_view message) const {
  SearchResult out;
  out.sources.push_back(SourceStatus::make(id_, state, message));
  return out;
}

ResolveResult Provider::unresolved(SourceState state, std::string_view message,
                                   std::optional<std::string> homepage) const {
  ResolveResult out;
  out.status = SourceStatus::make(id_, state, message);
  out.homepage_url = std::move(homepage);
  return out;
}

// The last step for a file that was found. Bad hashes or a bad download URL are errors, whereas a
// bad homepage is just removed, since the file is usable without one.
Result<ResolveResult> Provider::resolved(ResolvedMod file) const {
  TVL_TRY(FileHashes::validate(file.hashes));
  TVL_TRY(http::validate_download_url(file.download_url));
  if (file.homepage_url && !http::validate_download_url(*file.homepage_url)) file.homepage_url.reset();
  ResolveResult out;
  // Copied before the file is moved on the next line; in the other order the homepage would be
  // read from a moved-from record.
  out.homepage_url = file.homepage_url;
  out.file = std::move(file);
  // A success carries the source's standing status, so a file from Nexus arrives with Limited and
  // its note about account permissions.
  out.status = status();
  return out;
}

// Adds no authentication headers itself, so the request must come prepared, for example from
// get(). The key passed alongside is absent unless it is configured.
Result<json::Value> Provider::r7q_data(http::RequestBuilder request, const runtime::CancellationToken& token) const {
  return r7q::data(std::move(request), configured_key(), token);
}

Result<std::vector<ModSummary>> Provider::r7q_page(const SearchQuery& query, std::uint64_t page,
                                                   std::optional<std::uint64_t> game_id,
                                                   const runtime::CancellationToken& token) const {
  // get() attaches the Authorization header, and the key is handed over separately as well.
  return r7q::page(get(sites_->r7q_api() + "/mods"), sites_->r7q_site, configured_key(), query, page, game_id, token);
}

// ---- The built-in set ----

Result<std::vector<SourceHandle>> builtins(const ClientOptions& options, std::optional<settings::SecretText> curseforge,
                                           std::optional<settings::SecretText> nexus,
                                           std::optional<settings::SecretText> r7q) {
  // fault: every process builds the sources with its HTTP state
  if (!options.state) return fail(AppError::other("无法创建来源客户端"));
  // Set up through a non-const pointer and then shared as const, so all settings must be made
  // before the providers receive it.
  auto client = std::make_shared<http::ApiClient>();
  client->state = options.state;
  client->user_agent = std::string(http::kUserAgent);
  // One limit on the whole request, from connecting to the last body byte.
  client->connect_timeout.reset();
  client->read_timeout.reset();
  client->total_timeout = std::chrono::seconds(30);
  client->pins = options.pins;
  client->test_ca_file = options.test_ca_file;
  std::shared_ptr<const http::ApiClient> shared = std::move(client);
  auto sites = std::make_shared<const SiteOrigins>(options.sites);

  // Borrows from the key parameters, which live until this function returns. The providers keep
  // the header value made by KeyState::from, not this view.
  auto view = [](const std::optional<settings::SecretText>& key) -> std::optional<std::string_view> {
    if (!key) return std::nullopt;
    return key->view();
  };
  std::vector<SourceHandle> out;
  // Only Modrinth gets the memory probe, because its dependency graph is the one operation here
  // that uses it. The order of these five calls is the order callers see.
  out.push_back(std::make_shared<Provider>("modrinth", shared, sites, KeyState{}, options.available_memory));
  out.push_back(std::make_shared<Provider>("thunderstore", shared, sites, KeyState{}));
  out.push_back(std::make_shared<Provider>("curseforge", shared, sites, KeyState::from(view(curseforge))));
  out.push_back(std::make_shared<Provider>("nexus", shared, sites, KeyState::from(view(nexus))));
  out.push_back(std::make_shared<Provider>("r7q", shared, sites, KeyState::from(view(r7q))));
  return out;
}

// Unpacks the bundle and moves each key on, so no second copy of a secret is made here.
Result<std::vector<SourceHandle>> builtins(const ClientOptions& options, SourceKeys keys) {
  return builtins(options, std::move(keys.curseforge), std::move(keys.nexus), std::move(keys.r7q));
}

}  // namespace tvl::sources::providers
