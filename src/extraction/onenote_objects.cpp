// The content model on the revision store: a section's page series and pages, each page in an
// object space of its own, and below them outlines, rich text, tables, pictures, files and ink.
// A part that cannot be read becomes a warning naming its page; the section still reads.
#include <algorithm>
#include <fmt/format.h>
#include <set>

#include "base/little_endian.h"
#include "base/utf8.h"
#include "extraction/extract.h"
#include "extraction/onenote.h"
#include "extraction/internal/onenote_model.h"
#include "extraction/internal/onenote_store.h"

namespace extraction::onenote {
namespace {

using store::ExGuid;
using store::Object;
using store::Property;
using store::PropertySet;
using store::Space;
using store::Store;

// Bounds the recursion through outlines and tables, because object references in a file could form
// a cycle.
constexpr std::size_t kMaxDepth = 64;
// The depth limit alone is not enough: elements that refer to the same children several times
// multiply at each level.
constexpr std::size_t kMaxItems = 1'000'000;

// An odd last byte cannot form a UTF-16 unit and is cut off, so 7 bytes are decoded as 6. Trailing
// NULs are removed from the decoded text.
std::string utf16_text(std::string_view bytes) {
  std::string text =
      extraction::decode_utf16(bytes.substr(0, bytes.size() & ~std::size_t{1}), extraction::Utf16Order::LittleEndian);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// One byte a character, as the extended-ASCII text property stores it.
std::string latin1_text(std::string_view bytes) {
  std::string text;
  for (char ch : bytes) base::append_utf8(text, char32_t(static_cast<unsigned char>(ch)));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// FILETIME: 100 ns since 1601-01-01 UTC.
ParsedTime from_filetime(std::uint64_t ticks) {
  // Dividing first keeps the value within the signed range: even the largest 64-bit tick count
  // gives about 1.8 trillion seconds.
  const std::int64_t seconds_1601 = std::int64_t(ticks / 10'000'000);
  const std::int64_t unix_seconds = seconds_1601 - 11'644'473'600;
  // floor matters for times before 1970: one second before the epoch belongs to 1969-12-31 with
  // 86,399 seconds left, hence 23:59. Truncation would pick the next day and leave a negative
  // rest.
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)));
  const std::chrono::year_month_day ymd(days);
  const auto rest = std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)) - days;
  ParsedTime t;
  t.year = int(ymd.year());
  t.month = unsigned(ymd.month());
  t.day = unsigned(ymd.day());
  t.hour = unsigned(rest.count() / 3600);
  t.minute = unsigned(rest.count() / 60 % 60);
  return t;
}

// Time32: seconds since 1980-01-01 UTC.
ParsedTime from_time32(std::uint32_t seconds) {
  // The sum of 11,644,473,600 seconds from 1601 to 1970 and 315,532,800 from 1970 to 1980. An
  // input of 0 therefore gives 1980-01-01 00:00.
  constexpr std::uint64_t kFrom1601 = 11'960'006'400ULL;  // 1601-01-01 to 1980-01-01
  return from_filetime((std::uint64_t(seconds) + kFrom1601) * 10'000'000);
}

// Turns the objects of a space into the Parsed* tree. It holds references to the store and the
// warning list, and the Object pointers it returns point into the store, so both must outlive it.
// One Model serves a whole section; set_page decides which page title later warnings carry.
class Model {
 public:
  Model(const Store& store, std::vector<Warning>& warnings) : store_(store), warnings_(warnings) {}

  // Missing and broken objects both give a warning and a null pointer; callers then leave the part
  // out. object_quiet makes the same check without the warning.
  const Object* object(const Space& space, const ExGuid& id) {
    auto it = space.objects.find(id);
    if (it == space.objects.end()) {
      problem("ein Objekt, auf das die Seite verweist, fehlt");
      return nullptr;
    }
    if (it->second.broken) {
      problem(*it->second.broken);
      return nullptr;
    }
    return &it->second;
  }

  // Keeps the order of the property's ids but leaves out those that do not resolve, so the result
  // can be shorter than the id list. Types are not checked here; callers look at jcid.
  std::vector<const Object*> children(const Space& space, const Object& parent, std::uint32_t property) {
    std::vector<const Object*> out;
    const Property* p = parent.properties.find(property);
    if (p == nullptr) return out;
    for (const ExGuid& id : p->ids)
      if (const Object* child = object(space, id)) out.push_back(child);
    return out;
  }

  void problem(std::string message) {
    // Past 10,000 entries further problems are dropped, which bounds the list for a badly damaged
    // file.
    if (warnings_.size() < 10'000) warnings_.push_back({std::move(message), page_title_});
  }

  void set_page(std::optional<std::string> title) { page_title_ = std::move(title); }

  // Null means that the property is absent or holds no bytes; a property that is present but empty
  // gives an empty string.
  std::optional<std::string> text(const Object& object, std::uint32_t property) const {
    const Property* p = object.properties.find(property);
    if (p == nullptr || p->type() != store::PropType::Bytes) return std::nullopt;
    return utf16_text(p->data);
  }

  // Takes the first four bytes in little-endian order and accepts longer data; shorter data counts
  // as absent.
  std::optional<std::uint32_t> u32(const Object& object, std::uint32_t property) const {
    const Property* p = object.properties.find(property);
    if (p == nullptr || p->data.size() < 4) return std::nullopt;
    return base::le32(p->data, 0);
  }

  RichText rich_text(const Space& space, const Object& object) {
    RichText rich;
    // The Unicode text wins whenever it is stored as bytes, even if it is empty; the one-byte form
    // is only read in its absence.
    if (const Property* p = object.properties.find(prop::kRichEditTextUnicode);
        p && p->type() == store::PropType::Bytes)
      rich.text = utf16_text(p->data);
    else if (const Property* q = object.properties.find(prop::kTextExtendedAscii);
             q && q->type() == store::PropType::Bytes)
      rich.text = latin1_text(q->data);
    // Each boundary takes four bytes and an incomplete rest is ignored: 10 bytes give two
    // boundaries.
    if (const Property* p = object.properties.find(prop::kTextRunIndex); p && p->type() == store::PropType::Bytes)
      for (std::size_t at = 0; at + 4 <= p->data.size(); at += 4) rich.run_index.push_back(base::le32(p->data, at));
    if (const Property* p = object.properties.find(prop::kTextRunFormatting)) {
      for (const ExGuid& id : p->ids) {
        // A style that cannot be read still adds an entry, as not hidden. Skipping it would shift
        // the flags of all later runs against their styles.
        const Object* style = object_quiet(space, id);
        const Property* hidden = style ? style->properties.find(prop::kHidden) : nullptr;
        rich.runs_hidden.push_back(hidden != nullptr && hidden->flag);
      }
    }
    // A link is a field: its instruction HYPERLINK "url" sits in a hidden run before the shown text.
    constexpr std::string_view kField = "HYPERLINK \"";
    // For a text starting with HYPERLINK "abc" the field prefix is 11 characters long, so the
    // closing quote is found at 14 and the link is the 3 characters from 11. Without a closing
    // quote no later field can be complete either, so the search ends.
    for (std::size_t at = rich.text.find(kField); at != std::string::npos; at = rich.text.find(kField, at + 1)) {
      const std::size_t start = at + kField.size();
      const std::size_t end = rich.text.find('"', start);
      if (end == std::string::npos) break;
      rich.hyperlinks.push_back(rich.text.substr(start, end - start));
    }
    return rich;
  }

  // A picture whose data is missing is still returned with its alt text, name and link; `status`
  // tells why there are no bytes.
  ParsedPicture picture(const Space& space, const Object& node) {
    ParsedPicture picture;
    picture.alt_text = text(node, prop::kImageAltText);
    picture.file_name = text(node, prop::kImageFilename);
    picture.hyperlink = text(node, prop::kWzHyperlinkUrl);
    picture.extension = text(node, prop::kPictureFileExtension);
    if (auto page = u32(node, prop::kDisplayedPageNumber)) picture.displayed_page = page;
    const Property* container = node.properties.find(prop::kPictureContainer);
    // Looked up quietly because the failure is recorded in the picture's status and needs no
    // second report as a warning.
    const Object* data = container && !container->ids.empty() ? object_quiet(space, container->ids.front()) : nullptr;
    if (data == nullptr) {
      picture.status = DataStatus::Invalid;
      return picture;
    }
    // The extension on the picture's own node takes precedence; the one stored with the data only
    // fills a gap.
    if (!picture.extension && data->extension && !data->extension->empty()) picture.extension = data->extension;
    const store::FileData bytes = store::file_data_of(store_, *data);
    if (bytes.bytes) {
      // One byte beyond the limit is kept so that a cut object can be told from one of exactly 32
      // MiB; `size` still gives the full length.
      picture.data = std::string(bytes.bytes->substr(0, kMaxObjectBytes + 1));
      picture.size = bytes.size;
    } else {
      picture.status = bytes.not_in_file ? DataStatus::NotInFile : DataStatus::Invalid;
    }
    return picture;
  }

  ParsedFile file(const Space& space, const Object& node) {
    ParsedFile file;
    file.file_name = text(node, prop::kEmbeddedFileName).value_or("");
    // Only 1 and 2 are converted to the enum; an absent or different value leaves the file an
    // attachment.
    if (auto media = u32(node, prop::kIRecordMedia); media && (*media == 1 || *media == 2))
      file.type = FileType(*media);
    const Property* container = node.properties.find(prop::kEmbeddedFileContainer);
    const Object* data = container && !container->ids.empty() ? object_quiet(space, container->ids.front()) : nullptr;
    if (data == nullptr) {
      file.status = DataStatus::Invalid;
      return file;
    }
    const store::FileData bytes = store::file_data_of(store_, *data);
    if (bytes.bytes) {
      file.size = bytes.size;
      file.data = std::string(bytes.bytes->substr(0, kMaxObjectBytes + 1));
    } else {
      file.status = bytes.not_in_file ? DataStatus::NotInFile : DataStatus::Invalid;
    }
    return file;
  }

  // Reads an element's own contents first and then its nested children. On reaching a limit it
  // returns an empty element, so the outline around it is still kept.
  OutlineElement element(const Space& space, const Object& node, std::size_t depth) {
    OutlineElement element;
    // items_ runs on across all pages of the section, so the million elements are a budget for the
    // section and not for one page.
    if (depth > kMaxDepth || ++items_ > kMaxItems) {
      problem("die Gliederung ist zu tief verschachtelt");
      return element;
    }
    // Counts the references without resolving them; that there is at least one is what makes the
    // element a list item.
    if (const Property* lists = node.properties.find(prop::kListNodes)) element.list_entries = lists->ids.size();
    for (const Object* content : children(space, node, prop::kContentChildNodes)) {
      switch (content->jcid) {
        case jcid::kRichText: element.contents.emplace_back(rich_text(space, *content)); break;
        case jcid::kTable: element.contents.emplace_back(table(space, *content, depth)); break;
        case jcid::kImage: element.contents.emplace_back(picture(space, *content)); break;
        case jcid::kEmbeddedFile: element.contents.emplace_back(file(space, *content)); break;
        case jcid::kInk: element.contents.emplace_back(Ink{}); break;
        // An unrecognised type still adds a placeholder, so the element shows that something was
        // there.
        default: element.contents.emplace_back(Unknown{});
      }
    }
    // Every nesting step raises the depth, here and for elements in table cells, so tables within
    // tables also run into the limit.
    element.children = items(space, node, depth + 1);
    return element;
  }

  // A group passes its items on one level deeper, whereas an element keeps this depth and raises
  // it for its own children.
  std::vector<OutlineItem> items(const Space& space, const Object& parent, std::size_t depth) {
    std::vector<OutlineItem> out;
    if (depth > kMaxDepth) {
      problem("die Gliederung ist zu tief verschachtelt");
      return out;
    }
    for (const Object* child : children(space, parent, prop::kElementChildNodes)) {
      if (child->jcid == jcid::kOutlineGroup) {
        OutlineGroup group;
        group.items = items(space, *child, depth + 1);
        out.emplace_back(std::move(group));
      } else if (child->jcid == jcid::kOutlineElement) {
        out.emplace_back(element(space, *child, depth));
      } else {
        problem("ein Gliederungseintrag hat einen unbekannten Typ");
      }
    }
    return out;
  }

  Table table(const Space& space, const Object& node, std::size_t depth) {
    Table table;
    if (depth > kMaxDepth) return table;
    for (const Object* row : children(space, node, prop::kElementChildNodes)) {
      std::vector<std::vector<OutlineElement>> cells;
      for (const Object* cell : children(space, *row, prop::kElementChildNodes)) {
        std::vector<OutlineElement> elements;
        // Other object types in a cell are skipped without a warning. The cell itself is added
        // even when empty, so the columns of the row stay aligned.
        for (const Object* e : children(space, *cell, prop::kElementChildNodes))
          if (e->jcid == jcid::kOutlineElement) elements.push_back(element(space, *e, depth + 1));
        cells.push_back(std::move(elements));
      }
      table.rows.push_back(std::move(cells));
    }
    return table;
  }

  // Combines two roots of the space: the metadata gives title and level, the content root leads to
  // the page node. Missing metadata is tolerated, but without a page node there is no page.
  std::optional<ParsedPage> page(const Space& space) {
    const Object* meta = space.metadata_root ? object_quiet(space, *space.metadata_root) : nullptr;
    const Object* manifest = space.content_root ? object_quiet(space, *space.content_root) : nullptr;
    ParsedPage page;
    if (meta != nullptr) {
      page.title = text(*meta, prop::kCachedTitleString);
      if (auto level = u32(*meta, prop::kPageLevel)) page.level = std::int32_t(*level);
    }
    // Must come before the content is read, or warnings about this page would carry the title of
    // the one before.
    set_page(page.title);
    const Object* node = nullptr;
    if (manifest != nullptr)
      for (const Object* child : children(space, *manifest, prop::kContentChildNodes))
        if (child->jcid == jcid::kPage) node = child;
    if (node == nullptr) {
      problem("eine Seite hat keinen Inhalt");
      return std::nullopt;
    }
    if (!page.title) page.title = text(*node, prop::kCachedTitleString);
    // The 8-byte time on the page node comes first, then the one in the metadata. If neither
    // exists or the size is wrong, the 32-bit creation time is used; without that the default of
    // 1601-01-01 stays.
    const Property* created = node->properties.find(prop::kTopologyCreationTimeStamp);
    if (meta != nullptr && created == nullptr) created = meta->properties.find(prop::kTopologyCreationTimeStamp);
    if (created != nullptr && created->data.size() == 8) {
      page.created = from_filetime(base::le64(created->data, 0));
    } else if (auto seconds = u32(*node, prop::kCreationTimeStamp)) {
      page.created = from_time32(*seconds);
    }
    if (auto modified = u32(*node, prop::kLastModifiedTime)) page.modified = from_time32(*modified);
    for (const Object* child : children(space, *node, prop::kElementChildNodes)) {
      switch (child->jcid) {
        case jcid::kTitle: break;  // the title and its date lines; the title comes from the page's data
        case jcid::kOutline: page.contents.emplace_back(Outline{items(space, *child, 0)}); break;
        case jcid::kImage: page.contents.emplace_back(picture(space, *child)); break;
        case jcid::kEmbeddedFile: page.contents.emplace_back(file(space, *child)); break;
        case jcid::kInk: page.contents.emplace_back(Ink{}); break;
        default: page.contents.emplace_back(Unknown{});
      }
    }
    return page;
  }

  // For lookups whose failure the caller handles itself, by a status, a default or an error of its
  // own.
  const Object* object_quiet(const Space& space, const ExGuid& id) {
    auto it = space.objects.find(id);
    if (it == space.objects.end() || it->second.broken) return nullptr;
    return &it->second;
  }

 private:
  const Store& store_;
  std::vector<Warning>& warnings_;
  std::optional<std::string> page_title_;
  std::size_t items_ = 0;
};

// Setting bit 0x20 folds the letters and leaves the dot as it is, so "Plan.ONE" becomes "Plan"; a
// bare ".one" is too short and stays.
std::string section_name(std::string_view file_name) {
  std::string name(file_name);
  if (name.size() > 4) {
    std::string ext = name.substr(name.size() - 4);
    for (char& ch : ext) ch = char(ch | 0x20);
    if (ext == ".one") name.resize(name.size() - 4);
  }
  return name;
}

}  // namespace

// Only an unreadable store or a missing section node fails the whole read. Damage further down
// becomes a warning, and the remaining pages are still returned.
base::Result<ParsedSection> read_revision_store(std::string_view bytes, std::string_view display_name) {
  auto store = store::read_store(bytes, store::FileType::Section);
  if (!store) return std::unexpected(store.error());
  ParsedSection section;
  section.name = section_name(display_name);
  Model model(*store, section.warnings);
  const Space* root = store->space(store->root_space);
  const Object* node = root->content_root ? model.object_quiet(*root, *root->content_root) : nullptr;
  if (node == nullptr || node->jcid != jcid::kSection)
    return std::unexpected(std::string("der Abschnitt fehlt in der Datei"));
  // Spans all series, so a page space that is referenced twice is read only at its first mention.
  std::set<ExGuid> seen;
  for (const Object* series : model.children(*root, *node, prop::kElementChildNodes)) {
    if (series->jcid != jcid::kPageSeries) continue;
    std::vector<ParsedPage> pages;
    if (const Property* spaces = series->properties.find(prop::kChildGraphSpaceElementNodes)) {
      for (const ExGuid& id : spaces->ids) {
        const Space* space = store->space(id);
        if (space == nullptr || !seen.insert(id).second) {
          // Clears the title first; otherwise the warning would name the page read before this
          // one.
          model.set_page(std::nullopt);
          model.problem("eine Seite fehlt in der Datei");
          continue;
        }
        if (auto page = model.page(*space)) pages.push_back(std::move(*page));
      }
    }
    // Added even without readable pages, so the series keep their positions.
    section.series.push_back(std::move(pages));
  }
  // The store's own warnings belong to no page and follow those of the model.
  for (const std::string& warning : store->warnings) section.warnings.push_back({warning, std::nullopt});
  return section;
}

// Lists the names in the order of the root node's children, section files and group folders alike;
// telling them apart is left to the notebook reader.
base::Result<TocContents> read_toc(std::string_view bytes) {
  auto store = store::read_store(bytes, store::FileType::Toc);
  if (!store) return std::unexpected(store.error());
  TocContents toc;
  const Space* root = store->space(store->root_space);
  std::vector<Warning> warnings;
  Model model(*store, warnings);
  const Object* node = root->content_root ? model.object_quiet(*root, *root->content_root) : nullptr;
  if (node == nullptr) return std::unexpected(std::string("das Inhaltsverzeichnis fehlt in der Datei"));
  for (const Object* child : model.children(*root, *node, prop::kTocChildren)) {
    auto name = model.text(*child, prop::kFolderChildFilename);
    // An entry without a name leads to no file or folder, so it is passed over without a warning.
    if (!name || name->empty()) continue;
    toc.files.push_back(std::move(*name));
  }
  // toc_job sends plain lines, so only the message is kept; no page title is ever set on this
  // path.
  for (const Warning& w : warnings) toc.warnings.push_back(w.message);
  for (const std::string& w : store->warnings) toc.warnings.push_back(w);
  return toc;
}

}  // namespace extraction::onenote
