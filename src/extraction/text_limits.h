#pragma once
// The limits live beside the container readers below this folder; extraction code keeps its include.
#include <cstdint>
#include <string>
#include <string_view>

#include "office_formats/text_limits.h"

namespace extraction {

// The refusal of a container's part (a package part, a compound-file stream) larger than the cap it
// is read under, where its first bytes alone would be malformed or lose text: "'{}' ist zu groß zum
// Lesen ({} Bytes, Maximum {})."
[[nodiscard]] inline std::string part_too_large(std::string_view name, std::uint64_t size, std::uint64_t cap) {
  return "'" + std::string(name) + "' ist zu groß zum Lesen (" + std::to_string(size) + " Bytes, Maximum " +
         std::to_string(cap) + ").";
}

// The refusal of a part that would take a file past what all its parts may inflate to together
// (TextLimits::inflate_budget).
[[nodiscard]] inline std::string inflate_budget_spent(std::string_view name, std::uint64_t budget) {
  return "'" + std::string(name) + "' ist zu groß zum Lesen: alle Teile der Datei zusammen dürfen entpackt höchstens " +
         std::to_string(budget) + " Bytes umfassen.";
}

}  // namespace extraction
