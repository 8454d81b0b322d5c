// Fills the slider tables once for the whole test binary, as the program's start-up does.
#include <gtest/gtest.h>

#include "chess/bitboard.h"

namespace tamrik {
namespace {

class AttackTablesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { InitializeMagicAttackTables(); }
};

const ::testing::Environment* const kAttackTables =
    ::testing::AddGlobalTestEnvironment(new AttackTablesEnvironment);

}  // namespace
}  // namespace tamrik
