#pragma once
// Bytes in an allocation of their own whose room can be given back from its
// end without a copy: a large file worked on where it stands (a backup
// decoded and opened in place) returns what the work freed before the next
// large allocation. The whole room is overwritten with zero bytes when it
// shrinks or goes, as it may have held a secret.

#include <cstddef>

namespace kavex {

class ByteBuffer {
public:
    ByteBuffer() noexcept = default;
    // Room for `capacity` bytes, none of them in use (std::bad_alloc when there is none).
    explicit ByteBuffer(std::size_t capacity);
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();

    [[nodiscard]] char* data() noexcept { return data_; }
    [[nodiscard]] const char* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    // Bytes written into the room count from here on (at most the capacity).
    void set_size(std::size_t size) noexcept { size_ = size < capacity_ ? size : capacity_; }
    // More room, the bytes in use kept.
    void grow(std::size_t capacity);
    // Keeps the first `size` bytes and gives the rest of the room back, wiped.
    void shrink_to(std::size_t size) noexcept;

private:
    void release() noexcept;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace kavex
