// Stands in for MSVC's vcruntime_typeinfo.h: type_info as the runtime lays
// it out ({vftable, undecorated name cache, decorated name}) with its
// members in vcruntime140.dll, and the two casts' exceptions.
#pragma once

#include <vcruntime_exception.h>

#pragma pack(push, _CRT_PACKING)

extern "C" {
// Provides the class behind typeid and the exceptions for failed dynamic_cast and typeid.
// type_info wraps one name record and passes comparison, hashing and readable names to C-linkage
// runtime functions, while raw_name reads the record directly. The exception classes hand their
// message to the base class, and static factories reach the private constructors that take a
// custom one.
struct __std_type_info_data {
  const char* _UndecoratedName;
  // Declared with one element, but the characters run on past it, so sizeof does not cover the
  // name and a member-wise copy would cut it off; hence the deleted copies and moves.
  const char _DecoratedName[1];
  __std_type_info_data() = delete;
  __std_type_info_data(const __std_type_info_data&) = delete;
  __std_type_info_data(__std_type_info_data&&) = delete;
  __std_type_info_data& operator=(const __std_type_info_data&) = delete;
  __std_type_info_data& operator=(__std_type_info_data&&) = delete;
};

_VCRTIMP int __cdecl __std_type_info_compare(const __std_type_info_data* _Lhs, const __std_type_info_data* _Rhs);
_VCRTIMP size_t __cdecl __std_type_info_hash(const __std_type_info_data* _Data);
_VCRTIMP const char* __cdecl __std_type_info_name(__std_type_info_data* _Data, struct __type_info_node* _RootNode);
}

extern "C++" {
struct __type_info_node;
extern __type_info_node __type_info_root_node;

class type_info {
 public:
  type_info(const type_info&) = delete;
  type_info& operator=(const type_info&) = delete;

  [[nodiscard]] size_t hash_code() const noexcept { return __std_type_info_hash(&_Data); }
  [[nodiscard]] bool operator==(const type_info& _Other) const noexcept {
    return __std_type_info_compare(&_Data, &_Other._Data) == 0;
  }
  // Sorts by the runtime's comparison of the two records and says nothing about inheritance.
  [[nodiscard]] bool before(const type_info& _Other) const noexcept {
    return __std_type_info_compare(&_Data, &_Other._Data) < 0;
  }
  [[nodiscard]] const char* name() const noexcept { return __std_type_info_name(&_Data, &__type_info_root_node); }
  [[nodiscard]] const char* raw_name() const noexcept { return _Data._DecoratedName; }

  virtual ~type_info() noexcept;

 private:
  // Mutable because name() is const yet hands the runtime a writable record, where the undecorated
  // name is cached.
  mutable __std_type_info_data _Data;
};
}

namespace std {
using ::type_info;

class bad_cast : public exception {
 public:
  bad_cast() noexcept : exception("bad cast", 1) {}
  // The exception keeps the pointer rather than a copy, so _Message has to outlive it, as a string
  // literal does.
  static bad_cast __construct_from_string_literal(const char* const _Message) noexcept { return bad_cast(_Message, 1); }

 private:
  bad_cast(const char* const _Message, int) noexcept : exception(_Message, 1) {}
};

class bad_typeid : public exception {
 public:
  bad_typeid() noexcept : exception("bad typeid", 1) {}
  static bad_typeid __construct_from_string_literal(const char* const _Message) noexcept {
    return bad_typeid(_Message, 1);
  }

 private:
  // Lets the derived class below call the private message constructor.
  friend class __non_rtti_object;
  bad_typeid(const char* const _Message, int) noexcept : exception(_Message, 1) {}
};

class __non_rtti_object : public bad_typeid {
 public:
  static __non_rtti_object __construct_from_string_literal(const char* const _Message) noexcept {
    return __non_rtti_object(_Message, 1);
  }

 private:
  __non_rtti_object(const char* const _Message, int) noexcept : bad_typeid(_Message, 1) {}
};
}  // namespace std

#pragma pack(pop)
