// Stands in for the DLL entry point of MSVC's static msvcrt.lib: runs the
// module's initializers at attach and its atexit table at detach, around the
// module's own DllMain (a default one when the module has none).
extern "C" {

int __kelvora_crt_initialize();
void __kelvora_crt_finalize();

int __stdcall __kelvora_default_dllmain(void*, unsigned long, void*) { return 1; }
#pragma comment(linker, "/alternatename:DllMain=__kelvora_default_dllmain")
int __stdcall DllMain(void* module, unsigned long reason, void* reserved);

int __stdcall _DllMainCRTStartup(void* module, unsigned long reason, void* reserved) {
  enum { process_detach = 0, process_attach = 1 };
  if (reason == process_attach) {
    if (__kelvora_crt_initialize() != 0) return 0;
    return DllMain(module, reason, reserved);
  }
  const int result = DllMain(module, reason, reserved);
  // At FreeLibrary and at process exit alike, so that module-wide objects are
  // torn down in reverse order of construction.
  if (reason == process_detach) __kelvora_crt_finalize();
  return result;
}

}  // extern "C"
