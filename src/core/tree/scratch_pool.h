// ScratchPool: reusable scratch objects for tasks that run in parallel.
//
// Parallel tasks are indexed by candidate, not by thread, so a task cannot
// own per-thread buffers; instead it borrows one from the pool for its
// duration and gives it back. The pool creates a new object only when every
// existing one is borrowed, so it holds at most as many as ran at once.
// Scratch never affects a result (every task overwrites what it reads), so
// which object a task receives does not matter.
// Thread-safe: borrowing and returning take a mutex; tasks are coarse.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace kestrune {

template <class T>
class ScratchPool {
public:
    class Borrowed {
    public:
        Borrowed(ScratchPool& pool, std::unique_ptr<T> object) : pool_(&pool), object_(std::move(object)) {}
        Borrowed(const Borrowed&) = delete;
        Borrowed& operator=(const Borrowed&) = delete;
        ~Borrowed() { pool_->give_back(std::move(object_)); }
        T& operator*() const { return *object_; }
        T* operator->() const { return object_.get(); }

    private:
        ScratchPool* pool_;
        std::unique_ptr<T> object_;
    };

    Borrowed borrow() {
        std::unique_ptr<T> object;
        {
            const std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                object = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!object) object = std::make_unique<T>();
        return Borrowed(*this, std::move(object));
    }

private:
    void give_back(std::unique_ptr<T> object) {
        const std::lock_guard lock(mutex_);
        free_.push_back(std::move(object));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<T>> free_;
};

}  // namespace kestrune
