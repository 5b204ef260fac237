#pragma once

#include <nimbari-base/unique_fd.h>

namespace morvik {

using UniqueFd = nimbari::base::UniqueFd;

}  // namespace morvik
