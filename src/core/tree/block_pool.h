// BlockPool: reuse of per-node histogram blocks across the nodes of one tree.
//
// Depth-first growth needs only the blocks on the current path (about depth +
// 1), so blocks handed back by finished nodes are leased again instead of
// being allocated per node. A Lease returns its block to the pool when it is
// reset or destroyed. A pool belongs to one grower and is not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace kestrune {

template <class Block, class Layout>
class BlockPool {
public:
    class Lease {
    public:
        Lease() = default;
        Lease(BlockPool* pool, std::unique_ptr<Block> block) : pool_(pool), block_(std::move(block)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                reset();
                pool_ = other.pool_;
                block_ = std::move(other.block_);
            }
            return *this;
        }
        ~Lease() { reset(); }

        explicit operator bool() const { return block_ != nullptr; }
        Block& operator*() const { return *block_; }
        Block* operator->() const { return block_.get(); }
        // Hands the block back to the pool now.
        void reset() {
            if (block_) pool_->free_.push_back(std::move(block_));
        }

    private:
        BlockPool* pool_ = nullptr;
        std::unique_ptr<Block> block_;
    };

    explicit BlockPool(const Layout& layout) : layout_(&layout) {}
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // A block with unspecified contents (a build overwrites every cell).
    Lease acquire() {
        if (free_.empty()) {
            ++created_;
            return Lease(this, std::make_unique<Block>(*layout_));
        }
        auto block = std::move(free_.back());
        free_.pop_back();
        return Lease(this, std::move(block));
    }
    std::size_t blocks_created() const { return created_; }
    // Blocks currently leased out.
    std::size_t blocks_in_use() const { return created_ - free_.size(); }

private:
    const Layout* layout_;
    std::vector<std::unique_ptr<Block>> free_;
    std::size_t created_ = 0;
};

}  // namespace kestrune
