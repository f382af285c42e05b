// Placeholder until the supervisor lands.
#include "supervisor/supervisor.hpp"

namespace mavo::supervisor {

Result<> Run(const std::string&) { return fail("the supervisor is not available in this build yet"); }

}  // namespace mavo::supervisor
