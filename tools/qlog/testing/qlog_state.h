// Puts every exported object of libril_qlog and the Qlog instance back to
// their load-time values, closing any stream the library holds, so each test
// starts from a freshly loaded library.
#ifndef QLOG_TESTING_QLOG_STATE_H
#define QLOG_TESTING_QLOG_STATE_H

void resetQlogState();

#endif  // QLOG_TESTING_QLOG_STATE_H
