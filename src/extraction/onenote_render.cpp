// The walk from the reader's tree to a NoteSection, and every text made from it.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fmt/format.h>

#include "base/utf8.h"
#include "extraction/extract.h"
#include "extraction/onenote.h"

namespace extraction::onenote {
namespace {

// Turns a parsed section into pages of text lines plus a numbered list of embedded objects, and
// renders that as German text. `parse_section` reads the store, `build_section` walks it with a
// `Walker`, and `render_section`, `object_entries` and `object_bytes` work on the result. Object
// numbers tie it together: number n is index n - 1 in both `objects` and `payloads`, and the entry
// text "n/name" shown to the reader leads back to the bytes through `entry_number`. Whatever
// cannot be read is collected in `problems` and listed at the end. The notebook functions render a
// table of contents on their own.
std::string trimmed(std::string_view text) { return std::string(base::trim_unicode_white_space(text)); }

// Text of nothing but white space becomes absent, so callers that test the optional do not print a
// label with nothing after it.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// Only 1 takes the singular; 0 takes the plural, as in "0 Seiten".
std::string counted(std::size_t n, std::string_view one, std::string_view many) {
  return n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", n, many);
}

// The result goes straight into `NoteObject::unreadable`, so no value means the object can be
// read.
std::optional<std::string> reason_of(DataStatus status) {
  switch (status) {
    case DataStatus::Available: return std::nullopt;
    case DataStatus::NotInFile: return "die Daten sind nicht in der Datei enthalten";
    case DataStatus::Invalid: return "die Daten sind als ungültig markiert";
  }
  return std::nullopt;
}

// Calls `f` with every scalar of `text`, an invalid sequence as U+FFFD.
template <class F>
void for_each_scalar(std::string_view text, F f) {
  for (std::size_t at = 0; at < text.size();) {
    base::Utf8Step step = base::decode_utf8_step(text, at);
    // Moves on by at least one byte, so a step of length 0 cannot stall the loop.
    at += std::max<std::size_t>(step.length, 1);
    f(step.scalar.value_or(U'\uFFFD'));
  }
}

// Run positions in `RichText` are applied to UTF-16 units, so the text is converted before it is
// cut. A scalar from 0x10000 up takes two units: U+1F600 leaves 0xF600, which splits into D83D and
// DE00.
std::u16string to_utf16(std::string_view text) {
  std::u16string units;
  for_each_scalar(text, [&](char32_t ch) {
    if (ch >= 0x10000) {
      units.push_back(char16_t(0xD800 + ((ch - 0x10000) >> 10)));
      units.push_back(char16_t(0xDC00 + ((ch - 0x10000) & 0x3FF)));
    } else {
      units.push_back(char16_t(ch));
    }
  });
  return units;
}

std::string from_utf16(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t ch = units[i];
    // Joins a high unit only with a low unit right after it: D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = U+1F600. A half without its partner, for instance where a run boundary splits a
    // pair, becomes U+FFFD.
    if (ch >= 0xD800 && ch < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      ch = 0x10000 + ((ch - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (ch >= 0xD800 && ch < 0xE000) {
      ch = U'\uFFFD';
    }
    base::append_utf8(out, ch);
  }
  return out;
}

std::string rich_text(const RichText& rich) {
  std::string text;
  // Without hidden flags there is nothing to cut, so the text skips the conversion to UTF-16 and
  // back.
  if (rich.runs_hidden.empty()) {
    text = rich.text;
  } else {
    const std::u16string units = to_utf16(rich.text);
    const std::size_t length = units.size();
    // Run i goes from `bounds[i]` to `bounds[i + 1]`, the last one to the end of the text. With
    // "abcdef", `run_index` 2, 4 and only the middle run hidden, the bounds are 0, 2, 4 and "abef"
    // is kept.
    std::vector<std::size_t> bounds{0};
    bounds.insert(bounds.end(), rich.run_index.begin(), rich.run_index.end());
    std::u16string kept;
    for (std::size_t i = 0; i < rich.runs_hidden.size(); ++i) {
      const std::size_t start = i < bounds.size() ? bounds[i] : length;
      // Positions come from the file: the end is cut to the text length, and a run that starts at
      // or after its end adds nothing.
      const std::size_t end = i + 1 < bounds.size() ? std::min(bounds[i + 1], length) : length;
      if (!rich.runs_hidden[i] && start < end) kept.append(units, start, end - start);
    }
    // With fewer flags than runs, the text from the first run without a flag onwards counts as
    // visible.
    if (bounds.size() > rich.runs_hidden.size()) {
      const std::size_t s = bounds[rich.runs_hidden.size()];
      if (s < length) kept.append(units, s, length - s);
    }
    text = from_utf16(kept);
  }
  std::ranges::replace(text, '\v', '\n');
  std::ranges::replace(text, '\r', '\n');
  for (const std::string& link : rich.hyperlinks) {
    const std::string url = trimmed(link);
    // Adds a link only if its address is not already in the text. As the text grows with each one,
    // a repeated link is added once.
    if (!url.empty() && text.find(url) == std::string::npos) text += fmt::format(" [Link: {}]", url);
  }
  return text;
}

// Drops control characters and replaces slashes, so the name adds no further separator to
// "number/name". The cut to 120 scalars comes before the trim, which removes white space left at
// the cut. The result can be empty; `add_file` then makes up a name.
std::string file_name_of(std::string_view raw) {
  std::string kept;
  for_each_scalar(raw, [&](char32_t ch) {
    if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) return;
    base::append_utf8(kept, ch == U'/' || ch == U'\\' ? U'_' : ch);
  });
  return trimmed(base::utf8_first_scalars(kept, 120));
}

// Lets only ASCII letters and digits into the name, in lower case: ".PNG" gives "png". One other
// character makes the whole extension "bin", as with "tar.gz".
std::string picture_extension(const std::optional<std::string>& raw) {
  if (!raw) return "bin";
  std::string_view ext = base::trim_unicode_white_space(*raw);
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  if (ext.empty()) return "bin";
  std::string out;
  for (char c : ext) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "bin";
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string_view kind_label(std::uint8_t kind) {
  switch (kind) {
    case 1: return "Audioaufnahme";
    case 2: return "Videoaufnahme";
    case 3: return "Bild";
    default: return "Anhang";
  }
}

// KB are rounded up, so 1500 bytes show as (1500 + 1023) / 1024 = 2 KB and never less than the
// true size. MB are rounded to one decimal with a German comma: 1572864 gives "1,5 MB".
std::string format_size(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} Bytes", n);
  if (n < 1048576) return fmt::format("{} KB", (n + 1023) / 1024);
  std::string text = fmt::format("{:.1f} MB", double(n) / 1048576.0);
  std::ranges::replace(text, '.', ',');
  return text;
}

std::string format_time(const ParsedTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", t.year, t.month, t.day, t.hour, t.minute);
}

// Used both for the line on the page and for the closing list, so an object reads the same in both
// places. Missing parts are left out, and an unreadable object gets its reason instead of the
// entry to extract it by.
std::string describe(const NoteObject& object) {
  std::vector<std::string> pieces;
  if (object.size) pieces.push_back(format_size(*object.size));
  if (object.source_file) pieces.push_back(fmt::format("Originaldatei „{}“", *object.source_file));
  if (!object.unreadable) {
    // The same "number/name" form that `object_entries` lists and `entry_number` takes apart.
    pieces.push_back(fmt::format("extractFile entry \"{}/{}\"", object.number, object.name));
    if (object.kind == 1 || object.kind == 2) pieces.emplace_back("nicht als Text lesbar");
  } else {
    pieces.push_back(fmt::format("NICHT LESBAR: {}", *object.unreadable));
  }
  if (object.alt_text) pieces.push_back(fmt::format("Alternativtext: {}", *object.alt_text));
  if (object.recognised_text)
    pieces.push_back(fmt::format("von OneNote im Bild erkannter Text: {}", *object.recognised_text));
  std::string text;
  for (const std::string& piece : pieces) {
    if (!text.empty()) text += ", ";
    text += piece;
  }
  return text;
}

// A group is flattened: its items keep the depth of the group. Only the children of an element go
// one step deeper.
void Walker::walk_items(const std::vector<OutlineItem>& items, std::size_t depth, std::uint64_t page,
                        std::vector<std::string>& lines) {
  for (const OutlineItem& item : items) {
    if (const auto* group = std::get_if<OutlineGroup>(&item))
      walk_items(group->items, depth, page, lines);
    else
      walk_element(std::get<OutlineElement>(item), depth, page, lines);
  }
}

// Appends the lines of one element, its own contents first and then its children. Embedded objects
// are numbered in the order this walk meets them, so changing the order changes the entry numbers.
void Walker::walk_element(const OutlineElement& element, std::size_t depth, std::uint64_t page,
                          std::vector<std::string>& lines) {
  std::string indent;
  for (std::size_t i = 0; i < depth; ++i) indent += "  ";
  // The list marker goes in front of each text of the element; tables, pictures and files get the
  // indent alone.
  const std::string_view marker = element.list_entries > 0 ? "- " : "";
  for (const Content& content : element.contents) {
    if (const auto* rich = std::get_if<RichText>(&content)) {
      std::string text = rich_text(*rich);
      if (!base::trim_unicode_white_space(text).empty()) lines.push_back(indent + std::string(marker) + text);
    } else if (const auto* table = std::get_if<Table>(&content)) {
      for (const auto& row : table->rows) {
        std::string cells;
        for (std::size_t c = 0; c < row.size(); ++c) {
          std::vector<std::string> cell_lines;
          // Cells are walked at depth 0 into their own list, while their pictures and files still
          // join the section's objects. A cell with lines "a" and "b" beside one with "c" becomes
          // "| a / b | c |".
          for (const OutlineElement& inner : row[c]) walk_element(inner, 0, page, cell_lines);
          std::string cell;
          for (std::size_t l = 0; l < cell_lines.size(); ++l) {
            if (l > 0) cell += " / ";
            // Nested children bring an indent, which would leave gaps inside the row.
            cell += trimmed(cell_lines[l]);
          }
          if (c > 0) cells += " | ";
          cells += cell;
        }
        lines.push_back(fmt::format("{}| {} |", indent, cells));
      }
    } else if (const auto* picture = std::get_if<ParsedPicture>(&content)) {
      lines.push_back(indent + add_picture(*picture, page));
    } else if (const auto* file = std::get_if<ParsedFile>(&content)) {
      lines.push_back(indent + add_file(*file, page));
    } else if (std::holds_alternative<Ink>(content)) {
      lines.push_back(indent + "[Freihand-Zeichnung]");
    } else {
      // Leaves a trace in two places: the list of problems and the spot on the page where the
      // content is missing.
      section.problems.push_back(fmt::format("Seite {}: ein Objekt unbekannten Typs ist nicht lesbar.", page));
      lines.push_back(indent + "[Objekt unbekannten Typs, NICHT LESBAR]");
    }
  }
  walk_items(element.children, depth + 1, page, lines);
}

std::string Walker::add_picture(const ParsedPicture& picture, std::uint64_t page) {
  NoteObject object;
  // Taken before the object is appended, so numbers start at 1 and fit the index the object will
  // get.
  object.number = section.objects.size() + 1;
  object.name = fmt::format("Bild {}.{}", object.number, picture_extension(picture.extension));
  // A stated size wins over the length of the data. Without data no size is set, even if the file
  // states one.
  if (picture.data) object.size = picture.size.value_or(picture.data->size());
  object.unreadable = reason_of(picture.status);
  object.alt_text = trimmed_or_none(picture.alt_text);
  object.recognised_text = trimmed_or_none(picture.recognised_text);
  object.source_file = trimmed_or_none(picture.file_name);
  // The page belongs to the source file, as for a printout: "x.pdf" with page 3 becomes "x.pdf,
  // Seite 3".
  if (object.source_file && picture.displayed_page)
    *object.source_file += fmt::format(", Seite {}", *picture.displayed_page);
  object.page = page;
  object.kind = kKindPicture;
  std::string line = push_object(std::move(object), picture);
  if (auto url = trimmed_or_none(picture.hyperlink)) line += fmt::format(" [Link: {}]", *url);
  for (const std::string& source : picture.web_pages) line += fmt::format(" [eingebettete Webseite: {}]", source);
  return line;
}

std::string Walker::add_file(const ParsedFile& file, std::uint64_t page) {
  NoteObject object;
  object.number = section.objects.size() + 1;
  // The numeric value of the type is used as the kind, so it has to match the numbers in
  // `kind_label`.
  object.kind = std::uint8_t(file.type);
  object.name = file_name_of(file.file_name);
  // Uses the label and number when cleaning leaves no name, so the entry still has text after its
  // slash.
  if (object.name.empty()) object.name = fmt::format("{} {}", kind_label(object.kind), object.number);
  object.size = file.size;
  object.unreadable = reason_of(file.status);
  object.page = page;
  return push_object(std::move(object), file);
}

// The one place where `objects` and `payloads` grow. Both must be appended together, since
// `object_bytes` uses one index for both. The problem text and the line are made first, because
// the object is moved away afterwards.
std::string Walker::push_object(NoteObject object, Payload payload) {
  if (object.unreadable)
    section.problems.push_back(fmt::format("Seite {}: {} {} ({}) ist nicht lesbar: {}", object.page,
                                           kind_label(object.kind), object.number, object.name, *object.unreadable));
  std::string line =
      fmt::format("[{} {}: {}, {}]", kind_label(object.kind), object.number, object.name, describe(object));
  section.objects.push_back(std::move(object));
  section.payloads.push_back(std::move(payload));
  return line;
}

NoteSection build_section(const ParsedSection& parsed) {
  Walker walker;
  walker.section.name = parsed.name;
  // Flattens the series into one run of pages. The pointers lead into `parsed`, which must stay
  // unchanged during the walk.
  std::vector<const ParsedPage*> pages;
  for (const auto& series : parsed.series)
    for (const ParsedPage& page : series) pages.push_back(&page);
  std::int32_t lowest = 0;
  // The first page sets the start value; starting from 0 would hide that all levels lie above it.
  // Levels 1, 2, 1 have the lowest 1 and come out as 0, 1, 0.
  for (std::size_t i = 0; i < pages.size(); ++i) lowest = i == 0 ? pages[i]->level : std::min(lowest, pages[i]->level);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const ParsedPage& page = *pages[i];
    const std::uint64_t n = i + 1;
    std::vector<std::string> lines;
    for (const PageContent& content : page.contents) {
      if (const auto* outline = std::get_if<Outline>(&content)) {
        walker.walk_items(outline->items, 0, n, lines);
      } else if (const auto* picture = std::get_if<ParsedPicture>(&content)) {
        lines.push_back(walker.add_picture(*picture, n));
      } else if (const auto* file = std::get_if<ParsedFile>(&content)) {
        lines.push_back(walker.add_file(*file, n));
      } else if (std::holds_alternative<Ink>(content)) {
        lines.emplace_back("[Freihand-Zeichnung]");
      } else {
        walker.section.problems.push_back(fmt::format("Seite {}: ein Objekt unbekannten Typs ist nicht lesbar.", n));
        lines.emplace_back("[Objekt unbekannten Typs, NICHT LESBAR]");
      }
    }
    if (page.handwriting) {
      std::string text = trimmed(*page.handwriting);
      if (!text.empty()) lines.push_back(fmt::format("Handschrift, von OneNote erkannt: {}", text));
    }
    NotePage out;
    out.title = page.title ? trimmed(*page.title) : std::string();
    if (out.title.empty()) out.title = "(ohne Titel)";
    out.created = format_time(page.created);
    // A page without a time of change shows its creation time for both.
    out.modified = format_time(page.modified.value_or(page.created));
    out.lines = std::move(lines);
    // Subtracts in 64 bits, as the distance between two 32-bit levels can exceed 32 signed bits.
    // It is not negative, because `lowest` is the minimum.
    out.level = unsigned(std::int64_t(page.level) - lowest);
    walker.section.pages.push_back(std::move(out));
  }
  // Added after the walk, so the reader's warnings follow the problems found on the pages.
  for (const Warning& warning : parsed.warnings)
    walker.section.problems.push_back(
        warning.page_title ? fmt::format("Seite „{}“: {}", *warning.page_title, warning.message) : warning.message);
  // A member of a local is not moved implicitly on return; without the move the whole section with
  // its payloads would be copied.
  return std::move(walker.section);
}

// The range limits the pages and the object list. The counts in the first line and the list of
// unreadable parts cover the whole section, so a reader of an excerpt still sees what is missing
// elsewhere.
std::string render_section(const NoteSection& section, std::optional<PageRange> range) {
  std::size_t pictures = 0;
  for (const NoteObject& object : section.objects) pictures += object.kind == kKindPicture;
  std::string text = fmt::format(
      "OneNote-Abschnitt „{}“: {}, {}, {}, {}.\n", section.name, counted(section.pages.size(), "Seite", "Seiten"),
      counted(section.objects.size() - pictures, "Anhang", "Anhänge"), counted(pictures, "Bild", "Bilder"),
      counted(section.problems.size(), "nicht lesbarer Teil", "nicht lesbare Teile"));
  if (range) text += fmt::format("Ausschnitt: Seiten {} bis {}.\n", range->first, range->last);
  if (!section.objects.empty())
    text +=
        "Anhänge und Bilder liest extractFile mit mode \"archiveEntry\" und dem genannten entry; mode \"listArchive\" "
        "listet sie.\n";
  // Both ends count and pages start at 1; no range lets everything through.
  auto in_range = [&](std::uint64_t n) { return !range || (n >= range->first && n <= range->last); };
  for (std::size_t i = 0; i < section.pages.size(); ++i) {
    const NotePage& page = section.pages[i];
    if (!in_range(i + 1)) continue;
    std::string marker;
    if (page.level == 1) marker = " (Unterseite)";
    // Levels start at 0 inside but are shown from 1, so level 2 reads "Ebene 3". Level 1 needs no
    // number.
    if (page.level >= 2) marker = fmt::format(" (Unterseite, Ebene {})", page.level + 1);
    text += fmt::format("\n=== Seite {}{}: {} ===\n", i + 1, marker, page.title);
    text += fmt::format("Erstellt {}, zuletzt geändert {}\n", page.created, page.modified);
    for (const std::string& line : page.lines) text += line + "\n";
    if (page.lines.empty()) text += "(kein Inhalt)\n";
  }
  bool listed = false;
  for (const NoteObject& object : section.objects) {
    if (!in_range(object.page)) continue;
    // The heading waits for the first object in range, so an excerpt without objects has no empty
    // list.
    if (!listed) text += "\n=== Anhänge und Bilder ===\n";
    listed = true;
    // The page number is checked before it is used as an index; an object with a page outside the
    // list gets an empty title.
    const std::string_view title = object.page >= 1 && object.page <= section.pages.size()
                                       ? std::string_view(section.pages[object.page - 1].title)
                                       : std::string_view();
    text += fmt::format("{}. {} „{}“ auf Seite {} „{}“: {}\n", object.number, kind_label(object.kind), object.name,
                        object.page, title, describe(object));
  }
  text += "\n=== Nicht lesbare Teile ===\n";
  for (const std::string& problem : section.problems) text += fmt::format("- {}\n", problem);
  if (section.problems.empty()) text += "Keine. Alle Seiten und Objekte wurden gelesen.\n";
  return text;
}

// The section is named after the part behind the last slash: "a/b.one" gives "b.one". A name that
// is not valid UTF-8 would spoil the rendered text, so the default stays.
base::Result<NoteSection> parse_section(std::string_view bytes, std::string_view file_name) {
  std::string name = "Abschnitt.one";
  const std::size_t slash = file_name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  if (base::is_valid_utf8(last)) name = std::string(last);
  auto parsed = read_revision_store(bytes, name);
  if (!parsed)
    return std::unexpected(fmt::format(
        "Der OneNote-Abschnitt konnte nicht gelesen werden (beschädigt oder nicht unterstützt): {}", parsed.error()));
  return build_section(*parsed);
}

// Lists unreadable objects too, so the listing agrees with the numbering. An object without a
// known size shows 0.
std::vector<extraction::ArchiveEntry> object_entries(const NoteSection& section) {
  std::vector<extraction::ArchiveEntry> entries;
  for (const NoteObject& object : section.objects) {
    const std::uint64_t size = object.size.value_or(0);
    entries.push_back({fmt::format("{}/{}", object.number, object.name), size, size, false});
  }
  return entries;
}

// Reads only what stands before the first slash, so the name may be wrong or absent: " +3 /x.png"
// and "3" both give 3.
std::optional<std::uint64_t> entry_number(std::string_view entry) {
  std::string_view head = base::trim_unicode_white_space(entry);
  head = base::trim_unicode_white_space(head.substr(0, head.find('/')));
  if (head.starts_with('+')) head.remove_prefix(1);
  // Checked before the conversion so that a sign or inner space is refused. An empty head must be
  // tested separately, as `all_of` is true for it.
  if (head.empty() || !std::ranges::all_of(head, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(head.data(), head.data() + head.size(), number);
  // A number too large for 64 bits is refused here, and so is 0, which would make the index n - 1
  // wrap.
  if (error != std::errc() || end != head.data() + head.size() || number == 0) return std::nullopt;
  return number;
}

// The checks build on each other: the number has to be within the list before it serves as an
// index, and the reason for an unreadable object is given before its missing data could be
// reported as empty.
base::Result<ObjectBytes> object_bytes(const NoteSection& section, std::string_view entry) {
  const auto number = entry_number(entry);
  if (!number)
    return std::unexpected(
        fmt::format("Eintrag '{}' ist keine Objektnummer. Die Einträge eines OneNote-Abschnitts heißen "
                    "\"<Nummer>/<Name>\", siehe mode \"listArchive\".",
                    entry));
  if (*number > section.objects.size())
    return std::unexpected(
        fmt::format("Der Abschnitt hat kein Objekt Nummer {} (es gibt {}).", *number, section.objects.size()));
  const NoteObject& object = section.objects[*number - 1];
  const std::string_view kind = kind_label(object.kind);
  if (object.unreadable)
    return std::unexpected(
        fmt::format("{} {} ({}) ist nicht lesbar: {}.", kind, object.number, object.name, *object.unreadable));
  // The spelled-out reference type of the lambda keeps the payload from being copied, which a
  // deduced return type would do.
  const std::optional<std::string>& data =
      std::visit([](const auto& payload) -> const std::optional<std::string>& { return payload.data; },
                 section.payloads[*number - 1]);
  if (!data || data->empty())
    return std::unexpected(fmt::format("{} {} ({}) ist leer.", kind, object.number, object.name));
  // The payload is read through one byte more than the limit, so an oversized object shows itself.
  const std::string_view read = std::string_view(*data).substr(0, kMaxObjectBytes + 1);
  if (read.size() > kMaxObjectBytes)
    return std::unexpected(fmt::format("{} {} ({}) ist größer als {} und wird nicht gelesen.", kind, object.number,
                                       object.name, format_size(kMaxObjectBytes)));
  return ObjectBytes{object.name, std::string(read)};
}

// Appends to one shared text and calls itself for groups, two more spaces per level, so sections
// stand below the group that holds them.
void render_entries(const std::vector<NotebookEntry>& entries, std::size_t depth, std::string& text) {
  std::string indent;
  for (std::size_t i = 0; i < depth; ++i) indent += "  ";
  for (const NotebookEntry& entry : entries) {
    if (const auto* section = std::get_if<NotebookSection>(&entry)) {
      std::string unreadable;
      if (section->unreadable == 1) unreadable = ", 1 nicht lesbarer Teil";
      if (section->unreadable > 1) unreadable = fmt::format(", {} nicht lesbare Teile", section->unreadable);
      text += fmt::format("{}- Abschnitt „{}“: {}{}\n", indent, section->name,
                          counted(section->pages, "Seite", "Seiten"), unreadable);
    } else {
      const auto& group = std::get<NotebookGroup>(entry);
      text += fmt::format("{}- Abschnittsgruppe „{}“:\n", indent, group.name);
      render_entries(group.entries, depth + 1, text);
    }
  }
}

// Shows two independent lists: the sections named by the table of contents and the files found in
// the folder. They are not compared, so a section can appear in one and be absent from the other.
std::string render_notebook(const NotebookParts& parts) {
  std::string text = fmt::format(
      "OneNote-Notizbuch „{}“. Diese Datei ist nur das Inhaltsverzeichnis: die Notizen stehen in den "
      "Abschnittsdateien (.one), jede davon mit readFile lesen.\n\n=== Abschnitte laut Inhaltsverzeichnis ===\n",
      parts.file_name);
  if (parts.entries.empty()) text += "(keine)\n";
  render_entries(parts.entries, 0, text);
  text += "\n=== Abschnittsdateien im Notizbuchordner ===\n";
  for (const std::string& path : parts.files.paths)
    text += fmt::format("- {}{}\n", path,
                        path.find("OneNote_RecycleBin") != std::string::npos ? " (Papierkorb: gelöschte Seiten)" : "");
  if (parts.files.paths.empty()) text += "(keine)\n";
  if (parts.files.cut) text += "(nach 1000 Dateien abgebrochen, der Ordner enthält mehr)\n";
  text += "\n=== Nicht lesbare Teile ===\n";
  for (const std::string& warning : parts.warnings) text += fmt::format("- {}\n", warning);
  if (parts.warnings.empty()) text += "Keine. Alle Abschnitte des Inhaltsverzeichnisses wurden gelesen.\n";
  return text;
}

std::string notebook_without_folder_message() {
  return "Diese Datei ist das Inhaltsverzeichnis eines OneNote-Notizbuchs (.onetoc2) und enthält selbst keine Notizen. "
         "Die Notizen stehen in den Abschnittsdateien (.one) im selben Ordner; bitte diese Dateien lesen oder den "
         "Notizbuchordner freigeben.";
}

}  // namespace extraction::onenote
