// Directions in a grid of cubes over the unit vectors, so that the directions within a given
// angle of one are found among those of its 27 neighbouring cubes instead of among all: what keeps
// a position with thousands of distinct normals from taking quadratic time. Internal; not
// installed.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace modelopt::detail {

class DirectionGrid {
 public:
  // Starts an empty grid for directions that are to be found within `degrees` (0 to 90) of one
  // another, with room for `count` of them. The cubes' edge is the chord of that angle with a
  // margin for the rounding of the comparisons, so that two directions within it always lie in
  // neighbouring cubes. Keeps its storage from earlier use.
  void Reset(double degrees, std::uint32_t count) {
    const double radians = (degrees * (1.0 + 1e-6) + 1e-6) * (3.14159265358979323846 / 180.0);
    edge_ = 2.0 * std::sin(0.5 * radians) + 1e-6;
    bits_ = 4;
    while ((std::uint32_t{1} << bits_) < 2 * count) ++bits_;
    table_.assign(std::size_t{1} << bits_, Entry{0, kEmpty});
    next_.clear();
  }

  // Adds the next direction (numbered 0, 1, 2, ... in turn), (x, y, z) of any non-zero finite
  // length; at most `count` of them.
  void Insert(double x, double y, double z) {
    const Cell c = CellOf(x, y, z);
    const std::uint64_t key = Key(c.i, c.j, c.k);
    Entry& e = Find(key);
    const auto id = static_cast<std::uint32_t>(next_.size());
    next_.push_back(e.head);
    e = {key, id};
  }

  // Calls visit(id) for every direction in the 27 cubes around (x, y, z), in no particular order,
  // until it returns false.
  template <class Visit>
  void ForNear(double x, double y, double z, Visit&& visit) {
    const Cell c = CellOf(x, y, z);
    for (std::int64_t di = -1; di <= 1; ++di)
      for (std::int64_t dj = -1; dj <= 1; ++dj)
        for (std::int64_t dk = -1; dk <= 1; ++dk) {
          const std::uint64_t key = Key(c.i + di, c.j + dj, c.k + dk);
          const Entry& e = Find(key);
          for (std::uint32_t id = e.head; id != kEmpty; id = next_[id])
            if (!visit(id)) return;
        }
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Entry {
    std::uint64_t key;
    std::uint32_t head;  // the latest direction in the cube; kEmpty: a free entry
  };
  struct Cell {
    std::int64_t i, j, k;
  };

  Cell CellOf(double x, double y, double z) const {
    const double scale = 1.0 / (std::sqrt(x * x + y * y + z * z) * edge_);
    return {static_cast<std::int64_t>(std::floor(x * scale)), static_cast<std::int64_t>(std::floor(y * scale)),
            static_cast<std::int64_t>(std::floor(z * scale))};
  }
  // cube indices lie within +-(1 / edge + 1) < 2^21 in each axis
  static std::uint64_t Key(std::int64_t i, std::int64_t j, std::int64_t k) {
    constexpr std::int64_t kBias = std::int64_t{1} << 21;
    return static_cast<std::uint64_t>(i + kBias) << 44 | static_cast<std::uint64_t>(j + kBias) << 22 |
           static_cast<std::uint64_t>(k + kBias);
  }
  Entry& Find(std::uint64_t key) {
    const std::size_t mask = (std::size_t{1} << bits_) - 1;
    std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - bits_));
    while (table_[at].head != kEmpty && table_[at].key != key) at = (at + 1) & mask;
    return table_[at];
  }

  double edge_ = 1.0;
  std::uint32_t bits_ = 4;
  std::vector<Entry> table_;
  std::vector<std::uint32_t> next_;  // per direction, the one before it in its cube
};

}  // namespace modelopt::detail
