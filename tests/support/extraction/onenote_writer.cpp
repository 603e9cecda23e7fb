// The file structure written plainly: one transaction, one fragment a list, each object space with
// one revision whose objects sit in one object group, file data in the file data store.
#include "support/extraction/onenote_writer.h"

#include <array>
#include <map>

#include "extraction/internal/onenote_guids.h"
#include "extraction/internal/onenote_model.h"

namespace extraction::onenote::testing {
namespace {

using namespace std::string_literals;

using Guid = std::array<std::uint8_t, 16>;

// Low byte first; put32 and put64 build on this, so every integer comes out little-endian. Bits
// above the 16th are dropped silently, so a count passed here has to fit in 65535.
void put16(std::string& out, std::uint32_t v) {
  out += char(v & 0xFF);
  out += char((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, std::uint32_t(v));
  put32(out, std::uint32_t(v >> 32));
}
void put_guid(std::string& out, const Guid& g) { out.append(reinterpret_cast<const char*>(g.data()), 16); }

// Turns UTF-8 into UTF-16LE bytes without a terminator. The lead byte gives the sequence length,
// and the bytes are not validated. A sequence cut off at the end of the text is built from the
// bytes that are there.
std::string utf16(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t ch = c;
    std::size_t n = 1;
    if (c >= 0xF0)
      ch = c & 0x07, n = 4;
    else if (c >= 0xE0)
      ch = c & 0x0F, n = 3;
    else if (c >= 0xC0)
      ch = c & 0x1F, n = 2;
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) ch = (ch << 6) | (text[i + k] & 0x3F);
    i += n;
    // Code points past the 16-bit range take two units. U+1F600 leaves 0xF600 after the
    // subtraction, giving 0xD83D and 0xDE00.
    if (ch >= 0x10000) {
      put16(out, 0xD800 + ((ch - 0x10000) >> 10));
      put16(out, 0xDC00 + ((ch - 0x10000) & 0x3FF));
    } else {
      put16(out, ch);
    }
  }
  return out;
}

// Same seed, same GUID, so output is reproducible. The seed's low 16 bits sit in the first two
// bytes, which keeps seeds below 65536 distinct. Callers use separate ranges: 1 for the section,
// 100 up for pages, 0x5000 up for file data, 0x7000 up for packaged ids. Keep new seeds out of
// them.
Guid make_guid(std::uint32_t seed) {
  Guid g{};
  for (std::size_t i = 0; i < 16; ++i) g[i] = std::uint8_t((seed * 131 + i * 29 + 7) & 0xFF);
  g[0] = std::uint8_t(seed);
  g[1] = std::uint8_t(seed >> 8);
  return g;
}

std::string guid_text(const Guid& g) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "{";
  auto put = [&](std::uint8_t b) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  };
  // The first three groups are stored little-endian and so are printed backwards; the last eight
  // bytes go in order. make_guid(0x5000) starts with bytes 00 50 41 5E and prints as {5E415000-...
  for (int i = 3; i >= 0; --i) put(g[i]);
  out += '-';
  put(g[5]), put(g[4]);
  out += '-';
  put(g[7]), put(g[6]);
  out += '-';
  put(g[8]), put(g[9]);
  out += '-';
  for (int i = 10; i < 16; ++i) put(g[i]);
  return out + "}";
}

// A property set under construction with its streams of object and object space ids.
struct Props {
  // The setters append to these streams in step, and nothing links a property to its value except
  // position. The order of calls is therefore the order in the file, and a setter must add to each
  // stream exactly what its kind of property uses.
  std::vector<std::uint32_t> ids;
  std::string data;
  std::vector<std::uint32_t> oids, osids;  // CompactIDs

  Props& bytes(std::uint32_t id, std::string_view value) {
    ids.push_back(id);
    put32(data, std::uint32_t(value.size()));
    data += value;
    return *this;
  }
  Props& text(std::uint32_t id, std::string_view value) { return bytes(id, utf16(value)); }
  Props& u32(std::uint32_t id, std::uint32_t value) {
    ids.push_back(id);
    put32(data, value);
    return *this;
  }
  Props& u64(std::uint32_t id, std::uint64_t value) {
    ids.push_back(id);
    put64(data, value);
    return *this;
  }
  // A boolean lives in the top bit of the property id and adds nothing to data.
  Props& flag(std::uint32_t id, bool value) {
    ids.push_back(id | (value ? 0x80000000u : 0));
    return *this;
  }
  // The count goes into data while the ids go into the separate oids stream; ref() below writes no
  // count, because it stands for exactly one id.
  Props& refs(std::uint32_t id, const std::vector<std::uint32_t>& compact) {
    ids.push_back(id);
    put32(data, std::uint32_t(compact.size()));
    oids.insert(oids.end(), compact.begin(), compact.end());
    return *this;
  }
  Props& ref(std::uint32_t id, std::uint32_t compact) {
    ids.push_back(id);
    oids.push_back(compact);
    return *this;
  }
  Props& spaces(std::uint32_t id, const std::vector<std::uint32_t>& compact) {
    ids.push_back(id);
    put32(data, std::uint32_t(compact.size()));
    osids.insert(osids.end(), compact.begin(), compact.end());
    return *this;
  }
  [[nodiscard]] std::string encode() const {
    std::string out;
    // The top bit of the first count says that no object space stream follows, so it has to agree
    // with the check below. A set with one u32 property encodes to 14 bytes: this word, a 16-bit
    // property count, the id and the value.
    put32(out, std::uint32_t(oids.size()) | (osids.empty() ? 0x80000000u : 0));
    for (std::uint32_t id : oids) put32(out, id);
    if (!osids.empty()) {
      put32(out, std::uint32_t(osids.size()));
      for (std::uint32_t id : osids) put32(out, id);
    }
    put16(out, std::uint32_t(ids.size()));
    for (std::uint32_t id : ids) put32(out, id);
    return out + data;
  }
};

// One object of a space. An ordinary object has its encoded property set in data; a file data
// object leaves data empty and sets file_ref instead, and that is what the group writers branch
// on.
struct Decl {
  std::uint32_t n = 0;
  std::uint32_t jcid = 0;
  std::string data;                     // the property set
  std::optional<std::string> file_ref;  // a file data object's reference
  std::string extension;
  std::vector<std::uint32_t> oids, osids;  // the property set's ids, for the packaged form
  std::optional<std::size_t> stored;       // a file data object's data in the store, for the packaged form
};

// One object space, filled bottom-up: a parent's properties hold its children's ids, so children
// are added first. The space's own GUID must be the first table entry, since compact() refers to
// index 1.
struct SpaceOut {
  Guid guid;
  std::vector<Guid> table;  // index i + 1
  std::vector<Decl> decls;
  std::vector<Decl> later;  // declared again in a later revision
  // Both roots are CompactIDs as add() returns them, not bare numbers, so writers mask them with
  // 0xFF. Zero means the space has no such root.
  std::uint32_t content_root = 0, metadata_root = 0;
  std::uint32_t next = 1;
  // Table index in the upper 24 bits, object number in the low 8: object 3 becomes 0x103. Numbers
  // must stay at 255 or below, or they run into the index, which limits how many objects one space
  // can hold.
  std::uint32_t compact(std::uint32_t n) const { return (1u << 8) | n; }
  std::uint32_t add(std::uint32_t jcid, const Props& props) {
    decls.push_back({next, jcid, props.encode(), std::nullopt, {}, props.oids, props.osids});
    return compact(next++);
  }
};

// The file being laid out: chunks appended after the header, lists recorded for the log.
class File {
 public:
  // The first 1024 bytes are reserved for the header and stay zero until finish() fills in its
  // fields, so the first chunk lands at offset 1024.
  File() : bytes_(1024, '\0') {}

  struct Ref {
    std::uint64_t stp = 0;
    std::uint32_t cb = 0;
  };
  // Chunks start on 8-byte boundaries. The returned reference holds the absolute offset and the
  // unpadded length, so whatever a node points to must be written before that node.
  Ref chunk(const std::string& data) {
    while (bytes_.size() % 8 != 0) bytes_ += '\0';
    Ref r{bytes_.size(), std::uint32_t(data.size())};
    bytes_ += data;
    return r;
  }
  // A node: id, base type, an optional reference, the body.
  static std::string node(std::uint32_t id, std::uint32_t base, const Ref* ref, const std::string& body) {
    std::string inner;
    if (ref != nullptr) {
      put64(inner, ref->stp);
      put32(inner, ref->cb);
    }
    inner += body;
    // The size counts the 4-byte node header too and has 13 bits, so a node must stay below 8192
    // bytes. With id 0x0B8 and an empty body the size is 4 and the header word is 0x800010B8.
    const std::uint32_t size = std::uint32_t(inner.size() + 4);
    std::string out;
    put32(out, id | (size << 10) | (base << 27) | 0x80000000u);
    return out + inner;
  }
  // Writes a whole list as a single fragment and remembers its node count for the log. The
  // all-ones offset with a zero length, after the nodes, is the empty reference to a next
  // fragment.
  Ref list(const std::vector<std::string>& nodes) {
    const std::uint32_t id = next_list_++;
    std::string fragment;
    put64(fragment, 0xA4567AB1F5F7F4C4ULL);
    put32(fragment, id);
    put32(fragment, 0);
    for (const std::string& n : nodes) fragment += n;
    put64(fragment, ~std::uint64_t{0});
    put32(fragment, 0);
    put64(fragment, 0x8BC215C38233BA4BULL);
    counts_.emplace_back(id, std::uint32_t(nodes.size()));
    return chunk(fragment);
  }
  // Call this last, once: the log needs the node count of every list, including the root list, and
  // the header needs the log's position.
  std::string finish(const Ref& root, std::string_view type) {
    std::string log;
    for (const auto& [id, count] : counts_) {
      put32(log, id);
      put32(log, count);
    }
    put32(log, 1);
    put32(log, 0x12345678);
    put64(log, ~std::uint64_t{0});
    put32(log, 0);
    const Ref log_ref = chunk(log);
    // Each replacement must be exactly as long as the range it overwrites. A longer or shorter one
    // would shift the chunks behind the header and invalidate every offset already handed out.
    std::string& h = bytes_;
    h.replace(0, 16, type);
    h.replace(16, 16, std::string(16, '\x42'));
    h.replace(48, 16, kDesktopFormatGuid);
    std::string fields;
    put32(fields, 1);  // cTransactionsInLog at 96
    h.replace(96, 4, fields);
    std::string refs;
    put64(refs, log_ref.stp), put32(refs, log_ref.cb);
    put64(refs, root.stp), put32(refs, root.cb);
    h.replace(160, 24, refs);
    return bytes_;
  }

 private:
  std::string bytes_;
  std::uint32_t next_list_ = 0x10;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts_;
};

// Fixed form, 20 bytes: the GUID, then a 32-bit number. PackagedWriter has its own exguid with a
// different layout, which hides this one inside that class.
std::string exguid(const Guid& g, std::uint32_t n) {
  std::string out;
  put_guid(out, g);
  put32(out, n);
  return out;
}

// An object group holding `decls` with the space's global id table.
File::Ref write_group(File& file, const SpaceOut& space, const std::vector<Decl>& decls) {
  std::vector<std::string> group;
  group.push_back(File::node(0x0B4, 0, nullptr, exguid(space.guid, 99)));
  group.push_back(File::node(0x022, 0, nullptr, ""));
  // Indexes start at 1 to match the upper bits of the CompactIDs used by the declarations that
  // follow.
  for (std::size_t i = 0; i < space.table.size(); ++i) {
    std::string body;
    put32(body, std::uint32_t(i + 1));
    put_guid(body, space.table[i]);
    group.push_back(File::node(0x024, 0, nullptr, body));
  }
  group.push_back(File::node(0x028, 0, nullptr, ""));
  for (const Decl& d : decls) {
    std::string body;
    put32(body, space.compact(d.n));
    put32(body, d.jcid);
    if (d.file_ref) {
      body += '\x01';
      // Lengths are in UTF-16 units. The reference is plain ASCII, so its byte count serves; the
      // extension may not be, so it is measured after conversion.
      put32(body, std::uint32_t(d.file_ref->size()));
      body += utf16(*d.file_ref);
      put32(body, std::uint32_t(utf16(d.extension).size() / 2));
      body += utf16(d.extension);
      group.push_back(File::node(0x072, 0, nullptr, body));
    } else {
      body += '\0';  // no reference flags
      body += '\x01';
      const File::Ref data = file.chunk(d.data);
      group.push_back(File::node(0x0A4, 1, &data, body));
    }
  }
  group.push_back(File::node(0x0B8, 0, nullptr, ""));
  return file.list(group);
}

// One object space's manifest list: its revision with its object group, and a later revision
// building on it when the space has later declarations.
File::Ref write_space(File& file, const SpaceOut& space) {
  const File::Ref group_ref = write_group(file, space, space.decls);
  // The revision number comes from the low byte of the space's seed: the section (seed 1) gets 2
  // and the first page (seed 100) gets 101. The later revision adds 1000 to that.
  const std::string first_rid = exguid(make_guid(0xBEEF), space.guid[0] + 1u);
  std::vector<std::string> revision;
  {
    std::string body = exguid(space.guid, 0);
    put32(body, 0);
    revision.push_back(File::node(0x014, 0, nullptr, body));
  }
  {
    // Twenty zero bytes fill the place of the id of the revision this one builds on, as there is
    // none. The later revision below puts first_rid there.
    std::string body = first_rid + std::string(20, '\0');
    put32(body, 1);
    put16(body, 0);
    revision.push_back(File::node(0x01E, 0, nullptr, body));
  }
  revision.push_back(File::node(0x0B0, 2, &group_ref, exguid(space.guid, 99)));
  revision.push_back(File::node(0x022, 0, nullptr, ""));
  revision.push_back(File::node(0x028, 0, nullptr, ""));
  // A table of contents has no metadata root, so a zero root is skipped. The mask takes the object
  // number back out of the CompactID: 0x105 becomes 5, written with the full GUID.
  for (auto [role, n] : {std::pair{1u, space.content_root}, std::pair{2u, space.metadata_root}}) {
    if (n == 0) continue;
    std::string body = exguid(space.guid, n & 0xFF);
    put32(body, role);
    revision.push_back(File::node(0x05A, 0, nullptr, body));
  }
  revision.push_back(File::node(0x01C, 0, nullptr, ""));
  if (!space.later.empty()) {
    const File::Ref later = write_group(file, space, space.later);
    std::string body = exguid(make_guid(0xBEEF), space.guid[0] + 1001u) + first_rid;
    put32(body, 1);
    put16(body, 0);
    revision.push_back(File::node(0x01E, 0, nullptr, body));
    revision.push_back(File::node(0x0B0, 2, &later, exguid(space.guid, 98)));
    revision.push_back(File::node(0x01C, 0, nullptr, ""));
  }
  // Inner lists go first, because the manifest list needs the offset of the revision list.
  const File::Ref revisions = file.list(revision);
  return file.list({File::node(0x00C, 0, nullptr, exguid(space.guid, 1)), File::node(0x010, 2, &revisions, "")});
}

// Holds the object spaces in memory, independent of the form on disk. Call build() once, then
// either desktop() or a PackagedWriter, which reads the same private members.
class SectionWriter {
 public:
  void build(const std::vector<std::vector<WPage>>& series) {
    SpaceOut& section = section_;
    std::vector<SpaceOut>& pages = pages_;
    section.guid = make_guid(1);
    section.table.push_back(section.guid);
    std::vector<std::uint32_t> series_ids;
    std::uint32_t seed = 100;
    for (const auto& one : series) {
      std::vector<std::uint32_t> page_spaces;
      for (const WPage& page : one) {
        pages.push_back(page_space(page, make_guid(seed++)));
        section.table.push_back(pages.back().guid);
        // The page's GUID was just appended, so the table size is its 1-based index. The first
        // page follows the section's own entry and gets 0x201; the number 1 matches the id under
        // which both forms write the page's space.
        page_spaces.push_back((std::uint32_t(section.table.size()) << 8) | 1);
      }
      Props p;
      p.spaces(prop::kChildGraphSpaceElementNodes, page_spaces);
      series_ids.push_back(section.add(jcid::kPageSeries, p));
    }
    Props root;
    root.refs(prop::kElementChildNodes, series_ids);
    section.content_root = section.add(jcid::kSection, root);
    section.metadata_root = section.add(jcid::kSectionMetaData, Props{});
  }

  std::string desktop() {
    SpaceOut& section = section_;
    File file;
    std::vector<std::string> root_nodes;
    root_nodes.push_back(File::node(0x004, 0, nullptr, exguid(section.guid, 1)));
    std::vector<SpaceOut*> all{&section};
    for (SpaceOut& p : pages_) all.push_back(&p);
    for (SpaceOut* s : all) {
      const File::Ref ref = write_space(file, *s);
      root_nodes.push_back(File::node(0x008, 2, &ref, exguid(s->guid, 1)));
    }
    if (!stored_.empty()) {
      std::vector<std::string> store_nodes;
      // Each stored object is a 36-byte head, the data and a closing GUID. The size field gives
      // the unpadded length, while the padding counts the head as well: 5 bytes of data end at 41
      // and are filled up to 48.
      for (const auto& [guid, data] : stored_) {
        std::string object;
        put_guid(object,
                 {0xE7, 0x16, 0xE3, 0xBD, 0x65, 0x26, 0x11, 0x45, 0xA4, 0xC4, 0x8D, 0x4D, 0x0B, 0x7A, 0x9E, 0xAC});
        put64(object, data.size());
        put32(object, 0);
        put64(object, 0);
        object += data;
        while (object.size() % 8 != 0) object += '\0';
        put_guid(object,
                 {0x22, 0xA7, 0xFB, 0x71, 0x79, 0x0F, 0x0B, 0x4A, 0xBB, 0x13, 0x89, 0x92, 0x56, 0x42, 0x6B, 0x24});
        const File::Ref ref = file.chunk(object);
        std::string body;
        // This GUID is the one inside the object's "<ifndf>" reference, and is the link from a
        // declaration to its bytes.
        put_guid(body, guid);
        store_nodes.push_back(File::node(0x094, 1, &ref, body));
      }
      const File::Ref store = file.list(store_nodes);
      root_nodes.push_back(File::node(0x090, 2, &store, ""));
    }
    return file.finish(file.list(root_nodes), kSectionTypeGuid);
  }

 private:
  SpaceOut page_space(const WPage& page, const Guid& guid) {
    SpaceOut s;
    s.guid = guid;
    s.table.push_back(guid);
    std::vector<std::uint32_t> children;
    {
      // The title block, which the reader leaves out of the page's lines.
      Props rich;
      rich.text(prop::kRichEditTextUnicode, page.title);
      Props oe;
      // The nested add() runs before the outer one, so numbers rise from the leaf: rich text 1,
      // outline element 2, outline 3, title 4.
      oe.refs(prop::kContentChildNodes, {s.add(jcid::kRichText, rich)});
      Props outline;
      outline.refs(prop::kElementChildNodes, {s.add(jcid::kOutlineElement, oe)});
      Props title;
      title.refs(prop::kElementChildNodes, {s.add(jcid::kOutline, outline)});
      children.push_back(s.add(jcid::kTitle, title));
    }
    for (const auto& outline : page.outlines) {
      Props p;
      p.refs(prop::kElementChildNodes, elements(s, outline));
      children.push_back(s.add(jcid::kOutline, p));
    }
    for (const WContent& c : page.loose) children.push_back(content(s, c));
    Props node;
    node.refs(prop::kElementChildNodes, children);
    node.u64(prop::kTopologyCreationTimeStamp, page.created);
    if (page.modified) node.u32(prop::kLastModifiedTime, *page.modified);
    const std::uint32_t page_id = s.add(jcid::kPage, node);
    Props manifest;
    manifest.refs(prop::kContentChildNodes, {page_id});
    s.content_root = s.add(jcid::kPageManifest, manifest);
    Props meta;
    // The title is stored twice, here and in the title block above. A later title changes this
    // copy alone.
    meta.text(prop::kCachedTitleString, page.title);
    meta.u32(prop::kPageLevel, std::uint32_t(page.level));
    s.metadata_root = s.add(jcid::kPageMetaData, meta);
    if (page.later_title) {
      Props renamed;
      renamed.text(prop::kCachedTitleString, *page.later_title);
      renamed.u32(prop::kPageLevel, std::uint32_t(page.level));
      // Reusing the metadata root's number makes this a new declaration of the same object rather
      // than a second one. It is a complete property set, which is why the level is repeated.
      s.later.push_back({s.metadata_root & 0xFF,
                         jcid::kPageMetaData,
                         renamed.encode(),
                         std::nullopt,
                         {},
                         renamed.oids,
                         renamed.osids});
    }
    return s;
  }

  // Recurses with content(): a table cell holds elements, and elements hold content. Each level
  // adds its descendants first and returns CompactIDs in the order of the input.
  std::vector<std::uint32_t> elements(SpaceOut& s, const std::vector<WElement>& list) {
    std::vector<std::uint32_t> ids;
    for (const WElement& e : list) {
      Props p;
      std::vector<std::uint32_t> contents;
      for (const WContent& c : e.contents) contents.push_back(content(s, c));
      p.refs(prop::kContentChildNodes, contents);
      if (!e.children.empty()) p.refs(prop::kElementChildNodes, elements(s, e.children));
      if (e.list_item) p.refs(prop::kListNodes, {s.add(jcid::kNumberList, Props{})});
      ids.push_back(s.add(jcid::kOutlineElement, p));
    }
    return ids;
  }

  std::uint32_t content(SpaceOut& s, const WContent& c) {
    if (const auto* runs = std::get_if<std::vector<WRun>>(&c)) {
      Props p;
      std::string text;
      std::string index;
      std::vector<std::uint32_t> styles;
      std::size_t units = 0;
      for (std::size_t i = 0; i < runs->size(); ++i) {
        text += (*runs)[i].text;
        // Run boundaries count UTF-16 units, not bytes or characters. Runs "ab", "cde" and "f"
        // give the index 2, 5: the start of every run but the first.
        units += utf16((*runs)[i].text).size() / 2;
        if (i + 1 < runs->size()) put32(index, std::uint32_t(units));
        Props style;
        style.flag(prop::kHidden, (*runs)[i].hidden);
        styles.push_back(s.add(jcid::kTextStyle, style));
      }
      p.text(prop::kRichEditTextUnicode, text);
      // A single run has no boundary to record, so both the index and the list of styles are left
      // out.
      if (runs->size() > 1) {
        p.bytes(prop::kTextRunIndex, index);
        p.refs(prop::kTextRunFormatting, styles);
      }
      return s.add(jcid::kRichText, p);
    }
    if (const auto* table = std::get_if<WTable>(&c)) {
      std::vector<std::uint32_t> rows;
      for (const auto& row : table->rows) {
        std::vector<std::uint32_t> cells;
        for (const auto& cell : row) {
          Props p;
          p.refs(prop::kElementChildNodes, elements(s, cell));
          cells.push_back(s.add(jcid::kTableCell, p));
        }
        Props p;
        p.refs(prop::kElementChildNodes, cells);
        rows.push_back(s.add(jcid::kTableRow, p));
      }
      Props p;
      p.refs(prop::kElementChildNodes, rows);
      return s.add(jcid::kTable, p);
    }
    if (const auto* picture = std::get_if<WPicture>(&c)) {
      Props p;
      p.ref(prop::kPictureContainer,
            file_object(s, jcid::kPictureContainer, picture->data, picture->extension, picture->outside));
      if (picture->alt_text) p.text(prop::kImageAltText, *picture->alt_text);
      p.text(prop::kPictureFileExtension, picture->extension);
      return s.add(jcid::kImage, p);
    }
    const auto& file = std::get<WFile>(c);
    Props p;
    p.ref(prop::kEmbeddedFileContainer, file_object(s, jcid::kEmbeddedFileContainer, file.data, "", false));
    p.text(prop::kEmbeddedFileName, file.name);
    if (file.media != 0) p.u32(prop::kIRecordMedia, file.media);
    return s.add(jcid::kEmbeddedFile, p);
  }

  std::uint32_t file_object(SpaceOut& s, std::uint32_t type, const std::string& data, const std::string& extension,
                            bool outside) {
    const Guid guid = make_guid(0x5000 + std::uint32_t(stored_.size()));
    std::string ref;
    if (outside) {
      ref = "<file>" + guid_text(guid);
    } else {
      ref = "<ifndf>" + guid_text(guid);
      stored_.emplace_back(guid, data);
    }
    std::optional<std::size_t> stored;
    if (!outside) stored = stored_.size() - 1;
    s.decls.push_back({s.next, type, "", ref, extension, {}, {}, stored});
    return s.compact(s.next++);
  }

  // Shared by all pages. Decl::stored indexes into it, so entries may be appended but not removed
  // or reordered.
  std::vector<std::pair<Guid, std::string>> stored_;
  SpaceOut section_;
  std::vector<SpaceOut> pages_;
  friend class PackagedWriter;
};

// The packaged form: the same object spaces as cells of a data element package.
class PackagedWriter {
 public:
  explicit PackagedWriter(const SectionWriter& section) : w_(section) {}

  // Every space becomes a cell manifest, a revision manifest and an object group, joined by ids
  // drawn from one running seed. Call it once per object, since blobs_ keeps what an earlier call
  // added.
  std::string write() {
    std::string elements;
    std::string index_items;
    const std::string context = exguid(kContext, 1);
    std::vector<const SpaceOut*> spaces{&w_.section_};
    for (const SpaceOut& p : w_.pages_) spaces.push_back(&p);
    std::uint32_t seed = 0x7000;
    for (const SpaceOut* space : spaces) {
      const std::string cell = context + exguid(space->guid, 1);
      const std::string cell_manifest = id(seed++), revision = id(seed++), revision_manifest = id(seed++),
                        group = id(seed++);
      // The s suffix matters: "\0"s is one zero byte, while a plain "\0" would append nothing.
      index_items += item(0x0E, cell + cell_manifest + "\0"s);
      index_items += item(0x0D, revision + revision_manifest + "\0"s);
      std::string roots;
      for (auto [role, n] : {std::pair{1u, space->content_root}, std::pair{2u, space->metadata_root}})
        if (n != 0) roots += item(0x0A, exguid(kRevisionRoot, role) + exguid(space->guid, n & 0xFF));
      // The cell manifest must name the newest revision, so it is written after the check for
      // later declarations.
      std::string current = revision;
      elements += element(revision_manifest, 4, item(0x1A, revision + "\0"s) + roots + item(0x19, group));
      elements += element(group, 5, object_group(*space, space->decls, seed));
      if (!space->later.empty()) {
        // A later revision building on the first, holding the objects declared again.
        const std::string later = id(seed++), later_manifest = id(seed++), later_group = id(seed++);
        index_items += item(0x0D, later + later_manifest + "\0"s);
        elements += element(later_manifest, 4, item(0x1A, later + revision) + item(0x19, later_group));
        elements += element(later_group, 5, object_group(*space, space->later, seed));
        current = later;
      }
      elements += element(cell_manifest, 3, item(0x0B, current));
    }
    // object_group() fills blobs_ during the loop, so they can be added no earlier than here.
    elements += blobs_;
    const std::string manifest = id(0x7FFE);
    index_items += item(0x11, manifest + "\0"s);
    const std::string root_cell = context + exguid(w_.section_.guid, 1);
    // Index and manifest come first in the package but are built last, when index_items is
    // complete. The index element's id must equal the one in the package header below.
    elements =
        element(id(0x7FFF), 1, index_items) +
        element(manifest, 2, item(0x0C, std::string(16, '\x11')) + item(0x07, exguid(kRootSpace, 2) + root_cell)) +
        elements;
    std::string out;
    out.append(kSectionTypeGuid);
    out.append(16, '\x42');
    out.append(16, '\0');
    out.append(kPackagedFormatGuid);
    put32(out, 0);
    out += compound(0x7A, id(0x7FFF) + std::string(16, '\x11'), compound(0x15, std::string(1, '\0'), elements));
    return out;
  }

 private:
  static constexpr Guid kContext = {0xB9, 0xFA, 0xDE, 0x84, 0xA3, 0xAA, 0x0D, 0x4A,
                                    0xA3, 0xA8, 0x52, 0x0C, 0x77, 0xAC, 0x70, 0x73};
  static constexpr Guid kRootSpace = kContext;
  static constexpr Guid kRevisionRoot = {0xF8, 0x17, 0x37, 0x4A, 0x14, 0x1C, 0xE7, 0x49,
                                         0x95, 0x26, 0x81, 0xD9, 0x42, 0xDE, 0x17, 0x41};

  // Variable-length integer of 7 value bits per byte; the number of trailing zero bits in the
  // first byte tells how many bytes follow. 4 becomes 09, and 200 becomes 802, stored as 22 03.
  // Values from 2^49 up take a marker byte and eight full bytes.
  static std::string compact(std::uint64_t v) {
    std::string out;
    if (v == 0) return std::string(1, '\0');
    for (unsigned width = 1; width <= 7; ++width) {
      if (v < (std::uint64_t{1} << (7 * width))) {
        const std::uint64_t coded = (v << width) | (std::uint64_t{1} << (width - 1));
        for (unsigned i = 0; i < width; ++i) out += char((coded >> (8 * i)) & 0xFF);
        return out;
      }
    }
    out += '\x80';
    put64(out, v);
    return out;
  }
  // Here the number comes before the GUID and is packed by size, the low bits marking the form: 1
  // becomes the byte 0C, 99 becomes E0 18.
  static std::string exguid(const Guid& g, std::uint32_t n) {
    std::string out;
    if (n < 32) {
      out += char((n << 3) | 4);
    } else if (n < 1024) {
      put16(out, (n << 6) | 0x20);
    } else {
      out += '\x80';
      put32(out, n);
    }
    put_guid(out, g);
    return out;
  }
  static std::string id(std::uint32_t seed) { return exguid(make_guid(seed), 1); }
  // Two bytes when type and length are small, otherwise four. The 15-bit length field uses 32767
  // as a sign that the real length follows, so that exact length takes the long route as well.
  // Type 0x19 with 17 bytes gives C8 22.
  static std::string header(std::uint32_t type, bool compound, std::size_t length) {
    std::string out;
    if (type <= 0x3F && length <= 127) {
      put16(out, (compound ? 4u : 0u) | (type << 3) | std::uint32_t(length << 9));
    } else if (length < 32767) {
      put32(out, 2u | (compound ? 4u : 0u) | (type << 3) | std::uint32_t(length << 17));
    } else {
      put32(out, 2u | (compound ? 4u : 0u) | (type << 3) | (32767u << 17));
      out += compact(length);
    }
    return out;
  }
  static std::string end(std::uint32_t type) {
    std::string out;
    if (type <= 0x3F)
      out += char(1 | (type << 2));
    else
      put16(out, 3 | (type << 2));
    return out;
  }
  static std::string item(std::uint32_t type, const std::string& fields) {
    return header(type, false, fields.size()) + fields;
  }
  // The length covers this object's own fields, not its children; they run until the end mark,
  // which must repeat the same type.
  static std::string compound(std::uint32_t type, const std::string& fields, const std::string& children) {
    return header(type, true, fields.size()) + fields + children + end(type);
  }
  static std::string element(const std::string& id, std::uint64_t kind, const std::string& children) {
    return compound(0x01, id + std::string(1, '\0') + compact(kind), children);
  }

  // Replaces CompactIDs by full ids through the space's table: 0x103 becomes number 3 under
  // table[0]. An index outside the table makes at() throw.
  std::string ids(const SpaceOut& space, const std::vector<std::uint32_t>& compact_ids) const {
    std::string out = compact(compact_ids.size());
    for (std::uint32_t c : compact_ids) out += exguid(space.table.at((c >> 8) - 1), c & 0xFF);
    return out;
  }

  // Declarations and data are two parallel sequences: each declaration item must be matched by one
  // data item in the same position. Every object first contributes its type, then its property set
  // or a reference to a blob.
  std::string object_group(const SpaceOut& space, const std::vector<Decl>& decls, std::uint32_t& seed) {
    std::string declarations, data;
    for (const Decl& d : decls) {
      const std::string object = exguid(space.guid, d.n);
      std::string jcid;
      put32(jcid, d.jcid);
      declarations += item(0x18, object + compact(4) + compact(4) + compact(0) + compact(0));
      data += item(0x16, compact(0) + compact(0) + compact(4) + jcid);
      if (d.file_ref) {
        if (!d.stored) continue;  // data outside the file: no blob
        const std::string blob = id(seed++);
        declarations += item(0x05, object + blob + compact(2) + compact(0) + compact(0));
        data += item(0x1C, compact(0) + compact(0) + blob);
        blobs_ += element(blob, 10, item(0x02, w_.stored_.at(*d.stored).second));
        continue;
      }
      std::string cells = compact(d.osids.size());
      // An object space id becomes a cell id, context first, in the same form write() uses for its
      // cells. The section's 0x201 thus names the first page's cell.
      for (std::uint32_t c : d.osids) cells += exguid(kContext, 1) + exguid(space.table.at((c >> 8) - 1), c & 0xFF);
      declarations +=
          item(0x18, object + compact(1) + compact(d.data.size()) + compact(d.oids.size()) + compact(d.osids.size()));
      data += item(0x16, ids(space, d.oids) + cells + compact(d.data.size()) + d.data);
    }
    return compound(0x1D, "", declarations) + compound(0x1E, "", data);
  }

  // A reference, not a copy: the SectionWriter must be built already and outlive this object.
  const SectionWriter& w_;
  std::string blobs_;  // data elements of their own, after the groups
};

}  // namespace

std::string write_section(const std::vector<std::vector<WPage>>& series) {
  SectionWriter writer;
  writer.build(series);
  return writer.desktop();
}

std::string write_packaged_section(const std::vector<std::vector<WPage>>& series) {
  SectionWriter writer;
  writer.build(series);
  return PackagedWriter(writer).write();
}

// One space whose root lists the entries in the order given; an empty list leaves a root with no
// children. Entries and root share the 255 object numbers, so at most 254 names fit.
std::string write_toc(const std::vector<std::string>& files) {
  SpaceOut toc;
  toc.guid = make_guid(7);
  toc.table.push_back(toc.guid);
  std::vector<std::uint32_t> entries;
  for (const std::string& name : files) {
    Props p;
    p.text(prop::kFolderChildFilename, name);
    entries.push_back(toc.add(jcid::kTocContainer, p));
  }
  Props root;
  root.refs(prop::kTocChildren, entries);
  toc.content_root = toc.add(jcid::kTocContainer, root);
  File file;
  const File::Ref space = write_space(file, toc);
  const File::Ref root_list = file.list(
      {File::node(0x004, 0, nullptr, exguid(toc.guid, 1)), File::node(0x008, 2, &space, exguid(toc.guid, 1))});
  return file.finish(root_list, kTocTypeGuid);
}

}  // namespace extraction::onenote::testing
