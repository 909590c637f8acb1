// A type's declared properties and an offer's values, made by hand for the
// trader's expression code: the constraint tests and the constraint fuzzer
// build their types and offers with these.
#pragma once

#include "PropValues.h"
#include "TypeStore.h"

#include <memory>
#include <string>

namespace TraderTest {

// Declares name with type code tc in type.
inline void Declare(Trader::detail::TypeInfo& type, const char* name, CORBA::TypeCode_ptr tc) {
  Trader::detail::PropDef def;
  def.name = name;
  def.type = CORBA::TypeCode::_duplicate(tc);
  def.cls = Trader::detail::ClassOfTypeCode(tc, &def.element);
  type.allProps.push_back(def);
}

// Adds the property name = value to an offer's decoded properties, the name
// held by one table for every test (names outlive it).
inline void Add(Trader::detail::PropList& props, const std::string& name, const CORBA::Any& value) {
  static Trader::detail::CNameTable names;
  props.push_back({names.intern(name), Trader::detail::DecodeAny(value)});
}

}  // namespace TraderTest
