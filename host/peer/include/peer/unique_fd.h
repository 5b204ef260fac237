#pragma once

#include <nimbari-base/unique_fd.h>

namespace morvik::peer {

using UniqueFd = nimbari::base::UniqueFd;

}  // namespace morvik::peer
