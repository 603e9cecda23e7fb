/*
 * Turns qpdf objects into plain values: decoded stream data, page content, font specifications and
 * dictionary keys in written order. Stream decoding runs through CappedSink, which holds each
 * stream to a size cap and charges a budget that the caller shares between streams. pdf_font_spec
 * gathers a font's entries and may decode its ToUnicode, CMap and embedded program on the way.
 * keys_in_file_order goes back to the raw bytes, because qpdf hands keys out sorted; it fills the
 * cross-reference and object-stream caches in LoadedPdf. Damaged input ends in an error result, an
 * empty value or a fallback order.
 */
#include "office_formats/pdf_objects.h"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <set>
#include <stdexcept>

namespace office_formats {
namespace {

// Keeps decoded bytes up to the cap and the budget; past either it stops the decoding by throwing.
// Keeping the head, what fits the cap is kept (and counted) before it stops.
class CappedSink final : public Pipeline {
 public:
  enum class Past { Fail, KeepHead };
  CappedSink(std::size_t cap, office_formats::InflateBudget& budget, Past past = Past::Fail)
      : Pipeline("capped", nullptr), cap_(cap), budget_(budget), past_(past) {}
  // The size of out_ never exceeds cap_, so the subtraction below cannot wrap. Once over_ is set,
  // further writes throw again, so nothing is appended after a gap.
  void write(unsigned char const* data, size_t len) override {
    if (over_) throw std::length_error("stream past its cap");
    if (len > cap_ - out_.size() && past_ == Past::KeepHead) {
      // With a cap of 10, 8 bytes held and 5 arriving, the first 2 are kept. If the budget refuses
      // them, the head stays at 8.
      const std::size_t room = cap_ - out_.size();
      if (budget_.take(room)) out_.append(reinterpret_cast<const char*>(data), room);
      over_ = true;
      throw std::length_error("stream past its cap");
    }
    // The cap is tested first, so a block that does not fit is not charged to the budget.
    if (len > cap_ - out_.size() || !budget_.take(len)) {
      over_ = true;
      throw std::length_error("stream past its cap");
    }
    out_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  [[nodiscard]] bool over() const { return over_; }
  // Callable only on an rvalue, as it empties the sink.
  [[nodiscard]] std::string take() && { return std::move(out_); }

 private:
  std::size_t cap_;
  office_formats::InflateBudget& budget_;
  Past past_;
  std::string out_;
  bool over_ = false;
};

// Rejects infinities and NaN as well as non-numbers, so callers can compare and convert the value
// without testing for them.
std::optional<double> number(QPDFObjectHandle object) {
  if (!object.isNumber()) return std::nullopt;
  const double value = object.getNumericValue();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// The first `length` decoded bytes of a stream (all of it when shorter): the rest is not decoded.
std::optional<std::string> stream_head(QPDFObjectHandle stream, std::size_t length,
                                       office_formats::InflateBudget& budget) {
  CappedSink sink(length, budget, CappedSink::Past::KeepHead);
  try {
    if (!stream.isStream()) return std::nullopt;
    bool filtered = false;
    // The specialized level undoes lossless filters and leaves lossy image data such as JPEG
    // encoded.
    const bool ok = stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_specialized, true, false);
    // The sink stops the decoding on purpose once it has enough, which may surface as a false
    // result or as an exception. In both cases over() tells that stop from a damaged stream.
    if (!ok && !sink.over()) return std::nullopt;
  } catch (const std::exception&) {
    if (!sink.over()) return std::nullopt;
  }
  return std::move(sink).take();
}

// The encoding an embedded Type 1 or CFF program carries, for a simple font whose dictionary leaves
// the base encoding to it.
std::optional<office_formats::ProgramEncoding> program_encoding(QPDFObjectHandle font, std::size_t cap,
                                                                office_formats::InflateBudget& budget) {
  QPDFObjectHandle descriptor = font.getKey("/FontDescriptor");
  if (!descriptor.isDictionary()) return std::nullopt;
  if (QPDFObjectHandle type1 = descriptor.getKey("/FontFile"); type1.isStream()) {
    // The clear-text part holds the encoding; it is Length1 long, and seldom more than a few KiB.
    constexpr std::size_t kClearTextCap = 256 << 10;
    const auto length = number(type1.getDict().getKey("/Length1"));
    // Length1 = 6000 decodes 6000 bytes; a missing, zero, negative or larger-than-256-KiB value
    // falls back to 256 KiB. The caller's cap still applies on top.
    const std::size_t head =
        length && *length > 0 && *length < kClearTextCap ? static_cast<std::size_t>(*length) : kClearTextCap;
    const auto clear_text = stream_head(type1, std::min(head, cap), budget);
    return clear_text ? office_formats::type1_program_encoding(*clear_text) : std::nullopt;
  }
  if (QPDFObjectHandle cff = descriptor.getKey("/FontFile3");
      cff.isStream() && pdf_name(cff.getDict().getKey("/Subtype")) == "Type1C") {
    // Unlike the Type 1 case, the program is needed whole, so one past the cap yields no encoding
    // instead of a head.
    const auto program = pdf_stream_data(cff, cap, budget);
    return program ? office_formats::cff_program_encoding(*program) : std::nullopt;
  }
  return std::nullopt;
}

// The names of a dictionary's keys at its own level, from its "<<" on, in the order written.
class KeyReader {
 public:
  // The buffer borrows the bytes without copying them, so they must outlive the reader. The input
  // source in turn points at buffer_, which is why that member is declared first and why a reader
  // must not be copied or moved.
  KeyReader(std::string_view bytes, qpdf_offset_t at)
      : buffer_(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())), bytes.size()),
        input_(std::make_shared<BufferInputSource>("dictionary", &buffer_)) {
    input_->seek(at, SEEK_SET);
    // Makes the end of the data an ordinary tt_eof token that keys() and skip_value() can test
    // for.
    tokenizer_.allowEOF();
  }

  std::vector<std::string> keys() {
    std::vector<std::string> out;
    if (next().getType() != QPDFTokenizer::tt_dict_open) return out;
    for (int steps = 0; steps < 100'000; ++steps) {
      const QPDFTokenizer::Token key = next();
      if (key.getType() != QPDFTokenizer::tt_name) return out;  // ">>", or bytes that are no dictionary
      // Token values of names carry the leading slash, which the key lists leave out.
      out.push_back(key.getValue().substr(1));
      // When a value is cut off or bad, the keys found so far, this one included, are still
      // returned.
      if (!skip_value()) return out;
    }
    return out;
  }

 private:
  QPDFTokenizer::Token next() {
    if (!ahead_.empty()) {
      QPDFTokenizer::Token token = ahead_.front();
      ahead_.pop_front();
      return token;
    }
    return tokenizer_.readToken(input_, "dictionary", true);
  }

  // One value: a scalar, "n g R", or a whole array or dictionary.
  bool skip_value() {
    const QPDFTokenizer::Token first = next();
    switch (first.getType()) {
      case QPDFTokenizer::tt_dict_open:
      case QPDFTokenizer::tt_array_open: {
        // Arrays and dictionaries share one counter: "<< /D [1 2] >>" goes 1, 2, 1, 0. Names
        // inside are swallowed here and so never taken for keys of the outer level.
        int depth = 1;
        while (depth > 0) {
          const auto type = next().getType();
          if (type == QPDFTokenizer::tt_eof || type == QPDFTokenizer::tt_bad) return false;
          if (type == QPDFTokenizer::tt_dict_open || type == QPDFTokenizer::tt_array_open) ++depth;
          if (type == QPDFTokenizer::tt_dict_close || type == QPDFTokenizer::tt_array_close) --depth;
        }
        return true;
      }
      case QPDFTokenizer::tt_integer: {
        // An integer may start a reference, which takes two more tokens to know. For "/A 5 /B 7"
        // these are /B and 7, so they are put back and read next as key and value. ahead_ is empty
        // whenever tokens are put back, because key and first value have used up the earlier two,
        // so their order holds.
        const QPDFTokenizer::Token generation = next();
        const QPDFTokenizer::Token word = next();
        if (generation.getType() == QPDFTokenizer::tt_integer && word.getType() == QPDFTokenizer::tt_word &&
            word.getValue() == "R") {
          return true;
        }
        ahead_.push_back(generation);
        ahead_.push_back(word);
        return true;
      }
      case QPDFTokenizer::tt_eof:
      case QPDFTokenizer::tt_bad:
      // A ">>" where a value belongs means the last key has none, and the dictionary ends there.
      case QPDFTokenizer::tt_dict_close: return false;
      default: return true;
    }
  }

  Buffer buffer_;
  std::shared_ptr<BufferInputSource> input_;
  QPDFTokenizer tokenizer_;
  std::deque<QPDFTokenizer::Token> ahead_;
};

}  // namespace

base::Result<std::unique_ptr<LoadedPdf>> load_pdf(std::string_view bytes) {
  auto pdf = std::make_unique<LoadedPdf>();
  // qpdf reads from this memory for as long as the document is used and does not copy it, so the
  // bytes are stored beside it on the heap and must not change afterwards.
  pdf->bytes.assign(bytes);
  try {
    pdf->qpdf.setSuppressWarnings(true);
    pdf->qpdf.processMemoryFile("document", pdf->bytes.data(), pdf->bytes.size());
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  return pdf;
}

// For callers to whom a stream is optional: the reason for a failure is dropped.
std::optional<std::string> pdf_stream_data(QPDFObjectHandle stream, std::size_t cap,
                                           office_formats::InflateBudget& budget) {
  auto data = pdf_stream_bytes(std::move(stream), cap, budget);
  if (!data) return std::nullopt;
  return std::move(*data);
}

base::Result<std::string> pdf_stream_bytes(QPDFObjectHandle stream, std::size_t cap,
                                           office_formats::InflateBudget& budget) {
  CappedSink sink(cap, budget);
  const auto too_large = [&] {
    return base::fail("der entpackte Inhalt ist größer als " + std::to_string(cap >> 20) +
                      " MiB oder übersteigt, was das Dokument insgesamt entpacken darf");
  };
  try {
    if (!stream.isStream()) return base::fail("der Inhalt ist kein Datenstrom");
    bool filtered = false;
    const bool ok = stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_specialized, true, false);
    // Asked before `ok`, because a stop by the sink can also come back as a plain false and would
    // then be reported as a damaged stream.
    if (sink.over()) return too_large();
    if (!ok) return base::fail("der Datenstrom lässt sich nicht entpacken");
    // A filter qpdf does not know leaves the data encoded: no text to read from it.
    QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
    // Unfiltered data is fine when there is no filter to undo, that is, with Filter missing or an
    // empty array.
    if (!filtered && !filter.isNull() && !(filter.isArray() && filter.getArrayNItems() == 0)) {
      return base::fail("der Filter des Datenstroms wird nicht unterstützt");
    }
  } catch (const std::exception& e) {
    if (sink.over()) return too_large();
    return base::fail(e.what());
  }
  return std::move(sink).take();
}

base::Result<std::string> pdf_page_content(QPDFObjectHandle page, std::size_t cap,
                                           office_formats::InflateBudget& budget) {
  try {
    QPDFObjectHandle contents = page.getKey("/Contents");
    if (contents.isStream()) return pdf_stream_bytes(contents, cap, budget);
    // A page without contents is an empty page, not an error.
    if (!contents.isArray()) return std::string{};
    std::string joined;
    for (QPDFObjectHandle& part : contents.getArrayAsVector()) {
      if (!part.isStream()) continue;
      // The cap covers the page as a whole: with a cap of 100 and a first part of 60 bytes plus
      // its newline, the second may have 39. The min keeps the difference from wrapping when that
      // newline pushes the text one past the cap. One unreadable part fails the page.
      ASSIGN_OR_RETURN(const std::string data, pdf_stream_bytes(part, cap - std::min(cap, joined.size()), budget));
      joined += data;
      // Keeps the last token of one part from running into the first of the next.
      joined += '\n';
    }
    return joined;
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

office_formats::FontSpec pdf_font_spec(QPDFObjectHandle font, std::size_t cap, office_formats::InflateBudget& budget,
                                       FontProgram program) {
  office_formats::FontSpec spec;
  if (!font.isDictionary()) return spec;
  const std::string subtype = pdf_name(font.getKey("/Subtype"));
  spec.base_font = pdf_name(font.getKey("/BaseFont"));
  // Read before the split by subtype: composite and simple fonts both use it, and the program
  // encoding below depends on whether it is empty.
  if (auto map = font.getKey("/ToUnicode"); map.isStream()) {
    spec.to_unicode = pdf_stream_data(map, cap, budget).value_or("");
  }
  QPDFObjectHandle encoding = font.getKey("/Encoding");
  if (subtype == "Type0") {
    spec.composite = true;
    if (encoding.isName()) spec.cmap_name = pdf_name(encoding);
    if (encoding.isStream()) {
      spec.cmap_program = pdf_stream_data(encoding, cap, budget).value_or("");
    }
    QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
    if (descendants.isArray() && descendants.getArrayNItems() > 0) {
      QPDFObjectHandle cid_font = descendants.getArrayItem(0);
      if (cid_font.isDictionary()) {
        if (const auto dw = number(cid_font.getKey("/DW"))) spec.default_width = *dw;
        QPDFObjectHandle w = cid_font.getKey("/W");
        if (w.isArray()) {
          const int n = w.getArrayNItems();
          // W mixes two forms, "first [w w …]" and "first last w". [1 [500 600] 10 20 300] gives
          // 500 for CID 1, 600 for CID 2 and 300 for CIDs 10 to 20. Each branch skips what it used
          // beyond `first`, and the loop step skips `first` itself. A `first` that is no number or
          // negative ends the reading, as the grouping is lost from there.
          for (int i = 0; i + 1 < n && spec.cid_widths.size() < office_formats::CMap::kMaxEntries; ++i) {
            const auto first = number(w.getArrayItem(i));
            QPDFObjectHandle next = w.getArrayItem(i + 1);
            if (!first || *first < 0) break;
            auto cid = static_cast<std::uint32_t>(*first);
            if (next.isArray()) {
              const int m = next.getArrayNItems();
              // The CID advances even past an entry that is no number, so later widths keep their
              // place.
              for (int j = 0; j < m && spec.cid_widths.size() < office_formats::CMap::kMaxEntries; ++j, ++cid) {
                if (const auto width = number(next.getArrayItem(j))) spec.cid_widths.push_back({cid, cid, *width});
              }
              i += 1;
            } else if (i + 2 < n) {
              const auto last = number(next);
              const auto width = number(w.getArrayItem(i + 2));
              // A range with a bad bound or width is left out, but its three items are still
              // skipped, so the next group is read correctly.
              if (last && width && *last >= *first) {
                spec.cid_widths.push_back({cid, static_cast<std::uint32_t>(*last), *width});
              }
              i += 2;
            } else {
              break;
            }
          }
        }
      }
    }
    return spec;
  }
  QPDFObjectHandle differences;
  if (encoding.isName()) {
    spec.base_encoding = office_formats::encoding_by_name(pdf_name(encoding));
  } else if (encoding.isDictionary()) {
    spec.encoding_dictionary = true;
    spec.base_encoding = office_formats::encoding_by_name(pdf_name(encoding.getKey("/BaseEncoding")));
    differences = encoding.getKey("/Differences");
  }
  if (differences.isArray()) {
    std::uint32_t code = 0;
    const int n = std::min(differences.getArrayNItems(), 4096);
    for (int i = 0; i < n; ++i) {
      QPDFObjectHandle item = differences.getArrayItem(i);
      if (item.isInteger()) {
        const long long value = item.getIntValue();
        // A number sets the code for the names after it, which count up: [65 /A /B 200 /C] gives
        // 65, 66 and 200. A number outside 0 to 255 parks the code at 256, so the names that
        // follow are dropped until a usable number comes.
        code = value < 0 || value > 255 ? 256 : static_cast<std::uint32_t>(value);
      } else if (item.isName()) {
        if (code < 256) spec.differences.emplace_back(code, pdf_name(item));
        ++code;
      }
    }
  }
  if (font.getKey("/FirstChar").isInteger()) {
    const long long first = font.getKey("/FirstChar").getIntValue();
    if (first >= 0 && first < 256) spec.first_char = static_cast<std::uint32_t>(first);
  }
  if (QPDFObjectHandle widths = font.getKey("/Widths"); widths.isArray()) {
    const int n = std::min(widths.getArrayNItems(), 256);
    // Widths are found by position from first_char, so an unreadable entry becomes 0 instead of
    // being skipped.
    for (int i = 0; i < n; ++i) spec.widths.push_back(number(widths.getArrayItem(i)).value_or(0));
  }
  if (QPDFObjectHandle descriptor = font.getKey("/FontDescriptor"); descriptor.isDictionary()) {
    spec.missing_width = number(descriptor.getKey("/MissingWidth"));
  }
  // Decoding the program costs budget, so it happens only on request and when neither a named base
  // encoding nor ToUnicode data is at hand. A ToUnicode stream that failed to decode counts as
  // absent. Differences do not prevent it, since they still need a base.
  if (program == FontProgram::ReadEncoding && !spec.base_encoding && spec.to_unicode.empty() &&
      (subtype == "Type1" || subtype == "MMType1")) {
    spec.program_encoding = program_encoding(font, cap, budget);
  }
  if (subtype == "Type3") {
    if (QPDFObjectHandle m = font.getKey("/FontMatrix"); m.isArray() && m.getArrayNItems() == 6) {
      // Type 3 widths are in the font's own glyph space: a matrix starting with 0.01 turns a width
      // of 50 into 0.5.
      if (const auto scale = number(m.getArrayItem(0))) spec.width_scale = *scale;
    }
  }
  return spec;
}

std::vector<std::string> keys_in_file_order(LoadedPdf& pdf, QPDFObjectHandle dictionary, QPDFObjGen container) {
  std::vector<std::string> sorted;
  try {
    if (!dictionary.isDictionary()) return sorted;
    // The sorted keys are the answer on every path where the written order cannot be found.
    for (const std::string& key : dictionary.getKeys()) sorted.push_back(key.substr(1));
    const qpdf_offset_t at = dictionary.getParsedOffset();
    if (at < 0) return sorted;
    // The table is fetched once per document and kept for later calls.
    if (!pdf.xref) pdf.xref = pdf.qpdf.getXRefTable();
    const auto entry = pdf.xref->find(container);
    if (entry == pdf.xref->end()) return sorted;
    std::string_view bytes = pdf.bytes;
    if (entry->second.getType() == 2) {
      // Inside an object stream the offset counts from the start of its decoded data.
      const int number = entry->second.getObjStreamNumber();
      auto cached = pdf.object_streams.find(number);
      // A failed decode is cached too, so a damaged object stream is neither tried nor charged a
      // second time.
      if (cached == pdf.object_streams.end()) {
        cached = pdf.object_streams
                     .emplace(number, pdf_stream_data(pdf.qpdf.getObjectByID(number, 0), office_formats::kPartCap,
                                                      pdf.object_stream_budget))
                     .first;
      }
      if (!cached->second) return sorted;
      bytes = *cached->second;
    } else if (entry->second.getType() != 1) {
      return sorted;
    }
    // An offset that does not lie in the chosen bytes cannot belong to this dictionary's text.
    if (static_cast<std::uint64_t>(at) >= bytes.size()) return sorted;
    std::vector<std::string> out;
    const std::set<std::string> known(sorted.begin(), sorted.end());
    std::set<std::string> taken;
    for (std::string& key : KeyReader(bytes, at).keys()) {
      // Keeps only names qpdf also reports, each at its first place; the loop after it adds those
      // the reader did not reach. The result therefore holds the same keys as `sorted`, just in
      // another order: /Yes before /Off in the file gives Yes, Off.
      if (known.contains(key) && taken.insert(key).second) out.push_back(std::move(key));
    }
    for (std::string& key : sorted) {
      if (!taken.contains(key)) out.push_back(std::move(key));
    }
    return out;
  } catch (const std::exception&) {
    return sorted;
  }
}

std::string pdf_name(QPDFObjectHandle object) {
  // Missing entries and other types give an empty string, so callers can compare with an expected
  // name without testing the type first.
  if (!object.isName()) return {};
  std::string name = object.getName();
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  return name;
}

}  // namespace office_formats
