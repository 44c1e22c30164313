#include "catalog/deploy_request.h"

#include <tuple>

namespace vz {

}  // namespace vz
