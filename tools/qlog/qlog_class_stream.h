// How a rotation done by the function side reaches the Qlog instance.
#ifndef QLOG_QLOG_CLASS_STREAM_H
#define QLOG_QLOG_CLASS_STREAM_H

#include <stdio.h>

namespace QlogDetail {

// If the Qlog instance writes to closed, it writes to opened from now on
// (null when the reopen failed). Called with qlog_lock_mutex held.
void replaceClassStream(FILE* closed, FILE* opened);

}  // namespace QlogDetail

#endif  // QLOG_QLOG_CLASS_STREAM_H
