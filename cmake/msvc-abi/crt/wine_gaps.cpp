// Fills a gap of Wine 8 that Windows does not have: kernel32's CopyFile2
// (Windows 8), which the standard library's filesystem code imports. The
// import slot __imp_CopyFile2 points at an equivalent over CopyFileExW; it is
// linked only into programs that use it.
#include <windows.h>

extern "C" {

static HRESULT WINAPI copy_file2(PCWSTR from, PCWSTR to, COPYFILE2_EXTENDED_PARAMETERS* parameters) {
  BOOL cancel = FALSE;
  if (CopyFileExW(from, to, nullptr, nullptr, &cancel, parameters ? parameters->dwCopyFlags : 0)) return S_OK;
  return HRESULT_FROM_WIN32(GetLastError());
}

extern const void* const __imp_CopyFile2 = reinterpret_cast<const void*>(&copy_file2);
}
