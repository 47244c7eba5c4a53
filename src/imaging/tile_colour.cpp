/*
 * Evens out colour between overlapping tiles by comparing what two neighbours painted in their
 * shared area. The plan yields neighbour pairs, each usable pair two patch means, and those means
 * one equation on the difference of two tile offsets. Connected groups of equations are solved
 * separately, and the offsets are then clamped, re-centred, scaled and added to the pixels. The
 * seam measure reads the same kind of patch means. Offsets are indexed by a tile's position in the
 * plan, while pixels are looked up by tile name.
 */
#include "imaging/tile_colour.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "core/assert.hpp"
#include "imaging/tile_stitching.hpp"

namespace tessary::imaging {

namespace {

using image_io::PixelArray;

constexpr double OFFSET_LIMIT = 0.08 * 255.0;

// A shared output rectangle of two neighbours, end-exclusive.
struct Shared {
  std::int64_t x0 = 0;
  std::int64_t y0 = 0;
  std::int64_t x1 = 0;
  std::int64_t y1 = 0;
};

// `a` and `b` index the plan's tiles, `a` being the left or upper one; `area` is in output
// coordinates, not in either tile's own pixels.
struct NeighbourPair {
  std::size_t a = 0;
  std::size_t b = 0;
  Shared area;
};

// Each tile with its right neighbour and then its lower one, where their
// output rectangles share a non-empty area.
std::vector<NeighbourPair> neighbour_pairs(const TilePlan& plan) {
  std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> at;
  for (std::size_t i = 0; i < plan.tiles.size(); ++i) at.emplace(std::pair{plan.tiles[i].row, plan.tiles[i].column}, i);
  std::vector<NeighbourPair> pairs;
  for (std::size_t i = 0; i < plan.tiles.size(); ++i) {
    const TileRecord& a = plan.tiles[i];
    for (const auto& cell : {std::pair{a.row, a.column + 1}, std::pair{a.row + 1, a.column}}) {
      const auto found = at.find(cell);
      if (found == at.end()) continue;
      const TileRecord& b = plan.tiles[found->second];
      const Shared area{std::max(a.out_x0, b.out_x0), std::max(a.out_y0, b.out_y0), std::min(a.out_x1, b.out_x1),
                        std::min(a.out_y1, b.out_y1)};
      if (area.x1 > area.x0 && area.y1 > area.y0) pairs.push_back({i, found->second, area});
    }
  }
  return pairs;
}

// The mean B, G, R of the shared area inside one tile, its window scaled to
// a tile that came back smaller than its valid area; nothing when the window
// is empty once clipped to the tile.
std::optional<ColourOffset> overlap_patch_mean(const PixelArray& pixels, const TileRecord& tile, const Shared& area) {
  const double valid_w = static_cast<double>(std::max<std::int64_t>(1, tile.valid_width()));
  const double valid_h = static_cast<double>(std::max<std::int64_t>(1, tile.valid_height()));
  // A tile 256 wide for a valid width of 512 gives 0.5; the min keeps a tile wider than its valid
  // area at 1.
  const double sx = std::min<double>(pixels.width(), static_cast<double>(tile.valid_width())) / valid_w;
  const double sy = std::min<double>(pixels.height(), static_cast<double>(tile.valid_height())) / valid_h;
  const auto x0 = static_cast<std::int64_t>(static_cast<double>(area.x0 - tile.out_x0) * sx);
  const auto y0 = static_cast<std::int64_t>(static_cast<double>(area.y0 - tile.out_y0) * sy);
  // Keeps at least one column after truncation: at scale 0.5, offsets 2 and 3 both truncate to 1,
  // and the end is raised to 2.
  const std::int64_t x1 = std::max(x0 + 1, static_cast<std::int64_t>(static_cast<double>(area.x1 - tile.out_x0) * sx));
  const std::int64_t y1 = std::max(y0 + 1, static_cast<std::int64_t>(static_cast<double>(area.y1 - tile.out_y0) * sy));
  const std::int64_t cx0 = std::clamp<std::int64_t>(x0, 0, pixels.width());
  const std::int64_t cx1 = std::clamp<std::int64_t>(x1, 0, pixels.width());
  const std::int64_t cy0 = std::clamp<std::int64_t>(y0, 0, pixels.height());
  const std::int64_t cy1 = std::clamp<std::int64_t>(y1, 0, pixels.height());
  if (cx1 <= cx0 || cy1 <= cy0) return std::nullopt;
  ColourOffset sums{};
  for (std::int64_t y = cy0; y < cy1; ++y) {
    std::array<std::uint64_t, 3> row{};
    if (pixels.bit_depth() == 16) {
      const std::uint16_t* samples = pixels.data16() + (y * pixels.width() + cx0) * 4;
      for (std::int64_t x = 0; x < cx1 - cx0; ++x) {
        // High byte only, so 16-bit and 8-bit tiles compare on one scale: 65535 counts as 255.
        for (int c = 0; c < 3; ++c) row[c] += samples[4 * x + c] >> 8;
      }
    } else {
      const std::uint8_t* samples = pixels.row(static_cast<int>(y)) + cx0 * 4;
      for (std::int64_t x = 0; x < cx1 - cx0; ++x) {
        for (int c = 0; c < 3; ++c) row[c] += samples[4 * x + c];
      }
    }
    for (int c = 0; c < 3; ++c) sums[c] += static_cast<double>(row[c]);
  }
  const double count = static_cast<double>((cx1 - cx0) * (cy1 - cy0));
  for (double& s : sums) s /= count;
  return sums;
}

struct PatchPair {
  ColourOffset a{};
  ColourOffset b{};
  std::size_t ia = 0;
  std::size_t ib = 0;
};

// The patch means of every neighbour pair whose two tiles are present and
// whose two patches are non-empty.
std::vector<PatchPair> patch_pairs(const TileSet& tiles, const TilePlan& plan) {
  std::vector<PatchPair> out;
  for (const NeighbourPair& pair : neighbour_pairs(plan)) {
    const PixelArray* a = tiles.find(plan.tiles[pair.a].name);
    const PixelArray* b = tiles.find(plan.tiles[pair.b].name);
    // A tile absent from the set yields no equation, which can split its neighbours into separate
    // groups.
    if (a == nullptr || b == nullptr) continue;
    const auto mean_a = overlap_patch_mean(*a, plan.tiles[pair.a], pair.area);
    const auto mean_b = overlap_patch_mean(*b, plan.tiles[pair.b], pair.area);
    if (!mean_a || !mean_b) continue;
    out.push_back({*mean_a, *mean_b, pair.a, pair.b});
  }
  return out;
}

// Union-find over tile indices.
std::size_t root_of(std::vector<std::size_t>& parent, std::size_t i) {
  while (parent[i] != i) {
    // Path halving: each visited node is pointed at its grandparent, which shortens later walks
    // without changing any root.
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

// Solves the grounded Laplacian of one connected group by a banded Cholesky
// factorisation and returns the offsets re-centred on zero.
void solve_group(const std::vector<std::size_t>& members, const std::vector<OffsetEquation>& equations,
                 const std::vector<std::size_t>& group_of_equation, std::size_t group,
                 std::vector<ColourOffset>& offsets) {
  // The caller passes groups of two or more, so `m` below is at least 1. With two tiles and a
  // target of 10, the one unknown solves to 10, the mean over both tiles is 5, and the offsets
  // become -5 and +5.
  const std::size_t k = members.size();
  std::vector<std::ptrdiff_t> local(offsets.size(), -1);
  for (std::size_t i = 0; i < k; ++i) local[members[i]] = static_cast<std::ptrdiff_t>(i);
  // Unknowns 1..k-1 of the group; member 0 is grounded at zero.
  const std::size_t m = k - 1;
  // Widest gap between two members that share an equation. With 20 tiles listed row by row, 5 to a
  // row, it is 5, so the matrix needs 19 x 6 entries instead of 19 x 19.
  std::size_t band = 0;
  for (std::size_t e = 0; e < equations.size(); ++e) {
    if (group_of_equation[e] != group) continue;
    const auto d = std::abs(local[equations[e].a] - local[equations[e].b]);
    band = std::max(band, static_cast<std::size_t>(d));
  }
  const std::size_t width = band + 1;
  // g(i, j) for j in [i - band, i], stored at i * width + (j + band - i).
  std::vector<double> g(m * width, 0.0);
  std::vector<ColourOffset> rhs(m, ColourOffset{});
  // Valid only for j from i - band to i: a column outside that range falls into another row's
  // storage or off the array.
  auto at = [&](std::size_t i, std::size_t j) -> double& { return g[i * width + (j + band - i)]; };
  for (std::size_t e = 0; e < equations.size(); ++e) {
    if (group_of_equation[e] != group) continue;
    const OffsetEquation& eq = equations[e];
    const auto la = static_cast<std::size_t>(local[eq.a]);
    const auto lb = static_cast<std::size_t>(local[eq.b]);
    // Normal equations of offset b - offset a = target: each end gains 1 on the diagonal, the
    // target enters with minus for a and plus for b, and terms of the grounded member are dropped
    // because its offset is 0.
    if (la > 0) {
      at(la - 1, la - 1) += 1.0;
      for (int c = 0; c < 3; ++c) rhs[la - 1][c] -= eq.target[c];
    }
    if (lb > 0) {
      at(lb - 1, lb - 1) += 1.0;
      for (int c = 0; c < 3; ++c) rhs[lb - 1][c] += eq.target[c];
    }
    if (la > 0 && lb > 0) {
      at(std::max(la, lb) - 1, std::min(la, lb) - 1) -= 1.0;
    }
  }
  // Factorise in place: g becomes the lower Cholesky factor.
  for (std::size_t i = 0; i < m; ++i) {
    // Entries left of the band are zero and stay zero in the factor, so the sums can start here.
    const std::size_t first = i >= band ? i - band : 0;
    for (std::size_t j = first; j <= i; ++j) {
      double s = at(i, j);
      const std::size_t from = std::max(first, j >= band ? j - band : 0);
      for (std::size_t q = from; q < j; ++q) s -= at(i, q) * at(j, q);
      if (i == j) {
        TESSARY_ASSERT(s > 0.0, "a grounded connected Laplacian is positive definite");
        at(i, i) = std::sqrt(s);
      } else {
        at(i, j) = s / at(j, j);
      }
    }
  }
  // Forward, then backward substitution, three channels at once.
  for (std::size_t i = 0; i < m; ++i) {
    const std::size_t first = i >= band ? i - band : 0;
    for (std::size_t q = first; q < i; ++q) {
      for (int c = 0; c < 3; ++c) rhs[i][c] -= at(i, q) * rhs[q][c];
    }
    for (int c = 0; c < 3; ++c) rhs[i][c] /= at(i, i);
  }
  // Reads the factor as its transpose, at(q, i), so row i needs the rows after it solved first;
  // testing before the decrement lets the unsigned index reach 0.
  for (std::size_t i = m; i-- > 0;) {
    const std::size_t last = std::min(m - 1, i + band);
    for (std::size_t q = i + 1; q <= last; ++q) {
      for (int c = 0; c < 3; ++c) rhs[i][c] -= at(q, i) * rhs[q][c];
    }
    for (int c = 0; c < 3; ++c) rhs[i][c] /= at(i, i);
  }
  // The minimum-norm solution is the one orthogonal to the group's constant
  // vector: re-centre on zero.
  ColourOffset mean{};
  for (std::size_t i = 0; i < m; ++i) {
    for (int c = 0; c < 3; ++c) mean[c] += rhs[i][c];
  }
  // Divides by k, not m: the grounded member counts with its 0.
  for (int c = 0; c < 3; ++c) mean[c] /= static_cast<double>(k);
  for (int c = 0; c < 3; ++c) offsets[members[0]][c] = -mean[c];
  for (std::size_t i = 0; i < m; ++i) {
    for (int c = 0; c < 3; ++c) offsets[members[i + 1]][c] = rhs[i][c] - mean[c];
  }
}

// A tile with the offset added to B, G, R, at 8 bits.
PixelArray shifted(const PixelArray& tile, const ColourOffset& offset) {
  PixelArray out = eight_bit(tile);
  const std::size_t pixels = static_cast<std::size_t>(out.width()) * out.height();
  std::uint8_t* samples = out.data();
  const float shift[3] = {static_cast<float>(offset[0]), static_cast<float>(offset[1]), static_cast<float>(offset[2])};
  for (std::size_t p = 0; p < pixels; ++p) {
    for (int c = 0; c < 3; ++c) {
      const float value = std::min(255.0f, std::max(0.0f, static_cast<float>(samples[4 * p + c]) + shift[c]));
      // The small bump keeps a sum that rounding left just under a whole level from dropping one:
      // 99.9995 becomes 100. At the top, 255.001 still truncates to 255.
      samples[4 * p + c] = static_cast<std::uint8_t>(value + 1e-3f);
    }
  }
  return out;
}

}  // namespace

std::vector<ColourOffset> minimum_norm_offsets(std::size_t tile_count, const std::vector<OffsetEquation>& equations) {
  std::vector<ColourOffset> offsets(tile_count, ColourOffset{});
  std::vector<std::size_t> parent(tile_count);
  std::iota(parent.begin(), parent.end(), 0);
  for (const auto& eq : equations) {
    TESSARY_ASSERT(eq.a < tile_count && eq.b < tile_count, "equations name tiles of the plan");
    parent[root_of(parent, eq.a)] = root_of(parent, eq.b);
  }
  std::map<std::size_t, std::vector<std::size_t>> groups;  // root -> members, ascending
  // Filled by ascending index, the order that sets each member's row in the solver and with it the
  // band width.
  for (std::size_t i = 0; i < tile_count; ++i) groups[root_of(parent, i)].push_back(i);
  std::vector<std::size_t> group_of_equation(equations.size());
  // Roots are read only after all unions are done, because a later union can replace an earlier
  // root.
  for (std::size_t e = 0; e < equations.size(); ++e) group_of_equation[e] = root_of(parent, equations[e].a);
  for (const auto& [root, members] : groups) {
    if (members.size() < 2) continue;  // an isolated tile keeps a zero offset
    solve_group(members, equations, group_of_equation, root, offsets);
  }
  return offsets;
}

TileSet align_tile_colour(const TileSet& tiles, const TilePlan& plan, double strength) {
  // A strength that is not a number aligns nothing.
  const double amount = std::isfinite(strength) ? std::clamp(strength / 100.0, 0.0, 1.0) : 0.0;
  if (amount == 0.0 || plan.tiles.size() < 2) return tiles.clone();
  std::vector<OffsetEquation> equations;
  for (const PatchPair& pair : patch_pairs(tiles, plan)) {
    OffsetEquation eq{pair.ia, pair.ib, {}};
    // If A averages 120 and B 100, the target is 20; the pair alone gets -10 and +10, and at full
    // strength both meet at 110.
    for (int c = 0; c < 3; ++c) eq.target[c] = pair.a[c] - pair.b[c];
    equations.push_back(eq);
  }
  if (equations.empty()) return tiles.clone();

  std::vector<ColourOffset> offsets = minimum_norm_offsets(plan.tiles.size(), equations);
  ColourOffset mean{};
  for (auto& offset : offsets) {
    for (int c = 0; c < 3; ++c) {
      // The clamp can unbalance the offsets, so the mean divided out below is summed after it:
      // -30, 10 and 20 become -20.4, 10 and 20, with mean 3.2, and end as -23.6, 6.8 and 16.8
      // before scaling.
      offset[c] = std::clamp(offset[c], -OFFSET_LIMIT, OFFSET_LIMIT);
      mean[c] += offset[c];
    }
  }
  for (int c = 0; c < 3; ++c) mean[c] /= static_cast<double>(offsets.size());
  TileSet out;
  for (const auto& tile : tiles) {
    const auto index = plan.index_of(tile.name);
    if (!index) {
      out.put(tile.name, tile.pixels.clone());
      continue;
    }
    ColourOffset offset = offsets[*index];
    // A plan tile without a usable neighbour holds offset 0, yet it counts in the mean and is
    // shifted by its negative.
    for (int c = 0; c < 3; ++c) offset[c] = (offset[c] - mean[c]) * amount;
    out.put(tile.name, shifted(tile.pixels, offset));
  }
  return out;
}

// Channel differences of 6, 3 and 0 make a pair count 3 levels. Each pair weighs the same,
// whatever the size of its shared area.
double seam_disagreement(const TileSet& tiles, const TilePlan& plan) {
  const std::vector<PatchPair> pairs = patch_pairs(tiles, plan);
  if (pairs.empty()) return 0.0;
  double total = 0.0;
  for (const PatchPair& pair : pairs) {
    double channels = 0.0;
    for (int c = 0; c < 3; ++c) channels += std::abs(pair.a[c] - pair.b[c]);
    total += channels / 3.0;
  }
  return total / static_cast<double>(pairs.size());
}

}  // namespace tessary::imaging
