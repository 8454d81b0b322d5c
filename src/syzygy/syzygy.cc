#include "syzygy/syzygy.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "syzygy/tablebase_state.h"
#include "utils/logging.h"

namespace tamrik {
namespace syzygy {
std::vector<std::string> SplitPathList(const std::string& paths) {
  std::vector<std::string> directories;
  size_t start = 0;
  while (start <= paths.size()) {
    size_t end = paths.find(':', start);
    if (end == std::string::npos) end = paths.size();
    if (end > start) directories.push_back(paths.substr(start, end - start));
    start = end + 1;
  }
  return directories;
}

namespace {

// A table can be broken past its headers, where only probes look; say so once per file.
int FailCorrupt(const TableData& data, LookupStatus* status) {
  if (!data.corruption_reported.exchange(true, std::memory_order_relaxed)) {
    CERR << "Corrupt tablebase file " << data.path << ": its stored values do not decode.";
  }
  *status = kFailed;
  return 0;
}

}  // namespace

MappedFile MapTablebaseFile(const std::string& path) {
  ReadOnlyFile file(path);
  if (!file.valid()) return {};
  // A table file is a multiple of 64 bytes plus a 16-byte checksum.
  if (file.size() % 64 != 16) {
    CERR << "Corrupt tablebase file " << path;
    return {};
  }
  MappedFile mapped = MappedFile::Map(file);
  if (mapped.empty()) {
    const int error = errno;
    CERR << "mmap() failed, name = " << path << ", error = " << std::strerror(error);
    std::fflush(stderr);
    // Other threads may be probing: leave without running static destructors under them.
    std::_Exit(1);
  }
  return mapped;
}

TablebaseState::TablebaseState(const std::string& paths)
    : pawnless_(std::make_unique<MaterialTable[]>(kPawnlessCapacity)),
      pawned_(std::make_unique<MaterialTable[]>(kPawnCapacity)),
      hash_(std::make_unique<TableHashSlot[]>(kHashSlots)) {
  MaterialKeys();
  if (paths.empty() || paths == "<empty>") return;
  paths_ = paths;
  directories_ = SplitPathList(paths);
  // The 32-bit build has no address space for tables of six and seven pieces.
  const int largest = sizeof(void*) == 4 ? 5 : kMaxTablePieces;
  for (const std::string& name : TableNames(largest)) RegisterTable(name);
  CERR << "Found " << wdl_files << " WDL, " << dtm_files << " DTM and " << dtz_files
       << " DTZ tablebase files.";
}

TablebaseState::~TablebaseState() = default;

std::string TablebaseState::FindFile(const std::string& name, const std::string& extension) const {
  for (const std::string& directory : directories_) {
    std::string path = directory + "/" + name + extension;
    if (ReadOnlyFile(path).valid()) return path;
  }
  return {};
}

void TablebaseState::RegisterTable(const std::string& name) {
  if (!FileExists(name, kTableExtensions[kWdl])) return;
  PieceCounts counts;
  if (!PieceCountsFromName(name, counts)) return;
  const uint64_t key = MaterialKeyFromCounts(counts, false);
  const uint64_t swapped_key = MaterialKeyFromCounts(counts, true);
  const bool has_pawns = counts[1] + counts[9] > 0;
  MaterialTable* table;
  if (has_pawns) {
    if (pawn_count == kPawnCapacity) return;
    table = &pawned_[pawn_count++];
  } else {
    if (pawnless_count == kPawnlessCapacity) return;
    table = &pawnless_[pawnless_count++];
  }
  table->key = key;
  table->name = name;
  table->counts = counts;
  table->has_pawns = has_pawns;
  int pieces = 0;
  for (uint8_t count : counts) pieces += count;
  table->piece_count = static_cast<uint8_t>(pieces);
  table->symmetric = key == swapped_key;
  ++wdl_files;
  table->has_dtm = FileExists(name, kTableExtensions[kDtm]);
  table->has_dtz = FileExists(name, kTableExtensions[kDtz]);
  dtm_files += table->has_dtm;
  dtz_files += table->has_dtz;
  max_pieces = std::max(max_pieces, pieces);
  if (table->has_dtm) max_dtm_pieces = std::max(max_dtm_pieces, pieces);
  for (auto& state : table->state) state.store(uint8_t(LoadState::kUnloaded));
  if (has_pawns) {
    const int first = counts[1];
    const int second = counts[9];
    const bool second_leads = second > 0 && (first == 0 || first > second);
    table->lead_pawns = static_cast<uint8_t>(second_leads ? second : first);
    table->other_pawns = static_cast<uint8_t>(second_leads ? first : second);
  } else {
    int unique = 0;
    for (uint8_t count : counts) unique += count == 1;
    table->king_pair = unique == 2;
  }
  InsertHash(table, key);
  if (swapped_key != key) InsertHash(table, swapped_key);
}

void TablebaseState::InsertHash(MaterialTable* table, uint64_t key) {
  size_t slot = key >> 52;
  while (hash_[slot].table != nullptr) slot = (slot + 1) & (kHashSlots - 1);
  hash_[slot].key = key;
  hash_[slot].table = table;
}

MaterialTable* TablebaseState::FindTable(uint64_t key) const {
  for (size_t slot = key >> 52;; slot = (slot + 1) & (kHashSlots - 1)) {
    const TableHashSlot& entry = hash_[slot];
    if (entry.table == nullptr) return nullptr;
    if (entry.key == key) return entry.table;
  }
}

int TablebaseState::UsedHashSlots() const {
  int used = 0;
  for (int slot = 0; slot < kHashSlots; ++slot) used += hash_[slot].table != nullptr;
  return used;
}

uint8_t TablebaseState::LoadOnce(MaterialTable& table, const Board& board, uint64_t key,
                                 TableKind kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& state = table.state[kind];
  uint8_t loaded = state.load(std::memory_order_relaxed);
  if (loaded == uint8_t(LoadState::kUnloaded)) {
    const bool ok = LoadTable(table, MaterialNameOf(board, key != table.key), kind);
    loaded = uint8_t(ok ? LoadState::kReady : LoadState::kFailed);
    state.store(loaded, std::memory_order_release);
  }
  return loaded;
}

MaterialTable* TablebaseState::ReadyTable(const Board& board, uint64_t key, TableKind kind) {
  MaterialTable* table = FindTable(key);
  if (table == nullptr || (kind == kDtz && !table->has_dtz)) return nullptr;
  uint8_t loaded = table->state[kind].load(std::memory_order_acquire);
  if (loaded == uint8_t(LoadState::kUnloaded)) loaded = LoadOnce(*table, board, key, kind);
  return loaded == uint8_t(LoadState::kReady) ? table : nullptr;
}

namespace {

// How a board meets its table: whether the board's colours are the table's exchanged, and
// which of the table's stored sides is to move.
struct Orientation {
  bool flip;
  int side;
};

Orientation OrientToTable(const MaterialTable& table, uint64_t key, const Board& board) {
  if (table.symmetric) return {board.black_to_move, 0};
  return {key != table.key, (key == table.key) != !board.black_to_move};
}

// The board's pieces as a table's square list, slot by slot in the order of the table's
// piece codes: squares in the absolute frame, lowest first within a group, and for tables with
// pawns mirrored top to bottom when the colours are exchanged.
class TableSquares {
 public:
  TableSquares(const BoardPieces& pieces, const MaterialTable& table, bool flip)
      : pieces_(pieces), flip_(flip), mirror_(table.has_pawns && flip ? 0x38 : 0),
        count_(table.piece_count) {}

  // The squares of every piece of `code`'s kind and colour, from slot `i` on; returns the
  // next free slot.
  int AddGroup(uint8_t code, int i) {
    const bool black = ((code >> 3) & 1) != flip_;
    SquareSet set =
        pieces_.kinds[code & 7] & (black != pieces_.black_to_move ? pieces_.enemy : pieces_.own);
    if (pieces_.black_to_move) set = __builtin_bswap64(set);
    while (set != 0 && i < count_) squares_[i++] = PopLowestSquare(set) ^ mirror_;
    return i;
  }
  // The groups that `record` lists from slot `i` to the last.
  void AddFrom(const EncodingRecord& record, int i) {
    while (i < count_) i = AddGroup(record.pieces[i], i);
  }

  std::array<uint8_t, kMaxTablePieces>& squares() { return squares_; }

 private:
  const BoardPieces& pieces_;
  const bool flip_;
  const uint8_t mirror_;
  const int count_;
  std::array<uint8_t, kMaxTablePieces> squares_{};
};

// A DTZ table's stored number as a distance from zeroing for a position of WDL value `wdl`:
// through the section's value map when it has one, doubled unless it is stored in plies.
int DtzDistance(const TableData& data, int quarter, int wdl, int value, LookupStatus* status) {
  static constexpr int kWdlToMap[5] = {1, 3, 0, 2, 0};
  static constexpr uint8_t kPliesFlags[5] = {8, 0, 0, 0, 4};
  const uint8_t flags = data.dtz_flags[quarter];
  int distance = value;
  if (flags & 2) {
    const DtzMap& map = data.dtz_maps[quarter][kWdlToMap[wdl + 2]];
    if (static_cast<uint32_t>(distance) >= map.length) return FailCorrupt(data, status);
    distance = map.wide ? map.values[2 * distance] | map.values[2 * distance + 1] << 8
                        : map.values[distance];
  }
  const bool in_plies = (wdl & 1) == 0 && (flags & kPliesFlags[wdl + 2]) != 0;
  return in_plies ? distance : 2 * distance;
}

}  // namespace

int TablebaseState::ProbeTable(const Board& board, int wdl, LookupStatus* status, TableKind kind) {
  if (kind == kWdl && board.Occupied() == board.Kings()) return 0;
  const BoardPieces pieces(board);
  const uint64_t key = MaterialKeyOf(pieces);
  const MaterialTable* table = ReadyTable(board, key, kind);
  if (table == nullptr) {
    *status = kFailed;
    return 0;
  }
  const TableData& data = *table->data[kind];
  const Orientation orientation = OrientToTable(*table, key, board);
  TableSquares squares(pieces, *table, orientation.flip);

  int quarter = 0;
  if (table->has_pawns) {
    squares.AddGroup(data.sections[0][0].record.pieces[0], 0);
    quarter = LeadingPawnFile(squares.squares(), table->lead_pawns);
  }
  int side = orientation.side;
  if (kind == kDtz) {
    if ((data.dtz_flags[quarter] & 1) != side && !table->symmetric) {
      *status = kOtherSide;
      return 0;
    }
    side = 0;
  } else if (side >= data.sides) {
    *status = kFailed;
    return 0;
  }
  const TableSection& section = data.sections[quarter][side];
  squares.AddFrom(section.record, table->has_pawns ? table->lead_pawns : 0);
  const uint64_t index = EncodeTableIndex(squares.squares(), section.record, table->Shape());
  const int value = section.decoder.DecodeValue(index);
  if (value < 0) return FailCorrupt(data, status);
  if (kind == kWdl) {
    // Anything but the five outcomes means the file contradicts itself.
    const int outcome = (value & 0xFF) - 2;
    if (outcome < kLoss || outcome > kWin) return FailCorrupt(data, status);
    return outcome;
  }
  return DtzDistance(data, quarter, wdl, value, status);
}

}  // namespace syzygy

SyzygyTablebase::SyzygyTablebase() = default;
SyzygyTablebase::~SyzygyTablebase() = default;

bool SyzygyTablebase::LoadPaths(const std::string& paths) {
  paths_ = paths;
  state_.reset();
  auto state = std::make_unique<syzygy::TablebaseState>(paths);
  max_pieces_ = state->max_pieces;
  if (max_pieces_ <= 2) {
    max_pieces_ = 0;
    return false;
  }
  state_ = std::move(state);
  return true;
}

}  // namespace tamrik
