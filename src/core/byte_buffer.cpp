#include "core/byte_buffer.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kavex {

ByteBuffer::ByteBuffer(std::size_t capacity) {
    data_ = static_cast<char*>(std::malloc(capacity ? capacity : 1));
    if (!data_) throw std::bad_alloc();
    capacity_ = capacity;
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

ByteBuffer::~ByteBuffer() { release(); }

void ByteBuffer::release() noexcept {
    if (data_) OPENSSL_cleanse(data_, capacity_);
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

void ByteBuffer::grow(std::size_t capacity) {
    if (capacity <= capacity_) return;
    // A copy made by hand, so that the old room is wiped before it goes.
    ByteBuffer larger(capacity);
    if (size_) std::memcpy(larger.data_, data_, size_);
    larger.size_ = size_;
    *this = std::move(larger);
}

void ByteBuffer::shrink_to(std::size_t size) noexcept {
    if (size >= capacity_) return;
    OPENSSL_cleanse(data_ + size, capacity_ - size);
    // Shrinking keeps the block where it is; the room behind goes back to the heap.
    if (void* kept = std::realloc(data_, size ? size : 1)) data_ = static_cast<char*>(kept);
    capacity_ = size;
    if (size_ > size) size_ = size;
}

}  // namespace kavex
