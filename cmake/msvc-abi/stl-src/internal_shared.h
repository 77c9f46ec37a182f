// Stands in for the runtime-internal header that the standard library's
// sources include: the runtime's heap helpers, and the few Windows 8+
// declarations filesystem.cpp uses that Wine 8's headers lack (layouts as in
// the Windows SDK; the functions are exported by Wine's kernel32/ucrtbase).
#pragma once
#include <stdlib.h>
#include <windows.h>

#define _malloc_crt malloc
#define _free_crt free
#define _calloc_crt calloc

// Owns a block from _malloc_crt; moves, never copies.
template <class T>
class __crt_unique_heap_ptr {
 public:
  explicit __crt_unique_heap_ptr(T* p = nullptr) noexcept : _p(p) {}
  __crt_unique_heap_ptr(__crt_unique_heap_ptr&& other) noexcept : _p(other.release()) {}
  __crt_unique_heap_ptr& operator=(__crt_unique_heap_ptr&& other) noexcept {
    if (this != &other) {
      _free_crt(_p);
      _p = other.release();
    }
    return *this;
  }
  __crt_unique_heap_ptr(const __crt_unique_heap_ptr&) = delete;
  __crt_unique_heap_ptr& operator=(const __crt_unique_heap_ptr&) = delete;
  ~__crt_unique_heap_ptr() { _free_crt(_p); }
  T* get() const noexcept { return _p; }
  T* release() noexcept {
    T* p = _p;
    _p = nullptr;
    return p;
  }
  explicit operator bool() const noexcept { return _p != nullptr; }

 private:
  T* _p;
};
#define _malloc_crt_t(t, n) (__crt_unique_heap_ptr<t>(static_cast<t*>(_malloc_crt((n) * sizeof(t)))))

extern "C" {

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif
#define FILE_DISPOSITION_FLAG_DELETE 0x00000001
#define FILE_DISPOSITION_FLAG_POSIX_SEMANTICS 0x00000002
#define FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE 0x00000010
#define FILE_RENAME_FLAG_REPLACE_IF_EXISTS 0x00000001
#define FILE_RENAME_FLAG_POSIX_SEMANTICS 0x00000002

typedef struct _CREATEFILE2_EXTENDED_PARAMETERS {
  DWORD dwSize;
  DWORD dwFileAttributes;
  DWORD dwFileFlags;
  DWORD dwSecurityQosFlags;
  LPSECURITY_ATTRIBUTES lpSecurityAttributes;
  HANDLE hTemplateFile;
} CREATEFILE2_EXTENDED_PARAMETERS;

typedef struct _FILE_ID_128 {
  BYTE Identifier[16];
} FILE_ID_128;

typedef struct _FILE_ID_INFO {
  ULONGLONG VolumeSerialNumber;
  FILE_ID_128 FileId;
} FILE_ID_INFO;

typedef struct _FILE_DISPOSITION_INFO_EX {
  DWORD Flags;
} FILE_DISPOSITION_INFO_EX;

__declspec(dllimport) HANDLE WINAPI
    CreateFile2(LPCWSTR name, DWORD access, DWORD share, DWORD creation, CREATEFILE2_EXTENDED_PARAMETERS* parameters);
// Windows 11+: looked up at run time by the sources, only declared here.
__declspec(dllimport) DWORD WINAPI GetTempPath2W(DWORD length, LPWSTR buffer);
__declspec(dllimport) unsigned int __cdecl ___lc_codepage_func(void);
}
