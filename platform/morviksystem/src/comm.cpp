/*
 * Creates the Comm for a type: LINK gives a LinkComm, any other type gives null.
 */
#include <morvik/Comm.h>

#include "link_comm.h"

namespace morvik {

std::unique_ptr<Comm> Comm::Create(Type type) {
  if (type == Type::LINK) return std::make_unique<LinkComm>();
  return nullptr;
}

Comm::~Comm() = default;

}  // namespace morvik
