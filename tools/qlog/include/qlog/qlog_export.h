/*
 * Export marker of libril_qlog. The library is built with hidden visibility;
 * only declarations carrying QLOG_EXPORT (and named in the version script)
 * are visible to the radio daemons that load it.
 */
#ifndef QLOG_QLOG_EXPORT_H
#define QLOG_QLOG_EXPORT_H

#define QLOG_EXPORT __attribute__((visibility("default")))

#endif /* QLOG_QLOG_EXPORT_H */
