// Times the per-child search formulas in nanoseconds per call, on plain values as the
// selection calls them. Run: build/release/search_formulas_bench
#include <chrono>
#include <cstdio>
#include <vector>

#include "mcts/search_settings.h"

namespace tamrik {
namespace {

// Measures formulas over 4096 generated children, passing through the whole list 20000 times per
// formula. The same values are used twice: as plain structs for the formulas of the settings, and
// copied into nodes for the child views. The generator starts from a fixed seed, so every run
// times the same inputs.
struct Child {
  float wl, d, visited_policy;
  uint32_t n;
};

// The sum of all results is printed as a checksum, which makes the calls count as used and keeps
// the compiler from removing them. The time is divided by rounds * items, here 20000 * 4096 =
// 81,920,000 calls, so `items` must not be empty.
template <typename Item, typename F>
void Time(const char* name, const std::vector<Item>& items, int rounds, F formula) {
  float sum = 0.0f;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const Item& item : items) sum += formula(item);
  }
  const auto end = std::chrono::steady_clock::now();
  const double ns = std::chrono::duration<double, std::nano>(end - start).count();
  std::printf("%-28s %6.2f ns per call (checksum %g)\n", name,
              ns / (static_cast<double>(rounds) * items.size()), sum);
}

}  // namespace
}  // namespace tamrik

int main() {
  using namespace tamrik;
  OptionsParser parser;
  SearchSettings::RegisterOptions(parser);
  const SearchSettings settings(parser.ValuesFor(""));
  std::vector<Child> children(4096);
  uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    // The upper 24 bits divided by 2^24 give a value from 0 up to but not including 1, which a
    // float holds exactly.
    return static_cast<float>(seed >> 8) / 16777216.0f;
  };
  for (Child& c : children) {
    c.d = next() * 0.5f;
    // d has to be drawn first, as it limits wl: with d = 0.4, wl stays between -0.6 and 0.6.
    c.wl = (next() * 2.0f - 1.0f) * (1.0f - c.d);
    c.visited_policy = next();
    c.n = static_cast<uint32_t>(next() * 100000.0f);
  }
  const int rounds = 20000;
  Time("Cpuct", children, rounds, [&](const Child& c) { return settings.Cpuct(c.n, false); });
  Time("FirstPlayValue (reduction)", children, rounds, [&](const Child& c) {
    return settings.FirstPlayValue(c.wl, c.d, c.visited_policy, false, 0.0f);
  });
  // Child views over nodes with the same values, as the selection walks them.
  std::vector<Node> nodes(children.size());
  std::vector<Edge> edges(children.size());
  std::vector<ChildView> views;
  for (size_t i = 0; i < children.size(); ++i) {
    nodes[i].wl = children[i].wl;
    nodes[i].d = children[i].d;
    nodes[i].n = children[i].n;
    // The views are built from addresses of elements, so `nodes` and `edges` must keep their size
    // while the views are in use.
    views.emplace_back(&edges[i], &nodes[i]);
  }
  Time("ChildView::Value", views, rounds,
       [&](const ChildView& view) { return view.Value(-1.0f, 0.1f, false); });
  Time("ChildView::Value (logit)", views, rounds,
       [&](const ChildView& view) { return view.Value(-1.0f, 0.1f, true); });
  Time("FastAtanh", children, rounds, [&](const Child& c) { return FastAtanh(c.wl); });
}
