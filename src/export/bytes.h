// Byte buffers that are not cleared when they grow: every byte the export
// reads from one it has written first, and a page never written is never
// made resident.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

/// An allocator whose resize() leaves new bytes as they come.
template <typename T>
struct UnclearedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnclearedAllocator<U>;
  };
  UnclearedAllocator() = default;
  template <typename U>
  UnclearedAllocator(const UnclearedAllocator<U> &) noexcept {}
  template <typename U>
  void construct(U *p) noexcept {
    ::new (static_cast<void *>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};

using Bytes = std::vector<unsigned char, UnclearedAllocator<unsigned char>>;
