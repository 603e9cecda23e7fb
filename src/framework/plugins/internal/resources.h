#pragma once
// The plugins' resources: stores, menus, images, trays, requests… each known to the front
// end by a numeric id until "plugin:resources|close" or its plugin drops it.
//
// Thread-safety: all functions are thread-safe; a resource guards its own data.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace framework::plugins {

class Resource {
 public:
  virtual ~Resource() = default;
  // Called once when the id is closed; releases what the resource holds.
  virtual void on_close() {}
};

std::uint64_t add_resource(std::shared_ptr<Resource> resource);
// "resource id {rid} is invalid" when unknown.
base::Result<std::shared_ptr<Resource>> find_resource(std::uint64_t rid);
base::Status close_resource(std::uint64_t rid);

// The resource as `T`; the same error when it is unknown or of another kind.
template <class T>
base::Result<std::shared_ptr<T>> resource_as(std::uint64_t rid) {
  ASSIGN_OR_RETURN(auto r, find_resource(rid));
  auto typed = std::dynamic_pointer_cast<T>(r);
  if (!typed) return base::fail("resource id " + std::to_string(rid) + " is invalid");
  return typed;
}

}  // namespace framework::plugins
