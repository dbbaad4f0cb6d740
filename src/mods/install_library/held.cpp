// The archives plannings left held for their applies.

#include "mods/install_library/held.h"

#include <deque>
#include <mutex>
#include <utility>

namespace tvl::install::library {

namespace {

struct Kept {
  std::mutex mutex;
  std::deque<std::pair<std::string, mod_library::HeldArchive>> plans;  // oldest first
};

Kept& kept() {
  static Kept* k = new Kept();  // never destroyed: applies may run while the process exits
  return *k;
}

}  // namespace

void keep_held_archive(const std::string& plan_id, mod_library::HeldArchive held) {
  if (!held.file) return;
  mod_library::HeldArchive dropped;
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  k.plans.emplace_back(plan_id, std::move(held));
  if (k.plans.size() > kHeldArchivePlans) {
    dropped = std::move(k.plans.front().second);
    k.plans.pop_front();
  }
}

mod_library::HeldArchive take_held_archive(const std::string& plan_id) {
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  for (auto it = k.plans.begin(); it != k.plans.end(); ++it) {
    if (it->first != plan_id) continue;
    mod_library::HeldArchive out = std::move(it->second);
    k.plans.erase(it);
    return out;
  }
  return {};
}

}  // namespace tvl::install::library
