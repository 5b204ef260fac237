#include <morvik/Handler.h>

namespace morvik {

Handler::~Handler() = default;

}  // namespace morvik
