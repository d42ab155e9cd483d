/* The native entry for the access-control check of private storage: 1 when the open file (or
 * directory) fd carries no access-control entries beyond its permission bits, else 0. */
#ifndef QUIL_PRIVATE_ACL_H_
#define QUIL_PRIVATE_ACL_H_

#ifdef __cplusplus
extern "C" {
#endif

int quilGuardPrivateACL(int fd);

#ifdef __cplusplus
}
#endif

#endif /* QUIL_PRIVATE_ACL_H_ */
