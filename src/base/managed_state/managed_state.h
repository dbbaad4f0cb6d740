#pragma once
// tvl::managed_state — the shell's managed state: one shared object per type,
// registered during start-up and handed to IPC commands by type.
//
// Registration happens on the main thread before the first command is
// dispatched; lookups may come from any thread. One mutex guards the map and
// is held only for the lookup itself.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tvl::managed_state {

class Registry {
 public:
  // Registers `value` under T. Nothing is registered twice: a second
  // registration of the same type is refused and returns false.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }
  // The object registered under T, or null.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace tvl::managed_state
