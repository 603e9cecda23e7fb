#pragma once
// The file structure of a revision store: file node lists, object spaces, their current revisions,
// the objects those revisions declare with their property sets, and the file data store. The
// content model on top of it (pages, outlines, …) is in onenote_objects.cpp.
//
// Every offset and size is checked against the bytes; the reader keeps views into them, so the
// bytes outlive the Store. A damaged structure gives a German description as the error.
//
// Thread-safety: plain values and pure functions.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace extraction::onenote::store {

struct ExGuid {
  std::array<std::uint8_t, 16> guid{};
  std::uint32_t n = 0;
  [[nodiscard]] bool nil() const { return n == 0 && guid == std::array<std::uint8_t, 16>{}; }
  auto operator<=>(const ExGuid&) const = default;
};

// "{869F8706-A464-4947-B774-E0A0AE40CD1E}" for the stored bytes of a GUID.
[[nodiscard]] std::string guid_text(const std::array<std::uint8_t, 16>& guid);

// Property ids as stored: the id with its type in bits 26–30 (bit 31, a Boolean's value, cleared).
enum class PropType : std::uint8_t {
  NoData = 0x1,
  Bool = 0x2,
  OneByte = 0x3,
  TwoBytes = 0x4,
  FourBytes = 0x5,
  EightBytes = 0x6,
  Bytes = 0x7,  // four bytes of length, then the data
  ObjectId = 0x8,
  ObjectIds = 0x9,
  SpaceId = 0xA,
  SpaceIds = 0xB,
  ContextId = 0xC,
  ContextIds = 0xD,
  PropertyValues = 0x10,
  PropertySet = 0x11,
};

struct PropertySet;
struct Property {
  std::uint32_t id = 0;  // with the type bits, without the Boolean's value bit
  bool flag = false;     // a Boolean's value
  std::string_view data;
  std::vector<ExGuid> ids;  // object, object space or context ids
  std::vector<PropertySet> sets;
  [[nodiscard]] PropType type() const { return PropType((id >> 26) & 0x1F); }
};
struct PropertySet {
  std::vector<Property> properties;
  [[nodiscard]] const Property* find(std::uint32_t id) const;
};

struct Object {
  std::uint32_t jcid = 0;
  PropertySet properties;                // empty for file data objects
  std::optional<std::string> file_data;  // "<ifndf>{guid}", "<file>name", "<invfdo>"
  std::optional<std::string> extension;  // a file data object's extension, ".png"
  std::optional<std::string> broken;     // why the property set could not be read
};

struct Space {
  ExGuid id;
  std::map<ExGuid, Object> objects;  // the current revision's objects
  std::optional<ExGuid> content_root;
  std::optional<ExGuid> metadata_root;
};

struct Store {
  std::vector<Space> spaces;  // in the order of the root list
  ExGuid root_space;
  std::map<std::string, std::string_view> file_data;  // by upper-case GUID text "{…}"
  std::uint64_t file_data_total = 0;                  // the declared sizes of the stored data
  std::vector<std::string> warnings;

  [[nodiscard]] const Space* space(const ExGuid& id) const;
};

enum class FileType : std::uint8_t { Section, Toc };
// Either form: the desktop revision store, or the packaged one (read_packaged).
[[nodiscard]] base::Result<Store> read_store(std::string_view bytes, FileType type);

// ---- for the packaged form ----
// An object's ids given beside its data, in the order its property set uses them.
struct GivenIds {
  const std::vector<ExGuid>* oids = nullptr;
  const std::vector<ExGuid>* spaces = nullptr;
  const std::vector<ExGuid>* contexts = nullptr;
};
[[nodiscard]] base::Result<PropertySet> read_object_properties(std::string_view data, const GivenIds& given);
// The packaged form's data elements as a Store; the header's GUIDs are checked by read_store.
[[nodiscard]] base::Result<Store> read_packaged(std::string_view bytes);

// The data of a file data object: the bytes, or why there are none.
struct FileData {
  std::optional<std::string_view> bytes;
  bool not_in_file = false;
  bool invalid = false;
  std::uint64_t size = 0;
};
[[nodiscard]] FileData file_data_of(const Store& store, const Object& object);

}  // namespace extraction::onenote::store
