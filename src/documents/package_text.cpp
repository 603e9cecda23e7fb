// The content types and relationship parts of new packages, as every OOXML builder writes them.
#include <fmt/format.h>

#include "documents/internal/build_steps.h"

namespace documents {

// The type is the shared URI directly followed by the suffix, so a suffix must bring its own
// leading slash, as in "/styles". Values go into the attributes unescaped.
std::string relationships_xml(std::span<const Relationship> list) {
  std::string out(kXmlDeclaration);
  out += R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const Relationship& each : list)
    out += fmt::format(R"(<Relationship Id="{}" Type="{}{}" Target="{}"/>)", each.id,
                       "http://schemas.openxmlformats.org/officeDocument/2006/relationships", each.suffix, each.target);
  out += "</Relationships>";
  return out;
}

// An override takes precedence over the extension defaults; an XML part without one counts as
// plain application/xml. `type` is only the tail of the content type, such as
// "wordprocessingml.document.main+xml", and `part` is the absolute name with its leading slash.
std::string content_types_xml(std::span<const ContentOverride> overrides) {
  std::string out(kXmlDeclaration);
  out += R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)";
  for (const ContentOverride& each : overrides)
    out += fmt::format(R"(<Override PartName="{}" ContentType="application/vnd.openxmlformats-officedocument.{}"/>)",
                       each.part, each.type);
  out += "</Types>";
  return out;
}

}  // namespace documents
