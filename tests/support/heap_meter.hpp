// What a stretch of code takes from the heap, seen through the sanitizer's allocator hooks: the
// most it held at once beyond what it started with, and all it asked for. The test programs run
// under the sanitizer; without it the meter is not available and its tests skip.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
// GCC ships no header for these.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                              void (*)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void*);
}
#endif

namespace zc::test {

class HeapMeter {
 public:
  struct Use {
    std::int64_t peak = 0;   // the most held at once beyond the start
    std::int64_t asked = 0;  // every allocation added up
  };

  static bool available() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
  }

  // Meant for code on one thread; other threads' allocations meanwhile count too.
  template <class F>
  static Use of(F&& f) {
#if defined(__SANITIZE_ADDRESS__)
    static const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    (void)installed;
#endif
    now().store(0);
    peak().store(0);
    asked().store(0);
    on().store(true);
    f();
    on().store(false);
    return {peak().load(), asked().load()};
  }

 private:
  static std::atomic<bool>& on() {
    static std::atomic<bool> v{false};
    return v;
  }
  static std::atomic<std::int64_t>& now() {
    static std::atomic<std::int64_t> v{0};
    return v;
  }
  static std::atomic<std::int64_t>& peak() {
    static std::atomic<std::int64_t> v{0};
    return v;
  }
  static std::atomic<std::int64_t>& asked() {
    static std::atomic<std::int64_t> v{0};
    return v;
  }
#if defined(__SANITIZE_ADDRESS__)
  static void on_malloc(const volatile void*, std::size_t size) {
    if (!on().load(std::memory_order_relaxed)) return;
    const auto n = static_cast<std::int64_t>(size);
    asked().fetch_add(n);
    const std::int64_t held = now().fetch_add(n) + n;
    std::int64_t p = peak().load();
    while (held > p && !peak().compare_exchange_weak(p, held)) {
    }
  }
  static void on_free(const volatile void* ptr) {
    if (!ptr || !on().load(std::memory_order_relaxed)) return;
    now().fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(ptr)));
  }
#endif
};

}  // namespace zc::test
