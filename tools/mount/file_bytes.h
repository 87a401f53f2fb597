// The bytes of a file being written: a buffer that grows by doubling and leaves memory
// that a write is about to fill untouched, so a 256 MiB copy is not zeroed first. Large
// buffers ask for huge pages: a page fault per 4 KiB would cost more than the copy.
#ifndef VREL_MOUNT_FILE_BYTES_H
#define VREL_MOUNT_FILE_BYTES_H

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace vrel::mount {

class FileBytes {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return capacity_; }
    uint8_t *data() { return data_.get(); }
    const uint8_t *data() const { return data_.get(); }
    void clear() { size_ = 0; }

    // Makes the file n bytes long; bytes past the old end read as zeros. Throws
    // std::bad_alloc when memory runs out, changing nothing.
    void resize(size_t n) {
        reserve(n);
        if (n > size_) std::memset(data_.get() + size_, 0, n - size_);
        size_ = n;
    }
    // Room for a write of [offset, end): a gap between the old end and offset reads as
    // zeros, the written range itself is left for the caller to fill.
    void prepareWrite(size_t offset, size_t end) {
        reserve(end);
        if (offset > size_) std::memset(data_.get() + size_, 0, offset - size_);
        if (end > size_) size_ = end;
    }

private:
    void reserve(size_t n) {
        if (n <= capacity_) return;
        size_t room = capacity_ == 0 ? 64 * 1024 : capacity_;
        while (room < n) room *= 2;
        Memory grown(allocate(room));
        if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = room;
    }

    static constexpr size_t kHugePage = size_t{2} << 20;
    struct Release {
        void operator()(uint8_t *p) const { std::free(p); }
    };
    using Memory = std::unique_ptr<uint8_t, Release>;

    static uint8_t *allocate(size_t n) {
        void *p = nullptr;
        if (n >= kHugePage && n % kHugePage == 0) {
            p = std::aligned_alloc(kHugePage, n);
            if (p != nullptr) madvise(p, n, MADV_HUGEPAGE);
        } else {
            p = std::malloc(n);
        }
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<uint8_t *>(p);
    }

    Memory data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace vrel::mount

#endif
