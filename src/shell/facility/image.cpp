#include "shell/facility/facility.hpp"

namespace pm::shell::facility {

void register_image_facility(Registrar&) {}

} // namespace pm::shell::facility
