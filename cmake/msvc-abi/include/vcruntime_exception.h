// Stands in for MSVC's vcruntime_exception.h: std::exception and the two
// exceptions the runtime throws itself. The layout is the runtime's own:
// {vftable, {what, do_free}}, 24 bytes; copying and destruction go through
// vcruntime140.dll's __std_exception_copy / __std_exception_destroy.
#pragma once

#include <eh.h>
#include <vcruntime.h>

#pragma pack(push, _CRT_PACKING)

extern "C" {
// _DoFree says whether _What is a heap copy owned by this object. The pointer, the bool and 7
// bytes of padding make 16 bytes, and the vftable pointer in front brings exception to 24.
struct __std_exception_data {
  char const* _What;
  bool _DoFree;
};
_VCRTIMP void __cdecl __std_exception_copy(__std_exception_data const* _From, __std_exception_data* _To);
_VCRTIMP void __cdecl __std_exception_destroy(__std_exception_data* _Data);
}

namespace std {

class exception {
 public:
  exception() noexcept : _Data() {}
  // The true flag asks the runtime to duplicate the text, so the caller's string may go away
  // afterwards.
  explicit exception(char const* const _Message) noexcept : _Data() {
    __std_exception_data _InitData = {_Message, true};
    __std_exception_copy(&_InitData, &_Data);
  }
  // The int only selects this overload. The pointer is kept as it is with _DoFree false, so
  // nothing is allocated, which bad_alloc depends on, but the text must outlive the exception and
  // its copies.
  exception(char const* const _Message, int) noexcept : _Data() { _Data._What = _Message; }
  exception(exception const& _Other) noexcept : _Data() { __std_exception_copy(&_Other._Data, &_Data); }
  exception& operator=(exception const& _Other) noexcept {
    // Without this test, self-assignment would free the text and then copy from it.
    if (this == &_Other) return *this;
    __std_exception_destroy(&_Data);
    __std_exception_copy(&_Other._Data, &_Data);
    return *this;
  }
  virtual ~exception() noexcept { __std_exception_destroy(&_Data); }
  // A default-constructed exception has a null _What and gets the fallback text, so what() does
  // not return null.
  [[nodiscard]] virtual char const* what() const { return _Data._What ? _Data._What : "Unknown exception"; }

 private:
  __std_exception_data _Data;
};

class bad_exception : public exception {
 public:
  bad_exception() noexcept : exception("bad exception", 1) {}
};

class bad_alloc : public exception {
 public:
  bad_alloc() noexcept : exception("bad allocation", 1) {}

 private:
  // Lets the derived class reach the private constructor that sets another message.
  friend class bad_array_new_length;
  bad_alloc(char const* const _Message) noexcept : exception(_Message, 1) {}
};

class bad_array_new_length : public bad_alloc {
 public:
  bad_array_new_length() noexcept : bad_alloc("bad array new length") {}
};

}  // namespace std

#pragma pack(pop)
