// The registry of the tables found at set-up, their lazy mapping and the raw table probe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chess/board.h"
#include "syzygy/block_decoder.h"
#include "syzygy/material.h"
#include "syzygy/syzygy.h"
#include "syzygy/table_index.h"
#include "utils/mapped_file.h"

namespace tamrik::syzygy {

enum TableKind : int { kWdl = 0, kDtm = 1, kDtz = 2 };
inline constexpr int kTableKinds = 3;
inline constexpr uint32_t kTableMagics[kTableKinds] = {0x5D23E871, 0x88AC504B, 0xA50C66D7};
inline constexpr const char* kTableExtensions[kTableKinds] = {".rtbw", ".rtbm", ".rtbz"};

// The set-up state of one kind of one table.
enum class LoadState : uint8_t { kUnloaded = 0, kReady = 1, kFailed = 2 };

struct TableSection {
  EncodingRecord record;
  BlockDecoder decoder;
};

// A DTZ section's value map for one WDL class: the values that stored numbers stand for.
struct DtzMap {
  const uint8_t* values = nullptr;
  uint32_t length = 0;
  // Two bytes per value.
  bool wide = false;
};

// Everything a probe of one kind of one table reads, immutable once set up.
struct TableData {
  std::string path;
  MappedFile file;
  // Set by the first probe that finds the stored data contradicting itself, which reports it.
  mutable std::atomic<bool> corruption_reported{false};
  // Stored sides to move: 2 for a split WDL table, else 1.
  int sides = 1;
  // [file quarter of the leading pawn, or 0 without pawns][stored side].
  std::array<std::array<TableSection, 2>, 4> sections;
  // DTZ only: each section's flags byte and its four value maps.
  std::array<uint8_t, 4> dtz_flags{};
  std::array<std::array<DtzMap, 4>, 4> dtz_maps{};
};

// One registered material; one record serves both colourings.
struct MaterialTable {
  // Material key of the name as registered (its first side white).
  uint64_t key = 0;
  std::string name;
  PieceCounts counts{};
  // Written under the state's mutex before `state` of its kind becomes kReady.
  std::array<std::unique_ptr<TableData>, kTableKinds> data;
  // LoadState per kind: released after `data` is complete, read with acquire by probes.
  std::array<std::atomic<uint8_t>, kTableKinds> state{};
  uint8_t piece_count = 0;
  bool symmetric = false;
  bool has_pawns = false;
  bool has_dtm = false;
  bool has_dtz = false;
  // Pawnless: the kings are the only unique pieces.
  bool king_pair = false;
  // With pawns: the leading side's and the other side's pawn counts.
  uint8_t lead_pawns = 0;
  uint8_t other_pawns = 0;

  EncodingShape Shape() const {
    return {piece_count, has_pawns, king_pair, lead_pawns, other_pawns};
  }
};

struct TableHashSlot {
  uint64_t key = 0;
  MaterialTable* table = nullptr;
};

// The rank of a root move whose child is `value` plies from zeroing after it (positive: the
// mover wins): wins within the 50-move rule rank alike unless the position repeated, losses the
// rule may still save rank above certain ones.
int DtzRootRank(int value, int rule50, bool has_repeated);

// The directories of a "SyzygyPath" text, separated by ':'. Empty entries are left out: each
// would name the file-system root.
std::vector<std::string> SplitPathList(const std::string& paths);

// Maps a whole table file read-only. Empty when the file is absent or its size cannot be a
// table's (reported); a failure of the system's mapping ends the process.
MappedFile MapTablebaseFile(const std::string& path);

class TablebaseState {
 public:
  static constexpr int kPawnlessCapacity = 650;
  static constexpr int kPawnCapacity = 861;
  static constexpr int kHashSlots = 4096;

  explicit TablebaseState(const std::string& paths);
  ~TablebaseState();

  // The value stored for the board: WDL -2..2, or the DTZ distance for a position of WDL value
  // `wdl`. `status` is written only on failure (kFailed) or when the DTZ table holds the other
  // side to move (kOtherSide); the result is then 0.
  int ProbeTable(const Board& board, int wdl, LookupStatus* status, TableKind kind);

  void RegisterTable(const std::string& name);
  void InsertHash(MaterialTable* table, uint64_t key);
  std::string FindFile(const std::string& name, const std::string& extension) const;
  bool FileExists(const std::string& name, const std::string& extension) const {
    return !FindFile(name, extension).empty();
  }
  bool LoadTable(MaterialTable& table, const std::string& name, TableKind kind);
  // The registered table of a material key, or null.
  MaterialTable* FindTable(uint64_t key) const;
  // The table of the board's material `key` with its `kind` mapped and set up, or null when
  // there is none or it is unusable.
  MaterialTable* ReadyTable(const Board& board, uint64_t key, TableKind kind);
  // Maps and sets up the kind on its first probe, under the mutex; the kind's new LoadState.
  uint8_t LoadOnce(MaterialTable& table, const Board& board, uint64_t key, TableKind kind);
  int UsedHashSlots() const;

  // Set up once; read without locks afterwards.
  int max_pieces = 0;
  int max_dtm_pieces = 0;
  int pawnless_count = 0;
  int pawn_count = 0;
  int wdl_files = 0;
  int dtm_files = 0;
  int dtz_files = 0;

 private:
  // Held while a table kind is mapped and set up on its first probe.
  std::mutex mutex_;
  std::string paths_;
  std::vector<std::string> directories_;
  std::unique_ptr<MaterialTable[]> pawnless_;
  std::unique_ptr<MaterialTable[]> pawned_;
  std::unique_ptr<TableHashSlot[]> hash_;
};

}  // namespace tamrik::syzygy
