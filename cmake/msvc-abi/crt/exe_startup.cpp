// Stands in for the console-program entry point of MSVC's static msvcrt.lib:
// sets up the UCRT's arguments and environment, runs the initializers, then
// main, and exits through the UCRT so that atexit functions run.
#include <corecrt_startup.h>
#include <stdlib.h>

extern "C" {

int __kelvora_crt_initialize();
void __kelvora_crt_finalize();
int __cdecl main(int argc, char** argv, char** envp);

static void __cdecl run_module_exit_table() { __kelvora_crt_finalize(); }

int __cdecl mainCRTStartup(void) {
  _set_app_type(_crt_console_app);
  _configure_narrow_argv(_crt_argv_unexpanded_arguments);
  _initialize_narrow_environment();
  if (__kelvora_crt_initialize() != 0) _exit(255);
  // The process-wide list runs the module's own table at exit().
  _crt_atexit(run_module_exit_table);
  exit(main(*__p___argc(), *__p___argv(), _get_initial_narrow_environment()));
}

}  // extern "C"
