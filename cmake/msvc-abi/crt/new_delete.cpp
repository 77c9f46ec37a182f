// Stands in for the global allocation functions of MSVC's static msvcrt.lib:
// all sixteen forms, over the UCRT's process-wide heap (malloc, free and the
// aligned pair), so memory crosses module boundaries freely.
#include <malloc.h>
#include <stdlib.h>
#include <vcruntime_exception.h>
#include <vcruntime_new.h>

// Runs the installed new handler; 0 means there is none or it gave up, which ends the retry loops
// below.
extern "C" __declspec(dllimport) int __cdecl _callnewh(size_t size);

// Loops because a new handler may free memory and ask for another try. A size of 0 is raised to 1,
// so a null from malloc can only mean failure.
void* __cdecl operator new(size_t size) {
  for (;;) {
    if (void* block = malloc(size ? size : 1)) return block;
    if (_callnewh(size) == 0) throw std::bad_alloc();
  }
}
// Goes through the throwing form, so the new handler still gets its chance. The catch also takes
// whatever the handler throws, since an exception leaving a noexcept function would end the
// program.
void* __cdecl operator new(size_t size, std::nothrow_t const&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* __cdecl operator new[](size_t size) { return operator new(size); }
void* __cdecl operator new[](size_t size, std::nothrow_t const& tag) noexcept { return operator new(size, tag); }

// Pairs with the malloc in the unaligned forms and accepts null. The size passed to the sized
// forms is ignored.
void __cdecl operator delete(void* block) noexcept { free(block); }
void __cdecl operator delete(void* block, std::nothrow_t const&) noexcept { free(block); }
void __cdecl operator delete[](void* block) noexcept { free(block); }
void __cdecl operator delete[](void* block, std::nothrow_t const&) noexcept { free(block); }
void __cdecl operator delete(void* block, size_t) noexcept { free(block); }
void __cdecl operator delete[](void* block, size_t) noexcept { free(block); }

// _aligned_malloc returns an address inside a larger heap block, so these blocks must go back
// through _aligned_free and not free. The alignment has to be a power of two.
void* __cdecl operator new(size_t size, std::align_val_t align) {
  for (;;) {
    if (void* block = _aligned_malloc(size ? size : 1, static_cast<size_t>(align))) return block;
    if (_callnewh(size) == 0) throw std::bad_alloc();
  }
}
void* __cdecl operator new(size_t size, std::align_val_t align, std::nothrow_t const&) noexcept {
  try {
    return operator new(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* __cdecl operator new[](size_t size, std::align_val_t align) { return operator new(size, align); }
void* __cdecl operator new[](size_t size, std::align_val_t align, std::nothrow_t const& tag) noexcept {
  return operator new(size, align, tag);
}

// Chosen by the compiler for over-aligned types. The alignment argument only selects the overload,
// because _aligned_free finds the real block by itself.
void __cdecl operator delete(void* block, std::align_val_t) noexcept { _aligned_free(block); }
void __cdecl operator delete(void* block, std::align_val_t, std::nothrow_t const&) noexcept { _aligned_free(block); }
void __cdecl operator delete[](void* block, std::align_val_t) noexcept { _aligned_free(block); }
void __cdecl operator delete[](void* block, std::align_val_t, std::nothrow_t const&) noexcept { _aligned_free(block); }
void __cdecl operator delete(void* block, size_t, std::align_val_t) noexcept { _aligned_free(block); }
void __cdecl operator delete[](void* block, size_t, std::align_val_t) noexcept { _aligned_free(block); }
