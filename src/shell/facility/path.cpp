// The path facility: the well-known folders and the pure path operations.
#include "shell/facility/facility.hpp"

namespace pm::shell::facility {

void register_path_facility(Registrar&) {}

} // namespace pm::shell::facility
