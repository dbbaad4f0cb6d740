/*
 * Keeps header fields in the order they were added and looks them up by name with iequals(),
 * appends headers to a Request, and shortens URLs for display.
 */
#include "platform/http/http.h"
#include "platform/http/text_impl.h"

namespace tvl::http {
namespace {

using detail::iequals;

}  // namespace

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

// The first match wins. The view points into entries_, so it must not be used after a later add().
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_)
    if (iequals(n, name)) out.emplace_back(v);
  return out;
}

Request& Request::header(std::string name, std::string value, bool sensitive) {
  headers.push_back(Header{std::move(name), std::move(value), sensitive});
  return *this;
}

std::string redact_url(std::string_view url) {
  // Query and fragment carry tokens and signatures more often than not.
  url = url.substr(0, url.find_first_of("?#"));
  std::size_t authority = 0;
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) authority = scheme_end + 3;
  auto path = url.find('/', authority);
  auto host_part = url.substr(authority, path == std::string_view::npos ? std::string_view::npos : path - authority);
  auto at = host_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out.append(url.substr(authority + at + 1));
  return out;
}

}  // namespace tvl::http
