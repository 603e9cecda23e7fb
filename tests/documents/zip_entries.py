"""ZIP entries as stored, for the e2e tests that check an entry was copied raw."""

import io
import struct
import zipfile


def raw_entries(data):
    """name -> (method, crc, time, extra, external attributes, compressed bytes) in archive order."""
    entries = {}
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        for info in z.infolist():
            at = info.header_offset
            name_len, extra_len = struct.unpack("<HH", data[at + 26:at + 30])
            start = at + 30 + name_len + extra_len
            entries[info.filename] = (info.compress_type, info.CRC, info.date_time, info.extra, info.external_attr,
                                      data[start:start + info.compress_size])
    return entries
