// BootstrapSampler: the row sample a forest tree trains on, and the rows it
// never saw (its out-of-bag rows).
//
// sample_with_oob(seed), over n rows:
//   1. Seed a SeededRng with `seed`.
//   2. Draw n row indices, each bounded_u64(n), kept in draw order: repeats
//      are expected (about 63% of the rows appear at least once).
//   3. out_of_bag lists, ascending, every row that was never drawn.
// Rows are 32-bit, the learners' row index width; a table has fewer than 2^32
// rows. The result depends only on n and the seed. The sampler holds only n:
// it is a plain value, safe to share; each call makes its own generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrune {

class BootstrapSampler {
public:
    struct Sample {
        std::vector<std::uint32_t> rows;        // n draws, in draw order
        std::vector<std::uint32_t> out_of_bag;  // never drawn, ascending
    };

    explicit BootstrapSampler(std::size_t n_rows);

    std::size_t n_rows() const { return n_rows_; }
    Sample sample_with_oob(std::uint64_t seed) const;

private:
    std::size_t n_rows_;
};

}  // namespace kestrune
