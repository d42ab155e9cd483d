// The process-activity entries an application calls around work of its own that must not be
// cut short by idle sleep, served by the same bridge as quilGuardClientCall.
#ifndef QUIL_PROCESS_ACTIVITY_H_
#define QUIL_PROCESS_ACTIVITY_H_

#ifdef __cplusplus
extern "C" {
#endif

// Begins a process activity of user-initiated work that allows idle system sleep; the caller
// owns the token and hands it to quilEndProcessActivity.
void *quilBeginProcessActivity(const char *reason);
void quilEndProcessActivity(void *token);

#ifdef __cplusplus
}
#endif

#endif /* QUIL_PROCESS_ACTIVITY_H_ */
