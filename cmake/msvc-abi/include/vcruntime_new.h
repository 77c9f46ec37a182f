// Stands in for MSVC's vcruntime_new.h: nothrow_t, align_val_t and the
// global allocation functions, as the dynamic C runtime declares them.
#pragma once

#include <vcruntime.h>

#pragma pack(push, _CRT_PACKING)

extern "C++" {

namespace std {
// Declares the global allocation functions in plain, nothrow, sized and aligned forms, whose
// definitions are linked in, and defines the placement forms inline. The two types in std only
// steer overload choice, as an extra argument. Memory has to go back through a delete that matches
// the new it came from.
enum class align_val_t : size_t {};
struct nothrow_t {
  // Being explicit, the constructor keeps a bare {} argument from turning into the nothrow tag.
  explicit nothrow_t() = default;
};
extern nothrow_t const nothrow;
}  // namespace std

#ifndef __NOTHROW_T_DEFINED
#define __NOTHROW_T_DEFINED
#endif

[[nodiscard]] _VCRT_ALLOCATOR void* __cdecl operator new(size_t _Size);
// Failure comes back as null here, since noexcept rules out the std::bad_alloc that the form above
// throws.
[[nodiscard]] _VCRT_ALLOCATOR void* __cdecl operator new(size_t _Size, std::nothrow_t const&) noexcept;
[[nodiscard]] _VCRT_ALLOCATOR void* __cdecl operator new[](size_t _Size);
[[nodiscard]] _VCRT_ALLOCATOR void* __cdecl operator new[](size_t _Size, std::nothrow_t const&) noexcept;
void __cdecl operator delete(void* _Block) noexcept;
// A delete expression does not choose this form; the compiler calls it when a constructor throws
// inside new (std::nothrow) T.
void __cdecl operator delete(void* _Block, std::nothrow_t const&) noexcept;
void __cdecl operator delete[](void* _Block) noexcept;
void __cdecl operator delete[](void* _Block, std::nothrow_t const&) noexcept;
void __cdecl operator delete(void* _Block, size_t _Size) noexcept;
void __cdecl operator delete[](void* _Block, size_t _Size) noexcept;

// Chosen for over-aligned types: one with alignas(64) passes _Al = 64, and its block must be freed
// through an align_val_t form with the same 64.
[[nodiscard]] _VCRT_ALLOCATOR void* __cdecl operator new(size_t _Size, std::align_val_t _Al);
[[nodiscard]] _VCRT_ALLOCATOR void* __cdecl operator new(size_t _Size, std::align_val_t _Al,
                                                         std::nothrow_t const&) noexcept;
[[nodiscard]] _VCRT_ALLOCATOR void* __cdecl operator new[](size_t _Size, std::align_val_t _Al);
[[nodiscard]] _VCRT_ALLOCATOR void* __cdecl operator new[](size_t _Size, std::align_val_t _Al,
                                                           std::nothrow_t const&) noexcept;
void __cdecl operator delete(void* _Block, std::align_val_t _Al) noexcept;
void __cdecl operator delete(void* _Block, std::align_val_t _Al, std::nothrow_t const&) noexcept;
void __cdecl operator delete[](void* _Block, std::align_val_t _Al) noexcept;
void __cdecl operator delete[](void* _Block, std::align_val_t _Al, std::nothrow_t const&) noexcept;
void __cdecl operator delete(void* _Block, size_t _Size, std::align_val_t _Al) noexcept;
void __cdecl operator delete[](void* _Block, size_t _Size, std::align_val_t _Al) noexcept;

#ifndef __PLACEMENT_NEW_INLINE
#define __PLACEMENT_NEW_INLINE
[[nodiscard]] inline void* __cdecl operator new(size_t, void* _Where) noexcept { return _Where; }
// Called when a constructor throws during placement new; the storage still belongs to the caller,
// so nothing is freed.
inline void __cdecl operator delete(void*, void*) noexcept {}
#endif
#ifndef __PLACEMENT_VEC_NEW_INLINE
#define __PLACEMENT_VEC_NEW_INLINE
[[nodiscard]] inline void* __cdecl operator new[](size_t, void* _Where) noexcept { return _Where; }
inline void __cdecl operator delete[](void*, void*) noexcept {}
#endif

}  // extern "C++"

#pragma pack(pop)
