// Excel workbooks of compound files: BIFF8 records (Excel 97-2003) in the "Workbook" stream, and
// the BIFF5 records of Excel 5 and 95 in the "Book" stream. The two differ in their strings: BIFF8
// writes them with a flags byte (8 or 16 bits a character) and a shared string table, BIFF5 as
// bytes in the workbook's code page.
#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "base/little_endian.h"
#include "extraction/extract.h"
#include "extraction/text_limits.h"
#include "extraction/internal/workbook_internal.h"
#include "office_formats/ole2.h"

namespace extraction::workbook {
namespace {

using base::le16;
using base::le32;

constexpr std::uint16_t kFormula = 0x0006;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kDateMode = 0x0022;
constexpr std::uint16_t kFilePass = 0x002F;
constexpr std::uint16_t kContinue = 0x003C;
constexpr std::uint16_t kCodePage = 0x0042;
constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kMulRk = 0x00BD;
constexpr std::uint16_t kRString = 0x00D6;
constexpr std::uint16_t kXf = 0x00E0;
constexpr std::uint16_t kSst = 0x00FC;
constexpr std::uint16_t kLabelSst = 0x00FD;
constexpr std::uint16_t kNumber = 0x0203;
constexpr std::uint16_t kLabel = 0x0204;
constexpr std::uint16_t kBoolErr = 0x0205;
constexpr std::uint16_t kString = 0x0207;
constexpr std::uint16_t kRk = 0x027E;
constexpr std::uint16_t kFormat = 0x041E;
constexpr std::uint16_t kBof = 0x0809;

constexpr std::string_view kBeforeExcel5 =
    "Die Arbeitsmappe stammt aus Excel 4 oder älter. Bitte in Excel öffnen und als .xlsx speichern, dann lässt sie "
    "sich lesen.";

double le_double(std::string_view b, std::size_t at) {
  const std::uint64_t bits =
      static_cast<std::uint64_t>(le32(b, at)) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
  return std::bit_cast<double>(bits);
}

struct Record {
  std::uint16_t type = 0;
  std::string_view data;
  std::size_t next = 0;  // offset of the following record
};

// The record at `at`, or nothing when its header or body runs past the stream.
std::optional<Record> record_at(std::string_view stream, std::size_t at) {
  if (at > stream.size() || stream.size() - at < 4) return std::nullopt;
  const std::uint16_t length = le16(stream, at + 2);
  if (stream.size() - at - 4 < length) return std::nullopt;
  return Record{le16(stream, at), stream.substr(at + 4, length), at + 4 + length};
}

// Reads strings and numbers across a record and the CONTINUE records after it. Where characters
// go on in the next record, that record starts with a new flags byte (8 or 16 bits a character).
class ContinuedReader {
 public:
  ContinuedReader(std::vector<std::string_view> segments, bool windows_1252)
      : segments_(std::move(segments)), windows_1252_(windows_1252) {}

  [[nodiscard]] bool at_end() {
    skip_empty();
    return segment_ >= segments_.size();
  }
  // `n` bytes that are no characters (they may cross into the next record).
  [[nodiscard]] std::optional<std::string> bytes(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      skip_empty();
      if (segment_ >= segments_.size()) return std::nullopt;
      const std::string_view seg = segments_[segment_];
      const std::size_t take = std::min(n - out.size(), seg.size() - offset_);
      out.append(seg.substr(offset_, take));
      offset_ += take;
    }
    return out;
  }
  [[nodiscard]] bool skip(std::uint64_t n) {
    while (n > 0) {
      skip_empty();
      if (segment_ >= segments_.size()) return false;
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(n, segments_[segment_].size() - offset_));
      offset_ += take;
      n -= take;
    }
    return true;
  }
  // `count` characters, the first run in the width `high_byte` says.
  [[nodiscard]] std::optional<std::string> characters(std::size_t count, bool high_byte) {
    std::string text;
    std::string utf16;  // pending 16-bit code units, kept together so a pair split over records holds
    auto flush = [&] {
      text += extraction::decode_utf16(utf16, extraction::Utf16Order::LittleEndian);
      utf16.clear();
    };
    while (count > 0) {
      if (offset_ >= current_size()) {
        // Characters that go on in the next record: it restarts with a flags byte.
        if (!next_segment() || current_size() == 0) return std::nullopt;
        high_byte = (static_cast<unsigned char>(segments_[segment_][0]) & 0x01) != 0;
        offset_ = 1;
        continue;
      }
      const std::string_view seg = segments_[segment_];
      const std::size_t width = high_byte ? 2 : 1;
      const std::size_t fit = std::min(count, (seg.size() - offset_) / width);
      if (fit == 0) return std::nullopt;  // half a character at a record's end
      const std::string_view run = seg.substr(offset_, fit * width);
      offset_ += fit * width;
      count -= fit;
      if (high_byte) {
        utf16.append(run);
      } else {
        flush();
        if (windows_1252_) {
          text += extraction::decode_windows_1252(run);
        } else {
          // BIFF8's 8-bit characters are UTF-16 code units whose high byte is zero.
          std::string wide;
          wide.reserve(run.size() * 2);
          for (const char c : run) {
            wide += c;
            wide += '\0';
          }
          text += extraction::decode_utf16(wide, extraction::Utf16Order::LittleEndian);
        }
      }
    }
    flush();
    return text;
  }

 private:
  std::size_t current_size() const { return segment_ < segments_.size() ? segments_[segment_].size() : 0; }
  void skip_empty() {
    while (segment_ < segments_.size() && offset_ >= segments_[segment_].size()) {
      ++segment_;
      offset_ = 0;
    }
  }
  bool next_segment() {
    if (segment_ + 1 >= segments_.size()) return false;
    ++segment_;
    offset_ = 0;
    return true;
  }

  std::vector<std::string_view> segments_;
  std::size_t segment_ = 0;
  std::size_t offset_ = 0;
  bool windows_1252_ = false;
};

// XLUnicodeRichExtendedString (the SST's strings).
std::optional<std::string> rich_string(ContinuedReader& in) {
  const auto head = in.bytes(3);
  if (!head) return std::nullopt;
  const std::uint16_t count = le16(*head, 0);
  const auto flags = static_cast<unsigned char>((*head)[2]);
  std::uint16_t runs = 0;
  std::uint32_t extension = 0;
  if (flags & 0x08) {
    const auto b = in.bytes(2);
    if (!b) return std::nullopt;
    runs = le16(*b, 0);
  }
  if (flags & 0x04) {
    const auto b = in.bytes(4);
    if (!b) return std::nullopt;
    extension = le32(*b, 0);
  }
  auto text = in.characters(count, (flags & 0x01) != 0);
  if (!text) return std::nullopt;
  if (!in.skip(std::uint64_t{runs} * 4 + extension)) return std::nullopt;
  return text;
}

// An XLUnicodeString within one record body (LABEL, FORMAT, STRING without continuation).
std::optional<std::string> unicode_string(std::string_view data, std::size_t at, bool short_count, bool windows_1252) {
  const std::size_t head = short_count ? 2 : 3;
  if (data.size() < at + head) return std::nullopt;
  const std::size_t count = short_count ? static_cast<unsigned char>(data[at]) : le16(data, at);
  const bool high_byte = (static_cast<unsigned char>(data[at + head - 1]) & 0x01) != 0;
  ContinuedReader in({data.substr(at + head)}, windows_1252);
  return in.characters(count, high_byte);
}

// A BIFF5 string within one record body: its length (one byte, or two), then its bytes in the
// workbook's code page.
std::optional<std::string> byte_string(std::string_view data, std::size_t at, bool short_count,
                                       std::uint32_t code_page) {
  const std::size_t head = short_count ? 1 : 2;
  if (data.size() < at + head) return std::nullopt;
  const std::size_t count = short_count ? static_cast<unsigned char>(data[at]) : le16(data, at);
  if (data.size() - at - head < count) return std::nullopt;
  return extraction::decode_code_page(data.substr(at + head, count), code_page);
}

CellError error_of(unsigned char code) {
  switch (code) {
    case 0x00: return CellError::Null;
    case 0x07: return CellError::Div0;
    case 0x17: return CellError::Ref;
    case 0x1D: return CellError::Name;
    case 0x24: return CellError::Num;
    case 0x2A: return CellError::NA;
    case 0x2B: return CellError::GettingData;
    default: return CellError::Value;
  }
}

double rk_number(std::uint32_t rk) {
  double value = 0;
  if (rk & 0x02) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    value = std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFCU) << 32);
  }
  return (rk & 0x01) ? value / 100 : value;
}

struct XlsState final : Workbook::State {
  explicit XlsState(std::uint64_t text_budget) : copies(text_budget) {}

  // A string within one record body: BIFF8's form, or BIFF5's bytes in the code page.
  std::optional<std::string> string_at(std::string_view data, std::size_t at, bool short_count) const {
    return biff8 ? unicode_string(data, at, short_count, windows_1252) : byte_string(data, at, short_count, code_page);
  }

  std::string stream;
  office_formats::InflateBudget copies;  // what copies of shared strings into cells may take
  std::vector<std::uint32_t> offsets;    // of each sheet's BOF
  std::vector<std::string> strings;      // the SST
  std::vector<DateFormat> formats;       // by XF index
  bool biff8 = true;
  bool windows_1252 = false;
  std::uint32_t code_page = 1252;  // BIFF5's strings; Windows ANSI unless the file says otherwise

  Read<std::vector<Cell>> read(std::size_t index) override;
};

Read<std::vector<Cell>> XlsState::read(std::size_t index) {
  std::vector<Cell> cells;
  const std::string empty;
  const std::string_view s = stream;
  auto first = record_at(s, offsets[index]);
  if (!first || first->type != kBof) return base::fail("the sheet does not start with a BOF record");
  std::size_t at = first->next;
  int depth = 1;  // charts inside a sheet bring their own BOF … EOF
  std::optional<std::pair<std::uint16_t, std::uint16_t>> string_result;
  auto add = [&](std::uint16_t row, std::uint16_t col, Value value) { cells.push_back({row, col, std::move(value)}); };
  while (depth > 0) {
    const auto rec = record_at(s, at);
    if (!rec) return base::fail("the sheet's records end early");
    at = rec->next;
    const std::string_view d = rec->data;
    if (rec->type == kBof) {
      ++depth;
      continue;
    }
    if (rec->type == kEof) {
      --depth;
      continue;
    }
    if (depth != 1) continue;
    switch (rec->type) {
      case kNumber:
        if (d.size() >= 14) add(le16(d, 0), le16(d, 2), number_value(le_double(d, 6), formats, le16(d, 4)));
        break;
      case kRk:
        if (d.size() >= 10) add(le16(d, 0), le16(d, 2), number_value(rk_number(le32(d, 6)), formats, le16(d, 4)));
        break;
      case kMulRk:
        if (d.size() >= 6) {
          const std::uint16_t row = le16(d, 0);
          std::uint16_t col = le16(d, 2);
          for (std::size_t p = 4; p + 6 <= d.size() - 2; p += 6, ++col) {
            add(row, col, number_value(rk_number(le32(d, p + 2)), formats, le16(d, p)));
          }
        }
        break;
      case kLabelSst:
        if (d.size() >= 10) {
          const std::uint32_t i = le32(d, 6);
          const std::string& text = i < strings.size() ? strings[i] : empty;
          // Each cell holds its own copy, charged so that one long string named by many cells
          // cannot multiply into more memory than the job may use.
          if (!copies.take(text.size())) return base::fail("the cells' texts pass the job's memory budget");
          add(le16(d, 0), le16(d, 2), text);
        }
        break;
      case kLabel:
      case kRString:
        if (d.size() >= 6) {
          if (auto text = string_at(d, 6, false)) add(le16(d, 0), le16(d, 2), std::move(*text));
        }
        break;
      case kBoolErr:
        if (d.size() >= 8) {
          const auto v = static_cast<unsigned char>(d[6]);
          if (d[7] != 0) {
            add(le16(d, 0), le16(d, 2), error_of(v));
          } else {
            add(le16(d, 0), le16(d, 2), v != 0);
          }
        }
        break;
      case kFormula:
        string_result.reset();
        if (d.size() >= 14) {
          const std::uint16_t row = le16(d, 0);
          const std::uint16_t col = le16(d, 2);
          if (le16(d, 12) != 0xFFFF) {
            add(row, col, number_value(le_double(d, 6), formats, le16(d, 4)));
          } else if (d[6] == 0) {
            string_result = {row, col};  // the text follows in a STRING record
          } else if (d[6] == 1) {
            add(row, col, d[8] != 0);
          } else if (d[6] == 2) {
            add(row, col, error_of(static_cast<unsigned char>(d[8])));
          } else if (d[6] == 3) {
            add(row, col, std::string());
          }
        }
        break;
      case kString:
        if (string_result && !biff8) {
          if (auto text = byte_string(d, 0, false, code_page))
            add(string_result->first, string_result->second, std::move(*text));
          string_result.reset();
        } else if (string_result) {
          std::vector<std::string_view> segments = {d};
          std::size_t next = at;
          while (auto more = record_at(s, next)) {
            if (more->type != kContinue) break;
            segments.push_back(more->data);
            next = more->next;
          }
          if (d.size() >= 3) {
            ContinuedReader in(std::move(segments), windows_1252);
            if (auto b = in.bytes(3)) {
              if (auto text = in.characters(le16(*b, 0), ((*b)[2] & 0x01) != 0)) {
                add(string_result->first, string_result->second, std::move(*text));
              }
            }
          }
          string_result.reset();
        }
        break;
      default: break;
    }
  }
  return cells;
}

}  // namespace

Read<std::unique_ptr<Workbook::State>> open_xls_state(std::string_view bytes,
                                                      const office_formats::TextLimits& limits) {
  // Excel 2, 3 and 4 wrote their records straight into the file, with no compound file around them.
  if (const auto bof = record_at(bytes, 0); bof && (bof->type == 0x0009 || bof->type == 0x0209 || bof->type == 0x0409))
    return std::unexpected(Failure(Failure::Kind::Unsupported, std::string(kBeforeExcel5)));
  ASSIGN_OR_RETURN(const office_formats::CompoundFile file, office_formats::CompoundFile::open(bytes));
  const char* name = file.has_stream("Workbook") ? "Workbook" : file.has_stream("Book") ? "Book" : nullptr;
  if (name == nullptr) return base::fail("no Workbook stream");
  // The records are read whole: sheets and strings past a cut would just be missing.
  if (const office_formats::Ole2Entry* entry = file.find(name); entry && entry->size > limits.part_cap)
    return std::unexpected(
        Failure(Failure::Kind::TooLarge, extraction::part_too_large(name, entry->size, limits.part_cap)));
  ASSIGN_OR_RETURN(std::string stream, file.read(name, limits.part_cap));
  return parse_biff(std::move(stream), limits.inflate_budget);
}

Read<std::unique_ptr<Workbook::State>> parse_biff(std::string stream, std::uint64_t text_budget) {
  auto state = std::make_unique<XlsState>(text_budget);
  state->stream = std::move(stream);
  const std::string_view s = state->stream;

  const auto bof = record_at(s, 0);
  if (!bof || bof->type != kBof || bof->data.size() < 2)
    return base::fail("the Workbook stream starts with no BOF record");
  // BIFF7 (Excel 95) writes the BIFF5 version.
  const std::uint16_t version = le16(bof->data, 0);
  if (version != 0x0600 && version != 0x0500)
    return std::unexpected(Failure(Failure::Kind::Unsupported, std::string(kBeforeExcel5)));
  state->biff8 = version == 0x0600;

  FormatTable table;
  std::vector<std::string_view> sst;
  std::size_t at = bof->next;
  while (true) {
    const auto rec = record_at(s, at);
    if (!rec) return base::fail("the workbook's records end early");
    at = rec->next;
    const std::string_view d = rec->data;
    if (rec->type == kEof) break;
    switch (rec->type) {
      case kFilePass: return base::fail("the workbook is encrypted");
      case kCodePage:
        if (d.size() >= 2) {
          state->windows_1252 = le16(d, 0) == 1252;
          state->code_page = le16(d, 0);
        }
        break;
      case kDateMode:
        if (d.size() >= 2) state->date1904 = le16(d, 0) == 1;
        break;
      case kFormat:
        if (d.size() >= 2) {
          if (auto code = state->string_at(d, 2, !state->biff8)) table.custom.emplace_back(le16(d, 0), *code);
        }
        break;
      case kXf:
        if (d.size() >= 4) table.xf_formats.push_back(le16(d, 2));
        break;
      case kBoundSheet:
        if (d.size() >= 6) {
          auto sheet = state->string_at(d, 6, true);
          if (!sheet) return base::fail("a sheet's name cannot be read");
          state->offsets.push_back(le32(d, 0));
          state->sheet_names.push_back(std::move(*sheet));
        }
        break;
      case kSst:
        if (!state->biff8) break;
        sst = {d};
        while (auto more = record_at(s, at)) {
          if (more->type != kContinue) break;
          sst.push_back(more->data);
          at = more->next;
        }
        break;
      default: break;
    }
  }
  state->formats = table.date_formats();
  if (!sst.empty() && sst.front().size() >= 8) {
    const std::uint32_t unique = le32(sst.front(), 4);
    sst.front().remove_prefix(8);
    ContinuedReader in(std::move(sst), state->windows_1252);
    // The count is the file's word; the records' bytes bound the loop.
    for (std::uint32_t i = 0; i < unique && !in.at_end(); ++i) {
      auto text = rich_string(in);
      if (!text) return base::fail("the shared string table is damaged");
      state->strings.push_back(std::move(*text));
    }
  }
  return std::unique_ptr<Workbook::State>(std::move(state));
}

}  // namespace extraction::workbook
