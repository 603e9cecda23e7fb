/*
 * Supplies the numbers that tell a revision store's objects and properties apart, and declares the
 * reading of a notebook's table of contents. Values in jcid fit store::Object::jcid, while those
 * in prop are ids for PropertySet::find. Both groups are plain 32-bit integers and share the names
 * kPictureContainer and kEmbeddedFileContainer, so the compiler accepts a mix-up; keep the
 * namespace in view.
 */
#pragma once
// The content model's object types and property ids, as the revision store holds them, and the
// table of contents of a notebook as the reader gives it.
//
// Thread-safety: constants and a pure function.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace extraction::onenote {

namespace jcid {
inline constexpr std::uint32_t kSection = 0x00060007;
inline constexpr std::uint32_t kPageSeries = 0x00060008;
inline constexpr std::uint32_t kPage = 0x0006000B;
inline constexpr std::uint32_t kOutline = 0x0006000C;
inline constexpr std::uint32_t kOutlineElement = 0x0006000D;
inline constexpr std::uint32_t kRichText = 0x0006000E;
inline constexpr std::uint32_t kImage = 0x00060011;
inline constexpr std::uint32_t kNumberList = 0x00060012;
inline constexpr std::uint32_t kOutlineGroup = 0x00060019;
inline constexpr std::uint32_t kTable = 0x00060022;
inline constexpr std::uint32_t kTableRow = 0x00060023;
inline constexpr std::uint32_t kTableCell = 0x00060024;
inline constexpr std::uint32_t kTitle = 0x0006002C;
inline constexpr std::uint32_t kPageMetaData = 0x00020030;
inline constexpr std::uint32_t kSectionMetaData = 0x00020031;
inline constexpr std::uint32_t kEmbeddedFile = 0x00060035;
// Has the file-data bit 0x00080000 where most types here have the property-set bit 0x00020000:
// such an object's property set is empty, and what it refers to is in Object::file_data.
inline constexpr std::uint32_t kEmbeddedFileContainer = 0x00080036;
inline constexpr std::uint32_t kPageManifest = 0x00060037;
inline constexpr std::uint32_t kPictureContainer = 0x00080039;
inline constexpr std::uint32_t kInk = 0x00060047;
inline constexpr std::uint32_t kTextStyle = 0x0012004D;
inline constexpr std::uint32_t kTocContainer = 0x00020001;
}  // namespace jcid

namespace prop {
// Bits 26–30 hold the value's type, so they belong to the id: 0x24001C20 >> 26 is 9, ObjectIds,
// and the targets are in Property::ids.
inline constexpr std::uint32_t kElementChildNodes = 0x24001C20;
inline constexpr std::uint32_t kContentChildNodes = 0x24001C1F;
inline constexpr std::uint32_t kListNodes = 0x24001C26;
// Type 0xB, SpaceIds: these ids name object spaces, to be looked up with Store::space and not
// among the objects of the current space.
inline constexpr std::uint32_t kChildGraphSpaceElementNodes = 0x2C001D63;
inline constexpr std::uint32_t kRichEditTextUnicode = 0x1C001C22;
inline constexpr std::uint32_t kTextExtendedAscii = 0x1C003498;
inline constexpr std::uint32_t kTextRunIndex = 0x1C001E12;
inline constexpr std::uint32_t kTextRunFormatting = 0x24001E13;
// A Boolean (type 2) has its value in bit 31, so a true one is stored as 0x88001E16; the id here
// matches only once that bit is cleared.
inline constexpr std::uint32_t kHidden = 0x08001E16;
inline constexpr std::uint32_t kCachedTitleString = 0x1C001CF3;
inline constexpr std::uint32_t kPageLevel = 0x14001DFF;
// Eight bytes wide (type 6), unlike the two four-byte times below (type 5).
inline constexpr std::uint32_t kTopologyCreationTimeStamp = 0x18001C65;
inline constexpr std::uint32_t kCreationTimeStamp = 0x14001D09;
inline constexpr std::uint32_t kLastModifiedTime = 0x14001D7A;
inline constexpr std::uint32_t kPictureContainer = 0x20001C3F;
inline constexpr std::uint32_t kPictureFileExtension = 0x1C003424;
inline constexpr std::uint32_t kImageAltText = 0x1C001E58;
inline constexpr std::uint32_t kImageFilename = 0x1C001DD7;
inline constexpr std::uint32_t kDisplayedPageNumber = 0x14003480;
inline constexpr std::uint32_t kWzHyperlinkUrl = 0x1C001E20;
inline constexpr std::uint32_t kEmbeddedFileContainer = 0x20001D9B;
inline constexpr std::uint32_t kEmbeddedFileName = 0x1C001D9C;
inline constexpr std::uint32_t kIRecordMedia = 0x14001D24;
inline constexpr std::uint32_t kTocChildren = 0x24001CF6;
inline constexpr std::uint32_t kFolderChildFilename = 0x1C001D6B;
}  // namespace prop

// The files a table of contents names, in its order: "Name.one" for a section, a folder's name
// for a section group.
struct TocContents {
  std::vector<std::string> files;
  std::vector<std::string> warnings;
};
// The result owns its strings, so `bytes` need not outlive it.
[[nodiscard]] base::Result<TocContents> read_toc(std::string_view bytes);

}  // namespace extraction::onenote
