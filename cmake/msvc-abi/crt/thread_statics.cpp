// Stands in for MSVC's static-runtime support of thread-safe function-local
// statics (_Init_thread_*) and the module's TLS directory (_tls_used) that
// __declspec(thread) data needs.
#include <limits.h>
#include <stdint.h>

extern "C" {

// [SECTION] TLS directory

unsigned long _tls_index = 0;

#pragma section(".tls", long, read, write)
#pragma section(".tls$ZZZ", long, read, write)
#pragma section(".CRT$XLA", long, read)
#pragma section(".CRT$XLZ", long, read)
// The linker sorts pieces of a section by the text after the $, so .tls comes first and .tls$ZZZ
// last: these two bytes bracket the module's thread data.
__declspec(allocate(".tls")) char _tls_start = 0;
__declspec(allocate(".tls$ZZZ")) char _tls_end = 0;
typedef void(__stdcall* TlsCallback)(void*, unsigned long, void*);
// Callbacks placed in sections between XLA and XLZ land between these two nulls, and the second
// null ends the list.
__declspec(allocate(".CRT$XLA")) TlsCallback __xl_a = nullptr;
__declspec(allocate(".CRT$XLZ")) TlsCallback __xl_z = nullptr;

struct TlsDirectory64 {
  uint64_t StartAddressOfRawData;
  uint64_t EndAddressOfRawData;
  uint64_t AddressOfIndex;
  uint64_t AddressOfCallBacks;
  uint32_t SizeOfZeroFill;
  uint32_t Characteristics;
};
// The callback list starts one past __xl_a: the loader stops at the first null, so starting at
// __xl_a itself would hide every callback.
extern const TlsDirectory64 _tls_used = {reinterpret_cast<uint64_t>(&_tls_start),
                                         reinterpret_cast<uint64_t>(&_tls_end),
                                         reinterpret_cast<uint64_t>(&_tls_index),
                                         reinterpret_cast<uint64_t>(&__xl_a + 1),
                                         0,
                                         0};

// [SECTION] Thread-safe statics: a guard is 0 before, -1 during, and the
// epoch of its completion after initialisation.

__declspec(dllimport) void __stdcall AcquireSRWLockExclusive(void** lock);
__declspec(dllimport) void __stdcall ReleaseSRWLockExclusive(void** lock);
__declspec(dllimport) int __stdcall SleepConditionVariableSRW(void** cv, void** lock, unsigned long ms,
                                                              unsigned long flags);
__declspec(dllimport) void __stdcall WakeAllConditionVariable(void** cv);

// Counts completed initialisations upward from INT_MIN, so finished guards are large negative
// numbers, well away from the reserved 0 and -1.
int _Init_global_epoch = INT_MIN;
// The highest epoch this thread has seen. Compiled code calls the header only when a guard is
// greater than this, which holds for 0 and -1 and for completions the thread has not yet noticed.
__declspec(thread) int _Init_thread_epoch = INT_MIN;

// Null is the static initial state of both an SRW lock and a condition variable, so they work
// before any constructor has run.
static void* init_lock = nullptr;
static void* init_done = nullptr;

// The caller reads the guard afterwards: -1 means this thread must run the initialiser and then
// call the footer or the abort; anything else means the object is ready.
void __cdecl _Init_thread_header(int* guard) {
  AcquireSRWLockExclusive(&init_lock);
  if (*guard == 0) {
    *guard = -1;
  } else {
    while (*guard == -1) {
      // Gives up the lock while asleep and holds it again on return. The loop rechecks the guard
      // because a wake may be spurious or concern another static.
      SleepConditionVariableSRW(&init_done, &init_lock, 0xFFFFFFFFu, 0);
      if (*guard == 0) {  // the other thread's initialiser threw: try again here
        *guard = -1;
        ReleaseSRWLockExclusive(&init_lock);
        return;
      }
    }
    // Reached only when the object is complete; catching up here lets this thread skip the call
    // next time.
    _Init_thread_epoch = _Init_global_epoch;
  }
  ReleaseSRWLockExclusive(&init_lock);
}

// The first completion moves the epoch from -2147483648 to -2147483647 and stores that in the
// guard, which is then no longer greater than this thread's epoch.
void __cdecl _Init_thread_footer(int* guard) {
  AcquireSRWLockExclusive(&init_lock);
  ++_Init_global_epoch;
  *guard = _Init_global_epoch;
  _Init_thread_epoch = _Init_global_epoch;
  ReleaseSRWLockExclusive(&init_lock);
  // All waiters share one condition variable whatever guard they wait for, so waking just one
  // could pick the wrong thread.
  WakeAllConditionVariable(&init_done);
}

// Back to 0 so that a woken waiter or a later caller can claim the initialiser. The epoch stays,
// as nothing was completed.
void __cdecl _Init_thread_abort(int* guard) {
  AcquireSRWLockExclusive(&init_lock);
  *guard = 0;
  ReleaseSRWLockExclusive(&init_lock);
  WakeAllConditionVariable(&init_done);
}

}  // extern "C"
