/*
 * Turns sorted index entries into a binary COPY stream for index_records, and stored rows back
 * into entries. WriteRows groups entries by shifted hash, packs one segment per hash, and records
 * each segment's hash and end offset in two parallel arrays; UnpackSegments searches those arrays
 * and decodes just the segments a hash range needs. The remaining helpers decode result cells,
 * convert integer arrays to and from text, and delta-code count changes. Binary values travel in
 * network byte order, so the byte-swapping helpers expect a little-endian host.
 */
#include "catalogue/postgres/pg_rows.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>

#include "catalogue/index_rows.h"
#include "catalogue/varint.h"

namespace zv::catalogue {
namespace {

// Copies before swapping because a value may sit at any alignment in its buffer.
uint32_t Be32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
uint64_t Be64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
void PutBe16(int16_t v, std::string* out) {
  const uint16_t b = __builtin_bswap16(static_cast<uint16_t>(v));
  out->append(reinterpret_cast<const char*>(&b), 2);
}
void PutBe32(uint32_t v, std::string* out) {
  const uint32_t b = __builtin_bswap32(v);
  out->append(reinterpret_cast<const char*>(&b), 4);
}
void PutBe64(uint64_t v, std::string* out) {
  const uint64_t b = __builtin_bswap64(v);
  out->append(reinterpret_cast<const char*>(&b), 8);
}

// Keeps small negative changes short as varints: 0, -1, 1, -2 become 0, 1, 2, 3.
uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// The elements of an integer[] in binary form: false unless it is one
// dimension of non-null int4 (or empty).
struct IntArrayView {
  // Borrowed from the caller's buffer, so the view is valid only as long as that buffer.
  const char* at = nullptr;
  size_t size = 0;
  uint32_t operator[](size_t i) const { return Be32(at + 8 * i + 4); }
};
bool ViewIntArray(const char* value, int length, IntArrayView* view) {
  if (length < 12) return false;
  const uint32_t dims = Be32(value);
  if (dims == 0) {
    *view = {};
    return true;
  }
  // An array with elements adds its length and lower bound to the 12-byte header, making 20 bytes;
  // 23 is int4's type OID.
  if (dims != 1 || length < 20 || Be32(value + 4) != 0 || Be32(value + 8) != 23) return false;
  const uint32_t n = Be32(value + 12);
  // Multiplying as size_t keeps a huge n from wrapping. The exact match (44 bytes for three
  // elements) is what lets operator[] go without a bounds check.
  if (static_cast<size_t>(length) != 20 + size_t{8} * n) return false;
  *view = {value + 20, n};
  // A null element has length -1, so it is refused here.
  for (size_t i = 0; i < n; ++i) {
    if (Be32(value + 20 + 8 * i) != 4) return false;
  }
  return true;
}

}  // namespace

int RowShift(uint64_t entries) { return std::min(RowShiftFor(entries / 4), kMaxRowShift); }

StatusOr<PgResult> ExecParams(PgConnection* db, const std::string& sql,
                              const std::vector<PgParam>& params, bool binaryResult) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const PgParam& p : params) {
    values.push_back(p.value.data());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.bytes ? 1 : 0);
  }
  // Text parameters must end in a NUL: std::string's data() does.
  return db->Exec(sql, values, lengths, formats, binaryResult);
}

// The result must be in binary format and the column a non-null bigint; neither is checked here.
int64_t Int64(pg_result* r, int row, int col) {
  return static_cast<int64_t>(Be64(PQgetvalue(r, row, col)));
}
int32_t Int32(pg_result* r, int row, int col) {
  return static_cast<int32_t>(Be32(PQgetvalue(r, row, col)));
}
double Double(pg_result* r, int row, int col) {
  const uint64_t bits = Be64(PQgetvalue(r, row, col));
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}
std::string Bytes(pg_result* r, int row, int col) {
  return std::string(PQgetvalue(r, row, col), PQgetlength(r, row, col));
}
// For text-format results, unlike the readers above: a binary boolean is a raw byte, not a letter.
bool IsTrue(pg_result* r, int row, int col) {
  return std::strcmp(PQgetvalue(r, row, col), "t") == 0;
}

std::string IntArray(const std::vector<int64_t>& values) {
  std::string text = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(values[i]);
  }
  return text + "}";
}

bool ParseIntArray(const std::string& text, std::vector<int64_t>* values) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  for (size_t at = 1; at + 1 < text.size();) {
    char* end = nullptr;
    values->push_back(std::strtoll(text.c_str() + at, &end, 10));
    const size_t next = static_cast<size_t>(end - text.c_str());
    // Stops when no digits were read, or when the number is followed by neither a comma nor the
    // final brace. In "{12,7}" the numbers start at 1 and 4 and end at 3 and 5. Values already
    // parsed stay in *values on failure.
    if (next == at || (text[next] != ',' && next + 1 != text.size())) return false;
    at = next + 1;
  }
  return true;
}

std::vector<int64_t> TracksOf(const std::vector<Hit>& entries) {
  std::vector<int64_t> tracks;
  for (const Hit& h : entries) tracks.push_back(h.track);
  std::sort(tracks.begin(), tracks.end());
  tracks.erase(std::unique(tracks.begin(), tracks.end()), tracks.end());
  return tracks;
}

// Unchanged groups cost nothing: {0, 5, 0, -2} packs as the varints 1, 10, 2, 3, and all zeros as
// an empty string.
std::string PackCounts(const std::vector<int64_t>& changes) {
  std::string out;
  uint32_t last = 0;
  for (uint32_t g = 0; g < changes.size(); ++g) {
    if (changes[g] == 0) continue;
    PutVarint(g - last, &out);
    PutVarint(ZigZag(changes[g]), &out);
    last = g;
  }
  return out;
}

// Adds as it decodes, so after a false return *sums may hold part of the changes.
bool AddCounts(const std::string& data, std::vector<int64_t>* sums) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t at = 0;
  uint64_t g = 0;
  while (at < data.size()) {
    uint64_t gap, change;
    if (!GetVarint(p, data.size(), &at, &gap) || !GetVarint(p, data.size(), &at, &change)) {
      return false;
    }
    g += gap;
    if (g >= sums->size()) return false;
    (*sums)[g] += UnZigZag(change);
  }
  return true;
}

bool UnpackSegments(const uint8_t* data, size_t size, const char* hashArray, int hashLength,
                    const char* endArray, int endLength, uint32_t lo, uint32_t hi,
                    std::vector<Hit>* out) {
  IntArrayView hashes, ends;
  if (!ViewIntArray(hashArray, hashLength, &hashes) || !ViewIntArray(endArray, endLength, &ends) ||
      hashes.size != ends.size) {
    return false;
  }
  // The first segment at or above lo.
  size_t from = 0, to = hashes.size;
  // Relies on ascending hashes, which WriteRows gets from its sorted input. With {10, 12, 15} and
  // lo 11 it ends at index 1; when every hash is below lo, nothing is unpacked and the result is
  // still true.
  while (from < to) {
    const size_t mid = (from + to) / 2;
    if (hashes[mid] < lo) {
      from = mid + 1;
    } else {
      to = mid;
    }
  }
  for (size_t i = from; i < hashes.size && hashes[i] <= hi; ++i) {
    const size_t begin = i == 0 ? 0 : ends[i - 1], end = ends[i];
    // The offsets come from the stored row, so they are checked before they become pointers.
    if (begin > end || end > size) return false;
    const size_t before = out->size();
    if (!UnpackRow(data + begin, end - begin, hashes[i], 0, out)) return false;
    // The directory and the packed data must agree on the hash. Entries appended before a mismatch
    // stay in *out.
    for (size_t k = before; k < out->size(); ++k) {
      if ((*out)[k].hash != hashes[i]) return false;
    }
  }
  return true;
}

Status WriteRows(PgConnection* db, bool sharded, const std::vector<Hit>& entries, int64_t batch,
                 int shift) {
  // The signature ends in a NUL, so its length is given explicitly. The two zero words after it
  // are the flags and the header extension's length.
  std::string copy("PGCOPY\n\377\r\n\0", 11);
  PutBe32(0, &copy);
  PutBe32(0, &copy);
  std::string packed;
  std::vector<uint32_t> hashes, ends;
  // An integer[] in binary form: dimensions, no nulls, int4's type, then
  // each element with its length.
  auto putArray = [&](const std::vector<uint32_t>& values) {
    PutBe32(static_cast<uint32_t>(20 + 8 * values.size()), &copy);
    PutBe32(1, &copy);
    PutBe32(0, &copy);
    PutBe32(23, &copy);
    PutBe32(static_cast<uint32_t>(values.size()), &copy);
    PutBe32(1, &copy);
    for (uint32_t v : values) {
      PutBe32(4, &copy);
      PutBe32(v, &copy);
    }
  };
  for (size_t at = 0; at < entries.size();) {
    // Clears the low `shift` bits: with shift 4, hashes 33 and 40 share the row starting at 32,
    // and 50 opens the row at 48. Sorted entries keep each row's hashes adjacent.
    const uint32_t first = entries[at].hash >> shift << shift;
    size_t end = at;
    while (end < entries.size() && entries[end].hash >> shift << shift == first) ++end;
    // One segment per hash, packed from that hash, so that a server can
    // regroup segments without reading them.
    packed.clear();
    hashes.clear();
    ends.clear();
    for (size_t h = at; h < end;) {
      size_t next = h;
      while (next < end && entries[next].hash == entries[h].hash) ++next;
      PackRow(&entries[h], &entries[0] + next, entries[h].hash, 0, &packed);
      hashes.push_back(entries[h].hash);
      // Offsets are cumulative within `data`, so a segment begins where the previous one ended, as
      // UnpackSegments expects.
      ends.push_back(static_cast<uint32_t>(packed.size()));
      h = next;
    }
    // A tuple is its field count, then each field's byte length and bytes, in the order of the
    // COPY column list.
    PutBe16(5, &copy);
    PutBe32(4, &copy);
    PutBe32(static_cast<uint32_t>(RowKeyOf(first, shift)), &copy);
    PutBe32(8, &copy);
    PutBe64(static_cast<uint64_t>(batch), &copy);
    PutBe32(static_cast<uint32_t>(packed.size()), &copy);
    copy += packed;
    putArray(hashes);
    putArray(ends);
    at = end;
  }
  // A field count of -1 ends the stream; with no entries it directly follows the header.
  PutBe16(-1, &copy);
  if (!sharded) {
    return db->CopyIn(
        "COPY index_records (bucket, batch, data, hashes, ends) FROM STDIN (FORMAT binary)", copy);
  }
  // COPY would send rows to foreign partitions one statement each; an
  // INSERT from a local copy sends them in batches (the servers'
  // batch_size).
  ZV_RETURN_IF_ERROR(
      db->Exec("CREATE TEMPORARY TABLE IF NOT EXISTS zv_rows (bucket integer NOT NULL, "
               "batch bigint NOT NULL, data bytea NOT NULL, hashes integer[], "
               "ends integer[]) ON COMMIT DELETE ROWS")
          .status());
  ZV_RETURN_IF_ERROR(db->CopyIn(
      "COPY zv_rows (bucket, batch, data, hashes, ends) FROM STDIN (FORMAT binary)", copy));
  // The TRUNCATE lets a second call in the same transaction start from an empty table rather than
  // insert these rows again.
  return db
      ->Exec(
          "INSERT INTO index_records (bucket, batch, data, hashes, ends) "
          "SELECT bucket, batch, data, hashes, ends FROM zv_rows; TRUNCATE zv_rows")
      .status();
}

}  // namespace zv::catalogue
