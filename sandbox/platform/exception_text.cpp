/*
 * Describes the exception being handled by rethrowing it: its dynamic type with the what() text,
 * or the type alone for others.
 */
#include <exception>
#include <string>

#include "platform.h"

namespace sandbox::platform {

std::string exceptionInFlight() {
  try {
    throw;
  } catch (const std::exception& e) {
    return typeName(typeid(e)) + " (\"" + e.what() + "\")";
  } catch (...) {
    const std::type_info* type = typeInFlight();
    return type ? typeName(*type) : "an exception of a type the system does not name";
  }
}

}  // namespace sandbox::platform
