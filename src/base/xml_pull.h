#pragma once
// Our XML pull tokenizer for the parts of office documents. It hands out one event at a time with
// the byte span it came from, so an editor can later write a part back changing only what it means
// to change.
//
// What it does not do, on purpose: no DTD. A DOCTYPE is one event and is never expanded, so the only
// references are the five predefined entities and numeric character references, and neither an
// entity bomb nor an external entity can make it read or grow anything. Text outside the root
// element (the line feed after the declaration) is no event. Names keep the prefix as written; callers
// match local names or prefixes themselves. References are left in place in the events and resolved
// on demand (`xml_unescape`), so a text with an unknown entity can be passed over by the caller.
//
// Beside it, XmlWriter writes a part anew from those events: every event it is handed goes out as the
// bytes it was read from, so a part changes only where the caller writes something else.
//
// Thread-safety: an XmlPull or XmlWriter belongs to one thread; the free functions are pure. Events
// point into the caller's input, which must outlive them; an event's attributes live until the next call.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class XmlKind {
  Start,        // <a x="1">
  End,          // </a>
  Empty,        // <a/>
  Text,         // character data inside the root element, references unresolved
  CData,        // <![CDATA[…]]>: content is what lies between the brackets
  Comment,      // <!--…-->: content is what lies between the dashes
  Declaration,  // <?xml …?>: content is what follows the target
  Instruction,  // <?target …?>: name is the target, content what follows it
  Doctype,      // <!DOCTYPE …>: content is the whole declaration body, internal subset included
};

struct XmlAttribute {
  std::string_view name;   // qualified, as written
  std::string_view value;  // between the quotes, references unresolved
};

struct XmlEvent {
  XmlKind kind = XmlKind::Text;
  std::string_view name;     // an element's qualified name; an instruction's target
  std::string_view content;  // see XmlKind
  std::size_t begin = 0;     // the event's bytes are input[begin, end)
  std::size_t end = 0;
  std::span<const XmlAttribute> attributes;  // Start and Empty only
};

struct XmlError {
  std::size_t offset = 0;  // byte in the input where the fault was found
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in bytes
  std::string message;
  // "mismatched end tag </b> (line 2, column 5)"
  [[nodiscard]] std::string text() const;
};

class XmlPull {
 public:
  explicit XmlPull(std::string_view xml);

  // The next event; nothing once the root element and what follows it are read; an error with its
  // position for malformed XML (after which every call gives the same error).
  [[nodiscard]] std::expected<std::optional<XmlEvent>, XmlError> next();
  // Open elements around the position after the last event.
  [[nodiscard]] std::size_t depth() const { return open_.size(); }

 private:
  [[nodiscard]] std::expected<std::optional<XmlEvent>, XmlError> markup();
  [[nodiscard]] std::expected<std::optional<XmlEvent>, XmlError> tag();
  [[nodiscard]] std::unexpected<XmlError> fail(std::size_t offset, std::string message);

  std::string_view xml_;
  std::size_t at_ = 0;
  bool root_seen_ = false;
  bool root_done_ = false;
  std::optional<XmlError> error_;
  std::vector<std::string_view> open_;
  std::vector<XmlAttribute> attributes_;
};

// A part written anew from the events of `source`. Bytes that are in no event (a byte-order mark,
// white space around the root element) travel with the next event written, so writing every event
// and then finishing gives `source` back byte for byte.
class XmlWriter {
 public:
  // `source` is the text the events come from; it must outlive the writer.
  explicit XmlWriter(std::string_view source);

  // The event's bytes as read, with what lay unwritten in front of it since the last event handled.
  void write_event(const XmlEvent& event);
  // Leaves the event out: its bytes (and what lay unwritten in front of it) are not written.
  void pass(const XmlEvent& event);
  // Text written unchanged, without escaping.
  void write_raw(std::string_view text);
  // The output so far.
  [[nodiscard]] const std::string& output() const { return out_; }
  // The output with the rest of the source after the last event handled, as read.
  [[nodiscard]] std::string finish() &&;

 private:
  std::string_view source_;
  std::size_t copied_ = 0;  // source bytes before this are written or passed
  std::string out_;
};

// Whether XML 1.0 can carry the byte: all but the control characters below U+0020 other than tab,
// line feed and carriage return (a part holding one is refused by word processors).
[[nodiscard]] constexpr bool xml_can_carry(char c) {
  return static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r';
}
// `text` without the bytes XML cannot carry.
[[nodiscard]] std::string xml_carriable(std::string_view text);
// Text for XML (or HTML) character data and attribute values: characters below U+0020 other than tab,
// line feed and carriage return dropped, & < > " ' written as references, everything else unchanged.
[[nodiscard]] std::string xml_escape(std::string_view text);
// `raw` with the predefined entities and numeric character references resolved; nothing when it
// holds another entity, a broken reference or a reference to a character XML does not allow.
[[nodiscard]] std::optional<std::string> xml_unescape(std::string_view raw);
// The part after the first colon, or the whole name.
[[nodiscard]] std::string_view xml_local_name(std::string_view qualified);
// The raw value of the first attribute whose local name is `local`.
[[nodiscard]] std::optional<std::string_view> xml_attribute(const XmlEvent& event, std::string_view local);

}  // namespace base
