/*
 * Compares a name, ignoring ASCII case, first with the whole reserved names and then with the
 * reserved prefixes.
 */
#include "framework/app_data_files.h"

#include "base/ascii.h"

namespace framework::app_data {

bool is_own_name(std::string_view component) {
  for (std::string_view name : kOwnNames) {
    if (base::ascii_iequals(component, name)) return true;
  }
  for (std::string_view prefix : kOwnPrefixes) {
    if (base::ascii_istarts_with(component, prefix)) return true;
  }
  return false;
}

}  // namespace framework::app_data
