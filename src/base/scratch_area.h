// ScratchArea: a work area for copies and cipher passes that grows to the largest size
// asked of it and is kept, so a session reuses it for every frame instead of allocating
// one per call. Its bytes are never zero-filled: every user writes before it reads.
// Owned by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

namespace veld {

class ScratchArea final {
 public:
  // At least `bytes` bytes (1 for 0), or null when memory is exhausted (the area held
  // before stays). The content of an area that grew is undefined.
  uint8_t* Get(int64_t bytes) {
    if (bytes < 1) bytes = 1;
    if (bytes > size_) {
      std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
      if (!grown) return nullptr;
      bytes_ = std::move(grown);
      size_ = bytes;
    }
    return bytes_.get();
  }
  int64_t size() const { return size_; }
  // Frees the area.
  void Release() {
    bytes_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  int64_t size_ = 0;
};

}  // namespace veld
