// The packaged form of the revision store: after the file's GUIDs, one package of data elements
// in stream objects (storage index, storage manifest, cell manifests, revision manifests, object
// groups, data blobs). Each object space is a cell; its current revision and the revisions it
// builds on give its objects, whose ids stand in reference lists beside their data.
#include <fmt/format.h>
#include <set>

#include "base/little_endian.h"
#include "extraction/internal/onenote_store.h"

namespace extraction::onenote::store {
namespace {

// Reads a packaged store in two passes: `read` parses the tree of stream objects and files each
// data element under its id, then `store` follows ids from the storage index down to single
// objects. `read` has to run first, because `store`, `space` and `group` look up what it left in
// `elements_`. Broken encoding or a missing index or root throws `Damaged` and ends the whole
// read, while a missing cell manifest, revision or object group adds a warning and the rest is
// kept. Parsed items are views into the input, so the bytes must outlive the package.
constexpr std::size_t kMaxElements = 1'000'000;
constexpr std::size_t kMaxDepth = 16;
constexpr std::size_t kMaxIds = 1'000'000;

// The roots of the storage manifest: the object space that holds the section, and the root role
// under which a revision names its content and its metadata.
constexpr std::array<std::uint8_t, 16> kRootSpaceGuid = {0xB9, 0xFA, 0xDE, 0x84, 0xA3, 0xAA, 0x0D, 0x4A,
                                                         0xA3, 0xA8, 0x52, 0x0C, 0x77, 0xAC, 0x70, 0x73};
constexpr std::array<std::uint8_t, 16> kRevisionRootGuid = {0xF8, 0x17, 0x37, 0x4A, 0x14, 0x1C, 0xE7, 0x49,
                                                            0x95, 0x26, 0x81, 0xD9, 0x42, 0xDE, 0x17, 0x41};

// Thrown by `fail` at any depth of the parse and caught in `read_packaged`, so the helpers between
// need no error returns.
struct Damaged {
  std::string message;
};
[[noreturn]] void fail(std::string message) { throw Damaged{std::move(message)}; }

// A cursor over a byte view. `at_` cannot pass the end, since every advance goes through `take`. A
// copy has its own position, which `item` uses to look ahead.
class In {
 public:
  explicit In(std::string_view bytes) : bytes_(bytes) {}
  [[nodiscard]] bool done() const { return at_ >= bytes_.size(); }
  [[nodiscard]] std::size_t at() const { return at_; }
  std::string_view take(std::uint64_t n) {
    // Compares with what is left instead of adding `n` to `at_`: `n` can be any 64-bit number from
    // the file, and the sum could wrap.
    if (n > bytes_.size() - at_) fail("ein Datenelement reicht über das Dateiende hinaus");
    const std::string_view out = bytes_.substr(at_, n);
    at_ += n;
    return out;
  }
  std::uint8_t peek() {
    if (done()) fail("ein Datenelement reicht über das Dateiende hinaus");
    return static_cast<std::uint8_t>(bytes_[at_]);
  }
  std::uint64_t le(std::size_t n) {
    const std::string_view b = take(n);
    std::uint64_t v = 0;
    // Goes from the last byte to the first, as the lowest byte is stored first: 0A 01 becomes
    // 0x010A = 266.
    for (std::size_t i = n; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[i]);
    return v;
  }
  // A compact unsigned integer: the count of low zero bits before the first one says its width.
  std::uint64_t compact() {
    const std::uint8_t first = peek();
    // The comma consumes the zero byte and still yields 0; without that read the cursor would stay
    // on it.
    if (first == 0) return le(1), 0;
    // No marker bit is set in the low seven bits, so the value is the eight full bytes that
    // follow.
    if (first == 0x80) {
      take(1);
      return le(8);
    }
    // The marker bit is shifted out with the zeros below it. For 0A 01 the low two bits are 10, so
    // the width is 2 and the value is 266 >> 2 = 66.
    for (unsigned width = 1; width <= 7; ++width)
      if ((first & ((1u << width) - 1)) == (1u << (width - 1))) return le(width) >> width;
    fail("eine Zahl ist falsch kodiert");
  }
  std::array<std::uint8_t, 16> guid() {
    std::array<std::uint8_t, 16> g{};
    const std::string_view b = take(16);
    for (std::size_t i = 0; i < 16; ++i) g[i] = static_cast<std::uint8_t>(b[i]);
    return g;
  }
  ExGuid exguid() {
    const std::uint8_t first = peek();
    ExGuid g;
    // A lone zero byte is the nil id; no GUID follows it.
    if (first == 0) {
      take(1);
      return g;
    }
    // The low bits select how wide `n` is: 5, 10, 17 or 32 bits, each form followed by the 16 GUID
    // bytes. A first byte of 0x0C ends in 100, so `n` is 0x0C >> 3 = 1.
    if ((first & 0x07) == 0x04) {
      g.n = std::uint32_t(le(1) >> 3);
    } else if ((first & 0x3F) == 0x20) {
      g.n = std::uint32_t(le(2) >> 6);
    } else if ((first & 0x7F) == 0x40) {
      g.n = std::uint32_t(le(3) >> 7);
    } else if (first == 0x80) {
      take(1);
      g.n = std::uint32_t(le(4));
    } else {
      fail("eine Kennung ist falsch kodiert");
    }
    g.guid = guid();
    return g;
  }
  // Steps over a serial number without keeping it. The long form is 25 bytes including its marker
  // byte, which `peek` has not consumed.
  void serial() {
    if (peek() == 0)
      take(1);
    else if (peek() == 0x80)
      take(25);
    else
      fail("eine Seriennummer ist falsch kodiert");
  }
  std::vector<ExGuid> exguids() {
    const std::uint64_t count = compact();
    // Each id takes at least one byte, so a count above the bytes left cannot be true. Checking
    // first stops a false count before the loop starts.
    if (count > kMaxIds || count > bytes_.size() - at_) fail("eine Kennungsliste ist zu lang");
    std::vector<ExGuid> out;
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(exguid());
    return out;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// A stream object: its type and its own fields; a compound one holds further objects up to its end.
struct Item {
  std::uint32_t type = 0;
  std::string_view fields;
  std::vector<Item> children;
};

struct Header {
  std::uint32_t type = 0;
  bool end = false;
  bool compound = false;
  std::string_view fields;
};

// The low two bits choose the form: 0 and 2 are short and long starts, 1 and 3 short and long
// ends. An end has no fields, so it returns before the take below.
Header read_header(In& in) {
  Header h;
  std::uint64_t length = 0;
  switch (in.peek() & 3) {
    case 0: {
      // Bit 2 is the compound flag, six bits of type follow, then seven of length. 0x020C gives
      // compound, type 1 and length 1.
      const std::uint64_t v = in.le(2);
      h.compound = ((v >> 2) & 1) != 0;
      h.type = std::uint32_t((v >> 3) & 0x3F);
      length = v >> 9;
      break;
    }
    case 2: {
      const std::uint64_t v = in.le(4);
      h.compound = ((v >> 2) & 1) != 0;
      h.type = std::uint32_t((v >> 3) & 0x3FFF);
      length = v >> 17;
      // The largest value of the 15-bit length is an escape: the real length follows as a compact
      // integer, before the fields.
      if (length == 32767) length = in.compact();
      break;
    }
    case 1:
      h.end = true;
      h.type = std::uint32_t(in.le(1) >> 2);
      return h;
    default:
      h.end = true;
      h.type = std::uint32_t(in.le(2) >> 2);
      return h;
  }
  h.fields = in.take(length);
  return h;
}

// Stream object types.
constexpr std::uint32_t kDataElement = 0x01;
constexpr std::uint32_t kBlobData = 0x02;
constexpr std::uint32_t kBlobDeclare = 0x05;
constexpr std::uint32_t kStorageRoot = 0x07;
constexpr std::uint32_t kRevisionRoot = 0x0A;
constexpr std::uint32_t kCellRevision = 0x0B;
constexpr std::uint32_t kRevisionMapping = 0x0D;
constexpr std::uint32_t kCellMapping = 0x0E;
constexpr std::uint32_t kPackage = 0x15;
constexpr std::uint32_t kObjectData = 0x16;
constexpr std::uint32_t kObjectDeclare = 0x18;
constexpr std::uint32_t kGroupReference = 0x19;
constexpr std::uint32_t kRevisionManifest = 0x1A;
constexpr std::uint32_t kBlobReference = 0x1C;
constexpr std::uint32_t kDeclarations = 0x1D;
constexpr std::uint32_t kGroupData = 0x1E;
// Above 0x3F, so this type fits neither the short start nor the short end, which have six type
// bits each.
constexpr std::uint32_t kPackaging = 0x7A;

// Compared by context first, then space, which makes it usable as a map key in `store`.
struct Cell {
  ExGuid context;
  ExGuid space;
  auto operator<=>(const Cell&) const = default;
};

struct Element {
  std::uint64_t kind = 0;  // 1 storage index, 2 storage manifest, 3 cell manifest, 4 revision manifest,
                           // 5 object group, 10 data blob
  std::vector<Item> items;
};

// Collects what a group says about one object id: the parts arrive as separate declarations and
// are joined in `group`. The optionals tell which parts came.
struct PackedObject {
  std::optional<std::uint32_t> jcid;
  std::optional<std::string_view> data;
  std::vector<ExGuid> refs;
  std::vector<Cell> cells;
  std::optional<ExGuid> blob;
};

class Package {
 public:
  Item item(In& in, std::size_t depth) {
    // Bounds the recursion, as the nesting comes from the file. `items_` below counts over the
    // whole package, not per level.
    if (depth > kMaxDepth) fail("Datenelemente sind zu tief verschachtelt");
    if (++items_ > kMaxElements) fail("die Datei hat zu viele Datenelemente");
    const Header h = read_header(in);
    if (h.end) fail("ein Datenelement endet, bevor es beginnt");
    Item out{h.type, h.fields, {}};
    if (!h.compound) return out;
    for (;;) {
      // Reads ahead on a copy, because an end can be told from a child only by its header. For a
      // child the copy is dropped and the recursion reads the same header again from `in`.
      In probe = in;
      const Header next = read_header(probe);
      if (next.end) {
        if (next.type != h.type) fail("ein Datenelement endet mit dem falschen Abschluss");
        in = probe;
        return out;
      }
      out.children.push_back(item(in, depth + 1));
    }
  }

  void read(std::string_view bytes) {
    if (bytes.size() < 68) fail("die gepackte Datei ist kürzer als ihr Kopf");
    In in(bytes.substr(68));  // after the four GUIDs and four reserved bytes
    const Item packaging = item(in, 0);
    if (packaging.type != kPackaging) fail("der gepackten Datei fehlt ihr Paket");
    In head(packaging.fields);
    // Only moves past the id; `store` takes the index from the element of kind 1 found below.
    head.exguid();  // the storage index's id
    for (const Item& package : packaging.children) {
      if (package.type != kPackage) continue;
      for (const Item& element : package.children) {
        if (element.type != kDataElement) continue;
        In f(element.fields);
        const ExGuid id = f.exguid();
        f.serial();
        Element e{f.compact(), element.children};
        if (e.kind == 1) index_ = id;
        if (e.kind == 2) manifest_ = id;
        // A later element with the same id replaces the earlier one.
        elements_[id] = std::move(e);
      }
    }
  }

  Store store() {
    Store out;
    const Element* index = element(index_, 1);
    const Element* manifest = element(manifest_, 2);
    if (index == nullptr || manifest == nullptr) fail("der gepackten Datei fehlt ihr Speicherindex");
    std::map<Cell, ExGuid> cell_manifests;
    for (const Item& i : index->items) {
      In f(i.fields);
      if (i.type == kCellMapping) {
        // Braces evaluate from left to right, so the context is read before the space. Plain call
        // arguments would not fix that order.
        Cell c{f.exguid(), f.exguid()};
        cell_manifests[c] = f.exguid();
      } else if (i.type == kRevisionMapping) {
        const ExGuid revision = f.exguid();
        // Has to be complete before the loop over the cells, since `space` resolves each revision
        // through this map.
        revisions_[revision] = f.exguid();
      }
    }
    std::optional<Cell> root;
    for (const Item& i : manifest->items) {
      if (i.type != kStorageRoot) continue;
      In f(i.fields);
      const ExGuid role = f.exguid();
      Cell c{f.exguid(), f.exguid()};
      if (role.guid == kRootSpaceGuid) root = c;
    }
    if (!root) fail("der gepackten Datei fehlt ihr Wurzelobjektraum");
    out.root_space = root->space;
    for (const auto& [cell, manifest_id] : cell_manifests) {
      if (cell.context != root->context) continue;  // other contexts: versions, not the section
      out.spaces.push_back(space(cell, manifest_id, out));
    }
    if (out.space(out.root_space) == nullptr) fail("der Wurzelobjektraum fehlt");
    return out;
  }

 private:
  // Checks the kind as well as the id, so a reference to the wrong sort of element counts as
  // missing. The pointers stay valid because `elements_` no longer changes after `read`.
  const Element* element(const ExGuid& id, std::uint64_t kind) const {
    auto it = elements_.find(id);
    return it == elements_.end() || it->second.kind != kind ? nullptr : &it->second;
  }

  Space space(const Cell& cell, const ExGuid& manifest_id, Store& out) {
    Space space;
    space.id = cell.space;
    const Element* manifest = element(manifest_id, 3);
    if (manifest == nullptr) {
      out.warnings.push_back("ein Objektraum der gepackten Datei fehlt");
      // The space keeps its id but has no objects, so the other spaces can still be read.
      return space;
    }
    std::optional<ExGuid> current;
    for (const Item& i : manifest->items)
      if (i.type == kCellRevision) current = In(i.fields).exguid();
    // The revision chain, newest first; its objects are applied oldest first.
    std::vector<const Element*> chain;
    // A revision that leads back to itself through its bases would loop forever; the failed insert
    // ends the walk.
    std::set<ExGuid> seen;
    while (current && !current->nil() && seen.insert(*current).second) {
      auto mapped = revisions_.find(*current);
      const Element* revision = mapped == revisions_.end() ? nullptr : element(mapped->second, 4);
      if (revision == nullptr) {
        out.warnings.push_back("eine Revision der gepackten Datei fehlt");
        // The newer revisions already in the chain are still applied, without the older ones
        // below.
        break;
      }
      chain.push_back(revision);
      // Cleared so that a revision without a manifest item ends the chain. Otherwise the first id
      // is skipped and the second names the base.
      current.reset();
      for (const Item& i : revision->items) {
        if (i.type != kRevisionManifest) continue;
        In f(i.fields);
        f.exguid();
        current = f.exguid();
      }
    }
    // Order matters: roots and objects set by a newer revision overwrite those of an older one.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      for (const Item& i : (*it)->items) {
        In f(i.fields);
        if (i.type == kRevisionRoot) {
          const ExGuid role = f.exguid();
          const ExGuid object = f.exguid();
          if (role.guid != kRevisionRootGuid) continue;
          if (role.n == 1) space.content_root = object;
          if (role.n == 2) space.metadata_root = object;
        } else if (i.type == kGroupReference) {
          group(f.exguid(), space, out);
        }
      }
    }
    return space;
  }

  // An object group's declarations pair with its data entries in order.
  void group(const ExGuid& id, Space& space, Store& out) {
    const Element* g = element(id, 5);
    if (g == nullptr) {
      out.warnings.push_back("eine Objektgruppe der gepackten Datei fehlt");
      return;
    }
    struct Declared {
      ExGuid object;
      std::uint64_t partition = 0;
      bool blob = false;
      ExGuid blob_id;
    };
    std::vector<Declared> declared;
    std::vector<const Item*> data;
    for (const Item& part : g->items) {
      if (part.type == kDeclarations) {
        for (const Item& d : part.children) {
          In f(d.fields);
          if (d.type == kObjectDeclare) {
            Declared x;
            x.object = f.exguid();
            x.partition = f.compact();
            declared.push_back(x);
          } else if (d.type == kBlobDeclare) {
            Declared x;
            x.object = f.exguid();
            x.blob_id = f.exguid();
            x.partition = f.compact();
            x.blob = true;
            declared.push_back(x);
          }
        }
      } else if (part.type == kGroupData) {
        for (const Item& d : part.children)
          if (d.type == kObjectData || d.type == kBlobReference) data.push_back(&d);
      }
    }
    // Pairing is by position, so with unequal counts every later pair could be wrong; the group is
    // left out as a whole.
    if (declared.size() != data.size()) {
      out.warnings.push_back("eine Objektgruppe der gepackten Datei ist unvollständig");
      return;
    }
    std::map<ExGuid, PackedObject> objects;
    for (std::size_t i = 0; i < declared.size(); ++i) {
      // Several declarations can share an id, each adding its part: partition 4 gives the `jcid`,
      // partition 1 the property data and its references, a blob declaration the blob id.
      PackedObject& o = objects[declared[i].object];
      In f(data[i]->fields);
      std::vector<ExGuid> refs = f.exguids();
      const std::uint64_t cells = f.compact();
      if (cells > kMaxIds) fail("eine Kennungsliste ist zu lang");
      std::vector<Cell> cell_ids;
      // A false count soon runs out of bytes and fails, as each cell consumes at least two.
      for (std::uint64_t c = 0; c < cells; ++c) cell_ids.push_back(Cell{f.exguid(), f.exguid()});
      if (declared[i].blob != (data[i]->type == kBlobReference))
        fail("eine Objektgruppe der gepackten Datei passt nicht zu ihren Daten");
      if (declared[i].blob) {
        o.blob = f.exguid();
        continue;
      }
      const std::string_view bytes = f.take(f.compact());
      if (declared[i].partition == 4 && bytes.size() >= 4) {
        o.jcid = base::le32(bytes, 0);
      } else if (declared[i].partition == 1) {
        o.data = bytes;
        o.refs = std::move(refs);
        o.cells = std::move(cell_ids);
      }
    }
    for (auto& [oid, packed] : objects) {
      // Without a `jcid` the type of the object is unknown, so it is not stored.
      if (!packed.jcid) continue;
      Object object;
      object.jcid = *packed.jcid;
      if ((object.jcid & 0x00080000) != 0) {  // file data: its bytes are a blob of the package
        // Stays in place unless the blob element is found and holds blob data. Then the text
        // becomes a prefix plus the key under which `file_data` has the bytes.
        object.file_data = "<invfdo>";
        if (packed.blob) {
          if (const Element* blob = element(*packed.blob, 10)) {
            for (const Item& b : blob->items) {
              if (b.type != kBlobData) continue;
              const std::string key = guid_text(packed.blob->guid) + std::to_string(packed.blob->n);
              out.file_data[key] = b.fields;
              object.file_data = "<ifndf>" + key;
            }
          }
        }
      } else if (packed.data) {
        // Splits the cells into two parallel lists: entry i of both belongs to the same cell.
        // `GivenIds` points to these locals, which live through the call.
        std::vector<ExGuid> spaces, contexts;
        for (const Cell& c : packed.cells) {
          spaces.push_back(c.space);
          contexts.push_back(c.context);
        }
        auto properties = read_object_properties(*packed.data, GivenIds{&packed.refs, &spaces, &contexts});
        if (properties)
          object.properties = std::move(*properties);
        else
          object.broken = properties.error();
      } else {
        object.broken = "ein Objekt hat keine Daten";
      }
      // Replaces the whole object of an older revision; properties are not merged.
      space.objects[oid] = std::move(object);
    }
  }

  std::map<ExGuid, Element> elements_;
  std::map<ExGuid, ExGuid> revisions_;  // revision → its manifest
  ExGuid index_, manifest_;
  std::size_t items_ = 0;
};

}  // namespace

// Turns damage into an error value. One `Damaged` drops everything read so far, whereas the
// warnings travel inside the returned `Store`.
base::Result<Store> read_packaged(std::string_view bytes) {
  try {
    Package package;
    package.read(bytes);
    return package.store();
  } catch (const Damaged& damaged) {
    return std::unexpected(damaged.message);
  }
}

}  // namespace extraction::onenote::store
