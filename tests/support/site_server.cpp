// The fake mod sites: routes, fixture paging and query helpers.
#include "site_server.h"

#include <mutex>

#include "base/json/json.h"
#include "test_support.h"

namespace tvl::test {
namespace {

const HeaderList kJson = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};

std::filesystem::path fixture_dir() { return source_dir() / "tests" / "fixtures" / "sites"; }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::uint64_t number_param(const RecordedRequest& r, std::string_view key, std::uint64_t fallback) {
  auto v = query_param(r, key);
  if (!v || v->empty()) return fallback;
  try {
    return std::stoull(*v);
  } catch (...) {
    return fallback;
  }
}

json::Value load(std::string_view relative) {
  auto parsed = json::parse(SiteServer::fixture(relative));
  if (!parsed) throw std::runtime_error("fixture " + std::string(relative) + ": " + parsed.error().debug());
  return std::move(*parsed);
}

std::string text_of(const json::Value& v) {
  auto t = json::to_text(v);
  return t ? *t : std::string("null");
}

// Thunderstore: pages of 20 from the community's recorded listing.
void thunderstore_listing(HttpExchange& ex) {
  const auto& r = ex.request();
  constexpr std::string_view prefix = "/api/cyberstorm/listing/";
  std::string community = r.path.substr(prefix.size());
  if (!community.empty() && community.back() == '/') community.pop_back();
  const auto file = fixture_dir() / "thunderstore" / ("listing-" + community + ".json");
  if (community.find('/') != std::string::npos || !std::filesystem::exists(file)) {
    ex.reply(404, R"({"detail":"Not found."})", kJson);
    return;
  }
  const json::Value all = load("thunderstore/listing-" + community + ".json");
  const auto& results = all.find("results")->items();
  const std::uint64_t page = std::max<std::uint64_t>(1, number_param(r, "page", 1));
  const std::uint64_t first = (page - 1) * 20;
  std::vector<json::Value> slice;
  for (std::uint64_t i = first; i < results.size() && i < first + 20; ++i) slice.push_back(results[i]);
  json::Value answer = json::Value::object();
  answer.add("count", static_cast<std::uint64_t>(results.size()));
  answer.add("next", first + 20 < results.size()
                         ? json::Value(fmt::format("https://{}{}?page={}", SiteServer::kThunderstore, r.path, page + 1))
                         : json::Value());
  answer.add("previous", page > 1 ? json::Value(fmt::format("https://{}{}?page={}", SiteServer::kThunderstore,
                                                            r.path, page - 1))
                                  : json::Value());
  answer.add("results", json::Value::array(std::move(slice)));
  ex.reply(200, text_of(answer), kJson);
}

// Nexus Mods REST: one mod by domain and id.
void nexus_mod(HttpExchange& ex) {
  const std::string& path = ex.request().path;
  const auto mods = path.find("/mods/");
  const bool shaped = mods != std::string::npos && path.ends_with(".json");
  const std::string id = shaped ? path.substr(mods + 6, path.size() - mods - 6 - 5) : "";
  const bool digits = !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || !std::filesystem::exists(fixture_dir() / "nexus" / "mods" / (id + ".json"))) {
    ex.reply(404, R"({"code":404,"message":"No Mod Found"})", kJson);
    return;
  }
  ex.reply(200, SiteServer::fixture("nexus/mods/" + id + ".json"), kJson);
}

// R7Q v3: the recorded mods by page number and size, filtered by gameId.
void r7q_mods(HttpExchange& ex) {
  const auto& r = ex.request();
  const json::Value all = load("r7q/mods.json");
  const std::uint64_t page = std::max<std::uint64_t>(1, number_param(r, "page", 1));
  const std::uint64_t size = std::max<std::uint64_t>(1, number_param(r, "pageSize", 20));
  const auto game = query_param(r, "gameId");
  std::vector<json::Value> matching;
  for (const auto& mod : all.items()) {
    const json::Value* g = mod.find("game_id");
    if (game && !(g && g->type() == json::Type::Unsigned && fmt::format("{}", g->as_unsigned()) == *game)) continue;
    matching.push_back(mod);
  }
  std::vector<json::Value> slice;
  for (std::uint64_t i = (page - 1) * size; i < matching.size() && i < page * size; ++i) slice.push_back(matching[i]);
  json::Value data = json::Value::object();
  data.add("page", page);
  data.add("pageSize", size);
  data.add("total", static_cast<std::uint64_t>(matching.size()));
  data.add("data", json::Value::array(std::move(slice)));
  json::Value answer = json::Value::object();
  answer.add("success", true);
  answer.add("code", 200);
  answer.add("data", std::move(data));
  ex.reply(200, text_of(answer), kJson);
}

HttpServer::Options tls_options() {
  HttpServer::Options o;
  o.tls = true;
  o.tls_names = SiteServer::hosts();
  return o;
}

}  // namespace

SiteServer::SiteServer() : server_(tls_options()) {
  server_.route("/v2/search", HttpServer::text(200, fixture("modrinth/search.json"), kJson));
  server_.route("/v1/mods/search", HttpServer::text(200, fixture("curseforge/search.json"), kJson));
  server_.route("/v2/graphql", HttpServer::text(200, fixture("nexus/graphql-search.json"), kJson));
  server_.route("/api/v3/mods", r7q_mods);
  server_.fallback([](HttpExchange& ex) {
    const std::string& path = ex.request().path;
    if (path.starts_with("/api/cyberstorm/listing/")) return thunderstore_listing(ex);
    if (path.starts_with("/v1/games/")) return nexus_mod(ex);
    ex.reply(404, R"({"error":"not found"})", kJson);
  });
}

SiteServer::~SiteServer() = default;

std::uint16_t SiteServer::port() const { return server_.port(); }

std::string SiteServer::origin(std::string_view host) const { return fmt::format("https://{}:{}", host, port()); }

std::vector<std::string> SiteServer::hosts() {
  return {std::string(kModrinthApi), std::string(kModrinthWeb), std::string(kCurseforgeApi),
          std::string(kThunderstore), std::string(kNexusApi),   std::string(kNexusWeb),
          std::string(kR7q),          std::string(kR7qFiles)};
}

std::filesystem::path SiteServer::ca_file() const { return server_.ca_file(); }

void SiteServer::route(std::string path, Handler handler) { server_.route(std::move(path), std::move(handler)); }

std::vector<RecordedRequest> SiteServer::requests() const { return server_.requests(); }

std::vector<RecordedRequest> SiteServer::requests_to(std::string_view host) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests())
    if (request_host(r) == host) out.push_back(std::move(r));
  return out;
}

bool SiteServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return server_.wait_for_requests(n, timeout);
}

std::string SiteServer::fixture(std::string_view relative) { return read_file(fixture_dir() / relative); }

std::vector<std::pair<std::string, std::string>> query_pairs(const RecordedRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = request.query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(form_decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string> query_param(const RecordedRequest& request, std::string_view key) {
  for (auto& [k, v] : query_pairs(request))
    if (k == key) return v;
  return std::nullopt;
}

std::string request_host(const RecordedRequest& request) {
  auto host = request.header("Host").value_or("");
  const auto colon = host.rfind(':');
  if (colon != std::string::npos) host.resize(colon);
  return host;
}

}  // namespace tvl::test
