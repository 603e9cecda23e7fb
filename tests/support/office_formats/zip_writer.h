#pragma once
// ZIP archives written by hand for tests, so an archive can lie: a declared size that the stream
// passes, or many directory entries that share one local entry and its deflate stream.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace office_formats::testing {

struct ZipMember {
  std::string name;
  std::string data;
  bool deflate = true;
  std::optional<std::uint32_t> declared_size;  // written instead of the real inflated size
  std::optional<std::size_t> same_data_as;     // the index of an earlier member whose local entry this one shares
  std::string extra;                           // extra fields, in the local and the directory entry
  std::uint32_t external_attributes = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0x21;
  std::optional<std::string> raw_body;  // written as the entry's data instead of `data` (deflated or not)
  std::uint16_t flags = 0x0800;         // general purpose flags: the name is UTF-8
};

// How the archive lies in its bytes.
struct ZipLayout {
  std::string stub;        // bytes in front of the archive, counted by its offsets (a self-extracting program)
  bool zip64_end = false;  // the directory found through ZIP64 end records, the plain one saturated
};

// A raw deflate stream of `size` zero bytes, made in pieces so the zeros never sit in memory whole;
// with window bits 15 a zlib stream (a PDF's FlateDecode).
inline std::string deflated_zeros(std::size_t size, int window_bits = -15) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  const std::string zeros(std::size_t{1} << 20, '\0');
  std::string out;
  char chunk[1 << 16];
  std::size_t left = size;
  do {
    const std::size_t piece = std::min(left, zeros.size());
    left -= piece;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(piece);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      deflate(&z, flush);
      out.append(chunk, sizeof chunk - z.avail_out);
    } while (z.avail_out == 0);
  } while (left > 0);
  deflateEnd(&z);
  return out;
}

inline std::string raw_deflate(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (done != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

inline std::string make_zip(const std::vector<ZipMember>& members, const ZipLayout& layout = {}) {
  auto put16 = [](std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto put32 = [&](std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
  };
  struct Written {
    std::uint32_t offset, crc, csize, usize;
    std::uint16_t method;
  };
  // What a local entry and its directory entry both say: flags to extra length.
  auto put_entry = [&](std::string& s, const Written& w, const ZipMember& m) {
    put16(s, m.flags);
    put16(s, w.method);
    put16(s, m.dos_time);
    put16(s, m.dos_date);
    put32(s, w.crc);
    put32(s, w.csize);
    put32(s, w.usize);
    put16(s, static_cast<std::uint32_t>(m.name.size()));
    put16(s, static_cast<std::uint32_t>(m.extra.size()));
  };
  std::string out = layout.stub, directory;
  std::vector<Written> written;
  for (const ZipMember& m : members) {
    Written w{};
    if (m.same_data_as) {
      w = written.at(*m.same_data_as);
    } else {
      const std::string body = m.raw_body ? *m.raw_body : m.deflate ? raw_deflate(m.data) : m.data;
      w.offset = static_cast<std::uint32_t>(out.size());
      w.crc = static_cast<std::uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
      w.csize = static_cast<std::uint32_t>(body.size());
      w.usize = m.declared_size.value_or(static_cast<std::uint32_t>(m.data.size()));
      w.method = m.deflate ? 8 : 0;
      put32(out, 0x04034b50);
      put16(out, 20);
      put_entry(out, w, m);
      out += m.name;
      out += m.extra;
      out += body;
    }
    written.push_back(w);
    put32(directory, 0x02014b50);
    put16(directory, 20);
    put16(directory, 20);
    put_entry(directory, w, m);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, m.external_attributes);
    put32(directory, w.offset);
    directory += m.name;
    directory += m.extra;
  }
  const auto directory_at = static_cast<std::uint32_t>(out.size());
  out += directory;
  if (layout.zip64_end) {
    const auto put64 = [&](std::string& s, std::uint64_t v) {
      put32(s, static_cast<std::uint32_t>(v));
      put32(s, static_cast<std::uint32_t>(v >> 32));
    };
    const std::uint64_t record_at = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, members.size());
    put64(out, members.size());
    put64(out, directory.size());
    put64(out, directory_at);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record_at);
    put32(out, 1);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0xFFFF);
    put16(out, 0xFFFF);
    put32(out, 0xFFFFFFFF);
    put32(out, 0xFFFFFFFF);
    put16(out, 0);
    return out;
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_at);
  put16(out, 0);
  return out;
}

}  // namespace office_formats::testing
