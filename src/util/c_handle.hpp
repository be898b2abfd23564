#pragma once
// The one owner of every handle a C library hands out: CHandle<T, Destroy> holds a handle of
// type T and calls Destroy on it exactly once, when the owner goes, is reset or is assigned
// over. Nothing else frees or closes a C handle: code that owns one names a CHandle type,
//     using Pkey = util::CHandle<EVP_PKEY*, EVP_PKEY_free>;
//     using Database = util::CHandle<duckdb_database, duckdb_close>;
//
// T is the handle as the library passes it around: a pointer (EVP_PKEY*, duckdb_database), a
// plain number with an "empty" value of its own (a file descriptor, -1), or a struct held by value
// (duckdb_result, zip_error_t). Destroy is called with the handle when it takes a T, and with
// its address when it takes a T* (DuckDB's and libzip's destroy functions, which clear the
// handle they are given); what it returns is dropped, except by close().
//
// Pointer and number handles are empty when they equal Empty (nullptr, or the value given);
// an empty handle is never passed to Destroy. A struct handle is owned from the moment it is
// given or filled in through out(), whatever it holds, since such libraries want their destroy
// function called even after a failed call that filled it in.
//
// Move-only; a moved-from handle is empty. A CHandle is no more thread-safe than its handle.

#include <cassert>
#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace vexa::util {

template <class T, auto Destroy, auto Empty = nullptr>
class CHandle {
    static constexpr bool k_by_value = !std::is_scalar_v<T>;
    static_assert(std::is_invocable_v<decltype(Destroy), T> ||
                      std::is_invocable_v<decltype(Destroy), T*>,
                  "Destroy takes the handle or its address");
    static_assert(k_by_value || std::equality_comparable_with<T, decltype(Empty)>,
                  "a pointer or number handle compares with its empty value");

  public:
    //! An empty handle.
    CHandle() noexcept : handle_(empty_value()) {}
    //! Takes ownership of `handle` (an empty pointer or number makes an empty CHandle).
    explicit CHandle(T handle) noexcept : handle_(handle) {
        if constexpr (k_by_value) owned_ = true;
    }
    ~CHandle() { reset(); }

    CHandle(CHandle&& other) noexcept : handle_(other.take()) {
        if constexpr (k_by_value) owned_ = std::exchange(other.owned_, false);
    }
    CHandle& operator=(CHandle&& other) noexcept {
        if (this != &other) {
            reset();
            if constexpr (k_by_value) owned_ = std::exchange(other.owned_, false);
            handle_ = other.take();
        }
        return *this;
    }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;

    //! Whether no handle is held.
    [[nodiscard]] bool empty() const noexcept {
        if constexpr (k_by_value) {
            return !owned_;
        } else {
            return handle_ == Empty;
        }
    }
    explicit operator bool() const noexcept { return !empty(); }

    //! The handle, still owned by this object. A struct handle is handed out by address, since
    //! the libraries that hold handles by value read them through pointers.
    [[nodiscard]] auto get() const noexcept {
        if constexpr (k_by_value) {
            return &handle_;
        } else {
            return handle_;
        }
    }

    //! Destroys the handle held, if any; the object is empty afterwards.
    void reset() noexcept {
        if (!empty()) destroy(handle_);
        handle_ = empty_value();
        if constexpr (k_by_value) owned_ = false;
    }
    //! Destroys the handle held, if any, and takes ownership of `handle`.
    void reset(T handle) noexcept { *this = CHandle(handle); }

    //! Gives the handle up without destroying it; the object is empty afterwards. For a handle
    //! that passes to a function which frees it itself.
    [[nodiscard]] T release() noexcept {
        if constexpr (k_by_value) owned_ = false;
        return take();
    }

    //! Destroys the handle held, if any, and returns where a C call that fills in a new handle
    //! writes it; from then on this object owns what the call writes there.
    [[nodiscard]] T* out() noexcept {
        reset();
        if constexpr (k_by_value) owned_ = true;
        return &handle_;
    }

    //! Destroys the handle now and returns what Destroy returns (fclose's error, say); the object
    //! is empty afterwards. Requires a handle.
    decltype(auto) close() noexcept {
        assert(!empty());
        T handle = release();
        return destroy(handle);
    }

  private:
    static T empty_value() noexcept {
        if constexpr (k_by_value) {
            return T{};
        } else {
            return static_cast<T>(Empty);
        }
    }

    static decltype(auto) destroy(T& handle) noexcept {
        if constexpr (std::is_invocable_v<decltype(Destroy), T>) {
            return Destroy(handle);
        } else {
            return Destroy(&handle);
        }
    }

    T take() noexcept { return std::exchange(handle_, empty_value()); }

    // mutable: C libraries that hold handles by value take them by non-const pointer even to
    // read them; for pointer and number handles nothing changes through get().
    mutable T handle_;
    struct NoFlag {};
    [[no_unique_address]] std::conditional_t<k_by_value, bool, NoFlag> owned_{};
};

}  // namespace vexa::util
