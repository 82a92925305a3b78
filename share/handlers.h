// The web front: the four routes and their handlers.
#ifndef KORVADEL_SHARE_HANDLERS_H_
#define KORVADEL_SHARE_HANDLERS_H_

#include "http_server.h"

namespace korvadel {

// Registers GET "/", GET "/help", POST "/mount" and POST "/unmount", in
// this order.
void registerRoutes(HttpEngine& engine);

}  // namespace korvadel

#endif  // KORVADEL_SHARE_HANDLERS_H_
