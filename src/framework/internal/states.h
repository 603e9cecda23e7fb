#pragma once
// The managed-state registry: one instance per type for the life of the process,
// registered at start-up (in a fixed order) and looked up by type afterwards.
//
// Thread-safety: registration happens before the event loop starts; lookups are
// lock-free reads afterwards. Each state guards its own data.

#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace framework {

class StateRegistry {
 public:
  // Registers `state`; a second state of the same type is refused (returns false).
  template <class T>
  bool manage(std::shared_ptr<T> state, std::string name) {
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), std::move(state));
    if (inserted) order_.push_back(std::move(name));
    return inserted;
  }
  template <class T>
  T* try_get() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // Names in registration order.
  const std::vector<std::string>& order() const { return order_; }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> order_;
};

}  // namespace framework
