// The fake mod sites: routes, fixture paging and query helpers.
#include "site_server.h"

#include <fmt/format.h>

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
      // `%41` gives 4 * 16 + 1 = 65, the byte `A`; the loop then skips both digits. An escape that
      // is cut short or has a bad digit falls through to the last branch, which keeps its `%` as
      // it stands.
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
  // A value that doesn't start with a number or doesn't fit 64 bits makes stoull throw and gives
  // the fallback; trailing text is ignored, so `12x` reads as 12.
  try {
    return std::stoull(*v);
  } catch (...) {
    return fallback;
  }
}

// Reads and parses the fixture anew on each call; one that doesn't parse throws with its name, so
// a broken fixture isn't mistaken for an empty answer.
json::Value load(std::string_view relative) {
  auto parsed = json::parse(SiteServer::fixture(relative));
  if (!parsed) throw std::runtime_error("fixture " + std::string(relative) + ": " + parsed.error().debug());
  return std::move(*parsed);
}

std::string text_of(const json::Value& v) {
  auto t = json::to_text(v);
  return t ? *t : std::string("null");
}

std::vector<std::string> segments_after(std::string_view path, std::string_view prefix);
void thunderstore_package(HttpExchange& ex, const std::vector<std::string>& parts);

// Thunderstore: pages of 20 from the community's recorded listing.
void thunderstore_listing(HttpExchange& ex) {
  const auto& r = ex.request();
  constexpr std::string_view prefix = "/api/cyberstorm/listing/";
  std::string community = r.path.substr(prefix.size());
  if (!community.empty() && community.back() == '/') community.pop_back();
  // A slash left after dropping the last one means a package path. Its segments come from r.path,
  // not from `community`, because thunderstore_package tells a valid path by the empty segment
  // after the final slash.
  if (community.find('/') != std::string::npos) return thunderstore_package(ex, segments_after(r.path, prefix));
  const auto file = fixture_dir() / "thunderstore" / ("listing-" + community + ".json");
  if (!std::filesystem::exists(file)) {
    ex.reply(404, R"({"detail":"Not found."})", kJson);
    return;
  }
  const json::Value all = load("thunderstore/listing-" + community + ".json");
  const auto& results = all.find("results")->items();
  // Pages count from 1; page 0 is raised to 1, since page - 1 would wrap round in unsigned
  // arithmetic. With 45 results, page 3 starts at 40 and holds five, `next` is null because 60 is
  // not below 45, and `previous` names page 2. A page just past the end gives empty results with
  // the full count.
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
  // Cuts out what lies between `/mods/` (6 characters) and `.json` (5). In
  // `/v1/games/g/mods/42.json` the marker is at 11 and the path is 24 long, so the id is 24 - 11 -
  // 6 - 5 = 2 characters, `42`. The game's domain isn't checked.
  const std::string id = shaped ? path.substr(mods + 6, path.size() - mods - 6 - 5) : "";
  // Digits only, so an id with a slash, such as `42/files`, never reaches the file name.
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
    // Compares the decimal text of game_id with the parameter. When a gameId is asked for, mods
    // without an unsigned game_id are left out; without the parameter each mod passes.
    if (game && !(g && g->type() == json::Type::Unsigned && fmt::format("{}", g->as_unsigned()) == *game)) continue;
    matching.push_back(mod);
  }
  std::vector<json::Value> slice;
  // Paging runs over the filtered list, so `total` counts matches and not recorded mods. With 45
  // matches and a page size of 20, page 3 takes 40 to 44.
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

bool has_fixture(const std::string& relative) { return std::filesystem::exists(fixture_dir() / relative); }

void not_found(HttpExchange& ex) { ex.reply(404, R"({"error":"not found"})", kJson); }

// The path's segments after `prefix` ("a/b/" gives a, b and an empty one).
std::vector<std::string> segments_after(std::string_view path, std::string_view prefix) {
  std::vector<std::string> out;
  // `path` must begin with `prefix`: the cut goes by length without comparing, and substr throws
  // when the path is shorter. `/v1/mods/12/files` after `/v1/mods/` gives `12` and `files`, and a
  // path equal to the prefix gives no segments at all, so callers test the count before indexing.
  std::string_view rest = path.substr(prefix.size());
  if (rest.empty()) return out;
  for (;;) {
    const auto slash = rest.find('/');
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// Filters the segments that are built into fixture file names: no slash gets through, nor do an
// empty name, `.` and `..`, so the result stays a single name in the intended folder.
bool plain(const std::string& name) {
  return !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") ==
                              std::string::npos && name != "." && name != "..";
}

// Modrinth: one version, and one project's versions (unfiltered: the
// resolver applies the filters itself).
bool modrinth(HttpExchange& ex) {
  // Returns true once it has replied, 404 included, and false without replying when the path isn't
  // its own, so the caller can try the next handler. curseforge and nexus_files work the same way.
  const std::string& path = ex.request().path;
  if (path.starts_with("/v2/version/")) {
    const auto parts = segments_after(path, "/v2/version/");
    if (parts.size() == 1 && plain(parts[0]) && has_fixture("modrinth/versions/" + parts[0] + ".json"))
      ex.reply(200, SiteServer::fixture("modrinth/versions/" + parts[0] + ".json"), kJson);
    else
      ex.reply(404, R"({"error":"not_found","description":"the requested route does not exist"})", kJson);
    return true;
  }
  if (path.starts_with("/v2/project/") && path.ends_with("/version")) {
    const auto parts = segments_after(path, "/v2/project/");
    if (parts.size() == 2 && plain(parts[0]) && has_fixture("modrinth/projects/" + parts[0] + ".json"))
      ex.reply(200, SiteServer::fixture("modrinth/projects/" + parts[0] + ".json"), kJson);
    else
      ex.reply(404, R"({"error":"not_found","description":"the requested route does not exist"})", kJson);
    return true;
  }
  return false;
}

// Thunderstore: one package's listing ("<community>/<namespace>/<name>/",
// optionally "v/<version>/") and its version pages. The version pages hold
// 10 versions each, not the listing's 20, as the site is free to choose.
void thunderstore_package(HttpExchange& ex, const std::vector<std::string>& parts) {
  std::string name;
  // The empty last segment stands for the final slash, which both forms need. `c/ns/name/` gives
  // the fixture name `c-ns-name`, and `c/ns/name/v/1.0.0/` gives `c-ns-name-1.0.0`.
  if (parts.size() == 4 && parts[3].empty()) name = parts[0] + "-" + parts[1] + "-" + parts[2];
  else if (parts.size() == 6 && parts[3] == "v" && parts[5].empty()) name = parts[0] + "-" + parts[1] + "-" + parts[2] + "-" + parts[4];
  for (const auto& p : parts)
    if (!p.empty() && !plain(p)) name.clear();
  if (name.empty() || !has_fixture("thunderstore/packages/" + name + ".json")) {
    ex.reply(404, R"({"detail":"Not found."})", kJson);
    return;
  }
  // The recorded download links name the site without a port; they point
  // at this server as the real ones point at the real site.
  std::string body = SiteServer::fixture("thunderstore/packages/" + name + ".json");
  const std::string site = fmt::format("https://{}/", SiteServer::kThunderstore);
  // Taken from the request, so the links carry whatever host and port the client used.
  const std::string here = "https://" + ex.request().header("Host").value_or("") + "/";
  // Searching goes on behind the inserted text. When Host is the bare site name, `here` equals
  // `site`, and starting again at the same place would never end.
  for (auto at = body.find(site); at != std::string::npos; at = body.find(site, at + here.size()))
    body.replace(at, site.size(), here);
  ex.reply(200, body, kJson);
}

void thunderstore_versions(HttpExchange& ex) {
  const auto& r = ex.request();
  const auto parts = segments_after(r.path, "/api/cyberstorm/package/");
  if (parts.size() != 4 || parts[2] != "versions" || !parts[3].empty() || !plain(parts[0]) || !plain(parts[1]) ||
      !has_fixture("thunderstore/versions/" + parts[0] + "-" + parts[1] + ".json")) {
    ex.reply(404, R"({"detail":"Not found."})", kJson);
    return;
  }
  // These fixtures are a bare array, unlike the listing's object with `results`. With 23 versions,
  // page 2 takes 10 to 19 and has a `next`, as 20 is below 23.
  const json::Value all = load("thunderstore/versions/" + parts[0] + "-" + parts[1] + ".json");
  constexpr std::uint64_t kPage = 10;
  const std::uint64_t page = std::max<std::uint64_t>(1, number_param(r, "page", 1));
  const std::uint64_t first = (page - 1) * kPage;
  std::vector<json::Value> slice;
  for (std::uint64_t i = first; i < all.items().size() && i < first + kPage; ++i) slice.push_back(all.items()[i]);
  json::Value answer = json::Value::object();
  answer.add("count", static_cast<std::uint64_t>(all.items().size()));
  answer.add("next", first + kPage < all.items().size()
                         ? json::Value(fmt::format("https://{}{}?page={}", SiteServer::kThunderstore, r.path, page + 1))
                         : json::Value());
  answer.add("previous", json::Value());
  answer.add("results", json::Value::array(std::move(slice)));
  ex.reply(200, text_of(answer), kJson);
}

// CurseForge: a project, one of its files, and its files paged by index
// and page size (unfiltered: the resolver tests the game version itself).
bool curseforge(HttpExchange& ex) {
  const auto& r = ex.request();
  // Checks the host as well as the path, because all the fake sites share one server and one path
  // space.
  if (request_host(r) != SiteServer::kCurseforgeApi || !r.path.starts_with("/v1/mods/")) return false;
  const auto parts = segments_after(r.path, "/v1/mods/");
  // The comma operator replies first and then returns true, so the fallback doesn't send a second
  // answer. `parts` is empty for the bare prefix, hence the test before parts[0].
  if (parts.empty() || !plain(parts[0])) return not_found(ex), true;
  const std::string& id = parts[0];
  if (parts.size() == 1) {
    if (!has_fixture("curseforge/mods/" + id + ".json")) return not_found(ex), true;
    ex.reply(200, SiteServer::fixture("curseforge/mods/" + id + ".json"), kJson);
    return true;
  }
  if (parts[1] != "files" || !has_fixture("curseforge/files/" + id + ".json")) return not_found(ex), true;
  const json::Value all = load("curseforge/files/" + id + ".json");
  // The file id is compared as decimal text and never becomes part of a file name, so it needs no
  // plain() test; `007` doesn't match 7.
  if (parts.size() == 3) {
    for (const auto& f : all.items()) {
      const json::Value* fid = f.find("id");
      if (fid && fmt::format("{}", fid->as_unsigned()) == parts[2]) {
        json::Value answer = json::Value::object();
        answer.add("data", f);
        ex.reply(200, text_of(answer), kJson);
        return true;
      }
    }
    return not_found(ex), true;
  }
  const std::uint64_t index = number_param(r, "index", 0);
  // `index` is an item offset from 0, not a page number, and a larger pageSize is cut to 50. With
  // 120 files, index 100 and pageSize 200 give 20 items: resultCount 20, totalCount 120.
  const std::uint64_t size = std::min<std::uint64_t>(50, number_param(r, "pageSize", 50));
  std::vector<json::Value> slice;
  for (std::uint64_t i = index; i < all.items().size() && i < index + size; ++i) slice.push_back(all.items()[i]);
  json::Value pagination = json::Value::object();
  pagination.add("index", index);
  pagination.add("pageSize", size);
  // Read before the slice is moved into the answer below, which would leave no count to rely on.
  pagination.add("resultCount", static_cast<std::uint64_t>(slice.size()));
  pagination.add("totalCount", static_cast<std::uint64_t>(all.items().size()));
  json::Value answer = json::Value::object();
  answer.add("data", json::Value::array(std::move(slice)));
  answer.add("pagination", std::move(pagination));
  ex.reply(200, text_of(answer), kJson);
  return true;
}

// Nexus Mods REST: a mod's files and one file's download links; a file
// without recorded links answers 403, as for an account without premium.
bool nexus_files(HttpExchange& ex) {
  const std::string& path = ex.request().path;
  // The domain is accepted as it is, and for a download link so is the mod id: there the file id
  // alone picks the fixture.
  const auto parts = segments_after(path, "/v1/games/");
  // <domain>/mods/<id>/files.json or <domain>/mods/<id>/files/<file>/download_link.json
  if (parts.size() == 4 && parts[1] == "mods" && parts[3] == "files.json") {
    if (!plain(parts[2]) || !has_fixture("nexus/files/" + parts[2] + ".json")) return not_found(ex), true;
    ex.reply(200, SiteServer::fixture("nexus/files/" + parts[2] + ".json"), kJson);
    return true;
  }
  if (parts.size() == 6 && parts[1] == "mods" && parts[3] == "files" && parts[5] == "download_link.json") {
    if (!plain(parts[4]) || !has_fixture("nexus/links/" + parts[4] + ".json")) {
      ex.reply(403, R"({"code":403,"message":"You don't have permission to get download links from the API without visting nexusmods.com - this is for premium users only."})", kJson);
      return true;
    }
    ex.reply(200, SiteServer::fixture("nexus/links/" + parts[4] + ".json"), kJson);
    return true;
  }
  // Other shapes, such as `g/mods/42.json` with its three segments, are left to nexus_mod.
  return false;
}

// R7Q v3: one mod in the site's envelope.
void r7q_mod(HttpExchange& ex) {
  const auto parts = segments_after(ex.request().path, "/api/v3/mods/");
  // A missing mod is still HTTP 200; the failure shows in `success` and `code`, so a client has to
  // read the body.
  if (parts.size() != 1 || !plain(parts[0]) || !has_fixture("r7q/mod-" + parts[0] + ".json")) {
    ex.reply(200, R"({"success":false,"code":404,"data":null})", kJson);
    return;
  }
  json::Value answer = json::Value::object();
  answer.add("success", true);
  answer.add("code", 200);
  answer.add("data", load("r7q/mod-" + parts[0] + ".json"));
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
  // Each branch ends after one reply. modrinth and curseforge run in turn until one reports that
  // it has replied.
  server_.fallback([](HttpExchange& ex) {
    const std::string& path = ex.request().path;
    if (path.starts_with("/api/cyberstorm/listing/")) return thunderstore_listing(ex);
    if (path.starts_with("/api/cyberstorm/package/")) return thunderstore_versions(ex);
    if (path.starts_with("/api/v3/mods/")) return r7q_mod(ex);
    if (modrinth(ex) || curseforge(ex)) return;
    if (path.starts_with("/v1/games/")) {
      // nexus_files goes first: nexus_mod also looks at paths ending in `.json`, and would read
      // `/mods/42/files.json` as the id `42/files` and answer 404.
      if (nexus_files(ex)) return;
      return nexus_mod(ex);
    }
    not_found(ex);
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
  // Splits before decoding, so an encoded `&` or `=` stays inside its value. `a=1&b&c=x%20y` gives
  // (a, 1), (b, empty) and (c, `x y`); `k=p=q` splits at the first `=` into k and `p=q`.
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
  // Without a Host header the result is empty, which matches none of the sites' names;
  // `r7q.tvltest:8443` gives `r7q.tvltest`.
  auto host = request.header("Host").value_or("");
  const auto colon = host.rfind(':');
  if (colon != std::string::npos) host.resize(colon);
  return host;
}

}  // namespace tvl::test
