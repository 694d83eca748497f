// One owner per handle: a move-only wrapper whose traits know the close function and the empty
// value (and, where a handle type has two "no handle" values, which values count as empty), and
// a scope guard for rollbacks that a later success dismisses.
#pragma once

#include <windows.h>
#include <utility>

template <typename traits>
class owned {
  static bool is_empty(typename traits::value_type value) noexcept {
    if constexpr (requires { traits::is_empty(value); })
      return traits::is_empty(value);
    else
      return value == traits::empty();
  }

public:
  using value_type = typename traits::value_type;

  owned() noexcept : value_(traits::empty()) {}
  explicit owned(value_type value) noexcept : value_(value) {}
  owned(owned &&other) noexcept : value_(other.release()) {}
  owned &operator=(owned &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  owned(const owned &) = delete;
  owned &operator=(const owned &) = delete;
  ~owned() { reset(); }

  value_type get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return !is_empty(value_); }
  value_type release() noexcept { return std::exchange(value_, traits::empty()); }
  void reset(value_type value = traits::empty()) noexcept {
    value_type old = std::exchange(value_, value);
    if (!is_empty(old)) traits::close(old);
  }
  // For APIs that return the handle through an out parameter.
  value_type *put() noexcept {
    reset();
    return &value_;
  }

private:
  value_type value_;
};

struct handle_traits {
  using value_type = HANDLE;
  static HANDLE empty() noexcept { return nullptr; }
  static void close(HANDLE h) noexcept { CloseHandle(h); }
};
// CreateFile and the tool-help snapshots use INVALID_HANDLE_VALUE for "no handle", other calls
// and the record's fields null: a file owner takes either as empty.
struct file_traits {
  using value_type = HANDLE;
  static HANDLE empty() noexcept { return INVALID_HANDLE_VALUE; }
  static bool is_empty(HANDLE h) noexcept { return h == INVALID_HANDLE_VALUE || h == nullptr; }
  static void close(HANDLE h) noexcept { CloseHandle(h); }
};
struct service_traits {
  using value_type = SC_HANDLE;
  static SC_HANDLE empty() noexcept { return nullptr; }
  static void close(SC_HANDLE h) noexcept { CloseServiceHandle(h); }
};
struct key_traits {
  using value_type = HKEY;
  static HKEY empty() noexcept { return nullptr; }
  static void close(HKEY h) noexcept { RegCloseKey(h); }
};
// A FindFirstFile search, ended with FindClose.
struct find_traits {
  using value_type = HANDLE;
  static HANDLE empty() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) noexcept { FindClose(h); }
};
struct heap_traits {
  using value_type = void *;
  static void *empty() noexcept { return nullptr; }
  static void close(void *p) noexcept { HeapFree(GetProcessHeap(), 0, p); }
};

using owned_handle = owned<handle_traits>;
using owned_file = owned<file_traits>;
using owned_service = owned<service_traits>;
using owned_key = owned<key_traits>;
using owned_find = owned<find_traits>;

// A heap block of T from the process heap, freed with HeapFree.
template <typename T>
class heap_ptr {
public:
  heap_ptr() noexcept = default;
  explicit heap_ptr(T *p) noexcept : block_(p) {}
  T *get() const noexcept { return static_cast<T *>(block_.get()); }
  T *release() noexcept { return static_cast<T *>(block_.release()); }
  void reset(T *p = nullptr) noexcept { block_.reset(p); }
  explicit operator bool() const noexcept { return static_cast<bool>(block_); }

private:
  owned<heap_traits> block_;
};

// Runs the rollback when the scope ends, unless dismiss() was called first.
template <typename F>
class scope_guard {
public:
  explicit scope_guard(F f) noexcept : f_(std::move(f)) {}
  scope_guard(const scope_guard &) = delete;
  scope_guard &operator=(const scope_guard &) = delete;
  ~scope_guard() {
    if (active_) f_();
  }
  void dismiss() noexcept { active_ = false; }

private:
  F f_;
  bool active_ = true;
};

// Holds a critical section from the guard's making to the end of its scope.
class [[nodiscard]] section_guard {
public:
  explicit section_guard(CRITICAL_SECTION *section) noexcept : section_(section) { EnterCriticalSection(section_); }
  ~section_guard() { LeaveCriticalSection(section_); }
  section_guard(const section_guard &) = delete;
  section_guard &operator=(const section_guard &) = delete;

private:
  CRITICAL_SECTION *section_;
};

// A critical section owned by whatever holds it: made with its owner, deleted with it.
class critical_lock {
public:
  critical_lock() noexcept { InitializeCriticalSection(&section_); }
  ~critical_lock() { DeleteCriticalSection(&section_); }
  critical_lock(const critical_lock &) = delete;
  critical_lock &operator=(const critical_lock &) = delete;
  [[nodiscard]] section_guard lock() noexcept { return section_guard(&section_); }
  // For the calls that take the section itself (SleepConditionVariableCS).
  CRITICAL_SECTION *native() noexcept { return &section_; }

private:
  CRITICAL_SECTION section_;
};

// Zero-filled allocation from the process heap, as the record and the list functions use.
inline void *heap_alloc_zero(size_t bytes) noexcept { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes); }
inline void heap_free(void *p) noexcept {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}
