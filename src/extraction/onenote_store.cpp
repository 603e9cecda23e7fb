// The revision store's file structure. The reader throws Damaged inside and turns it into the
// error at its entry point; every read goes through Cursor, which checks the bounds.
#include "extraction/internal/onenote_store.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>

#include "base/little_endian.h"
#include "extraction/extract.h"
#include "extraction/internal/onenote_guids.h"

namespace extraction::onenote::store {
namespace {

// Turns the bytes of a revision store into a Store of object spaces and embedded files, or an
// error message. read() dispatches the packaged form elsewhere; for the desktop form it takes the
// transaction log first, because Reader::list() cuts each list at the node count committed there.
// The root list then yields the root space's id, the embedded files and one manifest per object
// space. A fresh SpaceReader follows each manifest to its revisions and layers them, oldest first,
// into a Space. Nodes and cursors are views into the input, so the input must outlive the reading.
constexpr std::size_t kHeaderBytes = 1024;
// Read as a little-endian number, so the fragment begins with the byte C4 on disk.
constexpr std::uint64_t kListMagic = 0xA4567AB1F5F7F4C4;
constexpr std::uint64_t kListFooter = 0x8BC215C38233BA4B;
// The bytes contain no zero; a string_view built from a literal stops at the first zero byte, so a
// value with one would need an explicit length.
constexpr std::string_view kFileDataHeader = "\xE7\x16\xE3\xBD\x65\x26\x11\x45\xA4\xC4\x8D\x4D\x0B\x7A\x9E\xAC";
// Bounds on what a damaged or hostile file can make the reader do.
constexpr std::size_t kMaxNodes = 2'000'000;
constexpr std::size_t kMaxFragments = 100'000;
constexpr std::size_t kMaxObjects = 1'000'000;
constexpr std::size_t kMaxRevisions = 100'000;
// The outermost set has depth 0, so depth 16 is still read and depth 17 fails. This bounds the
// recursion between read_set and read_property.
constexpr int kMaxSetDepth = 16;
constexpr std::size_t kMaxIdsPerStream = 1'000'000;

struct Damaged {
  std::string message;
};
[[noreturn]] void fail(std::string message) { throw Damaged{std::move(message)}; }

// A forward-only reader over borrowed bytes. Both views must outlive it, and what_ names the
// structure in the error message. A failed read throws before at_ moves.
class Cursor {
 public:
  Cursor(std::string_view bytes, std::string_view what) : bytes_(bytes), what_(what) {}
  [[nodiscard]] std::size_t left() const { return bytes_.size() - at_; }
  [[nodiscard]] std::size_t at() const { return at_; }
  std::string_view take(std::uint64_t n) {
    // Compares with the bytes left instead of adding n to at_, since n can be any 64-bit number
    // from the file and the sum could wrap around.
    if (n > left()) fail(fmt::format("{} reicht über sein Ende hinaus", what_));
    const std::string_view out = bytes_.substr(at_, n);
    at_ += n;
    return out;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
  std::uint16_t u16() { return base::le16(take(2), 0); }
  std::uint32_t u32() { return base::le32(take(4), 0); }
  std::uint64_t u64() { return base::le64(take(8), 0); }
  std::array<std::uint8_t, 16> guid() {
    std::array<std::uint8_t, 16> g{};
    const std::string_view b = take(16);
    std::copy(b.begin(), b.end(), reinterpret_cast<char*>(g.data()));
    return g;
  }
  // Takes 20 bytes, the 16 of the GUID first and then the number. Separate statements fix that
  // order.
  ExGuid exguid() {
    ExGuid g;
    g.guid = guid();
    g.n = u32();
    return g;
  }

 private:
  std::string_view bytes_;
  std::string_view what_;
  std::size_t at_ = 0;
};

// A byte position and length in the file. A default Ref is not nil but has length 0, so code that
// follows references tests both nil and cb.
struct Ref {
  std::uint64_t stp = 0;
  std::uint64_t cb = 0;
  bool nil = false;
};

std::string_view chunk(std::string_view file, const Ref& ref, std::string_view what) {
  // The order of the tests matters: the subtraction cannot wrap once stp is known to lie within
  // the file. With a 100-byte file, stp 90 and cb 20 fail because only 10 bytes remain, while stp
  // 100 and cb 0 give an empty view.
  if (ref.nil || ref.stp > file.size() || ref.cb > file.size() - ref.stp)
    fail(fmt::format("{} liegt außerhalb der Datei", what));
  return file.substr(ref.stp, ref.cb);
}

// The fixed 12-byte form used in the file header and at the end of fragments. Nil needs both an
// all-ones position and a zero length.
Ref ref64x32(Cursor& c) {
  Ref r;
  r.stp = c.u64();
  r.cb = c.u32();
  r.nil = r.stp == ~std::uint64_t{0} && r.cb == 0;
  return r;
}

struct Node {
  std::uint32_t id = 0;
  std::uint32_t base_type = 0;
  Ref ref;
  std::string_view body;  // after the reference
};

// A FileNodeChunkReference in the node's own formats.
Ref node_ref(Cursor& c, std::uint32_t stp_format, std::uint32_t cb_format) {
  Ref r;
  bool all_ones = false;
  switch (stp_format) {
    case 0:
      r.stp = c.u64();
      all_ones = r.stp == ~std::uint64_t{0};
      break;
    case 1:
      r.stp = c.u32();
      all_ones = r.stp == 0xFFFFFFFF;
      break;
    case 2:
      r.stp = c.u16();
      all_ones = r.stp == 0xFFFF;
      // The all-ones test has to come before the scaling: 0xFFFF times 8 is 0x7FFF8, which would
      // pass for a real position. An ordinary value such as 0x0010 becomes byte 128.
      r.stp *= 8;
      break;
    // Callers mask both formats to two bits, so the default branches stand for format 3 alone.
    default:
      r.stp = c.u32();
      all_ones = r.stp == 0xFFFFFFFF;
      r.stp *= 8;
      break;
  }
  switch (cb_format) {
    case 0: r.cb = c.u32(); break;
    case 1: r.cb = c.u64(); break;
    case 2: r.cb = std::uint64_t{c.u8()} * 8; break;
    default: r.cb = std::uint64_t{c.u16()} * 8; break;
  }
  r.nil = all_ones && r.cb == 0;
  return r;
}

// Shared by all object spaces of a file, so the node total and the committed counts apply across
// every list read. read_transactions() must run before list(), which looks up its limit in
// committed_.
class Reader {
 public:
  Reader(std::string_view file) : file_(file) {}

  // The nodes of a file node list, over all its fragments, as far as the transactions committed.
  std::vector<Node> list(const Ref& first) {
    std::vector<Node> nodes;
    Ref ref = first;
    std::optional<std::uint32_t> list_id;
    // Stays empty for a list the transaction log does not mention; such a list is read to its end.
    std::optional<std::size_t> limit;
    std::uint32_t sequence = 0;
    std::set<std::uint64_t> seen;
    while (!ref.nil && ref.cb != 0) {
      // A position visited before means the fragments form a loop, which would otherwise never
      // end.
      if (!seen.insert(ref.stp).second || seen.size() > kMaxFragments) fail("eine Knotenliste läuft im Kreis");
      const std::string_view fragment = chunk(file_, ref, "ein Knotenlistenfragment");
      // The fixed parts take 36 bytes: 16 in front (magic, list id, sequence number) and 20 behind
      // (a 12-byte reference to the next fragment, the 8-byte footer). The nodes lie between them.
      if (fragment.size() < 36) fail("ein Knotenlistenfragment ist zu kurz");
      Cursor head(fragment, "ein Knotenlistenfragment");
      if (head.u64() != kListMagic) fail("einem Knotenlistenfragment fehlt seine Kennung");
      const std::uint32_t id = head.u32();
      const std::uint32_t seq = head.u32();
      if (base::le64(fragment, fragment.size() - 8) != kListFooter)
        fail("einem Knotenlistenfragment fehlt sein Abschluss");
      if (!list_id) {
        list_id = id;
        if (auto it = committed_.find(id); it != committed_.end()) limit = it->second;
      } else if (id != *list_id || seq != sequence) {
        fail("ein Knotenlistenfragment gehört zu einer anderen Liste");
      }
      ++sequence;
      Cursor c(fragment.substr(16, fragment.size() - 36), "ein Dateiknoten");
      while (c.left() >= 4 && (!limit || nodes.size() < *limit)) {
        // The cursor starts after the 16 head bytes, hence the offset. The low 10 bits are the id,
        // the next 13 the size, then two bits each for the position and length formats and four
        // for the base type. For example 0x00006024 is id 0x024 with size 24: this header, a
        // 4-byte index and a 16-byte GUID.
        const std::uint32_t head_bits = base::le32(fragment, 16 + c.at());
        const std::uint32_t node_id = head_bits & 0x3FF;
        if (node_id == 0) break;      // padding up to the fragment's end
        if (node_id == 0x0FF) break;  // the rest of the list is in the next fragment
        const std::uint32_t size = (head_bits >> 10) & 0x1FFF;
        // The size includes the 4-byte header. Smaller values cannot be real, and a size of 0
        // would leave the cursor standing still.
        if (size < 4) fail("ein Dateiknoten hat keine Größe");
        // Taking the whole node at once moves the outer cursor to the next one, however much of
        // this node's content is understood.
        Cursor n(c.take(size), "ein Dateiknoten");
        n.u32();
        Node node;
        node.id = node_id;
        node.base_type = (head_bits >> 27) & 0xF;
        // Only base types 1 and 2 begin with a reference; for the others these bytes already
        // belong to the body.
        if (node.base_type == 1 || node.base_type == 2)
          node.ref = node_ref(n, (head_bits >> 23) & 3, (head_bits >> 25) & 3);
        node.body = n.take(n.left());
        if (++total_nodes_ > kMaxNodes) fail("die Datei hat zu viele Dateiknoten");
        nodes.push_back(node);
      }
      // Once the committed count is reached, the next reference is not followed, as what lies
      // behind it is not committed.
      if (limit && nodes.size() >= *limit) break;
      Cursor tail(fragment.substr(fragment.size() - 20, 12), "ein Knotenlistenfragment");
      ref = ref64x32(tail);
    }
    return nodes;
  }

  // Collects node counts per list and makes them valid only when a commit entry (source 1)
  // arrives. With one transaction and the entries (0x10, 5), (1, x), (0x10, 7), list 0x10 is
  // limited to 5 nodes; the 7 is never reached. The pending counts carry over from one fragment to
  // the next, so a transaction may span several.
  void read_transactions(const Ref& first, std::uint32_t transactions) {
    Ref ref = first;
    std::set<std::uint64_t> seen;
    std::uint32_t done = 0;
    std::map<std::uint32_t, std::size_t> pending;
    while (done < transactions && !ref.nil && ref.cb != 0) {
      if (!seen.insert(ref.stp).second || seen.size() > kMaxFragments) fail("das Transaktionsprotokoll läuft im Kreis");
      const std::string_view fragment = chunk(file_, ref, "das Transaktionsprotokoll");
      if (fragment.size() < 12) fail("ein Fragment des Transaktionsprotokolls ist zu kurz");
      // The last 12 bytes are the reference to the next fragment. A remainder too short for an
      // 8-byte entry is ignored.
      Cursor c(fragment.substr(0, fragment.size() - 12), "das Transaktionsprotokoll");
      while (c.left() >= 8 && done < transactions) {
        const std::uint32_t source = c.u32();
        const std::uint32_t value = c.u32();
        if (source == 1) {
          for (const auto& [list, count] : pending) committed_[list] = count;
          pending.clear();
          ++done;
        } else if (source != 0) {
          pending[source] = value;
        }
      }
      Cursor tail(fragment.substr(fragment.size() - 12), "das Transaktionsprotokoll");
      ref = ref64x32(tail);
    }
  }

  std::string_view file() const { return file_; }

 private:
  std::string_view file_;
  std::map<std::uint32_t, std::size_t> committed_;
  std::size_t total_nodes_ = 0;
};

// ---- property sets ----

struct IdStreams {
  std::vector<ExGuid> oids, osids, contexts;
  std::size_t next_oid = 0, next_osid = 0, next_context = 0;
};

std::vector<ExGuid> take_ids(std::vector<ExGuid>& from, std::size_t& next, std::uint64_t count) {
  // next never passes the size, so the subtraction cannot wrap. With 5 ids and next at 3, a
  // request for 3 fails because 2 are left.
  if (count > from.size() - next) fail("ein Eigenschaftensatz verweist auf mehr Objekte, als er nennt");
  std::vector<ExGuid> out(from.begin() + std::ptrdiff_t(next), from.begin() + std::ptrdiff_t(next + count));
  next += count;
  return out;
}

// Declared ahead because sets and properties read each other recursively.
PropertySet read_set(Cursor& c, IdStreams& ids, int depth);

Property read_property(std::uint32_t raw, Cursor& c, IdStreams& ids, int depth) {
  Property p;
  p.id = raw & 0x7FFFFFFF;
  // The top bit carries a flag and is not part of the id. NoData and Bool properties therefore
  // take no bytes from the data.
  p.flag = (raw >> 31) != 0;
  switch (p.type()) {
    case PropType::NoData:
    case PropType::Bool: break;
    case PropType::OneByte: p.data = c.take(1); break;
    case PropType::TwoBytes: p.data = c.take(2); break;
    case PropType::FourBytes: p.data = c.take(4); break;
    case PropType::EightBytes: p.data = c.take(8); break;
    case PropType::Bytes: p.data = c.take(c.u32()); break;
    case PropType::ObjectId: p.ids = take_ids(ids.oids, ids.next_oid, 1); break;
    case PropType::ObjectIds: p.ids = take_ids(ids.oids, ids.next_oid, c.u32()); break;
    case PropType::SpaceId: p.ids = take_ids(ids.osids, ids.next_osid, 1); break;
    case PropType::SpaceIds: p.ids = take_ids(ids.osids, ids.next_osid, c.u32()); break;
    case PropType::ContextId: p.ids = take_ids(ids.contexts, ids.next_context, 1); break;
    case PropType::ContextIds: p.ids = take_ids(ids.contexts, ids.next_context, c.u32()); break;
    case PropType::PropertyValues: {
      const std::uint32_t count = c.u32();
      if (count == 0) break;
      c.u32();  // the element's property id
      // Every nested set takes at least the 2 bytes of its own property count, so 10 bytes left
      // can hold at most 5 sets. Checking first keeps a false count from starting a long loop.
      if (count > c.left() / 2) fail("ein Eigenschaftensatz nennt mehr Werte, als er enthält");
      for (std::uint32_t i = 0; i < count; ++i) p.sets.push_back(read_set(c, ids, depth + 1));
      break;
    }
    case PropType::PropertySet: p.sets.push_back(read_set(c, ids, depth + 1)); break;
    default: fail(fmt::format("eine Eigenschaft hat den unbekannten Typ 0x{:X}", unsigned(p.type())));
  }
  return p;
}

PropertySet read_set(Cursor& c, IdStreams& ids, int depth) {
  if (depth > kMaxSetDepth) fail("Eigenschaftensätze sind zu tief verschachtelt");
  const std::uint16_t count = c.u16();
  // All property ids stand together before the first value, so they are read in full and the
  // values are then taken in the same order.
  std::vector<std::uint32_t> raw(count);
  for (auto& id : raw) id = c.u32();
  PropertySet set;
  set.properties.reserve(count);
  for (std::uint32_t id : raw) set.properties.push_back(read_property(id, c, ids, depth));
  return set;
}

using GlobalTable = std::map<std::uint32_t, std::array<std::uint8_t, 16>>;

// The low 8 bits are the number, the upper 24 the index into the table: 0x00000305 is number 5
// with the GUID at index 3. Zero is the nil id and needs no entry; any other id without one is an
// error.
ExGuid resolve(const GlobalTable& table, std::uint32_t compact) {
  const std::uint32_t n = compact & 0xFF;
  const std::uint32_t index = compact >> 8;
  if (compact == 0) return ExGuid{};
  auto it = table.find(index);
  if (it == table.end()) fail(fmt::format("die Objektkennung {:08X} fehlt in der Kennungstabelle", compact));
  return ExGuid{it->second, n};
}

// The ids come from the global id table, or in the packaged form from the object's own reference
// lists, in stream order (`given`).
std::vector<ExGuid> read_id_stream(Cursor& c, const GlobalTable& table, const std::vector<ExGuid>* given,
                                   std::uint32_t& header) {
  header = c.u32();
  const std::uint32_t count = header & 0xFFFFFF;
  if (count > kMaxIdsPerStream || std::uint64_t{count} * 4 > c.left())
    fail("eine Kennungsliste ist länger als ihr Objekt");
  if (given != nullptr && count > given->size()) fail("ein Objekt nennt mehr Verweise, als es hat");
  std::vector<ExGuid> ids;
  ids.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The compact id is read even when the ids are given, because the cursor must move past it to
    // reach the next stream.
    const std::uint32_t compact = c.u32();
    ids.push_back(given != nullptr ? (*given)[i] : resolve(table, compact));
  }
  return ids;
}

PropertySet read_object_data(std::string_view data, const GlobalTable& table, const GivenIds& given = {}) {
  Cursor c(data, "ein Objekt");
  IdStreams ids;
  std::uint32_t oid_header = 0;
  ids.oids = read_id_stream(c, table, given.oids, oid_header);
  // Bit 30 of a stream's header: a further stream follows; bit 31 of the first: no space ids.
  bool extended = ((oid_header >> 30) & 1) != 0;
  if ((oid_header >> 31) == 0) {
    std::uint32_t osid_header = 0;
    ids.osids = read_id_stream(c, table, given.spaces, osid_header);
    extended = ((osid_header >> 30) & 1) != 0;
  }
  if (extended) {
    std::uint32_t context_header = 0;
    ids.contexts = read_id_stream(c, table, given.contexts, context_header);
  }
  return read_set(c, ids, 0);
}

// The length counts 16-bit units, so 5 means 10 bytes.
std::string read_storage_string(Cursor& c) {
  const std::uint32_t chars = c.u32();
  if (std::uint64_t{chars} * 2 > c.left()) fail("eine Zeichenkette reicht über ihren Knoten hinaus");
  return extraction::decode_utf16(c.take(std::uint64_t{chars} * 2), extraction::Utf16Order::LittleEndian);
}

// ---- revisions ----

struct Declaration {
  ExGuid oid;
  Object object;
};

// What one revision adds to the one it depends on. The table keeps its last state, from which
// dependent revisions copy entries.
struct Revision {
  ExGuid rid;
  ExGuid dependent;
  ExGuid context;
  std::uint32_t role = 1;
  std::vector<Declaration> declarations;
  std::map<std::uint32_t, ExGuid> roots;  // by root role
  GlobalTable table;
};

// Builds one object space. The revisions, roles and object types gathered here belong to that
// space alone, so an instance serves one read() call.
class SpaceReader {
 public:
  SpaceReader(Reader& reader, std::vector<std::string>& warnings) : reader_(reader), warnings_(warnings) {}

  Space read(const ExGuid& gosid, const Ref& manifest_list) {
    Space space;
    space.id = gosid;
    std::optional<Ref> revisions_ref;
    for (const Node& node : reader_.list(manifest_list))
      if (node.id == 0x010) revisions_ref = node.ref;  // the last one is current
    if (!revisions_ref) return space;                  // nothing committed yet: an empty space
    read_revisions(reader_.list(*revisions_ref));
    // The current revision: the last one given the default role in the default context.
    std::optional<ExGuid> current;
    for (const auto& [key, rid] : roles_)
      if (key.first.nil() && key.second == 1) current = rid;
    if (!current) return space;
    // Runs from the current revision down to the oldest. The pointers into revisions_ hold because
    // no revision is added after read_revisions() has returned.
    std::vector<const Revision*> chain;
    for (std::optional<ExGuid> rid = current; rid && !rid->nil();) {
      const Revision* it = find(*rid);
      if (it == nullptr) {
        // A missing base only costs a warning: the space is built from the revisions found so far.
        warnings_.push_back("eine Revision, auf der eine andere aufbaut, fehlt");
        break;
      }
      // A chain longer than the number of revisions must contain one of them twice.
      if (chain.size() > revisions_.size()) fail("die Revisionen bauen im Kreis aufeinander auf");
      chain.push_back(it);
      rid = it->dependent;
    }
    std::map<std::uint32_t, ExGuid> roots;
    // Oldest first, so newer entries overwrite older ones. If B builds on A and both declare an
    // object, B's version stays, and objects declared only in A are kept.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      for (const Declaration& d : (*it)->declarations) space.objects[d.oid] = d.object;
      for (const auto& [role, oid] : (*it)->roots) roots[role] = oid;
    }
    if (auto r = roots.find(1); r != roots.end()) space.content_root = r->second;
    if (auto r = roots.find(2); r != roots.end()) space.metadata_root = r->second;
    return space;
  }

 private:
  void read_revisions(const std::vector<Node>& nodes) {
    Revision* current = nullptr;
    for (const Node& node : nodes) {
      Cursor c(node.body, "ein Dateiknoten");
      switch (node.id) {
        case 0x01B:  // a revision's start, table of contents form
        case 0x01E:
        case 0x01F: {
          revisions_.emplace_back();
          // Growing the vector can move its elements, so the pointer is taken anew after each
          // insertion. For the same reason by_rid_ holds indices.
          current = &revisions_.back();
          current->rid = c.exguid();
          current->dependent = c.exguid();
          if (node.id == 0x01B) c.u64();  // timeCreation
          current->role = c.u32();
          c.u16();  // odcsDefault
          if (node.id == 0x01F) current->context = c.exguid();
          if (!current->rid.nil()) {
            // Assignment in file order lets the latest revision with the same context and role
            // win; the separate role nodes below overwrite it in the same way.
            roles_[{current->context, current->role}] = current->rid;
            by_rid_[current->rid] = revisions_.size() - 1;
          }
          break;
        }
        // After a revision's end, nodes are skipped until the next start; role assignments still
        // count.
        case 0x01C: current = nullptr; break;
        case 0x05C:
        case 0x05D: {
          const ExGuid rid = c.exguid();
          const std::uint32_t role = c.u32();
          const ExGuid context = node.id == 0x05D ? c.exguid() : ExGuid{};
          roles_[{context, role}] = rid;
          break;
        }
        default:
          if (current == nullptr) break;
          revision_node(*current, node, c);
      }
      if (revisions_.size() > kMaxRevisions) fail("ein Objektraum hat zu viele Revisionen");
    }
  }

  const Revision* find(const ExGuid& rid) const {
    auto it = by_rid_.find(rid);
    return it == by_rid_.end() ? nullptr : &revisions_[it->second];
  }

  void revision_node(Revision& revision, const Node& node, Cursor& c) {
    switch (node.id) {
      case 0x021:  // a global id table starts
      case 0x022: revision.table.clear(); break;
      case 0x024: {
        // The index needs its own statement: an assignment evaluates its right side first, so
        // reading both in one line would take the GUID from the index's bytes.
        const std::uint32_t index = c.u32();
        revision.table[index] = c.guid();
        break;
      }
      case 0x025: {  // an entry of the revision this one builds on, under a new index
        const std::uint32_t from = c.u32();
        const std::uint32_t to = c.u32();
        if (const Revision* base = find(revision.dependent))
          if (auto it = base->table.find(from); it != base->table.end()) revision.table[to] = it->second;
        break;
      }
      case 0x026: {
        const std::uint32_t from = c.u32();
        const std::uint32_t count = c.u32();
        const std::uint32_t to = c.u32();
        // Copies a run of entries: from 10, count 3, to 50 puts entries 10, 11 and 12 at 50, 51
        // and 52. Indices the base lacks are passed over and fail in resolve() only if an object
        // uses them.
        if (const Revision* base = find(revision.dependent))
          for (std::uint32_t i = 0; i < count && i < 1'000'000; ++i)
            if (auto it = base->table.find(from + i); it != base->table.end()) revision.table[to + i] = it->second;
        break;
      }
      case 0x028: break;
      case 0x0B0: read_group(revision, node.ref); break;
      case 0x059: {
        const std::uint32_t oid = c.u32();
        revision.roots[c.u32()] = resolve(revision.table, oid);
        break;
      }
      // Here the root's id is written out in full, so no table is needed.
      case 0x05A: {
        const ExGuid oid = c.exguid();
        revision.roots[c.u32()] = oid;
        break;
      }
      default: declaration(revision, revision.table, node, c);
    }
  }

  void read_group(Revision& revision, const Ref& ref) {
    // A group resolves its ids with a table of its own that starts empty; the revision's table is
    // neither used nor changed.
    GlobalTable table;
    for (const Node& node : reader_.list(ref)) {
      Cursor c(node.body, "ein Dateiknoten");
      switch (node.id) {
        case 0x022: table.clear(); break;
        case 0x024: {
          const std::uint32_t index = c.u32();
          table[index] = c.guid();
          break;
        }
        default: declaration(revision, table, node, c);
      }
    }
  }

  // The object declarations and revisions of objects; other nodes carry nothing the text needs.
  void declaration(Revision& revision, const GlobalTable& table, const Node& node, Cursor& c) {
    Declaration d;
    switch (node.id) {
      case 0x02D:
      case 0x02E: {
        d.oid = resolve(table, c.u32());
        const std::uint32_t low = c.u32();
        c.u16();
        // These nodes hold only ten bits of the type, and the rest is fixed: a low value of 0x0C05
        // gives 0x00020005.
        d.object.jcid = 0x00020000 | (low & 0x3FF);
        break;
      }
      case 0x0A4:
      case 0x0A5:
      case 0x0C4:
      case 0x0C5:
        d.oid = resolve(table, c.u32());
        d.object.jcid = c.u32();
        break;
      case 0x041:
      case 0x042: {
        d.oid = resolve(table, c.u32());
        // A new revision of an object keeps the type it was declared with.
        auto before = types_.find(d.oid);
        // The type comes from an earlier declaration in this space, so the order of nodes matters.
        // Without one the object is left out.
        if (before == types_.end()) return;
        d.object.jcid = before->second;
        break;
      }
      case 0x072:
      case 0x073: {
        d.oid = resolve(table, c.u32());
        d.object.jcid = c.u32();
        // The field before the strings is 1 byte wide in one form and 4 in the other; skipping the
        // wrong width would misread both strings.
        if (node.id == 0x072)
          c.u8();
        else
          c.u32();
        d.object.file_data = read_storage_string(c);
        d.object.extension = read_storage_string(c);
        add(revision, std::move(d));
        return;
      }
      default: return;
    }
    if ((d.object.jcid & 0x00080000) != 0) {  // file data without a file data reference
      d.object.file_data = "<invfdo>";
      add(revision, std::move(d));
      return;
    }
    if (node.ref.nil) {
      d.object.broken = "ein Objekt hat keine Daten";
    } else {
      // Damage in an object's data is noted on that object and the reading goes on. The object's
      // own id is resolved before this block, so a failure there ends the whole read.
      try {
        d.object.properties = read_object_data(chunk(reader_.file(), node.ref, "ein Objekt"), table);
      } catch (const Damaged& damaged) {
        d.object.broken = damaged.message;
      }
    }
    add(revision, std::move(d));
  }

  void add(Revision& revision, Declaration d) {
    if (++objects_ > kMaxObjects) fail("die Datei hat zu viele Objekte");
    // Recorded for each object added, so that later revisions of it can look up their type.
    types_[d.oid] = d.object.jcid;
    revision.declarations.push_back(std::move(d));
  }

  Reader& reader_;
  std::vector<std::string>& warnings_;
  std::vector<Revision> revisions_;
  std::map<ExGuid, std::size_t> by_rid_;
  std::map<ExGuid, std::uint32_t> types_;
  std::map<std::pair<ExGuid, std::uint32_t>, ExGuid> roles_;
  std::size_t objects_ = 0;
};

Store read(std::string_view bytes, FileType type) {
  const std::string_view wanted = type == FileType::Section ? kSectionTypeGuid : kTocTypeGuid;
  // The packaged form's head is only its GUIDs; it may be shorter than the desktop form's.
  if (bytes.size() >= 64 && bytes.substr(0, 16) == wanted && bytes.substr(48, 16) == kPackagedFormatGuid) {
    auto packaged = read_packaged(bytes);
    if (!packaged) fail(packaged.error());
    return std::move(*packaged);
  }
  if (bytes.size() < kHeaderBytes)
    fail(fmt::format("die Datei ist kürzer als ihr Kopf ({} von {} Bytes)", bytes.size(), kHeaderBytes));
  if (bytes.substr(0, 16) != wanted) fail("die Dateikennung fehlt");
  if (bytes.substr(48, 16) != kDesktopFormatGuid) fail("unbekanntes Dateiformat im Kopf");
  Reader reader(bytes);
  Cursor header(bytes.substr(0, kHeaderBytes), "der Dateikopf");
  // The transaction count is at offset 96, the log's reference at 160 and the root list's at 172.
  // After the 4-byte count the cursor is at 100, hence the second skip of 60.
  header.take(96);
  const std::uint32_t transactions = header.u32();
  header.take(160 - 100);
  const Ref log = ref64x32(header);
  const Ref root = ref64x32(header);
  if (!log.nil && log.cb != 0) reader.read_transactions(log, transactions);
  if (root.nil || root.cb == 0) fail("der Datei fehlt ihre Wurzelliste");

  Store store;
  std::vector<std::pair<ExGuid, Ref>> manifests;
  // Kept apart from the id, so a missing root node is told from one that was read.
  bool have_root = false;
  for (const Node& node : reader.list(root)) {
    Cursor c(node.body, "ein Dateiknoten");
    if (node.id == 0x004) {
      store.root_space = c.exguid();
      have_root = true;
    } else if (node.id == 0x008) {
      manifests.emplace_back(c.exguid(), node.ref);
    } else if (node.id == 0x090) {
      for (const Node& entry : reader.list(node.ref)) {
        if (entry.id != 0x094) continue;
        Cursor e(entry.body, "ein Dateiknoten");
        const std::string key = guid_text(e.guid());
        const std::string_view object = chunk(bytes, entry.ref, "eine eingebettete Datei");
        // The marker takes 16 bytes, the length follows at offset 16 and the content starts at 36.
        // A mismatch here only skips this file with a warning, but a reference outside the input
        // makes chunk() end the read.
        if (object.size() < 36 || object.substr(0, 16) != kFileDataHeader) {
          store.warnings.push_back("eine eingebettete Datei ist beschädigt");
          continue;
        }
        const std::uint64_t length = base::le64(object, 16);
        // An object of 100 bytes can hold at most 64 bytes of content. The size test above keeps
        // the subtraction from wrapping.
        if (length > object.size() - 36) {
          store.warnings.push_back("eine eingebettete Datei ist kürzer als angegeben");
          continue;
        }
        store.file_data[key] = object.substr(36, length);
      }
    }
  }
  if (!have_root) fail("der Datei fehlt ihr Wurzelobjektraum");
  // Starts after the root list has been walked completely, so the order of its nodes does not
  // matter.
  for (const auto& [gosid, ref] : manifests) {
    SpaceReader spaces(reader, store.warnings);
    store.spaces.push_back(spaces.read(gosid, ref));
  }
  if (store.space(store.root_space) == nullptr) fail("der Wurzelobjektraum fehlt");
  return store;
}

// Masks to the low four bits, so a caller may pass a whole byte to get its second digit.
char hex_digit(unsigned v) { return "0123456789ABCDEF"[v & 0xF]; }

}  // namespace

// The global table is empty here, so a non-zero id can only come from the lists in `given`; in a
// stream without such a list it is an error.
base::Result<PropertySet> read_object_properties(std::string_view data, const GivenIds& given) {
  try {
    return read_object_data(data, GlobalTable{}, given);
  } catch (const Damaged& damaged) {
    return std::unexpected(damaged.message);
  }
}

// The first three groups are stored little-endian and printed in reverse, the rest in stored
// order: bytes 00 to 0F give {03020100-0504-0706-0809-0A0B0C0D0E0F}. The braces and capital
// letters are part of the key under which embedded files are stored.
std::string guid_text(const std::array<std::uint8_t, 16>& g) {
  std::string out = "{";
  auto put = [&](std::uint8_t b) {
    out += hex_digit(b >> 4);
    out += hex_digit(b);
  };
  for (std::size_t i = 4; i-- > 0;) put(g[i]);
  out += '-';
  put(g[5]);
  put(g[4]);
  out += '-';
  put(g[7]);
  put(g[6]);
  out += '-';
  put(g[8]);
  put(g[9]);
  out += '-';
  for (std::size_t i = 10; i < 16; ++i) put(g[i]);
  out += '}';
  return out;
}

// Ignores the flag bit in the id asked for, as read_property() strips it from stored ids. The
// first match wins, and the pointer lasts only as long as the set is unchanged.
const Property* PropertySet::find(std::uint32_t id) const {
  for (const Property& p : properties)
    if (p.id == (id & 0x7FFFFFFF)) return &p;
  return nullptr;
}

const Space* Store::space(const ExGuid& id) const {
  for (const Space& s : spaces)
    if (s.id == id) return &s;
  return nullptr;
}

// Only Damaged becomes an error result; other exceptions, such as a failed allocation, pass
// through to the caller.
base::Result<Store> read_store(std::string_view bytes, FileType type) {
  try {
    return read(bytes, type);
  } catch (const Damaged& damaged) {
    return std::unexpected(damaged.message);
  }
}

// Sorts an object's reference by its prefix: stored in this file, kept outside it, or invalid. An
// object without a reference counts as invalid, and so does a key with no stored file, which
// includes files skipped with a warning.
FileData file_data_of(const Store& store, const Object& object) {
  FileData out;
  const std::string reference = object.file_data.value_or("<invfdo>");
  constexpr std::string_view kInFile = "<ifndf>";
  if (reference.starts_with(kInFile)) {
    std::string key = reference.substr(kInFile.size());
    // Keys are stored with the capital digits of guid_text(), so a reference ending in {ab...} has
    // to become {AB...} before the lookup.
    for (char& ch : key)
      if (ch >= 'a' && ch <= 'f') ch = char(ch - 'a' + 'A');
    if (auto it = store.file_data.find(key); it != store.file_data.end()) {
      out.bytes = it->second;
      out.size = it->second.size();
      return out;
    }
    out.invalid = true;
  } else if (reference.starts_with("<file>")) {
    out.not_in_file = true;
  } else {
    out.invalid = true;
  }
  return out;
}

}  // namespace extraction::onenote::store
