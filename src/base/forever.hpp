// A process-wide object that is never destroyed, for what threads still
// running at exit may use. It lives in static storage, not on the heap:
// before main an allocation that fails cannot be reported, only end the
// process in std::terminate.
#pragma once

#include <new>
#include <type_traits>

namespace ferrulink {

template <class T>
class Forever {
  // An empty container's: nothing to allocate, nothing to throw.
  static_assert(std::is_nothrow_default_constructible_v<T>);

 public:
  Forever() noexcept { ::new (static_cast<void*>(bytes_)) T(); }
  Forever(const Forever&) = delete;
  Forever& operator=(const Forever&) = delete;

  T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(bytes_)); }

 private:
  alignas(T) unsigned char bytes_[sizeof(T)];
};

}  // namespace ferrulink
