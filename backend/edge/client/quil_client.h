/* The client bridge's one call entry, as an application links it (libquilclient, pkg-config
 * "quilclient"). The request is one JSON object in NUL-terminated UTF-8 ({"method":"status"},
 * {"method":"start","config":{...}}, ...); the reply is one JSON object in text allocated with
 * malloc, which the caller releases with free. */
#ifndef QUIL_CLIENT_H_
#define QUIL_CLIENT_H_

#ifdef __cplusplus
extern "C" {
#endif

char *quilGuardClientCall(const char *request);

#ifdef __cplusplus
}
#endif

#endif /* QUIL_CLIENT_H_ */
