// Reading a table file's layout: headers, encodings, decoders, value maps and data areas.
#include "syzygy/tablebase_state.h"
#include "utils/logging.h"

namespace tamrik::syzygy {
namespace {

// The piece list of a record must be the table's material in groups of equal codes, so that a
// probe collecting a group's squares fills exactly its slots.
bool PiecesMatchMaterial(const EncodingRecord& record, const PieceCounts& counts, int n) {
  PieceCounts seen{};
  for (int i = 0; i < n; ++i) {
    const uint8_t code = record.pieces[i];
    if ((code & 7) == 0 || (code & 7) == 7) return false;
    if (i > 0 && code != record.pieces[i - 1] && seen[code] != 0) return false;
    ++seen[code];
  }
  return seen == counts;
}

}  // namespace

bool TablebaseState::LoadTable(MaterialTable& table, const std::string& name, TableKind kind) {
  const std::string path = FindFile(name, kTableExtensions[kind]);
  if (path.empty()) return false;
  auto data = std::make_unique<TableData>();
  data->path = path;
  data->file = MapTablebaseFile(path);
  if (data->file.empty()) return false;
  ByteReader reader(data->file.data(), data->file.size());
  const uint8_t* const file_end = data->file.data() + data->file.size();

  uint32_t magic = 0;
  if (!reader.U32(magic) || magic != kTableMagics[kind]) {
    CERR << "Corrupted table: " << path << " does not start with the magic of its kind.";
    return false;
  }
  auto corrupt = [&] {
    CERR << "Corrupt tablebase file " << path;
    return false;
  };
  uint8_t file_flags;
  if (!reader.U8(file_flags)) return corrupt();
  const bool dtz = kind == kDtz;
  data->sides = !dtz && (file_flags & 1) ? 2 : 1;
  const int sections = table.has_pawns ? 4 : 1;
  const int n = table.piece_count;
  const EncodingShape shape = table.Shape();

  // Piece lists and order values: low nibbles for the first stored side, high for the second.
  for (int s = 0; s < sections; ++s) {
    uint8_t order = 0;
    uint8_t order2 = 0xFF;
    if (!reader.U8(order)) return corrupt();
    if (table.other_pawns > 0 && !reader.U8(order2)) return corrupt();
    if (!reader.Has(n)) return corrupt();
    const uint8_t* pieces = reader.data() + reader.position();
    reader.Skip(n);
    for (int side = 0; side < data->sides; ++side) {
      EncodingRecord& record = data->sections[s][side].record;
      const int shift = side * 4;
      for (int i = 0; i < n; ++i) record.pieces[i] = (pieces[i] >> shift) & 0x0F;
      record.order = (order >> shift) & 0x0F;
      record.order2 = table.other_pawns > 0 ? (order2 >> shift) & 0x0F : 0x0F;
      if (!PiecesMatchMaterial(record, table.counts, n)) return corrupt();
      // A probe finds the leading pawns by the first record's first code.
      if (table.has_pawns && record.pieces[0] != data->sections[0][0].record.pieces[0]) {
        return corrupt();
      }
      if (!SetUpEncoding(record, shape, s)) return corrupt();
    }
  }
  if (!reader.AlignTo(2)) return corrupt();

  std::array<std::array<std::array<uint64_t, 3>, 2>, 4> area_sizes{};
  for (int s = 0; s < sections; ++s) {
    for (int side = 0; side < data->sides; ++side) {
      TableSection& section = data->sections[s][side];
      if (!section.decoder.SetUp(reader, section.record.positions, kind != kDtz,
                                 area_sizes[s][side])) {
        return corrupt();
      }
    }
    if (dtz) data->dtz_flags[s] = data->sections[s][0].decoder.flags();
  }

  if (dtz) {
    for (int s = 0; s < sections; ++s) {
      const uint8_t flags = data->dtz_flags[s];
      if ((flags & 2) == 0) continue;
      const bool wide = (flags & 16) != 0;
      if (wide && !reader.AlignTo(2)) return corrupt();
      for (DtzMap& map : data->dtz_maps[s]) {
        uint16_t length = 0;
        if (wide) {
          if (!reader.U16(length)) return corrupt();
        } else {
          uint8_t byte_length;
          if (!reader.U8(byte_length)) return corrupt();
          length = byte_length;
        }
        map.values = reader.data() + reader.position();
        map.length = length;
        map.wide = wide;
        if (!reader.Skip(size_t{length} * (wide ? 2 : 1))) return corrupt();
      }
    }
    if (!reader.AlignTo(2)) return corrupt();
  }

  // The areas, each kind of area for every section and side in turn; the compressed blocks of
  // each side start on a 64-byte boundary.
  std::array<std::array<std::array<const uint8_t*, 3>, 2>, 4> areas{};
  for (int area = 0; area < 3; ++area) {
    for (int s = 0; s < sections; ++s) {
      for (int side = 0; side < data->sides; ++side) {
        if (area == 2 && !reader.AlignTo(64)) return corrupt();
        const uint64_t size = area_sizes[s][side][area];
        if (size > reader.size() - reader.position()) return corrupt();
        areas[s][side][area] = reader.data() + reader.position();
        reader.Skip(static_cast<size_t>(size));
      }
    }
  }
  for (int s = 0; s < sections; ++s) {
    for (int side = 0; side < data->sides; ++side) {
      const auto& a = areas[s][side];
      data->sections[s][side].decoder.SetAreas(a[0], a[1], a[2], file_end);
    }
  }
  table.data[kind] = std::move(data);
  return true;
}

}  // namespace tamrik::syzygy
