# Plays one game in Scid's "serious game" mode, with pondering on, against a scripted player.
#
#   Xvfb :37 & DISPLAY=:37 HOME=$(mktemp -d) tkscid tools/scid_ponder_game.tcl \
#       ENGINE "ENGINE_ARGS" PLIES PGN_OUT
#
# ENGINE_ARGS should include --logfile=FILE: that log is what tools/uci_log_check.py reads.
# The engine plays black with 60 s + 1 s a move. The scripted player moves after a pause of
# 0.2-1.5 s, taking the engine's ponder move about one time in three (a ponderhit) and a random
# legal move otherwise (a ponder miss: Scid then sends "stop", "isready", "position", "go").
# Scid's own code sends every command; the script only plays white's moves on Scid's board.

namespace eval harness {}
lassign $::argv ::harness::engine ::harness::engineArgs ::harness::plies ::harness::pgnOut
set ::argv {}
source /usr/games/scid

set ::engines(list) [list [list vardel $::harness::engine $::harness::engineArgs . 0 0 "" 1 {}]]
set ::sergame::engineListBox(0) 0
set ::sergame::engineName vardel
set ::sergame::ponder 1
set ::sergame::useBook 0
set ::sergame::isOpening 0
set ::sergame::startFromCurrent 0
set ::sergame::coachIsWatching 0
set ::sergame::timeMode timebonus
foreach side {w b} {
  set ::uci::uciInfo(${side}time3) 60000
  set ::uci::uciInfo(${side}inc3) 1000
}
expr {srand(37)}

proc finish {why} {
  puts "scid harness: $why after [sc_pos moveNumber] moves"
  catch {::sergame::abortGame}
  after 2000 {
    set f [open $::harness::pgnOut w]
    puts $f [sc_game pgn]
    close $f
    exit 0
  }
}

proc playerMove {} {
  if {![info exists ::sergame::playerColor] || [sc_pos side] ne $::sergame::playerColor} {
    after 100 playerMove
    return
  }
  set moves [sc_pos moves]
  if {[llength $moves] == 0} { finish "game over"; return }
  if {[sc_pos moveNumber] * 2 > $::harness::plies} { finish "ply limit"; return }
  after [expr {200 + int(rand() * 1300)}] {
    set ponder $::uci::uciInfo(ponder3)
    if {!($ponder ne "" && rand() < 0.35 && ![catch {sc_move addUCI $ponder}])} {
      set moves [sc_pos moves]
      sc_move addSan [lindex $moves [expr {int(rand() * [llength $moves])}]]
    }
    # What Scid's board records for a move made by hand; the ponderhit test reads it.
    set ::sergame::lastPlayerMoveUci [sc_game info previousMoveUCI]
    puts "scid harness: player [sc_game info previousMoveUCI]"
    ::notify::PosChanged -pgn
    after 100 playerMove
  }
}

after 3000 {
  after 500 playerMove
  ::sergame::play 0
}
