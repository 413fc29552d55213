// Per-thread pools of fixed-size blocks, and what a connection keeps in them while it serves a request.
//
// A connection holds its read buffer, its body piece and its parser and
// serializer only while a request is on its way; between requests they go
// back to the serving thread's pool, so an idle connection costs little
// and a busy thread reuses warm blocks instead of asking the heap for
// each request.  A block may come back on another thread than the one it
// was taken on (a connection may end on the disk pool): it then joins that
// thread's pool.  Nothing here is shared between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace mossgate {

// Blocks of Bytes bytes (aligned for any standard type); each thread keeps
// up to Kept of them for its next requests and gives the rest back to the heap.
template <size_t Bytes, size_t Kept>
class BlockPool {
public:
    static constexpr size_t blockBytes = Bytes;

    // A block, the calling thread's spare one if it has any; throws std::bad_alloc.
    static void *take()
    {
        Spares &spares = local();
        if (spares.count == 0) {
            return ::operator new(Bytes);
        }
        return spares.blocks[--spares.count];
    }

    // Takes block (from take(), of any thread) back; null is ignored.
    static void give(void *block) noexcept
    {
        if (block == nullptr) {
            return;
        }
        Spares &spares = local();
        if (spares.count < Kept) {
            spares.blocks[spares.count++] = block;
        } else {
            ::operator delete(block);
        }
    }

private:
    struct Spares {
        void *blocks[Kept];
        size_t count = 0;

        ~Spares()
        {
            while (count > 0) {
                ::operator delete(blocks[--count]);
            }
        }
    };

    static Spares &local()
    {
        thread_local Spares spares;
        return spares;
    }
};

// Gives a block of Pool back when its owner lets go of it.
template <class Pool>
struct GiveBack {
    void operator()(char *block) const noexcept { Pool::give(block); }
};

// A block of Pool owned alone.
template <class Pool>
using PooledBlock = std::unique_ptr<char, GiveBack<Pool>>;

template <class Pool>
PooledBlock<Pool> takeBlock()
{
    return PooledBlock<Pool>(static_cast<char *>(Pool::take()));
}

// An allocator for a dynamic buffer: requests of exactly Pool's block size
// come from the pool, any other size from the heap.
template <class T, class Pool>
struct PoolAllocator {
    static_assert(sizeof(T) == 1, "a byte buffer's allocator");
    using value_type = T;
    template <class U>
    struct rebind {
        using other = PoolAllocator<U, Pool>;
    };

    PoolAllocator() = default;
    template <class U>
    PoolAllocator(const PoolAllocator<U, Pool> &) noexcept
    {}

    T *allocate(size_t n)
    {
        return static_cast<T *>(n == Pool::blockBytes ? Pool::take() : ::operator new(n));
    }

    void deallocate(T *p, size_t n) noexcept
    {
        if (n == Pool::blockBytes) {
            Pool::give(p);
        } else {
            ::operator delete(p);
        }
    }

    template <class U>
    bool operator==(const PoolAllocator<U, Pool> &) const noexcept
    {
        return true;
    }
};

// Like std::optional<T>, but the value lives in a pooled block while it is
// there, so an empty one costs one pointer.
template <class T, size_t Kept = 32>
class Pooled {
public:
    using Pool = BlockPool<sizeof(T), Kept>;
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    Pooled() = default;
    Pooled(const Pooled &) = delete;
    Pooled &operator=(const Pooled &) = delete;
    ~Pooled() { reset(); }

    // Destroys any value, then makes one from args; throws what T's constructor or the heap throws.
    template <class... Args>
    T &emplace(Args &&...args)
    {
        reset();
        void *block = Pool::take();
        try {
            value_ = ::new (block) T(std::forward<Args>(args)...);
        } catch (...) {
            Pool::give(block);
            throw;
        }
        return *value_;
    }

    void reset() noexcept
    {
        if (value_ != nullptr) {
            value_->~T();
            Pool::give(value_);
            value_ = nullptr;
        }
    }

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return value_ != nullptr; }
    T *operator->() const noexcept { return value_; }
    T &operator*() const noexcept { return *value_; }

private:
    T *value_ = nullptr;
};

}  // namespace mossgate
