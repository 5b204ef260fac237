/*
 * Local sockets handed over by the init system or created by a server.
 * Reserved-namespace names live in the directory $NIMBARI_SOCKET_DIR
 * (default /dev/socket).
 */
#ifndef NIMBARI_UTIL_SOCKETS_H
#define NIMBARI_UTIL_SOCKETS_H

#define NIMBARI_SOCKET_NAMESPACE_ABSTRACT 0
#define NIMBARI_SOCKET_NAMESPACE_RESERVED 1
#define NIMBARI_SOCKET_NAMESPACE_FILESYSTEM 2

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The descriptor in the environment variable NIMBARI_SOCKET_<name> (decimal),
 * if it is an open socket; otherwise -1. The caller owns the descriptor.
 */
int nimbari_get_control_socket(const char* name);

/*
 * A new AF_UNIX socket of type (SOCK_DGRAM, SOCK_STREAM or SOCK_SEQPACKET,
 * optionally with SOCK_NONBLOCK; always close-on-exec) bound to name:
 * in the reserved namespace at $NIMBARI_SOCKET_DIR/<name>, in the filesystem
 * namespace at the path name, in the abstract namespace at the abstract name.
 * A stale socket file at the path is removed first (any other kind of file is
 * left alone, and binding then fails). Stream and seqpacket sockets are
 * listening on return. Returns the descriptor, owned by the caller, or -1
 * with errno set.
 */
int socket_local_server(const char* name, int namespaceId, int type);

#ifdef __cplusplus
}
#endif

#endif /* NIMBARI_UTIL_SOCKETS_H */
