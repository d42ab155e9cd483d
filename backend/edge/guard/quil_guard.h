/* The guard's exported entries: thin shims over the service the program installs and over the
 * host's probes of the machine under the build's system root. They take integers and
 * NUL-terminated UTF-8 texts; a returned text is allocated with malloc and released by the
 * receiver with free; a null text means failure. Nothing inside the guard calls them. */
#ifndef QUIL_GUARD_H_
#define QUIL_GUARD_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Request dispatch and replies. */
char *quilGuardDispatch(const char *request, uint32_t uid, int32_t pid, uint64_t start, int pre);
void quilGuardTick(void);
void quilGuardDisconnect(uint32_t uid, int32_t pid, uint64_t start, int pre, const char *session);
char *quilGuardAppVersion(void);
void quilGuardLidEvent(uintptr_t mailbox, int32_t state);

/* Listener, peer verification and status broadcast. */
int quilGuardDaemonEligible(void);
void quilGuardServe(void);
void quilGuardNotify(const char *reply, uint32_t uid, int32_t pid, uint64_t start);

/* Power probe and lid. */
char *quilGuardPowerJSON(void);
int32_t quilGuardLidState(void);
void *quilGuardWatchLid(uintptr_t mailbox);
void quilGuardUnwatchLid(void *observer);

/* Processes, peers and the boot. */
char *quilGuardProcessesJSON(void);
int quilGuardSignal(int32_t pid, int32_t parent, uint32_t uid, uint64_t start,
                    const char *executable, int stop);
int quilGuardPeerAlive(int32_t pid, uint32_t uid, uint64_t start);
int64_t quilGuardPeerGID(int32_t pid, uint32_t uid, uint64_t start);
char *quilGuardBootID(void);

/* Private files: 1 when the open file fd carries no access-control entries, else 0. */
int quilGuardPrivateACL(int fd);

#ifdef __cplusplus
}
#endif

#endif /* QUIL_GUARD_H_ */
