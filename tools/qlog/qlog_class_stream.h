// How a rotation done by the function side reaches the Qlog instance.
#ifndef QLOG_QLOG_CLASS_STREAM_H
#define QLOG_QLOG_CLASS_STREAM_H

#include <stdio.h>

namespace QlogDetail {

// The Qlog instance writes to opened from now on (to nothing when it is
// null, after a failed reopen), whichever stream it wrote to before: a
// rotation hands its new stream to both faces. Called with qlog_lock_mutex
// held.
void setClassStream(FILE* opened);

}  // namespace QlogDetail

#endif  // QLOG_QLOG_CLASS_STREAM_H
