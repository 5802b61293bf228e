/*
 * Builds a Gateway from the environment's paths, registry, clock, status and parts; its log uses
 * that clock.
 */
#include "service/gateway.h"

namespace veld {

Gateway::Gateway(const GatewayEnvironment& environment)
    : paths(environment.paths),
      registry(environment.registry),
      clock(environment.clock),
      status(environment.status),
      parts(environment.parts),
      log(environment.clock) {}

}  // namespace veld
