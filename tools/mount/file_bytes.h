// The bytes of a file being written: anonymous memory that grows by doubling through
// mremap, so growing moves page tables instead of copying bytes (a file near 2 GiB never
// needs twice its size), and memory a write is about to fill is left untouched. Large
// buffers ask for huge pages: a page fault per 4 KiB would cost more than the copy.
#ifndef VREL_MOUNT_FILE_BYTES_H
#define VREL_MOUNT_FILE_BYTES_H

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "wire/huge_pages.h"

namespace vrel::mount {

class FileBytes {
public:
    FileBytes() = default;
    ~FileBytes() { unmap(); }
    FileBytes(FileBytes &&other) noexcept { *this = std::move(other); }
    FileBytes &operator=(FileBytes &&other) noexcept {
        if (this != &other) {
            unmap();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    FileBytes(const FileBytes &) = delete;
    FileBytes &operator=(const FileBytes &) = delete;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return capacity_; }
    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    void clear() { size_ = 0; }

    // Makes the file n bytes long; bytes past the old end read as zeros. Throws
    // std::bad_alloc when memory runs out, changing nothing.
    void resize(size_t n) {
        reserve(n);
        if (n > size_) std::memset(data_ + size_, 0, n - size_);
        size_ = n;
    }
    // Room for a write of [offset, end): a gap between the old end and offset reads as
    // zeros, the written range itself is left for the caller to fill.
    void prepareWrite(size_t offset, size_t end) {
        reserve(end);
        if (offset > size_) std::memset(data_ + size_, 0, offset - size_);
        if (end > size_) size_ = end;
    }
    // Gives the whole pages of [offset, offset + count) back to the system: their bytes
    // are gone (they read as zeros), the size stays.
    void discard(size_t offset, size_t count) {
        const size_t from = (offset + kPage - 1) / kPage * kPage;
        const size_t to = (offset + count) / kPage * kPage;
        if (to > from) madvise(data_ + from, to - from, MADV_DONTNEED);
    }

private:
    static constexpr size_t kPage = 4096;

    void reserve(size_t n) {
        if (n <= capacity_) return;
        size_t room = capacity_ == 0 ? 64 * 1024 : capacity_;
        while (room < n) room *= 2;
        void *p = data_ == nullptr ? mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : mremap(data_, capacity_, room, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
        if (room >= vrel::wire::kHugePage) vrel::wire::adviseHugePages(p, room);
        data_ = static_cast<uint8_t *>(p);
        capacity_ = room;
    }
    void unmap() {
        if (data_ != nullptr) munmap(data_, capacity_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace vrel::mount

#endif
