// International host names to their ASCII ("xn--") form through libcurl.
//
// libcurl hands the name to libidn2, which reads its input in the encoding
// of the current locale. A program that never called setlocale() runs in the
// "C" locale, where every non-ASCII byte is refused, so the calling thread is
// switched to a UTF-8 locale for the one call. uselocale() is per thread, so
// this does not disturb other threads.

#include <curl/curl.h>
#include <locale.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/url/url_impl.h"

namespace tvl::url::detail {

namespace {

bool curl_has_idn() {
  static const bool has = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && (info->features & CURL_VERSION_IDN) != 0;
  }();
  return has;
}

locale_t utf8_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t{});
    if (l == locale_t{}) l = newlocale(LC_ALL_MASK, "C.utf8", locale_t{});
    return l;
  }();
  return loc;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

}  // namespace

Result<std::string> domain_to_ascii_idna(std::string_view utf8) {
#ifdef CURLU_PUNYCODE
  if (!curl_has_idn() || utf8_locale() == locale_t{})
    return fail(invalid_url("internationalized host names are not supported"));
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return fail(invalid_url("internationalized host names are not supported"));
  const std::string host(utf8);
  if (curl_url_set(handle.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK)
    return fail(invalid_url("invalid internationalized host name"));
  char* raw = nullptr;
  const locale_t previous = uselocale(utf8_locale());
  const CURLUcode rc = curl_url_get(handle.get(), CURLUPART_HOST, &raw, CURLU_PUNYCODE);
  uselocale(previous);
  std::unique_ptr<char, CurlFree> out(raw);
  if (rc != CURLUE_OK || !out) return fail(invalid_url("invalid internationalized host name"));
  std::string ascii(out.get());
  for (char c : ascii)
    if (static_cast<unsigned char>(c) >= 0x80) return fail(invalid_url("invalid internationalized host name"));
  return ascii;
#else
  (void)utf8;
  return fail(invalid_url("internationalized host names are not supported"));
#endif
}

}  // namespace tvl::url::detail
