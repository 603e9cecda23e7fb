#include "office_formats/pdf_objects.h"

#include <qpdf/Pipeline.hh>

#include <exception>
#include <stdexcept>

namespace office_formats {
namespace {

// Keeps decoded bytes up to the cap and the budget; past either it stops the decoding by throwing.
class CappedSink final : public Pipeline {
 public:
  CappedSink(std::size_t cap, extract::InflateBudget& budget)
      : Pipeline("capped", nullptr), cap_(cap), budget_(budget) {}
  void write(unsigned char const* data, size_t len) override {
    if (over_) throw std::length_error("stream past its cap");
    if (len > cap_ - out_.size() || !budget_.take(len)) {
      over_ = true;
      throw std::length_error("stream past its cap");
    }
    out_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  [[nodiscard]] bool over() const { return over_; }
  [[nodiscard]] std::string take() && { return std::move(out_); }

 private:
  std::size_t cap_;
  extract::InflateBudget& budget_;
  std::string out_;
  bool over_ = false;
};

}  // namespace

base::Result<std::unique_ptr<LoadedPdf>> load_pdf(std::string_view bytes) {
  auto pdf = std::make_unique<LoadedPdf>();
  pdf->bytes.assign(bytes);
  try {
    pdf->qpdf.setSuppressWarnings(true);
    pdf->qpdf.processMemoryFile("document", pdf->bytes.data(), pdf->bytes.size());
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  return pdf;
}

std::optional<std::string> pdf_stream_data(QPDFObjectHandle stream, std::size_t cap, extract::InflateBudget& budget) {
  CappedSink sink(cap, budget);
  try {
    if (!stream.isStream()) return std::nullopt;
    bool filtered = false;
    const bool ok = stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_specialized, true, false);
    if (!ok || sink.over()) return std::nullopt;
    // A filter qpdf does not know leaves the data encoded: no text to read from it.
    QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
    if (!filtered && !filter.isNull() && !(filter.isArray() && filter.getArrayNItems() == 0)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(sink).take();
}

std::string pdf_name(QPDFObjectHandle object) {
  if (!object.isName()) return {};
  std::string name = object.getName();
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  return name;
}

}  // namespace office_formats
