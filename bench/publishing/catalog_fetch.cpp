// The catalog client's listing request as a whole process, the form in
// which it meets its anchor `curl` (bench_manager_catalog):
//   catalog_fetch <origin> <ca-file>
// exits 0 when the listing arrived whole and as UTF-8.
#include <string_view>

#include "publishing/manager_catalog/client.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  namespace mc = tvl::manager_catalog;
  mc::CatalogClient client(mc::CatalogOptions{argv[1], argv[2]});
  auto body = client.get(mc::kGamesPath, "application/json", mc::kListingLimit);
  return body && !body->empty() ? 0 : 1;
}
